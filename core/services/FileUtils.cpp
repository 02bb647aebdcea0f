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
};

// Reads the entries of an open folder without following any link; closes fd.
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
        entries.push_back({name, S_ISDIR(st.st_mode)});
        errno = 0;
    }
    bool ok = errno == 0;
    closedir(dir);
    return ok;
}

// Empties the folder open as dirFd (owned) and known to the user as path.
// Every step is relative to the folder's descriptor, so a folder swapped for
// a link while we work cannot lead the removal elsewhere.
void RemoveContents(int dirFd, const QString& path) {
    int listFd = dup(dirFd);
    std::vector<Entry> entries;
    if (listFd < 0 || !ListEntries(listFd, entries)) {
        ::close(dirFd);
        RaiseNotReadable(path);
    }
    for (const Entry& e : entries) {
        if (e.isDir) continue;
        QString name = path + QLatin1Char('/') + QFile::decodeName(e.name.c_str());
        Logger::Instance().Log(kDeletionLog, "RemoveNonemptyDir: About to delete file '%s'",
                               LogSafeText(name).c_str());
        if (unlinkat(dirFd, e.name.c_str(), 0) != 0) {
            ::close(dirFd);
            throw MyException(QStringLiteral("RemoveNonemptyDir: Error deleting file '") + Shown(name) +
                              QStringLiteral("'"));
        }
    }
    for (const Entry& e : entries) {
        if (!e.isDir) continue;
        QString sub = path + QLatin1Char('/') + QFile::decodeName(e.name.c_str());
        int subFd = openat(dirFd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (subFd < 0) {
            ::close(dirFd);
            RaiseNotReadable(sub);
        }
        try {
            RemoveContents(subFd, sub);
        } catch (...) {
            ::close(dirFd);
            throw;
        }
        Logger::Instance().Log(kDeletionLog, "RemoveNonemptyDir: About to delete emptied dir '%s'",
                               LogSafeText(sub).c_str());
        if (unlinkat(dirFd, e.name.c_str(), AT_REMOVEDIR) != 0) {
            ::close(dirFd);
            throw MyException(QStringLiteral("RemoveNonemptyDir: Error deleting emptied dir '") + Shown(sub) +
                              QStringLiteral("'"));
        }
    }
    ::close(dirFd);
}

}  // namespace

void RemoveNonemptyDir(const QString& path) {
    // "link/" would make the system resolve the link: work on "link".
    QString bare = path;
    while (bare.size() > 1 && bare.endsWith(QLatin1Char('/'))) bare.chop(1);
    const QByteArray native = QFile::encodeName(bare);
    struct stat st;
    if (path.isEmpty() || lstat(native.constData(), &st) != 0) RaiseNotReadable(path);
    if (S_ISLNK(st.st_mode)) {
        // The link is what lives in the folder being cleaned; its target is not.
        Logger::Instance().Log(kDeletionLog, "RemoveNonemptyDir: About to delete file '%s'",
                               LogSafeText(path).c_str());
        if (unlink(native.constData()) != 0) {
            throw MyException(QStringLiteral("RemoveNonemptyDir: Error deleting file '") + Shown(path) +
                              QStringLiteral("'"));
        }
        return;
    }
    int fd = open(native.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) RaiseNotReadable(path);
    RemoveContents(fd, path);
    Logger::Instance().Log(kDeletionLog, "RemoveNonemptyDir: About to delete emptied dir '%s'",
                           LogSafeText(path).c_str());
    if (rmdir(native.constData()) != 0) {
        throw MyException(QStringLiteral("RemoveNonemptyDir: Error deleting emptied dir '") + Shown(path) +
                          QStringLiteral("'"));
    }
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
