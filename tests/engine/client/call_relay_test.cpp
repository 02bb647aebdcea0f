// A call between two engines through the seeded lossy, jittery, reordering
// relay, with audio on the virtual sound card: the call survives, the far
// speaker keeps playing (concealment fills what was lost), the hang-up
// arrives, and the jitter buffer's figures show the impairment.
#include "tests/engine/client/call_rig.h"
#include "tests/engine/client/relay_support.h"

#include "engine/client/voip.h"
#include "engine/codecs/codec_adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <unordered_map>

namespace {

using zvcall::CallRig;
using zvcall::JsonNumber;
using zvcall::JsonString;
using zvcall::SentAudio;

struct Relay {
    zvcall::Process proc;
    int port = -1;
    double mono0 = -1;  // the relay's time 0 on the monotonic clock (s)

    bool Start(const std::string& dir, int upstream_port, const std::vector<std::string>& opts) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         zvtest::SourcePath("tests/engine/iax2/udp_relay.py"),
                                         "--upstream", "127.0.0.1:" + std::to_string(upstream_port),
                                         "--timeout", "60", "--log", dir + "/relay.log"};
        argv.insert(argv.end(), opts.begin(), opts.end());
        if (!proc.Start(argv, {}, dir + "/relay.out", dir + "/relay.err")) return false;
        const std::string line = proc.WaitLine("{\"ev\": \"listen\"", 20);
        if (line == "\x01") return false;
        port = static_cast<int>(JsonNumber(line, "port"));
        mono0 = JsonNumber(line, "mono0");
        return port > 0;
    }
    ~Relay() {
        proc.Kill(SIGTERM);
        proc.Wait(5);
    }
};

struct NetstatSummary {
    long count = 0, max_jitter = -1, max_ooo = -1, max_dropped = -1;
};

NetstatSummary Netstats(const std::string& out) {
    NetstatSummary s;
    for (const std::string& l : zvcall::Lines(out, "NETSTAT ")) {
        ++s.count;
        s.max_jitter = std::max(s.max_jitter, zvcall::Field(l, "jitter"));
        s.max_ooo = std::max(s.max_ooo, zvcall::Field(l, "ooo"));
        s.max_dropped = std::max(s.max_dropped, zvcall::Field(l, "dropped"));
    }
    return s;
}

// Share of 20 ms windows where the reference speaks but the far speaker is
// silent (all samples zero): what neither a frame nor concealment filled.
double SilentShare(const std::vector<short>& ref, const std::vector<short>& heard, long lag,
                   int rate) {
    const size_t w = static_cast<size_t>(rate / 50);
    size_t speaking = 0, silent = 0;
    for (size_t i = 0; i + w <= ref.size(); i += w) {
        if (zvcall::Rms(ref, i, w) < 500) continue;
        ++speaking;
        if (zvcall::Rms(heard, static_cast<size_t>(lag) + i, w) == 0) ++silent;
    }
    return speaking ? static_cast<double>(silent) / speaking : 1;
}

struct CallOptions {
    std::string format = "ulaw";
    std::vector<std::string> a_extra;  // more arguments for a (the speaker)
    std::vector<std::string> b_extra;
    bool b_hangs_up = false;           // b_extra holds --hangup-after
};

struct SpeechResult {
    double exact = 0;   // share of segments equal to one G.711 round trip
    double mean = 0;    // mean correlation of the segments found
    long swapped = 0;   // pairs the relay swapped (--swap-window)
    std::vector<long> b_delay;   // b's jitter-buffer length, one per NETSTAT
    std::vector<long> b_jitter;  // and its jitter estimate
    std::string relay_log;
    double relay_mono0 = -1;     // the relay's time 0 (s, monotonic clock)
    std::string a_out, b_out;
    std::vector<short> b_heard;
    std::vector<short> reference;  // the speech a spoke
};

// What one encode and decode of G.711 makes of the samples.
std::vector<short> G711(const std::vector<short>& in, const std::string& format) {
    const int f = format == "ulaw" ? VOIP_FORMAT_ULAW : format == "alaw" ? VOIP_FORMAT_ALAW : 0;
    if (!f) return in;
    voip_codec_adapter* codec = codec_adapter_create(f);
    std::vector<unsigned char> bytes(in.size());
    std::vector<short> out(in.size());
    int inlen = static_cast<int>(in.size()), outlen = static_cast<int>(bytes.size());
    codec->encode(codec, &inlen, in.data(), &outlen, bytes.data());
    inlen = static_cast<int>(bytes.size()) - outlen;
    outlen = static_cast<int>(out.size());
    codec->decode(codec, &inlen, bytes.data(), &outlen, out.data());
    codec_adapter_destroy(codec);
    return out;
}

// What b's speaker played of a's voice: each speaking u-law frame a sent
// (its payload in the relay's log) looked up, sample for sample, in b's
// played audio; its delay is the time it was played (b's stream clock, from
// its --timing EPOCH line) minus the time it passed the relay.
struct Playout {
    long frames = 0;            // speaking frames a sent in the window
    long played = 0;            // of which b played
    std::vector<long> delays;   // ms, of those played
    long Within(long limit) const {
        return static_cast<long>(std::count_if(delays.begin(), delays.end(), [&](long d) { return d <= limit; }));
    }
    long Min() const { return delays.empty() ? -1 : *std::min_element(delays.begin(), delays.end()); }
    long Max() const { return delays.empty() ? -1 : *std::max_element(delays.begin(), delays.end()); }
    long Median() const {
        if (delays.empty()) return -1;
        std::vector<long> v = delays;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
};

std::vector<short> DecodeUlaw(const std::string& hex) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    voip_codec_adapter* codec = codec_adapter_create(VOIP_FORMAT_ULAW);
    std::vector<short> out(bytes.size());
    int inlen = static_cast<int>(bytes.size()), outlen = static_cast<int>(out.size());
    codec->decode(codec, &inlen, bytes.data(), &outlen, out.data());
    codec_adapter_destroy(codec);
    out.resize(out.size() - static_cast<size_t>(outlen));
    return out;
}


