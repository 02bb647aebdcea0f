// The jitter buffer, driven by a fake clock, a settable output level and a
// seeded network model.
#include "engine/client/sjb.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

long gNow = 0;
long FakeClock() { return gNow; }

std::map<intptr_t, int> gReleased;  // frame id -> times released
void Release(void* frame) { ++gReleased[reinterpret_cast<intptr_t>(frame)]; }

void* F(intptr_t id) { return reinterpret_cast<void*>(id); }
intptr_t Id(void* frame) { return reinterpret_cast<intptr_t>(frame); }

class Sjb : public ::testing::Test {
protected:
    void SetUp() override {
        gNow = 5000;  // buffers measure from their creation, not from 0
        gReleased.clear();
        sjbSetClock(&FakeClock);
        jb = Make();
    }
    void TearDown() override {
        sjbDestroy(jb);
        sjbSetClock(nullptr);
    }
    // The values the IAX2 layer gives every buffer.
    SyncedJb* Make() { return sjbCreate(100, 200, 30, &level, 60, 25, 700, 10, 20, &Release, -1, 10); }

    struct Got {
        int result;
        intptr_t id;
        long length;
    };
    Got Get() {
        void* frame = nullptr;
        long length = -1;
        int r = sjbGet(jb, &frame, &length);
        return {r, Id(frame), length};
    }
    SyncedJbStats Stats() {
        SyncedJbStats s{};
        EXPECT_EQ(1, sjbGetStats(jb, &s));
        return s;
    }
    // Exactly n results, none of them "nothing".
    std::vector<Got> GetN(int n) {
        std::vector<Got> out;
        for (int i = 0; i < n; ++i) {
            out.push_back(Get());
            EXPECT_NE(SJB_NOTHING, out.back().result) << "get " << i;
        }
        return out;
    }
    // Takes results until the buffer has nothing to give at this moment.
    std::vector<Got> Drain(int limit = 100) {
        std::vector<Got> out;
        for (int i = 0; i < limit; ++i) {
            Got g = Get();
            if (g.result == SJB_NOTHING) return out;
            out.push_back(g);
        }
        ADD_FAILURE() << "sjbGet never ran dry";
        return out;
    }

    std::atomic<int> level{0};
    SyncedJb* jb = nullptr;
};

TEST_F(Sjb, NewBufferIsPausedAndEmpty) {
    SyncedJbStats s = Stats();
    EXPECT_EQ(0, jb->active);
    EXPECT_EQ(0, s.jitter);
    EXPECT_EQ(0, s.length);
    EXPECT_EQ(-1, s.lastPutVoiceTs);
    EXPECT_EQ(-1, s.lastPlayedTs);
    EXPECT_EQ(-1, s.shrinkStart);
    EXPECT_EQ(0, s.nodes);
    EXPECT_EQ(30, jb->nodesAllocated);
    EXPECT_EQ(SJB_NOTHING, Get().result);
}

TEST_F(Sjb, OutOfOrderVoiceComesOutInOrder) {
    sjbSetActive(jb, 1);
    EXPECT_EQ(1, sjbPut(jb, F(1), SJB_VOICE, 0, 20));
    EXPECT_EQ(1, sjbPut(jb, F(3), SJB_VOICE, 40, 20));
    EXPECT_EQ(1, sjbPut(jb, F(2), SJB_VOICE, 20, 20));
    EXPECT_EQ(1, Stats().outOfOrder);
    EXPECT_EQ(60, Stats().length);

    // 60 ms queued is below the 100 ms fill target: nothing until 300 ms
    // have passed since the first voice.
    zvtest::FdCapture out;
    EXPECT_EQ(SJB_NOTHING, Get().result);
    gNow += 299;
    EXPECT_EQ(SJB_NOTHING, Get().result);
    EXPECT_EQ("SJB: sjbGet: Initial fill, returning nothing\n"
              "SJB: sjbGet: Initial fill, returning nothing\n",
              out.Stop());
    gNow += 1;
    std::vector<Got> got = GetN(4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(SJB_FRAME, got[i].result);
        EXPECT_EQ(i + 1, got[i].id);
        EXPECT_EQ(20, got[i].length);
    }
    EXPECT_EQ(SJB_INTERPOLATE, got[3].result) << "playout goes on past the last frame";
    EXPECT_EQ(60, Stats().lastPlayedTs);
    EXPECT_TRUE(gReleased.empty());
}

TEST_F(Sjb, StatisticsFollowTheTwoAverages) {
    sjbSetActive(jb, 1);
    sjbPut(jb, F(1), SJB_VOICE, 0, 20);
    sjbPut(jb, F(2), SJB_VOICE, 20, 20);
    sjbPut(jb, F(3), SJB_VOICE, 40, 20);
    SyncedJbStats s = Stats();
    EXPECT_EQ(60, s.jitter) << "upper average rose with the length, lower is 0";
    EXPECT_EQ(60, s.length);
    EXPECT_EQ(0, s.flags) << "not longer than the jitter";
    gNow += 300;
    ASSERT_EQ(1, Get().id);
    // The frame played has left the buffer: 40 ms are held. Lower average:
    // (40 + 0 * 24) / 25, rounded up, = 2; the jitter of 58 is not below 40.
    s = Stats();
    EXPECT_EQ(58, s.jitter);
    EXPECT_EQ(40, s.length);
    EXPECT_EQ(40, s.lastPutVoiceTs);
    EXPECT_EQ(0, s.lastPlayedTs);
    EXPECT_EQ(-1, s.shrinkStart);
    EXPECT_EQ(2, s.nodes);
    EXPECT_EQ(0, s.flags);
    // A put below the upper average pulls it down by 1/25 of the difference.
    sjbPut(jb, F(4), SJB_EVENT, 50, 0);  // length 40: upper (40 + 60 * 24) / 25 = 59
    EXPECT_EQ(57, Stats().jitter);
    // The lower average rises towards a longer length, rounded up so that it
    // can reach it: (20 + 2 * 24) / 25 = 2.72 -> 3.
    gNow += 20;
    ASSERT_EQ(2, Get().id);
    s = Stats();
    EXPECT_EQ(20, s.length);
    EXPECT_EQ(56, s.jitter);
    // Voice far ahead makes the buffer longer than the jitter: shrinking
    // starts at the last played timestamp.
    sjbPut(jb, F(5), SJB_VOICE, 200, 20);  // length 180: upper 180, jitter 177
    s = Stats();
    EXPECT_EQ(180, s.length);
    EXPECT_EQ(177, s.jitter);
    EXPECT_EQ(SJB_FLAG_SHRINKING, s.flags);
    EXPECT_EQ(20, s.shrinkStart);
}

// Frames the output takes in one pass after the first count as still held
// for the lower average, so a whole device block is not read as jitter.
TEST_F(Sjb, FramesTakenTogetherAreOnePlayoutStep) {
    sjbSetActive(jb, 1);
    for (int i = 0; i < 6; ++i) sjbPut(jb, F(i + 1), SJB_VOICE, i * 20, 20);
    gNow += 300;
    // An 80 ms block in one pass: every sample reads 100 ms (80 held + 20
    // ahead, 60 + 40, 40 + 60), so the lower average goes 4, 8, 12, 16; read
    // as 100, 80, 60, 40 it would end at 13.
    GetN(4);
    EXPECT_EQ(120 - 16, Stats().jitter);
    EXPECT_EQ(40, Stats().length);
    // The next pass is a new step: nothing counted ahead.
    gNow += 80;
    GetN(1);  // 20 held: (20 + 16 * 24) / 25 -> 16.16, rounded up 17
    EXPECT_EQ(120 - 17, Stats().jitter);
}

TEST_F(Sjb, InsertionOrderWithEqualTimestamps) {
    // Paused, so everything queued comes straight out in queue order.
    sjbPut(jb, F(1), SJB_EVENT, 100, 0);
    sjbPut(jb, F(2), SJB_EVENT, 100, 0);  // newest end: after the first
    sjbPut(jb, F(3), SJB_EVENT, 50, 0);   // oldest end
    sjbPut(jb, F(4), SJB_EVENT, 50, 0);   // oldest end again: before the 50 already there
    sjbPut(jb, F(5), SJB_EVENT, 200, 0);
    sjbPut(jb, F(6), SJB_EVENT, 100, 0);  // middle: after the existing 100s
    EXPECT_EQ(1, Stats().outOfOrder);
    std::vector<Got> got = Drain();
    std::vector<intptr_t> ids;
    for (const Got& g : got) ids.push_back(g.id);
    EXPECT_EQ((std::vector<intptr_t>{4, 3, 1, 2, 6, 5}), ids);
}

TEST_F(Sjb, LateVoiceIsReleasedAndCounted) {
    sjbSetActive(jb, 1);
    for (int i = 0; i < 6; ++i) sjbPut(jb, F(i + 1), SJB_VOICE, i * 20, 20);
    GetN(6);
    ASSERT_EQ(100, Stats().lastPlayedTs);
    // Playout has not run past the newest voice: anything older than the
    // last played timestamp is late.
    EXPECT_EQ(0, sjbPut(jb, F(50), SJB_VOICE, 80, 20));
    EXPECT_EQ(1, gReleased[50]);
    EXPECT_EQ(1, Stats().dropped);
    EXPECT_EQ(1, sjbPut(jb, F(51), SJB_VOICE, 120, 20)) << "not older than the last played";
    // A copy of the frame just played is not played again.
    EXPECT_EQ(0, sjbPut(jb, F(53), SJB_VOICE, 100, 20));
    EXPECT_EQ(2, Stats().dropped);
    // Events are never late.
    EXPECT_EQ(1, sjbPut(jb, F(52), SJB_EVENT, 0, 0));
}

