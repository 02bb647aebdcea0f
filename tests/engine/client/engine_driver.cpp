// engine_driver: a command-line phone on the voice engine alone.
//
//   engine_driver [--rate 8000|16000] [--format gsm|ulaw|alaw|speex|ilbc]
//                 [--allow FORMAT,FORMAT...] [--audio-mode N]
//                 [--input NAME] [--output NAME]
//                 [--register user:secret@host[:port]] [--dial DIALSTRING]
//                 [--answer | --reject] [--dtmf DIGITS] [--tone HZ]
//                 [--hangup-after S] [--duration S] [--port N]
//                 [--filters N] [--dtmf-at S] [--send-fails-after S]
//                 [--calls N] [--timing] [--device-only S] [--burst]
//
// --format: the preferred format; --allow: the formats a call may have (by
// default the preferred one alone). "ilbc" is refused by a build without
// libilbc.
// --filters sets the microphone preprocessor's filter bits (0: the signal
// passes unchanged). --dtmf-at: seconds into the call for --dtmf (0.5).
// --send-fails-after: from then on every datagram send fails with
// ENETUNREACH (a lost route). --calls: the dialler places N calls one after
// the other, the answerer takes N. --timing prints, at the end, the clock
// time at which the last audio stream's sample 0 passed the device callback
// (EPOCH t0_us, CLOCK_MONOTONIC), from the played-block hook, and for u-law
// the times loud clicks passed the microphone hook, the socket and the
// played-block hook ("CLICK mic|sent|received|played n=.. us=.."), and the
// device callback's pauses longer than two blocks ("DEVICE gaps=.. gaps_ms=..
// longest_ms=..": the microphone gave nothing and the speaker took nothing).
// The program ends when its (last) call has ended, or after --duration s.
// After each call: "CALLCPU ..." (process CPU during the call, mean ms
// waiting for the speaker), with --timing the CPU of each thread ("TASK",
// role main, engine (processing thread), callback (device) or other),
// and "RSS call=N kb=..."; at the end "RUSAGE ...".
// --burst: voice is sent as the device delivers it, every captured frame at
// once, instead of one frame per frame duration (to show what pacing is for).
// --device-only S: no engine, only the PortAudio driver started for S
// seconds; prints "DEVICECPU ..." and the "TASK" lines (the device's own
// cost, apart from a call).
//
// Every engine event is printed as one line on standard output, e.g.
//   STATE handle=65536 state=0x32 format=512 remote=100 remote_name=... local=...
//   TEXT subtype=1 Call 0 answered
//   REG id=1 reply=18 msgcount=-1
//   ENDED handle=65536 us=...   (after a call's state-0 event: CLOCK_MONOTONIC)
// plus "PORT n" once the engine is up. Lines are flushed at once.
#include "engine/audio/voip_audio_driver.h"
#include "engine/audio/voip_audio_path.h"
#include "engine/audio/voip_preprocessor.h"
#include "engine/client/voip.h"
#include "engine/iax2/iax_session.h"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    int rate = 8000;
    int format = VOIP_FORMAT_GSM;
    int allowed = 0;  // 0: the preferred format alone
    int audioMode = 1;
    std::string input, output, reg, dial, dtmf;
    bool answer = false, reject = false;
    double toneHz = 0;
    double hangupAfter = -1;
    double duration = 10;
    int port = 0;
    int filters = -1;
    double dtmfAt = 0.5;
    double sendFailsAfter = -1;
    int calls = 1;
    bool timing = false;
    bool burst = false;
    double deviceOnly = 0;  // > 0: only run the sound device this long
};

std::mutex gPrint;
void Print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::atomic<bool> gSendFails{false};

// Played-block hook (device callback thread): the clock time of the
// stream's sample 0, as the earliest block time less the samples before it.
long long gEpochUs = -1, gLastBlockUs = -1;
std::atomic<long> gEngineTid{-1}, gCallbackTid{-1};  // threads the hooks ran on
long gBlocks = 0, gSamples = 0;
// Pauses of the device callback longer than two blocks, within a stream
// (a callback thread descheduled by a busy machine): the longest, and how
// many and how long in all.
long long gLongestGapUs = 0, gGapsUs = 0;
long gGaps = 0;