// The frames a sent from `from_s` after the relay's queue drained (or after
// the relay's `mark` event; after a's first voice when there is none) until 0.5 s before a's last voice frame
// (the hang-up tears b's playout down).
Playout PlayedFrames(const std::string& relay_log, double mono0, const std::string& b_out,
                     const std::vector<short>& heard, int rate, double from_s, double* drained_at = nullptr,
                     const std::string& mark = "drained") {
    Playout p;
    const std::vector<std::string> epoch = zvcall::Lines(b_out, "EPOCH ");
    const size_t w = static_cast<size_t>(rate / 50);
    if (epoch.empty() || heard.size() < w || mono0 < 0) {
        ADD_FAILURE() << "no EPOCH line from b, no played audio or no relay clock";
        return p;
    }
    const double epoch_ms = static_cast<double>(atoll(epoch.back().c_str() + epoch.back().find("t0_us=") + 6)) / 1000;

    // Every 20 ms window of what b played, by its samples.
    auto key = [](const short* x, size_t n) {
        uint64_t h = 1469598103934665603ull;
        for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<uint16_t>(x[i])) * 1099511628211ull;
        return h;
    };
    std::unordered_multimap<uint64_t, size_t> played_at;
    for (size_t i = 0; i + w <= heard.size(); ++i) played_at.emplace(key(&heard[i], w), i);

    struct Sent {
        double t;  // s, relay time
        std::vector<short> samples;
    };
    std::vector<Sent> sent;
    double drained = -1;
    for (const std::string& l : zvcall::Lines(relay_log, "{")) {
        if (l.find("\"ev\": \"" + mark + "\"") != std::string::npos) drained = JsonNumber(l, "at");
        if (JsonString(l, "dir") != "c2s" || JsonString(l, "fate") != "pass") continue;
        const std::string payload = JsonString(l, "payload");
        if (!payload.empty()) sent.push_back({JsonNumber(l, "t"), DecodeUlaw(payload)});
    }
    if (sent.empty()) {
        ADD_FAILURE() << "no voice from a in the relay's log";
        return p;
    }
    const double from = (drained > 0 ? drained : sent.front().t) + from_s;
    if (drained_at) *drained_at = drained;
    const double until = sent.back().t - 0.5;
    for (const Sent& f : sent) {
        if (f.t < from || f.t > until || f.samples.size() != w) continue;
        if (zvcall::Rms(f.samples, 0, w) < 300) continue;  // silence is found anywhere
        ++p.frames;
        const double sent_ms = (mono0 + f.t) * 1000;
        const auto range = played_at.equal_range(key(f.samples.data(), w));
        long best = -1;
        for (auto it = range.first; it != range.second; ++it) {
            if (!std::equal(f.samples.begin(), f.samples.end(), heard.begin() + static_cast<long>(it->second)))
                continue;
            const long d = static_cast<long>(epoch_ms + static_cast<double>(it->second) * 1000 / rate - sent_ms);
            if (d >= 0 && (best < 0 || d < best)) best = d;
        }
        if (best >= 0) {
            ++p.played;
            p.delays.push_back(best);
        }
    }
    return p;
}

// One call per case: the relay between a (caller) and b (callee).
void RunImpairedCall(const std::vector<std::string>& relay_opts, NetstatSummary* a_stats,
                     NetstatSummary* b_stats, double* silent, double* matched,
                     const CallOptions& opt = CallOptions(), SpeechResult* result = nullptr,
                     double hangup_after = 6) {
    zvtest::TempDir dir;
    CallRig rig(dir.path());
    const int rate = 8000;
    std::vector<short> speech = zvcall::Speech(dir.path(), "s", "Nine bright kites fly over the hill", rate);
    ASSERT_FALSE(speech.empty());
    const double lead = 1.5;
    std::vector<short> mic(static_cast<size_t>(lead * rate), 0);
    mic.insert(mic.end(), speech.begin(), speech.end());
    CallRig::WriteMic(rig.a, mic);
    ASSERT_TRUE(rig.StartAudio()) << rig.audio().error();

    // b first (the relay needs its port), then the relay, then a through it.
    const std::string driver = zvtest::BinaryPath("tests/engine_driver");
    const int b_port = zvcall::FreePort();
    std::vector<std::string> argv_b = {driver, "--answer", "--port", std::to_string(b_port), "--format",
                                       opt.format, "--filters", "0", "--dtmf", "4", "--duration", "30"};
    argv_b.insert(argv_b.end(), opt.b_extra.begin(), opt.b_extra.end());
    ASSERT_TRUE(rig.b.proc.Start(argv_b, rig.EnvFor(rig.b), dir.file("b.out"), dir.file("b.err")));
    const std::string port = rig.b.proc.WaitLine("PORT ", 30);
    ASSERT_NE(port, "\x01") << rig.Tails();
    Relay relay;
    ASSERT_TRUE(relay.Start(dir.path(), atoi(port.c_str()), relay_opts)) << relay.proc.Err();
    std::vector<std::string> argv_a = {driver, "--port", std::to_string(zvcall::FreePort()), "--dial",
                                       "127.0.0.1:" + std::to_string(relay.port) + "/200", "--format",
                                       opt.format, "--filters", "0", "--dtmf", "123", "--hangup-after",
                                       std::to_string(hangup_after), "--duration", "30"};
    argv_a.insert(argv_a.end(), opt.a_extra.begin(), opt.a_extra.end());
    ASSERT_TRUE(rig.a.proc.Start(argv_a, rig.EnvFor(rig.a), dir.file("a.out"), dir.file("a.err")));
    ASSERT_TRUE(rig.Finish(45)) << rig.Tails();
    EXPECT_EQ(rig.a.proc.exit_code(), 0) << rig.Tails();
    EXPECT_EQ(rig.b.proc.exit_code(), 0) << rig.Tails();

    // Signalling survived: the hang-up reached the far end, DTMF (reliable)
    // both ways.
    const zvcall::End& hung_up = opt.b_hangs_up ? rig.a : rig.b;
    EXPECT_FALSE(zvcall::Lines(hung_up.proc.Out(), "TEXT subtype=1 Call disconnected by remote").empty())
        << rig.Tails();
    const std::string dtmf = "TEXT subtype=1 Unknown event: 5 for call 0";
    EXPECT_EQ(zvcall::Lines(rig.b.proc.Out(), dtmf).size(), 3u) << rig.Tails();
    EXPECT_EQ(zvcall::Lines(rig.a.proc.Out(), dtmf).size(), 1u) << rig.Tails();

    // Output kept flowing: b's speaker ran for the whole call.
    const std::vector<short> heard = rig.b.Heard();
    if (const char* keep = getenv("CALLTEST_KEEP"))
        zvtest::RunProcess({"/bin/cp", "-r", dir.path(), keep});
    EXPECT_GT(heard.size(), static_cast<size_t>((opt.b_hangs_up ? 3.5 : 5.5) * rate)) << rig.Tails();
    // b's speaker file starts when b opens its device: on a busy machine a's
    // start and the call's set-up may take seconds more than the lead.
    const zvcall::Match m = zvcall::Align(speech, heard, static_cast<long>((lead + 4.5) * rate));
    *silent = SilentShare(speech, heard, m.lag, rate);
    double mean = 0;
    *matched = zvcall::SegmentsMatched(speech, heard, m.lag, rate, rate / 5, 0.5, &mean);
    if (result) {
        result->mean = mean;
        result->exact = zvcall::SegmentsExact(G711(speech, opt.format), heard, m.lag, rate, rate / 5);
        result->relay_log = zvtest::ReadFile(dir.file("relay.log"));
        result->relay_mono0 = relay.mono0;
        result->reference = speech;
        result->a_out = rig.a.proc.Out();
        result->b_out = rig.b.proc.Out();
        result->b_heard = heard;
        result->swapped = static_cast<long>(zvcall::Count(zvtest::ReadFile(dir.file("relay.log")), "\"ev\": \"swap\""));
        for (const std::string& l : zvcall::Lines(rig.b.proc.Out(), "NETSTAT "))
        {
            result->b_delay.push_back(zvcall::Field(l, "delay"));
            result->b_jitter.push_back(zvcall::Field(l, "jitter"));
        }
    }
    *a_stats = Netstats(rig.a.proc.Out());
    *b_stats = Netstats(rig.b.proc.Out());
    const std::string caught_up = "moved on to it", moved_back = "moved back to it";
    printf("ncc=%.3f segments matched=%.3f (mean %.3f) silent=%.3f | b: netstats=%ld jitter=%ld ooo=%ld dropped=%ld"
           " caught up=%zu back=%zu | a: jitter=%ld ooo=%ld dropped=%ld caught up=%zu back=%zu\n",
           m.ncc, *matched, mean, *silent, b_stats->count, b_stats->max_jitter, b_stats->max_ooo,
           b_stats->max_dropped, zvcall::Count(rig.b.proc.Out(), caught_up), zvcall::Count(rig.b.proc.Out(), moved_back),
           a_stats->max_jitter, a_stats->max_ooo, a_stats->max_dropped, zvcall::Count(rig.a.proc.Out(), caught_up),
           zvcall::Count(rig.a.proc.Out(), moved_back));
}

