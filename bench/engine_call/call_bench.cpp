// Figures of a whole call between two engine_driver processes on loopback:
//   latency  one-way delay from a's microphone to b's speaker, from clicks
//            in a's microphone file found in b's speaker WAV, split into
//            its parts
//   cpu      process CPU of each end during a 60 s call (Speex narrow band
//            unless --format names others: one call per format)
//   memory   resident memory of each end over 100 consecutive calls
//            (file audio driver, no sound card, for speed)
// Usage: bench_engine_call [latency] [cpu] [memory] [--cpu-seconds S]
//                          [--filters N] [--format F[,F...]] [--calls N]
//                          (all three by default; --filters: the
//                          preprocessor's filter bits in the cpu call, default
//                          the engine's; --format: the cpu call's formats, as
//                          engine_driver names them: gsm, ulaw, alaw, speex,
//                          ilbc where the engine has it)
// Needs jackd (the virtual sound card of the tests) for latency and cpu.
#include "tests/engine/client/call_rig.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using zvcall::CallRig;

double Mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / v.size();
}

std::vector<double> Values(const std::string& out, const std::string& prefix, const std::string& key) {
    std::vector<double> v;
    for (const std::string& l : zvcall::Lines(out, prefix)) v.push_back(zvcall::Field(l, key));
    return v;
}

