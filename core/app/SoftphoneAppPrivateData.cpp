// Removal of the user's private data: the stored login and every file of the
// profile directory but the (emptied) log.
#include "core/app/SoftphoneApp.h"

#include "core/app/MyException.h"
#include "core/app/SettingsKeys.h"
#include "core/services/FileUtils.h"
#include "core/services/Logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

namespace {
QString Tr(const char* text) { return QCoreApplication::translate("SoftphoneApp", text); }
const char kLogName[] = "Zorvelin.log";
// A name read from the profile may hold anything: the error texts, which
// reach the log as well as the box, show it through the log's filter.
QString Shown(const QString& name) { return QString::fromStdString(LogSafeText(name)); }
}  // namespace

void SoftphoneApp::ClearUserLoginRegistry() {
    QString errors;
    QSettings* store = OpenSettings();
    store->setValue(QLatin1String(SettingsKeys::kAccountPassword), QString(QLatin1String("")));
    store->sync();
    if (store->status() != QSettings::NoError) errors += Tr("ClearUserLoginRegistry: Clearing password failed\n");
    store->setValue(QLatin1String(SettingsKeys::kAccountUsername), QString(QLatin1String("")));
    store->sync();
    if (store->status() != QSettings::NoError) errors += Tr("ClearUserLoginRegistry: Clearing username failed\n");
    store->remove(QLatin1String(SettingsKeys::kAccountPasswordRefused));
    CloseSettings(store);
    if (!errors.isEmpty()) throw MyException(errors);
}

void SoftphoneApp::DeletePrivateFiles() {
    QString errors;
    try {
        Logger::Instance().Clear();
    } catch (const std::exception& e) {
        errors += Tr("Error deleting the log file. Message: %1\n").arg(QString::fromUtf8(e.what()));
    }
    // What the session keeps in memory is written out again later (the
    // histories, the page registry), dialled again (Redial) or sent to the
    // chat server (the presence and its text): empty it first.
    mOutgoingHistory.Clear();
    mIncomingHistory.Clear();
    mContactlist.Clear();
    SetLastDialled(QString(), QString());
    SetPresenceState(kOnlinePresence, QString());
    QSettings* registry = LockAppRegistry();
    if (registry) {
        registry->clear();
        registry->sync();
    }
    UnlockAppRegistry(registry);
    const QString path = mAppDataDir.canonicalPath();
    const QString home = QDir(QDir::homePath()).canonicalPath();
    // Only the profile itself: never "/", the home folder, or a profile that
    // turned out to be a link to somewhere else.
    if (path.isEmpty() || path == QLatin1String("/") || path == home ||
        QFileInfo(mAppDataDir.absolutePath()).isSymLink()) {
        errors += Tr("Could not get the path to the user's private files, deletion failed\n");
        throw MyException(errors);
    }
    QDir dir(path);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    const LogCode deletion = MakeLogCode(LogLevelInfo, LogChannelFileDeletion);
    // Links are removed as links (never followed), plain files and links
    // first, then folders; only the log itself, by its exact name, stays.
    for (const QFileInfo& e : entries) {
        if (!e.isSymLink() && e.isDir()) continue;
        if (!e.isSymLink() && e.fileName() == QLatin1String(kLogName)) continue;
        const QString file = path + QLatin1Char('/') + e.fileName();
        Logger::Instance().Log(deletion, "About to delete file '%s'", LogSafeText(file).c_str());
        if (!QFile::remove(file)) errors += Tr("Error deleting file '") + Shown(e.fileName()) + QStringLiteral("'\n");
    }
    for (const QFileInfo& e : entries) {
        if (e.isSymLink() || !e.isDir()) continue;
        const QString folder = path + QLatin1Char('/') + e.fileName();
        Logger::Instance().Log(deletion, "About to delete DIRECTORY '%s'", LogSafeText(folder).c_str());
        try {
            RemoveNonemptyDir(folder);
        } catch (const std::exception& ex) {
            errors += Tr("Error deleting directory '%1' Error: %2\n")
                          .arg(Shown(e.fileName()), QString::fromUtf8(ex.what()));
        }
    }
    if (!errors.isEmpty()) {
        throw MyException(Tr("%1\nNOTE: Please check if you have permissions to write to files in the user profile "
                             "directory, which is: %2\nYou can delete this directory manually after figuring out the "
                             "reason that prevented its deletion")
                              .arg(errors, mAppDataDir.absolutePath()));
    }
}

void SoftphoneApp::DeleteUserPrivateData() {
    QString errors;
    try {
        ClearUserLoginRegistry();
    } catch (const std::exception& e) {
        errors += Tr("Error deleting username and password from registry: %1").arg(QString::fromUtf8(e.what()));
    }
    try {
        DeletePrivateFiles();
    } catch (const std::exception& e) {
        errors += Tr("Error deleting user private files: %1").arg(QString::fromUtf8(e.what()));
    }
    if (!errors.isEmpty()) throw MyException(errors);
}