// The 200 ms segments of ref that carry speech, as SegmentsMatched counts them.
long SpeakingSegments(const std::vector<short>& ref, int rate) {
    const size_t w = static_cast<size_t>(rate / 5);
    long n = 0;
    for (size_t at = 0; at + w <= ref.size(); at += w)
        if (zvcall::Rms(ref, at, w) >= 500) ++n;
    return n;
}

// Segments a call may miss for the frames its playout skipped or filled: a
// frame dropped or concealed shifts what follows by 20 ms, which the search
// around each segment absorbs, and spoils at most the one segment it falls
// in (a 200 ms segment split 20 ms out of place may correlate below 0.5).
long SegmentsMissed(double matched, long segments) {
    return segments - std::lround(matched * static_cast<double>(segments));
}

// The voice a sent that the relay saw jump in time: a sender stalled beyond
// its stamps' allowance stamps its next frame by the clock again, and the
// audio the device gave nothing for in the meantime is a gap at the far end.
long SenderJumps(const std::string& relay_log) {
    long jumps = 0, last = -1;
    for (const std::string& l : zvcall::Lines(relay_log, "{")) {
        if (JsonString(l, "dir") != "c2s" || JsonString(l, "fate") != "pass" || JsonString(l, "type") != "MINI")
            continue;
        const long ts = static_cast<long>(JsonNumber(l, "ts"));
        if (last >= 0 && ((ts - last) & 0xFFFF) != 20) ++jumps;
        last = ts;
    }
    return jumps;
}

// The clean path's allowance holds for one frame skipped or filled anywhere
// in the speech (seen: a dropped frame costs one segment at 5 of 55 places,
// a concealed one at 1 of 28), and for five: never more than one segment
// each. What it must not pass: the voice shifted by more than the search
// around each segment (more than 200 ms late); a playout that leaves holes
// shows in the silent windows.
TEST(CallRelay, CleanPathAllowanceFitsTheFramesItAllows) {
    zvtest::TempDir dir;
    const int rate = 8000, frame = rate / 50;
    const std::vector<short> speech = zvcall::Speech(dir.path(), "s", "Nine bright kites fly over the hill", rate);
    ASSERT_FALSE(speech.empty());
    const long segments = SpeakingSegments(speech, rate);
    ASSERT_GE(segments, 8);
    const long lead = rate;  // as heard: a second of silence first
    auto heard_with = [&](const std::vector<long>& drops, const std::vector<long>& fills) {
        std::vector<short> heard(static_cast<size_t>(lead), 0);
        for (size_t at = 0; at < speech.size(); at += static_cast<size_t>(frame)) {
            const long k = static_cast<long>(at) / frame;
            const auto from = speech.begin() + static_cast<long>(at);
            const auto to = speech.begin() + static_cast<long>(std::min(speech.size(), at + frame));
            for (long c = std::count(fills.begin(), fills.end(), k); c > 0; --c) {  // the frame before, again
                std::vector<short> last(heard.end() - frame, heard.end());
                heard.insert(heard.end(), last.begin(), last.end());
            }
            if (!std::count(drops.begin(), drops.end(), k)) heard.insert(heard.end(), from, to);
        }
        heard.resize(heard.size() + static_cast<size_t>(rate), 0);
        return heard;
    };
    // Measured as the call measures: aligned on the whole, then per segment.
    auto missed = [&](const std::vector<short>& heard) {
        const zvcall::Match m = zvcall::Align(speech, heard, 2 * lead);
        return SegmentsMissed(zvcall::SegmentsMatched(speech, heard, m.lag, rate, rate / 5, 0.5, nullptr), segments);
    };
    // The same at the lag the speech starts at (the alignment costs most of the time).
    auto missed_at_lead = [&](const std::vector<short>& heard) {
        return SegmentsMissed(zvcall::SegmentsMatched(speech, heard, lead, rate, rate / 5, 0.5, nullptr), segments);
    };
    const long frames = static_cast<long>(speech.size()) / frame;
    long costly_drops = 0, costly_fills = 0;
    long places = 0;
    for (long k = 0; k < frames; k += 2, ++places) {
        const long d = missed_at_lead(heard_with({k}, {}));
        EXPECT_LE(d, 1) << "frame " << k << " dropped";
        costly_drops += d;
        if (k % 4) continue;
        const long f = missed_at_lead(heard_with({}, {k}));
        EXPECT_LE(f, 1) << "frame " << k << " concealed";
        costly_fills += f;
    }
    for (long first = 0; first + 4 * 25 < frames; first += 9) {
        const std::vector<long> five = {first, first + 25, first + 50, first + 75, first + 100};
        EXPECT_LE(missed_at_lead(heard_with(five, {})), 5) << "five dropped from frame " << first;
    }
    printf("%ld segments; one frame dropped costs a segment at %ld of %ld places, one concealed at %ld of %ld\n",
           segments, costly_drops, places, costly_fills, (places + 1) / 2);
    EXPECT_EQ(missed(heard_with({}, {})), 0);
    // A fault: the second half 260 ms late (a stall the playout never gave back).
    const long late = missed(heard_with({}, std::vector<long>(13, frames / 2)));
    printf("second half 260 ms late: %ld missed\n", late);
    EXPECT_GT(late, 2);
}

// b's speaker against what a sent, and what a sent against the sentence.
struct AgainstSent {
    double spoken = 0;  // share of the sentence's segments in what a sent
    double found = 0;   // share of what a sent that b played (correlation 0.5)
    double mean = 0;
    double exact = 0;   // segments b played sample for sample
    double silent = 1;  // speaking windows of what a sent that b left silent
    long segments = 0;  // speaking segments in what a sent
    double matched = 0;  // share of the sentence's segments b played (RunImpairedCall)
    std::string device;  // a's and b's DEVICE lines (--timing)
};

AgainstSent JudgeAgainstSent(const SpeechResult& r, int format) {
    AgainstSent j;
    const std::vector<short> sent = SentAudio(r.relay_log, format);
    if (sent.empty()) {
        ADD_FAILURE() << "no voice from a in the relay's log";
        return j;
    }
    const int rate = 8000;
    j.spoken = zvcall::SpokenShare(r.reference, sent, rate);
    const zvcall::Match mh = zvcall::Align(sent, r.b_heard, 6 * rate);
    j.found = zvcall::SegmentsMatched(sent, r.b_heard, mh.lag, rate, rate / 5, 0.5, &j.mean);
    j.exact = zvcall::SegmentsExact(sent, r.b_heard, mh.lag, rate, rate / 5);
    j.silent = SilentShare(sent, r.b_heard, mh.lag, rate);
    j.segments = SpeakingSegments(sent, rate);
    for (const std::string& l : zvcall::Lines(r.a_out, "DEVICE ")) j.device = "a " + l;
    for (const std::string& l : zvcall::Lines(r.b_out, "DEVICE ")) j.device += ", b " + l;
    return j;
}

