// The call handler against recorded event sequences: callbacks in order,
// tones started and stopped once, times, generations and stale events.
#include "core/app/MyException.h"
#include "core/app/ToneBuffer.h"
#include "core/calls/CallHandler.h"
#include "core/calls/RegistrationRetryTimer.h"
#include "core/services/Logger.h"
#include "engine/audio/audio_portaudio_core.h"
#include "engine/client/voip.h"
#include "engine/client/voip_internal.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns each callback into text such as "RingIn:0" and appends it to one list, so a single
// comparison checks the kinds, the order and the appearance of all callbacks. The text is made
// during the callback, so later changes to the descriptor do not alter what was recorded.
struct Recorder : ICallEventHandler {
    std::vector<std::string> calls;
    void Note(const char* what, CallDescriptor* c) {
        calls.push_back(std::string(what) + ":" + std::to_string(c->callNo));
    }
    void OnRingOut(CallDescriptor* c) override { Note("RingOut", c); }
    void OnRingIn(CallDescriptor* c) override { Note("RingIn", c); }
    void OnCallAnswered(CallDescriptor* c) override { Note("Answered", c); }
    void OnCallDisconnected(CallDescriptor* c) override { Note("Disconnected", c); }
    void OnNewCall(CallDescriptor* c) override { Note("New", c); }
    void OnBusy(CallDescriptor* c) override { Note("Busy", c); }
};

// Builds one engine event. The handle carries the generation above the low 16 bits and the
// appearance index in them, so State(2, 1, ...) gives 0x10002. A state of 0 is the event for an
// ended call.
voip_event_kind_state State(int index, int generation, int bits, const char* remote = "5550100",
                            const char* name = "Bob", const char* userData = nullptr) {
    voip_event_kind_state s{};
    s.call_handle = (generation << 16) | index;
    s.state = bits;
    // The record starts out zeroed and at most one byte less than the field is copied, so a longer
    // text is cut and still ends in a null.
    strncpy(s.remote, remote, sizeof s.remote - 1);
    strncpy(s.remote_name, name, sizeof s.remote_name - 1);
    if (userData) {
        // The event only points at the caller's text, which must outlive it; the tests pass
        // literals. The length counts the closing null, so "Carol" gives 6.
        s.user_data = const_cast<char*>(userData);
        s.user_data_len = static_cast<int32_t>(strlen(userData) + 1);
    }
    return s;
}

// Gives each test new tones and an empty recorder. A handler is given the addresses of the two
// tone pointers, not the tones, so a test can delete a tone and clear its pointer while a handler
// still refers to it.
class CallHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ring = new ToneBuffer;
        ring->Synthesize(kRingToneSpec, 8000);
        ringback = new ToneBuffer;
        ringback->Synthesize(kRingbackToneSpec, 8000);
    }
    void TearDown() override {
        // A test that deleted a tone itself must set its pointer to null, which makes this delete
        // do nothing.
        delete ring;
        delete ringback;
    }
    // Delivers the events one by one in the given order. The list is usually a temporary that dies
    // when the calling statement ends, so what a test checks afterwards must come from the
    // handler's own descriptor.
    void Feed(CallHandler& h, const std::vector<voip_event_kind_state>& events) {
        for (const auto& e : events) h.HandleCallStateEvent(&e);
    }
    ToneBuffer* ring = nullptr;
    ToneBuffer* ringback = nullptr;
    Recorder rec;
};

// An event's state is an OR of these bits; the short names keep the event lists readable.
const int A = STATE_ACTIVE, R = STATE_RINGING, C = STATE_COMPLETE, O = STATE_OUTGOING, B = STATE_BUSY;

