#include "core/app/CommandLine.h"
#include "core/app/OsInfo.h"
#include "core/services/Logger.h"
#include "engine/client/voip_log.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <map>
#include <string>
#include <vector>

using zvtest::FdCapture;

namespace {

struct ParseResult {
    std::string out;
    bool testNetwork;
    std::map<int, int> changed;  // channel -> threshold, where it moved from the baseline
    int mask;
};

const unsigned char kBaseline = 100;  // threshold 101 on every channel

ParseResult Parse(std::vector<std::string> args) {
    Logger& log = Logger::Instance();
    log.SetLevels(0, 255, kBaseline);
    voip_log_mask_set(63);
    args.insert(args.begin(), "zorvelin");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    ParseResult r;
    r.testNetwork = false;
    FdCapture out;
    ParseCommandLine(static_cast<int>(argv.size()), argv.data(), r.testNetwork);
    r.out = out.Stop();
    for (int ch = 0; ch < 256; ++ch) {
        int t = log.Threshold(static_cast<unsigned char>(ch));
        if (t != kBaseline + 1) r.changed[ch] = t;
    }
    r.mask = voip_log_mask_get();
    return r;
}

const std::string N = "Zorvelin Zurareviv: ";
const std::string kSyntax = N + "Incorrect syntax for --logchannel parameter";

}  // namespace

TEST(CommandLine, Table) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::map<int, int> changed;
        int mask;
        bool testNetwork;
    } cases[] = {
        {{}, "", {}, 63, false},
        {{"--logchannel=3:128"}, N + "Setting loglevel 128 for log channel 3\n", {{3, 129}}, 63, false},
        {{"--logchannel=3:255"}, N + "Setting loglevel 255 for log channel 3\n", {{3, 255}}, 63, false},
        {{"--logchannel=20,4:255"},
         N + "Second channel number is lower than first channel number for --logchannel parameter\n", {}, 63, false},
        {{"--logchannel=4:"}, kSyntax, {}, 63, false},
        {{"--logchannel=4"}, kSyntax, {}, 63, false},
        {{"--logchannel=4,:10"}, kSyntax + "\n", {}, 63, false},
        {{"--logchannel="}, "", {}, 63, false},
        {{"--logchannel=2,4:7"}, N + "Setting multiple log channels 2 to 4 to loglevel 7\n",
         {{2, 8}, {3, 8}, {4, 8}}, 63, false},
        {{"--logchannel=1,2,3:5"}, N + "Setting multiple log channels 1 to 2 to loglevel 5\n",
         {{1, 6}, {2, 6}}, 63, false},
        {{"--logchannel=250,255:0"}, N + "Setting multiple log channels 250 to 255 to loglevel 0\n",
         {{250, 1}, {251, 1}, {252, 1}, {253, 1}, {254, 1}, {255, 1}}, 63, false},
        {{"--iaxlog=ff"}, N + "Setting IAX log mask to 0xff\n", {}, 255, false},
        {{"--iaxlog=0x13F"}, N + "Setting IAX log mask to 0x13f\n", {}, 0x13F, false},
        {{"--iaxlog=zz"}, N + "Setting IAX log mask to (nil)\n", {}, 0, false},
        {{"--iaxlog=1fzz"}, N + "Setting IAX log mask to 0x1f\n", {}, 0x1f, false},
        // Later arguments override earlier ones; unknown ones are ignored.
        {{"--logchannel=3:10", "--bogus", "--logchannel=3:20"},
         N + "Setting loglevel 10 for log channel 3\n" + N + "Setting loglevel 20 for log channel 3\n",
         {{3, 21}}, 63, false},
        {{"--logchannel=5:1", "--testnetwork", "--iaxlog=1"},
         N + "Setting loglevel 1 for log channel 5\n" + N + "Setting IAX log mask to 0x1\n", {{5, 2}}, 1, true},
        {{"-testnetwork", "--testnetworks"}, "", {}, 63, false},
    };
    for (const auto& c : cases) {
        std::string label;
        for (const auto& a : c.args) label += a + " ";
        ParseResult r = Parse(c.args);
        EXPECT_EQ(r.out, c.out) << label;
        EXPECT_EQ(r.changed, c.changed) << label;
        EXPECT_EQ(r.mask, c.mask) << label;
        EXPECT_EQ(r.testNetwork, c.testNetwork) << label;
    }
}

TEST(OsInfo, LinuxDescription) {
    struct utsname u;
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(OsInfo::osCode, 299);
    EXPECT_EQ(OsInfo::description.toStdString(), std::string("Linux v") + u.release);
    EXPECT_FALSE(OsInfo::fadeSupported);
    EXPECT_EQ(OsInfo::DescribeRelease(nullptr).toStdString(), "Linux");
    EXPECT_EQ(OsInfo::DescribeRelease("").toStdString(), "Linux");
}

