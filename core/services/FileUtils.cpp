#include "core/services/FileUtils.h"

#include "core/app/MyException.h"
#include "core/services/Logger.h"

#include <QByteArray>
#include <QFile>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkProxyQuery>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

const char kProxyProbeHost[] = "zorvelin-proxy-probe.invalid";

namespace {

const LogCode kDeletionLog = MakeLogCode(LogLevelInfo, LogChannelFileDeletion);

// The names come from the profile, so anything can be in them: in the log
// lines and in the error texts (which reach the log too) they go through the
// log's filter.
QString Shown(const QString& name) { return QString::fromStdString(LogSafeText(name)); }

[[noreturn]] void RaiseNotReadable(const QString& path) {
    throw MyException(QStringLiteral("RemoveNonemptyDir: Directory '") + Shown(path) +
                      QStringLiteral("' does not exist or is not readable"));
}

struct Entry {
    std::string name;
    bool isDir;
    bool isLink;
};

// Reads the entries of an open folder without following any link; closes fd.
// On a failure what was read so far stays in entries.
bool ListEntries(int fd, std::vector<Entry>& entries) {
    DIR* dir = fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    errno = 0;
    while (struct dirent* d = readdir(dir)) {
        std::string name = d->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        // lstat semantics: a link to a folder is a file here
        if (fstatat(dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;  // vanished meanwhile
            closedir(dir);
            return false;
        }
        entries.push_back({name, S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)});
        errno = 0;
    }
    bool ok = errno == 0;
    closedir(dir);
    return ok;
}

class FdCloser {
public:
    explicit FdCloser(int fd) : fd_(fd) {}
    ~FdCloser() {
        if (fd_ >= 0) ::close(fd_);
    }
    FdCloser(const FdCloser&) = delete;
    FdCloser& operator=(const FdCloser&) = delete;

private:
    int fd_;
};

enum class Failure { NotReadable, File, Folder };

// What a removal does around each step of the walk: log it and raise at the
// first failure (RemoveNonemptyDir), or neither and carry on (EmptyFolderQuietly).
class RemovalSteps {
public:
    virtual ~RemovalSteps() = default;
    // rel: the entry's path below the folder being emptied.
    virtual void Removing(const std::string& rel, bool folder) = 0;
    // False stops the walk; may raise instead.
    virtual bool Failed(const std::string& rel, Failure what) = 0;
    // An entry that is not a folder and stays.
    virtual bool Keeps(const std::string& rel, bool link) = 0;
};

std::string Below(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + '/' + name; }

// Empties the folder open as dirFd (owned) and known as rel. Every step is
// relative to the folder's descriptor, so a folder swapped for a link while
// we work cannot lead the removal elsewhere; nothing's permissions are
// changed. False when anything stayed; *stop once the steps said so.
bool RemoveContents(int dirFd, const std::string& rel, RemovalSteps& steps, bool* stop) {
    FdCloser closer(dirFd);
    bool ok = true;
    auto failed = [&](const std::string& what, Failure kind) {
        ok = false;
        *stop = !steps.Failed(what, kind);
        return *stop;
    };
    std::vector<Entry> entries;
    const int listFd = dup(dirFd);
    if ((listFd < 0 || !ListEntries(listFd, entries)) && failed(rel, Failure::NotReadable)) return false;
    for (const Entry& e : entries) {
        if (e.isDir) continue;
        const std::string child = Below(rel, e.name);
        if (steps.Keeps(child, e.isLink)) continue;
        steps.Removing(child, false);
        if (unlinkat(dirFd, e.name.c_str(), 0) != 0 && failed(child, Failure::File)) return false;
    }
    for (const Entry& e : entries) {
        if (!e.isDir) continue;
        const std::string child = Below(rel, e.name);
        const int subFd = openat(dirFd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (subFd < 0) {
            if (failed(child, Failure::NotReadable)) return false;
            continue;
        }
        if (!RemoveContents(subFd, child, steps, stop)) {
            ok = false;
            if (*stop) return false;
            continue;  // not empty: it stays
        }
        steps.Removing(child, true);
        if (unlinkat(dirFd, e.name.c_str(), AT_REMOVEDIR) != 0 && failed(child, Failure::Folder)) return false;
    }
    return ok;
}

// The folder's own removal: each step logged, the first failure raised.
class LoggedRemoval : public RemovalSteps {
public:
    explicit LoggedRemoval(const QString& path) : path_(path) {}
    QString Named(const std::string& rel) const {
        return rel.empty() ? path_ : path_ + QLatin1Char('/') + QFile::decodeName(rel.c_str());
    }
    void Removing(const std::string& rel, bool folder) override {
        Logger::Instance().Log(kDeletionLog,
                               folder ? "RemoveNonemptyDir: About to delete emptied dir '%s'"
                                      : "RemoveNonemptyDir: About to delete file '%s'",
                               LogSafeText(Named(rel)).c_str());
    }
    bool Failed(const std::string& rel, Failure what) override {
        const QString name = Named(rel);
        if (what == Failure::NotReadable) RaiseNotReadable(name);
        throw MyException((what == Failure::File ? QStringLiteral("RemoveNonemptyDir: Error deleting file '")
                                                  : QStringLiteral("RemoveNonemptyDir: Error deleting emptied dir '")) +
                          Shown(name) + QStringLiteral("'"));
    }
    bool Keeps(const std::string&, bool) override { return false; }

private:
    QString path_;
};

// Nothing logged, nothing raised, every entry tried.
class QuietRemoval : public RemovalSteps {
public:
    explicit QuietRemoval(const char* keep) : keep_(keep) {}
    void Removing(const std::string&, bool) override {}
    bool Failed(const std::string&, Failure) override { return true; }
    bool Keeps(const std::string& rel, bool link) override { return keep_ && !link && rel == keep_; }

private:
    const char* keep_;
};

}  // namespace

void RemoveNonemptyDir(const QString& path) {
    // "link/" would make the system resolve the link: work on "link".
    QString bare = path;
    while (bare.size() > 1 && bare.endsWith(QLatin1Char('/'))) bare.chop(1);
    const QByteArray native = QFile::encodeName(bare);
    LoggedRemoval steps(path);
    struct stat st;
    if (path.isEmpty() || lstat(native.constData(), &st) != 0) RaiseNotReadable(path);
    if (S_ISLNK(st.st_mode)) {
        // The link is what lives in the folder being cleaned; its target is not.
        steps.Removing(std::string(), false);
        if (unlink(native.constData()) != 0) steps.Failed(std::string(), Failure::File);
        return;
    }
    int fd = open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) RaiseNotReadable(path);
    bool stop = false;
    RemoveContents(fd, std::string(), steps, &stop);
    steps.Removing(std::string(), true);
    if (rmdir(native.constData()) != 0) steps.Failed(std::string(), Failure::Folder);
}