TEST_F(CallHandlerTest, IncomingCallRingsAnswersAndEnds) {
    CallHandler h(&rec, 1);
    h.SetTones(&ring, &ringback);
    Feed(h, {State(0, 1, A | R)});
    EXPECT_EQ(ring->PlayCount(), 1);
    // The pointer is used again after the call has ended: the descriptor belongs to the
    // appearance, and only its inUse flag drops.
    CallDescriptor* call = h.At(0);
    EXPECT_TRUE(call->inUse);
    EXPECT_TRUE(call->toneOn);
    EXPECT_EQ(call->remote, "5550100");
    EXPECT_EQ(call->remoteName, "Bob");
    // A second ringing event: the page hears it again, the tone does not restart.
    Feed(h, {State(0, 1, A | R)});
    EXPECT_EQ(ring->PlayCount(), 1);
    // The engine may report an answered call twice, first without and then with the selected bit.
    // Both reach the page as Answered, and the ring must have stopped.
    Feed(h, {State(0, 1, A | C), State(0, 1, A | C | STATE_SELECTED)});
    EXPECT_EQ(ring->PlayCount(), 0);
    EXPECT_FALSE(call->toneOn);
    EXPECT_NE(call->startTime, 0);
    Feed(h, {State(0, 1, 0)});
    EXPECT_FALSE(call->inUse);
    EXPECT_NE(call->endTime, 0);
    EXPECT_EQ(ringback->PlayCount(), 0);
    // Repeated states repeat their callback, but New comes once, before the first ring.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"New:0", "RingIn:0", "RingIn:0", "Answered:0", "Answered:0",
                                                   "Disconnected:0"}));
}

TEST_F(CallHandlerTest, OutgoingBusyCallNamesTheDialledNameNotTheDialString) {
    CallHandler h(&rec, 1);
    h.SetTones(&ring, &ringback);
    // The engine's remote name of an outgoing call is the whole dial string.
    Feed(h, {State(0, 3, A | O, "100", "alice:secret@127.0.0.1/100", "Carol"), State(0, 3, A | O | R),
             State(0, 3, A | O | B)});
    CallDescriptor* call = h.At(0);
    EXPECT_EQ(call->remoteName, "Carol");
    EXPECT_TRUE(call->outgoing);
    // Busy alone does not stop the ringback: its count is still 1 here and falls to 0 with the
    // ended event below.
    EXPECT_EQ(ringback->PlayCount(), 1);
    EXPECT_EQ(ring->PlayCount(), 0);
    Feed(h, {State(0, 3, 0)});
    EXPECT_EQ(ringback->PlayCount(), 0);
    EXPECT_EQ(call->endTime, 0);  // never answered
    // The first event has no ringing bit, so it opens the call without a RingOut; that follows
    // with the second event.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"New:0", "RingOut:0", "Busy:0", "Disconnected:0"}));
}

TEST_F(CallHandlerTest, EndedEventForAFreeAppearanceOpensAndClosesAtOnce) {
    CallHandler h(&rec, 1);
    Feed(h, {State(0, 7, 0)});
    // The page still gets a matching pair, although the call was never seen active. No tones were
    // set for this handler, so the path must also work without them.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"New:0", "Disconnected:0"}));
    EXPECT_FALSE(h.At(0)->inUse);
}

TEST_F(CallHandlerTest, AppearancesGenerationsAndBadEvents) {
    CallHandler h(&rec, 3);
    Feed(h, {State(2, 1, A | R)});
    EXPECT_TRUE(h.At(2)->inUse);
    // Index 2 with generation 1 makes 65538, the value the engine uses for this call.
    EXPECT_EQ(h.At(2)->Handle(), (1 << 16) | 2);
    EXPECT_TRUE(h.IsValidHandle((1 << 16) | 2));
    // The index is right but the generation is not, so the handle belongs to some other call at
    // the same appearance.
    EXPECT_FALSE(h.IsValidHandle((2 << 16) | 2));
    EXPECT_FALSE(h.IsValidHandle(3));
    EXPECT_EQ(h.GetCallByHandle((1 << 16) | 2), h.At(2));
    // The lookup throws for the kind of handle that IsValidHandle only answers with false.
    EXPECT_THROW(h.GetCallByHandle((5 << 16) | 2), DerivedException<MyException>);
    // An appearance beyond the list and a mismatched generation are fatal.
    const auto beyond = State(3, 1, A | R);
    // Three appearances allow the indexes 0 to 2, so 3 is the first one outside.
    EXPECT_THROW(h.HandleCallStateEvent(&beyond), DerivedException<MyException>);
    // Appearance 2 is still in use by generation 1, so an event of generation 2 cannot be for it.
    // A free appearance takes whatever generation its first event brings.
    const auto stale = State(2, 2, A | R);
    try {
        h.HandleCallStateEvent(&stale);
        FAIL() << "no exception";
    } catch (const DerivedException<MyException>& e) {
        EXPECT_STREQ(e.what(),
                     "CallHandler: Received event for a call with nonmatching unique id of the call handle, this "
                     "should never happen");
    }
    // A handle's generation is its upper 16 bits, also beyond 0x7fff.
    Feed(h, {State(1, 0x9000, A | R)});
    // The top bit of this handle is set, so it is negative as a signed number. The generation must
    // be compared as 16 unsigned bits, or the call would not be found by its own handle.
    EXPECT_TRUE(h.IsValidHandle((0x9000 << 16) | 1));
    // A list that was never allocated has no valid index, not even 0.
    EXPECT_THROW(CallDescriptorList().operator[](0), DerivedException<MyException>);
}

