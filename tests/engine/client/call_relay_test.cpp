// A call between two engines through the seeded lossy, jittery, reordering
// relay, with audio on the virtual sound card: the call survives, the far
// speaker keeps playing (concealment fills what was lost), the hang-up
// arrives, and the jitter buffer's figures show the impairment.
#include "tests/engine/client/call_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

using zvcall::CallRig;

struct Relay {
    zvcall::Process proc;
    int port = -1;

    bool Start(const std::string& dir, int upstream_port, const std::vector<std::string>& opts) {
        std::vector<std::string> argv = {"/usr/bin/python3",
                                         zvtest::SourcePath("tests/engine/iax2/udp_relay.py"),
                                         "--upstream", "127.0.0.1:" + std::to_string(upstream_port),
                                         "--timeout", "60", "--log", dir + "/relay.log"};
        argv.insert(argv.end(), opts.begin(), opts.end());
        if (!proc.Start(argv, {}, dir + "/relay.out", dir + "/relay.err")) return false;
        const std::string line = proc.WaitLine("{\"ev\": \"listen\"", 20);
        if (line == "\x01") return false;
        const size_t at = line.find("\"port\": ");
        if (at == std::string::npos) return false;
        port = atoi(line.c_str() + at + 8);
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

// One call per case: the relay between a (caller) and b (callee).
void RunImpairedCall(const std::vector<std::string>& relay_opts, NetstatSummary* a_stats,
                     NetstatSummary* b_stats, double* silent, double* matched) {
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
    ASSERT_TRUE(rig.b.proc.Start({driver, "--answer", "--port", std::to_string(b_port), "--format",
                                  "ulaw", "--filters", "0", "--dtmf", "4", "--duration", "30"},
                                 rig.EnvFor(rig.b), dir.file("b.out"), dir.file("b.err")));
    const std::string port = rig.b.proc.WaitLine("PORT ", 30);
    ASSERT_NE(port, "\x01") << rig.Tails();
    Relay relay;
    ASSERT_TRUE(relay.Start(dir.path(), atoi(port.c_str()), relay_opts)) << relay.proc.Err();
    ASSERT_TRUE(rig.a.proc.Start({driver, "--port", std::to_string(zvcall::FreePort()), "--dial",
                                  "127.0.0.1:" + std::to_string(relay.port) + "/200", "--format",
                                  "ulaw", "--filters", "0", "--dtmf", "123", "--hangup-after", "6",
                                  "--duration", "30"},
                                 rig.EnvFor(rig.a), dir.file("a.out"), dir.file("a.err")));
    ASSERT_TRUE(rig.Finish(45)) << rig.Tails();
    EXPECT_EQ(rig.a.proc.exit_code(), 0) << rig.Tails();
    EXPECT_EQ(rig.b.proc.exit_code(), 0) << rig.Tails();

    // Signalling survived: the hang-up reached b, DTMF (reliable) both ways.
    EXPECT_FALSE(zvcall::Lines(rig.b.proc.Out(), "TEXT subtype=1 Call disconnected by remote").empty())
        << rig.Tails();
    const std::string dtmf = "TEXT subtype=1 Unknown event: 5 for call 0";
    EXPECT_EQ(zvcall::Lines(rig.b.proc.Out(), dtmf).size(), 3u) << rig.Tails();
    EXPECT_EQ(zvcall::Lines(rig.a.proc.Out(), dtmf).size(), 1u) << rig.Tails();

    // Output kept flowing: b's speaker ran for the whole call.
    const std::vector<short> heard = rig.b.Heard();
    if (const char* keep = getenv("CALLTEST_KEEP"))
        zvtest::RunProcess({"/bin/cp", "-r", dir.path(), keep});
    EXPECT_GT(heard.size(), static_cast<size_t>(5.5 * rate)) << rig.Tails();
    const zvcall::Match m = zvcall::Align(speech, heard, static_cast<long>((lead + 1.5) * rate));
    *silent = SilentShare(speech, heard, m.lag, rate);
    double mean = 0;
    *matched = zvcall::SegmentsMatched(speech, heard, m.lag, rate, rate / 5, 0.5, &mean);
    *a_stats = Netstats(rig.a.proc.Out());
    *b_stats = Netstats(rig.b.proc.Out());
    printf("ncc=%.3f segments matched=%.3f (mean %.3f) silent=%.3f | b: netstats=%ld jitter=%ld ooo=%ld dropped=%ld"
           " | a: jitter=%ld ooo=%ld dropped=%ld\n",
           m.ncc, *matched, mean, *silent, b_stats->count, b_stats->max_jitter, b_stats->max_ooo,
           b_stats->max_dropped, a_stats->max_jitter, a_stats->max_ooo, a_stats->max_dropped);
}

TEST(CallRelay, CleanPathKeepsEveryFrame) {
    NetstatSummary a, b;
    double silent = 1, matched = 0;
    RunImpairedCall({"--seed", "7"}, &a, &b, &silent, &matched);
    EXPECT_GE(b.count, 1);
    // Nothing reordered; the buffer may drop a frame or two as it shrinks
    // towards what the (python) relay's own delay needs.
    EXPECT_EQ(b.max_ooo, 0);
    EXPECT_LE(b.max_dropped, 2);
    EXPECT_LT(silent, 0.03);
    EXPECT_EQ(matched, 1.0);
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
