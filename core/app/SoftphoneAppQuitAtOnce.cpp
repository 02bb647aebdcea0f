// A quit signal during the shut-down: the user asks again because the
// orderly quit hangs. The program ends at once, and with password storing
// off the private data goes first, as the orderly quit would have removed
// it. This runs beside a shut-down that may be stuck anywhere (holding the
// log's lock, in the middle of a store's write): it logs nothing and uses
// nothing of the application object but what was noted before.
#include "core/app/SoftphoneApp.h"

#include "core/app/CommandLine.h"
#include "core/app/SettingsKeys.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <fcntl.h>
#include <unistd.h>

namespace {

const char kLogName[] = "Zorvelin.log";

struct AtOnce {
    bool removePrivateData = false;
    QString store;    // the main store
    QString profile;  // empty when it is not safe to empty
};

AtOnce& State() {
    static AtOnce state;
    return state;
}

void RemovePrivateDataAtOnce(int) {
    const AtOnce& s = State();
    if (!s.removePrivateData) return;
    {
        QSettings store(s.store, QSettings::IniFormat);
        store.setValue(QLatin1String(SettingsKeys::kAccountPassword), QString(QLatin1String("")));
        store.setValue(QLatin1String(SettingsKeys::kAccountUsername), QString(QLatin1String("")));
        store.sync();
    }
    if (s.profile.isEmpty()) return;
    QDir dir(s.profile);
    const QFileInfoList entries =
        dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo& e : entries) {
        const QString path = s.profile + QLatin1Char('/') + e.fileName();
        if (!e.isSymLink() && e.fileName() == QLatin1String(kLogName)) {
            // Emptied, as the orderly removal leaves it.
            const int fd = open(QFile::encodeName(path).constData(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) close(fd);
        } else if (!e.isSymLink() && e.isDir()) {
            // Links inside are removed as links, never followed.
            QDir(path).removeRecursively();
        } else {
            QFile::remove(path);
        }
    }
}

}  // namespace

void SoftphoneApp::ArmQuitAtOnce() {
    AtOnce& s = State();
    s.removePrivateData = !IsPasswordStoringEnabled();
    s.store = mStores.MainStorePath();
    // The same bounds as the orderly removal: the profile itself only.
    const QString path = mAppDataDir.canonicalPath();
    const QString home = QDir(QDir::homePath()).canonicalPath();
    if (!path.isEmpty() && path != QLatin1String("/") && path != home &&
        !QFileInfo(mAppDataDir.absolutePath()).isSymLink())
        s.profile = path;
    PlatformQuitAtOnceOnSignal(&RemovePrivateDataAtOnce);
}
