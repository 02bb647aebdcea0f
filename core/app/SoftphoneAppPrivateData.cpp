// Removal of the user's private data: the stored login and every file of the
// profile directory but the (emptied) log. And the last account's data, set
// aside while another user name is tried: removed only once a server
// accepts that one, given back when the last account logs in again.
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
// The last account's profile files, its pages' values (kHeldPages) and its
// user name (kHeldAccount), in a folder of the profile.
const char kHeldDir[] = ".last-account";
const char kHeldAccount[] = "account.conf";
const char kHeldPages[] = "pages.conf";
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

QString SoftphoneApp::SafeProfilePath() const {
    const QString path = mAppDataDir.canonicalPath();
    const QString home = QDir(QDir::homePath()).canonicalPath();
    // Only the profile itself: never "/", the home folder, or a profile that
    // turned out to be a link to somewhere else.
    if (path.isEmpty() || path == QLatin1String("/") || path == home ||
        QFileInfo(mAppDataDir.absolutePath()).isSymLink())
        return QString();
    return path;
}

void SoftphoneApp::ForgetSessionData() {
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
}

// The profile's files and folders but the log and, unless withHeld, the
// last account's folder.
QFileInfoList SoftphoneApp::ProfileEntries(const QString& path, bool withHeld) {
    QFileInfoList out;
    const QFileInfoList entries = QDir(path).entryInfoList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& e : entries) {
        const QString name = e.fileName();
        if (!e.isSymLink() && e.isFile() && name == QLatin1String(kLogName)) continue;
        if (!withHeld && name == QLatin1String(kHeldDir)) continue;
        out.append(e);
    }
    return out;
}

