/*
 * Switches start at log-in on and off by writing, removing or reading one desktop entry. Enable,
 * Disable and IsEnabled get the path from EntryPath at each call and keep nothing in memory, so
 * the file itself is the state and an edit by a desktop tool counts at the next IsEnabled. Enable
 * first has QuoteExec turn the program path into the Exec value and touches no file when that is
 * refused. Failures to write or remove are logged through Warn and returned as false.
 */
#include "core/app/Autostart.h"

#include "core/services/Logger.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Autostart {

namespace {

const char kEntryName[] = "zorvelin.desktop";
// An entry is a few lines; anything far larger is not ours to parse.
const qint64 kMaxEntrySize = 64 * 1024;

bool IsControl(QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; }

// A path for the log, on one line and in order whatever it holds.
QString ForLog(const QString& path) {
    const QByteArray utf8 = path.toUtf8();
    return QString::fromStdString(LogSafeText(utf8.constData(), utf8.size()));
}

// The message goes in as an argument of "%s", so a percent sign in a path is not taken for a
// format.
void Warn(const QString& message) {
    Logger::Instance().Log(MakeLogCode(LogLevelWarning, LogChannelApp), "Autostart: %s", message.toUtf8().constData());
}

QString ErrorText(int error) { return QString::fromLocal8Bit(strerror(error)); }

// The value of a boolean key of the [Desktop Entry] group; `fallback` when absent.
bool GroupFlag(const QByteArray& text, const QByteArray& key, bool fallback) {
    bool inMain = false;
    bool value = fallback;
    for (const QByteArray& raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#')) continue;
        if (line.startsWith('[')) {
            inMain = line == "[Desktop Entry]";
            continue;
        }
        if (!inMain) continue;
        const int eq = line.indexOf('=');
        if (eq < 0 || line.left(eq).trimmed() != key) continue;
        const QByteArray v = line.mid(eq + 1).trimmed();
        if (v == "true") value = true;
        else if (v == "false") value = false;
    }
    return value;
}

}  // namespace

QString ConfigHome() {
    const QString env = QFile::decodeName(qgetenv("XDG_CONFIG_HOME"));
    // A relative value is ignored. cleanPath drops a trailing slash, so "/x/cfg/" gives
    // "/x/cfg/autostart/..." without a double one.
    if (!env.isEmpty() && QDir::isAbsolutePath(env)) return QDir::cleanPath(env);
    return QDir::homePath() + QStringLiteral("/.config");
}

QString EntryPath() { return ConfigHome() + QStringLiteral("/autostart/") + QLatin1String(kEntryName); }

QString QuoteExec(const QString& program) {
    if (program.isEmpty()) return QString();
    QString quoted;
    quoted.reserve(program.size() + 8);
    quoted += QLatin1Char('"');
    for (QChar c : program) {
        // A line break would end the Exec line and let the rest of the path be read as further
        // keys.
        if (IsControl(c)) return QString();
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        quoted += c;
    }
    quoted += QLatin1Char('"');
    // Comes after the loop, because the backslashes added there need doubling too. /a$b becomes
    // "/a\$b" in the loop and "/a\\$b" here; a backslash in the path ends up as four.
    quoted.replace(QLatin1Char('%'), QStringLiteral("%%"));
    quoted.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    return quoted;
}

bool Enable(const QString& program) {
    const QString exec = QuoteExec(program);
    if (exec.isEmpty()) {
        Warn(QStringLiteral("the program path '%1' cannot be written as a desktop entry; nothing written")
                 .arg(ForLog(program)));
        return false;
    }
    const QString dir = ConfigHome() + QStringLiteral("/autostart");
    if (!QDir().mkpath(dir)) {
        Warn(QStringLiteral("could not create the folder %1").arg(ForLog(dir)));
        return false;
    }
    const QString path = EntryPath();
    const QByteArray native = QFile::encodeName(path);
    struct stat st;
    // A link in the entry's place is replaced by the entry, never written through.
    if (lstat(native.constData(), &st) == 0 && S_ISLNK(st.st_mode) && unlink(native.constData()) != 0) {
        // Kept at once, since building the message may change errno.
        const int error = errno;
        // Both values go into one arg call: in a chained one, a "%2" inside the path would be
        // replaced by the error text.
        Warn(QStringLiteral("could not replace the link %1: %2").arg(ForLog(path), ErrorText(error)));
        return false;
    }
    const QByteArray text = "[Desktop Entry]\n"
                            "Type=Application\n"
                            "Name=Zorvelin Zurareviv\n"
                            "Exec=" + exec.toUtf8() + "\n"
                            "Terminal=false\n"
                            "X-GNOME-Autostart-enabled=true\n";
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly)) {
        Warn(QStringLiteral("could not write %1: %2").arg(ForLog(path), out.errorString()));
        return false;
    }
    // Nothing secret in it: readable by all, as desktop entries are.
    if (fchmod(out.handle(), 0644) != 0) { /* the umask's mode stays; the entry still works */ }
    // Until commit renames the temporary file into place, an earlier entry stays whole; on failure
    // the temporary is discarded.
    if (out.write(text) != text.size() || !out.commit()) {
        Warn(QStringLiteral("could not write %1: %2").arg(ForLog(path), out.errorString()));
        return false;
    }
    return true;
}

bool Disable() {
    const QString path = EntryPath();
    // unlink removes a link itself, never what it points at.
    if (unlink(QFile::encodeName(path).constData()) == 0) return true;
    const int error = errno;
    // No entry to remove is the state asked for, so it counts as success.
    if (error == ENOENT) return true;
    Warn(QStringLiteral("could not remove %1: %2").arg(ForLog(path), ErrorText(error)));
    return false;
}

bool IsEnabled() {
    const QString path = EntryPath();
    // Checked before opening, as opening a FIFO here could block. isFile follows links, so a link
    // to a regular file counts as an entry.
    if (!QFileInfo(path).isFile()) return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const QByteArray text = file.read(kMaxEntrySize);
    // A missing key leaves the entry enabled, hence the opposite fallbacks: an entry with neither
    // key gives true.
    return !GroupFlag(text, "Hidden", false) && GroupFlag(text, "X-GNOME-Autostart-enabled", true);
}

}  // namespace Autostart
