// Transport: socket set-up, call numbers, timestamps, full/mini choice,
// retransmission, the scheduler, PING and rtt, session lifetimes.
#include "tests/engine/iax2/iax_layer_fixture.h"

#include <algorithm>
#include <set>

using namespace iaxtest;

namespace {

std::vector<Frame> SentFrames() {
    std::vector<Frame> out;
    for (const auto& s : SentLog()) out.push_back(Decode(s));
    return out;
}

class SessionTest : public LayerTest {};

TEST_F(SessionTest, SocketInitTwiceAndBusyPortFallsBack) {
    EXPECT_EQ(iax_socket_init_at("127.0.0.1", 0), 0);
    EXPECT_TRUE(Logged("IAXENGINE: Already initialized.\n"));

    // A second context asking for the port the first one holds gets another.
    iax_context* other = iax_context_new();
    iax_context_use(other);
    int p = iax_socket_init_at("127.0.0.1", port_);
    EXPECT_GT(p, 0);
    EXPECT_NE(p, port_);
    EXPECT_TRUE(Logged("Cannot bind to preferred port - port is in use"));
    iax_context_free(other);
    iax_context_use(ctx_);
    EXPECT_EQ(iax_socket_init_at("not an address", 0), -1);
}

TEST_F(SessionTest, ReliableFrameRetransmitScheduleAndTimeout) {
    FarEnd far;
    iax_session_record* s = SessionTo(far);
    ASSERT_EQ(s->pingtime, 50);
    int64_t t0 = ClockUs() / 1000;
    ASSERT_GT(iax_send_command(s, IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, 0, nullptr, 0, -1), 0);

    auto events = RunFor(18000);
    std::vector<int64_t> at;
    for (const auto& sent : SentLog()) at.push_back(sent.at_ms - t0);
    EXPECT_EQ(at, (std::vector<int64_t>{0, 100, 500, 2100, 5100, 8100, 11100, 14100}));
    auto frames = SentFrames();
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].h.retransmission, i > 0) << i;
        EXPECT_EQ(frames[i].h.ts, frames[0].h.ts);
        EXPECT_EQ(frames[i].h.oseqno, 0);
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->etype, iax_ev_timeout);
    EXPECT_EQ(events[0]->session, s);
    iax_event_release(events[0]);
    EXPECT_TRUE(iax_session_in_list(s));
}

TEST_F(SessionTest, AckStopsExactlyTheAcknowledgedFrames) {
    FarEnd far;
    iax_session_record* s = SessionTo(far);
    for (int i = 0; i < 5; i++) iax_send_command(s, IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, 0, nullptr, 0, -1);
    far.Send(IAX_FRAME_IAX, IAX_COMMAND_ACK, {}, 0, 0, 5);  // acknowledges 0..4
    DrainEvents();
    for (int i = 0; i < 4; i++) iax_send_command(s, IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, 0, nullptr, 0, -1);
    ASSERT_EQ(s->rseqno, 5);
    far.Send(IAX_FRAME_IAX, IAX_COMMAND_ACK, {}, 0, 0, 8);  // 5, 6 and 7
    DrainEvents();
    EXPECT_EQ(s->rseqno, 8);

    SentLog().clear();
    auto events = RunFor(600);
    std::set<int> resent;
    for (const auto& f : SentFrames())
        if (f.full && f.h.retransmission) resent.insert(f.h.oseqno);
    EXPECT_EQ(resent, (std::set<int>{8}));
    for (auto* e : events) iax_event_release(e);

    // An ISeqno outside the window acknowledges nothing.
    far.Send(IAX_FRAME_IAX, IAX_COMMAND_ACK, {}, 0, 0, 200);
    DrainEvents();
    EXPECT_EQ(s->rseqno, 8);
    EXPECT_TRUE(Logged("Received iseqno 200 not within window 8->9, not acking"));
}