TEST_F(Sjb, LateVoiceWhileInterpolatingIsJudgedByTheJitter) {
    sjbSetActive(jb, 1);
    for (int i = 0; i < 6; ++i) sjbPut(jb, F(i + 1), SJB_VOICE, i * 20, 20);
    GetN(6);
    // Nothing more arrives: the playout interpolates past the newest voice.
    for (int i = 0; i < 3; ++i) ASSERT_EQ(SJB_INTERPOLATE, Get().result);
    SyncedJbStats s = Stats();
    ASSERT_EQ(160, s.lastPlayedTs);
    ASSERT_GT(s.jitter, 0);
    long j = s.jitter < 200 ? s.jitter : 200;
    // Older than the playout but within the jitter: still taken.
    EXPECT_EQ(1, sjbPut(jb, F(60), SJB_VOICE, 160 - j, 20));
    EXPECT_EQ(0, sjbPut(jb, F(61), SJB_VOICE, 160 - j - 1, 20));
    EXPECT_EQ(1, gReleased[61]);
}

TEST_F(Sjb, GapIsFilledWithInterpolation) {
    sjbSetActive(jb, 1);
    sjbPut(jb, F(1), SJB_VOICE, 0, 20);
    sjbPut(jb, F(2), SJB_VOICE, 20, 20);
    sjbPut(jb, F(3), SJB_VOICE, 100, 20);  // 120 ms queued: the fill is met at once
    std::vector<Got> got = GetN(6);
    EXPECT_EQ(1, got[0].id);
    EXPECT_EQ(2, got[1].id);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(SJB_INTERPOLATE, got[2 + i].result);
        EXPECT_EQ(0, got[2 + i].id);
        EXPECT_EQ(20, got[2 + i].length);
    }
    EXPECT_EQ(SJB_FRAME, got[5].result);
    EXPECT_EQ(3, got[5].id);
    EXPECT_EQ(100, Stats().lastPlayedTs);
}

// 30 ms frames (iLBC): a gap of three frames is three 30 ms steps, and the
// next frame is due right after them, not 30 ms later. A step outside 10 to
// 60 ms is ignored.
TEST_F(Sjb, GapOfLongerFramesIsFilledInTheirSteps) {
    sjbSetFrameLength(jb, 30);
    sjbSetFrameLength(jb, 0);
    sjbSetFrameLength(jb, 1000);
    sjbSetActive(jb, 1);
    sjbPut(jb, F(1), SJB_VOICE, 0, 30);
    sjbPut(jb, F(2), SJB_VOICE, 30, 30);
    sjbPut(jb, F(3), SJB_VOICE, 150, 30);
    std::vector<Got> got = GetN(6);
    EXPECT_EQ(2, got[1].id);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(SJB_INTERPOLATE, got[2 + i].result);
        EXPECT_EQ(30, got[2 + i].length);
    }
    EXPECT_EQ(SJB_FRAME, got[5].result);
    EXPECT_EQ(3, got[5].id);
    EXPECT_EQ(150, Stats().lastPlayedTs);
}

TEST_F(Sjb, OutputLevelGatesAnActiveBuffer) {
    sjbSetActive(jb, 1);
    for (int i = 0; i < 8; ++i) sjbPut(jb, F(i + 1), SJB_VOICE, i * 20, 20);
    sjbPut(jb, F(20), SJB_EVENT, 0, 0);
    level = 61;
    EXPECT_EQ(SJB_NOTHING, Get().result);
    EXPECT_EQ(9, Stats().nodes);
    level = 60;
    EXPECT_EQ(SJB_FRAME, Get().result);
    // A paused buffer is not paced by the output.
    sjbSetActive(jb, 0);
    level = 500;
    EXPECT_EQ(SJB_FRAME, Get().result);
}

TEST_F(Sjb, ComfortNoiseGivesSilenceStepsUntilVoiceIsDue) {
    sjbSetActive(jb, 1);
    sjbPut(jb, F(1), SJB_SILENCE, 0, 0);
    Got first = Get();
    EXPECT_EQ(SJB_FRAME, first.result);
    EXPECT_EQ(1, first.id);
    EXPECT_EQ(SJB_FLAG_IN_SILENCE, Stats().flags & SJB_FLAG_IN_SILENCE);
    for (int i = 0; i < 5; ++i) {
        Got g = Get();
        EXPECT_EQ(SJB_SILENCE_STEP, g.result);
        EXPECT_EQ(0, g.id);
        EXPECT_EQ(20, g.length);
    }
    EXPECT_EQ(80, Stats().lastPlayedTs);
    // Voice at 140: silence continues until it is within the gap allowance.
    EXPECT_EQ(1, sjbPut(jb, F(2), SJB_VOICE, 140, 20));
    std::vector<Got> got = GetN(3);
    EXPECT_EQ(SJB_SILENCE_STEP, got[0].result);
    EXPECT_EQ(SJB_SILENCE_STEP, got[1].result);
    EXPECT_EQ(SJB_FRAME, got[2].result);
    EXPECT_EQ(2, got[2].id);
    EXPECT_EQ(0, Stats().flags & SJB_FLAG_IN_SILENCE);
}

TEST_F(Sjb, EventsAreDeliveredWhenDue) {
    // Nothing played yet: an event goes out at once, even during the initial fill.
    sjbPut(jb, F(1), SJB_VOICE, 1000, 20);
    sjbPut(jb, F(2), SJB_EVENT, 900, 0);
    sjbSetActive(jb, 1);
    Got g = Get();
    EXPECT_EQ(SJB_FRAME, g.result);
    EXPECT_EQ(2, g.id);
    EXPECT_EQ(0, g.length);
    EXPECT_EQ(-1, Stats().lastPlayedTs) << "an event is not playout";

    // Once playing, an event waits until the playout has reached it.
    sjbSetActive(jb, 0);
    for (int i = 1; i < 8; ++i) sjbPut(jb, F(10 + i), SJB_VOICE, 1000 + i * 20, 20);
    sjbSetActive(jb, 1);
    gNow += 300;
    ASSERT_EQ(1, Get().id);  // plays 1000
    sjbPut(jb, F(30), SJB_EVENT, 1065, 0);
    std::vector<intptr_t> order;
    for (int i = 0; i < 20; ++i) {
        gNow += 20;
        level = 0;
        Got x = Get();  // one get per 20 ms: the output absorbs one frame each time
        if (x.result == SJB_FRAME) order.push_back(x.id);
    }
    // The event comes out once the playout has passed 1060, before 1080.
    std::vector<intptr_t> want{11, 12, 13, 30, 14, 15, 16, 17};
    EXPECT_EQ(want, order);
}

TEST_F(Sjb, OverlongBufferRefusesVoiceOnly) {
    sjbPut(jb, F(1), SJB_VOICE, 0, 20);
    sjbPut(jb, F(2), SJB_VOICE, 230, 20);
    ASSERT_EQ(250, Stats().length);
    EXPECT_EQ(0, sjbPut(jb, F(3), SJB_VOICE, 250, 20));
    EXPECT_EQ(1, gReleased[3]);
    EXPECT_EQ(0, Stats().dropped) << "refused, not late";
    EXPECT_EQ(1, sjbPut(jb, F(4), SJB_EVENT, 260, 0));
    EXPECT_EQ(1, sjbPut(jb, F(5), SJB_SILENCE, 270, 0));
    EXPECT_EQ(4, Stats().nodes);
}

TEST_F(Sjb, ActivationRestartsPlayout) {
    sjbSetActive(jb, 1);
    for (int i = 0; i < 8; ++i) sjbPut(jb, F(i + 1), SJB_VOICE, i * 20, 20);
    ASSERT_EQ(SJB_FRAME, Get().result);
    ASSERT_EQ(0, Stats().lastPlayedTs);
    sjbSetActive(jb, 1);  // no change
    EXPECT_EQ(0, Stats().lastPlayedTs);
    EXPECT_EQ(SJB_FRAME, Get().result);
    EXPECT_EQ(20, Stats().lastPlayedTs);

    sjbSetActive(jb, 0);
    EXPECT_EQ(20, Stats().lastPlayedTs);
    sjbSetActive(jb, 1);
    EXPECT_EQ(-1, Stats().lastPlayedTs);
    EXPECT_EQ(-1, jb->lastDeliveryTime);
    EXPECT_EQ(gNow - 5000, jb->firstVoiceTime) << "voice is queued";
    // Restarted: 120 ms queued meets the fill at once.
    EXPECT_EQ(3, Get().id);
}

TEST_F(Sjb, ActivationForgetsSilencePlayedWhilePaused) {
    sjbPut(jb, F(1), SJB_SILENCE, 0, 0);
    ASSERT_EQ(SJB_FRAME, Get().result);  // paused: delivered, playout marked as in silence
    sjbSetActive(jb, 1);
    EXPECT_EQ(0, Stats().flags & SJB_FLAG_IN_SILENCE);
    EXPECT_EQ(SJB_NOTHING, Get().result) << "nothing played since the restart: no silence steps";
}

TEST_F(Sjb, PausedBufferDoesNotInterpolate) {
    for (int i = 0; i < 6; ++i) sjbPut(jb, F(i + 1), SJB_VOICE, i * 20, 20);
    sjbPut(jb, F(9), SJB_VOICE, 400, 20);
    std::vector<Got> got = Drain();
    ASSERT_EQ(7u, got.size());
    for (const Got& g : got) EXPECT_EQ(SJB_FRAME, g.result);
    EXPECT_EQ(9, got.back().id);
}

TEST_F(Sjb, StepsStopWhenTheOutputNeverFills) {
    // Audio stopped: the output level stays at 0 while the call is selected.
    // sjbGet must run dry so the engine pass can end.
    sjbSetActive(jb, 1);
    for (int i = 0; i < 6; ++i) sjbPut(jb, F(i + 1), SJB_VOICE, i * 20, 20);
    int results[4] = {0, 0, 0, 0};
    int calls = 0;
    for (; calls < 100000; ++calls) {
        Got g = Get();
        if (g.result == SJB_NOTHING) break;
        ++results[g.result];
    }
    ASSERT_LT(calls, 100000) << "sjbGet kept returning steps";
    EXPECT_EQ(6, results[SJB_FRAME]);
    EXPECT_GT(results[SJB_INTERPOLATE], 0);
    EXPECT_LE(results[SJB_INTERPOLATE], 60);
    // Wall-clock time lets it step on, one frame length at a time.
    gNow += 40;
    EXPECT_EQ(2u, Drain().size());

    // The same for comfort noise.
    sjbPut(jb, F(7), SJB_SILENCE, Stats().lastPlayedTs + 20, 0);
    int steps = static_cast<int>(Drain(100000).size());
    EXPECT_LE(steps, 60);
}