long long MonotonicUs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}


// --timing with u-law: the clock times at which a loud click (a sample of
// 8000 or more) passed each point: the microphone block handed to the
// engine, the datagram sent, the datagram received, the block played. One
// time per click (later samples within 300 ms are the same click).
struct ClickLog {
    long long at[32];
    std::atomic<int> count{0};
    long long last = -1000000;
    void Note(long long now) {
        if (now - last < 300000) return;
        last = now;
        const int n = count.load();
        if (n < 32) {
            at[n] = now;
            count = n + 1;
        }
    }
    void Dump(const char* name) const {
        for (int i = 0; i < count.load(); ++i) Print("CLICK %s n=%d us=%lld\n", name, i, at[i]);
    }
};
ClickLog gMicClicks, gSentClicks, gReceivedClicks, gPlayedClicks;

bool Loud(const short* samples, int count) {
    for (int i = 0; i < count; ++i)
        if (samples[i] >= 8000 || samples[i] <= -8000) return true;
    return false;
}

// A voice datagram (mini frame, or full VOICE frame) whose u-law payload
// holds a sample of magnitude 8031 or more (exponent 7).
bool LoudDatagram(const void* data, size_t len) {
    const auto* b = static_cast<const unsigned char*>(data);
    size_t header = 0;
    if (len > 4 && !(b[0] & 0x80)) header = 4;
    else if (len > 12 && (b[0] & 0x80) && b[10] == 2) header = 12;
    else return false;
    for (size_t i = header; i < len; ++i)
        if (((~b[i] >> 4) & 7) == 7) return true;
    return false;
}

void OnPlayed(const short* samples, int count, int rate) {
    gCallbackTid = static_cast<long>(syscall(SYS_gettid));
    const long long now = MonotonicUs();
    const long long gap = gLastBlockUs < 0 ? 0 : now - gLastBlockUs;
    if (gBlocks > 0 && gap > 2LL * count * 1000000 / rate) {
        ++gGaps;
        gGapsUs += gap;
        gLongestGapUs = std::max(gLongestGapUs, gap);
    }
    if (gLastBlockUs < 0 || now - gLastBlockUs > 300000) {  // a new stream
        gEpochUs = -1;
        gBlocks = gSamples = 0;
    }
    gLastBlockUs = now;
    const long long t0 = now - static_cast<long long>(gSamples) * 1000000 / rate;
    if (gEpochUs < 0 || t0 < gEpochUs) gEpochUs = t0;
    ++gBlocks;
    gSamples += count;
    if (Loud(samples, count)) gPlayedClicks.Note(now);
}

void OnMic(const short* samples, int count, int) {
    gEngineTid = static_cast<long>(syscall(SYS_gettid));
    if (Loud(samples, count)) gMicClicks.Note(MonotonicUs());
}

ssize_t SendOrFail(int fd, const void* data, size_t len, int flags, const sockaddr* to,
                   socklen_t tolen) {
    if (gSendFails.load()) {
        errno = ENETUNREACH;
        return -1;
    }
    if (LoudDatagram(data, len)) gSentClicks.Note(MonotonicUs());
    return ::sendto(fd, data, len, flags, to, tolen);
}

ssize_t ReceiveNoted(int fd, void* data, size_t len, int flags, sockaddr* from, socklen_t* fromlen) {
    const ssize_t r = ::recvfrom(fd, data, len, flags, from, fromlen);
    if (r > 0 && LoudDatagram(data, static_cast<size_t>(r))) gReceivedClicks.Note(MonotonicUs());
    return r;
}

long MsDiff(const timeval& a, const timeval& b) {
    return (a.tv_sec - b.tv_sec) * 1000 + (a.tv_usec - b.tv_usec) / 1000;
}

long MicrosSince(std::chrono::steady_clock::time_point t) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t).count());
}

// CPU time of each thread in ns (schedstat: exact, where /proc's stat
// counts 10 ms ticks).
struct ThreadCpu {
    long tid;
    long long ns;
};

