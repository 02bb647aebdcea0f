// The voice pacer against simulated devices and processing-thread passes:
// frames leave one per frame duration whatever block size the device
// delivers, never two in one pass, and a stalled or fast device cannot grow
// the backlog beyond its limit.
#include "engine/audio/voip_voice_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

struct Device {
    const char* name;
    int block;             // samples per device block
    double block_ms;       // device time per block (block_ms < 40 for 40 ms: a fast clock)
    double stall_at_ms;    // the processing thread stops once for stall_ms (-1: never)
    double stall_ms;
};

struct Result {
    std::vector<long long> sent_us;  // send times
    std::vector<short> first;        // first sample of each frame sent
    int max_held = 0;
    long dropped = 0;
    long pushed_frames = 0;
};

// 10 s at 8000 Hz, 160-sample frames; passes 10 ms apart plus 0-3 ms of
// scheduling delay; each pass takes what the device delivered since the last.
Result Simulate(const Device& d) {
    VoicePacer p;
    p.Reset();
    p.Configure(160, 8000, 120);
    Result r;
    unsigned seed = 12345;
    long long now = 0, next_block = 0;
    short counter = 0;
    bool stalled = false;
    std::vector<short> block(static_cast<size_t>(d.block));
    while (now < 10000000) {
        // The pass: everything delivered so far, then at most one frame.
        while (next_block <= now) {
            for (int i = 0; i < d.block; ++i) block[static_cast<size_t>(i)] = i % 160 == 0 ? counter++ : 0;
            p.Push(block.data(), d.block, now);
            r.pushed_frames += d.block / 160;
            next_block += static_cast<long long>(d.block_ms * 1000);
        }
        r.max_held = std::max(r.max_held, p.held());
        if (const short* f = p.Next(now)) {
            r.sent_us.push_back(now);
            r.first.push_back(f[0]);
        }
        seed = seed * 1103515245 + 12345;
        now += 10000 + (seed >> 16) % 3000;
        if (!stalled && d.stall_at_ms >= 0 && now >= d.stall_at_ms * 1000) {
            stalled = true;
            now += static_cast<long long>(d.stall_ms * 1000);
        }
    }
    r.dropped = p.dropped();
    return r;
}

TEST(VoicePacer, OneFramePerFrameDurationWithABoundedBacklog) {
    const Device cases[] = {
        {"40 ms blocks", 320, 40, -1, 0},
        {"80 ms blocks", 640, 80, -1, 0},
        {"20 ms blocks", 160, 20, -1, 0},
        {"stall of 500 ms", 320, 40, 3000, 500},
        {"device clock 2 % fast", 320, 39.2, -1, 0},
    };
    for (const Device& d : cases) {
        SCOPED_TRACE(d.name);
        const Result r = Simulate(d);
        ASSERT_GT(r.sent_us.size(), 400u);
        // Never two frames within a few ms, and 10 frames take at least nine
        // frame durations (one frame of credit after a late pass).
        long long min_gap = 1 << 30;
        for (size_t i = 1; i < r.sent_us.size(); ++i) min_gap = std::min(min_gap, r.sent_us[i] - r.sent_us[i - 1]);
        EXPECT_GE(min_gap, 9000);
        for (size_t i = 10; i < r.sent_us.size(); ++i)
            ASSERT_GE(r.sent_us[i] - r.sent_us[i - 10], 180000) << "at frame " << i;
        // Frames leave in capture order; what is dropped is the oldest.
        for (size_t i = 1; i < r.first.size(); ++i) ASSERT_GT(r.first[i], r.first[i - 1]);
        // The backlog stays within the 120 ms limit.
        EXPECT_LE(r.max_held, 960);
        const bool lossless = d.stall_at_ms < 0 && d.block_ms * 1000 >= d.block * 125;
        if (lossless) {
            EXPECT_EQ(r.dropped, 0);
            // Everything captured went out, but for what waits at the end.
            EXPECT_GE(static_cast<long>(r.sent_us.size()), r.pushed_frames - 6);
        } else {
            EXPECT_GT(r.dropped, 0);
        }
    }
}

TEST(VoicePacer, NothingLeavesBeforeAWholeFrameOrAfterAReset) {
    VoicePacer p;
    p.Reset();
    p.Configure(240, 8000, 100);  // a 30 ms frame (iLBC)
    std::vector<short> s(200, 1);
    p.Push(s.data(), 200, 0);
    EXPECT_EQ(p.Next(0), nullptr);
    p.Push(s.data(), 200, 1000);
    EXPECT_NE(p.Next(1000), nullptr);
    EXPECT_EQ(p.waited_us(), 1000);       // its first sample came at 0
    EXPECT_EQ(p.held(), 160);
    p.Push(s.data(), 200, 2000);
    EXPECT_EQ(p.Next(2000), nullptr);     // its turn comes 30 ms after the first
    EXPECT_NE(p.Next(31000), nullptr);
    EXPECT_EQ(p.waited_us(), 1000 + 30000);  // pushed at 1000
    EXPECT_EQ(p.sent(), 2);
    p.Reset();
    EXPECT_EQ(p.held(), 0);
    EXPECT_EQ(p.Next(100000), nullptr);
    p.Configure(160, 8000, 100);          // a new frame size drops what was held
    p.Push(s.data(), 200, 100000);
    p.Configure(320, 16000, 100);
    EXPECT_EQ(p.held(), 0);
}

}  // namespace