void SoftphoneApp::RemoveProfileEntries(const QString& path, bool withHeld, QString& errors) {
    const QFileInfoList entries = ProfileEntries(path, withHeld);
    const LogCode deletion = MakeLogCode(LogLevelInfo, LogChannelFileDeletion);
    // Links are removed as links (never followed), plain files and links
    // first, then folders.
    for (const QFileInfo& e : entries) {
        if (!e.isSymLink() && e.isDir()) continue;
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
}

void SoftphoneApp::DeletePrivateFiles(bool withHeld) {
    QString errors;
    try {
        Logger::Instance().Clear();
    } catch (const std::exception& e) {
        errors += Tr("Error deleting the log file. Message: %1\n").arg(QString::fromUtf8(e.what()));
    }
    ForgetSessionData();
    const QString path = SafeProfilePath();
    if (path.isEmpty()) {
        errors += Tr("Could not get the path to the user's private files, deletion failed\n");
        throw MyException(errors);
    }
    RemoveProfileEntries(path, withHeld, errors);
    if (!errors.isEmpty()) {
        throw MyException(Tr("%1\nNOTE: Please check if you have permissions to write to files in the user profile "
                             "directory, which is: %2\nYou can delete this directory manually after figuring out the "
                             "reason that prevented its deletion")
                              .arg(errors, mAppDataDir.absolutePath()));
    }
}

// ---------------------------------------------------------------- the last account's data

QString SoftphoneApp::HeldAccountUser() const {
    const QString path = SafeProfilePath();
    if (path.isEmpty()) return QString();
    const QString file = path + QLatin1Char('/') + QLatin1String(kHeldDir) + QLatin1Char('/') + QLatin1String(kHeldAccount);
    if (!QFileInfo(file).isFile()) return QString();
    return QSettings(file, QSettings::IniFormat).value(QStringLiteral("User")).toString();
}

bool SoftphoneApp::HoldAccountData(const QString& user) {
    const QString path = SafeProfilePath();
    if (path.isEmpty()) throw MyException(Tr("Could not get the path to the user's private files"));
    // The page registry stays open: its values are copied, the file stays.
    const QString registry = QFileInfo(mStores.AppRegistryPath()).absoluteFilePath();
    QFileInfoList files;
    for (const QFileInfo& e : ProfileEntries(path, false))
        if (e.absoluteFilePath() != registry) files.append(e);
    QSettings* r = LockAppRegistry();
    const bool pageValues = r && !r->allKeys().isEmpty();
    UnlockAppRegistry(r);
    // Nothing kept (password storing was off, so it went at the log-out):
    // not even the name is written down.
    if (files.isEmpty() && !pageValues && mLastDialledNumber.isEmpty() && mLastDialledName.isEmpty()) return false;
    const QString held = path + QLatin1Char('/') + QLatin1String(kHeldDir);
    if (!QDir(path).mkpath(QLatin1String(kHeldDir)) ||
        !QFile::setPermissions(held, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        throw MyException(Tr("The last account's data could not be set aside"));
    {
        // The name first: whatever is in the folder is this account's.
        QSettings account(held + QLatin1Char('/') + QLatin1String(kHeldAccount), QSettings::IniFormat);
        account.setValue(QStringLiteral("User"), user);
        account.setValue(QStringLiteral("LastDialledNumber"), mLastDialledNumber);
        account.setValue(QStringLiteral("LastDialledName"), mLastDialledName);
        account.sync();
        QSettings pages(held + QLatin1Char('/') + QLatin1String(kHeldPages), QSettings::IniFormat);
        QSettings* registry = LockAppRegistry();
        if (registry)
            for (const QString& key : registry->allKeys()) pages.setValue(key, registry->value(key));
        UnlockAppRegistry(registry);
    }
    QString errors;
    for (const QFileInfo& e : files) {
        if (!QDir(path).rename(e.fileName(), held + QLatin1Char('/') + e.fileName()))
            errors += Tr("Could not set '%1' aside\n").arg(Shown(e.fileName()));
    }
    ForgetSessionData();
    Logger::Instance().Log(MakeLogCode(LogLevelInfo, LogChannelApp),
                           "LogIn: the last account's data is set aside until a server accepts the next log-in");
    if (!errors.isEmpty()) throw MyException(errors);
    return true;
}

void SoftphoneApp::RestoreAccountData() {
    const QString path = SafeProfilePath();
    if (path.isEmpty()) throw MyException(Tr("Could not get the path to the user's private files"));
    const QString held = path + QLatin1Char('/') + QLatin1String(kHeldDir);
    QString errors;
    const QFileInfoList entries =
        QDir(held).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& e : entries) {
        const QString name = e.fileName();
        if (name == QLatin1String(kHeldAccount) || name == QLatin1String(kHeldPages)) continue;
        if (!QDir(held).rename(name, path + QLatin1Char('/') + name))
            errors += Tr("Could not bring '%1' back\n").arg(Shown(name));
    }
    {
        QSettings pages(held + QLatin1Char('/') + QLatin1String(kHeldPages), QSettings::IniFormat);
        QSettings* registry = LockAppRegistry();
        if (registry) {
            registry->clear();
            for (const QString& key : pages.allKeys()) registry->setValue(key, pages.value(key));
            registry->sync();
        }
        UnlockAppRegistry(registry);
        QSettings account(held + QLatin1Char('/') + QLatin1String(kHeldAccount), QSettings::IniFormat);
        SetLastDialled(account.value(QStringLiteral("LastDialledNumber")).toString(),
                       account.value(QStringLiteral("LastDialledName")).toString());
    }
    mOutgoingHistory.Load();
    mIncomingHistory.Load();
    if (errors.isEmpty()) {
        try {
            RemoveNonemptyDir(held);
        } catch (const std::exception& e) {
            errors += QString::fromUtf8(e.what());
        }
    }
    LogApp(LogLevelInfo, "LogIn: the last account's data is back for its user");
    if (!errors.isEmpty()) throw MyException(errors);
}

void SoftphoneApp::DiscardProfileData() {
    ForgetSessionData();
    const QString path = SafeProfilePath();
    if (path.isEmpty()) throw MyException(Tr("Could not get the path to the user's private files, deletion failed\n"));
    QString errors;
    RemoveProfileEntries(path, false, errors);
    if (!errors.isEmpty()) throw MyException(errors);
}

bool SoftphoneApp::OnLogInAccepted(const QString& name, bool foldsCase) {
    const QString held = HeldAccountUser();
    if (held.isEmpty()) return false;
    if (held == name || held == mAccount.userName || (foldsCase && held.toCaseFolded() == name.toCaseFolded())) {
        BringAccountDataBack();
        return true;
    }
    // Another person's log-in, now that a server took it: the last
    // account's data goes, its lines in the log with it.
    try {
        RemoveNonemptyDir(SafeProfilePath() + QLatin1Char('/') + QLatin1String(kHeldDir));
        Logger::Instance().Clear();
    } catch (const std::exception& e) {
        Logger::Instance().Log(MakeLogCode(LogLevelError, LogChannelApp),
                               "LogIn: the last account's data could not be removed: %s", e.what());
        return false;
    }
    LogApp(LogLevelInfo, "LogIn: a server accepted the log-in; the last account's data is removed");
    return false;
}

void SoftphoneApp::BringAccountDataBack() {
    // What this log-in wrote under the name as typed is the same account's,
    // begun afresh moments ago (no call could go out under a name the call
    // server refused): the account's own data takes its place.
    CloseUserDatabases();
    try {
        DiscardProfileData();
        RestoreAccountData();
    } catch (const std::exception& e) {
        Logger::Instance().Log(MakeLogCode(LogLevelError, LogChannelApp),
                               "LogIn: the last account's data could not be brought back: %s", e.what());
    }
    if (mLoggedIn) OpenUserDatabases();
}

void SoftphoneApp::DeleteUserPrivateData(bool withHeld) {
    QString errors;
    try {
        ClearUserLoginRegistry();
    } catch (const std::exception& e) {
        errors += Tr("Error deleting username and password from registry: %1").arg(QString::fromUtf8(e.what()));
    }
    try {
        DeletePrivateFiles(withHeld);
    } catch (const std::exception& e) {
        errors += Tr("Error deleting user private files: %1").arg(QString::fromUtf8(e.what()));
    }
    if (!errors.isEmpty()) throw MyException(errors);
}
