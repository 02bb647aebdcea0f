// The real program started as separate processes: one instance per profile,
// the hand-over to the running one, racing starts, a stale lock after a
// kill, and SIGTERM running the orderly quit.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class Instance {
public:
    Instance(const std::string& program, const std::vector<std::string>& env) {
        std::vector<std::string> envStore;
        for (char** e = environ; *e; ++e) envStore.push_back(*e);
        envStore.insert(envStore.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (auto& e : envStore) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        std::string prog = program;
        char* argv[] = {&prog[0], nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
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
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (Count("Startup: Startup complete") + Count("Startup: Startup incomplete") >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool WaitLog(const std::string& line, int count, int timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (Count(line) >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    std::unique_ptr<Instance> Start() { return std::make_unique<Instance>(prog_ + "/zorvelin", env_); }

    zvtest::TempDir dir_;
    std::string prog_;
    std::vector<std::string> env_;
};

TEST_F(SingleInstanceTest, SecondStartHandsOverAndSigtermQuitsInOrder) {
    auto first = Start();
    ASSERT_TRUE(WaitStarted(1, 15000)) << Log();
    auto second = Start();
    EXPECT_EQ(second->Wait(10000), 100);
    EXPECT_TRUE(WaitLog("Received an IPC message from anotehr instance of the application: 'activate'", 1, 5000));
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

}  // namespace
