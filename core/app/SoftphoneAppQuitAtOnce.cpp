// A quit signal that comes again while the quit hangs: the user asks again
// because the main thread is stuck, before or during the shut-down. The
// program ends at once, and with password storing off the private data goes
// first, as the orderly quit would have removed it, and a password the call
// server refused is forgotten whatever the setting. This runs beside a main
// thread that may be stuck anywhere (holding the log's lock, in the middle of
// a store's write): it logs nothing and uses nothing of the application
// object but what was noted before.
#include "core/app/SoftphoneApp.h"

#include "core/app/CommandLine.h"
#include "core/app/SettingsKeys.h"
#include "core/services/FileUtils.h"
#include "core/services/Logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

const char kLogName[] = "Zorvelin.log";

struct AtOnce {
    QString store;    // the main store
    QString profile;  // empty when it is not safe to empty
};

// Noted once the profile is known; read by the thread that ends the program.
std::atomic<const AtOnce*> gNoted{nullptr};

void RemovePrivateDataAtOnce(int) {
    const AtOnce* s = gNoted.load(std::memory_order_acquire);
    if (!s) return;
    {
        // As the store says now: the user may have switched storing since the start.
        QSettings store(s->store, QSettings::IniFormat);
        // A password the call server refused is not offered at the next start.
        const bool refused = SettingsKeys::ReadBool(store, SettingsKeys::kAccountPasswordRefused);
        if (refused) store.setValue(QLatin1String(SettingsKeys::kAccountPassword), QString(QLatin1String("")));
        if (SettingsKeys::ReadBool(store, SettingsKeys::kPasswordStoringEnabled)) {
            if (refused) store.sync();
            return;
        }
        store.setValue(QLatin1String(SettingsKeys::kAccountPassword), QString(QLatin1String("")));
        store.setValue(QLatin1String(SettingsKeys::kAccountUsername), QString(QLatin1String("")));
        store.sync();
    }
    if (s->profile.isEmpty()) return;
    // The log stays, emptied, as the orderly removal leaves it; never a
    // link's target, a second name of another file, or a pipe (whose open
    // would wait for a reader).
    const int fd = open(QFile::encodeName(s->profile + QLatin1Char('/') + QLatin1String(kLogName)).constData(),
                        O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
            const int r = ftruncate(fd, 0);
            (void)r;
        }
        close(fd);
    }
    EmptyFolderQuietly(s->profile, kLogName);
}

}  // namespace

void SoftphoneApp::StartQuitWatcher() { PlatformQuitAtOnceOnSignal(&RemovePrivateDataAtOnce); }

void SoftphoneApp::NoteQuitAtOnce() {
    if (gNoted.load()) return;
    auto* s = new AtOnce;  // kept to the end: the watcher may read it at any time
    s->store = mStores.MainStorePath();
    // The same bounds as the orderly removal: the profile itself only.
    const QString path = mAppDataDir.canonicalPath();
    const QString home = QDir(QDir::homePath()).canonicalPath();
    if (!path.isEmpty() && path != QLatin1String("/") && path != home &&
        !QFileInfo(mAppDataDir.absolutePath()).isSymLink())
        s->profile = path;
    gNoted.store(s, std::memory_order_release);
}

void SoftphoneApp::ArmQuitAtOnce() {
    NoteQuitAtOnce();
    // Started at start-up; tried again when that found no thread to be had.
    if (!PlatformQuitAtOnceOnSignal(&RemovePrivateDataAtOnce))
        LogApp(LogLevelWarning, "Shutdown: no thread could be started to end a held shut-down at a second quit signal");
    PlatformQuitUnderWay();
}
