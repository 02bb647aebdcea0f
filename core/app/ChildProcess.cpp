#include "core/app/ChildProcess.h"

#include "engine/process/open_descriptors.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace childprocess {
namespace {

// The last resort, with neither close_range (a kernel before 5.11, a
// sandbox refusing it) nor /proc: the numbers up to the soft limit, never
// more than this many however high the limit is set.
constexpr unsigned kWalkWithoutProc = 65536;

// visit(fd) for each number of [first, last] below the walk's bound.
template <typename Visit>
void WalkNumbers(unsigned first, unsigned last, Visit visit) noexcept {
    struct rlimit limit {};
    unsigned walk = kWalkWithoutProc;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < walk) walk = static_cast<unsigned>(limit.rlim_cur);
    if (walk == 0) return;
    if (last >= walk) last = walk - 1;
    for (unsigned fd = first; fd <= last; ++fd) visit(static_cast<int>(fd));
}

// Marks [first, last] close-on-exec. close_range does it in one call
// (Linux 5.11); before that, the descriptors /proc lists as open.
void CloseOnExec(unsigned first, unsigned last) noexcept {
    if (first > last) return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, first, last, CLOSE_RANGE_CLOEXEC) == 0) return;
#endif
    const int top = last > 0x7fffffffU ? 0x7fffffff : static_cast<int>(last);
    if (zv_fds::CloseOnExecOpen(static_cast<int>(first), top)) return;
    WalkNumbers(first, last, [](int fd) {
        const int flags = fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    });
}

int AboveStdio(int fd, QString* error) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int e = errno;
    ::close(fd);
    if (moved < 0 && error) *error = QString::fromLocal8Bit(strerror(e));
    return moved;
}
}  // namespace

void CloseOtherDescriptorsOfFile(int fd) noexcept {
    if (zv_fds::CloseOtherDescriptorsOfFile(fd)) return;
    struct stat own {};
    if (fstat(fd, &own) != 0) return;
    WalkNumbers(0, ~0U, [&own, fd](int other) {
        struct stat st {};
        if (other != fd && fstat(other, &st) == 0 && st.st_dev == own.st_dev && st.st_ino == own.st_ino)
            ::close(other);
    });
}

void PrepareChild(int in, int out, int err, int keep) noexcept {
    if (in >= 0 && in != 0) dup2(in, 0);
    if (out >= 0 && out != 1) dup2(out, 1);
    if (err >= 0 && err != 2) dup2(err, 2);
    if (keep > 3) CloseOnExec(3, static_cast<unsigned>(keep) - 1);
    CloseOnExec(keep >= 3 ? static_cast<unsigned>(keep) + 1 : 3u, ~0U);
    if (keep >= 0) fcntl(keep, F_SETFD, 0);
    // Ignored here (a write to a closed terminal fails instead of killing
    // us), and an ignored signal stays ignored across exec.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

int OpenPrivateFile(const QString& path, int flags, QString* error) {
    // Not blocking: a FIFO in its place must not hang the program.
    const int fd =
        AboveStdio(open(QFile::encodeName(path).constData(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600), error);
    if (fd < 0) {
        if (error && error->isEmpty()) *error = QString::fromLocal8Bit(strerror(errno));
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error) *error = QStringLiteral("not a regular file");
        ::close(fd);
        return -1;
    }
    // Whatever mode an earlier run or another program left it with; one
    // owned by someone else cannot be changed and is not ours to use.
    if ((st.st_mode & 07777) != 0600 && fchmod(fd, 0600) != 0) {
        if (error) *error = QString::fromLocal8Bit(strerror(errno));
        ::close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

int OpenNullDevice(QString* error) {
    const int fd = AboveStdio(open("/dev/null", O_RDWR | O_CLOEXEC), error);
    if (fd < 0 && error && error->isEmpty()) *error = QString::fromLocal8Bit(strerror(errno));
    return fd;
}

bool StartDetached(const QString& program, const QStringList& args, QString* error) {
    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls.
    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> store{path};
    for (const QString& a : args) store.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int null = OpenNullDevice(error);
    if (null < 0) return false;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        if (error) *error = QString::fromLocal8Bit(strerror(errno));
        ::close(null);
        return false;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        setsid();
        // Its child runs the program: reparented, never this program's zombie.
        const pid_t grandchild = fork();
        if (grandchild == 0) {
            PrepareChild(null, null, null, -1);
            execv(path.constData(), argv.data());
        }
        if (grandchild != 0 && grandchild != -1) _exit(0);
        // The exec or the fork failed: the reason to the program.
        const int e = errno;
        const ssize_t n = write(report[1], &e, sizeof e);
        (void)n;
        _exit(127);
    }
    const int forkErrno = errno;
    ::close(report[1]);
    ::close(null);
    if (pid < 0) {
        ::close(report[0]);
        if (error) *error = QString::fromLocal8Bit(strerror(forkErrno));
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // End of file: the program's exec closed the last writer.
    int childErrno = 0;
    ssize_t got;
    do got = read(report[0], &childErrno, sizeof childErrno);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got > 0) {
        if (error) *error = QString::fromLocal8Bit(strerror(childErrno));
        return false;
    }
    return true;
}

}  // namespace childprocess