TEST_F(Sjb, NodePoolGrowsToItsCap) {
    for (int i = 0; i < SJB_MAX_NODES; ++i) ASSERT_EQ(1, sjbPut(jb, F(i + 1), SJB_EVENT, i, 0));
    EXPECT_EQ(SJB_MAX_NODES, jb->nodesAllocated);
    EXPECT_EQ(0, sjbPut(jb, F(5000), SJB_EVENT, 5000, 0));
    EXPECT_EQ(0, sjbPut(jb, F(5001), SJB_VOICE, 5000, 20));
    EXPECT_EQ(1, gReleased[5000]);
    EXPECT_EQ(1, gReleased[5001]);
    EXPECT_EQ(SJB_MAX_NODES, jb->nodesAllocated);
    EXPECT_EQ(SJB_MAX_NODES, Stats().nodes);
    // Taking one out makes room again without allocating.
    ASSERT_EQ(SJB_FRAME, Get().result);
    EXPECT_EQ(1, sjbPut(jb, F(5002), SJB_EVENT, 5002, 0));
    EXPECT_EQ(SJB_MAX_NODES, jb->nodesAllocated);
}

TEST_F(Sjb, DestroyReleasesEveryQueuedFrameOnce) {
    for (int i = 0; i < 45; ++i) sjbPut(jb, F(i + 1), i % 3 ? SJB_VOICE : SJB_EVENT, i * 5, 5);
    EXPECT_EQ(50, jb->nodesAllocated) << "grown twice by 10";
    sjbDestroy(jb);
    jb = nullptr;
    EXPECT_EQ(45u, gReleased.size());
    for (const auto& kv : gReleased) EXPECT_EQ(1, kv.second) << kv.first;
}

// Random operations against the buffer's own invariants: the queue stays a
// consistent list in timestamp order, the pool never passes its cap, every
// frame leaves exactly once (delivered, released or at destruction), and a
// burst of gets always runs dry.
// A far end whose stamps run behind our clock talks, sends comfort noise,
// is quiet for 20 s and talks again: what the path needed over the last
// seconds is read from its frames alone (none arrived in the pause), and
// every frame of both spells plays.
TEST_F(Sjb, VoiceAfterALongComfortNoisePausePlays) {
    sjbSetActive(jb, 1);
    long played = 0, sent = 0;
    intptr_t id = 100;
    // Frames of 20 ms stamped k * 20, arriving 240 ms after their stamp.
    for (long t = 0; t < 26000; t += 10) {
        gNow = 5000 + t;
        level = std::max(0, level.load() - 10);
        if (t >= 240 && t % 20 == 0) {
            const long ts = t - 240;
            const bool talking = ts < 2000 || (ts >= 22000 && ts < 24000);
            if (talking) {
                ++sent;
                sjbPut(jb, F(id++), SJB_VOICE, ts, 20);
            } else if (ts == 2000) {
                sjbPut(jb, F(1), SJB_SILENCE, ts, 0);
            }
        }
        for (Got g; (g = Get()).result != SJB_NOTHING;) {
            if (g.result == SJB_FRAME && g.id >= 100) ++played;
            level += static_cast<int>(g.result == SJB_FRAME ? g.length : 20);
        }
    }
    EXPECT_EQ(played, sent);
}

TEST_F(Sjb, RandomOperationsKeepTheQueueSound) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        sjbDestroy(jb);
        gReleased.clear();
        jb = Make();
        std::mt19937 rng(seed);
        std::map<intptr_t, int> delivered;
        intptr_t nextId = 1;
        long base = 0;
        for (int op = 0; op < 3000; ++op) {
            int what = std::uniform_int_distribution<int>(0, 99)(rng);
            if (what < 55) {
                int kinds[] = {SJB_VOICE, SJB_VOICE, SJB_VOICE, SJB_EVENT, SJB_SILENCE};
                int kind = kinds[std::uniform_int_distribution<int>(0, 4)(rng)];
                long ts = base + std::uniform_int_distribution<long>(-100, 300)(rng);
                if (ts < 0) ts = 0;
                sjbPut(jb, F(nextId++), kind, ts, kind == SJB_VOICE ? 20 : 0);
                base += std::uniform_int_distribution<long>(0, 25)(rng);
            } else if (what < 85) {
                int gets = 0;
                for (;;) {
                    Got g = Get();
                    if (g.result == SJB_NOTHING) break;
                    if (g.result == SJB_FRAME) ++delivered[g.id];
                    ASSERT_LT(++gets, 2000) << "seed " << seed;
                }
            } else if (what < 92) {
                gNow += std::uniform_int_distribution<long>(0, 100)(rng);
            } else if (what < 96) {
                level = std::uniform_int_distribution<int>(0, 100)(rng);
            } else {
                sjbSetActive(jb, std::uniform_int_distribution<int>(0, 1)(rng));
            }
            // The list, both ways.
            int forward = 0;
            const SyncedJbNode* prev = nullptr;
            for (const SyncedJbNode* n = jb->newest; n; n = n->older) {
                ASSERT_EQ(prev, n->newer);
                if (prev) {
                    ASSERT_LE(n->ts, prev->ts);
                }
                prev = n;
                ASSERT_LE(++forward, SJB_MAX_NODES);
            }
            ASSERT_EQ(prev, jb->oldest);
            ASSERT_EQ(forward, Stats().nodes);
            ASSERT_LE(jb->nodesAllocated, SJB_MAX_NODES);
        }
        sjbDestroy(jb);
        jb = nullptr;
        for (intptr_t id = 1; id < nextId; ++id)
            ASSERT_EQ(1, delivered[id] + gReleased[id]) << "frame " << id << " seed " << seed;
        jb = Make();
    }
}

// ---- a seeded network ------------------------------------------------------

// 20 ms voice frames sent in real time cross a network with a base delay,
// uniform jitter, loss and reordering; a simulated audio output drains one
// device block (10 ms unless set) per block of time, checked every 10 ms
// engine pass, and publishes how much is waiting.
struct Network {
    unsigned seed = 1;
    long baseDelay = 30;
    long jitter = 0;       // extra delay, uniform 0..jitter
    double loss = 0;       // probability a frame is lost
    double burst = 0;      // probability a frame waits behind the next ones
    long burstDelay = 0;
    long deviceBlock = 10;  // ms the output takes at once, a multiple of 10
    bool inOrder = false;   // a queue: no frame overtakes an earlier one
    double dup = 0;         // probability a frame arrives twice
    // The far end sends nothing from pauseFrom (ms into the run) for
    // pauseLen ms, after a comfort-noise frame when pauseCng.
    long pauseFrom = -1, pauseLen = 0;
    bool pauseCng = false;
    // Frames sent from stallFrom for stallLen ms take stallDelay ms longer.
    long stallFrom = -1, stallLen = 0, stallDelay = 0;
};

// A frame that is not the far end's (forged, or a stale copy), put when the
// run reaches `at` ms.
struct Extra {
    long at;
    long ts;
    long length = 20;
};
// Their ids, apart from the far end's frames (id = index + 1).
constexpr intptr_t kExtraId = 1 << 20;

struct Outcome {
    long sent = 0, lost = 0, delivered = 0, interpolated = 0, released = 0, inflight = 0;
    long maxGetsPerPass = 0;
    long decreasing = 0;    // delivered timestamps going backwards
    long extrasPlayed = 0;  // frames that are not the far end's delivered
    std::vector<SyncedJbStats> stats;  // one per second
    std::vector<long> lag;             // one per second: sent time - last played timestamp
    std::vector<char> played;          // per frame the far end sent
    std::string said;                  // the buffer's messages
    // Of the far end's frames sent from `from` to `until` ms into the run, the
    // share played.
    double PlayedShare(long from, long until) const {
        long n = 0, p = 0;
        for (size_t i = 0; i < played.size(); ++i) {
            long t = static_cast<long>(i) * 20;
            if (t < from || t >= until) continue;
            ++n;
            p += played[i];
        }
        return n ? static_cast<double>(p) / n : 0;
    }
    long Moves() const {
        long n = 0;
        for (size_t at = said.find("SJB: sjbPut: Playout "); at != std::string::npos;
             at = said.find("SJB: sjbPut: Playout ", at + 1))
            ++n;
        return n;
    }
    bool Moved() const { return Moves() > 0; }
};

