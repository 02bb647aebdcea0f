// The real program on a plain X desktop (Xvfb, no window manager, no tray)
// whose keyring cannot keep the password: no session bus at all, or a Secret
// Service whose collection stays locked. A person types the log-in into the
// main page with "Remember password" ticked, as the first start offers it,
// and makes a call; voice gets online against the scripted server all the
// same. The refusal costs only the password: after quitting, the user name
// and the call are kept, the password is not, and a later start with a
// working keyring stores it as usual.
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
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int Count(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

std::string Base64(const std::string& bytes) {
    static const char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
        out += a[(v >> 18) & 63];
        out += a[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? a[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? a[v & 63] : '=';
    }
    return out;
}

// The call histories are kept as UTF-16LE.
std::string Utf16le(const std::string& ascii) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
}

const char kAsk[] = "PasswordKeyStore: Asking the secret store";
const char kStarted[] = "Startup: Startup complete";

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

    std::string Profile() const { return config_ + "/Zorvelin/Zorvelin"; }
    std::string Log() const { return zvtest::ReadFile(Profile() + "/Zorvelin.log"); }
    std::string Store() const { return zvtest::ReadFile(config_ + "/Zorvelin/Zorvelin.conf"); }
    zvtest::ProcessResult X(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"/usr/bin/xdotool"};
        argv.insert(argv.end(), args.begin(), args.end());
        return zvtest::RunProcess(argv, {"DISPLAY=" + display_}, 20);
    }

    // Starts the program (with the fixture's locked keyring, the given bus, or
    // no bus at all), waits for its start-up and focuses its main frame.
    void StartProgram(bool withBus, const std::string& bus = std::string()) {
        std::vector<std::string> env = {"DISPLAY=" + display_, "XDG_CONFIG_HOME=" + config_, "HOME=" + dir_.path(),
                                        "XDG_RUNTIME_DIR=" + dir_.path(), "JACK_NO_START_SERVER=1"};
        const std::string address = withBus ? bus : GetParam() ? secrets_.Address() : std::string();
        if (!address.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
        const int started = Count(Log(), kStarted);
        program_ = Spawn({prog_ + "/zorvelin"}, {"DBUS_SESSION_BUS_ADDRESS", "QT_QPA_PLATFORM", "DISPLAY"}, env);
        ASSERT_GT(program_, 0);
        ASSERT_TRUE(PollUntil([&] { return Count(Log(), kStarted) > started; }, 30000)) << Log();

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
        // The page puts the cursor into its first empty field when it loads.
        ASSERT_EQ(X({"windowfocus", "--sync", window}).exitCode, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Quits as the session's end does (SIGTERM): the orderly shut-down.
    void Quit() {
        ASSERT_EQ(WaitPid(program_, 0), -1) << "ended early";
        kill(program_, SIGTERM);
        EXPECT_EQ(WaitPid(program_, 15000), 0);
        program_ = -1;
    }
    // Every file of the profile, the store beside it included, is free of
    // the password's UTF-8 bytes, their Base64 and the histories' UTF-16.
    void ExpectNoPasswordOnDisk(const std::string& password) {
        namespace fs = std::filesystem;
        int files = 0;
        for (const auto& e : fs::recursive_directory_iterator(config_ + "/Zorvelin")) {
            if (!e.is_regular_file()) continue;
            ++files;
            const std::string text = zvtest::ReadFile(e.path().string());
            EXPECT_FALSE(Contains(text, password)) << e.path();
            EXPECT_FALSE(Contains(text, Utf16le(password))) << e.path();
            EXPECT_FALSE(Contains(text, Base64(password).substr(0, 8))) << e.path();
        }
        EXPECT_GE(files, 4);  // the store, the log, the page registry, the histories
    }

    zvtest::TempDir dir_;
    std::string prog_, config_, display_;
    pid_t xvfb_ = -1, program_ = -1;
    zvtest::SecretServiceSession secrets_;
};

TEST_P(DesktopLogIn, RefusedKeyringCostsOnlyThePassword) {
    const std::string password = "p@ss/w0rd";  // also carried through the dial string's separators
    iaxpeer::Peer reg(dir_.file("reg.log")), call(dir_.file("call.log")), later(dir_.file("later.log"));
    std::string err;
    ASSERT_TRUE(reg.Launch("register", {"user=alice", "secret=" + password, "wait=60"}, 0, false, 90, &err)) << err;
    ASSERT_TRUE(call.Launch("call-in", {"user=alice", "secret=" + password, "reply=reject", "wait=90"}, 0, false, 120,
                            &err))
        << err;
    mkdir((config_ + "/Zorvelin").c_str(), 0700);
    zvtest::WriteFile(config_ + "/Zorvelin/Zorvelin.conf", "[Servers]\nCallServer=" + call.hostport() +
                                                               "\nRegistrationServer=" + reg.hostport() + "\n");

    // First start: the log-in typed, voice online, a call typed into the dial field.
    ASSERT_NO_FATAL_FAILURE(StartProgram(false));
    X({"type", "--delay", "40", "alice"});
    X({"key", "Tab"});
    X({"type", "--delay", "40", password});
    X({"key", "Return"});
    ASSERT_TRUE(PollUntil([&] { return !reg.Running(); }, 60000)) << reg.Dump() << Log();
    EXPECT_TRUE(reg.End()["ok"].truthy()) << reg.Dump();
    const auto auths = reg.Records("auth");
    ASSERT_FALSE(auths.empty()) << reg.Dump();
    for (const auto& a : auths) EXPECT_TRUE(a["ok"].truthy()) << reg.Dump();
    // The page puts the cursor into the dial field once logged in.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    X({"type", "--delay", "40", "47193"});
    X({"key", "Return"});
    ASSERT_TRUE(PollUntil([&] { return !call.Running(); }, 30000)) << call.Dump() << Log();
    EXPECT_TRUE(call.End()["ok"].truthy()) << call.Dump();
    EXPECT_FALSE(call.Frames("rx", "IAX", "NEW").empty()) << call.Dump();
    // The keyring was asked once for the whole log-in and refused.
    EXPECT_EQ(Count(Log(), kAsk), 1) << Log();
    EXPECT_EQ(Count(Log(), "The password cannot be remembered"), 1) << Log();
    ASSERT_NO_FATAL_FAILURE(Quit());

    // What the first run left: the user name, the user's choice, the call in
    // both histories; nothing of the password anywhere in the profile.
    const std::string store = Store();
    EXPECT_TRUE(Contains(store, "Username=alice")) << store;
    EXPECT_FALSE(Contains(store, "PasswordStoringEnabled=0")) << store;
    EXPECT_FALSE(Contains(store, "AutoLoginOnAppStart=0")) << store;
    EXPECT_TRUE(Contains(zvtest::ReadFile(Profile() + "/outgoingHistory.lst"), Utf16le("47193")));
    EXPECT_TRUE(Contains(zvtest::ReadFile(Profile() + "/AppRegistry.conf"), "47193"));
    ExpectNoPasswordOnDisk(password);

    // Next start, still without a keyring: no log-in without the password
    // (a registration with an empty one would reach the next peer and fail it).
    ASSERT_TRUE(later.Launch("register", {"user=alice", "secret=" + password, "wait=90"}, 0, false, 120, &err)) << err;
    std::string conf = Store();
    const std::string regLine = "RegistrationServer=" + reg.hostport();
    ASSERT_NE(conf.find(regLine), std::string::npos) << conf;
    conf.replace(conf.find(regLine), regLine.size(), "RegistrationServer=" + later.hostport());
    zvtest::WriteFile(config_ + "/Zorvelin/Zorvelin.conf", conf);
    const int asksBefore = Count(Log(), kAsk);
    ASSERT_NO_FATAL_FAILURE(StartProgram(false));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(later.Frames("rx", "IAX", "REGREQ").empty()) << later.Dump();
    EXPECT_EQ(Count(Log(), kAsk), asksBefore) << "nothing stored to ask for";
    ASSERT_NO_FATAL_FAILURE(Quit());
    EXPECT_TRUE(Contains(Store(), "Username=alice"));

    // A later start where the keyring works: the user name is there, the
    // password typed once is stored protected, with one ask.
    std::string error;
    const std::string home = dir_.path() + "/working-keyring";
    mkdir(home.c_str(), 0700);
    zvtest::SecretServiceSession working;
    ASSERT_TRUE(working.Start(home, &error)) << "no secret service for the test: " << error;
    ASSERT_NO_FATAL_FAILURE(StartProgram(true, working.Address()));
    X({"type", "--delay", "40", password});  // the cursor is in the password field
    X({"key", "Return"});
    ASSERT_TRUE(PollUntil([&] { return !later.Running(); }, 60000)) << later.Dump() << Log();
    EXPECT_TRUE(later.End()["ok"].truthy()) << later.Dump();
    ASSERT_TRUE(PollUntil([&] { return Contains(Store(), "zv1"); }, 5000)) << Store();
    EXPECT_EQ(Count(Log(), kAsk), asksBefore + 1) << Log();
    ASSERT_NO_FATAL_FAILURE(Quit());
    working.Stop();
    EXPECT_TRUE(Contains(zvtest::ReadFile(Profile() + "/AppRegistry.conf"), "47193")) << "the history outlived it all";
    ExpectNoPasswordOnDisk(password);
}

INSTANTIATE_TEST_SUITE_P(Keyrings, DesktopLogIn, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& i) {
    return std::string(i.param ? "Locked" : "NoSessionBus");
});

}  // namespace