int Latency() {
    const int rate = 8000;
    const double first = 3.0, gap = 1.0;
    const int clicks = 6;
    zvtest::TempDir dir;
    CallRig rig(dir.path());
    // A click: 2 ms of a strong pulse, once a second after the jitter
    // buffer has had 3 s to settle, each 10 ms further into its 40 ms
    // device block (the frames of a block wait their turn to be sent: the
    // clicks' mean then covers both frames).
    std::vector<short> mic(static_cast<size_t>((first + gap * clicks + 1) * rate), 0);
    std::vector<long> at;
    for (int k = 0; k < clicks; ++k) {
        const long p = static_cast<long>((first + gap * k) * rate) + (k % 4) * rate / 100;
        at.push_back(p);
        for (int i = 0; i < 16; ++i) mic[static_cast<size_t>(p + i)] = (i % 2) ? -20000 : 20000;
    }
    CallRig::WriteMic(rig.a, mic);
    if (!rig.StartAudio()) {
        fprintf(stderr, "latency: no JACK server: %s\n", rig.audio().error().c_str());
        return 1;
    }
    const std::string hang = std::to_string(first + gap * clicks + 0.5);
    if (!rig.Call({"--format", "ulaw", "--filters", "0", "--timing", "--hangup-after", hang,
                   "--duration", "40"},
                  {"--format", "ulaw", "--filters", "0", "--timing", "--duration", "40"}) ||
        !rig.Finish(60)) {
        fprintf(stderr, "latency: call failed\n%s", rig.Tails().c_str());
        return 1;
    }
    const std::string a = rig.a.proc.Out(), b = rig.b.proc.Out();
    const std::vector<std::string> ea = zvcall::Lines(a, "EPOCH "), eb = zvcall::Lines(b, "EPOCH ");
    if (ea.empty() || eb.empty()) {
        fprintf(stderr, "latency: no stream timing\n%s", rig.Tails().c_str());
        return 1;
    }
    const double t0a = static_cast<double>(zvcall::Field(ea.back(), "t0_us")) / 1000;
    const double t0b = static_cast<double>(zvcall::Field(eb.back(), "t0_us")) / 1000;
    const std::vector<short> heard = rig.b.Heard();
    // The speaker file also holds what PortAudio wrote to prime the device
    // buffer before the first callback (silence the hook never saw): the
    // callback's sample s is the file's sample s + primed.
    const long hooked = zvcall::Field(eb.back(), "samples");
    const long primed = std::max(0L, static_cast<long>(heard.size()) - hooked);
    std::vector<double> lat;
    size_t from = 0;
    for (long p : at) {
        // The first strong sample after the click left a's microphone.
        const double sent_ms = t0a + 1000.0 * p / rate;
        long start = static_cast<long>((sent_ms - t0b) * rate / 1000) + primed;
        start = std::max<long>(start, static_cast<long>(from));
        long q = -1;
        for (long i = std::max(0L, start); i < static_cast<long>(heard.size()); ++i)
            if (std::abs(heard[static_cast<size_t>(i)]) > 8000) {
                q = i;
                break;
            }
        if (q < 0) continue;
        from = static_cast<size_t>(q + rate / 2);
        lat.push_back(t0b + 1000.0 * (q - primed) / rate - sent_ms);
    }
    if (lat.size() < 3) {
        fprintf(stderr, "latency: clicks not found (%zu)\n", lat.size());
        return 1;
    }
    // The settled figure: the clicks after the first two.
    std::vector<double> settled(lat.begin() + 2, lat.end());
    const double total = Mean(settled);
    // The parts, from the clock times each click passed a point (driver
    // --timing): a's device callback (file) -> a's microphone hook (the
    // engine takes the block) -> a's socket -> b's socket -> b's callback
    // (file). Means over the settled clicks.
    auto times = [](const std::string& out, const std::string& what) {
        std::vector<double> v;
        for (const std::string& l : zvcall::Lines(out, "CLICK " + what + " "))
            v.push_back(static_cast<double>(zvcall::Field(l, "us")) / 1000);
        return v;
    };
    const std::vector<double> mic_at = times(a, "mic"), sent = times(a, "sent"),
                              received = times(b, "received"), played = times(b, "played");
    auto part = [&](const std::vector<double>& from, const std::vector<double>& to) {
        std::vector<double> d;
        for (size_t k = 2; k < from.size() && k < to.size(); ++k) d.push_back(to[k] - from[k]);
        return Mean(d);
    };
    std::vector<double> read;
    for (size_t k = 0; k < at.size(); ++k) read.push_back(t0a + 1000.0 * at[k] / rate);
    const double capture = part(read, mic_at), encode = part(mic_at, sent), network = part(sent, received);
    printf("  per click (ms), capture/encode/network/receive:");
    for (size_t k = 0; k < at.size() && k < mic_at.size() && k < sent.size() && k < received.size() &&
                       k < played.size();
         ++k)
        printf(" %.1f/%.1f/%.1f/%.1f", mic_at[k] - read[k], sent[k] - mic_at[k], received[k] - sent[k],
               played[k] - received[k]);
    printf("\n");
    const double receive = part(received, played);
    std::vector<double> jb = Values(b, "NETSTAT ", "delay");
    if (jb.size() > 1) jb.erase(jb.begin());
    const std::vector<double> level = Values(b, "CALLCPU ", "outlevel_ms");
    const double jb_ms = Mean(jb), ring_ms = level.empty() ? 0 : level.back();
    // Outside the files: the click sat in a's capture buffer up to one 40 ms
    // block before the callback read it (20 ms on average), and each block
    // b writes waits behind what keeps the device buffer full: the amount
    // PortAudio primed it with.
    const double before_ms = 20, after_ms = 1000.0 * primed / rate;
    // The pacing wait of every frame a sent (the engine's own count).
    double pacing_ms = 0;
    for (const std::string& l : zvcall::Lines(a, "PACING ")) {
        const long frames = zvcall::Field(l, "frames");
        if (frames > 0) pacing_ms = zvcall::Field(l, "wait_us") / 1000.0 / frames;
    }
    const double pre_ms = encode - pacing_ms;
    const double rest_ms = receive - jb_ms - ring_ms;
    printf("latency (u-law, 8000 Hz, loopback, no impairment, %zu clicks, 2 skipped)\n", lat.size());
    printf("  clicks, microphone file to speaker file (ms):");
    for (double l : lat) printf(" %.1f", l);
    printf("\n");
    printf("  speaker file primed with %ld samples (%.1f ms) before the first callback\n", primed,
           1000.0 * primed / rate);
    printf("  settled, a's device callback to b's device callback:  %6.1f ms\n", total);
    printf("  sender (a):\n");
    printf("    framing: capture block before the callback (estimate)  %6.1f ms\n", before_ms);
    printf("    framing: callback to the engine's read (40 ms frames)  %6.1f ms\n", capture);
    printf("    preprocessor (one 40 ms frame inside Speex), encode    %6.1f ms\n", pre_ms);
    printf("    pacing wait (mean of all %s frames sent)               %6.1f ms\n", "a's", pacing_ms);
    printf("  network (loopback, socket to socket):                    %6.1f ms\n", network);
    printf("  receiver (b):\n");
    printf("    jitter buffer (NETSTAT delay mean)                     %6.1f ms\n", jb_ms);
    printf("    speaker wait (mean audio waiting in the ring)          %6.1f ms\n", ring_ms);
    printf("    rest of socket-to-callback (passes, decode, phase)     %6.1f ms\n", rest_ms);
    printf("    device buffer after the callback (primed, estimate)    %6.1f ms\n", after_ms);
    printf("  mouth to ear (estimate): %.1f ms, against 150 ms (ITU-T G.114)\n",
           total + before_ms + after_ms);
    return 0;
}

