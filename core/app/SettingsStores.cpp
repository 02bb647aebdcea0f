/*
 * Finds, creates, opens and closes the program's settings files: the boot file, the main store,
 * the profile folder and the page registry. ReadBootConfig comes first, because the portable flag
 * it sets decides the paths of the others; SetAppProfileRootDir must precede OpenAppRegistry in an
 * installed copy. Both Open methods make the file private, then remove binary values, and only
 * then let QSettings read it. Main store objects belong to the caller and end in CloseSettings,
 * while the registry is one shared object guarded by a mutex. The rest are short uses of the main
 * store: proxy, audio devices and the stored password.
 */
#include "core/app/SettingsStores.h"

#include "core/app/MyException.h"
#include "core/app/SettingsKeys.h"
#include "core/services/FileUtils.h"
#include "core/services/Logger.h"
#include "core/services/PasswordStore.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutexLocker>
#include <QSaveFile>
#include <QStringList>
#include <QNetworkProxy>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

const char kOrganisation[] = "Zorvelin";
const char kApplication[] = "Zorvelin";
// Names a store that is never written; SetAppProfileRootDir only needs its folder.
const char kProfileProbeApplication[] = "test";

// Gives back the text itself when no translation is loaded for it.
QString Tr(const char* text) { return QCoreApplication::translate("SoftphoneApp", text); }

// NotAFile: something else (a folder...) sits at the path; CannotCreate: the
// folder is read-only or missing, left to QSettings to report on writing.
enum class PrepareResult { Existing, Created, NotAFile, CannotCreate };