bool EmptyFolderQuietly(const QString& path, const char* keep) {
    const int fd = open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    QuietRemoval steps(keep);
    bool stop = false;
    return RemoveContents(fd, std::string(), steps, &stop);
}

double TimevalToMs(const struct timeval& tv) {
    return static_cast<double>(tv.tv_sec) * 1000.0 + static_cast<double>(tv.tv_usec / 1000);
}

void GetCurrentTimeMs(double& ms) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    ms = TimevalToMs(tv);
}

void DoSystemProxyAutodetect() {
    // A host name rather than a URL, so that no_proxy patterns apply to it;
    // with no protocol tag Qt consults all_proxy, then http_proxy.
    QNetworkProxyQuery query(QString::fromLatin1(kProxyProbeHost), kProxyProbePort, QString(),
                             QNetworkProxyQuery::TcpSocket);
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::systemProxyForQuery(query);
    // Qt 5 answers "no proxy" with one NoProxy entry rather than an empty list.
    if (proxies.isEmpty() || proxies.first().type() == QNetworkProxy::NoProxy) {
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        return;
    }
    const QNetworkProxy& proxy = proxies.first();
    QNetworkProxy::setApplicationProxy(proxy);
    if (proxy.type() != QNetworkProxy::HttpProxy) {
        Logger::Instance().Log(MakeLogCode(LogLevelWarning, LogChannelApp),
                               "DoSystemProxyAutodetect: Autodetected system proxy is not a 'CONNECT'-type "
                               "proxy (instead, the proxy type is %d). Will try to use it anyway",
                               static_cast<int>(proxy.type()));
    }
}
