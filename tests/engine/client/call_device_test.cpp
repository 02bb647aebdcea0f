// Calls whose sound device fails: it cannot be opened, or it goes away
// mid-call (the JACK server killed), or the network route is lost. The
// engine must report it and keep servicing the call: DTMF and the hang-up
// still pass, engine calls return at once (the processing thread does not
// hold the engine lock while it spins), and no thread burns the CPU.
#include "tests/engine/client/call_rig.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

namespace {

using zvcall::CallRig;

const char kFatal[] =
    "TEXT subtype=4 engine audio: Can't open Audio Device.  Perhaps you do not have an input or "
    "output device?";
const char kDtmf[] = "TEXT subtype=1 Unknown event: 5 for call 0";

// The largest "..._us=" figure of the lines with the prefix.
long MaxMicros(const std::string& out, const std::string& prefix, const std::string& key) {
    long m = -1;
    for (const std::string& l : zvcall::Lines(out, prefix)) m = std::max(m, zvcall::Field(l, key));
    return m;
}

// Process CPU during the call as a share of its wall time.
double CallCpuShare(const std::string& out) {
    const std::vector<std::string> l = zvcall::Lines(out, "CALLCPU ");
    if (l.empty()) return -1;
    const double wall = static_cast<double>(zvcall::Field(l.back(), "wall_ms"));
    const double cpu = static_cast<double>(zvcall::Field(l.back(), "user_ms") +
                                           zvcall::Field(l.back(), "sys_ms"));
    return wall > 0 ? cpu / wall : -1;
}

// Both ends: the call went on after the failure. a sent DTMF late in the
// call and hung up; b received both.
void ExpectCallServiced(const CallRig& rig) {
    const std::string a = rig.a.proc.Out(), b = rig.b.proc.Out();
    EXPECT_EQ(rig.a.proc.exit_code(), 0) << rig.Tails();
    EXPECT_EQ(rig.b.proc.exit_code(), 0) << rig.Tails();
    EXPECT_EQ(zvcall::Count(b, kDtmf), 2u) << rig.Tails();
    EXPECT_EQ(zvcall::Count(b, "TEXT subtype=1 Call disconnected by remote"), 1u) << rig.Tails();
    // Engine operations take the engine lock: they return within a pass or
    // two, not after the processing thread gives it up.
    EXPECT_GE(MaxMicros(a, "DTMF ", "sent_us"), 0) << rig.Tails();
    EXPECT_LT(MaxMicros(a, "DTMF ", "sent_us"), 100000) << rig.Tails();
    EXPECT_LT(MaxMicros(a, "HANGUP ", "sent_us"), 100000) << rig.Tails();
    // A thread that spins would use a whole core; a healthy call uses a few
    // per cent (more under a parallel test run, so the bound is loose).
    for (const std::string* out : {&a, &b}) {
        const double share = CallCpuShare(*out);
        EXPECT_GE(share, 0) << rig.Tails();
        EXPECT_LT(share, 0.5) << rig.Tails();
    }
}

const std::vector<std::string> kCaller = {"--format", "ulaw", "--dtmf", "58", "--dtmf-at", "3",
                                          "--hangup-after", "4", "--duration", "30"};
const std::vector<std::string> kCallee = {"--format", "ulaw", "--duration", "30"};

TEST(CallDevice, DeviceGoneMidCall) {
    zvtest::TempDir dir;
    CallRig rig(dir.path());
    ASSERT_TRUE(rig.StartAudio()) << rig.audio().error();
    ASSERT_TRUE(rig.Call(kCaller, kCallee));
    ASSERT_NE(rig.b.proc.WaitLine("STATE handle=65536 state=0x32", 20), "\x01") << rig.Tails();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // Both ends' device is gone. SIGTERM: a JACK server killed outright
    // keeps its entry in the machine's registry of 8 for good.
    rig.audio().Stop();
    ASSERT_TRUE(rig.Finish(40)) << rig.Tails();
    ExpectCallServiced(rig);
    // Each end notices: restarting the device fails, and from the sixth
    // failure in a row on the fatal text is posted; the error itself once
    // per failing streak, not once per pass.
    for (const zvcall::End* e : {&rig.a, &rig.b}) {
        const std::string out = e->proc.Out();
        EXPECT_FALSE(zvcall::Lines(out, kFatal).empty()) << e->name << rig.Tails();
        EXPECT_LE(zvcall::Lines(out, "TEXT subtype=3 Can't start audio").size(), 2u) << rig.Tails();
    }
}

TEST(CallDevice, NoDeviceFromTheStart) {
    zvtest::TempDir dir;
    CallRig rig(dir.path());
    // The configuration names a JACK server that is not running.
    ASSERT_TRUE(rig.StartAudio()) << rig.audio().error();
    rig.audio().Stop();
    ASSERT_TRUE(rig.Call(kCaller, kCallee));
    ASSERT_TRUE(rig.Finish(40)) << rig.Tails();
    ExpectCallServiced(rig);
    for (const zvcall::End* e : {&rig.a, &rig.b}) {
        const std::string out = e->proc.Out();
        EXPECT_FALSE(zvcall::Lines(out, kFatal).empty()) << e->name << rig.Tails();
        EXPECT_FALSE(zvcall::Lines(out, "TEXT subtype=3 Can't start audio").empty()) << rig.Tails();
    }
}

// The route to b is lost mid-call while a keeps sending voice: every send
// fails. a reports it (a few errors, not one per failed send) and keeps
// reading: b's hang-up still reaches it.
TEST(CallDevice, LostRouteKeepsReceiving) {
    zvtest::TempDir dir;
    CallRig rig(dir.path());
    std::vector<short> tone(8000 * 10);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<short>((i % 40) * 300 - 6000);
    CallRig::WriteMic(rig.a, tone);
    ASSERT_TRUE(rig.StartAudio()) << rig.audio().error();
    ASSERT_TRUE(rig.Call({"--format", "ulaw", "--send-fails-after", "1", "--duration", "30"},
                         {"--format", "ulaw", "--hangup-after", "4", "--duration", "30"}));
    ASSERT_TRUE(rig.Finish(40)) << rig.Tails();
    const std::string a = rig.a.proc.Out();
    EXPECT_EQ(rig.a.proc.exit_code(), 0) << rig.Tails();
    ASSERT_EQ(zvcall::Count(a, "OUTAGE"), 1u) << rig.Tails();
    EXPECT_EQ(zvcall::Count(a, "TEXT subtype=1 Call disconnected by remote"), 1u) << rig.Tails();
    // About 3 s of outage at 50 voice frames a second: 150 failed sends
    // (101 is ENETUNREACH).
    const size_t errors = zvcall::Count(a, "ERROR type=2 code=101 system=1 Error on socket write");
    EXPECT_GE(errors, 1u) << rig.Tails();
    EXPECT_LE(errors, 6u) << rig.Tails();
    EXPECT_EQ(zvcall::Count(a, "ERROR type="), errors) << rig.Tails();
    EXPECT_LT(CallCpuShare(a), 0.5) << rig.Tails();
}

}  // namespace