// What the cpu call's heading calls a format.
std::string FormatTitle(const std::string& format) {
    if (format == "speex") return "Speex narrow band";
    if (format == "gsm") return "GSM";
    if (format == "ulaw") return "u-law";
    if (format == "alaw") return "A-law";
    if (format == "ilbc") return "iLBC 30 ms";
    return format;
}

int Cpu(double seconds, const std::string& filters, const std::string& format) {
    const int rate = 8000;
    zvtest::TempDir dir;
    CallRig rig(dir.path());
    std::vector<short> speech = zvcall::Speech(dir.path(), "s",
                                               "The quick brown fox jumps over the lazy dog. "
                                               "Pack my box with five dozen liquor jugs.",
                                               rate);
    std::vector<short> mic;
    while (mic.size() < static_cast<size_t>((seconds + 5) * rate))
        mic.insert(mic.end(), speech.begin(), speech.end());
    CallRig::WriteMic(rig.a, mic);
    CallRig::WriteMic(rig.b, mic);
    if (speech.empty() || !rig.StartAudio()) {
        fprintf(stderr, "cpu: no speech or no JACK server\n");
        return 1;
    }
    const std::string hang = std::to_string(seconds);
    std::vector<std::string> args_a = {"--format", format, "--timing", "--hangup-after", hang, "--duration",
                                       std::to_string(seconds + 30)};
    std::vector<std::string> args_b = {"--format", format, "--timing", "--duration",
                                       std::to_string(seconds + 30)};
    if (!filters.empty()) {
        for (auto* v : {&args_a, &args_b}) v->insert(v->end(), {"--filters", filters});
    }
    if (!rig.Call(args_a, args_b) ||
        !rig.Finish(seconds + 60)) {
        // b's error output says why it refused (an unknown format, iLBC in
        // a build without it).
        std::string err = rig.b.proc.Err();
        if (err.size() > 500) err = err.substr(err.size() - 500);
        fprintf(stderr, "cpu (%s): call failed\n%s--- b stderr (tail):\n%s\n", format.c_str(), rig.Tails().c_str(),
                err.c_str());
        return 1;
    }
    printf("cpu (%s, both directions speaking, preprocessor filters %s, %.0f s call)\n",
           FormatTitle(format).c_str(), filters.empty() ? "default" : filters.c_str(), seconds);
    // The sound device alone (PortAudio driver started, no engine), both
    // ends at once as in the call: on this machine the device is a JACK
    // server reached through ALSA's jack and rate plug-ins, whose client
    // threads live in our process.
    const std::string driver = zvtest::BinaryPath("tests/engine_driver");
    const double device_s = std::min(seconds, 20.0);
    zvcall::Process da, db;
    const bool device = da.Start({driver, "--device-only", std::to_string(device_s)}, rig.EnvFor(rig.a),
                                 dir.file("da.out"), dir.file("da.err")) &&
                        db.Start({driver, "--device-only", std::to_string(device_s)}, rig.EnvFor(rig.b),
                                 dir.file("db.out"), dir.file("db.err")) &&
                        da.Wait(device_s + 30) && db.Wait(device_s + 30);
    int failed = 0;
    for (const zvcall::End* e : {&rig.a, &rig.b}) {
        const std::vector<std::string> l = zvcall::Lines(e->proc.Out(), "CALLCPU ");
        if (l.empty()) return 1;
        const double user = zvcall::Field(l.back(), "user_ms"), sys = zvcall::Field(l.back(), "sys_ms");
        const double wall = zvcall::Field(l.back(), "wall_ms");
        const double call = 100 * (user + sys) / wall;
        printf("  %s: user %.0f ms + system %.0f ms in %.1f s = %.2f %% of one core\n", e->name.c_str(), user,
               sys, wall / 1000, call);
        printf("    threads:");
        for (const std::string& t : zvcall::Lines(e->proc.Out(), "TASK ")) {
            const size_t r = t.find("role="), u = t.find(" us=");
            const double us = zvcall::Field(t, "us");
            if (r == std::string::npos || u == std::string::npos || us <= 0) continue;
            printf(" %s %.2f %%", t.substr(r + 5, u - r - 5).c_str(), us / 10 / wall);
        }
        printf("\n");
        const zvcall::Process& dp = e == &rig.a ? da : db;
        const std::vector<std::string> dl = zvcall::Lines(dp.Out(), "DEVICECPU ");
        if (!device || dl.empty()) {
            fprintf(stderr, "cpu: the device-only run failed\n%s", dp.Out().c_str());
            ++failed;
            continue;
        }
        const double dev = 100.0 * (zvcall::Field(dl.back(), "user_ms") + zvcall::Field(dl.back(), "sys_ms")) /
                           zvcall::Field(dl.back(), "wall_ms");
        printf("    the device alone: %.2f %%; the call less the device: %.2f %% (target 2 %%)\n", dev,
               call - dev);
    }
    return failed;
}

