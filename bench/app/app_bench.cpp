// Start-up time and resident memory of the real program on its real main
// page, as a user starts and uses it, under an X server (an Xvfb of its own
// unless --display is given):
//   startup  from exec to the main page's load-finished ("Startup: Main
//            window loaded" on the program's standard output) and the
//            resident memory once start-up is complete; each run with a
//            fresh profile
//   calls    resident memory with the main page loaded, after logging in
//            from the page's form, and while calls are placed from the page
//            by keyboard (digits, Enter; Esc hangs up) against the scripted
//            IAX2 server, each call answered by the server and hung up from
//            the page; the growth per call shows a leak
// Usage: bench_app [startup] [calls] [--runs N] [--calls N] [--no-audio]
//                  [--display :N] [--program PATH]
// (both by default; audio goes through the virtual sound card of the tests
// when jackd is there, --no-audio runs the calls without a sound device).
#include "tests/engine/client/fake_server.h"
#include "tests/support/TestSupport.h"
#ifdef ZV_BENCH_VIRTUAL_AUDIO
#include "tests/engine/audio/VirtualAudio.h"
#endif

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace enginetest;

double Seconds(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void SleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

long StatusKb(pid_t pid, const char* field) {
    const std::string status = zvtest::ReadFile("/proc/" + std::to_string(pid) + "/status");
    const size_t at = status.find(std::string(field) + ":");
    return at == std::string::npos ? -1 : strtol(status.c_str() + at + strlen(field) + 1, nullptr, 10);
}

long RssKb(pid_t pid) { return StatusKb(pid, "VmRSS"); }

// Resident memory and its parts: the program's own (anonymous), mapped
// files (libraries, fonts), shared memory (the X server's, JACK's).
void PrintRss(const char* what, pid_t pid) {
    printf("%-34s %8.1f MB  (anonymous %.1f, files %.1f, shared memory %.1f)\n", what, RssKb(pid) / 1024.0,
           StatusKb(pid, "RssAnon") / 1024.0, StatusKb(pid, "RssFile") / 1024.0, StatusKb(pid, "RssShmem") / 1024.0);
    fflush(stdout);
}

// A private X server; its display number comes back through -displayfd.
class Xvfb {
public:
    ~Xvfb() { Stop(); }
    bool Start() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[0]);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                   static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        const auto end = Clock::now() + std::chrono::seconds(15);
        while (Clock::now() < end && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) {
            Stop();
            return false;
        }
        display_ = ":" + number;
        return true;
    }
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// The program under test with its standard output and error read line by
// line on a thread; each line keeps the time it arrived.
class Program {
public:
    ~Program() { Stop(); }

    bool Start(const std::string& path, const std::vector<std::string>& env) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        std::vector<std::string> vars;
        for (char** e = environ; *e; ++e) {
            const std::string v = *e;
            const std::string name = v.substr(0, v.find('='));
            bool replaced = false;
            for (const std::string& o : env) replaced = replaced || o.compare(0, name.size() + 1, name + "=") == 0;
            if (!replaced) vars.push_back(v);
        }
        vars.insert(vars.end(), env.begin(), env.end());
        std::vector<char*> envp;
        for (std::string& v : vars) envp.push_back(&v[0]);
        envp.push_back(nullptr);
        std::string arg0 = path;
        char* argv[] = {&arg0[0], nullptr};
        start_ = Clock::now();
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            execve(path.c_str(), argv, envp.data());
            _exit(127);
        }
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            return false;
        }
        reader_ = std::thread([this, fd = fds[0]] { Read(fd); });
        return true;
    }

    // Seconds from exec to the first line containing text; -1 on time-out or exit.
    double WaitLine(const std::string& text, double timeoutS) {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutS));
        for (;;) {
            for (const auto& l : lines_)
                if (l.second.find(text) != std::string::npos) return Seconds(start_, l.first);
            if (eof_ || cv_.wait_until(lock, end) == std::cv_status::timeout) {
                for (const auto& l : lines_)
                    if (l.second.find(text) != std::string::npos) return Seconds(start_, l.first);
                return -1;
            }
        }
    }

    std::string Output() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const auto& l : lines_) out += l.second + "\n";
        return out;
    }

    // SIGTERM runs the program's orderly quit; SIGKILL after 15 s.
    int Stop() {
        int status = -1;
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            const auto end = Clock::now() + std::chrono::seconds(15);
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (Clock::now() > end) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                SleepMs(10);
            }
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        return status;
    }
    pid_t pid() const { return pid_; }