// A call whose sender had less than `min_spoken` of the sentence says
// nothing about the path: it is placed again (zvcall::PlaceUntilSpoken).
AgainstSent CallUntilSpoken(const std::vector<std::string>& relay_opts, const CallOptions& base, int format,
                            NetstatSummary* a, NetstatSummary* b, SpeechResult* r, double min_spoken = 0.8) {
    AgainstSent j;
    zvcall::PlaceUntilSpoken([&] {
        CallOptions opt = base;
        opt.a_extra.push_back("--timing");
        opt.b_extra.push_back("--timing");
        std::vector<std::string> opts = relay_opts;
        opts.push_back("--log-payload");
        double silent = 1, matched = 0;
        *r = SpeechResult();
        RunImpairedCall(opts, a, b, &silent, &matched, opt, r);
        j = JudgeAgainstSent(*r, format);
        j.matched = matched;
        printf("%s: of the sentence a sent %.2f (devices: %s); of what a sent b played %.2f (mean %.3f)"
               " exact=%.2f silent=%.3f; against the microphone %.2f\n",
               base.format.c_str(), j.spoken, j.device.c_str(), j.found, j.mean, j.exact, j.silent, matched);
        return j.spoken;
    }, min_spoken);
    return j;
}

TEST(CallRelay, CleanPathKeepsEveryFrame) {
    NetstatSummary a, b;
    SpeechResult r;
    const AgainstSent j = CallUntilSpoken({"--seed", "7"}, CallOptions(), VOIP_FORMAT_ULAW, &a, &b, &r);
    EXPECT_GE(b.count, 1);
    // Nothing reordered; the buffer may drop a few frames as it shrinks
    // towards what the (python) relay's own delay needs. A loaded machine
    // (relay scheduled late, 43-47 ms of jitter) showed 3 dropped and 2.7 %
    // silent windows; a stamping or pacing fault drops hundreds.
    EXPECT_EQ(b.max_ooo, 0);
    EXPECT_LE(b.max_dropped, 5);
    EXPECT_LT(j.silent, 0.05);
    // Every segment of what a sent, but the one each of those frames (or a
    // stall of the sender) may spoil.
    const long jumps = SenderJumps(r.relay_log), missed = SegmentsMissed(j.found, j.segments);
    printf("clean path: %ld of %ld segments missed; %ld dropped at b, %ld jumps in a's stream\n", missed, j.segments,
           b.max_dropped, jumps);
    EXPECT_LE(missed, b.max_dropped + std::min(jumps, 2L));
}

// a's voice as it passed the relay: one record per datagram forwarded.
struct WireVoice {
    double t;       // s, relay time
    long ts;        // timestamp (16 bits in a mini frame)
    long bytes;     // payload length
};

std::vector<WireVoice> VoiceFromA(const std::string& relay_log) {
    std::vector<WireVoice> v;
    for (const std::string& l : zvcall::Lines(relay_log, "{")) {
        if (JsonString(l, "dir") != "c2s" || JsonString(l, "fate") != "pass") continue;
        const std::string type = JsonString(l, "type");
        if (type != "MINI" && type != "VOICE") continue;
        v.push_back({JsonNumber(l, "t"), static_cast<long>(JsonNumber(l, "ts")),
                     static_cast<long>(JsonString(l, "payload").size() / 2)});
    }
    return v;
}

// iLBC through the relay on a clean path: a's voice leaves as 50-byte frames
// stamped 30 ms apart, one per 30 ms (the 40 ms device blocks hold one and a
// third frames, so single gaps are 20, 30 or 40 ms, never a burst), and b
// plays the speech in order.
TEST(CallRelay, IlbcFramesOnTheWireAndSpeechAtTheFarEnd) {
#if !defined(ZV_HAVE_ILBC)
    GTEST_SKIP() << "built without libilbc: no iLBC call";
#endif
    NetstatSummary a, b;
    double silent = 1, matched = 0;
    SpeechResult r;
    CallOptions opt;
    opt.format = "ilbc";
    RunImpairedCall({"--seed", "7", "--log-payload"}, &a, &b, &silent, &matched, opt, &r);
    const std::vector<WireVoice> wire = VoiceFromA(r.relay_log);
    ASSERT_GT(wire.size(), 150u);  // about 6 s of voice
    long other_sizes = 0, steps30 = 0, short_steps = 0, close = 0;
    std::map<long, long> steps;
    for (size_t i = 0; i < wire.size(); ++i) {
        if (wire[i].bytes != 50) ++other_sizes;
        if (i == 0) continue;
        const long step = (wire[i].ts - wire[i - 1].ts) & 0xFFFF;
        ++steps[step];
        if (step == 30) ++steps30;
        if (step < 30) ++short_steps;
        if ((wire[i].t - wire[i - 1].t) * 1000 < 10) ++close;
    }
    const long n = static_cast<long>(wire.size()) - 1;
    const double pace = (wire.back().t - wire.front().t) * 1000 / static_cast<double>(n);
    std::string step_text;
    for (const auto& st : steps) step_text += " " + std::to_string(st.first) + " ms:" + std::to_string(st.second);
    printf("ilbc wire: %zu frames from a, %ld not of 50 bytes; timestamp steps%s; one per %.2f ms, %ld under 10 ms"
           " apart | b: found=%.2f (mean %.3f) silent=%.3f dropped=%ld\n",
           wire.size(), other_sizes, step_text.c_str(), pace, close, matched, r.mean, silent, b.max_dropped);
    EXPECT_EQ(other_sizes, 0);
    // Seen in 10 runs: 198 of 198 steps 30 ms, one frame per 30.08-30.13 ms,
    // none closer than 10 ms to the one before. A sender stalled beyond its
    // stamps' allowance (160 ms) stamps the next frame by the clock again
    // (one longer step); a shorter one would overlap the frame before it.
    EXPECT_GE(steps30, n * 98 / 100) << step_text;
    EXPECT_EQ(short_steps, 0) << step_text;
    EXPECT_NEAR(pace, 30, 1.5);
    // A relay descheduled under load may read two datagrams at once.
    EXPECT_LE(close, 3);
    EXPECT_EQ(b.max_ooo, 0);
    // As the clean u-law call above; seen in the same runs: every segment
    // found (mean correlation 0.836-0.840), nothing dropped, no silent window.
    EXPECT_LE(b.max_dropped, 5);
    EXPECT_LT(silent, 0.05);
    EXPECT_GE(matched, 0.8);
}

