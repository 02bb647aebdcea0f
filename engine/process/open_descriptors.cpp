/*
 * Walks the numeric entries of /proc/self/fd with raw system calls and hands each descriptor to a
 * callback, on which the other operations here are built. ForEachOpen reads into a stack buffer
 * and passes the caller's context pointer through, so captureless lambdas can serve as visitors.
 * The marking and closing functions act inside the walk. CloseOnExecOpened instead collects a
 * sorted list when it is built, and compares a fresh one against it when it is destroyed.
 */
#include "engine/process/open_descriptors.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zv_fds {
namespace {

// The kernel's record of getdents64 (glibc's readdir allocates), read by
// its offsets.
struct Dirent64 {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Gives -1 for "." and "..", which the directory also lists, so they fail the fd >= first test
// whenever first is 0 or more.
int ParseFd(const char* name) {
    if (*name < '0' || *name > '9') return -1;
    long value = 0;
    for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9') return -1;
        value = value * 10 + (*c - '0');
        if (value > 0x7fffffff) return -1;
    }
    return static_cast<int>(value);
}

int OpenListing() {
    int dir;
    do dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (dir < 0 && errno == EINTR);
    return dir;
}

void MarkCloseOnExec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC)) fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

bool ForEachOpen(int first, void (*visit)(int fd, void* context), void* context) noexcept {
    int dir = OpenListing();
    if (dir < 0 && errno == EMFILE) {
        // Every number below the soft limit in use (a limit lowered after
        // they were opened): the listing's own for a moment above it.
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            // Raising the soft limit up to the hard one needs no privilege, and the listing stays
            // open after the old limit is put back.
            struct rlimit more = limit;
            more.rlim_cur = limit.rlim_max;
            if (setrlimit(RLIMIT_NOFILE, &more) == 0) {
                dir = OpenListing();
                setrlimit(RLIMIT_NOFILE, &limit);
            }
        }
    }
    if (dir < 0) return false;
    alignas(8) char buffer[4096];
    for (;;) {
        const long got = syscall(SYS_getdents64, dir, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // 0 is the end of the directory; a negative result is a read error, reported as false
            // although some descriptors may already have been visited.
            const bool ok = got == 0;
            close(dir);
            return ok;
        }
        for (long at = 0; at + static_cast<long>(offsetof(Dirent64, name)) < got;) {
            unsigned short length;
            // Records vary in length: the name starts at offset 19, so "12" with its NUL ends at
            // 22 and the record is padded to 24, which moves at from 0 to 24.
            std::memcpy(&length, buffer + at + offsetof(Dirent64, reclen), sizeof length);
            // A zero length would leave at unchanged and repeat this record forever.
            if (length == 0) break;
            const int fd = ParseFd(buffer + at + offsetof(Dirent64, name));
            at += length;
            // Skipping dir keeps a visitor that closes descriptors from ending the walk itself.
            if (fd >= first && fd != dir) visit(fd, context);
        }
    }
}

bool CloseOnExecOpen(int first, int last) noexcept {
    if (first > last) return true;
    struct Range {
        int last;
    } range{last};
    return ForEachOpen(
        first,
        [](int fd, void* c) {
            if (fd <= static_cast<Range*>(c)->last) MarkCloseOnExec(fd);
        },
        &range);
}

// Also false, with nothing closed, when fd itself cannot be examined.
bool CloseOtherDescriptorsOfFile(int fd) noexcept {
    struct stat own;
    if (fstat(fd, &own) != 0) return false;
    struct File {
        int fd;
        dev_t dev;
        ino_t ino;
    } file{fd, own.st_dev, own.st_ino};
    return ForEachOpen(
        0,
        [](int other, void* c) {
            const auto* f = static_cast<File*>(c);
            struct stat st;
            if (other != f->fd && fstat(other, &st) == 0 && st.st_dev == f->dev && st.st_ino == f->ino)
                close(other);
        },
        &file);
}

// Orders by number, then device, then inode, so (5, 1, 9) precedes (5, 2, 3); the sort and the
// binary search both depend on it.
bool CloseOnExecOpened::Fd::operator<(const Fd& o) const {
    return fd != o.fd ? fd < o.fd : dev != o.dev ? dev < o.dev : ino < o.ino;
}

bool CloseOnExecOpened::Fd::operator==(const Fd& o) const { return fd == o.fd && dev == o.dev && ino == o.ino; }

std::vector<CloseOnExecOpened::Fd> CloseOnExecOpened::Inheritable() {
    std::vector<Fd> out;
    ForEachOpen(
        3,
        [](int fd, void* c) {
            struct stat st;
            const int flags = fcntl(fd, F_GETFD);
            // A descriptor closed since it was listed fails one of these calls and is left out.
            if (flags < 0 || (flags & FD_CLOEXEC) || fstat(fd, &st) != 0) return;
            static_cast<std::vector<Fd>*>(c)->push_back({fd, st.st_dev, st.st_ino});
        },
        &out);
    std::sort(out.begin(), out.end());
    return out;
}

CloseOnExecOpened::CloseOnExecOpened() : before_(Inheritable()) {}

CloseOnExecOpened::~CloseOnExecOpened() {
    // If 7 was inheritable on one file and now refers to another without the flag, the triple is
    // not found and 7 is marked.
    for (const Fd& f : Inheritable())
        if (!std::binary_search(before_.begin(), before_.end(), f)) MarkCloseOnExec(f.fd);
}

}  // namespace zv_fds