class SjbNetwork : public Sjb {
protected:
    Outcome Simulate(const Network& net, long seconds, long jitterFrom = 0, Network later = {},
                     const std::vector<Extra>& extras = {}) {
        std::mt19937 rng(net.seed);
        std::multimap<long, long> inflight;  // arrival time -> frame index (-1 - index: comfort noise)
        Outcome run;
        zvtest::FdCapture out;
        size_t nextExtra = 0;
        long device = 0;
        long lastTs = -1;
        sjbSetActive(jb, 1);
        const long start = gNow;
        long nextSend = start;
        long index = 0;
        long lastArrival = 0;
        for (long t = 0; t < seconds * 1000; t += 10) {
            gNow = start + t;
            const Network& n = (jitterFrom && t >= jitterFrom) ? later : net;
            while (nextSend <= gNow) {
                const long sendAt = nextSend - start;
                if (n.pauseFrom >= 0 && sendAt >= n.pauseFrom && sendAt < n.pauseFrom + n.pauseLen) {
                    if (n.pauseCng && sendAt == n.pauseFrom) inflight.emplace(nextSend + n.baseDelay, -1 - index);
                    run.played.push_back(0);
                    ++index;
                    nextSend += 20;
                    continue;
                }
                ++run.sent;
                if (std::uniform_real_distribution<double>(0, 1)(rng) < n.loss) {
                    ++run.lost;
                } else {
                    long delay = n.baseDelay + std::uniform_int_distribution<long>(0, n.jitter)(rng);
                    if (std::uniform_real_distribution<double>(0, 1)(rng) < n.burst) delay += n.burstDelay;
                    if (n.stallFrom >= 0 && sendAt >= n.stallFrom && sendAt < n.stallFrom + n.stallLen)
                        delay += n.stallDelay;
                    long arrival = nextSend + delay;
                    if (n.inOrder && arrival < lastArrival) arrival = lastArrival;
                    lastArrival = arrival;
                    inflight.emplace(arrival, index);
                    if (n.dup > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < n.dup)
                        inflight.emplace(arrival + 1 + std::uniform_int_distribution<long>(0, n.jitter)(rng), index);
                }
                run.played.push_back(0);
                ++index;
                nextSend += 20;
            }
            while (!inflight.empty() && inflight.begin()->first <= gNow) {
                long i = inflight.begin()->second;
                inflight.erase(inflight.begin());
                if (i >= 0)
                    sjbPut(jb, F(i + 1), SJB_VOICE, i * 20, 20);
                else
                    sjbPut(jb, F(2 * kExtraId - 1 - i), SJB_SILENCE, (-1 - i) * 20, 0);
            }
            for (; nextExtra < extras.size() && extras[nextExtra].at <= t; ++nextExtra)
                sjbPut(jb, F(kExtraId + static_cast<intptr_t>(nextExtra)), SJB_VOICE, extras[nextExtra].ts,
                       extras[nextExtra].length);
            if (t % n.deviceBlock == 0) device = device > n.deviceBlock ? device - n.deviceBlock : 0;
            level = static_cast<int>(device);
            long gets = 0;
            for (;;) {
                void* frame = nullptr;
                long length = 0;
                int r = sjbGet(jb, &frame, &length);
                if (r == SJB_NOTHING) break;
                if (++gets > 1000) {
                    ADD_FAILURE() << "sjbGet never ran dry";
                    return run;
                }
                if (r == SJB_FRAME && Id(frame) >= kExtraId) {
                    if (Id(frame) < 2 * kExtraId) ++run.extrasPlayed;  // not comfort noise
                } else if (r == SJB_FRAME) {
                    ++run.delivered;
                    run.played[static_cast<size_t>(Id(frame) - 1)] = 1;
                    long ts = (Id(frame) - 1) * 20;
                    if (ts <= lastTs) ++run.decreasing;
                    lastTs = ts;
                } else if (r == SJB_INTERPOLATE) {
                    ++run.interpolated;
                }
                device += length;
                level = static_cast<int>(device);
            }
            if (gets > run.maxGetsPerPass) run.maxGetsPerPass = gets;
            if (t % 1000 == 990) {
                run.stats.push_back(Stats());
                run.lag.push_back(t - run.stats.back().lastPlayedTs);
            }
        }
        for (const auto& kv : gReleased)
            if (kv.first < kExtraId) run.released += kv.second;
        run.inflight = static_cast<long>(inflight.size());
        run.said = out.Stop();
        return run;
    }
};

// Nothing is dropped on a clean network. The buffer's length runs from the
// end of the frame last played: counted from that frame's start, the frame
// already at the speaker counts as held, the lower average reads it as 20 ms
// of jitter, and the buffer drops a frame of a clean stream to shrink
// towards it.
TEST_F(SjbNetwork, CleanNetworkPlaysEverythingInOrder) {
    Network net;
    Outcome r = Simulate(net, 10);
    EXPECT_EQ(0, r.decreasing);
    EXPECT_EQ(0, r.released);
    EXPECT_FALSE(r.Moved()) << r.said;
    EXPECT_GE(r.delivered, r.sent - 12) << "all but what is still queued or in flight";
    EXPECT_LE(r.interpolated, 2);
    SyncedJbStats s = Stats();
    EXPECT_EQ(0, s.dropped);
    EXPECT_EQ(0, s.outOfOrder);
    EXPECT_LE(s.jitter, 60) << "pass and frame granularity alone";
}

TEST_F(SjbNetwork, JitterEstimateFollowsTheNetwork) {
    long estimate[3];
    long jitters[3] = {0, 60, 160};
    for (int k = 0; k < 3; ++k) {
        sjbDestroy(jb);
        gReleased.clear();
        jb = Make();
        Network net;
        net.seed = 7 + static_cast<unsigned>(k);
        net.jitter = jitters[k];
        Outcome r = Simulate(net, 20);
        EXPECT_EQ(0, r.decreasing) << jitters[k];
        EXPECT_FALSE(r.Moved()) << r.said;
        // Average over the last 10 seconds.
        long sum = 0;
        for (size_t i = 10; i < r.stats.size(); ++i) sum += r.stats[i].jitter;
        estimate[k] = sum / static_cast<long>(r.stats.size() - 10);
        EXPECT_GT(r.stats.back().nodes, 0);
        printf("network jitter %ld ms: estimate %ld, dropped %ld, interpolated %ld, ooo %ld\n",
               jitters[k], estimate[k], r.stats.back().dropped, r.interpolated,
               r.stats.back().outOfOrder);
    }
    EXPECT_LT(estimate[0], estimate[1]);
    EXPECT_LT(estimate[1], estimate[2]);
    EXPECT_GE(estimate[2], 80);
}

// An output that takes 40 ms blocks (two frames per pass) swings the buffer
// by a frame more than a steady playout does; that swing is the playout's,
// not the network's. On a clean network the buffer still shrinks to what
// arrival needs, and under 60 ms of jitter it grows to cover it.
TEST_F(SjbNetwork, DeviceBlocksAreNotJitter) {
    struct Case {
        long jitter;
        long maxLength, minLength;  // bounds on the mean length over the last 10 s
        long maxJitter, minJitter;  // and on the mean jitter estimate
    } cases[] = {
        {0, 40, 0, 25, 0},
        {60, 200, 50, 200, 40},
    };
    for (const Case& c : cases) {
        sjbDestroy(jb);
        gReleased.clear();
        jb = Make();
        Network net;
        net.seed = 5;
        net.jitter = c.jitter;
        net.deviceBlock = 40;
        Outcome r = Simulate(net, 20);
        ASSERT_EQ(20u, r.stats.size());
        long length = 0, jitter = 0, maxLength = 0;
        for (size_t i = 10; i < r.stats.size(); ++i) {
            length += r.stats[i].length;
            jitter += r.stats[i].jitter;
            maxLength = std::max(maxLength, r.stats[i].length);
        }
        length /= 10;
        jitter /= 10;
        printf("network jitter %ld ms, 40 ms blocks: length %ld (max %ld), jitter %ld, interpolated %ld\n",
               c.jitter, length, maxLength, jitter, r.interpolated);
        EXPECT_LE(length, c.maxLength) << c.jitter;
        EXPECT_GE(length, c.minLength) << c.jitter;
        EXPECT_LE(jitter, c.maxJitter) << c.jitter;
        EXPECT_GE(jitter, c.minJitter) << c.jitter;
        if (!c.jitter) {
            EXPECT_LE(maxLength, 40);
        }
        EXPECT_EQ(0, r.decreasing) << c.jitter;
        EXPECT_FALSE(r.Moved()) << r.said;
        // Covering the jitter: few gaps for the far speaker.
        EXPECT_LT(r.interpolated, r.sent / 20) << c.jitter;
    }
}

TEST_F(SjbNetwork, LossIsConcealedByInterpolation) {
    Network net;
    net.seed = 42;
    net.loss = 0.05;
    Outcome r = Simulate(net, 20);
    ASSERT_GT(r.lost, 30);
    EXPECT_EQ(0, r.decreasing);
    EXPECT_FALSE(r.Moved()) << r.said;
    // Each lost frame becomes one interpolation, give or take the end of the run.
    EXPECT_NEAR(static_cast<double>(r.interpolated), static_cast<double>(r.lost), r.lost * 0.2 + 3);
    EXPECT_EQ(r.sent - r.lost, r.delivered + r.released + Stats().nodes + r.inflight)
        << "every frame is delivered, released, queued or still on the way";
}

TEST_F(SjbNetwork, ReorderedFramesAreSortedBackIn) {
    Network net;
    net.seed = 3;
    net.jitter = 60;
    net.burst = 0.1;
    net.burstDelay = 25;  // overtaken by the next frame or two
    Outcome r = Simulate(net, 20);
    SyncedJbStats s = Stats();
    EXPECT_GT(s.outOfOrder, 10);
    EXPECT_EQ(0, r.decreasing);
    EXPECT_FALSE(r.Moved()) << r.said;
    EXPECT_LT(r.released, r.sent / 20) << "most reordered frames still play";
}

TEST_F(SjbNetwork, BufferShrinksAfterAJitterSpell) {
    // Two seconds of heavy jitter grow the buffer; once the network calms
    // down, dropping brings it back toward the new, small jitter.
    Network rough;
    rough.seed = 11;
    rough.jitter = 180;
    Network calm;
    calm.seed = 11;
    Outcome r = Simulate(rough, 16, 4000, calm);
    const std::string& said = r.said;
    ASSERT_GE(r.stats.size(), 16u);
    long during = r.stats[3].length;
    long after = r.stats.back().length;
    printf("length during jitter %ld, at the end %ld; jitter %ld -> %ld\n", during,
           after, r.stats[3].jitter, r.stats.back().jitter);
    EXPECT_LT(after, during);
    EXPECT_LT(after, 80);
    EXPECT_FALSE(r.Moved()) << r.said;
    EXPECT_GT(r.stats.back().dropped, 3);
    EXPECT_NE(std::string::npos, said.find("SJB: sjbGet: Drop: Dropping SM packet and repeating sjbGet()\n"));
    // Frames accepted behind the playout (within the jitter) play late; no more.
    EXPECT_LE(r.decreasing, 3);
}

// A queue on the path holds the first 2 s of voice and then drains in order:
// the path is suddenly faster than the playout by more than the buffer may
// hold. The playout moves on to the stream within a bounded time instead of
// refusing it for the rest of the call, and plays it as late as a clean path
// does.
TEST_F(SjbNetwork, PlayoutCatchesUpAfterASlowStart) {
    Network clean;
    clean.inOrder = true;
    Outcome ref = Simulate(clean, 8);
    ASSERT_EQ(8u, ref.lag.size());
    for (long hold : {400L, 600L, 1500L}) {
        SCOPED_TRACE(hold);
        sjbDestroy(jb);
        gReleased.clear();
        jb = Make();
        Network slow = clean;
        slow.baseDelay += hold;
        Outcome r = Simulate(slow, 8, 2000, clean);
        const std::string& said = r.said;
        ASSERT_EQ(8u, r.lag.size());
        printf("held %ld ms: playout lag per second", hold);
        for (long l : r.lag) printf(" %ld", l);
        printf(" (clean %ld); delivered %ld of %ld\n", ref.lag.back(), r.delivered, r.sent);
        EXPECT_NE(std::string::npos, said.find("SJB: sjbPut: Playout ")) << said;
        // Drained by 2 s + hold; a second later the playout is back with the
        // stream, and from then on every frame plays.
        for (size_t sec = static_cast<size_t>((2000 + hold) / 1000 + 1); sec < r.lag.size(); ++sec)
            EXPECT_LE(r.lag[sec], ref.lag[sec] + 20) << "second " << sec;
        EXPECT_EQ(0, r.decreasing);
    }
}