// A's voice pauses for 0.9 s (its mini frames lost on the path). b fills the
// gap with concealed frames, each of which plays one frame of the codec: 30 ms
// in iLBC. Its playout must step by as much, or it falls behind the stream by
// a third of the gap, and the voice after the pause arrives far ahead of it
// and is thrown away by a catch-up (seen with 20 ms steps in every iLBC run:
// "Playout 390 ms behind the voice arriving, moved on to it", and 50 % of the
// speech segments found against u-law's 60 %).
TEST(CallRelay, PlayoutKeepsUpWithTheStreamThroughAPause) {
#if !defined(ZV_HAVE_ILBC)
    GTEST_SKIP() << "built without libilbc: no iLBC call";
#endif
    double found[2] = {0, 0};
    const char* formats[] = {"ulaw", "ilbc"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(formats[i]);
        NetstatSummary a, b;
        double silent = 1;
        SpeechResult r;
        CallOptions opt;
        opt.format = formats[i];
        RunImpairedCall({"--seed", "7", "--pause", "c2s:2:0.9"}, &a, &b, &silent, &found[i], opt, &r);
        EXPECT_EQ(zvcall::Count(r.b_out, "moved on to it"), 0u);
    }
    // The pause takes the same speech from both; the rest is found alike.
    EXPECT_GE(found[1], found[0] - 0.1);
}

TEST(CallRelay, LossJitterReorderDuplication) {
    NetstatSummary a, b;
    double silent = 1, matched = 0;
    RunImpairedCall({"--seed", "7", "--loss", "5", "--jitter", "60", "--reorder", "3", "--dup", "2"},
                    &a, &b, &silent, &matched);
    // The buffer saw it: frames inserted out of order, or dropped as too
    // late (the clean call above has 0 of both). Seen in 6 runs at b: 76-121
    // out of order, 1-3 dropped.
    EXPECT_GE(b.count, 1);
    EXPECT_GT(b.max_ooo + b.max_dropped, 10);
    // Lost frames were concealed, not left silent, and the words are there.
    // Seen in 6 runs: 80-100 % of the 200 ms speech segments found again
    // (correlation 0.5 or more within 200 ms of the first alignment; the
    // buffer drops and stretches as it adapts, which shifts later words),
    // 2.7-6.8 % of speaking 20 ms windows silent at the first alignment.
    EXPECT_LT(silent, 0.15);
    EXPECT_GE(matched, 0.6);
}

}  // namespace