TEST_F(CallHandlerTest, AfterFinalizeEventsOnlyLog) {
    CallHandler h(&rec, 2);
    h.SetTones(&ring, &ringback);
    // The second call is outgoing but not yet ringing, so it has no tone; the ring of the first is
    // the only one to stop.
    Feed(h, {State(0, 1, A | R), State(1, 1, A | O)});
    h.FinalizeAllCalls();
    EXPECT_EQ(ring->PlayCount(), 0);
    // Finalizing reports a disconnect for each open call, in the order of their appearances.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"New:0", "RingIn:0", "New:1", "Disconnected:0", "Disconnected:1"}));
    Feed(h, {State(0, 2, A | R)});
    // The count stays at five: the late event opens no call and reaches no callback.
    EXPECT_EQ(rec.calls.size(), 5u);
    // Tones deleted by the shut-down are not touched.
    delete ring;
    // The handler reads the tone through the address of this pointer, so null is how it learns
    // that the tone is gone.
    ring = nullptr;
    CallHandler h2(&rec, 1);
    h2.SetTones(&ring, &ringback);
    // A full ring and end must pass with no ring tone to start or stop.
    Feed(h2, {State(0, 1, A | R), State(0, 1, 0)});
    EXPECT_EQ(CallHandler::CallStateToString(A | R), "STATE_ACTIVE STATE_RINGING ");
    // 0xfe has bits 1 to 7 set, which gives seven names in rising bit order, each followed by a
    // space.
    EXPECT_EQ(CallHandler::CallStateToString(0xfe),
              "STATE_ACTIVE STATE_OUTGOING STATE_RINGING STATE_COMPLETE STATE_SELECTED STATE_BUSY STATE_TRANSFER ");
}

// The engine's sound list as its audio driver keeps it: the driver core.
struct EngineSounds {
    // The driver operations are plain function pointers and cannot capture an object, so they find
    // the core through this pointer. That allows one EngineSounds at a time.
    static EngineSounds* current;
    VoipAudioCore core{8000};
    voip_audio_driver_ops ops{};
    EngineSounds() {
        ops.play_sound = [](voip_sound_record* s, int channel) { return current->core.PlaySound(s, channel); };
        ops.stop_sound = [](int id) { return current->core.StopSound(id); };
        current = this;
        // The global driver table now points into this object, so the destructor has to clear it
        // before the object goes away.
        voip_driver = &ops;
    }
    ~EngineSounds() {
        core.StopSound(0);
        voip_driver = nullptr;
        current = nullptr;
    }
};
EngineSounds* EngineSounds::current = nullptr;