// The real program: thresholds and messages come before the mode runs. The
// softphone mode then keeps running (or shows its start-up box), so the run
// is cut short once the lines are out.
TEST(ProgramEntry, PrintsThresholdsBeforeTheModeRuns) {
    std::string bin = zvtest::BinaryPath("core/zorvelin");
    zvtest::TempDir profile;
    auto r = zvtest::RunProcess({bin, "--logchannel=3:128", "--iaxlog=ff"},
                                {"XDG_CONFIG_HOME=" + profile.path(), "QT_QPA_PLATFORM=offscreen"}, 5);
    const std::string lines =
        N + "Setting loglevel 128 for log channel 3\n" + N + "Setting IAX log mask to 0xff\n";
    EXPECT_EQ(r.out.substr(0, lines.size()), lines);
}

// SIGTERM, SIGINT and SIGHUP (the terminal closed) do not end the process at
// once; they are turned into a byte on the quit descriptor that the event loop
// watches. A program started afterwards gets none of the three ignored or
// blocked; a start under nohup keeps SIGHUP ignored.
static unsigned long long StatusMask(const std::string& status, const std::string& field) {
    const size_t at = status.find("\n" + field + ":\t");
    return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + field.size() + 3, 16), nullptr, 16);
}

// Runs body in a child process: its exit code, 128+n when a signal ended it.
template <typename Body>
int InChild(Body body) {
    const pid_t child = fork();
    if (child == 0) _exit(body());
    int st = 0;
    if (waitpid(child, &st, 0) != child) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// With no descriptor left for the quit pipe, nothing would ever read a
// request: the three quit signals keep their default action and end the
// program, as they did before it ran.
TEST(ProgramEntry, WithoutAQuitPipeTheQuitSignalsKeepTheirDefault) {
    if (PlatformQuitSignalFd() >= 0) GTEST_SKIP() << "the handlers are installed in this process already";
    const int code = InChild([] {
        signal(SIGHUP, SIG_DFL);
        struct rlimit few = {16, 16};
        if (setrlimit(RLIMIT_NOFILE, &few) != 0) return 90;
        while (open("/dev/null", O_RDONLY) >= 0) {
        }
        PlatformInstallSignalHandlers();
        if (PlatformQuitSignalFd() >= 0) return 91;
        for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
            struct sigaction now;
            if (sigaction(sig, nullptr, &now) != 0 || now.sa_handler != SIG_DFL) return sig;
        }
        raise(SIGTERM);
        return 0;
    });
    EXPECT_EQ(code, 128 + SIGTERM) << "a code below 32 is the signal found handled";
}

// The handler may run between a failing call and its caller's look at
// errno: it leaves errno as it found it, also when its own write fails
// (the pipe full of requests nobody has read yet).
TEST(ProgramEntry, TheQuitSignalHandlerKeepsErrno) {
    const int code = InChild([] {
        PlatformInstallSignalHandlers();
        if (PlatformQuitSignalFd() < 0) return 90;
        for (int i = 0; i < 70000; ++i) raise(SIGTERM);  // more than the pipe holds
        errno = ENOTTY;
        raise(SIGTERM);
        return errno == ENOTTY ? 0 : 1;
    });
    EXPECT_EQ(code, 0);
}

TEST(ProgramEntry, QuitSignalsAreDeferredToTheEventLoop) {
    signal(SIGHUP, SIG_DFL);  // as a start from a terminal has it, whatever runs the tests
    PlatformInstallSignalHandlers();
    int fd = PlatformQuitSignalFd();
    ASSERT_GE(fd, 0);
    raise(SIGTERM);
    raise(SIGINT);
    raise(SIGHUP);
    raise(SIGPIPE);  // ignored
    char buf[8];
    EXPECT_EQ(read(fd, buf, sizeof buf), 3);

    const std::string status = zvtest::RunProcess({"/bin/cat", "/proc/self/status"}).out;
    for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        EXPECT_EQ(StatusMask(status, "SigIgn") & (1ull << (sig - 1)), 0u) << status;
        EXPECT_EQ(StatusMask(status, "SigBlk") & (1ull << (sig - 1)), 0u) << status;
    }

    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        signal(SIGHUP, SIG_IGN);
        PlatformInstallSignalHandlers();
        struct sigaction now;
        sigaction(SIGHUP, nullptr, &now);
        _exit(now.sa_handler == SIG_IGN ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "nohup's ignore was replaced: " << st;
}