std::vector<ThreadCpu> ThreadTimes() {
    std::vector<ThreadCpu> all;
    DIR* d = opendir("/proc/self/task");
    if (!d) return all;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/schedstat";
        ThreadCpu t{atol(e->d_name), 0};
        if (FILE* f = fopen(path.c_str(), "r")) {
            if (fscanf(f, "%lld", &t.ns) != 1) t.ns = 0;
            fclose(f);
        }
        all.push_back(t);
    }
    closedir(d);
    return all;
}

// Per thread, the CPU since `since` (threads started later count from 0).
void PrintThreadCpu(const std::vector<ThreadCpu>& since) {
    for (const ThreadCpu& t : ThreadTimes()) {
        long long before = 0;
        for (const ThreadCpu& s : since)
            if (s.tid == t.tid) before = s.ns;
        const char* role = t.tid == getpid()              ? "main"
                           : t.tid == gEngineTid.load()   ? "engine"
                           : t.tid == gCallbackTid.load() ? "callback"
                                                          : "other";
        Print("TASK tid=%ld role=%s us=%lld\n", t.tid, role, (t.ns - before) / 1000);
    }
}

long ResidentKb() {
    FILE* f = fopen("/proc/self/statm", "r");
    long size = 0, resident = 0;
    if (f) {
        if (fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}
std::atomic<int> gCompleteHandle{-1};
std::atomic<int> gRingingHandle{-1};
std::atomic<bool> gEnded{false};
// The main loop sleeps until a state event wakes it or its next timed step
// is due: polling every 10 ms cost as much CPU as the engine's own thread.
std::mutex gWakeMutex;
std::condition_variable gWake;
bool gWoken = false;

void WakeMain() {
    {
        std::lock_guard<std::mutex> lock(gWakeMutex);
        gWoken = true;
    }
    gWake.notify_one();
}

void WaitMain(std::chrono::milliseconds most) {
    std::unique_lock<std::mutex> lock(gWakeMutex);
    gWake.wait_for(lock, most, [] { return gWoken; });
    gWoken = false;
}

void Print(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void Print(const char* fmt, ...) {
    std::lock_guard<std::mutex> lock(gPrint);
    va_list args;
    va_start(args, fmt);
    vprintf(fmt, args);
    va_end(args);
    fflush(stdout);
}

int OnEvent(voip_event_record* e) {
    switch (e->type) {
    case VOIP_EVENT_TEXT:
        Print("TEXT subtype=%d %s\n", e->ev.text.subtype, e->ev.text.message);
        break;
    case VOIP_EVENT_LEVELS:
        Print("LEVELS in=%.1f out=%.1f\n", e->ev.levels.input, e->ev.levels.output);
        break;
    case VOIP_EVENT_STATE: {
        const auto& s = e->ev.state;
        Print("STATE handle=%d state=0x%x format=%d remote=%s remote_name=%s local=%s\n",
              s.call_handle, s.state, s.format, s.remote, s.remote_name, s.local);
        if (s.state & STATE_COMPLETE) gCompleteHandle = s.call_handle;
        if ((s.state & STATE_RINGING) && !(s.state & STATE_OUTGOING)) gRingingHandle = s.call_handle;
        if (s.state == 0) {
            Print("ENDED handle=%d us=%lld\n", s.call_handle, MonotonicUs());
            gEnded = true;
        }
        WakeMain();
        break;
    }
    case VOIP_EVENT_NETSTAT: {
        const auto& n = e->ev.netstat;
        Print("NETSTAT handle=%d rtt=%d jitter=%d delay=%d dropped=%d ooo=%d\n", n.call_handle,
              n.rtt, n.local.jitter, n.local.delay, n.local.dropped, n.local.ooo);
        break;
    }
    case VOIP_EVENT_URL:
        Print("URL handle=%d %s\n", e->ev.url.call_handle, e->ev.url.url);
        break;
    case VOIP_EVENT_REGISTRATION:
        Print("REG id=%d reply=%d msgcount=%d\n", e->ev.reg.id, e->ev.reg.reply, e->ev.reg.msgcount);
        break;
    case VOIP_EVENT_ERROR:
        Print("ERROR type=%d code=%d system=%d %s\n", e->ev.error.error_type, e->ev.error.error_code,
              e->ev.error.is_system, e->ev.error.message ? e->ev.error.message : "");
        break;
    default:
        Print("EVENT type=%d\n", e->type);
    }
    return VOIP_EVENT_HANDLED;
}

int FormatByName(const std::string& n) {
    if (n == "gsm") return VOIP_FORMAT_GSM;
    if (n == "ulaw") return VOIP_FORMAT_ULAW;
    if (n == "alaw") return VOIP_FORMAT_ALAW;
    if (n == "speex") return VOIP_FORMAT_SPEEX;
    if (n == "ilbc") {
#if defined(ZV_HAVE_ILBC)
        return VOIP_FORMAT_ILBC;
#else
        fprintf(stderr, "format ilbc: this engine is built without libilbc\n");
        exit(2);
#endif
    }
    fprintf(stderr, "unknown format %s\n", n.c_str());
    exit(2);
}

// "gsm,ilbc" -> the set of those formats.
int FormatsByNames(const std::string& list) {
    int set = 0;
    size_t from = 0;
    for (;;) {
        const size_t comma = list.find(',', from);
        set |= FormatByName(list.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (comma == std::string::npos) return set;
        from = comma + 1;
    }
}

// Device id whose name contains the text (-1 when none).
int FindDevice(const std::string& text, int capability) {
    voip_audio_device_entry* entries = nullptr;
    int count = 0, in = -1, out = -1, ring = -1;
    voip_audio_devices_list(&entries, &count, &in, &out, &ring);
    for (int i = 0; i < count; ++i) {
        Print("DEVICE id=%d caps=0x%x %s\n", entries[i].device_id, entries[i].capabilities,
              entries[i].name);
    }
    for (int i = 0; i < count; ++i) {
        if ((entries[i].capabilities & capability) && strstr(entries[i].name, text.c_str()))
            return entries[i].device_id;
    }
    return -1;
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                fprintf(stderr, "%s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--rate") o.rate = atoi(next().c_str());
        else if (a == "--format") o.format = FormatByName(next());
        else if (a == "--allow") o.allowed = FormatsByNames(next());
        else if (a == "--audio-mode") o.audioMode = atoi(next().c_str());
        else if (a == "--input") o.input = next();
        else if (a == "--output") o.output = next();
        else if (a == "--register") o.reg = next();
        else if (a == "--dial") o.dial = next();
        else if (a == "--answer") o.answer = true;
        else if (a == "--reject") o.reject = true;
        else if (a == "--dtmf") o.dtmf = next();
        else if (a == "--tone") o.toneHz = atof(next().c_str());
        else if (a == "--hangup-after") o.hangupAfter = atof(next().c_str());
        else if (a == "--duration") o.duration = atof(next().c_str());
        else if (a == "--port") o.port = atoi(next().c_str());
        else if (a == "--filters") o.filters = atoi(next().c_str());
        else if (a == "--dtmf-at") o.dtmfAt = atof(next().c_str());
        else if (a == "--send-fails-after") o.sendFailsAfter = atof(next().c_str());
        else if (a == "--calls") o.calls = atoi(next().c_str());
        else if (a == "--timing") o.timing = true;
        else if (a == "--burst") o.burst = true;
        else if (a == "--device-only") o.deviceOnly = atof(next().c_str());
        else {
            fprintf(stderr, "unknown argument %s\n", a.c_str());
            exit(2);
        }
    }
    return o;
}

// The sound device alone, as the engine runs it in a call (the PortAudio
// driver started, its callback moving blocks) but with no engine: what the
// device costs apart from the call.
int DeviceOnly(const Options& o) {
    voip_audio_driver_ops d;
    memset(&d, 0, sizeof d);
    voip_audio_hook_set(VOIP_AUDIO_HOOK_PLAYED, &OnPlayed);
    if (voip_audio_portaudio_init(&d, o.rate) != 0 || d.start(&d) != 0) {
        Print("DEVICE failed\n");
        return 1;
    }
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const std::vector<ThreadCpu> threads = ThreadTimes();
    const auto t = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.deviceOnly));
    getrusage(RUSAGE_SELF, &after);
    Print("DEVICECPU user_ms=%ld sys_ms=%ld wall_ms=%ld\n", MsDiff(after.ru_utime, before.ru_utime),
          MsDiff(after.ru_stime, before.ru_stime), MicrosSince(t) / 1000);
    PrintThreadCpu(threads);
    d.stop(&d);
    d.destroy(&d);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o = Parse(argc, argv);
    if (o.deviceOnly > 0) return DeviceOnly(o);
    voip_audio_rate = o.rate;
    voip_accept_direct_calls = 1;  // two drivers call each other without a server
    if (o.port > 0 || getenv("ENGINE_DRIVER_ANY_PORT")) iax_socket_init(o.port);
    if (o.burst) voip_voice_pacing = 0;
    if (voip_engine_init(o.audioMode, 4) != 0) {
        Print("INIT failed\n");
        return 1;
    }
    Print("PORT %d\n", iax_get_port());
    voip_formats_set(o.format, o.allowed ? o.allowed : o.format);
    if (o.filters >= 0) voip_preprocessor_flags_set(o.filters);
    voip_callerid_set("driver", "100");
    voip_event_callback_set(&OnEvent);
    if (!o.input.empty() || !o.output.empty()) {
        int in = FindDevice(o.input, VOIP_AUDIO_CAP_INPUT);
        int out = FindDevice(o.output, VOIP_AUDIO_CAP_OUTPUT);
        Print("CHOOSE in=%d out=%d result=%d\n", in, out, voip_audio_devices_choose(in, out, out));
    }
    if (o.sendFailsAfter >= 0 || o.timing)
        iax_set_networking(&SendOrFail, o.timing ? &ReceiveNoted : nullptr);
    if (o.timing) {
        voip_audio_hook_set(VOIP_AUDIO_HOOK_PLAYED, &OnPlayed);
        voip_audio_hook_set(VOIP_AUDIO_HOOK_MIC, &OnMic);
    }
    if (voip_thread_start() != 0) {
        Print("THREAD failed\n");
        return 1;
    }

    if (!o.reg.empty()) {
        // user:secret@host[:port]
        std::string user, secret, host = o.reg;
        size_t at = o.reg.rfind('@');
        if (at != std::string::npos) {
            std::string cred = o.reg.substr(0, at);
            host = o.reg.substr(at + 1);
            size_t colon = cred.find(':');
            user = cred.substr(0, colon);
            if (colon != std::string::npos) secret = cred.substr(colon + 1);
        }
        Print("REGISTER id=%d\n", voip_registration_create(user.c_str(), secret.c_str(), host.c_str()));
    }
    if (!o.dial.empty()) Print("DIAL handle=%d\n", voip_call_dial(o.dial.c_str(), "drv", 3));

    std::vector<short> tone;
    if (o.toneHz > 0) {
        tone.resize(static_cast<size_t>(o.rate / 2));
        for (size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<short>(8000 * std::sin(2 * M_PI * o.toneHz * static_cast<double>(i) / o.rate));
    }

    const auto start = std::chrono::steady_clock::now();
    auto completeAt = start;
    bool complete = false, dtmfSent = false, hungUp = false, tonePlayed = false;
    int callsEnded = 0;
    rusage callStart{};
    std::vector<ThreadCpu> threadsAtStart;
    long levelSum = 0, levelSamples = 0;
    for (;;) {
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (elapsed > o.duration) break;
        int ringing = gRingingHandle.exchange(-1);
        if (ringing >= 0) {
            if (o.reject) voip_call_reject(ringing);
            else if (o.answer) voip_answer_call(ringing);
        }
        if (!complete && gCompleteHandle.load() >= 0) {
            complete = true;
            completeAt = std::chrono::steady_clock::now();
            getrusage(RUSAGE_SELF, &callStart);
            if (o.timing) threadsAtStart = ThreadTimes();
        }
        if (complete) {
            double inCall = std::chrono::duration<double>(std::chrono::steady_clock::now() - completeAt).count();
            levelSum += voip_audio_out_level_ms.load();
            ++levelSamples;
            if (!dtmfSent && !o.dtmf.empty() && inCall > o.dtmfAt) {
                const auto t = std::chrono::steady_clock::now();
                for (char d : o.dtmf) voip_dtmf_send(d);
                Print("DTMF sent_us=%ld\n", MicrosSince(t));
                dtmfSent = true;
            }
            if (!tonePlayed && !tone.empty() && inCall > 0.2) {
                voip_sound_record s;
                memset(&s, 0, sizeof s);
                s.samples = tone.data();
                s.length = static_cast<int>(tone.size());
                Print("TONE id=%d\n", voip_sound_play(&s, VOIP_SOUND_CHANNEL_MAIN));
                tonePlayed = true;
            }
            if (o.sendFailsAfter >= 0 && inCall > o.sendFailsAfter && !gSendFails.load()) {
                Print("OUTAGE\n");
                gSendFails = true;
            }
            if (!hungUp && o.hangupAfter >= 0 && inCall > o.hangupAfter) {
                const auto t = std::chrono::steady_clock::now();
                voip_call_hangup_selected();
                Print("HANGUP sent_us=%ld\n", MicrosSince(t));
                hungUp = true;
            }
        }
        if (gEnded.exchange(false)) {
            if (complete) {
                rusage now{};
                getrusage(RUSAGE_SELF, &now);
                Print("CALLCPU user_ms=%ld sys_ms=%ld wall_ms=%ld outlevel_ms=%ld\n",
                      MsDiff(now.ru_utime, callStart.ru_utime), MsDiff(now.ru_stime, callStart.ru_stime),
                      MicrosSince(completeAt) / 1000, levelSamples ? levelSum / levelSamples : -1);
            }
            if (complete && o.timing) PrintThreadCpu(threadsAtStart);
            Print("RSS call=%d kb=%ld\n", callsEnded + 1, ResidentKb());
            if (++callsEnded >= o.calls) break;
            // Next call: the dialler places it; the answerer waits for it.
            complete = dtmfSent = hungUp = tonePlayed = false;
            gCompleteHandle = -1;
            levelSum = levelSamples = 0;
            if (!o.dial.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                Print("DIAL handle=%d\n", voip_call_dial(o.dial.c_str(), "drv", 3));
            }
        }
        // Sleep until an event, the next timed action of the call or 100 ms
        // (the output-level mean samples at that pace).
        double next = o.duration - elapsed;
        if (complete) {
            const double inCall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - completeAt).count();
            auto due = [&](bool pending, double at) {
                if (pending) next = std::min(next, at - inCall);
            };
            due(!dtmfSent && !o.dtmf.empty(), o.dtmfAt);
            due(!tonePlayed && !tone.empty(), 0.2);
            due(o.sendFailsAfter >= 0 && !gSendFails.load(), o.sendFailsAfter);
            due(!hungUp && o.hangupAfter >= 0, o.hangupAfter);
        }
        const long ms = std::lround(std::min(std::max(next, 0.0), 0.1) * 1000);
        WaitMain(std::chrono::milliseconds(std::max(ms, 1L)));
    }
    voip_thread_stop();
    voip_engine_shutdown();
    if (o.timing) {
        Print("EPOCH t0_us=%lld blocks=%ld samples=%ld\n", gEpochUs, gBlocks, gSamples);
        long paced = 0;
        long long waited = 0;
        voip_voice_pacing_stats(&paced, &waited);
        Print("PACING frames=%ld wait_us=%lld\n", paced, waited);
        Print("DEVICE gaps=%ld gaps_ms=%lld longest_ms=%lld\n", gGaps, gGapsUs / 1000, gLongestGapUs / 1000);
        gMicClicks.Dump("mic");
        gSentClicks.Dump("sent");
        gReceivedClicks.Dump("received");
        gPlayedClicks.Dump("played");
    }
    rusage all{};
    getrusage(RUSAGE_SELF, &all);
    Print("RUSAGE user_ms=%ld sys_ms=%ld maxrss_kb=%ld\n", MsDiff(all.ru_utime, {}),
          MsDiff(all.ru_stime, {}), all.ru_maxrss);
    Print("DONE\n");
    return 0;
}