// With two lines the engine's stop of one call's tone, which ends every
// sound, leaves the other call's ring or ringback sounding, and the tones'
// play counts stay one for each call whose tone is on.
TEST_F(CallHandlerTest, TheToneOfACallStillRingingSoundsOn) {
    struct Row {
        const char* name;
        std::vector<voip_event_kind_state> events;  // the last one stops the first call's tone
        int rings, ringbacks;                       // plays counted afterwards
    } const rows[] = {
        {"a caller gives up while another rings", {State(0, 1, A | R), State(1, 1, A | R), State(0, 1, 0)}, 1, 0},
        {"a caller answered while another rings",
         {State(0, 2, A | R), State(1, 2, A | R), State(0, 2, A | C | STATE_SELECTED)}, 1, 0},
        {"a call out answered while a caller rings",
         {State(0, 3, A | O | R), State(1, 3, A | R), State(0, 3, A | O | C | STATE_SELECTED)}, 1, 0},
        {"a caller gives up while a call out rings", {State(0, 4, A | R), State(1, 4, A | O | R), State(0, 4, 0)},
         0, 1},
    };
    // The tones belong to the fixture and are shared by the rows, so each row must bring their
    // counts back to 0 or it would upset the next one.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Declared before the handler so that it is destroyed after it, and the driver is in place
        // for as long as the handler exists.
        EngineSounds sounds;
        CallHandler h(&rec, 2);
        h.SetTones(&ring, &ringback);
        Feed(h, {row.events.begin(), row.events.end() - 1});
        // Both calls have a tone on before the last event.
        EXPECT_EQ(sounds.core.SoundCount(), 2);
        Feed(h, {row.events.back()});
        // Ending one call silences everything, so the other tone must have been started again. In
        // the last row, that leaves the ringback with a count of 1 and the ring with 0.
        EXPECT_EQ(sounds.core.SoundCount(), 1);
        EXPECT_EQ(ring->PlayCount(), row.rings);
        EXPECT_EQ(ringback->PlayCount(), row.ringbacks);
        h.FinalizeAllCalls();
        EXPECT_EQ(sounds.core.SoundCount(), 0);
        EXPECT_EQ(ring->PlayCount() + ringback->PlayCount(), 0);
    }
}

// One log line for each turn a call takes, however often the engine repeats
// a state; the far end as the call card names it, its texts made safe.
TEST_F(CallHandlerTest, EachTurnOfACallIsLoggedOnce) {
    zvtest::TempDir dir;
    const std::string path = dir.file("calls.log");
    Logger::Instance().Open(path.c_str(), 0);
    struct Row {
        const char* name;
        std::vector<voip_event_kind_state> events;
        bool rejected;  // by the user, before the last event
        std::vector<std::string> lines;
        int clockSetBackS = 0;  // the wall clock, during the call
    } const rows[] = {
        {"answered, the states repeated",
         {State(0, 1, A | R), State(0, 1, A | R), State(0, 1, A | C), State(0, 1, A | C | STATE_SELECTED),
          State(0, 1, 0)},
         false,
         {"incoming call from Bob (5550100)", "call with Bob (5550100) answered",
          "call with Bob (5550100) ended after 0:00"}},
        {"rejected", {State(0, 2, A | R, "5550101", "5550101"), State(0, 2, 0)}, true,
         {"incoming call from 5550101", "incoming call from 5550101 declined"}},
        {"no number, no name", {State(0, 3, A | R, " ", "unknown"), State(0, 3, 0)}, false,
         {"incoming call from an unknown caller", "missed call from an unknown caller"}},
        {"a name that would forge a line", {State(0, 4, A | R, "1", "Eve\r\n[x] Call: forged"), State(0, 4, 0)}, false,
         {"incoming call from Eve??[x] Call: forged (1)",
          "missed call from Eve??[x] Call: forged (1)"}},
        {"busy, said twice",
         {State(0, 5, A | O, "100", "alice@127.0.0.1/100", "Carol"), State(0, 5, A | O | R), State(0, 5, A | O | B),
          State(0, 5, A | O | B | STATE_SELECTED), State(0, 5, 0)},
         false, {"Carol (100) is busy", "call to Carol (100) ended unanswered"}},
        {"answered, the clock set back", {State(0, 6, A | C, "7"), State(0, 6, 0, "7")}, false,
         {"call with Bob (7) answered", "call with Bob (7) ended after 0:00"}, 100},
    };
    // One handler serves all rows on appearance 0. Each row therefore ends its call with a state
    // of 0, which frees the appearance for the next row's generation.
    CallHandler h(&rec, 1);
    size_t read = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Feed(h, {row.events.begin(), row.events.end() - 1});
        // Set after the call has opened and before its last event, because the ended event is what
        // picks "declined" or "missed".
        h.At(0)->rejected = row.rejected;
        // Moving the start 100 seconds ahead has the same effect as setting the clock back during
        // the call. The elapsed time turns negative and has to be logged as 0:00.
        h.At(0)->startTime += row.clockSetBackS;
        Feed(h, {row.events.back()});
        const std::string log = zvtest::ReadFile(path);
        std::vector<std::string> lines;
        // A log line's text starts after the first "] " and runs to the line end. The search
        // resumes from that end, so the "] " inside the forged name is not taken for another line.
        for (size_t at = log.find("] ", read); at != std::string::npos; at = log.find("] ", at + 1)) {
            const size_t end = log.find("\r\n", at);
            lines.push_back(log.substr(at + 2, end - at - 2));
            at = end;
        }
        // The log keeps growing, so the next row starts reading where this one stopped.
        read = log.size();
        std::vector<std::string> want;
        for (const auto& l : row.lines) want.push_back("Call: " + l);
        EXPECT_EQ(lines, want);
    }
    // The logger is shared by the whole process, so what this test opened is taken out again at
    // its end.
    Logger::Instance().GetBackEnd()->Clear();
}