// Oseqnos of the full frames sent, in order (retransmissions only when asked).
std::vector<int> SentOseqnos(bool retransmissions_only) {
    std::vector<int> out;
    for (const auto& f : SentFrames())
        if (f.full && !f.IsIax(IAX_COMMAND_ACK) && (!retransmissions_only || f.h.retransmission))
            out.push_back(f.h.oseqno);
    return out;
}

// A VNAK asks for our frames from its ISeqno on: those go again at once, in
// order; the ones before count as acknowledged. The far end repeats its VNAK
// for every frame that overtook the missing one: those repeats within about
// a round trip are not answered again.
TEST_F(SessionTest, VnakResendsEveryUnacknowledgedFrameFromTheAskedOneInOrder) {
    FarEnd far;
    iax_session_record* s = SessionTo(far);
    for (int i = 0; i < 5; i++) iax_send_command(s, IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, 0, nullptr, 0, -1);
    SentLog().clear();
    far.Send(IAX_FRAME_IAX, IAX_COMMAND_VNAK, {}, 0, -1, 2);
    far.Send(IAX_FRAME_IAX, IAX_COMMAND_VNAK, {}, 0, -1, 2);
    DrainEvents();
    EXPECT_EQ(SentOseqnos(true), (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(s->rseqno, 2);
    EXPECT_FALSE(Logged("Don't know what to do with IAX command 18"));

    // After the quiet time the same request is answered again; a later one at once.
    Advance(60);
    SentLog().clear();
    far.Send(IAX_FRAME_IAX, IAX_COMMAND_VNAK, {}, 0, -1, 2);
    DrainEvents();
    far.Send(IAX_FRAME_IAX, IAX_COMMAND_VNAK, {}, 0, -1, 4);
    DrainEvents();
    EXPECT_EQ(SentOseqnos(true), (std::vector<int>{2, 3, 4, 4}));

    // Nothing left to repair once everything is acknowledged.
    far.Send(IAX_FRAME_IAX, IAX_COMMAND_ACK, {}, 0, -1, 5);
    DrainEvents();
    SentLog().clear();
    Advance(600);
    far.Send(IAX_FRAME_IAX, IAX_COMMAND_VNAK, {}, 0, -1, 5);
    DrainEvents();
    RunFor(3000);
    EXPECT_TRUE(SentOseqnos(false).empty());
}

// Unacknowledged frames go again together and in order, paced by the oldest:
// a newer frame with a shorter timer (the rtt fell in between) waits for it,
// and the whole group follows the oldest one's schedule to its time-out.
TEST_F(SessionTest, RetransmissionsFollowTheOldestFrameInOrder) {
    FarEnd far;
    iax_session_record* s = SessionTo(far);
    int64_t t0 = ClockUs() / 1000;
    iax_send_command(s, IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, 0, nullptr, 0, -1);  // timer 100 ms
    Advance(30);
    s->pingtime = 10;
    iax_send_command(s, IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, 0, nullptr, 0, -1);  // timer 20 ms
    iax_send_command(s, IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, 0, nullptr, 0, -1);
    SentLog().clear();
    auto events = RunFor(18000);
    std::vector<int64_t> at;
    std::vector<int> order;
    for (const auto& sent : SentLog()) {
        at.push_back(sent.at_ms - t0);
        order.push_back(Decode(sent).h.oseqno);
    }
    std::vector<int64_t> want_at;
    std::vector<int> want_order;
    for (int64_t t : {100, 500, 2100, 5100, 8100, 11100, 14100})
        for (int o = 0; o < 3; o++) {
            want_at.push_back(t);
            want_order.push_back(o);
        }
    EXPECT_EQ(at, want_at);
    EXPECT_EQ(order, want_order);
    ASSERT_GE(events.size(), 1u);
    EXPECT_EQ(events[0]->etype, iax_ev_timeout);
    for (auto* e : events) iax_event_release(e);
}

// A HANGUP behind a lost frame: the far end takes it only after that one, so
// the frame ahead keeps going with it; once both are through, the session ends.
TEST_F(SessionTest, HangupBehindALostFrameGoesWithItUntilAcknowledged) {
    FarEnd far;
    iax_session_record* s = SessionTo(far);
    iax_send_command(s, IAX_FRAME_IAX, IAX_COMMAND_PING, 0, nullptr, 0, -1);  // lost
    iax_send_hangup(s, nullptr);
    Frame f;
    ASSERT_TRUE(far.RecvIax(IAX_COMMAND_HANGUP, &f));
    // An in-order far end drops the HANGUP and asks for frame 0.
    far.Send(IAX_FRAME_IAX, IAX_COMMAND_VNAK, {}, 0, -1, 0);
    DrainEvents();
    Frame again;
    ASSERT_TRUE(far.Recv(&again));
    EXPECT_TRUE(again.IsIax(IAX_COMMAND_PING));
    EXPECT_TRUE(again.h.retransmission);
    ASSERT_TRUE(far.Recv(&again));
    EXPECT_TRUE(again.IsIax(IAX_COMMAND_HANGUP));
    far.Send(IAX_FRAME_IAX, IAX_COMMAND_ACK, {}, again.h.ts, -1, 2);
    DrainEvents();
    EXPECT_EQ(iax_session_count(), 0);

    // A frame ahead of the final one that never gets through ends the
    // session quietly once its retransmissions run out.
    FarEnd far2("127.0.0.1", 2000);
    iax_session_record* s2 = SessionTo(far2);
    iax_send_command(s2, IAX_FRAME_IAX, IAX_COMMAND_PING, 0, nullptr, 0, -1);
    Advance(1000);
    iax_send_hangup(s2, nullptr);
    auto events = RunFor(18000);
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(iax_session_count(), 0);
}

TEST_F(SessionTest, TimestampsAndMiniFrameChoice) {
    FarEnd far;
    iax_session_record* s = SessionTo(far);
    const unsigned char voice[20] = {0};
    iax_send_voice_frame(s, IAX_FORMAT_ULAW, voice, 20, 160);  // first voice: full
    iax_send_voice_frame(s, IAX_FORMAT_ULAW, voice, 20, 160);  // same ms: its samples' time, mini
    iax_send_voice_frame(s, IAX_FORMAT_ALAW, voice, 20, 160);  // format change: full
    iax_send_dtmf_digit(s, '5');                               // within 240 ms: +3
    auto f = SentFrames();
    ASSERT_EQ(f.size(), 4u);
    // The time origin is the first frame, and a timestamp is never 0.
    EXPECT_TRUE(f[0].full);
    EXPECT_EQ(f[0].h.ts, 3u);
    EXPECT_FALSE(f[1].full);
    // Voice handed over in one burst is stamped 20 ms (160 samples) apart.
    EXPECT_EQ(f[1].mini_ts, 23u);
    EXPECT_EQ(f[1].mini_callno, s->callno);
    EXPECT_TRUE(f[2].full);
    EXPECT_EQ(f[2].h.ts, 43u);
    EXPECT_TRUE(f[3].Is(IAX_FRAME_DTMF, '5'));
    EXPECT_EQ(f[3].h.ts, 46u);
    // Mini frames take no sequence number.
    EXPECT_EQ(f[2].h.oseqno, 1);

    // Crossing a 65536 ms boundary makes one full frame, then minis again.
    SentLog().clear();
    Advance(65536 + 1000);
    iax_send_voice_frame(s, IAX_FORMAT_ALAW, voice, 20, 160);
    Advance(20);
    iax_send_voice_frame(s, IAX_FORMAT_ALAW, voice, 20, 160);
    f = SentFrames();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_TRUE(f[0].full);
    EXPECT_GE(f[0].h.ts, 65536u);
    EXPECT_FALSE(f[1].full);

    // A DTMF 300 ms later keeps its own time; IAX frames do not move the
    // voice clock.
    SentLog().clear();
    uint32_t last = s->lastsent;
    Advance(300);
    iax_send_dtmf_digit(s, '1');
    iax_send_command(s, IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, 0, nullptr, 0, -1);
    f = SentFrames();
    EXPECT_EQ(f[0].h.ts, last + 300);
    EXPECT_EQ(s->lastsent, last + 300);
    EXPECT_EQ(f[1].h.ts, last + 303);
    EXPECT_EQ(s->lastsent, last + 300);
}

void Mark(void* arg) { static_cast<std::vector<int>*>(arg)->push_back(1); }
void Mark2(void* arg) { static_cast<std::vector<int>*>(arg)->push_back(2); }

TEST_F(SessionTest, SchedulerDueTimesAndOrder) {
    ClockUs() = 77LL * 1000000 + 500000;  // x.500000
    std::vector<int> fired;
    ASSERT_EQ(iax_timer_add(nullptr, nullptr, &Mark, &fired, 1000), 0);
    ASSERT_EQ(iax_timer_add(nullptr, nullptr, &Mark2, &fired, 500), 0);
    ClockUs() = 77LL * 1000000 + 999999;
    iax_event_get();
    EXPECT_TRUE(fired.empty());
    ClockUs() = 78LL * 1000000;
    iax_event_get();
    EXPECT_EQ(fired, (std::vector<int>{2}));
    ClockUs() = 78LL * 1000000 + 499999;
    iax_event_get();
    EXPECT_EQ(fired.size(), 1u);
    ClockUs() = 78LL * 1000000 + 500000;
    iax_event_get();
    EXPECT_EQ(fired, (std::vector<int>{2, 1}));

    // Equal due times keep the order they were added in.
    fired.clear();
    iax_timer_add(nullptr, nullptr, &Mark2, &fired, 10);
    iax_timer_add(nullptr, nullptr, &Mark, &fired, 10);
    Advance(10);
    iax_event_get();
    EXPECT_EQ(fired, (std::vector<int>{2, 1}));

    EXPECT_EQ(iax_timer_add(nullptr, nullptr, nullptr, nullptr, 10), -1);
    EXPECT_TRUE(Logged("No event, no frame, no func?  what are we scheduling?"));
    iax_timer_add(nullptr, nullptr, &Mark, &fired, 10);
    iax_timer_add(nullptr, nullptr, &Mark, &fired, 20);
    EXPECT_EQ(iax_timer_remove(nullptr, nullptr, &Mark, &fired, 0), -1);
    EXPECT_EQ(iax_timer_count(), 1);
    EXPECT_EQ(iax_timer_remove(nullptr, nullptr, &Mark, &fired, 1), 0);
    EXPECT_EQ(iax_timer_count(), 0);
}

// Call numbers are drawn at random from the free ones: a number seen on the
// wire (a PONG's, say) tells nothing of the next or the previous session's.
// Every number is handed out before they run out, and the last free ones
// are still found.
TEST_F(SessionTest, CallNumbersAreDrawnFromTheFreeOnesAndRunOut) {
    std::set<int> seen;
    std::vector<iax_session_record*> all;
    int near_previous = 0;  // within 4 above the session made just before
    for (int i = 0; i < 32767; i++) {
        iax_session_record* s = iax_session_new();
        ASSERT_NE(s, nullptr) << i;
        ASSERT_GE(s->callno, 1);
        ASSERT_LE(s->callno, 32767);
        ASSERT_TRUE(seen.insert(s->callno).second);
        if (i > 0 && i < 200) {
            const int step = (s->callno - all.back()->callno + 32767) % 32767;
            near_previous += step >= 1 && step <= 4;
        }
        all.push_back(s);
    }
    // By chance about one in 200 would be; handed out in order, all are.
    EXPECT_LE(near_previous, 3);
    EXPECT_EQ(iax_session_new(), nullptr);
    EXPECT_TRUE(Logged("IAXENGINE: ERROR: iax_session_new: Cannot allocate callno\n"));
    // The few freed numbers are handed out again, and only they.
    std::set<int> freed;
    for (int i : {0, 123, 32766}) {
        freed.insert(all[i]->callno);
        iax_session_destroy(all[i]);
    }
    std::set<int> again;
    for (int i = 0; i < 3; i++) {
        iax_session_record* s = iax_session_new();
        ASSERT_NE(s, nullptr);
        again.insert(s->callno);
    }
    EXPECT_EQ(again, freed);
    EXPECT_EQ(iax_session_new(), nullptr);
}

// A freed call number rests a minute before it is drawn again while other
// numbers are free, so that the last call's late frames cannot reach the
// next session; when none other is free it is drawn rather than none.
TEST_F(SessionTest, FreedCallNumbersRestAMinuteWhileOthersAreFree) {
    std::vector<iax_session_record*> all;
    for (int i = 0; i < 32767; i++) {
        all.push_back(iax_session_new());
        ASSERT_NE(all.back(), nullptr) << i;
    }
    for (int round = 0; round < 20; round++) {
        iax_session_record** three = &all[static_cast<size_t>(3 * round)];
        const std::set<int> rested{three[0]->callno, three[1]->callno};
        const int resting = three[2]->callno;
        iax_session_destroy(three[0]);
        iax_session_destroy(three[1]);
        Advance(61000);
        iax_session_destroy(three[2]);
        Advance(round % 2 ? 59000 : 0);  // freed just now, or a second short of a minute ago
        std::set<int> drawn;
        for (int i = 0; i < 2; i++) {
            three[i] = iax_session_new();
            ASSERT_NE(three[i], nullptr) << round;
            drawn.insert(three[i]->callno);
        }
        EXPECT_EQ(drawn, rested) << round;
        three[2] = iax_session_new();
        ASSERT_NE(three[2], nullptr) << round;
        EXPECT_EQ(three[2]->callno, resting) << round;
        EXPECT_EQ(iax_session_new(), nullptr) << round;
    }
}

// With none but resting numbers free, the one that has rested longest is
// drawn first: its last call's stragglers are the likeliest to be over.
TEST_F(SessionTest, WithOnlyRestingNumbersFreeTheLongestRestedIsDrawn) {
    std::vector<iax_session_record*> all;
    for (int i = 0; i < 32767; i++) {
        all.push_back(iax_session_new());
        ASSERT_NE(all.back(), nullptr) << i;
    }
    for (int round = 0; round < 10; round++) {
        // Freed 5 s apart, in an order of their own; all still resting.
        const size_t base = static_cast<size_t>(1000 * round);
        const size_t order[] = {base + 7, base + 2, base + 900, base + 40};
        std::vector<int> freed;
        for (size_t i : order) {
            freed.push_back(all[i]->callno);
            iax_session_destroy(all[i]);
            Advance(5000);
        }
        std::vector<int> drawn;
        for (size_t i : order) {
            all[i] = iax_session_new();
            ASSERT_NE(all[i], nullptr) << round;
            drawn.push_back(all[i]->callno);
        }
        EXPECT_EQ(drawn, freed) << round;
        EXPECT_EQ(iax_session_new(), nullptr) << round;
    }
}

// A shutdown rests the numbers of the sessions it ends, as any end does: the
// server may still send to them when the layer comes up again. Sessions
// live, held, closing and already ended (held) are all covered.
TEST_F(SessionTest, ShutdownRestsItsCallNumbers) {
    FarEnd far;
    std::set<int> old;
    for (int i = 0; i < 6; i++) {
        iax_session_record* s = SessionTo(far);
        old.insert(s->callno);
        if (i == 1 || i == 2) iax_session_hold(s);
        if (i == 2) iax_session_destroy(s);  // ended while held
        if (i == 3) iax_send_hangup(s, nullptr);  // closing
    }
    ASSERT_EQ(old.size(), 6u);
    iax_shutdown();
    ASSERT_GT(iax_socket_init_at("127.0.0.1", 0), 0);
    Advance(1000);
    // Every other number goes first; the rested ones only when nothing else is free.
    for (int i = 0; i < 32767 - 6; i++) {
        iax_session_record* s = iax_session_new();
        ASSERT_NE(s, nullptr) << i;
        ASSERT_EQ(old.count(s->callno), 0u) << i;
    }
    std::set<int> last;
    for (int i = 0; i < 6; i++) {
        iax_session_record* s = iax_session_new();
        ASSERT_NE(s, nullptr) << i;
        last.insert(s->callno);
    }
    EXPECT_EQ(last, old);
    EXPECT_EQ(iax_session_new(), nullptr);
}

TEST_F(SessionTest, PingTimerPongSmoothsRttAndStoresReport) {
    FarEnd far;
    iax_session_record* s = SessionTo(far);
    iax_ping_interval = 2;
    // Start the keep-alive as a dial does.
    iax_dial_new(s, nullptr, nullptr, ("u@" + far.host_port() + "/1").c_str(), nullptr, 0, 4, 4);
    Frame f;
    ASSERT_TRUE(far.RecvIax(IAX_COMMAND_NEW, &f));
    far.Ack(f);
    DrainEvents();
    auto ev = RunFor(2000);
    EXPECT_TRUE(ev.empty());
    Frame ping;
    ASSERT_TRUE(far.RecvIax(IAX_COMMAND_PING, &ping));
    // The PONG comes back 120 ms after the PING left.
    Advance(120);
    auto rr = Ies({{IAX_IE_RR_JITTER, Be32(7)},
                   {IAX_IE_RR_LOSS, Be32((3u << 24) | 42u)},
                   {IAX_IE_RR_PKTS, Be32(500)},
                   {IAX_IE_RR_DELAY, Be16(60)},
                   {IAX_IE_RR_DROPPED, Be32(4)},
                   {IAX_IE_RR_OOO, Be32(2)}});
    far.Send(IAX_FRAME_IAX, IAX_COMMAND_PONG, rr, ping.h.ts);
    iax_event_record* pong = NextEvent();
    ASSERT_NE(pong, nullptr);
    EXPECT_EQ(pong->etype, iax_ev_pong);
    iax_event_release(pong);
    int rtt = 0;
    iax_netstat local{}, remote{};
    ASSERT_EQ(iax_session_netstats_get(s, &rtt, &local, &remote), 0);
    EXPECT_EQ(rtt, (2 * 50 + 120) / 3);
    EXPECT_EQ(remote.jitter, 7);
    EXPECT_EQ(remote.losspct, 3);
    EXPECT_EQ(remote.losscnt, 42);
    EXPECT_EQ(remote.packets, 500);
    EXPECT_EQ(remote.delay, 60);
    EXPECT_EQ(remote.dropped, 4);
    EXPECT_EQ(remote.ooo, 2);

    // An echoed timestamp from the future says nothing about the rtt.
    far.Send(IAX_FRAME_IAX, IAX_COMMAND_PONG, {}, ping.h.ts + 100000);
    if (iax_event_record* e = NextEvent()) iax_event_release(e);
    iax_session_netstats_get(s, &rtt, nullptr, nullptr);
    EXPECT_EQ(rtt, 73);

    // The next PING follows after the interval; a hang-up stops the timer.
    far.Drain();
    RunFor(2000);
    EXPECT_TRUE(far.RecvIax(IAX_COMMAND_PING, &f));
    iax_send_hangup(s, nullptr);
    far.Drain();
    SentLog().clear();
    RunFor(4000);
    // The PING still unacknowledged goes again ahead of the HANGUP, but no new one starts.
    for (const auto& fr : SentFrames()) EXPECT_FALSE(fr.IsIax(IAX_COMMAND_PING) && !fr.h.retransmission);
}

TEST_F(SessionTest, LagrqPingAndPokeAreAnsweredInsideTheLayer) {
    FarEnd far;
    iax_session_record* s = SessionTo(far);
    iax_session_hold(s);
    struct Case {
        int command;
        int answer;
    } cases[] = {{IAX_COMMAND_LAGRQ, IAX_COMMAND_LAGRP},
                 {IAX_COMMAND_PING, IAX_COMMAND_PONG},
                 {IAX_COMMAND_POKE, IAX_COMMAND_PONG}};
    for (const auto& c : cases) {
        uint32_t ts = 4242 + static_cast<uint32_t>(c.command);
        far.Send(IAX_FRAME_IAX, c.command, {}, ts);
        EXPECT_TRUE(DrainEvents().empty()) << c.command;
        Frame f;
        ASSERT_TRUE(far.RecvIax(c.answer, &f)) << c.command;
        EXPECT_EQ(f.h.ts, ts);
    }
    // The POKE matched a call's session: it stays.
    EXPECT_TRUE(iax_session_in_list(s));

    // A POKE from a stranger gets its PONG and leaves nothing behind.
    FarEnd prober("127.0.0.1", 555);
    Aim(prober);
    int before = iax_session_count();
    prober.Send(IAX_FRAME_IAX, IAX_COMMAND_POKE, {}, 99);
    EXPECT_TRUE(DrainEvents().empty());
    Frame f;
    ASSERT_TRUE(prober.RecvIax(IAX_COMMAND_PONG, &f));
    EXPECT_EQ(f.h.ts, 99u);
    EXPECT_EQ(f.h.dcallno, 555);
    EXPECT_EQ(iax_session_count(), before);
    iax_session_release(s);
}

TEST_F(SessionTest, HangupIsRetransmittedUntilAckedThenSessionEnds) {
    FarEnd far;
    iax_session_record* s = SessionTo(far);
    iax_send_hangup(s, nullptr);
    EXPECT_FALSE(iax_session_in_list(s));  // gone for the caller at once
    EXPECT_EQ(iax_session_count(), 1);     // but still waiting for the ACK
    Frame h;
    ASSERT_TRUE(far.RecvIax(IAX_COMMAND_HANGUP, &h));
    ASSERT_TRUE(h.ies_ok);
    EXPECT_STREQ(h.ies.cause, "Normal clearing");
    EXPECT_EQ(iax_send_dtmf_digit(s, '1'), -1);

    // Lost once: sent again.
    RunFor(150);
    ASSERT_TRUE(far.RecvIax(IAX_COMMAND_HANGUP, &h));
    EXPECT_TRUE(h.h.retransmission);
    far.Ack(h);
    DrainEvents();
    EXPECT_EQ(iax_session_count(), 0);
    SentLog().clear();
    RunFor(20000);
    EXPECT_TRUE(SentLog().empty());
}

TEST_F(SessionTest, UnacknowledgedHangupGivesUpAndHeldSessionStaysValid) {
    FarEnd far;
    iax_session_record* s = SessionTo(far);
    iax_session_hold(s);
    iax_send_reject(s, "Call rejected manually.");
    auto events = RunFor(18000);
    EXPECT_TRUE(events.empty());  // giving up makes no timeout event
    int rejects = 0;
    for (const auto& f : SentFrames()) rejects += f.IsIax(IAX_COMMAND_REJECT);
    EXPECT_EQ(rejects, 8);
    EXPECT_EQ(iax_session_count(), 0);
    // The holder's pointer still points at valid memory until released.
    EXPECT_FALSE(iax_session_in_list(s));
    EXPECT_EQ(s->ended, 1);
    iax_session_destroy(s);  // a second destroy is harmless
    iax_session_release(s);
}

TEST_F(SessionTest, ReceivedHangupOnHeldSessionDoesNotFreeIt) {
    // A registration holds its session; the server sends HANGUP (or INVAL)
    // on it. Releasing the event ends the session; the holder then destroys
    // and releases as usual, without a double free.
    for (int command : {IAX_COMMAND_HANGUP, IAX_COMMAND_INVAL, IAX_COMMAND_REJECT}) {
        FarEnd far("127.0.0.1", static_cast<uint16_t>(2000 + command));
        iax_session_record* s = SessionTo(far);
        iax_session_hold(s);
        // An INVAL is taken only as the answer to a frame of ours.
        if (command == IAX_COMMAND_INVAL) iax_send_command(s, IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, 0, nullptr, 0, -1);
        far.Send(IAX_FRAME_IAX, command, Ies({{IAX_IE_CAUSE, "bye"}}));
        iax_event_record* ev = NextEvent();
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(ev->etype, command == IAX_COMMAND_REJECT ? iax_ev_reject : iax_ev_hangup);
        iax_event_release(ev);
        EXPECT_FALSE(iax_session_in_list(s));
        EXPECT_EQ(s->ended, 1);
        iax_session_destroy(s);
        iax_session_release(s);
    }
    EXPECT_EQ(iax_session_count(), 0);
}

TEST_F(SessionTest, SocketErrorsAreCoalesced) {
    // An outage: every send fails. The engine runs a pass every 10 ms and
    // sends voice; the errors must not pile up in the scheduler.
    FarEnd far;
    iax_session_record* s = SessionTo(far);
    FailSendErrno() = ENETUNREACH;
    const unsigned char voice[20] = {0};
    int errors = 0;
    int most_timers = 0;
    for (int pass = 0; pass < 250; pass++) {  // 2.5 s
        Advance(10);
        iax_send_voice_frame(s, IAX_FORMAT_ULAW, voice, 20, 160);
        iax_send_voice_frame(s, IAX_FORMAT_ULAW, voice, 20, 160);
        most_timers = std::max(most_timers, iax_timer_count());
        while (iax_event_record* ev = iax_event_get()) {
            if (ev->etype == iax_ev_socket_error) {
                if (errors++ == 0) {
                    EXPECT_EQ(ev->session, nullptr);
                    EXPECT_EQ(ev->subclass, 2);
                    EXPECT_EQ(ev->ts, 1u);
                    EXPECT_EQ(ev->code, ENETUNREACH);
                    EXPECT_EQ(ev->datalen, IAX_SOCKET_ERROR_TEXT);
                    std::string text(reinterpret_cast<char*>(ev->data));
                    EXPECT_EQ(text.rfind("Error on socket write (sendto): Error code: 101, Error message: ", 0), 0u)
                        << text;
                }
            }
            iax_event_release(ev);
        }
    }
    EXPECT_GE(errors, 2);  // at 0, after 1 s, after 2 s
    EXPECT_LE(errors, 3);
    EXPECT_LE(most_timers, 3);
    EXPECT_TRUE(Logged("IAXENGINE: ERROR: Error on socket write (sendto): Error code: 101"));
}

TEST_F(SessionTest, StrayFullFramesLeaveNoSessions) {
    FarEnd far("127.0.0.1", 77);
    Aim(far);
    int kinds[] = {IAX_COMMAND_ACK, IAX_COMMAND_PING, IAX_COMMAND_VNAK, IAX_COMMAND_REGACK,
                   IAX_COMMAND_LAGRQ, IAX_COMMAND_TXREQ, IAX_COMMAND_HANGUP, IAX_COMMAND_AUTHREQ};
    for (int i = 0; i < 200; i++) {
        far.callno = static_cast<uint16_t>(100 + i);
        far.Send(IAX_FRAME_IAX, kinds[i % 8], {}, 0, 0, 0);
    }
    // A NEW whose elements do not parse makes no event and keeps no session.
    far.callno = 9;
    far.SendRaw(far.Full(IAX_FRAME_IAX, IAX_COMMAND_NEW, {IAX_IE_CALLED_NUMBER, 10, 'x'}, 5, 0, 0));
    EXPECT_TRUE(DrainEvents(60).empty());
    EXPECT_EQ(iax_session_count(), 0);
    EXPECT_EQ(iax_timer_count(), 0);
}

TEST_F(SessionTest, DestroyCancelsRetransmissionsAndQueuedEvents) {
    FarEnd far;
    iax_use_jitterbuffer = 1;
    iax_session_record* s = SessionTo(far);
    iax_send_command(s, IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, 0, nullptr, 0, -1);
    iax_session_destroy(s);
    // A frame for it afterwards finds no session.
    far.Send(IAX_FRAME_TEXT, 0, {'h', 'i'});
    EXPECT_FALSE(iax_session_in_list(s));
    far.Drain();
    SentLog().clear();
    auto events = RunFor(20000, 50);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(SentLog().empty());
}

}  // namespace