// QSettings writes through QSaveFile, which gives a new file 0666 & ~umask but
// keeps the mode of an existing one. Creating the file 0600 before the first
// write (and tightening an older, looser one) keeps account data private from
// the first byte on.
PrepareResult PreparePrivateFile(const QString& path, QStringList* createdDirs) {
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    // lstat looks at the path itself, so a symbolic link counts as NotAFile even when it leads to
    // a regular file.
    if (lstat(native.constData(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return PrepareResult::NotAFile;
        // Tests the group and other bits: 0644 & 077 is 044, so the file is tightened, while 0600
        // gives 0 and is left alone.
        if ((st.st_mode & 077) != 0) {
            // The mode is changed through the descriptor, so it applies to the file that was
            // opened, and O_NOFOLLOW refuses a link put there since the lstat.
            int fd = open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                if (fchmod(fd, 0600) != 0) { /* left as it is; QSettings still works */ }
                close(fd);
            }
        }
        return PrepareResult::Existing;
    }
    // ENOTDIR means that a file stands where a folder of the path should be.
    if (errno == ENOTDIR) return PrepareResult::NotAFile;
    if (errno != ENOENT) return PrepareResult::CannotCreate;
    // Missing folders on the way, outermost first, made private to the user.
    QStringList missing;
    // Walks up to the first folder that exists. For /a/b/c/x.conf with only /a present, missing
    // becomes /a/b, /a/b/c, the order mkdir needs.
    for (QString dir = QFileInfo(path).absolutePath(); !QFileInfo::exists(dir);
         dir = QFileInfo(dir).absolutePath()) {
        missing.prepend(dir);
        // The parent of "/" is "/" again, so the walk would not end without this test.
        if (dir == QLatin1String("/")) return PrepareResult::CannotCreate;
    }
    for (const QString& dir : missing) {
        if (mkdir(QFile::encodeName(dir).constData(), 0700) != 0) {
            return errno == ENOTDIR ? PrepareResult::NotAFile : PrepareResult::CannotCreate;
        }
        if (createdDirs) createdDirs->prepend(dir);  // innermost first, for the clean-up
    }
    // O_EXCL makes Created mean that this very call made the file. CloseSettings may delete a
    // created file, so one that another process made in the meantime must not be reported as ours.
    int fd = open(native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return PrepareResult::CannotCreate;
    close(fd);
    return PrepareResult::Created;
}

// A main store object that remembers the empty file (and folder) it had to
// create, so that a store only read from leaves nothing behind.
class MainStore : public QSettings {
public:
    MainStore(const QString& path, Format format) : QSettings(path, format) {}
    MainStore(Format format, Scope scope, const QString& org, const QString& app)
        : QSettings(format, scope, org, app) {}
    // Stays empty when the file was there before, which keeps CloseSettings from removing it.
    QString createdFile;
    QStringList createdDirs;
};

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// QSettings decodes elements with these two prefixes from serialised bytes. Other forms starting
// with "@" are not matched and stay in the file.
bool IsBinaryPrefix(const QByteArray& element) {
    return element.startsWith("@Variant(") || element.startsWith("@DateTime(");
}

// Reads one value as QSettings' INI reader does (quotes, escapes, line
// continuations, list elements split at unquoted commas) from i, just after
// the '=', to the end of its logical line; i ends there. True when an
// element would be decoded as binary data. Only each element's first
// characters are kept: they decide.
bool ScanValue(const QByteArray& d, int& i) {
    const int n = d.size();
    // Enough for the longer prefix, "@DateTime(", which has 10 characters.
    const int keep = 16;
    QByteArray element;
    // skipSpaces is true at the start of an element, so that blanks before "@Variant(" do not hide
    // it.
    bool binary = false, quoted = false, skipSpaces = true;
    auto add = [&](int c) {
        // Anything outside 1 to 127 is kept as \x01, which matches no character of a prefix but
        // still takes up its place.
        if (element.size() < keep) element += c > 0 && c < 128 ? char(c) : '\x01';
        skipSpaces = false;
    };
    while (i < n) {
        const char c = d[i];
        // An unescaped line end closes the value even inside quotes; an escaped one is handled
        // with the backslashes below.
        if (c == '\n' || c == '\r') break;
        if (skipSpaces && !quoted && (c == ' ' || c == '\t')) {
            ++i;
            continue;
        }
        // Quotes are not added to the element, so a quoted "@Variant(" is recognised as well.
        if (c == '"') {
            quoted = !quoted;
            skipSpaces = !quoted;  // spaces after a closing quote are skipped
            ++i;
            continue;
        }
        if (c == ',' && !quoted) {
            // Judges the element that ends here and keeps an earlier hit: in "1, @Variant(...)"
            // the first element is harmless and the second one counts.
            binary = binary || IsBinaryPrefix(element);
            element.clear();
            skipSpaces = true;
            ++i;
            continue;
        }
        if (c != '\\') {
            add(static_cast<unsigned char>(c));
            ++i;
            continue;
        }
        // A backslash as the last byte of the file has nothing to escape.
        if (++i >= n) break;
        const char e = d[i++];
        // Pairs of an escape letter and the character it stands for, hence the step of 2. For "\n"
        // the letter n is found and code[1], a line feed, is added to the element without ending
        // the value.
        static const char kCodes[] = "a\ab\bf\fn\nr\rt\tv\v\"\"'\'\\\\??";
        const char* code = nullptr;
        for (const char* p = kCodes; *p; p += 2)
            if (*p == e) code = p;
        if (code) {
            add(static_cast<unsigned char>(code[1]));
        } else if (e == 'x' && i < n && HexDigit(d[i]) >= 0) {
            // Takes as many hex digits as follow: "\x40Variant(" yields 0x40, which is "@", and
            // stops at the V, so the element is still recognised. The mask keeps v within 16 bits
            // however many digits there are.
            int v = 0;
            while (i < n && HexDigit(d[i]) >= 0) v = (v * 16 + HexDigit(d[i++])) & 0xffff;
            add(v);
        } else if (e >= '0' && e <= '7') {
            // Octal escapes work likewise: "\100" is 64, again "@".
            int v = e - '0';
            while (i < n && d[i] >= '0' && d[i] <= '7') v = (v * 8 + (d[i++] - '0')) & 0xffff;
            add(v);
        } else if (e == '\n' || e == '\r') {
            // A continued line: the value goes on.
            if (i < n && (d[i] == '\n' || d[i] == '\r') && d[i] != e) ++i;
        }
        // Any other escaped character is skipped, as QSettings does.
    }
    // The last element has no comma after it and is judged here.
    return binary || IsBinaryPrefix(element);
}

}  // namespace

namespace {
// What tells a file changed: its inode, size and change time (to the nanosecond).
struct FileStamp {
    // An inode of -1 stands for "no regular file there".
    qint64 inode = -1, size = -1, ctimeNs = -1;
    bool operator==(const FileStamp& o) const { return inode == o.inode && size == o.size && ctimeNs == o.ctimeNs; }
};
// Follows links, unlike PreparePrivateFile. The change time also moves when only the mode changes,
// which merely causes another scan.
FileStamp Stamp(const QString& path) {
    struct stat st;
    FileStamp f;
    if (stat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISREG(st.st_mode)) return f;
    f.inode = static_cast<qint64>(st.st_ino);
    f.size = static_cast<qint64>(st.st_size);
    f.ctimeNs = static_cast<qint64>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return f;
}
}  // namespace

// Copies the file entry by entry, leaves out those whose value holds a binary element, and
// rewrites it only if there were some. It has to run before a QSettings object opens the path,
// since that object would read the values. Unchanged files are recognised by their stamp and not
// scanned again.
void SettingsStores::DropBinaryValues(const QString& path) {
    static QMutex mutex;
    static QHash<QString, FileStamp> checked;  // files found clean, as they were then
    const FileStamp seen = Stamp(path);
    // Without a regular file there is nothing to scan, and nothing is remembered, so a file
    // created later is still looked at.
    if (seen.inode < 0) return;
    // Held through the scan and the rewrite, so that two threads do not work on a file at once.
    QMutexLocker lock(&mutex);
    if (checked.contains(path) && checked.value(path) == seen) return;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return;
    const QByteArray d = file.readAll();
    file.close();
    QByteArray kept;
    int dropped = 0, i = 0;
    while (i < d.size()) {
        // Entries are copied as raw bytes from here, which keeps the spelling of everything that
        // stays.
        const int start = i;
        while (i < d.size() && (d[i] == ' ' || d[i] == '\t')) ++i;
        // Section headers and comment lines are copied whole, even if they contain a "=".
        const bool entry = i < d.size() && d[i] != '[' && d[i] != ';';
        int eol = i;
        while (eol < d.size() && d[eol] != '\n' && d[eol] != '\r') ++eol;
        // Starting at eol for such lines makes the search below find no "=", so no value is
        // scanned.
        int eq = entry ? i : eol;
        while (eq < eol && d[eq] != '=') ++eq;
        bool binary = false;
        if (eq < eol) {
            i = eq + 1;
            // Moves i to the end of the value, which lies beyond eol when the value continues on
            // further lines; all of them are then kept or dropped together.
            binary = ScanValue(d, i);
        }
        // Lines without a value still have i at their start. The line ends that follow belong to
        // the entry: in "a=1\nb=@Variant(x)\n" the second entry starts at 4 and is dropped up to
        // the end, leaving "a=1\n".
        i = std::max(i, eol);
        while (i < d.size() && (d[i] == '\n' || d[i] == '\r')) ++i;
        if (binary) ++dropped;
        else kept += d.mid(start, i - start);
    }
    if (dropped) {
        // QSaveFile replaces the file only on commit, so a failed write leaves the old content in
        // place.
        QSaveFile out(path);
        if (out.open(QIODevice::WriteOnly) && out.write(kept) == kept.size() && out.commit()) {
            Logger::Instance().Log(MakeLogCode(LogLevelWarning, LogChannelApp),
                                   "Settings: %d unreadable binary value(s) dropped from %s", dropped,
                                   path.toUtf8().constData());
        } else {
            Logger::Instance().Log(MakeLogCode(LogLevelError, LogChannelApp),
                                   "Settings: could not drop unreadable binary values from %s",
                                   path.toUtf8().constData());
            // Returns without remembering the file, so the next opening tries again.
            return;
        }
    }
    // Stamped anew because a rewrite replaces the file, and the stamp taken at the start would no
    // longer match.
    checked.insert(path, Stamp(path));
}

// Made absolute at once, so a later change of the working directory does not move the portable
// files.
SettingsStores::SettingsStores(const QString& programDir) : mProgramDir(QDir(programDir).absolutePath()) {}

SettingsStores::~SettingsStores() { CloseAppRegistry(); }

// ---------------------------------------------------------------- appBoot.conf

bool SettingsStores::ReadIsPortableInstall(const QString& path) {
    DropBinaryValues(path);
    QSettings boot(path, QSettings::IniFormat);
    // A missing file reads as an empty store, so it ends in the same exception as a missing key.
    if (!boot.contains(QLatin1String(SettingsKeys::kIsPortableInstall))) {
        throw MyException(
            "SoftphoneStartup: Could not find application startup configuration, application cannot start");
    }
    return boot.value(QLatin1String(SettingsKeys::kIsPortableInstall)).toBool();
}

void SettingsStores::ReadBootConfig() {
    mPortable = ReadIsPortableInstall(mProgramDir + QStringLiteral("/appBoot.conf"));
}

// ---------------------------------------------------------------- main store

QString SettingsStores::MainStorePath() const {
    if (mPortable) return mProgramDir + QStringLiteral("/Zorvelin.conf");
    // This object exists only to be asked for its file name, typically
    // ~/.config/Zorvelin/Zorvelin.conf.
    return QSettings(QSettings::NativeFormat, QSettings::UserScope, QLatin1String(kOrganisation),
                     QLatin1String(kApplication))
        .fileName();
}

// Returns a new object that the caller must hand to CloseSettings. A path that cannot be prepared
// raises nothing here; the store is opened all the same and its status tells of failures.
QSettings* SettingsStores::OpenSettings() {
    const QString path = MainStorePath();
    QStringList createdDirs;
    const bool created = PreparePrivateFile(path, &createdDirs) == PrepareResult::Created;
    DropBinaryValues(path);
    MainStore* store = mPortable ? new MainStore(path, QSettings::IniFormat)
                                 : new MainStore(QSettings::NativeFormat, QSettings::UserScope,
                                                 QLatin1String(kOrganisation), QLatin1String(kApplication));
    if (created) {
        store->createdFile = path;
        store->createdDirs = createdDirs;
    }
    return store;
}

void SettingsStores::CloseSettings(QSettings*& store) {
    if (!store) return;
    store->sync();
    // A store of another type has no record of created files and is just written and deleted.
    if (MainStore* main = dynamic_cast<MainStore*>(store)) {
        // Still empty after the sync means that nothing was stored, so the file made by
        // OpenSettings goes again. The folders follow innermost first, as rmdir needs.
        if (!main->createdFile.isEmpty() && QFileInfo(main->createdFile).size() == 0) {
            QFile::remove(main->createdFile);
            for (const QString& dir : main->createdDirs) QDir().rmdir(dir);  // only when empty
        }
    }
    delete store;
    // Clears the caller's pointer, so a second call does nothing.
    store = nullptr;
}

// ---------------------------------------------------------------- profile directory

void SettingsStores::SetAppProfileRootDir() {
    QString path;
    if (mPortable) {
        path = mProgramDir + QStringLiteral("/AppProfileDir");
    } else {
        // Asks Qt for the user's settings folder by way of a store that is never written. A probe
        // file ~/.config/Zorvelin/test.ini leads to the profile ~/.config/Zorvelin/Zorvelin.
        QSettings probe(QSettings::IniFormat, QSettings::UserScope, QLatin1String(kOrganisation),
                        QLatin1String(kProfileProbeApplication));
        const QString probeFile = probe.fileName();
        if (!probeFile.isEmpty()) path = QFileInfo(probeFile).absolutePath() + QStringLiteral("/Zorvelin");
        if (probeFile.isEmpty() || path.isEmpty()) {
            throw DerivedException<MyException>("Could not determine application profile path, terminating");
        }
    }
    mAppDataDir = QDir(path);
    mHaveAppDataDir = true;
    if (mAppDataDir.exists()) return;

    const QString absolute = mAppDataDir.absolutePath();
    Logger::Instance().Log(MakeLogCode(LogLevelInfo, LogChannelApp), "Creating app profile dir '%s'",
                           absolute.toUtf8().constData());
    // The parents as Qt makes them, the profile itself private to the user.
    bool ok = QDir().mkpath(QFileInfo(absolute).absolutePath());
    if (ok) {
        const QByteArray native = QFile::encodeName(absolute);
        // EEXIST is fine if it is a folder: another instance may have made it since the test
        // above.
        ok = mkdir(native.constData(), 0700) == 0 || (errno == EEXIST && QFileInfo(absolute).isDir());
    }
    if (!ok) {
        throw DerivedException<MyException>(Tr("SetAppProfileRootDir: Cannot create apllication profile dir ") +
                                            path);
    }
    mAppDataDir = QDir(absolute);
    // canonicalPath is empty for a path that does not exist, so this confirms that the folder is
    // really there.
    if (mAppDataDir.canonicalPath().isEmpty() || mAppDataDir.absolutePath().isEmpty()) {
        throw DerivedException<MyException>(
            "SetAppProfileRootDir: Sanity check failed: mAppDataDir returns an empty path");
    }
}

// ---------------------------------------------------------------- page registry

QString SettingsStores::AppRegistryPath() const {
    if (mPortable) return mProgramDir + QStringLiteral("/AppRegistry.conf");
    // Empty until SetAppProfileRootDir has run, which OpenAppRegistry reports as an error.
    if (!mHaveAppDataDir) return QString();
    return mAppDataDir.absolutePath() + QStringLiteral("/AppRegistry.conf");
}

QSettings* SettingsStores::OpenAppRegistry() {
    const QString path = AppRegistryPath();
    // Only NotAFile is final. After CannotCreate the store is still opened, and its status
    // decides.
    if (path.isEmpty() || PreparePrivateFile(path, nullptr) == PrepareResult::NotAFile) {
        throw MyException(Tr("Init: Error opening application registry"));
    }
    DropBinaryValues(path);
    QSettings* store = new QSettings(path, QSettings::IniFormat);
    if (store->status() == QSettings::AccessError) {
        delete store;
        throw MyException(Tr("Init: Error opening application registry"));
    }
    // Taken only once the new store is usable, so a failure above leaves the old registry in
    // place. Opening again deletes the old object, so pointers to it must not outlive the lock
    // under which they were obtained.
    QMutexLocker lock(&mAppRegistryMutex);
    delete mAppRegistry;
    mAppRegistry = store;
    return mAppRegistry;
}

// Returns with the mutex held, even when the registry is not open and the result is null, so each
// call needs its UnlockAppRegistry.
QSettings* SettingsStores::LockAppRegistry() {
    mAppRegistryMutex.lock();
    return mAppRegistry;
}

void SettingsStores::UnlockAppRegistry(QSettings*& store) {
    // Clears the caller's pointer before others may replace the object; the registry itself stays
    // open.
    store = nullptr;
    mAppRegistryMutex.unlock();
}

void SettingsStores::CloseAppRegistry() {
    QMutexLocker lock(&mAppRegistryMutex);
    if (!mAppRegistry) return;
    mAppRegistry->sync();
    delete mAppRegistry;
    mAppRegistry = nullptr;
}

// ---------------------------------------------------------------- switches and proxy

bool SettingsStores::IsPasswordStoringEnabled() {
    QSettings* store = OpenSettings();
    const bool enabled = SettingsKeys::ReadBool(*store, SettingsKeys::kPasswordStoringEnabled);
    CloseSettings(store);
    return enabled;
}

void SettingsStores::ApplyProxySettings() {
    QSettings* store = OpenSettings();
    const bool autodetect = SettingsKeys::ReadBool(*store, SettingsKeys::kProxyAutodetect);
    const QString host = SettingsKeys::ReadText(*store, SettingsKeys::kProxyHost);
    const int port = SettingsKeys::ReadInt(*store, SettingsKeys::kProxyPort);
    // All three values are copied out first, because this deletes the store.
    CloseSettings(store);
    // Autodetection wins over a stored host, which is then ignored.
    if (autodetect) {
        DoSystemProxyAutodetect();
    } else if (host.isEmpty()) {
        // Set explicitly, so that a proxy applied earlier does not stay in force.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    } else {
        // A port outside 0..65535 is no port at all.
        const quint16 p = (port >= 0 && port <= 65535) ? static_cast<quint16>(port) : 0;
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, host, p));
    }
}

