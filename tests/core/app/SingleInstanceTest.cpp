// The real program started as separate processes: one instance per profile,
// the hand-over to the running one, racing starts, a stale lock after a
// kill, the quit signals running the orderly quit, and the update program, which
// outlives a Ctrl+C and of which no start runs a second.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Instance {
public:
    // ownGroup: in a process group of its own, as a shell starts a job.
    // wrapper: a program that runs it (nohup).
    // closedPipe: its output and errors into a pipe whose reader has gone,
    // as after `zorvelin | less` has quit.
    // output: a descriptor for its output (its errors to the null device).
    Instance(const std::string& program, const std::vector<std::string>& env, bool ownGroup = false,
             const std::string& wrapper = std::string(), bool closedPipe = false, int output = -1) {
        std::vector<std::string> envStore;
        for (char** e = environ; *e; ++e) envStore.push_back(*e);
        envStore.insert(envStore.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : envStore) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::string prog = program, wrap = wrapper;
        std::vector<char*> argv;
        if (!wrap.empty()) argv.push_back(&wrap[0]);
        argv.push_back(&prog[0]);
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        int pipeFds[2] = {-1, -1};
        if (output >= 0) {
            posix_spawn_file_actions_adddup2(&fa, output, 1);
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        } else if (closedPipe && pipe2(pipeFds, O_CLOEXEC) == 0) {
            posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 1);
            posix_spawn_file_actions_adddup2(&fa, pipeFds[1], 2);
        } else {
            posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
            posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        }
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        // SIGHUP as a start from a terminal has it, whatever runs the tests.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGHUP);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        short flags = POSIX_SPAWN_SETSIGDEF;
        if (ownGroup) {
            flags |= POSIX_SPAWN_SETPGROUP;
            posix_spawnattr_setpgroup(&attr, 0);
        }
        posix_spawnattr_setflags(&attr, flags);
        if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
        for (int fd : pipeFds)
            if (fd >= 0) close(fd);
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
    }
    ~Instance() {
        if (pid_ > 0 && !ended_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // Exit code, -1 while running after timeoutMs, 128+n for a signal.
    int Wait(int timeoutMs) {
        if (ended_) return status_;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        do {
            int st = 0;
            if (waitpid(pid_, &st, WNOHANG) == pid_) {
                ended_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } while (std::chrono::steady_clock::now() < end);
        return -1;
    }
    void Signal(int sig) { kill(pid_, sig); }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = -1;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        prog_ = dir_.path() + "/prog";
        mkdir(prog_.c_str(), 0700);
        // The program finds "appBoot.conf" beside itself (symbolic links resolved): a copy.
        const std::string bin = zvtest::ReadFile(zvtest::BinaryPath("core/zorvelin"));
        ASSERT_FALSE(bin.empty());
        zvtest::WriteFile(prog_ + "/zorvelin", bin);
        chmod((prog_ + "/zorvelin").c_str(), 0700);
        zvtest::WriteFile(prog_ + "/appBoot.conf", "[General]\nIsPortableInstall=false\n");
        // The main frame's sizes, without which the start ends at once; no page.
        mkdir((prog_ + "/htmlUI").c_str(), 0700);
        mkdir((prog_ + "/htmlUI/mainWindow").c_str(), 0700);
        zvtest::WriteFile(prog_ + "/htmlUI/mainWindow/window.conf",
                          "MinWidth=300\nMinHeight=480\nDefaultWidth=340\nDefaultHeight=600\n");
        // Under the sanitizers: what the platform's libraries keep until exit is not ours.
        zvtest::WriteFile(dir_.path() + "/lsan.supp",
                          "leak:libQt5WebKit.so\nleak:libQt5WebKitWidgets.so\nleak:libqoffscreen.so\n"
                          "leak:libfontconfig.so\nleak:libdbus-1.so\nleak:QScreen::QScreen\n"
                          "leak:QPlatformScreen::QPlatformScreen\nleak:QWindowSystemInterface::handleScreenAdded\n");
        env_ = {"LSAN_OPTIONS=suppressions=" + dir_.path() + "/lsan.supp", "XDG_CONFIG_HOME=" + dir_.path() + "/config", "HOME=" + dir_.path(),
                "XDG_RUNTIME_DIR=" + dir_.path(), "QT_QPA_PLATFORM=offscreen", "JACK_NO_START_SERVER=1"};
    }
    std::string Log() const { return zvtest::ReadFile(dir_.path() + "/config/Zorvelin/Zorvelin/Zorvelin.log"); }
    int Count(const std::string& part) const {
        const std::string log = Log();
        int n = 0;
        for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
        return n;
    }
    // The end of the start-up sequence, whether or not the main page loaded
    // (the copied program has no page beside it).
    bool WaitStarted(int count, int timeoutMs) {
        return PollUntil(
            [&] { return Count("Startup: Startup complete") + Count("Startup: Startup incomplete") >= count; },
            timeoutMs);
    }
    bool WaitLog(const std::string& line, int count, int timeoutMs) {
        return PollUntil([&] { return Count(line) >= count; }, timeoutMs);
    }
    static bool PollUntil(const std::function<bool()>& done, int ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return done();
    }
    std::unique_ptr<Instance> Start(bool ownGroup = false, const std::string& wrapper = std::string(),
                                    bool closedPipe = false, int output = -1) {
        return std::make_unique<Instance>(prog_ + "/zorvelin", env_, ownGroup, wrapper, closedPipe, output);
    }
    std::string Config() const { return dir_.path() + "/config/Zorvelin"; }
    std::string Profile() const { return Config() + "/Zorvelin"; }
    // What a typed log-in and a session leave in the store and the profile.
    void WritePrivateData(bool storing) {
        mkdir((dir_.path() + "/config").c_str(), 0700);
        mkdir(Config().c_str(), 0700);
        mkdir(Profile().c_str(), 0700);
        zvtest::WriteFile(Config() + "/Zorvelin.conf", std::string("[Prefs]\nPasswordStoringEnabled=") +
                                                           (storing ? "1" : "0") +
                                                           "\n[Accounts]\nDefault\\Username=alice\n");
        zvtest::WriteFile(Profile() + "/AppRegistry.conf", "[page]\nlastNumber=47193\n");
        zvtest::WriteFile(Profile() + "/contactlist.xml", "<contacts/>");
        mkdir((Profile() + "/cache").c_str(), 0700);
        zvtest::WriteFile(Profile() + "/cache/page.html", "<p>alice</p>");
    }
    // The user name in the store and the profile's files: all kept, or all
    // gone but the log.
    void ExpectPrivateData(bool kept) const {
        const std::string store = zvtest::ReadFile(Config() + "/Zorvelin.conf");
        EXPECT_EQ(Contains(store, "alice"), kept) << store;
        for (const char* file : {"/AppRegistry.conf", "/contactlist.xml", "/cache/page.html"})
            EXPECT_EQ(zvtest::FileExists(Profile() + file), kept) << file;
        EXPECT_TRUE(zvtest::FileExists(Profile() + "/Zorvelin.log"));
    }
    // The main thread stays in the program's first write to its output from
    // now on (the test's own way in does not wait when the pipe is full).
    class UnreadOutput {
    public:
        UnreadOutput() {
            if (pipe2(fds_, O_CLOEXEC) != 0) return;
            fcntl(fds_[1], F_SETPIPE_SZ, 1 << 20);  // room for the start
            filler_ = open(("/proc/self/fd/" + std::to_string(fds_[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        }
        ~UnreadOutput() {
            for (int fd : {fds_[0], fds_[1], filler_})
                if (fd >= 0) close(fd);
        }
        bool ok() const { return filler_ >= 0; }
        // The program's end; closed here once it has it.
        int TakeWriteEnd() {
            const int fd = fds_[1];
            fds_[1] = -1;
            return fd;
        }
        void Fill() {
            const std::string chunk(4096, 'x');
            while (write(filler_, chunk.data(), chunk.size()) > 0) {
            }
            while (write(filler_, "x", 1) > 0) {
            }
        }

    private:
        int fds_[2] = {-1, -1};
        int filler_ = -1;
    };
    std::unique_ptr<Instance> StartWithUnreadOutput(UnreadOutput& out, const std::string& wrapper = std::string()) {
        const int fd = out.TakeWriteEnd();
        auto program = Start(false, wrapper, false, fd);
        close(fd);
        return program;
    }

    zvtest::TempDir dir_;
    std::string prog_;
    std::vector<std::string> env_;
};

TEST_F(SingleInstanceTest, SecondStartHandsOverAndSigtermQuitsInOrder) {
    auto first = Start();
    ASSERT_TRUE(WaitStarted(1, 15000)) << Log();
    // The second start's output and errors, as a terminal would show them.
    const std::string wrapper = dir_.file("capture.sh");
    // (A sanitizer build's leak checker would add its statistics; those are not the program's.)
    zvtest::WriteFile(wrapper, "#!/bin/sh\nexport LSAN_OPTIONS=\"${LSAN_OPTIONS:+$LSAN_OPTIONS:}print_suppressions=0\"\nexec \"$@\" > '" +
                                   dir_.file("second.out") + "' 2>&1\n");
    chmod(wrapper.c_str(), 0700);
    auto second = Start(false, wrapper);
    EXPECT_EQ(second->Wait(10000), 100);
    EXPECT_TRUE(WaitLog("Received an IPC message from anotehr instance of the application: 'activate'", 1, 5000));
    // It says why it ends, in one line.
    EXPECT_EQ(zvtest::ReadFile(dir_.file("second.out")),
              "Zorvelin Zurareviv is already running; brought its window to the front.\n");
    EXPECT_EQ(first->Wait(0), -1);  // still running
    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(10000), 0);
    EXPECT_TRUE(Contains(Log(), "Shutdown: Shutdown complete"));
}

TEST_F(SingleInstanceTest, RacingStartsLeaveExactlyOneRunning) {
    std::vector<std::unique_ptr<Instance>> all;
    for (int i = 0; i < 3; ++i) all.push_back(Start());
    int handedOver = 0;
    for (auto& i : all) handedOver += i->Wait(12000) == 100;
    EXPECT_EQ(handedOver, 2);
    int running = 0;
    for (auto& i : all) running += i->Wait(0) == -1;
    EXPECT_EQ(running, 1);
    EXPECT_TRUE(WaitLog("'activate'", 2, 5000)) << Log();
    for (auto& i : all) i->Signal(SIGTERM);
    for (auto& i : all) i->Wait(10000);
}

TEST_F(SingleInstanceTest, StaleLockOfAKilledInstanceDoesNotBlock) {
    auto first = Start();
    ASSERT_TRUE(WaitStarted(1, 15000)) << Log();
    first->Signal(SIGKILL);
    first->Wait(5000);
    auto next = Start();
    EXPECT_TRUE(WaitStarted(2, 15000)) << Log();
    EXPECT_EQ(next->Wait(0), -1);
    next->Signal(SIGINT);
    EXPECT_EQ(next->Wait(10000), 0);
}

TEST_F(SingleInstanceTest, MultipleInstancesWhenAllowed) {
    mkdir((dir_.path() + "/config").c_str(), 0700);
    mkdir((dir_.path() + "/config/Zorvelin").c_str(), 0700);
    zvtest::WriteFile(dir_.path() + "/config/Zorvelin/Zorvelin.conf", "[Prefs]\nAllowMultiInstance=true\n");
    auto first = Start();
    ASSERT_TRUE(WaitStarted(1, 15000)) << Log();
    auto second = Start();
    EXPECT_TRUE(WaitStarted(2, 15000)) << Log();
    EXPECT_EQ(second->Wait(0), -1);
    first->Signal(SIGTERM);
    second->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(10000), 0);
    EXPECT_EQ(second->Wait(10000), 0);
}

// With password storing off, each quit signal (SIGHUP: the terminal closed)
// runs the orderly quit, which removes the user's private data; under nohup
// SIGHUP leaves the program running. Two sent together are one quit.
struct QuitSignal {
    const char* name;
    int signal;
    bool nohup;
    int also = 0;  // sent right after, as a session's end or a closed terminal does
};

void PrintTo(const QuitSignal& q, std::ostream* os) { *os << q.name; }

class QuitSignalTest : public SingleInstanceTest, public ::testing::WithParamInterface<QuitSignal> {};

TEST_P(QuitSignalTest, QuitsInOrderAndRemovesPrivateData) {
    const std::string config = dir_.path() + "/config/Zorvelin";
    const std::string profile = config + "/Zorvelin";
    mkdir((dir_.path() + "/config").c_str(), 0700);
    mkdir(config.c_str(), 0700);
    mkdir(profile.c_str(), 0700);
    // What a typed log-in and a call leave with storing off.
    zvtest::WriteFile(config + "/Zorvelin.conf",
                      "[Prefs]\nPasswordStoringEnabled=0\n[Accounts]\nDefault\\Username=alice\n");
    zvtest::WriteFile(profile + "/AppRegistry.conf", "[page]\nlastNumber=47193\n");
    zvtest::WriteFile(profile + "/contactlist.xml", "<contacts/>");
    // The last account's data, set aside while another name was tried.
    mkdir((profile + "/.last-account").c_str(), 0700);
    zvtest::WriteFile(profile + "/.last-account/account.conf", "[General]\nUser=carol\n");
    // The log lines also go to the program's output, which, unlike the log
    // file, the removal of the private data does not empty: the shut-down's
    // start is looked for there.
    const std::string output = dir_.file("program.out");
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    auto program = Start(false, GetParam().nohup ? "/usr/bin/nohup" : "", false, GetParam().also ? out : -1);
    close(out);
    ASSERT_TRUE(WaitStarted(1, 15000)) << Log();
    program->Signal(GetParam().signal);
    if (GetParam().also) {
        // The second as the shut-down has just begun: still the one quit.
        EXPECT_TRUE(PollUntil([&] { return Contains(zvtest::ReadFile(output), "Shutdown: Shutdown initiated"); }, 15000))
            << zvtest::ReadFile(output);
        program->Signal(GetParam().also);
    }
    if (GetParam().nohup) {
        EXPECT_EQ(program->Wait(2000), -1) << "ended under nohup";
        EXPECT_TRUE(zvtest::FileExists(profile + "/contactlist.xml"));
        program->Signal(SIGTERM);
    }
    ASSERT_EQ(program->Wait(15000), 0) << Log();
    EXPECT_TRUE(Contains(Log(), "Shutdown: Shutdown complete")) << Log();
    EXPECT_FALSE(zvtest::FileExists(profile + "/AppRegistry.conf"));
    EXPECT_FALSE(zvtest::FileExists(profile + "/contactlist.xml"));
    EXPECT_FALSE(zvtest::FileExists(profile + "/.last-account"));
    const std::string store = zvtest::ReadFile(config + "/Zorvelin.conf");
    EXPECT_FALSE(Contains(store, "alice")) << store;
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignalTest,
                         ::testing::Values(QuitSignal{"Sigterm", SIGTERM, false}, QuitSignal{"Sigint", SIGINT, false},
                                           QuitSignal{"Sighup", SIGHUP, false},
                                           QuitSignal{"SighupUnderNohup", SIGHUP, true},
                                           QuitSignal{"SigtermAndSighupTogether", SIGTERM, false, SIGHUP},
                                           QuitSignal{"SighupTwice", SIGHUP, false, SIGHUP}),
                         [](const ::testing::TestParamInfo<QuitSignal>& i) { return std::string(i.param.name); });

// A program that hangs ends at the next quit signal two seconds or more
// after the first, without waiting for it; with password storing off the
// private data is removed first, with it on it is kept, as the orderly quit
// would. It hangs in its shut-down (on its output: a pager that no longer
// reads, a terminal on hold), or before one could begin, where the first
// signal cannot reach the event loop: on its output when a second start's
// "activate" is logged, or in a page's handler that never returns.
enum class Hold { ShutDown, OutputAtActivate, PageHandler };

struct HeldQuit {
    const char* name;
    Hold hold;
    int first, second;
    bool storing;
    bool refused = false;  // the stored password is one the call server refused
};

void PrintTo(const HeldQuit& q, std::ostream* os) { *os << q.name; }

class HeldQuitTest : public SingleInstanceTest, public ::testing::WithParamInterface<HeldQuit> {};

TEST_P(HeldQuitTest, ASecondQuitSignalEndsAHeldProgramAtOnce) {
    const HeldQuit& row = GetParam();
    WritePrivateData(row.storing);
    const std::string hold = prog_ + "/htmlUI/mainWindow/hold";  // where the page may read
    if (row.hold == Hold::PageHandler) {
        // A timer's handler that, once told to, says so and never returns.
        zvtest::WriteFile(prog_ + "/htmlUI/mainWindow/mainWindow.html",
                          "<!DOCTYPE html><html><body><script>\n"
                          "setInterval(function () {\n"
                          "  var r = new XMLHttpRequest();\n"
                          "  try { r.open('GET', 'file://" + hold + "', false); r.send(); } catch (e) { return; }\n"
                          "  if (r.responseText.indexOf('hold') < 0) return;\n"
                          "  console.log('holding the main thread');\n"
                          "  for (;;) {}\n"
                          "}, 100);\n"
                          "</script></body></html>\n");
    }
    UnreadOutput out;
    ASSERT_TRUE(out.ok());
    auto program = StartWithUnreadOutput(out);
    ASSERT_TRUE(WaitStarted(1, 15000)) << Log();
    if (row.refused) {
        // As the store holds it once the call server has refused the stored
        // password in this run (its [Accounts] group comes last).
        const std::string store = Config() + "/Zorvelin.conf";
        zvtest::WriteFile(store, zvtest::ReadFile(store) +
                                     "Default\\Password=zv1:c3RvcmVk\nDefault\\PasswordRefused=1\n");
    }
    switch (row.hold) {
    case Hold::ShutDown:
        out.Fill();
        program->Signal(row.first);
        // The shut-down has begun and hangs on its first line out.
        ASSERT_TRUE(WaitLog("Shutdown: Shutdown initiated", 1, 15000)) << Log();
        break;
    case Hold::OutputAtActivate: {
        out.Fill();
        auto second = Start();
        EXPECT_EQ(second->Wait(10000), 100);
        ASSERT_TRUE(WaitLog("Received an IPC message from anotehr instance of the application: 'activate'", 1, 5000))
            << Log();
        program->Signal(row.first);
        break;
    }
    case Hold::PageHandler:
        zvtest::WriteFile(hold, "hold");
        ASSERT_TRUE(WaitLog("holding the main thread", 1, 15000)) << Log();
        program->Signal(row.first);
        break;
    }
    // Past the first two seconds, in which a second signal is the same quit.
    EXPECT_EQ(program->Wait(2300), -1) << "the program was not held";
    EXPECT_FALSE(Contains(Log(), "Shutdown: Shutdown complete"));
    if (row.hold != Hold::ShutDown) {
        EXPECT_FALSE(Contains(Log(), "Shutdown: Shutdown initiated")) << Log();
    }
    program->Signal(row.second);
    EXPECT_EQ(program->Wait(5000), 128 + row.second);
    ExpectPrivateData(row.storing);
    // A refused password is not offered at the next start, storing or not.
    if (row.refused) {
        const std::string store = zvtest::ReadFile(Config() + "/Zorvelin.conf");
        EXPECT_FALSE(Contains(store, "zv1:")) << store;
    }
    // The log stays, emptied, as the orderly removal leaves it.
    if (!row.storing) {
        EXPECT_EQ(Log(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Signals, HeldQuitTest,
    ::testing::Values(HeldQuit{"ShutDownSigtermTwice", Hold::ShutDown, SIGTERM, SIGTERM, false},
                      HeldQuit{"ShutDownSighupThenSigint", Hold::ShutDown, SIGHUP, SIGINT, false},
                      HeldQuit{"ShutDownStoringOnKeepsTheData", Hold::ShutDown, SIGTERM, SIGTERM, true},
                      HeldQuit{"ShutDownStoringOnForgetsARefusedPassword", Hold::ShutDown, SIGTERM, SIGTERM, true, true},
                      HeldQuit{"OutputAtActivateSigtermTwice", Hold::OutputAtActivate, SIGTERM, SIGTERM, false},
                      HeldQuit{"OutputAtActivateStoringOnKeepsTheData", Hold::OutputAtActivate, SIGTERM, SIGINT, true},
                      HeldQuit{"PageHandlerSigtermThenSighup", Hold::PageHandler, SIGTERM, SIGHUP, false},
                      HeldQuit{"PageHandlerStoringOnKeepsTheData", Hold::PageHandler, SIGINT, SIGTERM, true}),
    [](const ::testing::TestParamInfo<HeldQuit>& i) { return std::string(i.param.name); });

// No new thread to be had once the program runs (the system's limit): a
// quit signal still runs the whole orderly quit.
TEST_F(SingleInstanceTest, WithNoThreadToBeHadAQuitSignalStillQuitsInOrder) {
    WritePrivateData(false);
    const std::string flag = dir_.file("no-threads");
    const std::string wrapper = dir_.file("no-threads.sh");
    // (A sanitizer's runtime must otherwise be the first library loaded.)
    zvtest::WriteFile(wrapper, std::string("#!/bin/sh\nexport LD_PRELOAD='") + ZV_NO_THREADS_PRELOAD +
                                   "' ZV_NO_THREADS_AFTER='" + flag +
                                   "'\nexport ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0\"\n"
                                   "exec \"$@\"\n");
    chmod(wrapper.c_str(), 0700);
    auto program = Start(false, wrapper);
    ASSERT_TRUE(WaitStarted(1, 15000)) << Log();
    zvtest::WriteFile(flag, "");
    program->Signal(SIGTERM);
    EXPECT_EQ(program->Wait(15000), 0) << Log();
    EXPECT_TRUE(Contains(Log(), "Shutdown: Shutdown complete")) << Log();
    ExpectPrivateData(false);
}

// The removal at once, in a profile whose folders it may not write, holding
// links to files and folders outside: nothing is followed, so every outside
// file keeps its mode, owner and content (a failed removal must not make a
// file writable to try again). Under root the program runs as another user,
// for whom the modes hold.
TEST_F(SingleInstanceTest, TheRemovalAtOnceChangesNothingOutsideTheProfile) {
    WritePrivateData(false);
    const std::string outside = dir_.file("outside");
    mkdir(outside.c_str(), 0700);
    zvtest::WriteFile(outside + "/secret.txt", "not the program's");
    zvtest::WriteFile(outside + "/notes.txt", "nor this");
    mkdir((outside + "/folder").c_str(), 0700);
    zvtest::WriteFile(outside + "/folder/inner.txt", "inside a folder outside");
    const std::vector<std::pair<std::string, mode_t>> modes = {
        {"/secret.txt", 0444}, {"/notes.txt", 0600}, {"/folder/inner.txt", 0444}, {"/folder", 0555}, {"", 0755}};
    for (const auto& m : modes) ASSERT_EQ(chmod((outside + m.first).c_str(), m.second), 0) << m.first;
    std::string wrapper;
    if (geteuid() == 0) {
        ASSERT_EQ(zvtest::RunProcess({"/bin/chown", "-R", "-h", "65534:65534", dir_.path()}).exitCode, 0);
        wrapper = dir_.file("as-nobody.sh");
        zvtest::WriteFile(wrapper,
                          "#!/bin/sh\nexec /usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups \"$@\"\n");
        chmod(wrapper.c_str(), 0700);
    }
    struct Seen {
        struct stat st;
        std::string content;
    };
    auto look = [&](const std::string& path) {
        Seen s{};
        lstat(path.c_str(), &s.st);
        if (S_ISREG(s.st.st_mode)) s.content = zvtest::ReadFile(path);
        return s;
    };
    std::vector<Seen> before;
    for (const auto& m : modes) before.push_back(look(outside + m.first));

    UnreadOutput out;
    ASSERT_TRUE(out.ok());
    auto program = StartWithUnreadOutput(out, wrapper);
    ASSERT_TRUE(WaitStarted(1, 15000)) << Log();
    // Links at every level; then no folder of the profile can be written.
    const std::string profile = Profile();
    mkdir((profile + "/cache/deeper").c_str(), 0700);
    for (const std::string& folder : {profile, profile + "/cache", profile + "/cache/deeper"}) {
        ASSERT_EQ(symlink((outside + "/secret.txt").c_str(), (folder + "/to-file").c_str()), 0);
        ASSERT_EQ(symlink((outside + "/folder").c_str(), (folder + "/to-folder").c_str()), 0);
        ASSERT_EQ(symlink((outside + "/folder/inner.txt").c_str(), (folder + "/to-inner").c_str()), 0);
    }
    if (!wrapper.empty()) {
        ASSERT_EQ(zvtest::RunProcess({"/bin/chown", "-R", "-h", "65534:65534", profile}).exitCode, 0);
    }
    for (const std::string& folder : {profile + "/cache/deeper", profile + "/cache", profile})
        ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
    out.Fill();
    program->Signal(SIGTERM);
    ASSERT_TRUE(WaitLog("Shutdown: Shutdown initiated", 1, 15000)) << Log();
    EXPECT_EQ(program->Wait(2300), -1) << "the shut-down was not held";
    program->Signal(SIGTERM);
    EXPECT_EQ(program->Wait(5000), 128 + SIGTERM);
    for (size_t i = 0; i < modes.size(); ++i) {
        SCOPED_TRACE(outside + modes[i].first);
        const Seen now = look(outside + modes[i].first);
        EXPECT_EQ(now.st.st_mode, before[i].st.st_mode);
        EXPECT_EQ(now.st.st_uid, before[i].st.st_uid);
        EXPECT_EQ(now.st.st_gid, before[i].st.st_gid);
        EXPECT_EQ(now.content, before[i].content);
    }
    // The folders held their links.
    struct stat link;
    EXPECT_TRUE(lstat((profile + "/cache/to-file").c_str(), &link) == 0 && S_ISLNK(link.st_mode));
    for (const std::string& folder : {profile, profile + "/cache", profile + "/cache/deeper"})
        chmod(folder.c_str(), 0700);
    chmod((outside + "/folder").c_str(), 0700);
}

// A main page that starts the update program as soon as it has loaded and
// keeps what the call gave in the page registry; a stand-in update program
// that notes each run and finishes only on the test's go.
class UpdaterInstanceTest : public SingleInstanceTest {
protected:
    void SetUp() override {
        SingleInstanceTest::SetUp();
        zvtest::WriteFile(prog_ + "/htmlUI/mainWindow/mainWindow.html",
                          "<!DOCTYPE html><html><body><script>\n"
                          "setTimeout(function () {\n"
                          "  var r;\n"
                          "  try { r = String(softphone.startUpdater()); } catch (e) { r = 'error: ' + e.message; }\n"
                          "  softphone.registryWriteString('test', 'updater', r);\n"
                          "}, 0);\n"
                          "</script></body></html>\n");
        mkdir((prog_ + "/tools").c_str(), 0700);
        zvtest::WriteFile(prog_ + "/tools/update_client",
                          "#!/bin/sh\n"
                          "echo $$ >> '" + dir_.file("runs") + "'\n"
                          "i=0\n"
                          "while [ ! -e '" + dir_.file("go") + "' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
                          "echo installed > '" + dir_.file("done") + "'\n");
        chmod((prog_ + "/tools/update_client").c_str(), 0700);
    }
    std::vector<std::string> Runs() const {
        std::vector<std::string> out;
        std::istringstream lines(zvtest::ReadFile(dir_.file("runs")));
        for (std::string line; std::getline(lines, line);) out.push_back(line);
        return out;
    }
    std::string Registry() const { return zvtest::ReadFile(dir_.path() + "/config/Zorvelin/Zorvelin/AppRegistry.conf"); }
    // A start while the update program runs: the page gets the usual error
    // and the log names the run that holds it.
    void ExpectRefused(Instance& second, const std::string& updater) {
        ASSERT_TRUE(WaitLog("javascript: startUpdater: an update program is already running (process " + updater +
                                "); no second one is started",
                            1, 20000))
            << Log();
        EXPECT_TRUE(PollUntil([&] { return Contains(Registry(), "error starting updater application"); }, 5000))
            << Registry();
        EXPECT_EQ(second.Wait(0), -1);
        second.Signal(SIGTERM);
        EXPECT_EQ(second.Wait(15000), 0);
    }
    // The one run finishes once it is told to.
    void ExpectFinishes() {
        EXPECT_FALSE(zvtest::FileExists(dir_.file("done")));
        zvtest::WriteFile(dir_.file("go"), "");
        EXPECT_TRUE(PollUntil([&] { return zvtest::ReadFile(dir_.file("done")) == "installed\n"; }, 10000))
            << "the update program did not finish";
        EXPECT_EQ(Runs().size(), 1u);
    }
};

// Ctrl+C in the terminal the program was started from sends SIGINT to its
// whole process group: the program quits, the update program goes on, and
// the next start, while it still runs, starts no second one.
TEST_F(UpdaterInstanceTest, CtrlCQuitsTheProgramButNotTheUpdateProgramAndTheNextStartRunsNoSecond) {
    auto first = Start(true);
    ASSERT_TRUE(PollUntil([&] { return !Runs().empty(); }, 20000)) << Log();
    const std::string updater = Runs()[0];
    ASSERT_EQ(kill(-first->pid(), SIGINT), 0);
    EXPECT_EQ(first->Wait(15000), 0);
    EXPECT_TRUE(Contains(Log(), "Shutdown: Shutdown complete")) << Log();
    EXPECT_TRUE(Contains(Log(), "the update program goes on running after the program ends")) << Log();
    auto second = Start();
    ASSERT_NO_FATAL_FAILURE(ExpectRefused(*second, updater));
    ExpectFinishes();
}

// The same for a second instance beside the running one, where several are allowed.
TEST_F(UpdaterInstanceTest, AnInstanceBesideTheRunningOneRunsNoSecond) {
    mkdir((dir_.path() + "/config").c_str(), 0700);
    mkdir((dir_.path() + "/config/Zorvelin").c_str(), 0700);
    zvtest::WriteFile(dir_.path() + "/config/Zorvelin/Zorvelin.conf", "[Prefs]\nAllowMultiInstance=true\n");
    auto first = Start();
    ASSERT_TRUE(PollUntil([&] { return !Runs().empty(); }, 20000)) << Log();
    auto second = Start();
    ASSERT_NO_FATAL_FAILURE(ExpectRefused(*second, Runs()[0]));
    EXPECT_EQ(first->Wait(0), -1);
    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(15000), 0);
    ExpectFinishes();
}

// The program's output a pipe whose reader has gone: the update program's
// output goes to its log instead, so it neither dies of the closed pipe nor
// fails writing to it.
TEST_F(UpdaterInstanceTest, AClosedPipeForTheProgramsOutputLeavesTheUpdateProgramWritingToItsLog) {
    zvtest::WriteFile(prog_ + "/tools/update_client",
                      "#!/bin/sh\n"
                      "set -e\n"
                      "i=0\n"
                      "while [ $i -lt 200 ]; do echo \"progress $i\"; echo \"note $i\" >&2; i=$((i+1)); done\n"
                      "echo installed > '" + dir_.file("done") + "'\n");
    auto first = Start(false, std::string(), true);
    EXPECT_TRUE(PollUntil([&] { return Contains(Registry(), "updater=null"); }, 20000)) << Registry() << Log();
    EXPECT_EQ(zvtest::ReadFile(dir_.file("done")), "installed\n");
    const std::string log = zvtest::ReadFile(dir_.path() + "/config/Zorvelin/update_client.log");
    EXPECT_TRUE(Contains(log, "progress 199\nnote 199\n")) << log;
    first->Signal(SIGTERM);
    EXPECT_EQ(first->Wait(15000), 0);
}

}  // namespace