private:
    void Read(int fd) {
        std::string partial;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) {
            const auto now = Clock::now();
            partial.append(buf, static_cast<size_t>(n));
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t nl; (nl = partial.find('\n')) != std::string::npos; partial.erase(0, nl + 1))
                lines_.emplace_back(now, partial.substr(0, nl));
            cv_.notify_all();
        }
        close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        eof_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    Clock::time_point start_;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::pair<Clock::time_point, std::string>> lines_;
    bool eof_ = false;
};

// Keyboard input as from a real keyboard (XTest), into the program's window.
class Keyboard {
public:
    explicit Keyboard(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
    ~Keyboard() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool ok() const { return dpy_ != nullptr; }

    // Gives the input focus to the largest viewable top-level window of pid.
    bool FocusWindowOf(pid_t pid) {
        const Atom pidAtom = XInternAtom(dpy_, "_NET_WM_PID", True);
        if (pidAtom == None) return false;
        Window root, parent, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &children, &count)) return false;
        Window best = 0;
        long bestArea = 0;
        for (unsigned i = 0; i < count; ++i) {
            Atom type;
            int format;
            unsigned long items, after;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(dpy_, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                   &after, &data) != Success)
                continue;
            const pid_t owner = data && items == 1 ? static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) : 0;
            // The program itself, or its child when a tool such as heaptrack runs it.
            const bool mine = owner > 0 && (owner == pid || StatusKb(owner, "PPid") == pid);
            if (data) XFree(data);
            XWindowAttributes a;
            if (!mine || !XGetWindowAttributes(dpy_, children[i], &a) || a.map_state != IsViewable) continue;
            const long area = static_cast<long>(a.width) * a.height;
            if (area > bestArea) {
                best = children[i];
                bestArea = area;
            }
        }
        if (children) XFree(children);
        if (!best) return false;
        XRaiseWindow(dpy_, best);
        XSetInputFocus(dpy_, best, RevertToParent, CurrentTime);
        XSync(dpy_, False);
        return true;
    }

    void Key(KeySym sym) {
        const KeyCode code = XKeysymToKeycode(dpy_, sym);
        XTestFakeKeyEvent(dpy_, code, True, 0);
        XTestFakeKeyEvent(dpy_, code, False, 0);
        XSync(dpy_, False);
        SleepMs(2);
    }
    void Type(const std::string& text) {
        for (char c : text) {
            const char name[2] = {c, 0};
            Key(XStringToKeysym(name));
        }
    }

private:
    Display* dpy_;
};

// A temporary user: its profile under XDG_CONFIG_HOME, nothing of the real one.
struct Profile {
    zvtest::TempDir dir;
    std::string config() const { return dir.path() + "/config"; }
    std::string runtime() const { return dir.path() + "/run"; }
    void Reset(const std::string& store) const {
        zvtest::RunProcess({"rm", "-rf", config(), runtime()});
        mkdir(config().c_str(), 0700);
        mkdir((config() + "/Zorvelin").c_str(), 0700);
        mkdir(runtime().c_str(), 0700);
        if (!store.empty()) zvtest::WriteFile(config() + "/Zorvelin/Zorvelin.conf", store);
    }
    std::vector<std::string> Env(const std::string& display) const {
        return {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "XDG_CONFIG_HOME=" + config(), "HOME=" + dir.path(),
                "XDG_RUNTIME_DIR=" + runtime(), "JACK_NO_START_SERVER=1"};
    }
};

struct Options {
    bool startup = false, calls = false, audio = true;
    int runs = 10, callCount = 100;
    std::string display, program = ZV_APP_PROGRAM;
};