TEST(CallDescriptorListTest, AllocatesOnce) {
    CallDescriptorList list;
    list.Allocate(2);
    EXPECT_EQ(list.Count(), 2);
    EXPECT_EQ(list[1]->callNo, -1);
    // An unused descriptor has number -1 and no generation; the low 16 bits of -1 give 0xffff.
    EXPECT_EQ(list[1]->Handle(), static_cast<int32_t>(0xffff));
    try {
        // A second allocation is refused even when it asks for the same size.
        list.Allocate(2);
        FAIL();
    } catch (const DerivedException<MyException>& e) {
        EXPECT_STREQ(e.what(), "CallDescriptorList::Allocate: List already allocated");
    }
    try {
        list[-1];
        FAIL();
    } catch (const DerivedException<MyException>& e) {
        EXPECT_STREQ(e.what(), "CallDescriptorList::operator[]: index -1 out of range");
    }
}

// ---------------------------------------------------------------- retry timer

// Ticks until the timer fires (at most limit); the tick number, 0 for none.
int FireTick(RegistrationRetryTimer& t, int limit = 400) {
    for (int i = 1; i <= limit; ++i)
        if (t.Tick()) return i;
    return 0;
}

TEST(RegistrationRetryTimerTest, Schedule) {
    int fired = 0;
    RegistrationRetryTimer t([&] { ++fired; });
    EXPECT_EQ(FireTick(t, 100), 0);  // reset: idle
    t.ArmIfIdle(-1, 300);
    // Compare the interval of 40 further down, which fires at tick 81, or 2 * 40 + 1. The default
    // chosen by -1 fires at 31, as an interval of 15 would.
    EXPECT_EQ(FireTick(t), 31);
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(FireTick(t, 100), 0);  // waiting for the attempt's result
    t.ArmIfIdle(-1, 300);            // the next failure
    EXPECT_EQ(FireTick(t), 31);
    // Two firings took 300 down to 298. The second ArmIfIdle also passed 300 but did not refill
    // the count, because the timer was still armed.
    EXPECT_EQ(t.retries, 298);

    t.Reset();
    t.Arm(40, 5);
    EXPECT_EQ(FireTick(t), 81);

    // A reset in the middle of a countdown stops it.
    t.Reset();
    t.ArmIfIdle(-1, 300);
    // Ten ticks stay well short of the 31 needed, so the reset hits a running countdown.
    for (int i = 0; i < 10; ++i) t.Tick();
    t.Reset();
    EXPECT_EQ(FireTick(t, 100), 0);
}

TEST(RegistrationRetryTimerTest, RetriesRunOutAfterCountPlusOne) {
    int fired = 0;
    RegistrationRetryTimer t([&] { ++fired; });
    t.Arm(-1, 1);
    // With a count of 1 the first two rounds fire, and the other three use up their 400 ticks in
    // vain.
    for (int attempt = 0; attempt < 5; ++attempt) {
        FireTick(t);
        t.ArmIfIdle(-1, 1);
    }
    EXPECT_EQ(fired, 2);
    // A timer that has run out still counts as armed, so ArmIfIdle leaves it alone. Only the reset
    // below lets it start afresh.
    EXPECT_TRUE(t.armed);
    t.Reset();
    t.ArmIfIdle(-1, 1);
    EXPECT_EQ(FireTick(t), 31);
}

}  // namespace