// Forged frames stamped ahead of the stream (anyone who sees the far end's
// call number can make one) while the far end's voice pauses, or while it
// flows: what they do to the playout lasts at most a second after the pause.
// Two of them move nothing; a forged stream of 200 ms may move the playout
// onto itself, but the real voice, late for a whole run, brings it back.
// Amid the stream, frames the playout cannot take (far ahead, or late) come
// as runs that the stream's next frame ends: however many come over the
// call, a few at a time, they never add up to a move.
TEST_F(SjbNetwork, ForgedFramesAheadDoNotStrandThePlayout) {
    struct Group {
        long at;     // ms into the run
        int count;   // instants
        long gap;    // ms between them
        int together;  // frames at each, 20 ms of timestamps apart
        long offset;   // ms ahead of the stream
        bool copies = false;  // every instant repeats the first one's frames
        long length = 20;     // ms of voice each carries
    };
    struct Row {
        long pause;
        bool cng;
        std::vector<Group> groups;
        bool moves;  // whether the playout may move at all
    };
    const long from = 3000;  // into the run
    std::vector<Row> rows;
    for (long pause : {260L, 400L})
        for (bool cng : {false, true})
            for (long ahead : {250L, 500L, 900L}) {
                rows.push_back({pause, cng, {{from + 20, 2, 220, 1, ahead}}, false});
                rows.push_back({pause, cng, {{from + 20, 10, 20, 1, ahead}}, true});
                rows.push_back({pause, cng, {{from + 20, 10, 40, 1, ahead}}, true});
            }
    for (long ahead : {250L, 500L, 900L}) rows.push_back({0, false, {{from + 20, 2, 220, 1, ahead}}, false});
    // Amid the stream: one far ahead or one late every 100 ms for 2 s; ten
    // far ahead together twice, a second apart; far frames now and then
    // before a pause in which two more come.
    rows.push_back({0, false, {{from - 2500, 20, 100, 1, 500}}, false});
    rows.push_back({0, false, {{from - 2500, 20, 100, 1, -1000}}, false});
    rows.push_back({0, false, {{from - 1000, 2, 1000, 10, 500}}, false});
    rows.push_back({400, false, {{from - 2000, 20, 100, 1, 500}, {from + 20, 2, 220, 1, 500}}, false});
    // Copies of one frame are one frame's voice; two long frames are two frames.
    rows.push_back({400, false, {{from + 20, 15, 20, 1, 500, true}}, false});
    rows.push_back({400, false, {{from + 20, 2, 220, 1, 500, false, 120}}, false});
    for (const Row& row : rows) {
        std::string what = "pause " + std::to_string(row.pause) + (row.cng ? " (cng)" : "");
        std::vector<Extra> forged;
        for (const Group& g : row.groups) {
            what += ", " + std::to_string(g.count) + "x" + std::to_string(g.together) + (g.copies ? " copies" : "") +
                    " forged " + std::to_string(g.gap) + " ms apart " + std::to_string(g.offset) + " ms ahead";
            if (g.length != 20) what += " of " + std::to_string(g.length) + " ms";
            // Stamped relative to what the far end sends at that moment.
            for (int k = 0; k < g.count; ++k) {
                const long at = g.at + k * g.gap;
                const long stamp = g.copies ? g.at : at;
                for (int j = 0; j < g.together; ++j)
                    forged.push_back({at, stamp - stamp % 20 + g.offset + 20 * j, g.length});
            }
        }
        SCOPED_TRACE(what);
        sjbDestroy(jb);
        gReleased.clear();
        jb = Make();
        Network net;
        net.inOrder = true;
        if (row.pause) {
            net.pauseFrom = from;
            net.pauseLen = row.pause;
            net.pauseCng = row.cng;
        }
        Outcome r = Simulate(net, 8, 0, {}, forged);
        const double share = r.PlayedShare(from + row.pause + 1000, 7500);
        printf("%s: %.1f %% played from 1 s after, %ld moves\n", what.c_str(), 100 * share, r.Moves());
        EXPECT_GE(share, 0.95) << r.said;
        if (!row.moves) {
            EXPECT_FALSE(r.Moved()) << r.said;
        }
    }
}

// Copies of the far end's frames of 2.5 s before (stale frames, forged or
// duplicates that took the long way) every 150 ms while the playout is far
// behind the stream: they are late, not the stream, and do not keep the
// playout behind it.
TEST_F(SjbNetwork, StaleFramesDoNotHoldTheCatchUpOff) {
    Network clean;
    clean.inOrder = true;
    Outcome ref = Simulate(clean, 8);
    for (long hold : {600L, 1500L}) {
        SCOPED_TRACE(hold);
        sjbDestroy(jb);
        gReleased.clear();
        jb = Make();
        Network slow = clean;
        slow.baseDelay += hold;
        std::vector<Extra> stale;
        for (long at = 2600; at < 8000; at += 150) stale.push_back({at, at - at % 20 - 2500});
        Outcome r = Simulate(slow, 8, 2000, clean, stale);
        printf("held %ld ms, a stale frame every 150 ms: playout lag per second", hold);
        for (long l : r.lag) printf(" %ld", l);
        printf(" (clean %ld)\n", ref.lag.back());
        EXPECT_NE(std::string::npos, r.said.find("behind the voice arriving, moved on to it")) << r.said;
        for (size_t sec = static_cast<size_t>((2000 + hold) / 1000 + 1); sec < r.lag.size(); ++sec)
            EXPECT_LE(r.lag[sec], ref.lag[sec] + 20) << "second " << sec;
        EXPECT_GE(r.PlayedShare(2000 + hold + 1000, 7500), 0.95);
    }
}

// A path that gets slower by more than the buffer may hold and stays so (a
// route change, a queue that does not drain) leaves the playout ahead of
// every frame that arrives: it moves back to the stream instead of dropping
// it for the rest of the call. A queue that drains again (a stall, or a
// jittery path) is not such a path: the old frames of its burst are dropped,
// and the playout goes on with the ones that are on time.
TEST_F(SjbNetwork, PlayoutReturnsToAStreamThatArrivesLate) {
    struct Case {
        long stallLen, stallDelay;
        long jitter;
        double dup, burst;
        int moves;        // 1 back to the stream, 0 never, -1 either
        double minShare;  // played from a second after the change on
    } cases[] = {
        {100000, 400, 0, 0, 0, 1, 0.95},
        {100000, 1000, 0, 0, 0, 1, 0.95},
        // Under jitter the late frames the allowance takes may bring it back.
        {100000, 400, 60, 0.05, 0.1, -1, 0.95},
        // A stall shorter than the buffer's maximum length: its late frames
        // and the old ones of its burst are not a run.
        {150, 600, 0, 0, 0, 0, 0.95},
        {150, 1000, 0, 0, 0, 0, 0.95},
        {150, 600, 60, 0, 0.1, 0, 0.95},
        // Late for longer: the playout may follow the stream back and on again.
        {300, 300, 0, 0, 0, -1, 0.95},
        // Jitter and reordering alone: the buffer covers them (seen: all played).
        {0, 0, 60, 0, 0.1, 0, 0.95},
        {0, 0, 180, 0, 0, 0, 0.95},
        // With 5 % duplicates: a copy plays once, so it cannot lengthen the buffer
        // (when each copy was played the overlong buffer refused voice: 82.3,
        // 85.5 and 74.5 % played).
        {150, 600, 60, 0.05, 0.1, 0, 0.95},
        {0, 0, 60, 0.05, 0.1, 0, 0.95},
        {0, 0, 180, 0.05, 0, 0, 0.95},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.stallDelay << " ms slower for " << c.stallLen << " ms, jitter "
                                        << c.jitter << ", duplicates " << c.dup << ", reordered " << c.burst);
        sjbDestroy(jb);
        gReleased.clear();
        jb = Make();
        Network net;
        net.seed = 9;
        net.inOrder = !c.jitter;
        net.jitter = c.jitter;
        net.dup = c.dup;
        net.burst = c.burst;
        net.burstDelay = 25;
        net.stallFrom = 3000;
        net.stallLen = c.stallLen;
        net.stallDelay = c.stallDelay;
        Outcome r = Simulate(net, 9, 0, {});
        const long settled = 3000 + std::min(c.stallLen, c.stallDelay) + 1000;
        const double share = r.PlayedShare(settled, 8000);
        printf("%ld ms slower for %ld ms, jitter %ld, dup %.2f, reorder %.2f: %.1f %% played from %ld ms on,"
               " lag at the end %ld, %ld moves\n",
               c.stallDelay, c.stallLen, c.jitter, c.dup, c.burst, 100 * share, settled, r.lag.back(), r.Moves());
        EXPECT_GE(share, c.minShare) << r.said;
        if (c.moves == 1) {
            EXPECT_NE(std::string::npos, r.said.find("ahead of the voice arriving, moved back to it")) << r.said;
            EXPECT_EQ(std::string::npos, r.said.find("behind the voice arriving")) << r.said;
        } else if (c.moves == 0) {
            EXPECT_FALSE(r.Moved()) << r.said;
        }
    }
}