int Memory(int calls) {
    zvtest::TempDir dir;
    const std::string driver = zvtest::BinaryPath("tests/engine_driver");
    zvcall::Process b, a;
    const std::string n = std::to_string(calls);
    if (!b.Start({driver, "--audio-mode", "2", "--answer", "--calls", n, "--port",
                  std::to_string(zvcall::FreePort()), "--duration", "600"},
                 {}, dir.file("b.out"), dir.file("b.err")))
        return 1;
    const std::string port = b.WaitLine("PORT ", 30);
    if (port == "\x01") return 1;
    if (!a.Start({driver, "--audio-mode", "2", "--calls", n, "--hangup-after", "0.1", "--dial",
                  "127.0.0.1:" + port + "/200", "--port", std::to_string(zvcall::FreePort()),
                  "--duration", "600"},
                 {}, dir.file("a.out"), dir.file("a.err")))
        return 1;
    a.Wait(620);
    b.Wait(620);
    printf("memory (file audio driver, %d consecutive calls)\n", calls);
    for (const auto* p : {&a, &b}) {
        const std::vector<double> kb = Values(p->Out(), "RSS ", "kb");
        if (kb.size() < 2) {
            fprintf(stderr, "memory: %zu calls completed\n", kb.size());
            return 1;
        }
        const size_t tenth = std::min<size_t>(9, kb.size() - 1);
        printf("  %s: %zu calls; resident after call 1: %.0f kB, after call %zu: %.0f kB, after "
               "call %zu: %.0f kB, growth from call %zu on: %+.0f kB\n",
               p == &a ? "a (dials)" : "b (answers)", kb.size(), kb.front(), tenth + 1, kb[tenth],
               kb.size(), kb.back(), tenth + 1, kb.back() - kb[tenth]);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool latency = false, cpu = false, memory = false;
    double cpu_seconds = 60;
    int calls = 100;
    std::string filters;
    std::vector<std::string> formats;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "latency") latency = true;
        else if (a == "cpu") cpu = true;
        else if (a == "memory") memory = true;
        else if (a == "--cpu-seconds" && i + 1 < argc) cpu_seconds = atof(argv[++i]);
        else if (a == "--calls" && i + 1 < argc) calls = atoi(argv[++i]);
        else if (a == "--filters" && i + 1 < argc) filters = argv[++i];
        else if (a == "--format" && i + 1 < argc) {
            const std::string list = argv[++i];
            for (size_t from = 0; from <= list.size();) {
                const size_t comma = std::min(list.find(',', from), list.size());
                formats.push_back(list.substr(from, comma - from));
                from = comma + 1;
            }
        } else {
            fprintf(stderr,
                    "usage: %s [latency] [cpu] [memory] [--cpu-seconds S] [--filters N] [--format F[,F...]]"
                    " [--calls N]\n",
                    argv[0]);
            return 2;
        }
    }
    if (!latency && !cpu && !memory) latency = cpu = memory = true;
    int failed = 0;
    if (latency) failed += Latency();
    if (formats.empty()) formats.push_back("speex");
    if (cpu)
        for (const std::string& f : formats) failed += Cpu(cpu_seconds, filters, f);
    if (memory) failed += Memory(calls);
    return failed ? 1 : 0;
}
