// What a program started through PrepareChild gets of this process: no
// descriptor but the standard three and the one kept, also where the
// kernel refuses close_range, and signals as a start from a shell has them.
#include "core/app/ChildProcess.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// As on a kernel before close_range (or in a sandbox that refuses it).
bool RefuseCloseRange() {
#ifdef __NR_close_range
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    return true;
#endif
}

// Runs the program with its arguments in a child prepared as the program prepares one,
// its output and errors into a pipe; kept stays open in it. before runs in
// the child first. The output, or "exit N" when it failed.
template <typename Before>
std::string RunPrepared(std::vector<const char*> argv, int kept, Before before) {
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return "no pipe";
    const pid_t pid = fork();
    if (pid == 0) {
        if (!before()) _exit(97);
        childprocess::PrepareChild(-1, out[1], out[1], kept);
        execv(argv[0], const_cast<char* const*>(argv.data()));
        _exit(98);
    }
    close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "exit " + std::to_string(status) + ": " + text;
    return text;
}

std::set<int> Numbers(const std::string& text) {
    std::set<int> out;
    std::istringstream words(text);
    for (int n; words >> n;) out.insert(n);
    return out;
}

// Without close_range the descriptors that are open are marked, one above a
// lowered limit too, and with the limit as high as it may be set.
struct LimitRow {
    const char* name;
    bool lowered;  // else raised to the hard limit
};

void PrintTo(const LimitRow& row, std::ostream* os) { *os << row.name; }

class PrepareChildWithoutCloseRange : public ::testing::TestWithParam<LimitRow> {};

TEST_P(PrepareChildWithoutCloseRange, TheProgramGetsNoDescriptorButTheKeptOne) {
    struct rlimit limit {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_GT(limit.rlim_max, 1200u);
    // As high as the system lets it be set (a privileged start may raise
    // the hard limit too).
    struct rlimit highest = limit;
    const std::string most = zvtest::ReadFile("/proc/sys/fs/nr_open");
    if (!most.empty() && static_cast<rlim_t>(std::stoul(most)) > highest.rlim_max) {
        struct rlimit probe = {static_cast<rlim_t>(std::stoul(most)), static_cast<rlim_t>(std::stoul(most))};
        const pid_t p = fork();
        if (p == 0) _exit(setrlimit(RLIMIT_NOFILE, &probe) == 0 ? 0 : 1);
        int st = 0;
        waitpid(p, &st, 0);
        if (WIFEXITED(st) && WEXITSTATUS(st) == 0) highest = probe;
    }
    const int top = static_cast<int>(std::min<rlim_t>(highest.rlim_max, 1u << 30)) - 1;
    const bool lowered = GetParam().lowered;
    const std::string listing = RunPrepared({"/bin/ls", "/proc/self/fd"}, 7, [lowered, top, limit, highest] {
        // Inheritable, as the program's own or one it inherited would be.
        const int low = open("/dev/null", O_RDONLY);
        if (low < 0 || dup2(low, 7) != 7 || dup2(low, 9) != 9) return false;
        if (setrlimit(RLIMIT_NOFILE, &highest) != 0) return false;
        if (dup2(low, lowered ? 1100 : top) < 0) return false;
        if (lowered) {
            struct rlimit less = limit;
            less.rlim_cur = 64;
            if (setrlimit(RLIMIT_NOFILE, &less) != 0) return false;
        }
        return RefuseCloseRange();
    });
    const std::set<int> fds = Numbers(listing);
    EXPECT_EQ(fds.count(7), 1u) << listing;
    EXPECT_EQ(fds.count(9), 0u) << listing;
    EXPECT_EQ(fds.count(lowered ? 1100 : top), 0u) << listing;
    // The three standard ones, the kept one and the listing's own.
    EXPECT_LE(fds.size(), 6u) << listing;
}

INSTANTIATE_TEST_SUITE_P(Limits, PrepareChildWithoutCloseRange,
                         ::testing::Values(LimitRow{"AboveALoweredLimit", true}, LimitRow{"AtAHighLimit", false}),
                         [](const ::testing::TestParamInfo<LimitRow>& i) { return std::string(i.param.name); });

// This program ignores SIGPIPE (a write to a closed socket fails instead)
// and its threads block signals; a program it starts gets neither (a
// pipeline in its scripts would not end on a closed reader, and it could
// not be asked to quit).
TEST(PrepareChild, TheProgramGetsSigpipesDefaultActionAndNoSignalBlocked) {
    const std::string status = RunPrepared({"/bin/cat", "/proc/self/status"}, -1, [] {
        signal(SIGPIPE, SIG_IGN);
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGTERM);
        sigaddset(&blocked, SIGUSR1);
        return sigprocmask(SIG_BLOCK, &blocked, nullptr) == 0;
    });
    auto mask = [&status](const std::string& field) {
        const size_t at = status.find(field + ":\t");
        return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
    };
    EXPECT_EQ(mask("SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << status;
    EXPECT_EQ(mask("SigBlk"), 0u) << status;
}

}  // namespace
