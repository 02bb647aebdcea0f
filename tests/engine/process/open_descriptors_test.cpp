// The walk over the open descriptors (what the close-on-exec fallback and
// the audio driver's scan stand on) and the scan itself.
#include "engine/process/open_descriptors.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

std::set<int> Walked(int first) {
    std::set<int> out;
    EXPECT_TRUE(zv_fds::ForEachOpen(
        first, [](int fd, void* c) { static_cast<std::set<int>*>(c)->insert(fd); }, &out));
    return out;
}

// What the walk lists is what is open, above the soft limit too: one opened
// before the limit was lowered, at a number the limit no longer allows.
TEST(OpenDescriptors, TheWalkListsWhatIsOpenWhateverTheLimit) {
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_GT(saved.rlim_cur, 1200u);
    const int high = fcntl(0, F_DUPFD_CLOEXEC, 1100);
    ASSERT_GE(high, 1100);
    // More than one read of the listing holds.
    std::vector<int> many;
    for (int i = 0; i < 400; ++i) many.push_back(fcntl(0, F_DUPFD_CLOEXEC, 3));
    struct rlimit lowered = saved;
    lowered.rlim_cur = 64;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::set<int> walked = Walked(0);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(walked.count(high), 1u);
    std::set<int> open;
    for (int fd = 0; fd < 1200; ++fd)
        if (IsOpen(fd)) open.insert(fd);
    EXPECT_EQ(walked, open);
    EXPECT_EQ(Walked(high), std::set<int>{high});
    close(high);
    for (int fd : many) close(fd);
}

// Every descriptor of the file goes, through a second path too, but the one
// kept; another file's stays.
TEST(OpenDescriptors, ClosesEveryOtherDescriptorOfTheFile) {
    zvtest::TempDir dir;
    const std::string file = dir.file("lock"), link = dir.file("link");
    zvtest::WriteFile(file, "");
    ASSERT_EQ(::link(file.c_str(), link.c_str()), 0);
    const int keep = open(file.c_str(), O_RDWR | O_CLOEXEC);
    const int inherited = open(file.c_str(), O_RDONLY);
    const int viaLink = open(link.c_str(), O_RDONLY | O_CLOEXEC);
    const int duplicate = dup(keep);
    const int other = open("/dev/null", O_RDONLY | O_CLOEXEC);
    for (int fd : {keep, inherited, viaLink, duplicate, other}) ASSERT_GE(fd, 3);
    EXPECT_TRUE(zv_fds::CloseOtherDescriptorsOfFile(keep));
    EXPECT_TRUE(IsOpen(keep));
    EXPECT_FALSE(IsOpen(inherited));
    EXPECT_FALSE(IsOpen(viaLink));
    EXPECT_FALSE(IsOpen(duplicate));
    EXPECT_TRUE(IsOpen(other));
    close(keep);
    close(other);
}

// The scan marks what was opened while it lived: a new descriptor, and one
// that a library closed and opened again on the same file at the same
// number (as the stream start does with the mixers). It leaves what was
// inheritable before, and 0 to 2, which another thread may have redirected
// meanwhile (a program started afterwards needs its output).
TEST(OpenDescriptors, TheScanMarksWhatWasOpenedWhileItLived) {
    zvtest::TempDir dir;
    const std::string device = dir.file("device");
    zvtest::WriteFile(device, "");
    const int earlier = open("/dev/null", O_RDONLY);  // inheritable before: stays so
    const int reopened = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    const int replaced = open("/dev/null", O_RDONLY);  // inheritable, then another file at its number
    const int savedOut = dup(1);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    int opened = -1;
    {
        zv_fds::CloseOnExecOpened scan;
        ASSERT_EQ(close(reopened), 0);
        const int again = open(device.c_str(), O_RDONLY);  // most often at the same number
        if (again != reopened) {
            ASSERT_EQ(dup2(again, reopened), reopened);
            close(again);
        }
        const int other = open(device.c_str(), O_RDONLY);
        ASSERT_EQ(dup2(other, replaced), replaced);
        close(other);
        opened = open(device.c_str(), O_RDONLY);
        // Another thread redirects the output while the scan is open.
        std::thread([&] { dup2(out[1], 1); }).join();
    }
    const bool outMarked = CloseOnExec(1);
    dup2(savedOut, 1);
    close(savedOut);
    EXPECT_FALSE(CloseOnExec(earlier));
    EXPECT_TRUE(CloseOnExec(reopened));
    EXPECT_TRUE(CloseOnExec(replaced));
    EXPECT_TRUE(CloseOnExec(opened));
    EXPECT_FALSE(outMarked) << "the output redirected meanwhile was marked";
    for (int fd : {earlier, reopened, replaced, opened, out[0], out[1]}) close(fd);
}

}  // namespace