// After a move back (a path 150 or 400 ms slower for good, or ten forged
// frames 300 ms ahead in a pause that moved the playout on, and the real
// voice that brought it back), one forged frame every 250 ms, stamped ahead
// of what the far end sends at that moment, for 6 s: the far end's voice
// still plays. A move back is no reason to take one frame far ahead for the
// stream (one move forward per forged frame, each undone by the late real
// voice a run later, played 15.7 to 28.0 % of it from 5 to 11.5 s).
TEST_F(SjbNetwork, ForgedFramesAfterAMoveBackMoveNothing) {
    struct Arm {
        const char* what;
        long slower;  // the path, from 3 s on
        bool forgedInAPause;
    } arms[] = {{"a path 150 ms slower", 150, false},
                {"a path 400 ms slower", 400, false},
                {"ten forged frames +300 ms in a pause", 0, true}};
    for (const Arm& arm : arms)
        for (long offset : {100L, 200L, 400L, 700L}) {
            SCOPED_TRACE(testing::Message() << arm.what << ", then one forged every 250 ms at +" << offset << " ms");
            sjbDestroy(jb);
            gReleased.clear();
            jb = Make();
            Network net;
            net.inOrder = true;
            std::vector<Extra> forged;
            if (arm.slower) {
                net.stallFrom = 3000;
                net.stallLen = 100000;
                net.stallDelay = arm.slower;
            } else {
                net.pauseFrom = 3000;
                net.pauseLen = 400;
                for (long k = 0; k < 10; ++k) {
                    const long at = 3020 + 25 * k;
                    forged.push_back({at, at - at % 20 + 300});
                }
            }
            for (long at = 5000; at < 11000; at += 250) forged.push_back({at, at - at % 20 + offset});
            Outcome r = Simulate(net, 12, 0, {}, forged);
            const double share = r.PlayedShare(5000, 11500);
            printf("%s, one forged every 250 ms at +%ld ms: %.1f %% played from 5 to 11.5 s, %ld moves\n", arm.what,
                   offset, 100 * share, r.Moves());
            EXPECT_GE(share, 0.95) << r.said;
        }
}

// Frames that carry far more voice than the stream's (a forger's payload of
// seconds): one stamped just after the newest frame queued, ten of them 4 s
// apart on a jittery path, copies at the stamp of the frame just queued every
// 250 ms for 6 s, and one in the run of late voice after the path got 400 ms
// slower. Each costs at most its own place. Taken as the frame after the
// newest one, a 4 s frame played instead of the stream and made the buffer
// overlong (182 frames lost); as a copy it took the queued frame's place with
// its length (200 ms copies: 33.7 % played); in the late run its end held the
// recovery off for 8 s (412 frames). Copies of the stream's length still
// take the queued frame's place, one frame each.
TEST_F(SjbNetwork, FramesLongerThanTheStreamsCostAtMostTheirPlace) {
    struct Row {
        const char* what;
        long jitter;
        long slower;  // the path from 3 s on
        long first, every;
        int count;
        long stampBack;  // the stamp: that far before the frame sent as it is put
        long offset;     // and this far from that stamp
        long length;
        long from, until, seconds;
        long mostLost;   // frames beyond the clean run's, or -1
        double minShare;  // of [from, until), or 0
    } rows[] = {
        {"one of 4 s just after the newest", 0, 0, 3000, 0, 1, 30, 5, 4000, 3000, 9500, 10, 2, 0},
        {"ten of 4 s, 4 s apart, jitter 0-30 ms", 30, 0, 3000, 4000, 10, 30, 5, 4000, 3000, 43000, 44, 20, 0},
        {"24 copies of 20 ms every 250 ms", 0, 0, 3000, 250, 24, 30, 0, 20, 3000, 9000, 10, -1, 0.88},
        {"24 copies of 200 ms every 250 ms", 0, 0, 3000, 250, 24, 30, 0, 200, 3000, 9000, 10, -1, 0.88},
        {"24 copies of 4 s every 250 ms", 0, 0, 3000, 250, 24, 30, 0, 4000, 3000, 9000, 10, -1, 0.88},
        {"250 of 200 ms every 20 ms, 30 ms behind the newest", 0, 0, 3000, 20, 250, 0, -30, 200, 3000, 9000, 10, 2, 0},
        {"250 of 200 ms every 20 ms, 10 ms ahead of the newest", 0, 0, 3000, 20, 250, 0, 10, 200, 3000, 9000, 10, 2, 0},
        {"250 of 60 ms every 20 ms, 30 ms behind the newest", 0, 0, 3000, 20, 250, 0, -30, 60, 3000, 9000, 10, 2, 0},
        {"250 of 60 ms every 20 ms, 10 ms ahead of the newest", 0, 0, 3000, 20, 250, 0, 10, 60, 3000, 9000, 10, 2, 0},
        {"one of 8125 ms 150 ms behind, path 400 ms slower", 0, 400, 3100, 0, 1, 0, -150, 8125, 4400, 11500, 12, -1,
         0.95},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Network net;
        net.seed = 3;
        net.inOrder = !row.jitter;
        net.jitter = row.jitter;
        if (row.slower) {
            net.stallFrom = 3000;
            net.stallLen = 100000;
            net.stallDelay = row.slower;
        }
        sjbDestroy(jb);
        gReleased.clear();
        jb = Make();
        const Outcome clean = Simulate(net, row.seconds);
        std::vector<Extra> forged;
        for (int k = 0; k < row.count; ++k) {
            const long at = row.first + k * row.every, sent = at - row.stampBack;
            forged.push_back({at, sent - sent % 20 + row.offset, row.length});
        }
        sjbDestroy(jb);
        gReleased.clear();
        jb = Make();
        const Outcome r = Simulate(net, row.seconds, 0, {}, forged);
        const long n = (row.until - row.from) / 20;
        const long lost = std::lround((clean.PlayedShare(row.from, row.until) - r.PlayedShare(row.from, row.until)) * n);
        printf("%s: %.1f %% of %ld frames played (clean %.1f %%), %ld lost, %ld moves\n", row.what,
               100 * r.PlayedShare(row.from, row.until), n, 100 * clean.PlayedShare(row.from, row.until), lost,
               r.Moves());
        if (row.mostLost >= 0) {
            EXPECT_LE(lost, row.mostLost) << r.said;
        }
        EXPECT_GE(r.PlayedShare(row.from, row.until), row.minShare) << r.said;
    }
}

// Forged frames sparser than a stream, stamped 2 s or 0.5 s behind the far
// end's clock or 0.3 s ahead of it, one every 20 to 190 ms from the start of
// a pause of 0.6 or 6 s on, and on while the far end speaks again for 4 s:
// its voice plays, and is back within half a second. In the long pause a
// forger every 50 to 190 ms moved the playout onto its frames, and each of
// them then ended the run of the far end's voice, which never completed one
// (after 6 s, one every 100 ms 2 s behind: none of the 4 s played). The same
// half a minute after the path got 400 ms slower for good (a move of its
// own, long past).
TEST_F(SjbNetwork, SparseForgedFramesCostAtMostTheirPlaces) {
    for (long slower : {0L, 400L})
    for (long pause : {600L, 6000L})
        for (long offset : {-2000L, -500L, 300L})
            for (long every : {20L, 50L, 100L, 190L}) {
                SCOPED_TRACE(testing::Message() << "a pause of " << pause << " ms, a forged frame every " << every
                                                << " ms at " << offset << " ms, the path " << slower
                                                << " ms slower");
                const long from = slower ? 30000 : 3000, resume = from + pause, until = resume + 4000;
                std::vector<Extra> forged;
                for (long at = from + 20; at < until; at += every) forged.push_back({at, at - at % 20 + offset});
                sjbDestroy(jb);
                gReleased.clear();
                jb = Make();
                Network net;
                net.inOrder = true;
                net.pauseFrom = from;
                net.pauseLen = pause;
                if (slower) {
                    net.stallFrom = 3000;
                    net.stallLen = 100000;
                    net.stallDelay = slower;
                }
                Outcome r = Simulate(net, (until + slower + 500) / 1000 + 1, 0, {}, forged);
                const double share = r.PlayedShare(resume, until), later = r.PlayedShare(resume + 500, until);
                printf("path %ld ms slower, pause %ld ms, one forged every %ld ms at %+ld ms: %.1f %% of the 4 s"
                       " played, %.1f %% from 0.5 s on, %ld moves\n",
                       slower, pause, every, offset, 100 * share, 100 * later, r.Moves());
                EXPECT_GE(share, 0.65) << r.said;
                EXPECT_GE(later, 0.9) << r.said;
            }
}

// Copies of frames already played, 0.4, 1 or 2.4 s after them (a path or a
// server that sent them twice, or someone sending them again), one or a
// stream of 20 every 20 ms (a run), in a pause or while the far end speaks:
// none plays again. Only the last 16 frames played were known, and a run of
// copies 0.4 s or more old moved the playout back onto them and replayed
// them.
TEST_F(SjbNetwork, FramesPlayedOncePlayOnceHoweverLateTheirCopies) {
    for (bool inAPause : {false, true})
        for (long late : {400L, 1000L, 2400L})
            for (int count : {1, 20}) {
                SCOPED_TRACE(testing::Message() << count << " copies " << late << " ms late"
                                                << (inAPause ? " in a pause" : ""));
                std::vector<Extra> copies;
                for (int k = 0; k < count; ++k) {
                    const long at = 4020 + 20 * k, sent = at - 30 - late;
                    copies.push_back({at, sent - sent % 20});
                }
                sjbDestroy(jb);
                gReleased.clear();
                jb = Make();
                Network net;
                net.inOrder = true;
                if (inAPause) {
                    net.pauseFrom = 4000;
                    net.pauseLen = 1000;
                }
                Outcome r = Simulate(net, 8, 0, {}, copies);
                printf("%d copies %ld ms late%s: %ld played again, %.1f %% of the stream played after them\n", count,
                       late, inAPause ? " in a pause" : "", r.extrasPlayed, 100 * r.PlayedShare(5000, 7500));
                EXPECT_EQ(0, r.extrasPlayed) << r.said;
                EXPECT_GE(r.PlayedShare(5000, 7500), 0.95) << r.said;
            }
}

