#include "tests/engine/audio/VirtualAudio.h"

#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

namespace zvtest {

namespace {

const char kAlsaConfig[] =
    "pcm.jack_out { type jack playback_ports { 0 system:playback_1 } }\n"
    "pcm.jack_in  { type jack capture_ports  { 0 system:capture_1 } }\n"
    "pcm.vplay { type file  slave.pcm { type plug slave.pcm \"jack_out\" }\n"
    "  file { @func getenv vars [ VAUDIO_PLAYBACK_WAV ] default \"playback.wav\" }  format \"wav\" }\n"
    "pcm.vcap  { type file  slave.pcm { type plug slave.pcm \"jack_in\" }  file \"/dev/null\"  "
    "format \"raw\"\n"
    "  infile { @func getenv vars [ VAUDIO_CAPTURE_RAW ] default \"capture.raw\" } }\n"
    "pcm.default { type asym playback.pcm \"vplay\" capture.pcm \"vcap\" }\n"
    "pcm.vring { type plug slave.pcm \"jack_out\" }\n"
    "pcm.vmono { type multi  slaves.a { pcm \"vring\" channels 1 }  bindings.0 { slave a channel 0 } }\n";

// JACK keeps its servers in a machine-wide registry of 8 entries, and a
// server killed without its clean shut-down leaves its entry behind for good
// (it is reclaimed only by a server of the same name; reusing names is no
// cure, as a new server of a dead one's name talks to the dead one's
// clients). So every server gets a name of its own, ends by SIGTERM, and is
// told to end when the test process dies. At most kSlots servers run at once
// across all tests: each holds a slot's lock file, which jackd inherits.
constexpr int kSlots = 4;
const char kLockDir[] = "/tmp/zvtest-audio-locks";

std::string UniqueName() {
    static int counter = 0;
    std::random_device rd;
    return "zvtest_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
           std::to_string(rd() % 100000);
}

// An open, locked descriptor for the slot, or -1 when another holds it.
int LockSlot(int slot) {
    mkdir(kLockDir, 01777);
    const std::string path = std::string(kLockDir) + "/slot" + std::to_string(slot) + ".lock";
    const int fd = open(path.c_str(), O_RDWR | O_CREAT, 0666);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool WaitExit(pid_t pid, int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// RunProcess wants a path: look the program up on PATH.
std::string Which(const std::string& name) {
    const char* path = getenv("PATH");
    std::string dirs = path && *path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return "/usr/bin/" + name;
}

uint32_t Le32(const unsigned char* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

VirtualAudio::VirtualAudio(const std::string& dir)
    : dir_(dir),
      server_(UniqueName()),
      config_(dir + "/asound.conf"),
      capture_(dir + "/capture.raw"),
      playback_(dir + "/playback.wav"),
      log_(dir + "/jackd.log") {}

VirtualAudio::~VirtualAudio() { Stop(); }

std::vector<std::string> VirtualAudio::Env() const {
    return {"JACK_NO_AUDIO_RESERVATION=1", "JACK_NO_START_SERVER=1",
            "JACK_DEFAULT_SERVER=" + server_, "ALSA_CONFIG_PATH=" + config_,
            "VAUDIO_CAPTURE_RAW=" + capture_, "VAUDIO_PLAYBACK_WAV=" + playback_};
}

void VirtualAudio::ApplyToThisProcess() const {
    for (const std::string& e : Env()) {
        const size_t eq = e.find('=');
        setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
}

void VirtualAudio::WriteCapture(const std::vector<short>& mono, int channels) const {
    std::vector<short> all;
    all.reserve(mono.size() * channels);
    for (short s : mono)
        for (int c = 0; c < channels; ++c) all.push_back(s);
    WriteFile(capture_, std::string(reinterpret_cast<const char*>(all.data()),
                                    all.size() * sizeof(short)));
}

bool VirtualAudio::Start(int timeout_s) {
    if (pid_ > 0) return true;
    WriteFile(config_, kAlsaConfig);
    if (!FileExists(capture_)) WriteFile(capture_, "");
    const std::string jack_lsp = Which("jack_lsp");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    int slot = getpid() % kSlots;
    int tries = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (++tries % kSlots == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const int lock = LockSlot(slot);
        slot = (slot + 1) % kSlots;
        if (lock < 0) continue;
        lock_fd_ = lock;
        if (!ReclaimDeadServer(jack_lsp, deadline)) {
            close(lock_fd_);  // the name stays for another try
            lock_fd_ = -1;
            continue;
        }
        server_ = UniqueName();
        RecordServer(server_);
        if (StartNamed(jack_lsp, deadline)) return true;
        close(lock_fd_);
        lock_fd_ = -1;
        // Every registry entry is in use (by tests in parallel, or by
        // servers this scheme does not know): wait for one to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (error_.empty()) error_ = "no JACK server within " + std::to_string(timeout_s) + " s";
    return false;
}

bool VirtualAudio::StartNamed(const std::string& jack_lsp,
                              std::chrono::steady_clock::time_point deadline) {
    const std::vector<std::string> env = Env();
    // Everything the child needs is built before fork: a multi-threaded
    // parent's child may only call async-signal-safe functions.
    std::vector<std::string> child_env = env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool ours = false;
        for (const std::string& v : env)
            if (entry.compare(0, v.find('=') + 1, v, 0, v.find('=') + 1) == 0) ours = true;
        if (!ours) child_env.push_back(entry);
    }
    std::vector<char*> envp;
    for (std::string& e : child_env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    // 32000 Hz with 8 ms periods: a 40 ms block is a whole number of server
    // periods at 8000 and 16000 Hz, so ALSA grants the block the engine asks
    // for (at 48000/256 a 320-frame request became 640). Most other pairs
    // make PortAudio's device probe fail and drop the ALSA devices.
    // Real-time where allowed, as a sound card's clock is: a server starved on
    // a busy machine left whole calls silent in one direction. Without the
    // right to it, jackd goes on at normal priority.
    const char* const argv[] = {"jackd", "--realtime", "-P", "70", "-d", "dummy", "-r", "32000", "-p",
                                "256", "-C", "2", "-P", "2", nullptr};
    pid_ = fork();
    if (pid_ < 0) {
        error_ = "fork failed";
        pid_ = -1;
        return false;
    }
    if (pid_ == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        execvpe("jackd", const_cast<char* const*>(argv), envp.data());
        _exit(127);
    }
    // A healthy server answers within a second or two.
    const auto give_up = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(10));
    while (std::chrono::steady_clock::now() < give_up) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            error_ = "jackd exited: " + ReadFile(log_);
            pid_ = -1;
            return false;
        }
        ProcessResult r = RunProcess({jack_lsp}, env, 5);
        if (r.exitCode == 0 && r.out.find("system:capture_1") != std::string::npos) {
            error_.clear();
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    error_ = "jackd did not answer: " + ReadFile(log_);
    kill(pid_, SIGKILL);
    WaitExit(pid_, 5000);
    pid_ = -1;
    return false;
}

// A server whose test process dies at once (a sanitizer's halt, a crash)
// gets its SIGTERM while its clients vanish, and then often ends without
// leaving JACK's registry; after eight such ends no server starts on the
// machine. So each slot's lock file names the server of its holder until a
// clean stop. A name found there belongs to a holder that died: a server of
// that name, started and stopped cleanly, frees its entry. False when that
// server did not start.
bool VirtualAudio::ReclaimDeadServer(const std::string& jack_lsp,
                                     std::chrono::steady_clock::time_point deadline) {
    char buf[64];
    const ssize_t n = pread(lock_fd_, buf, sizeof buf, 0);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof buf)) return true;
    const std::string name(buf, static_cast<size_t>(n));
    if (name.compare(0, 7, "zvtest_") != 0 ||
        name.find_first_not_of("zvtest_0123456789") != std::string::npos)
        return true;
    server_ = name;
    if (!StartNamed(jack_lsp, deadline)) return false;
    if (StopServer()) RecordServer("");
    return true;
}

void VirtualAudio::RecordServer(const std::string& name) {
    if (ftruncate(lock_fd_, 0) != 0 || name.empty()) return;
    const ssize_t written = pwrite(lock_fd_, name.data(), name.size(), 0);
    (void)written;  // without it a dead server's entry is only not reclaimed
}

// True when the server ended on SIGTERM (and so left the registry).
bool VirtualAudio::StopServer() {
    if (pid_ <= 0) return false;
    kill(pid_, SIGTERM);
    const bool clean = WaitExit(pid_, 5000);
    if (!clean) {
        kill(pid_, SIGKILL);
        WaitExit(pid_, 5000);
    }
    pid_ = -1;
    return clean;
}

void VirtualAudio::Stop() {
    const bool clean = StopServer();
    if (lock_fd_ >= 0) {
        if (clean) RecordServer("");
        close(lock_fd_);
    }
    lock_fd_ = -1;
}

void VirtualAudio::Kill() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        WaitExit(pid_, 5000);
        pid_ = -1;
    }
    if (lock_fd_ >= 0) close(lock_fd_);
    lock_fd_ = -1;
}

std::vector<short> Wav::Channel(int c) const {
    std::vector<short> out;
    if (channels <= 0) return out;
    for (size_t i = c; i < samples.size(); i += channels) out.push_back(samples[i]);
    return out;
}

Wav ReadWav(const std::string& path) {
    Wav w;
    const std::string data = FileExists(path) ? ReadFile(path) : std::string();
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    if (data.size() < 12 || data.compare(0, 4, "RIFF") != 0 || data.compare(8, 4, "WAVE") != 0)
        return w;
    size_t at = 12;
    while (at + 8 <= data.size()) {
        const std::string id = data.substr(at, 4);
        const uint32_t size = Le32(p + at + 4);
        if (id == "fmt " && at + 8 + 16 <= data.size()) {
            w.channels = p[at + 10] | (p[at + 11] << 8);
            w.rate = static_cast<int>(Le32(p + at + 12));
        } else if (id == "data") {
            const size_t begin = at + 8;
            const size_t bytes = (data.size() - begin) & ~static_cast<size_t>(1);
            w.samples.resize(bytes / 2);
            std::memcpy(w.samples.data(), data.data() + begin, bytes);
            w.ok = w.channels > 0;
            return w;
        }
        at += 8 + size + (size & 1);
    }
    return w;
}

long FindSequence(const std::vector<short>& hay, const std::vector<short>& needle) {
    if (needle.empty() || needle.size() > hay.size()) return -1;
    for (size_t i = 0; i + needle.size() <= hay.size(); ++i) {
        if (hay[i] == needle[0] &&
            std::memcmp(&hay[i], needle.data(), needle.size() * sizeof(short)) == 0)
            return static_cast<long>(i);
    }
    return -1;
}

}  // namespace zvtest