void Summary(const char* what, std::vector<double> v, const char* unit, double scale) {
    if (v.empty()) return;
    std::sort(v.begin(), v.end());
    printf("%-34s median %8.3f %s   min %8.3f   max %8.3f   (%zu runs)\n", what, v[v.size() / 2] * scale, unit,
           v.front() * scale, v.back() * scale, v.size());
}

int Startup(const Options& o) {
    Profile profile;
    std::vector<double> loaded, complete, rss;
    for (int run = 0; run < o.runs; ++run) {
        profile.Reset("");
        Program p;
        if (!p.Start(o.program, profile.Env(o.display))) {
            fprintf(stderr, "startup: cannot start %s\n", o.program.c_str());
            return 1;
        }
        const double l = p.WaitLine("Startup: Main window loaded", 30);
        const double c = p.WaitLine("Startup: Startup complete", 30);
        if (l < 0 || c < 0) {
            fprintf(stderr, "startup: the program did not reach its main page:\n%s\n", p.Output().c_str());
            return 1;
        }
        SleepMs(300);  // what the page and the timers settle to
        const long kb = RssKb(p.pid());
        p.Stop();
        loaded.push_back(l);
        complete.push_back(c);
        rss.push_back(kb / 1024.0);
        printf("startup run %2d: main page loaded %.3f s, start-up complete %.3f s, resident %.1f MB\n", run + 1, l, c,
               kb / 1024.0);
        fflush(stdout);
    }
    Summary("exec to main page load-finished", loaded, "s ", 1);
    Summary("exec to start-up complete", complete, "s ", 1);
    Summary("resident, main page loaded", rss, "MB", 1);
    return 0;
}

// The server's side of the account: registration accepted without a
// challenge, calls accepted, rung and answered; the client hangs up.
struct Server {
    FakeServer s;
    std::string hostport() const { return "127.0.0.1:" + std::to_string(s.port()); }
    bool Register(int timeoutMs) {
        Frame f;
        if (!s.Wait(kIax, kRegreq, &f, timeoutMs)) return false;
        s.SendIax(s.DialogOf(f), kRegack,
                  Ies().Str(kIeUsername, f.Text(kIeUsername)).U16(kIeRefresh, 300));
        s.Settle(50);
        return true;
    }
    bool Answer(int timeoutMs) {
        Frame f;
        if (!s.Wait(kIax, kNew, &f, timeoutMs)) return false;
        Dialog& d = s.DialogOf(f);
        const uint32_t format = f.Number(kIeFormat) ? f.Number(kIeFormat) : 512;
        s.SendIax(d, kAccept, Ies().U32(kIeFormat, format));
        s.Send(d, kControl, kRinging);
        s.Send(d, kControl, kAnswer);
        return true;
    }
    bool HungUp(int timeoutMs) { return s.Wait(kIax, kHangup, nullptr, timeoutMs); }
};

