/*
 * Runs a D-Bus daemon and a keyring daemon as child processes, so that tests talk to a real Secret
 * Service on a bus of their own. Start writes the bus configuration, reads the address the bus
 * prints, exports it to this process and passes it to StartKeyring, which returns once the keyring
 * owns its name on the bus. For a locked collection the keyring is run twice, the second time
 * without its password. A pid of -1 means no process, and failures after the bus is up end in
 * Stop, which takes down the keyring before the bus.
 */
#include "tests/core/services/SecretServiceSession.h"

#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace zvtest {

namespace {

// Only our keyring may serve on the bus: no service directories, so nothing
// gets activated behind our back.
const char kBusConfig[] =
    "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
    " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
    "<busconfig>\n"
    "  <type>session</type>\n"
    "  <listen>unix:tmpdir=/tmp</listen>\n"
    "  <policy context=\"default\">\n"
    "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
    "    <allow eavesdrop=\"true\"/>\n"
    "    <allow own=\"*\"/>\n"
    "  </policy>\n"
    "</busconfig>\n";

// A negative descriptor leaves that stream as inherited. The pipe ends handed in are
// close-on-exec, but the copy that dup2 makes in the child is not, so the daemon keeps just the
// end it needs. Returns -1 when the program cannot be started.
pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, int stdinFd,
            int stdoutFd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
    if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    const char* errLog = getenv("ZV_SECRET_SERVICE_LOG");  // for debugging the set-up
    posix_spawn_file_actions_addopen(&actions, 2, errLog ? errLog : "/dev/null", O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The extra entries replace inherited ones of the same name.
    std::vector<std::string> envStore = extraEnv;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        // The "=" belongs to the comparison: without it an inherited XDG_DATA would be dropped
        // because the extra XDG_DATA_HOME begins with the same letters.
        for (const auto& x : extraEnv) replaced = replaced || x.compare(0, name.size() + 1, name + "=") == 0;
        if (!replaced) envStore.push_back(entry);
    }
    std::vector<char*> envp;
    // The pointers reach into envStore, so they are taken after its last push_back, which could
    // move the strings.
    for (auto& e : envStore) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& a : args) argp.push_back(&a[0]);
    argp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Sets the caller's pid to -1, so a second call does nothing. The guard matters because kill()
// with 0 or -1 addresses whole groups of processes. SIGTERM gets 50 waits of 20 ms, about one
// second, before SIGKILL.
void KillAndReap(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

}  // namespace

SecretServiceSession::~SecretServiceSession() { Stop(); }

void SecretServiceSession::Stop() {
    KillAndReap(keyringPid_);
    KillAndReap(busPid_);
}

bool SecretServiceSession::Start(const std::string& home, std::string* error, bool locked) {
    const std::string config = home + "/bus.conf";
    WriteFile(config, kBusConfig);
    const std::string runtime = home + "/run";
    mkdir(runtime.c_str(), 0700);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        *error = "pipe failed";
        return false;
    }
    busPid_ = Spawn({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"}, {}, -1,
                    out[1]);
    // While this process holds a write end, a bus that dies early would not show as end of file
    // below, and the loop would run to its deadline.
    close(out[1]);
    if (busPid_ < 0) {
        close(out[0]);
        *error = "cannot start dbus-daemon";
        return false;
    }
    // The address is the first line the bus prints.
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof(buf));
        if (n <= 0) break;
        line.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    if (line.find('\n') == std::string::npos) {
        *error = "dbus-daemon printed no address";
        Stop();
        return false;
    }
    address_ = line.substr(0, line.find('\n'));
    setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    if (!StartKeyring(home, true, error)) return false;
    if (!locked) return true;
    // The first run made the collection; without the password it stays locked.
    KillAndReap(keyringPid_);
    return StartKeyring(home, false, error);
}

bool SecretServiceSession::StartKeyring(const std::string& home, bool unlock, std::string* error) {
    const std::string runtime = home + "/run";
    int in[2];
    // Close-on-exec keeps the write end out of the daemon, which would otherwise hold its own
    // standard input open and wait for an end that does not come.
    if (pipe2(in, O_CLOEXEC) != 0) {
        *error = "pipe failed";
        Stop();
        return false;
    }
    std::vector<std::string> argv = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
    if (unlock) argv.push_back("--unlock");
    keyringPid_ = Spawn(argv,
                        {"HOME=" + home, "XDG_RUNTIME_DIR=" + runtime, "XDG_DATA_HOME=" + home + "/data",
                         "DBUS_SESSION_BUS_ADDRESS=" + address_},
                        in[0], -1);
    close(in[0]);
    // The keyring's password on standard input, then end of input.
    const char password[] = "zv-test-keyring";
    if (unlock) {
        // The terminating NUL is left out, since it would count as part of the password.
        ssize_t ignored = write(in[1], password, sizeof(password) - 1);
        (void)ignored;
    }
    close(in[1]);
    if (keyringPid_ < 0) {
        *error = "cannot start gnome-keyring-daemon";
        Stop();
        return false;
    }
    // A started process is not yet a service, so the bus is asked until the name has an owner: up
    // to 100 tries with 50 ms between them.
    for (int i = 0; i < 100; ++i) {
        ProcessResult r = RunProcess({"/usr/bin/dbus-send", "--bus=" + address_, "--print-reply",
                                      "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                      "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                                     {}, 5);
        if (r.out.find("boolean true") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    *error = "the keyring did not appear on the bus";
    Stop();
    return false;
}

}  // namespace zvtest
