#include "core/app/CommandLine.h"

#include "core/services/Logger.h"
#include "engine/client/voip.h"

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>
#include <time.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

const char* const kProgramName = "Zorvelin Zurareviv";

namespace {

void ParseLogChannel(const std::string& rest) {
    if (rest.empty()) return;
    size_t colon = rest.find(':');
    if (colon == std::string::npos || colon == rest.size() - 1) {
        printf("%s: Incorrect syntax for --logchannel parameter", kProgramName);
        return;
    }
    std::string channels = rest.substr(0, colon);
    int level = atoi(rest.c_str() + colon + 1);
    size_t comma = channels.find(',');
    if (comma == std::string::npos) {
        unsigned char ch = static_cast<unsigned char>(atoi(channels.c_str()));
        unsigned char lv = static_cast<unsigned char>(level);
        printf("%s: Setting loglevel %d for log channel %d\n", kProgramName, lv, ch);
        Logger::Instance().SetLevel(ch, lv);
        return;
    }
    if (channels.back() == ',') {
        printf("%s: Incorrect syntax for --logchannel parameter\n", kProgramName);
        return;
    }
    int first = atoi(channels.substr(0, comma).c_str());
    int last = atoi(channels.c_str() + comma + 1);
    if (last < first) {
        printf("%s: Second channel number is lower than first channel number for --logchannel parameter\n",
               kProgramName);
        return;
    }
    unsigned char f = static_cast<unsigned char>(first);
    unsigned char l = static_cast<unsigned char>(last);
    unsigned char lv = static_cast<unsigned char>(level);
    printf("%s: Setting multiple log channels %u to %u to loglevel %u\n", kProgramName, f, l, lv);
    Logger::Instance().SetLevels(f, l, lv);
}

int gQuitPipe[2] = {-1, -1};
// A request this soon after the quit began is the same quit: a closed
// terminal sends SIGHUP twice (the kernel and the shell), a session's end
// SIGTERM and SIGHUP together.
constexpr long long kSameQuitNs = 2000000000LL;
// From when a quit signal ends the program at once; 0 while no quit began.
std::atomic<long long> gAtOnceFromNs{0};
// The thread that ends the program waits for a request.
std::atomic<bool> gWatcherUp{false};
std::atomic<void (*)(int)> gAtOnce{nullptr};
sem_t gAtOnceRequest;
std::atomic<int> gAtOnceSignal{0};

long long MonotonicNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// The first caller (a quit signal or the shut-down) opens the window.
void BeginQuit(long long nowNs) {
    long long none = 0;
    gAtOnceFromNs.compare_exchange_strong(none, nowNs + kSameQuitNs);
}

void WatchForRepeatedQuit() {
    while (sem_wait(&gAtOnceRequest) != 0 && errno == EINTR) {
    }
    const int signal = gAtOnceSignal.load();
    if (void (*atOnce)(int) = gAtOnce.load()) atOnce(signal);
    // Ended by the signal itself, as a shell expects of a second Ctrl+C.
    struct sigaction dfl;
    memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(signal, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);
}

}  // namespace

void ParseCommandLine(int argc, char** argv, bool& testNetwork) {
    testNetwork = false;
    if (argc < 2) return;
    static const char kLogChannel[] = "--logchannel=";
    static const char kIaxLog[] = "--iaxlog=";
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "--testnetwork") == 0) {
            testNetwork = true;
        } else if (strncmp(arg, kLogChannel, sizeof kLogChannel - 1) == 0) {
            ParseLogChannel(arg + sizeof kLogChannel - 1);
        } else if (strncmp(arg, kIaxLog, sizeof kIaxLog - 1) == 0) {
            int mask = static_cast<int>(strtol(arg + sizeof kIaxLog - 1, nullptr, 16));
            printf("%s: Setting IAX log mask to %p\n", kProgramName,
                   reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<unsigned>(mask))));
            voip_log_mask_set(mask);
        }
    }
}

void PlatformOnSignal(int signal) {
    // Only async-signal-safe work here: the event loop reads the byte and
    // quits; a request two seconds or more after the first, whatever the
    // main thread does meanwhile, wakes the thread that ends the program.
    const int saved = errno;
    bool atOnce = false;
    if (gWatcherUp.load(std::memory_order_acquire)) {
        const long long now = MonotonicNs();
        const long long from = gAtOnceFromNs.load();
        if (from == 0) BeginQuit(now);
        else atOnce = now >= from;
    }
    if (atOnce) {
        gAtOnceSignal.store(signal);
        sem_post(&gAtOnceRequest);
    } else if (gQuitPipe[1] >= 0) {
        char byte = 1;
        ssize_t r = write(gQuitPipe[1], &byte, 1);
        (void)r;
    }
    errno = saved;
}

void PlatformInstallSignalHandlers() {
    if (gQuitPipe[0] < 0 && pipe2(gQuitPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        gQuitPipe[0] = gQuitPipe[1] = -1;
    }
    signal(SIGPIPE, SIG_IGN);
    // Without the pipe nothing would see the request: the signals keep
    // their default action and end the program.
    if (gQuitPipe[0] < 0) return;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = &PlatformOnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // The terminal closing quits in order too; a start under nohup (SIGHUP
    // ignored) keeps it ignored, as the user asked.
    struct sigaction hup;
    if (sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN) sigaction(SIGHUP, &sa, nullptr);
}

bool PlatformQuitAtOnceOnSignal(void (*atOnce)(int signal)) {
    static bool semReady = false;
    if (atOnce) gAtOnce.store(atOnce);
    if (gWatcherUp.load()) return true;
    if (!semReady) semReady = sem_init(&gAtOnceRequest, 0, 0) == 0;
    if (!semReady) return false;
    try {
        std::thread(&WatchForRepeatedQuit).detach();
    } catch (const std::system_error&) {
        // No thread to be had now (EAGAIN): the orderly quit still runs.
        return false;
    }
    gWatcherUp.store(true, std::memory_order_release);
    return true;
}

void PlatformQuitUnderWay() { BeginQuit(MonotonicNs()); }

int PlatformQuitSignalFd() { return gQuitPipe[0]; }