void SettingsStores::SaveAudioSettings(const QString& input, const QString& output, const QString& ring,
                                       bool ringOnSpeaker) {
    QSettings* store = OpenSettings();
    store->setValue(QLatin1String(SettingsKeys::kInputDevice), input);
    store->setValue(QLatin1String(SettingsKeys::kOutputDevice), output);
    store->setValue(QLatin1String(SettingsKeys::kRingDevice), ring);
    store->setValue(QLatin1String(SettingsKeys::kRingOnSpeaker), ringOnSpeaker);
    // setValue alone reports no write errors; the sync makes status tell whether the file was
    // written.
    store->sync();
    const bool failed = store->status() != QSettings::NoError;
    // Closed before the throw, so the store is released on failure too.
    CloseSettings(store);
    if (failed) throw MyException(Tr("SaveAudioSettings: Error saving audio settings"));
}

// ---------------------------------------------------------------- stored password

QString SettingsStores::LoadStoredPassword(QSettings& store) {
    const QString key = QLatin1String(SettingsKeys::kAccountPassword);
    const QString stored = SettingsKeys::ReadText(store, SettingsKeys::kAccountPassword);
    const QString password = DecodeStoredPassword(stored);
    // Nothing to convert when no password is stored or it is already in the protected form.
    if (stored.isEmpty() || IsProtectedStoredPassword(stored)) return password;

    // The older plain form is as good as the password itself: it does not
    // stay on disk, protected or not.
    try {
        store.setValue(key, EncodeStoredPassword(password));
    } catch (const MyException& e) {
        // The caller still gets the password for this run, but the next start finds none.
        store.setValue(key, QString(QLatin1String("")));
        Logger::Instance().Log(MakeLogCode(LogLevelWarning, LogChannelApp),
                               "LoadUserAccount: The stored password was in an unprotected form and could "
                               "not be protected, so it was removed from the settings: %s",
                               e.what());
    }
    store.sync();
    return password;
}

void SettingsStores::SaveStoredPassword(QSettings& store, const QString& password) {
    // On an exception the store keeps its previous password. There is no sync here; the value
    // reaches the disk when the caller syncs or closes the store.
    const QString encoded = EncodeStoredPassword(password);  // raises before anything is written
    store.setValue(QLatin1String(SettingsKeys::kAccountPassword), encoded);
}