int Calls(const Options& o) {
#ifdef ZV_BENCH_VIRTUAL_AUDIO
    std::unique_ptr<zvtest::TempDir> audioDir;
    std::unique_ptr<zvtest::VirtualAudio> audio;
    if (o.audio) {
        audioDir = std::make_unique<zvtest::TempDir>();
        audio = std::make_unique<zvtest::VirtualAudio>(audioDir->path());
        if (!audio->Start(60)) {
            fprintf(stderr, "calls: no virtual sound card (%s); calls run without a sound device\n",
                    audio->error().c_str());
            audio.reset();
        }
    }
#endif
    Server server;
    Profile profile;
    profile.Reset("[Servers]\nCallServer=" + server.hostport() + "\nRegistrationServer=" + server.hostport() +
                  "\nChatServer=127.0.0.1\nChatPort=9\n[Prefs]\nPasswordStoringEnabled=0\n");
    std::vector<std::string> env = profile.Env(o.display);
#ifdef ZV_BENCH_VIRTUAL_AUDIO
    if (audio)
        for (const std::string& v : audio->Env()) env.push_back(v);
    printf("calls: audio %s\n", audio ? "through the virtual sound card" : "without a sound device");
#endif
    Keyboard keys(o.display);
    if (!keys.ok()) {
        fprintf(stderr, "calls: cannot open display %s\n", o.display.c_str());
        return 1;
    }
    Program p;
    if (!p.Start(o.program, env) || p.WaitLine("Startup: Startup complete", 30) < 0) {
        fprintf(stderr, "calls: the program did not start:\n%s\n", p.Output().c_str());
        return 1;
    }
    SleepMs(300);
    PrintRss("resident, main page loaded:", p.pid());

    // The log-in form has the focus: user name, Tab, password, Enter.
    if (!keys.FocusWindowOf(p.pid())) {
        fprintf(stderr, "calls: the program's window was not found\n");
        return 1;
    }
    SleepMs(200);
    keys.Type("alice");
    keys.Key(XK_Tab);
    keys.Type("secret");
    keys.Key(XK_Return);
    if (!server.Register(10000)) {
        fprintf(stderr, "calls: no registration arrived after logging in from the page\n%s\n", p.Output().c_str());
        return 1;
    }
    server.s.Settle(500);
    PrintRss("resident, logged in:", p.pid());

    std::vector<std::pair<int, long>> samples;
    const auto begin = Clock::now();
    for (int call = 1; call <= o.callCount; ++call) {
        keys.Type("100");
        keys.Key(XK_Return);
        if (!server.Answer(10000)) {
            fprintf(stderr, "calls: call %d did not reach the server\n%s\n", call, p.Output().c_str());
            return 1;
        }
        server.s.Settle(250);  // answered: the page is in the call
        keys.Key(XK_Escape);
        if (!server.HungUp(10000)) {
            fprintf(stderr, "calls: call %d was not hung up from the page\n%s\n", call, p.Output().c_str());
            return 1;
        }
        server.s.Settle(100);
        server.s.Forget();
        if (call == 1 || call % 10 == 0) {
            samples.emplace_back(call, RssKb(p.pid()));
            const std::string what = "resident after call " + std::to_string(call) + ":";
            PrintRss(what.c_str(), p.pid());
        }
    }
    const double took = Seconds(begin, Clock::now());
    const int placed = static_cast<int>(server.s.Count(kIax, kNew));
    int voice = 0;  // full voice frames: each call that sends audio starts with one
    for (const Frame& f : server.s.all()) voice += f.type == kVoice;
    p.Stop();
    printf("calls placed from the page: %d in %.1f s; full voice frames from the program: %d\n", placed, took,
           voice);
    if (samples.size() >= 2) {
        const auto& first = samples.size() > 2 ? samples[1] : samples[0];  // after the first ten
        const auto& last = samples.back();
        const double perCall = static_cast<double>(last.second - first.second) / (last.first - first.first);
        printf("resident growth from call %d to %d: %.1f KB per call (%+.1f MB in all)\n", first.first, last.first,
               perCall, (last.second - first.second) / 1024.0);
    }
    return placed == o.callCount ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "startup") o.startup = true;
        else if (a == "calls") o.calls = true;
        else if (a == "--no-audio") o.audio = false;
        else if (a == "--runs" && i + 1 < argc) o.runs = std::max(1, atoi(argv[++i]));
        else if (a == "--calls" && i + 1 < argc) o.callCount = std::max(2, atoi(argv[++i]));
        else if (a == "--display" && i + 1 < argc) o.display = argv[++i];
        else if (a == "--program" && i + 1 < argc) o.program = argv[++i];
        else {
            fprintf(stderr, "usage: %s [startup] [calls] [--runs N] [--calls N] [--no-audio] [--display :N] "
                            "[--program PATH]\n", argv[0]);
            return 2;
        }
    }
    if (!o.startup && !o.calls) o.startup = o.calls = true;
    signal(SIGPIPE, SIG_IGN);
    Xvfb xvfb;
    if (o.display.empty()) {
        if (!xvfb.Start()) {
            fprintf(stderr, "cannot start Xvfb\n");
            return 1;
        }
        o.display = xvfb.display();
    }
    printf("program %s on display %s\n", o.program.c_str(), o.display.c_str());
    int rc = 0;
    if (o.startup) rc |= Startup(o);
    if (o.calls) rc |= Calls(o);
    return rc;
}