namespace {

// A server that handles datagrams arriving together on several threads
// forwards them in the order those finish, re-stamped in forwarding order
// (the relay's --swap-window). Voice that leaves one frame per frame
// duration never arrives together, so it keeps its order and its words.
//
// A call whose sender's device lost the sentence is placed again
// (CallUntilSpoken): 26 of 96 calls fell below the bar here at a load of
// 1.5-20 on 8 cores (u-law 0-0.4 of the segments, GSM 0-0.5, Speex 0-0.5;
// nothing swapped), and in each of them the sentence had reached a's
// encoder late or not at all: a's stream held up to 2 s of zero frames amid
// it, its 20 ms pacing intact, while b played 86 of the 87 speaking frames a
// sent (u-law, by their payloads).
TEST(CallRelay, PacedSpeechSurvivesAServerThatSwapsCloseDatagrams) {
    struct Case {
        const char* format;
        int bits;
        double min_found, min_exact;  // as in the direct call audio test
    } cases[] = {{"ulaw", VOIP_FORMAT_ULAW, 0.8, 0.5}, {"gsm", VOIP_FORMAT_GSM, 0.8, 0},
                 {"speex", VOIP_FORMAT_SPEEX, 0.7, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        NetstatSummary a, b;
        SpeechResult r;
        CallOptions opt;
        opt.format = c.format;
        const AgainstSent j = CallUntilSpoken({"--seed", "7", "--swap-window", "2"}, opt, c.bits, &a, &b, &r);
        printf("%s: swapped=%ld found=%.2f (mean %.3f) exact=%.2f\n", c.format, r.swapped, j.matched, r.mean,
               r.exact);
        // A relay descheduled under load may read two datagrams at once.
        EXPECT_LE(r.swapped, 3);
        // The segments a's device never gave it are not b's to play (shares
        // of ten segments: a little is taken off for their rounding).
        const double unsent = 1 - j.spoken + 1e-6;
        EXPECT_GE(j.matched, c.min_found - unsent);
        if (c.min_exact > 0) {
            EXPECT_GE(r.exact, c.min_exact - unsent);
        }
    }
}

// The same server against voice sent as the device delivers it (two or
// more frames back to back per device block): the pairs are swapped and the
// speech that comes out is scrambled.
TEST(CallRelay, BurstSendingIsScrambledByAServerThatSwapsCloseDatagrams) {
    NetstatSummary a, b;
    double silent = 1, matched = 0;
    SpeechResult r;
    CallOptions opt;
    opt.a_extra = {"--burst"};
    RunImpairedCall({"--seed", "7", "--swap-window", "2"}, &a, &b, &silent, &matched, opt, &r);
    printf("burst: swapped=%ld found=%.2f (mean %.3f) exact=%.2f\n", r.swapped, matched, r.mean, r.exact);
    // Seen: 147 pairs swapped, no segment exact, mean correlation 0.55
    // (paced u-law above: every segment exact, mean 1.000).
    EXPECT_GT(r.swapped, 50);
    EXPECT_LT(r.exact, 0.3);
    EXPECT_LT(r.mean, 0.8);
}

// The jitter buffer on real calls: on a clean path it shrinks to what the
// path needs; under 60 ms of jitter it grows to cover it. The 40 ms device
// blocks make the speaker take two frames at a time; that is the playout's
// swing, not jitter. Seen on the clean path after 10 s: 0-40 ms held, jitter
// 20-40 (60-80 ms held and 40-70 jitter while the block counted as jitter,
// 100 all along while voice left in 80 ms bursts); 20-120 ms held under the
// jitter.
TEST(CallRelay, JitterBufferFollowsThePath) {
    auto text = [](const std::vector<long>& v) {
        std::string s;
        for (long x : v) s += " " + std::to_string(x);
        return s;
    };
    auto median = [](std::vector<long> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    NetstatSummary a, b;
    double silent = 1, matched = 0;
    // NETSTATs come every 2 s: from the fifth on, 10 s into the call. Their
    // median, as one reading can fall on a moment the machine was busy. A
    // longer stall of a loaded machine makes the sender drop audio (its
    // timestamps jump); the buffer conceals the gap and gives the delay back
    // at its shrinking pace of a frame per 700 ms, spoiling the rest of the
    // call: such a call is tried once more.
    CallOptions timed;
    timed.b_extra = {"--timing"};
    SpeechResult clean;
    long clean_late = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        clean = SpeechResult();
        RunImpairedCall({"--seed", "7", "--log-payload"}, &a, &b, &silent, &matched, timed, &clean, 16);
        printf("clean, b's buffer length per NETSTAT:%s\n  jitter:%s\n", text(clean.b_delay).c_str(),
               text(clean.b_jitter).c_str());
        ASSERT_GE(clean.b_delay.size(), 6u);
        clean_late = median(std::vector<long>(clean.b_delay.begin() + 4, clean.b_delay.end()));
        if (clean_late <= 40) break;
    }
    EXPECT_LE(clean_late, 40) << text(clean.b_delay);
    const Playout clean_played = PlayedFrames(clean.relay_log, clean.relay_mono0, clean.b_out, clean.b_heard, 8000, 2);
    printf("clean: %ld of %ld speaking frames played from 2 s on, delay median %ld ms (min %ld, max %ld)\n",
           clean_played.played, clean_played.frames, clean_played.Median(), clean_played.Min(), clean_played.Max());

    SpeechResult jittery;
    RunImpairedCall({"--seed", "7", "--jitter", "60", "--log-payload"}, &a, &b, &silent, &matched, timed, &jittery, 13);
    printf("60 ms jitter, b's buffer length per NETSTAT:%s\n  jitter:%s\n", text(jittery.b_delay).c_str(),
           text(jittery.b_jitter).c_str());
    ASSERT_GE(jittery.b_delay.size(), 3u);
    const Playout played = PlayedFrames(jittery.relay_log, jittery.relay_mono0, jittery.b_out, jittery.b_heard, 8000, 2);
    long mean_len = 0;
    for (long d : jittery.b_delay) mean_len += d;
    mean_len /= static_cast<long>(jittery.b_delay.size());
    ASSERT_GT(clean_played.frames, 40);
    printf("60 ms jitter: %ld of %ld speaking frames played from 2 s on, delay median %ld ms (min %ld, max %ld); "
           "buffer length mean %ld\n",
           played.played, played.frames, played.Median(), played.Min(), played.Max(), mean_len);
    // Grown to cover it. What shows it is the played audio: the frames come
    // out at one steady delay that covers most of the 60 ms the relay adds
    // (seen 48-71 ms more than the clean path's, spread 10-25 ms, 64-65 of
    // 65 played), where a buffer that does not grow drops the late ones and
    // plays the rest as they come. The length readings are samples of a
    // length that swings with the arrivals and the speaker's blocks: a
    // playout 60 ms behind the first arrivals holds on average only about
    // 30 ms (each frame of the last 60 ms there with a chance of its age
    // over 60), so the mean of six readings was 50-73 in 12 runs here and
    // 36 and 43 in two of three elsewhere, against the 45 this test once
    // asked: a figure the buffer need not reach. Their peak reaches 60. And the
    // words are all there (silence and matching as the impaired call above
    // measures them).
    ASSERT_GT(played.frames, 40);
    EXPECT_GE(played.played, played.frames * 95 / 100);
    EXPECT_GE(played.Median(), clean_played.Median() + 40);
    EXPECT_LE(played.Median(), clean_played.Median() + 160);
    EXPECT_GE(*std::max_element(jittery.b_delay.begin(), jittery.b_delay.end()), 60) << text(jittery.b_delay);
    EXPECT_LT(silent, 0.15);
    EXPECT_GE(matched, 0.8);  // seen 0.9-1.0, as before this buffer change
}

}  // namespace

namespace {

// The relay log's time of a record (its "t" field, seconds).
double LogTime(const std::string& line) {
    const size_t at = line.find("\"t\": ");
    return at == std::string::npos ? -1 : atof(line.c_str() + at + 5);
}

// When the far end hangs up, its HANGUP may wait in the jitter buffer behind
// the last voice; the engine must stop sending voice as soon as it arrives.
TEST(CallRelay, NoVoiceAfterTheFarEndHangsUp) {
    NetstatSummary a, b;
    double silent = 1, matched = 0;
    SpeechResult r;
    CallOptions opt;
    opt.b_extra = {"--hangup-after", "4"};
    opt.b_hangs_up = true;
    RunImpairedCall({"--seed", "7"}, &a, &b, &silent, &matched, opt, &r, 20);
    double hangup_at = -1;
    std::vector<double> voice_from_a;
    for (const std::string& l : zvcall::Lines(r.relay_log, "{")) {
        const bool s2c = l.find("\"dir\": \"s2c\"") != std::string::npos;
        if (s2c && hangup_at < 0 && l.find("\"sub\": \"HANGUP\"") != std::string::npos &&
            l.find("\"type\": \"IAX\"") != std::string::npos)
            hangup_at = LogTime(l);
        if (!s2c && (l.find("\"type\": \"MINI\"") != std::string::npos ||
                     l.find("\"type\": \"VOICE\"") != std::string::npos))
            voice_from_a.push_back(LogTime(l));
    }
    ASSERT_GT(hangup_at, 0) << "no HANGUP from b";
    // Frames already on their way when it arrived pass within a pass or two.
    int after = 0;
    for (double t : voice_from_a)
        if (t > hangup_at + 0.025) ++after;
    printf("voice frames from a: %zu, more than 25 ms after b's HANGUP: %d\n", voice_from_a.size(), after);
    EXPECT_GT(voice_from_a.size(), 100u);
    EXPECT_EQ(after, 0);
}

}  // namespace

namespace {

// a speaks for about 10 s through the relay (its options `relay_opts`); what
// b played of the frames a sent from `from_s` after the relay's `mark` event.
void SpeechCall(const std::vector<std::string>& relay_opts, const std::string& mark, double from_s, Playout* p,
                std::string* b_out = nullptr) {
    zvtest::TempDir dir;
    CallRig rig(dir.path());
    const int rate = 8000;
    const std::vector<short> speech = zvcall::Speech(
        dir.path(), "s",
        "Nine bright kites fly over the hill, seven green boats sail home, twelve quiet lamps glow "
        "along the river, and four old clocks ring out the hour in the square",
        rate);
    ASSERT_FALSE(speech.empty());
    std::vector<short> mic(static_cast<size_t>(rate / 2), 0);
    mic.insert(mic.end(), speech.begin(), speech.end());
    CallRig::WriteMic(rig.a, mic);
    ASSERT_TRUE(rig.StartAudio()) << rig.audio().error();

    const std::string driver = zvtest::BinaryPath("tests/engine_driver");
    const int b_port = zvcall::FreePort();
    ASSERT_TRUE(rig.b.proc.Start({driver, "--answer", "--port", std::to_string(b_port), "--format", "ulaw",
                                  "--filters", "0", "--duration", "40", "--timing"},
                                 rig.EnvFor(rig.b), dir.file("b.out"), dir.file("b.err")));
    const std::string port = rig.b.proc.WaitLine("PORT ", 30);
    ASSERT_NE(port, "\x01") << rig.Tails();
    Relay relay;
    ASSERT_TRUE(relay.Start(dir.path(), atoi(port.c_str()), relay_opts)) << relay.proc.Err();
    ASSERT_GT(relay.mono0, 0);
    ASSERT_TRUE(rig.a.proc.Start({driver, "--port", std::to_string(zvcall::FreePort()), "--dial",
                                  "127.0.0.1:" + std::to_string(relay.port) + "/200", "--format", "ulaw",
                                  "--filters", "0", "--hangup-after", "11", "--duration", "40"},
                                 rig.EnvFor(rig.a), dir.file("a.out"), dir.file("a.err")));
    ASSERT_TRUE(rig.Finish(60)) << rig.Tails();
    if (const char* keep = getenv("CALLTEST_KEEP")) zvtest::RunProcess({"/bin/cp", "-r", dir.path(), keep});
    ASSERT_EQ(rig.b.proc.exit_code(), 0) << rig.Tails();

    double marked = -1;
    *p = PlayedFrames(zvtest::ReadFile(dir.file("relay.log")), relay.mono0, rig.b.proc.Out(), rig.b.Heard(), rate,
                      from_s, &marked, mark);
    if (b_out) *b_out = rig.b.proc.Out();
    ASSERT_GT(marked, 0) << "no " << mark << " event from the relay";
    printf("%s %.2f s into the relay's run: %ld speaking frames sent from %.1f s after, "
           "%ld played, delay median %ld ms (min %ld, max %ld)\n",
           mark.c_str(), marked, p->frames, from_s, p->played, p->Median(), p->Min(), p->Max());
}

// A queue on the path that is slow while the voice starts and then drains in
// order (a busy uplink, a machine too busy to read its socket): the relay
// holds the first 2 s of a's voice to b, then lets it go in a burst.
// Returns the frames b's buffer dropped to shrink (a frame of voice each).
long SlowStartCall(int hold_ms, double from_s, Playout* p) {
    printf("queue %d ms for 2 s: ", hold_ms);
    std::string b_out;
    SpeechCall({"--seed", "7", "--spell", "c2s:2:" + std::to_string(hold_ms), "--log-payload"}, "drained", from_s, p,
               &b_out);
    const long shrunk = static_cast<long>(zvcall::Count(b_out, "SJB: sjbGet: Drop: Dropping SM packet"));
    printf("b's buffer dropped %ld frames to shrink\n", shrunk);
    return shrunk;
}

// The playout catches up with the stream once the queue has drained: from
// 500 ms after the drain on, nearly every frame is played, no later than on
// a clean path. Seen: every frame played, at the clean path's delay within
// 5 ms, for each hold; while the buffer refused the voice it had fallen
// behind, 2 of 280, 0 of 271 and 0 of 229 were played (the rest concealed).
//
// A loaded machine stalls the relay or b's engine now and then: the frames
// behind the stall arrive together, b's buffer grows to hold them, and then
// gives the delay back by dropping a frame every 700 ms, as it should (at
// load 20 on 8 cores the clean call dropped 0 to 7, and played 288 to 295 of
// 295, every frame but those and one or two after a concealed gap). Each
// call is judged with the frames its buffer dropped so.
TEST(CallRelay, VoiceCatchesUpAfterASlowStart) {
    Playout clean;
    const long clean_shrunk = SlowStartCall(0, 0.5, &clean);
    ASSERT_GT(clean.frames, 100);
    EXPECT_GE(clean.played + clean_shrunk, clean.frames * 98 / 100);
    EXPECT_LE(clean_shrunk, clean.frames / 20) << "a buffer that shrinks that much holds no steady length";
    const long limit = clean.Median() + 100;
    for (int hold : {400, 600, 1500}) {
        SCOPED_TRACE(hold);
        Playout p;
        const long shrunk = SlowStartCall(hold, 0.5, &p);
        ASSERT_GT(p.frames, 100);
        const long on_time = p.Within(limit);
        printf("queue %d ms: %ld of %ld frames played within %ld ms (%.1f %%)\n", hold, on_time, p.frames, limit,
               100.0 * on_time / p.frames);
        EXPECT_GE(on_time + shrunk, p.frames * 95 / 100);
    }
}

// a's voice pauses for 0.4 s (silence suppression, hold, a stall on the
// path), and during the pause mini frames with a's call number, stamped
// 500 ms ahead of its stream, reach b from a's address, as anyone on the path
// can send them. Two of them 0.22 s apart move nothing: the speech after the
// pause plays as after the pause alone. Ten 30 ms apart are a run long
// enough to move b's playout onto them; the real voice, late behind it,
// brings it back, and from a second after the pause on the speech plays.
// Seen before the buffer judged such moves on runs of voice: with the two
// frames, none of the speech after the pause played (every frame late behind
// a playout moved to the forged time).
TEST(CallRelay, VoiceComesBackAfterAPauseWithForgedFrames) {
    const std::vector<std::string> pause = {"--seed", "7", "--pause", "c2s:3:0.4", "--log-payload"};
    Playout alone;
    SpeechCall(pause, "resumed", 0.5, &alone);
    // Seen: 98-100 % played, with the two frames or without; with ten 99-100 %.
    ASSERT_GT(alone.frames, 100);
    EXPECT_GE(alone.played, alone.frames * 95 / 100);
    const long limit = alone.Median() + 100;
    struct Case {
        const char* forge;
        double from_s;  // after the pause
    } cases[] = {{"c2s:50:2:220:500", 0.5}, {"c2s:50:10:30:500", 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.forge);
        std::vector<std::string> forged = pause;
        forged.insert(forged.end(), {"--forge", c.forge});
        Playout p;
        std::string b_out;
        SpeechCall(forged, "resumed", c.from_s, &p, &b_out);
        ASSERT_GT(p.frames, 100);
        const long on_time = p.Within(limit);
        printf("pause with forged frames %s: %ld of %ld frames played within %ld ms (%.1f %%), the pause alone %ld of"
               " %ld; b moved its playout %zu times\n",
               c.forge, on_time, p.frames, limit, 100.0 * on_time / p.frames, alone.Within(limit), alone.frames,
               zvcall::Count(b_out, "SJB: sjbPut: Playout "));
        EXPECT_GE(on_time, p.frames * 95 / 100);
    }
}

}  // namespace

namespace {

// a speaks, its voice pauses before it hangs up (its mini frames lost on the
// path), and during the pause mini frames with its call number stamped
// behind its stream reach b from its address. How long after a's HANGUP left
// the relay b's engine reported the call ended (ms); -1 when it did not.
long HangUpDelay(const std::vector<std::string>& relay_opts, std::string* b_out_copy) {
    zvtest::TempDir dir;
    CallRig rig(dir.path());
    const int rate = 8000;
    const std::vector<short> speech = zvcall::Speech(dir.path(), "s", "Nine bright kites fly over the hill", rate);
    if (speech.empty()) {
        ADD_FAILURE() << "no speech";
        return -1;
    }
    std::vector<short> mic(static_cast<size_t>(rate / 2), 0);
    mic.insert(mic.end(), speech.begin(), speech.end());
    CallRig::WriteMic(rig.a, mic);
    if (!rig.StartAudio()) {
        ADD_FAILURE() << rig.audio().error();
        return -1;
    }
    const std::string driver = zvtest::BinaryPath("tests/engine_driver");
    if (!rig.b.proc.Start({driver, "--answer", "--port", std::to_string(zvcall::FreePort()), "--format", "ulaw",
                           "--filters", "0", "--duration", "40"},
                          rig.EnvFor(rig.b), dir.file("b.out"), dir.file("b.err"))) {
        ADD_FAILURE() << "b did not start";
        return -1;
    }
    const std::string port = rig.b.proc.WaitLine("PORT ", 30);
    if (port == "\x01") {
        ADD_FAILURE() << rig.Tails();
        return -1;
    }
    Relay relay;
    if (!relay.Start(dir.path(), atoi(port.c_str()), relay_opts) || relay.mono0 <= 0) {
        ADD_FAILURE() << relay.proc.Err();
        return -1;
    }
    if (!rig.a.proc.Start({driver, "--port", std::to_string(zvcall::FreePort()), "--dial",
                           "127.0.0.1:" + std::to_string(relay.port) + "/200", "--format", "ulaw", "--filters", "0",
                           "--hangup-after", "8", "--duration", "40"},
                          rig.EnvFor(rig.a), dir.file("a.out"), dir.file("a.err"))) {
        ADD_FAILURE() << "a did not start";
        return -1;
    }
    if (!rig.Finish(60)) {
        ADD_FAILURE() << rig.Tails();
        return -1;
    }
    if (const char* keep = getenv("CALLTEST_KEEP")) zvtest::RunProcess({"/bin/cp", "-r", dir.path(), keep});
    const std::string b_out = rig.b.proc.Out();
    if (b_out_copy) *b_out_copy = b_out;
    EXPECT_FALSE(zvcall::Lines(b_out, "TEXT subtype=1 Call disconnected by remote").empty()) << rig.Tails();
    double hangup_out = -1;
    for (const std::string& l : zvcall::Lines(zvtest::ReadFile(dir.file("relay.log")), "{")) {
        if (JsonString(l, "dir") == "c2s" && JsonString(l, "type") == "IAX" && JsonString(l, "sub") == "HANGUP" &&
            JsonString(l, "fate") == "pass") {
            hangup_out = JsonNumber(l, "out");
            break;
        }
    }
    const std::vector<std::string> ended = zvcall::Lines(b_out, "ENDED ");
    if (hangup_out < 0 || ended.empty()) {
        ADD_FAILURE() << "no HANGUP through the relay or no end at b\n" << rig.Tails();
        return -1;
    }
    const double ended_ms = static_cast<double>(atoll(ended.back().c_str() + ended.back().find("us=") + 3)) / 1000;
    return static_cast<long>(ended_ms - (relay.mono0 + hangup_out) * 1000);
}

// The pause covers a's hang-up (8 s into the call); the forged frames come
// from 0.1 s into it, when a's stream is 5.5 s old. Ten 20 ms frames 30 ms apart, 1 or 2 s behind, are a
// run that moves b's playout back to them (through a standard server's
// echo, ten 2 s behind held the end of the call 2032 ms against 70 ms for
// the pause alone); 5 s behind, the receive layer drops them. None may
// hold the hang-up more than 100 ms beyond the pause alone: signalling does
// not wait for a playout that frames which are not the far end's moved.
TEST(CallRelay, ForgedStaleFramesDoNotHoldTheHangUp) {
    const std::vector<std::string> pause = {"--seed", "7", "--pause", "c2s:5.5:10"};
    const long alone = HangUpDelay(pause, nullptr);
    printf("pause alone: the call ended at b %ld ms after a's HANGUP left the relay\n", alone);
    ASSERT_GE(alone, 0);
    for (const char* forge : {"c2s:100:10:30:-1000", "c2s:100:10:30:-2000", "c2s:100:10:30:-5000"}) {
        SCOPED_TRACE(forge);
        std::vector<std::string> opts = pause;
        opts.insert(opts.end(), {"--forge", forge});
        std::string b_out;
        const long d = HangUpDelay(opts, &b_out);
        printf("forged %s: ended %ld ms after the HANGUP (the pause alone %ld); b moved its playout %zu times\n",
               forge, d, alone, zvcall::Count(b_out, "SJB: sjbPut: Playout "));
        ASSERT_GE(d, 0);
        EXPECT_LE(d, alone + 100);
    }
}

// a's voice to b gets 0.4 s slower for 3 s from 1 s into its stream (a queue
// on the path, which then drains in order): b's playout moves back to the
// stream as it slows, and on again when the queue drains. Meanwhile mini
// frames with a's call number, stamped 200 ms ahead of a's stream, reach b
// from a's address every 250 ms for 6.5 s, as anyone on the path can send
// them. They move nothing: b moves its playout as often as for the spell
// alone, and plays what a sent as it does then. (When one frame where the
// old playout would be moved it forward after a move back, each forged frame
// jumped b's playout on and the late voice brought it back: 19 to 32 of 36
// segments came back through a standard server's echo, with 6 to 19 moves
// each way.)
TEST(CallRelay, ForgedFramesAfterAMoveBackMoveNothing) {
    const std::vector<std::string> spell = {"--seed", "7", "--spell", "c2s:3:400:1"};
    NetstatSummary a, b;
    SpeechResult alone_r;
    const AgainstSent alone = CallUntilSpoken(spell, CallOptions(), VOIP_FORMAT_ULAW, &a, &b, &alone_r);
    const long alone_missed = SegmentsMissed(alone.found, alone.segments);
    std::vector<std::string> forged = spell;
    forged.insert(forged.end(), {"--forge-at", "c2s:1.5:26:250:200"});
    SpeechResult r;
    const AgainstSent j = CallUntilSpoken(forged, CallOptions(), VOIP_FORMAT_ULAW, &a, &b, &r);
    const long missed = SegmentsMissed(j.found, j.segments);
    const size_t forged_sent = zvcall::Count(r.relay_log, "\"ev\": \"forged\"");
    const size_t alone_moves = zvcall::Count(alone_r.b_out, "SJB: sjbPut: Playout ");
    const size_t moves = zvcall::Count(r.b_out, "SJB: sjbPut: Playout ");
    printf("spell alone: %ld of %ld segments missed, b moved its playout %zu times; with %zu forged frames: %ld of"
           " %ld missed, %zu moves\n",
           alone_missed, alone.segments, alone_moves, forged_sent, missed, j.segments, moves);
    // Forged frames through the spell and more than a second past its drain
    // (the call may end before all 26 have gone: its length follows a's
    // sentence, 19 or more were sent in every run seen).
    EXPECT_GE(forged_sent, 16u);
    // They move nothing: b moves its playout back and on again as for the
    // spell alone.
    EXPECT_EQ(moves, alone_moves);
    // And they cost no voice beyond the spell's. Where the spell's own moves
    // fall against the sentence's 200 ms segments is the machine's timing:
    // alone it misses one of the ten in about one call in twenty, so either
    // call may miss one more than the other.
    EXPECT_LE(missed, alone_missed + 1);
}

// Voice frames of a's sent twice, the copy 30 ms after it (as a standard
// server's echo did with 10 % and 20 % of them: 23 and 25 of 27 segments
// came back, 27 without the copies): b plays each frame once, so the call
// sounds as it does without the copies, with jitter or without, and no copy
// lengthens the buffer into a catch-up (the call without copies is the
// reference; it is the clean path's test to judge it). A loaded machine can
// stall a sender (its timestamps jump, and b catches up with it): a call
// with copies that falls short is tried once more.
TEST(CallRelay, DuplicatedVoicePlaysOnce) {
    for (const char* jitter : {"0", "60"}) {
        SCOPED_TRACE(std::string("jitter ") + jitter);
        double reference = 0;
        for (const char* dup : {"0", "5", "20"}) {
            SCOPED_TRACE(std::string(dup) + " % duplicated");
            double found = 0;
            size_t moves = 0;
            for (int attempt = 0; attempt < 2; ++attempt) {
                NetstatSummary a, b;
                double silent = 1;
                SpeechResult r;
                RunImpairedCall({"--seed", "7", "--jitter", jitter, "--dup", dup, "--dup-gap", "30", "--dirs", "c2s"},
                                &a, &b, &silent, &found, CallOptions(), &r);
                moves = zvcall::Count(r.b_out, "SJB: sjbPut: Playout ");
                printf("jitter %s ms, %s %% duplicated: found=%.3f exact=%.3f silent=%.3f, b dropped %ld, moved %zu\n",
                       jitter, dup, found, r.exact, silent, b.max_dropped, moves);
                if (std::string(dup) == "0" || (moves == 0 && found >= reference - 0.1)) break;
            }
            if (std::string(dup) == "0") {
                reference = found;
                continue;
            }
            EXPECT_EQ(moves, 0u);
            EXPECT_GE(found, reference - 0.1);
        }
    }
}

}  // namespace