// A peer may pack two, three or six of its frames in one (40, 60 or 120 ms
// of u-law): such a stream plays whole, on a clean path and on one with
// 0-30 ms of jitter.
TEST_F(Sjb, FramesThePeerPacksPlay) {
    for (long jitter : {0L, 30L})
        for (long len : {40L, 60L, 120L}) {
            SCOPED_TRACE(testing::Message() << len << " ms frames, jitter " << jitter);
            sjbDestroy(jb);
            gReleased.clear();
            jb = Make();
            sjbSetActive(jb, 1);
            std::mt19937 rng(5);
            std::multimap<long, intptr_t> path;  // arrival -> frame i (stamped len * i)
            const long start = gNow;
            long device = 0, sent = 0, played = 0;
            zvtest::FdCapture out;
            for (long t = 0; t < 8000; t += 10) {
                gNow = start + t;
                if (t % len == 0 && t < 7000) {
                    path.emplace(t + 30 + std::uniform_int_distribution<long>(0, jitter)(rng), sent + 1);
                    ++sent;
                }
                while (!path.empty() && path.begin()->first <= t) {
                    sjbPut(jb, F(path.begin()->second), SJB_VOICE, 100000 + len * (path.begin()->second - 1), len);
                    path.erase(path.begin());
                }
                device = device > 10 ? device - 10 : 0;
                level = static_cast<int>(device);
                for (int k = 0; k < 100; ++k) {
                    Got g = Get();
                    if (g.result == SJB_NOTHING) break;
                    if (g.result == SJB_FRAME && g.id) ++played;
                    device += g.length;
                    level = static_cast<int>(device);
                }
            }
            const std::string said = out.Stop();
            printf("%ld ms frames, jitter %ld ms: %ld of %ld played\n", len, jitter, played, sent);
            EXPECT_GE(played, sent - 1) << said;
        }
}

// An event (a LAGRQ, a text) stamped far from the voice waits by its own
// rule; queued, it does not count in the buffer's length (one 60 s ahead made
// the buffer overlong until it left, 100 ms: five frames refused).
TEST_F(Sjb, AnEventStampedFarFromTheVoiceRefusesNoVoice) {
    for (long offset : {1000L, 60000L, -5000L}) {
        SCOPED_TRACE(offset);
        sjbDestroy(jb);
        gReleased.clear();
        jb = Make();
        sjbSetActive(jb, 1);
        long ts = 100000;
        intptr_t id = 1;
        for (; ts < 100120; ts += 20) sjbPut(jb, F(id++), SJB_VOICE, ts, 20);
        gNow += 300;
        zvtest::FdCapture out;
        ASSERT_EQ(SJB_FRAME, Get().result);
        ASSERT_EQ(1, sjbPut(jb, F(1000), SJB_EVENT, ts + offset, 0));
        long refused = 0;
        bool delivered = false;
        for (int i = 0; i < 20; ++i, ts += 20) {
            gNow += 20;
            refused += !sjbPut(jb, F(id++), SJB_VOICE, ts, 20);
            Got g = Get();
            if (g.result == SJB_FRAME && g.id == 1000) {
                delivered = true;
                Get();
            }
        }
        out.Stop();
        printf("an event %+ld ms from the voice: %ld voice frames refused\n", offset, refused);
        EXPECT_EQ(0, refused);
        EXPECT_TRUE(delivered);
    }
}

// One frame stamped far ahead of a stream that goes on is no reason to move
// the playout: the stream's own frames keep it where it is.
TEST_F(Sjb, OneFrameFarAheadDoesNotMoveThePlayout) {
    sjbSetActive(jb, 1);
    long ts = 0;
    intptr_t id = 1;
    for (; ts < 120; ts += 20) sjbPut(jb, F(id++), SJB_VOICE, ts, 20);
    gNow += 300;
    zvtest::FdCapture out;
    ASSERT_EQ(SJB_FRAME, Get().result);
    sjbPut(jb, F(1000), SJB_VOICE, ts + 900, 20);
    for (int i = 0; i < 30; ++i, ts += 20) {
        gNow += 20;
        sjbPut(jb, F(id++), SJB_VOICE, ts, 20);
        Get();
    }
    const std::string said = out.Stop();
    EXPECT_EQ(std::string::npos, said.find("moved on")) << said;
    EXPECT_LT(Stats().lastPlayedTs, ts) << "the playout stayed behind the far frame";
    // Queued, the far frame would make the buffer overlong and the stream's
    // own frames would be refused until the playout reached it: it is the
    // one refused.
    EXPECT_EQ(1, gReleased.count(1000));
    for (intptr_t i = 1; i < id; ++i) EXPECT_EQ(0, gReleased.count(i)) << "frame " << i;
}


// ---- signalling, forged moves and duplicates --------------------------------

// A far end on a clean path (30 ms, in order) that speaks, pauses from 3 s to
// 4.5 s and speaks again, with its signalling (a TEXT, a DTMF and a HANGUP,
// all events to the buffer) during the pause, stamped by its clock, and
// frames that are not its own put during the pause: `count` frames of
// `length` ms, `gap` ms apart from 3.02 s, stamped `offset` ms from the
// stream (negative: behind). What the buffer did with each.
struct PauseRun {
    long eventDelay[3] = {-1, -1, -1};  // ms from put to delivery
    long lost = 0;                      // far-end frames after the pause not played
    long lagEnd = 0;                    // ms the playout trails the sender at the end
    long moves = 0;
    std::string said;
};

class SjbPause : public Sjb {
protected:
    // resume: the far end speaks again 1.5 s into the pause; else it stays
    // silent for 55 s (the run ends when all three events are out).
    PauseRun Run(int count, long gap, long length, long offset, bool resume = true) {
        const long base = 100000;  // stream timestamp at t = 0: far from 0 either way
        const long pauseFrom = 3000, pauseTo = resume ? 4500 : 60000, end = resume ? 7500 : 58000;
        const long eventAt[3] = {3300, 3400, 3500};
        const intptr_t eventId[3] = {1 << 21, (1 << 21) + 1, (1 << 21) + 2};
        sjbDestroy(jb);
        gReleased.clear();
        jb = Make();
        sjbSetActive(jb, 1);
        PauseRun run;
        std::vector<char> played(static_cast<size_t>(end / 20), 0);
        std::multimap<long, long> inflight;  // arrival -> sent at (ms)
        long device = 0;
        const long start = gNow;
        zvtest::FdCapture out;
        int forged = 0;
        for (long t = 0; t < end + 500; t += 10) {
            if (!resume && run.eventDelay[0] >= 0 && run.eventDelay[1] >= 0 && run.eventDelay[2] >= 0) break;
            gNow = start + t;
            if (t % 20 == 0 && t < end && (t < pauseFrom || t >= pauseTo)) inflight.emplace(t + 30, t);
            while (!inflight.empty() && inflight.begin()->first <= t) {
                const long sent = inflight.begin()->second;
                inflight.erase(inflight.begin());
                sjbPut(jb, F(sent / 20 + 1), SJB_VOICE, base + sent, 20);
            }
            for (; forged < count && pauseFrom + 20 + forged * gap <= t; ++forged)
                sjbPut(jb, F(kForged + forged), SJB_VOICE, base + t - t % 20 + offset, length);
            for (int e = 0; e < 3; ++e)
                if (t == eventAt[e]) sjbPut(jb, F(eventId[e]), SJB_EVENT, base + t, 0);
            device = device > 10 ? device - 10 : 0;
            level = static_cast<int>(device);
            for (int gets = 0; gets < 1000; ++gets) {
                void* frame = nullptr;
                long len = 0;
                const int r = sjbGet(jb, &frame, &len);
                if (r == SJB_NOTHING) break;
                const intptr_t id = Id(frame);
                for (int e = 0; e < 3; ++e)
                    if (r == SJB_FRAME && id == eventId[e]) run.eventDelay[e] = t - eventAt[e];
                if (r == SJB_FRAME && id >= 1 && id <= static_cast<intptr_t>(played.size()))
                    played[static_cast<size_t>(id - 1)] = 1;
                device += len;
                level = static_cast<int>(device);
            }
        }
        if (resume) {
            for (long sent = pauseTo; sent < end - 300; sent += 20) run.lost += !played[static_cast<size_t>(sent / 20)];
            run.lagEnd = end + 500 - 20 - (Stats().lastPlayedTs - base);
        }
        run.said = out.Stop();
        for (size_t at = run.said.find("SJB: sjbPut: Playout "); at != std::string::npos;
             at = run.said.find("SJB: sjbPut: Playout ", at + 1))
            ++run.moves;
        return run;
    }
    static constexpr intptr_t kForged = 1 << 22;
};

// Frames stamped seconds behind the stream during a pause (stale copies, or
// forged: anyone who sees the far end's call number can make one) are a run
// that moves the playout back to them; the far end's signalling, stamped by
// its clock, would then wait as long behind the voice clock (a HANGUP held
// 1.0, 4.95, 19.75 and 48.3 s by runs 1, 5, 20 and 49 s behind). It waits at
// most 100 ms beyond the clean path's delivery, and when the far end speaks
// again the playout is back with it after a run (at most ten frames lost).
TEST_F(SjbPause, StaleRunsDoNotHoldSignalling) {
    const char* names[3] = {"TEXT", "DTMF", "HANGUP"};
    const PauseRun clean = Run(0, 0, 20, 0, false);
    const PauseRun cleanVoice = Run(0, 0, 20, 0);
    for (int e = 0; e < 3; ++e) ASSERT_GE(clean.eventDelay[e], 0) << names[e];
    EXPECT_EQ(0, clean.moves) << clean.said;
    EXPECT_EQ(0, clean.lost);
    struct Shape {
        int count;
        long gap, length;
    } shapes[] = {{4, 67, 50}, {10, 25, 20}};
    for (long behind : {1000L, 5000L, 20000L, 49000L})
        for (const Shape& sh : shapes) {
            SCOPED_TRACE(testing::Message() << sh.count << " of " << sh.length << " ms, " << sh.gap << " ms apart, "
                                            << behind << " ms behind");
            const PauseRun r = Run(sh.count, sh.gap, sh.length, -behind, false);
            const PauseRun v = Run(sh.count, sh.gap, sh.length, -behind);
            printf("%d x %ld ms, %ld ms apart, %ld ms behind: TEXT %ld, DTMF %ld, HANGUP %ld ms after put"
                   " (clean %ld, %ld, %ld); speaking again: %ld moves, %ld frames lost, lag %ld (clean %ld)\n",
                   sh.count, sh.length, sh.gap, behind, r.eventDelay[0], r.eventDelay[1], r.eventDelay[2],
                   clean.eventDelay[0], clean.eventDelay[1], clean.eventDelay[2], v.moves, v.lost, v.lagEnd,
                   cleanVoice.lagEnd);
            for (int e = 0; e < 3; ++e) {
                EXPECT_GE(r.eventDelay[e], 0) << names[e];
                EXPECT_LE(r.eventDelay[e], clean.eventDelay[e] + 100) << names[e] << r.said;
            }
            EXPECT_LE(v.lost, 10) << v.said;
            EXPECT_LE(v.lagEnd, cleanVoice.lagEnd + 20) << v.said;
        }
}

