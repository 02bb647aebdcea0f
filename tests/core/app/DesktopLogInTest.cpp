// The real program on a plain X desktop (Xvfb, no window manager, no tray)
// whose keyring cannot keep the password: no session bus at all, or a Secret
// Service whose collection stays locked. A person types the log-in into the
// main page with "Remember password" ticked, as the first start offers it;
// voice gets online against the scripted server all the same.
#include "tests/core/services/SecretServiceSession.h"
#include "tests/engine/iax2/peer_harness.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Starts argv with the inherited environment minus the names in drop, plus
// extra; stdout to outFd when given.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& drop,
            const std::vector<std::string>& extra, int outFd = -1) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool skip = false;
        for (const auto& d : drop) skip = skip || d == name;
        for (const auto& x : extra) skip = skip || x.compare(0, name.size() + 1, name + "=") == 0;
        if (!skip) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(&a[0]);
    argp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
    else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argp[0], &fa, nullptr, argp.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
}

// Exit code, -1 while still running after ms, 128+n for a signal.
int WaitPid(pid_t pid, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        int st = 0;
        if (waitpid(pid, &st, WNOHANG) == pid) return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return -1;
}

void Stop(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (WaitPid(pid, 5000) < 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

bool PollUntil(const std::function<bool()>& done, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

class DesktopLogIn : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        prog_ = dir_.path() + "/prog";
        config_ = dir_.path() + "/config";
        mkdir(prog_.c_str(), 0700);
        mkdir(config_.c_str(), 0700);
        // The program finds "appBoot.conf" and its pages beside itself: a copy.
        const std::string bin = zvtest::ReadFile(zvtest::BinaryPath("core/zorvelin"));
        ASSERT_FALSE(bin.empty());
        zvtest::WriteFile(prog_ + "/zorvelin", bin);
        chmod((prog_ + "/zorvelin").c_str(), 0700);
        zvtest::WriteFile(prog_ + "/appBoot.conf", "[General]\nIsPortableInstall=false\n");
        ASSERT_EQ(std::system(("cp -r '" + zvtest::SourcePath("htmlUI") + "' '" + prog_ + "/htmlUI'").c_str()), 0);

        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        xvfb_ = Spawn({"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {}, {}, out[1]);
        close(out[1]);
        ASSERT_GT(xvfb_, 0);
        std::string number;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            struct pollfd p = {out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char buf[32];
            const ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<size_t>(n));
        }
        close(out[0]);
        ASSERT_NE(number.find('\n'), std::string::npos) << "Xvfb gave no display";
        display_ = ":" + number.substr(0, number.find('\n'));

        if (GetParam()) {
            std::string error;
            const std::string home = dir_.path() + "/keyring";
            mkdir(home.c_str(), 0700);
            ASSERT_TRUE(secrets_.Start(home, &error, true)) << "no secret service for the test: " << error;
        }
    }
    void TearDown() override {
        Stop(program_);
        secrets_.Stop();
        Stop(xvfb_);
    }

    std::string Log() const { return zvtest::ReadFile(config_ + "/Zorvelin/Zorvelin/Zorvelin.log"); }
    std::string Store() const { return zvtest::ReadFile(config_ + "/Zorvelin/Zorvelin.conf"); }
    zvtest::ProcessResult X(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return zvtest::RunProcess(argv, {"DISPLAY=" + display_}, 20);
    }

    zvtest::TempDir dir_;
    std::string prog_, config_, display_;
    pid_t xvfb_ = -1, program_ = -1;
    zvtest::SecretServiceSession secrets_;
};

TEST_P(DesktopLogIn, TypedLogInGetsVoiceOnlineAndKeepsNoPassword) {
    const std::string password = "p@ss/w0rd";  // also carried through the dial string's separators
    iaxpeer::Peer peer(dir_.file("peer.log"));
    std::string err;
    ASSERT_TRUE(peer.Launch("register", {"user=alice", "secret=" + password, "wait=60"}, 0, false, 90, &err)) << err;
    mkdir((config_ + "/Zorvelin").c_str(), 0700);
    zvtest::WriteFile(config_ + "/Zorvelin/Zorvelin.conf", "[Servers]\nCallServer=" + peer.hostport() + "\n");

    std::vector<std::string> env = {"DISPLAY=" + display_, "XDG_CONFIG_HOME=" + config_, "HOME=" + dir_.path(),
                                    "XDG_RUNTIME_DIR=" + dir_.path(), "JACK_NO_START_SERVER=1"};
    if (GetParam()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + secrets_.Address());
    program_ = Spawn({prog_ + "/zorvelin"}, {"DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM", "DISPLAY"}, env);
    ASSERT_GT(program_, 0);
    ASSERT_TRUE(PollUntil([&] { return Contains(Log(), "Startup: Startup complete"); }, 30000)) << Log();

    // The main frame: the program's biggest visible window.
    std::string window;
    ASSERT_TRUE(PollUntil([&] {
        std::istringstream ids(X({"search", "--pid", std::to_string(program_)}).out);
        long best = 0;
        for (std::string id; ids >> id;) {
            const std::string g = X({"getwindowgeometry", "--shell", id}).out;
            const auto w = g.find("WIDTH="), h = g.find("HEIGHT=");
            if (w == std::string::npos || h == std::string::npos) continue;
            const long area = std::atol(g.c_str() + w + 6) * std::atol(g.c_str() + h + 7);
            if (area > best) best = area, window = id;
        }
        return best > 0;
    }, 15000)) << display_ << ": " << X({"search", "--pid", std::to_string(program_)}).err
               << X({"search", "--name", ".*"}).out;
    // The page puts the cursor into the user name field when it loads.
    ASSERT_EQ(X({"windowfocus", "--sync", window}).exitCode, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    X({"type", "--delay", "40", "alice"});
    X({"key", "Tab"});
    X({"type", "--delay", "40", password});
    X({"key", "Return"});

    ASSERT_TRUE(PollUntil([&] { return !peer.Running(); }, 60000)) << peer.Dump() << Log();
    EXPECT_TRUE(peer.End()["ok"].truthy()) << peer.Dump();
    const auto auths = peer.Records("auth");
    ASSERT_FALSE(auths.empty()) << peer.Dump();
    for (const auto& a : auths) EXPECT_TRUE(a["ok"].truthy()) << peer.Dump();
    EXPECT_TRUE(Contains(Log(), "The password cannot be remembered")) << Log();

    // Still running, and nothing of the password on disk.
    EXPECT_EQ(WaitPid(program_, 0), -1);
    const std::string store = Store();
    EXPECT_TRUE(Contains(store, "PasswordStoringEnabled=0")) << store;
    EXPECT_FALSE(Contains(store, password)) << store;
    EXPECT_FALSE(Contains(Log(), password));
    kill(program_, SIGTERM);
    EXPECT_EQ(WaitPid(program_, 15000), 0);
    program_ = -1;
}

INSTANTIATE_TEST_SUITE_P(Keyrings, DesktopLogIn, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& i) {
    return std::string(i.param ? "Locked" : "NoSessionBus");
});

}  // namespace
