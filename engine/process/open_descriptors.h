// The descriptors this process has open, read from /proc/self/fd: what is
// open, whatever the limit on descriptors is now or was when each was
// opened, and in time that grows with what is open, not with the limit.
#pragma once

#include <sys/types.h>

#include <vector>

namespace zv_fds {

// Calls visit(fd, context) for each open descriptor from `first` up, in
// increasing order; not for the one the walk reads the listing through.
// Async-signal-safe (no allocation, no lock): usable between fork and exec.
// A descriptor opened meanwhile below the walk's position is not seen, one
// closed meanwhile may be. false when the listing cannot be read (no /proc).
bool ForEachOpen(int first, void (*visit)(int fd, void* context), void* context) noexcept;

// Marks every open descriptor from `first` to `last` close-on-exec.
// Async-signal-safe. false when the listing cannot be read.
bool CloseOnExecOpen(int first, int last) noexcept;

// Closes every descriptor of the file `fd` refers to (the same device and
// inode, through any path or link) except fd itself, 0 to 2 included.
// Async-signal-safe. false when the listing cannot be read.
bool CloseOtherDescriptorsOfFile(int fd) noexcept;

// The sound libraries (ALSA and its plugins, JACK's client) open descriptors
// without close-on-exec, and every program this process starts would
// inherit them. What is opened while one of these lives is made
// close-on-exec when it ends; what was open and inheritable before stays as
// it was, and so do 0 to 2 (another thread may redirect its output there
// meanwhile, and a program started needs them). A descriptor is told by its
// file, and by its flag: a library that closes its descriptor and opens the
// same device again gets the same number, the same file and no flag.
class CloseOnExecOpened {
public:
    CloseOnExecOpened();
    ~CloseOnExecOpened();
    CloseOnExecOpened(const CloseOnExecOpened&) = delete;
    CloseOnExecOpened& operator=(const CloseOnExecOpened&) = delete;

private:
    struct Fd {
        int fd;
        dev_t dev;
        ino_t ino;
        bool operator<(const Fd& o) const;
        bool operator==(const Fd& o) const;
    };
    // The descriptors from 3 up that were open and inheritable.
    static std::vector<Fd> Inheritable();
    std::vector<Fd> before_;
};

}  // namespace zv_fds