// A few frames that are not the far end's, during a pause, ahead of the
// stream or behind it: four of 20 or 50 ms move nothing (four 50 ms frames
// were a run: 200 ms of voice lost when the far end spoke again, or a move
// back of 150 ms that played the rest of the call 150 ms late until the
// shrinking gave it back). Ten 20 ms frames 25 ms apart are a run; moved
// back onto them, the playout returns to the far end's voice when it speaks
// again, as to any stream far ahead; moved back 150 ms, it plays that voice
// later until the buffer has shrunk back (lag 60 ms at the end, clean 40).
TEST_F(SjbPause, FewForgedFramesInAPauseMoveNothing) {
    const PauseRun clean = Run(0, 0, 20, 0);
    struct Row {
        int count;
        long gap, length, offset;
        bool mayMove;
    } rows[] = {
        {4, 67, 20, 300, false},  {4, 67, 50, 300, false},   {4, 67, 20, 900, false},  {4, 67, 50, 900, false},
        {4, 67, 20, 2500, false}, {4, 67, 50, 2500, false},  {4, 67, 20, -150, false}, {4, 67, 50, -150, false},
        {4, 67, 50, -1000, false}, {10, 25, 20, -150, true}, {10, 25, 20, 900, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.count << " of " << row.length << " ms, " << row.gap << " ms apart, "
                                        << row.offset << " ms from the stream");
        const PauseRun r = Run(row.count, row.gap, row.length, row.offset);
        printf("%d x %ld ms, %ld ms apart, %+ld ms: %ld moves, %ld frames lost after the pause, lag at the end %ld"
               " (clean %ld)\n",
               row.count, row.length, row.gap, row.offset, r.moves, r.lost, r.lagEnd, clean.lagEnd);
        if (!row.mayMove) {
            EXPECT_EQ(0, r.moves) << r.said;
        }
        EXPECT_LE(r.lost, 10) << r.said;
        EXPECT_LE(r.lagEnd, clean.lagEnd + 20) << r.said;
    }
}

// Copies of the far end's frames (a path or a server that sends some twice)
// play once: a copy of a frame that is queued or was just played is
// dropped. Played, each copy added a frame to the buffer until a catch-up.
TEST_F(SjbNetwork, DuplicatedFramesPlayOnce) {
    for (long jitter : {0L, 120L}) {
        double share[3] = {0, 0, 0};
        long length[3] = {0, 0, 0};
        const double dups[3] = {0, 0.05, 0.2};
        for (int k = 0; k < 3; ++k) {
            SCOPED_TRACE(testing::Message() << "jitter " << jitter << ", duplicates " << dups[k]);
            sjbDestroy(jb);
            gReleased.clear();
            jb = Make();
            Network net;
            net.seed = 4;
            net.jitter = jitter;
            net.dup = dups[k];
            Outcome r = Simulate(net, 20);
            long played = 0;
            for (char p : r.played) played += p;
            share[k] = r.PlayedShare(1000, 19000);
            for (size_t i = 10; i < r.stats.size(); ++i) length[k] += r.stats[i].length;
            length[k] /= static_cast<long>(r.stats.size() - 10);
            printf("jitter %ld ms, %.0f %% duplicated: %.1f %% played, mean length %ld ms, %ld moves, "
                   "%ld deliveries of %ld frames, %ld out of order\n",
                   jitter, 100 * dups[k], 100 * share[k], length[k], r.Moves(), r.delivered, played, r.decreasing);
            EXPECT_EQ(r.delivered, played) << "a frame played twice";
            EXPECT_FALSE(r.Moved()) << r.said;
            if (k > 0) {
                EXPECT_GE(share[k], share[0] - 0.01);
                EXPECT_LE(length[k], length[0] + 20);
            }
        }
    }
}

}  // namespace

namespace {

// ---- moves, driven frame by frame -------------------------------------------

// Frames put at given times, and an output that takes 20 ms of audio per
// 20 ms unless it is stalled: what the playout delivers, in order.
struct Arrival {
    long at;  // ms into the run
    intptr_t id;
    int kind;
    long ts;
    long length;
};

class SjbMoves : public Sjb {
protected:
    // Ids of the frames delivered, in order, and the buffer's messages.
    std::vector<intptr_t> Play(std::vector<Arrival> arrivals, long until, long stallFrom = -1, long stallTo = -1) {
        std::stable_sort(arrivals.begin(), arrivals.end(),
                         [](const Arrival& x, const Arrival& y) { return x.at < y.at; });
        std::vector<intptr_t> delivered;
        zvtest::FdCapture out;
        sjbSetActive(jb, 1);
        const long start = gNow;
        size_t next = 0;
        for (long t = 0; t < until; t += 10) {
            gNow = start + t;
            for (; next < arrivals.size() && arrivals[next].at <= t; ++next)
                sjbPut(jb, F(arrivals[next].id), arrivals[next].kind, arrivals[next].ts, arrivals[next].length);
            if (t % 20 || (t >= stallFrom && t < stallTo)) continue;
            // Frames without audio (comfort noise, events) take no time.
            for (int k = 0; k < 10; ++k) {
                Got g = Get();
                if (g.result == SJB_FRAME && g.id) delivered.push_back(g.id);
                if (g.result == SJB_NOTHING || g.length > 0) break;
            }
        }
        said = out.Stop();
        return delivered;
    }
    std::string said;
};

constexpr intptr_t kForged = 1 << 20;

// The far end's voice frame i (stamped 20 * i) arriving at `at`.
Arrival Voice(long i, long at) { return {at, i + 1, SJB_VOICE, 20 * i, 20}; }

// The far end speaks in spurts with silence suppression: 120 ms of voice, a
// comfort-noise frame, 60 ms of nothing. A queue on the path holds its first
// 2 s for 600 ms and then drains: the voice after the drain arrives far ahead
// of the playout, and the catch-up must still come although every spurt ends
// with comfort noise. Comfort noise is no voice the playout can take; were it
// to end the run, every spurt would start it again and the playout would stay
// 600 ms behind, refusing the voice for the rest of the call.
TEST_F(SjbMoves, ComfortNoiseBetweenSpurtsDoesNotHoldTheCatchUpOff) {
    const long hold = 600;
    std::vector<Arrival> arrivals;
    std::vector<long> voice;  // indexes of the voice frames sent
    long last = 0;
    for (long i = 0; i < 400; ++i) {
        const long sent = 20 * i;
        const long at = std::max(sent + 30 + (sent < 2000 ? hold : 0), last);  // in order
        last = at;
        if (i % 10 < 6) {
            arrivals.push_back(Voice(i, at));
            voice.push_back(i);
        } else if (i % 10 == 6) {
            arrivals.push_back({at, 2 * kForged + i, SJB_SILENCE, 20 * i, 0});
        }
    }
    std::vector<intptr_t> got = Play(arrivals, 8000);
    std::vector<char> played(401, 0);
    for (intptr_t id : got)
        if (id < kForged) played[static_cast<size_t>(id - 1)] = 1;
    long n = 0, p = 0;
    for (long i : voice) {
        if (20 * i < 2000 + hold + 1000 || 20 * i > 7500) continue;
        ++n;
        p += played[static_cast<size_t>(i)];
    }
    printf("spurts with comfort noise after a %ld ms hold: %ld of %ld voice frames played from 1 s after the drain\n",
           hold, p, n);
    EXPECT_NE(std::string::npos, said.find("behind the voice arriving, moved on to it")) << said;
    ASSERT_GT(n, 50);
    EXPECT_GE(p, n * 95 / 100) << said;
}

// Forged frames 1 s ahead of the far end's voice in a pause, and a burst
// more of them while the output stalls for a moment: whatever they moved,
// none of them plays and the far end's voice does. (When a run of 200 ms of
// voice moved the playout, they moved it onto them, and the move back had to
// take the forged frames queued ahead with it.)
TEST_F(SjbMoves, MoveBackDropsTheFramesQueuedAheadOfIt) {
    std::vector<Arrival> arrivals;
    for (long i = 0; i < 50; ++i) arrivals.push_back(Voice(i, 20 * i));  // until 1000 ms
    for (long i = 70; i < 250; ++i) arrivals.push_back(Voice(i, 20 * i));  // from 1400 ms on, after a pause
    intptr_t forged = kForged;
    for (long t = 1020; t <= 1240; t += 20) arrivals.push_back({t, forged++, SJB_VOICE, t + 1000, 20});
    for (long k = 1; k <= 8; ++k) arrivals.push_back({1250, forged++, SJB_VOICE, 2240 + 20 * k, 20});
    std::vector<intptr_t> got = Play(arrivals, 5000, 1260, 1700);
    // After the move back only the far end's voice plays, and all of it from
    // a little after the output comes back.
    size_t back = 0;
    while (back < got.size() && !(got[back] < kForged && got[back] > 70)) ++back;
    std::vector<char> played(251, 0);
    long forged_after = 0;
    for (size_t k = back; k < got.size(); ++k) {
        if (got[k] >= kForged)
            ++forged_after;
        else
            played[static_cast<size_t>(got[k] - 1)] = 1;
    }
    long n = 0, p = 0;
    for (long i = 1800 / 20; i < 4800 / 20; ++i, ++n) p += played[static_cast<size_t>(i)];
    printf("after the move back: %ld forged frames played, %ld of %ld of the far end's frames from 1800 ms on\n",
           forged_after, p, n);
    EXPECT_EQ(0, forged_after) << said;
    EXPECT_GE(p, n * 95 / 100) << said;
}

}  // namespace
