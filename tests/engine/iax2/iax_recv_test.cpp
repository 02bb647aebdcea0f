// Reception: classification, session matching, sequence checks with ACK and
// VNAK, frame-to-event conversion, mini-frame timestamps, delivery through
// the jitter buffer and voice playing times.
#include "tests/engine/iax2/iax_layer_fixture.h"

#include "engine/iax2/iax_internal.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <map>
#include <random>
#include <set>

using namespace iaxtest;

namespace {

class RecvTest : public LayerTest {
protected:
    // One datagram from `far` straight to the layer's receive step, without
    // the socket (hours of them through one take minutes); true when it gave
    // voice stamped ts. Its event is released.
    static bool Process(const FarEnd& far, std::vector<unsigned char> bytes, uint32_t ts) {
        iax_event_record* ev = iax_net_process(bytes.data(), static_cast<int>(bytes.size()), &far.addr);
        const bool voice_ts = ev && ev->etype == iax_ev_voice && ev->ts == ts;
        if (ev) iax_event_release(ev);
        return voice_ts;
    }
    static std::vector<unsigned char> Mini(const FarEnd& far, uint32_t ts, const std::vector<unsigned char>& payload) {
        std::vector<unsigned char> out(4);
        iax_mini_header mh{far.callno, static_cast<uint16_t>(ts)};
        iax_mini_header_write(out.data(), &mh);
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }
};

TEST_F(RecvTest, ShortAndUnmatchedDatagramsAreDropped) {
    sockaddr_in from = Addr("127.0.0.9", 4569);
    struct Case {
        std::vector<unsigned char> bytes;
        const char* line;
    } cases[] = {
        {{0x80}, "IAXENGINE: WARNING: iax_net_process: Received frame smaller than 2 bytes, won't even try to determine if full or mini frame\n"},
        {{0x00, 0x05, 0x00}, "IAXENGINE: ERROR: Short header received from 127.0.0.9\n\n"},
        {{0x80, 1, 0, 0, 0, 0, 0, 0, 0, 0, 6}, "IAXENGINE: ERROR: Short header received from 127.0.0.9\n\n"},
        {{0x00, 0x05, 0x00, 0x10, 1, 2}, "IAXENGINE: Could not find associated session for received mini frame\n"},
        {{0x80, 1, 0, 3, 0, 0, 0, 9, 0, 0, 6, 2}, "IAXENGINE: Could not find associated session for received full frame\n"},
    };
    for (auto& c : cases) {
        Logs().clear();
        EXPECT_EQ(iax_net_process(c.bytes.data(), static_cast<int>(c.bytes.size()), &from), nullptr);
        EXPECT_TRUE(Logged(c.line)) << c.line << " got: " << AllLogs();
    }
    EXPECT_EQ(iax_session_count(), 0);
}

TEST_F(RecvTest, LookupLearnsPeerCallNumberAndChecksTheAddress) {
    FarEnd far("127.0.0.1", 321);
    iax_session_record* s = iax_session_new();
    s->peeraddr = far.addr;
    far.peer = s->callno;
    Aim(far);
    iax_send_command(s, IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, 0, nullptr, 0, -1);
    Frame ours;
    ASSERT_TRUE(far.RecvIax(IAX_COMMAND_LAGRQ, &ours));
    // A frame naming our number that acknowledges nothing of ours (anyone's
    // guess) is taken, but does not teach the peer's number.
    FarEnd guess("127.0.0.1", 777);
    guess.peer = s->callno;
    guess.addr = far.addr;
    guess.to = LayerAddr();
    far.SendRaw(guess.Full(IAX_FRAME_IAX, IAX_COMMAND_LAGRP, {}, 7, 5, 0));
    DrainEvents();
    EXPECT_EQ(s->peercallno, 0);
    // The far end's answer acknowledges our frame.
    far.Send(IAX_FRAME_TEXT, 0, {'a'});
    iax_event_record* ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->session, s);
    EXPECT_EQ(s->peercallno, 321);
    iax_event_release(ev);

    // Same call numbers from another port: not this session.
    FarEnd other("127.0.0.1", 321);
    other.peer = s->callno;
    Aim(other);
    other.Send(IAX_FRAME_TEXT, 0, {'b'});
    EXPECT_TRUE(DrainEvents().empty());
    EXPECT_TRUE(Logged("Could not find associated session for received full frame"));
}

TEST_F(RecvTest, SequenceDuplicateAheadAndWrap) {
    FarEnd far;
    iax_session_record* s = SessionTo(far);
    Frame f;

    far.Send(IAX_FRAME_TEXT, 0, {'1'}, 50);
    iax_event_record* ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    iax_event_release(ev);
    ASSERT_TRUE(far.Recv(&f));
    EXPECT_TRUE(f.IsIax(IAX_COMMAND_ACK));
    EXPECT_EQ(f.h.ts, 50u);
    EXPECT_EQ(f.h.iseqno, 1);
    EXPECT_EQ(s->iseqno, 1);

    // The same OSeqno again: an old copy, acknowledged, no event.
    far.Send(IAX_FRAME_TEXT, 0, {'1'}, 50, 0);
    EXPECT_TRUE(DrainEvents().empty());
    EXPECT_TRUE(Logged("IAXENGINE: Packet arrived out of order (expecting 1, got 0) (frametype = 7, subclass = 0)\n\n"));
    EXPECT_TRUE(Logged("IAXENGINE: Acking anyway\n\n"));
    ASSERT_TRUE(far.Recv(&f));
    EXPECT_TRUE(f.IsIax(IAX_COMMAND_ACK));

    // Ahead of what we expect: frames were lost; VNAK carrying our ISeqno.
    far.Send(IAX_FRAME_TEXT, 0, {'5'}, 60, 5);
    EXPECT_TRUE(DrainEvents().empty());
    ASSERT_TRUE(far.Recv(&f));
    EXPECT_TRUE(f.IsIax(IAX_COMMAND_VNAK));
    EXPECT_EQ(f.h.oseqno, 1);
    EXPECT_EQ(s->iseqno, 1);

    // Across the wrap: expecting 2, a copy of 254 is old, not lost.
    s->iseqno = 2;
    far.Send(IAX_FRAME_TEXT, 0, {'x'}, 70, 254);
    EXPECT_TRUE(DrainEvents().empty());
    ASSERT_TRUE(far.Recv(&f));
    EXPECT_TRUE(f.IsIax(IAX_COMMAND_ACK));
    EXPECT_TRUE(Logged("Acking anyway"));

    // Exempt commands pass whatever their OSeqno and do not count.
    s->iseqno = s->aseqno = 9;
    far.Send(IAX_FRAME_IAX, IAX_COMMAND_ACK, {}, 80, 3);
    EXPECT_TRUE(DrainEvents().empty());
    EXPECT_EQ(s->iseqno, 9);
    EXPECT_TRUE(far.Quiet());
}

struct EventCase {
    const char* name;
    int type;
    int subclass;
    std::vector<unsigned char> payload;
    int kind;  // -1: no event
    int event_subclass;
};

TEST_F(RecvTest, FramesBecomeEvents) {
    FarEnd far;
    iax_session_record* s = SessionTo(far);
    const std::vector<unsigned char> voice(160, 0xFF);
    const std::vector<unsigned char> text = {'h', 'e', 'l', 'l', 'o'};
    EventCase cases[] = {
        {"dtmf", IAX_FRAME_DTMF, '7', {}, iax_ev_dtmf, '7'},
        {"voice", IAX_FRAME_VOICE, IAX_FORMAT_ULAW, voice, iax_ev_voice, IAX_FORMAT_ULAW},
        {"speex voice", IAX_FRAME_VOICE, IAX_FORMAT_SPEEX, {0, 0}, iax_ev_voice, IAX_FORMAT_SPEEX},
        {"ringing", IAX_FRAME_CONTROL, IAX_CONTROL_RINGING, {}, iax_ev_ringing, IAX_CONTROL_RINGING},
        {"answer", IAX_FRAME_CONTROL, IAX_CONTROL_ANSWER, {}, iax_ev_answer, IAX_CONTROL_ANSWER},
        {"busy", IAX_FRAME_CONTROL, IAX_CONTROL_BUSY, {}, iax_ev_busy, IAX_CONTROL_BUSY},
        {"congestion", IAX_FRAME_CONTROL, IAX_CONTROL_CONGESTION, {}, iax_ev_busy, IAX_CONTROL_CONGESTION},
        {"control hangup", IAX_FRAME_CONTROL, IAX_CONTROL_HANGUP, {}, -1, 0},
        {"text", IAX_FRAME_TEXT, 0, text, iax_ev_text, 0},
        {"image", IAX_FRAME_IMAGE, 3, {1, 2, 3}, iax_ev_image, 3},
        {"url", IAX_FRAME_HTML, IAX_HTML_URL, text, iax_ev_url, IAX_HTML_URL},
        {"load complete", IAX_FRAME_HTML, IAX_HTML_LDCOMPLETE, {}, iax_ev_load_complete, IAX_HTML_LDCOMPLETE},
        {"link url", IAX_FRAME_HTML, IAX_HTML_LINKURL, text, iax_ev_link_url, IAX_HTML_LINKURL},
        {"unlink", IAX_FRAME_HTML, IAX_HTML_UNLINK, {}, iax_ev_unlink, IAX_HTML_UNLINK},
        {"link reject", IAX_FRAME_HTML, IAX_HTML_LINKREJECT, {}, iax_ev_link_reject, IAX_HTML_LINKREJECT},
        {"other html", IAX_FRAME_HTML, 2, {}, -1, 0},
        {"cng", IAX_FRAME_CNG, 30, {7}, iax_ev_cng, 30},
        {"video", IAX_FRAME_VIDEO, 1, {}, -1, 0},
        {"dprep", IAX_FRAME_IAX, IAX_COMMAND_DPREP, {}, iax_ev_dial_reply, IAX_COMMAND_DPREP},
        {"regack", IAX_FRAME_IAX, IAX_COMMAND_REGACK, Ies({{IAX_IE_MSGCOUNT, Be16(3)}}), iax_ev_reg_ack, IAX_COMMAND_REGACK},
        {"regrej", IAX_FRAME_IAX, IAX_COMMAND_REGREJ, Ies({{IAX_IE_CAUSE, "no"}}), iax_ev_reg_reject, IAX_COMMAND_REGREJ},
        {"quelch", IAX_FRAME_IAX, IAX_COMMAND_QUELCH, {}, iax_ev_quelch, IAX_COMMAND_QUELCH},
        {"unquelch", IAX_FRAME_IAX, IAX_COMMAND_UNQUELCH, {}, iax_ev_unquelch, IAX_COMMAND_UNQUELCH},
        {"vnak", IAX_FRAME_IAX, IAX_COMMAND_VNAK, {}, -1, 0},
        {"bad elements", IAX_FRAME_IAX, IAX_COMMAND_REGACK, {IAX_IE_CAUSE, 9, 'x'}, -1, 0},
        {"txrej", IAX_FRAME_IAX, IAX_COMMAND_TXREJ, {}, iax_ev_transfer_reject, IAX_COMMAND_TXREJ},
    };
    for (const auto& c : cases) {
        Logs().clear();
        far.Send(c.type, c.subclass, c.payload);
        if (c.kind < 0) {
            EXPECT_TRUE(DrainEvents().empty()) << c.name;
            continue;
        }
        iax_event_record* ev = NextEvent();
        ASSERT_NE(ev, nullptr) << c.name;
        EXPECT_EQ(ev->etype, c.kind) << c.name;
        EXPECT_EQ(ev->subclass, c.event_subclass) << c.name;
        EXPECT_EQ(ev->session, s) << c.name;
        ASSERT_EQ(ev->datalen, static_cast<int>(c.payload.size())) << c.name;
        EXPECT_EQ(ev->data[ev->datalen], 0) << c.name;  // the spare byte
        if (c.type != IAX_FRAME_IAX) {
            EXPECT_EQ(std::vector<unsigned char>(ev->data, ev->data + ev->datalen), c.payload) << c.name;
        }
        if (c.kind == iax_ev_reg_ack) {
            EXPECT_EQ(ev->ies.msgcount, 3);
        }
        if (c.kind == iax_ev_voice) {
            EXPECT_EQ(s->voiceformat, c.subclass);
        }
        if (c.kind == iax_ev_quelch) {
            EXPECT_EQ(s->quelched, 1);
        }
        if (c.kind == iax_ev_unquelch) {
            EXPECT_EQ(s->quelched, 0);
        }
        iax_event_release(ev);
    }
    EXPECT_TRUE(iax_session_in_list(s));
}

TEST_F(RecvTest, UnknownKindsAreLogged) {
    FarEnd far;
    SessionTo(far);
    far.Send(IAX_FRAME_CONTROL, IAX_CONTROL_HANGUP);
    far.Send(IAX_FRAME_HTML, 2);
    far.Send(IAX_FRAME_VIDEO, 1);
    far.Send(IAX_FRAME_IAX, IAX_COMMAND_REGACK, {IAX_IE_CAUSE, 9, 'x'});
    EXPECT_TRUE(DrainEvents().empty());
    EXPECT_TRUE(Logged("IAXENGINE: Don't know what to do with AST control 1\n\n"));
    EXPECT_TRUE(Logged("IAXENGINE: Don't know how to handle HTML type 2 frames\n\n"));
    EXPECT_TRUE(Logged("IAXENGINE: Don't know what to do with frame type 3\n\n"));
    EXPECT_TRUE(Logged("IAXENGINE: ERROR: Unable to parse IE's\n"));
}

TEST_F(RecvTest, LagrpMeasuresTheLag) {
    FarEnd far;
    iax_session_record* s = SessionTo(far);
    iax_send_command(s, IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, 0, nullptr, 0, -1);
    Frame rq;
    ASSERT_TRUE(far.Recv(&rq));
    Advance(250);
    far.Send(IAX_FRAME_IAX, IAX_COMMAND_LAGRP, {}, rq.h.ts);
    iax_event_record* ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->etype, iax_ev_lagrp);
    EXPECT_EQ(ev->ts, 250u - rq.h.ts);  // our clock now minus the echoed one
    iax_event_release(ev);
}

TEST_F(RecvTest, MiniFramesTakeTheirFormatAndEpochFromFullFrames) {
    FarEnd far;
    iax_session_record* s = SessionTo(far);
    const std::vector<unsigned char> voice(160, 0x55);

    far.SendMini(100, voice);
    EXPECT_TRUE(DrainEvents().empty());
    EXPECT_TRUE(Logged("IAXENGINE: WARNING: No last format received on session " + std::to_string(s->callno) + "\n\n"));

    struct Step {
        bool full;
        uint32_t ts;  // full: the timestamp; mini: its low 16 bits
        uint32_t expect;
        const char* line;
    } steps[] = {
        {true, 65530, 65530, nullptr},
        {false, 10, 65546, "IAXENGINE: schedule_delivery: pushed forward timestamp\n\n"},
        {false, 30, 65566, nullptr},
        // A late one from before the wrap (within what the buffer can still
        // play: one further behind is dropped).
        {false, 64000, 64000, "IAXENGINE: schedule_delivery: pushed back timestamp\n\n"},
        {true, 131072 + 5, 131077, nullptr},
        {false, 25, 131097, nullptr},
    };
    // Our clock runs with the far end's (a frame in sequence stamped an
    // epoch ahead of it would be taken for a forged one).
    uint32_t newest = 65530;
    for (const auto& st : steps) {
        Logs().clear();
        if (st.expect > newest) {
            Advance(st.expect - newest);
            newest = st.expect;
        }
        if (st.full)
            far.Send(IAX_FRAME_VOICE, IAX_FORMAT_GSM, voice, st.ts);
        else
            far.SendMini(static_cast<uint16_t>(st.ts), voice);
        iax_event_record* ev = NextEvent();
        ASSERT_NE(ev, nullptr) << st.ts;
        EXPECT_EQ(ev->etype, iax_ev_voice);
        EXPECT_EQ(ev->subclass, IAX_FORMAT_GSM);
        EXPECT_EQ(ev->ts, st.expect) << st.ts;
        EXPECT_EQ(ev->datalen, 160);
        if (st.line) {
            EXPECT_TRUE(Logged(st.line)) << st.ts;
        }
        iax_event_release(ev);
    }
    // Mini frames are never acknowledged.
    far.Drain();
    far.SendMini(45, voice);
    if (iax_event_record* ev = NextEvent()) iax_event_release(ev);
    EXPECT_TRUE(far.Quiet());
}

// Mini frames that overtake the call's first full voice frame play in the
// format of the call's ACCEPT, whether we received it (a dialled call) or
// sent it (an answered one).
TEST_F(RecvTest, EarlyMiniFramesTakeTheAcceptedFormat) {
    const std::vector<unsigned char> voice(33, 0x21);
    for (bool dialled : {true, false}) {
        FarEnd far("127.0.0.1", dialled ? 1100 : 1200);
        iax_session_record* s = SessionTo(far);
        if (dialled) {
            s->capability = IAX_FORMAT_GSM | IAX_FORMAT_ULAW;
            far.Send(IAX_FRAME_IAX, IAX_COMMAND_ACCEPT, Ies({{IAX_IE_FORMAT, Be32(IAX_FORMAT_GSM)}}));
            iax_event_record* acc = NextEvent();
            ASSERT_NE(acc, nullptr);
            EXPECT_EQ(acc->etype, iax_ev_accept);
            iax_event_release(acc);
        } else {
            iax_send_accept(s, IAX_FORMAT_GSM);
        }
        Logs().clear();
        far.SendMini(40, voice);
        iax_event_record* ev = NextEvent();
        ASSERT_NE(ev, nullptr) << dialled;
        EXPECT_EQ(ev->etype, iax_ev_voice);
        EXPECT_EQ(ev->subclass, IAX_FORMAT_GSM);
        EXPECT_EQ(ev->ts, 40u);
        iax_event_release(ev);
        EXPECT_FALSE(Logged("No last format received")) << AllLogs();
        iax_session_destroy(s);
    }
}

// 0xFF in a CONTROL frame is the sender's "no subclass": ignored, said once
// per call in plain words (not as a control number from a bogus shift).
TEST_F(RecvTest, ControlWithoutSubclassIsIgnoredAndLoggedOnce) {
    FarEnd far;
    SessionTo(far);
    for (int i = 0; i < 3; i++) {
        std::vector<unsigned char> f = far.Full(IAX_FRAME_CONTROL, 0);
        f[11] = 0xFF;
        far.SendRaw(f);
    }
    EXPECT_TRUE(DrainEvents().empty());
    int lines = 0;
    for (const auto& l : Logs()) lines += l.find("CONTROL frame without a subclass ignored") != std::string::npos;
    EXPECT_EQ(lines, 1) << AllLogs();
    EXPECT_FALSE(Logged("Don't know what to do with AST control")) << AllLogs();
    // Each was taken in sequence and acknowledged.
    Frame ack;
    int acks = 0;
    while (far.Recv(&ack, 100)) acks += ack.IsIax(IAX_COMMAND_ACK);
    EXPECT_EQ(acks, 3);
}

TEST_F(RecvTest, JitterBufferHoldsVoiceAndPassesControl) {
    iax_use_jitterbuffer = 1;
    FarEnd far;
    iax_session_record* s = SessionTo(far);
    far.Send(IAX_FRAME_CONTROL, IAX_CONTROL_RINGING, {}, 10);
    iax_event_record* ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->etype, iax_ev_ringing);
    iax_event_release(ev);

    // One 20 ms voice frame waits for the initial fill (300 ms at most).
    far.Send(IAX_FRAME_VOICE, IAX_FORMAT_ULAW, std::vector<unsigned char>(160, 1), 20);
    EXPECT_TRUE(DrainEvents().empty());
    Advance(150);
    EXPECT_EQ(iax_event_get(), nullptr);
    Advance(200);
    ev = iax_event_get();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->etype, iax_ev_voice);
    EXPECT_EQ(ev->ts, 20u);
    iax_event_release(ev);

    iax_netstat local{};
    int rtt = 0;
    ASSERT_EQ(iax_session_netstats_get(s, &rtt, &local, nullptr), 0);
    EXPECT_EQ(rtt, 50);
    EXPECT_EQ(local.dropped, 0);
}

TEST_F(RecvTest, VoicePlayingTime) {
    struct Case {
        int format;
        std::vector<unsigned char> data;
        int ms;
    } cases[] = {
        {IAX_FORMAT_G723_1, std::vector<unsigned char>(24), 30},
        {IAX_FORMAT_GSM, std::vector<unsigned char>(66), 40},
        {IAX_FORMAT_ULAW, std::vector<unsigned char>(160), 20},
        {IAX_FORMAT_ALAW, std::vector<unsigned char>(240), 30},
        {IAX_FORMAT_G726, std::vector<unsigned char>(80), 20},
        {IAX_FORMAT_ADPCM, std::vector<unsigned char>(80), 20},
        {IAX_FORMAT_SLINEAR, std::vector<unsigned char>(320), 20},
        {IAX_FORMAT_LPC10, {0, 0, 0, 0, 0, 0, 0, 1}, 23},
        {IAX_FORMAT_LPC10, {0, 0, 0}, 22},  // too short for the flag byte: no read past it
        // G.729 codes 10 ms in 80 bits: a lone frame, or an odd number of
        // them, is not rounded down to whole 20 ms.
        {IAX_FORMAT_G729A, std::vector<unsigned char>(10), 10},
        {IAX_FORMAT_G729A, std::vector<unsigned char>(20), 20},
        {IAX_FORMAT_G729A, std::vector<unsigned char>(30), 30},
        // iLBC frames are 50 bytes for 30 ms or 38 bytes for 20 ms.
        {IAX_FORMAT_ILBC, std::vector<unsigned char>(50), 30},
        {IAX_FORMAT_ILBC, std::vector<unsigned char>(100), 60},
        {IAX_FORMAT_ILBC, std::vector<unsigned char>(38), 20},
        {IAX_FORMAT_ILBC, std::vector<unsigned char>(76), 40},
        {IAX_FORMAT_SPEEX, {0, 0}, 60},  // three 5-bit narrowband mode-0 frames
        {IAX_FORMAT_SPEEX, {}, 0},
        {2048, std::vector<unsigned char>(10), 0},
    };
    for (const auto& c : cases) {
        iax_event_record* ev = iax_event_new(iax_ev_voice, nullptr, c.data.data(), static_cast<int>(c.data.size()));
        ev->subclass = c.format;
        EXPECT_EQ(iax_frame_duration(ev), c.ms) << c.format << "/" << c.data.size();
        iax_event_free(ev);
    }
}

}  // namespace

namespace {

// Frames anyone can send from the server's address: without both call
// numbers, or for a transfer step that never began, they must neither end
// nor reset a session, even in the expected sequence place.
TEST_F(RecvTest, ForgedFramesLeaveTheSessionAlone) {
    FarEnd far("127.0.0.1", 400);
    iax_session_record* s = SessionTo(far);
    // A dialled call that has not heard from the far end yet: peer number 0.
    iax_session_record* fresh = iax_session_new();
    fresh->peeraddr = far.addr;
    // A call number neither session has (numbers are handed out in turn).
    uint16_t unused = static_cast<uint16_t>(s->callno ^ 1);
    while (unused == 0 || unused == s->callno || unused == fresh->callno) unused = (unused + 1) & 0x7fff;
    struct Case {
        const char* what;
        uint16_t scall, dcall;
        int sub;
        int oseq, iseq;
    } cases[] = {
        {"HANGUP from call number 0 to a fresh session's number", 0, fresh->callno, IAX_COMMAND_HANGUP, 0, 0},
        {"REJECT from call number 0, no destination", 0, 0, IAX_COMMAND_REJECT, 0, 0},
        {"REGREJ from call number 0 to another number", 0, 77, IAX_COMMAND_REGREJ, 0, 0},
        {"HANGUP from the peer's number to another call number", 400, unused, IAX_COMMAND_HANGUP, 0, 0},
        {"HANGUP to our number from another source number", 401, s->callno, IAX_COMMAND_HANGUP, 0, 0},
        {"INVAL to our number from another source number", 401, s->callno, IAX_COMMAND_INVAL, 0, 0},
        {"INVAL from call number 0", 0, s->callno, IAX_COMMAND_INVAL, 0, 0},
        {"INVAL to a session that has not learnt its peer's number", 400, fresh->callno, IAX_COMMAND_INVAL, 0, 0},
        {"TXREL without a transfer", 400, s->callno, IAX_COMMAND_TXREL, 0, 0},
        {"TXREL without a transfer, any sequence", 400, s->callno, IAX_COMMAND_TXREL, 200, 13},
        {"TXREADY without a transfer", 400, s->callno, IAX_COMMAND_TXREADY, 0, 0},
        {"TXACC without a TXCNT of ours", 400, s->callno, IAX_COMMAND_TXACC, 0, 0},
        {"TXCNT without a TXREQ", 400, s->callno, IAX_COMMAND_TXCNT, 0, 0},
    };
    for (const Case& c : cases) {
        far.callno = c.scall;
        far.peer = c.dcall;
        far.SendRaw(far.Full(IAX_FRAME_IAX, c.sub, Ies({{IAX_IE_CALLNO, Be16(999)}}), 5000, c.oseq, c.iseq));
        EXPECT_TRUE(DrainEvents().empty()) << c.what;
        EXPECT_TRUE(iax_session_in_list(s)) << c.what;
        EXPECT_TRUE(iax_session_in_list(fresh)) << c.what;
        EXPECT_EQ(fresh->peercallno, 0) << c.what;
        EXPECT_EQ(s->peercallno, 400) << c.what;
        EXPECT_EQ(s->iseqno, 0) << c.what << ": the stream from the real far end still fits";
        EXPECT_EQ(s->last_ts, 0u) << c.what;
    }
    // The real far end goes on in sequence: its frames are taken.
    far.callno = 400;
    far.peer = s->callno;
    far.oseqno = 0;
    far.Send(IAX_FRAME_TEXT, 0, {'k'});
    iax_event_record* ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->etype, iax_ev_text);
    EXPECT_EQ(ev->session, s);
    iax_event_release(ev);
}

// A server that has lost a call answers our next frame with INVAL: from the
// call number we sent to, with timestamp 0 and both sequence numbers 0, so
// it acknowledges nothing. It ends the session at once, whatever it
// acknowledges and however old the call is (timestamp 0 a minute in must not
// wait in the jitter buffer); from any other call number it ends nothing.
TEST_F(RecvTest, InvalFromTheCallsPeerEndsTheSession) {
    iax_use_jitterbuffer = 1;
    struct Case {
        const char* what;
        int source_delta;  // the INVAL's source number minus the peer's
        uint32_t ts;
        int iseq;          // -1: our PING's OSeqno + 1 (acknowledging it)
        bool ends;
    } cases[] = {
        {"the server's own form: timestamp 0, OSeqno 0, ISeqno 0", 0, 0, 0, true},
        {"acknowledging our PING", 0, 0, -1, true},
        {"ISeqno far off our window", 0, 0, 100, true},
        {"with a timestamp", 0, 61000, 0, true},
        {"from another call number", 1, 0, 0, false},
    };
    uint16_t callno = 500;
    for (const Case& c : cases) {
        FarEnd far("127.0.0.1", ++callno);
        iax_session_record* s = SessionTo(far);
        iax_jitterbuffer_activate(s, 1);
        // A minute into the call, with voice playing.
        const std::vector<unsigned char> voice(160, 0x55);
        far.Send(IAX_FRAME_VOICE, IAX_FORMAT_ULAW, voice, 60000);
        for (iax_event_record* ev : RunFor(400)) iax_event_release(ev);
        // Our PING goes unanswered: the server no longer knows the call.
        iax_send_command(s, IAX_FRAME_IAX, IAX_COMMAND_PING, 0, nullptr, 0, -1);
        Frame ping;
        ASSERT_TRUE(far.RecvIax(IAX_COMMAND_PING, &ping)) << c.what;
        far.callno = static_cast<uint16_t>(far.callno + c.source_delta);
        far.SendRaw(far.Full(IAX_FRAME_IAX, IAX_COMMAND_INVAL, {}, c.ts, 0,
                             c.iseq < 0 ? (ping.h.oseqno + 1) & 0xFF : c.iseq));
        int hangups = 0;  // the jitter buffer fills the silence meanwhile
        for (iax_event_record* ev : RunFor(200)) {
            hangups += ev->etype == iax_ev_hangup;
            iax_event_release(ev);
        }
        if (c.ends) {
            EXPECT_EQ(hangups, 1) << c.what;
            EXPECT_FALSE(iax_session_in_list(s)) << c.what;
        } else {
            EXPECT_EQ(hangups, 0) << c.what;
            EXPECT_TRUE(iax_session_in_list(s)) << c.what;
            iax_session_destroy(s);
        }
        RunFor(200);
    }
}

// The datagrams the layer reads, so that a sweep the kernel dropped in part
// cannot pass unseen.
int gReads = 0;
ssize_t CountingRecv(int fd, void* data, size_t len, int flags, sockaddr* from, socklen_t* fromlen) {
    const ssize_t r = ::recvfrom(fd, data, len, flags, from, fromlen);
    if (r >= 0) gReads++;
    return r;
}

// A forger who can send from the server's address and port but sees none of
// the call's frames: it POKEs us from anywhere, reads a call number off the
// PONG, and sends the server's raw hang-up (INVAL, timestamp 0, both
// sequence numbers 0) from every source number to the four numbers below
// that one, and then to the call's own number. Nothing of ours awaits an
// answer meanwhile, so none of them can be the server's: the call goes on.
// The server's INVAL in answer to our next PING still ends it.
TEST_F(RecvTest, InvalSweepAfterAPokeEndsNothing) {
    FarEnd server("127.0.0.1", 4242);
    iax_session_record* call = SessionTo(server);
    // A call under way: frames both ways, each acknowledged.
    iax_send_text(call, "hello");
    Frame f;
    ASSERT_TRUE(server.RecvNonAck(&f));
    server.Ack(f);
    server.Send(IAX_FRAME_TEXT, 0, {'k'});
    iax_event_record* ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    iax_event_release(ev);
    server.Drain();

    FarEnd prober("127.0.0.1", 9);
    Aim(prober);
    prober.Send(IAX_FRAME_IAX, IAX_COMMAND_POKE, {}, 0, 0, 0);
    EXPECT_TRUE(DrainEvents().empty());
    Frame pong;
    ASSERT_TRUE(prober.RecvIax(IAX_COMMAND_PONG, &pong));
    std::vector<int> targets;
    for (int below = 1; below <= 4; below++) targets.push_back((pong.h.scallno - below + 32766) % 32767 + 1);
    targets.push_back(call->callno);

    auto RawInval = [](int source, int target) {
        return std::vector<unsigned char>{
            static_cast<unsigned char>(0x80 | (source >> 8)), static_cast<unsigned char>(source),
            static_cast<unsigned char>(target >> 8), static_cast<unsigned char>(target),
            0, 0, 0, 0, 0, 0, IAX_FRAME_IAX, IAX_COMMAND_INVAL};
    };
    iax_set_networking(&RecordingSend, &CountingRecv);
    gReads = 0;
    int sent = 0;
    std::vector<int> kinds;
    auto drain = [&] {
        while (iax_event_record* e = iax_event_get()) {
            kinds.push_back(e->etype);
            iax_event_release(e);
        }
    };
    for (int target : targets) {
        for (int source = 0; source <= 32767; source++) {
            server.SendRaw(RawInval(source, target));
            // Well within the socket's receive buffer.
            if (++sent % 64 == 0) drain();
        }
    }
    drain();
    EXPECT_EQ(gReads, sent) << "every datagram of the sweep was read";
    EXPECT_TRUE(kinds.empty()) << kinds.size() << " events, the first " << kinds.front();
    ASSERT_TRUE(iax_session_in_list(call)) << "the call was ended by the sweep";

    // The call goes on both ways.
    server.Send(IAX_FRAME_TEXT, 0, {'m'});
    ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->etype, iax_ev_text);
    EXPECT_EQ(ev->session, call);
    iax_event_release(ev);
    server.Drain();

    // The server loses the call: our PING is answered with its raw INVAL.
    iax_send_command(call, IAX_FRAME_IAX, IAX_COMMAND_PING, 0, nullptr, 0, -1);
    ASSERT_TRUE(server.RecvIax(IAX_COMMAND_PING, &f));
    server.SendRaw(RawInval(server.callno, call->callno));
    ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->etype, iax_ev_hangup);
    iax_event_release(ev);
    EXPECT_FALSE(iax_session_in_list(call));
}

// A mini frame has no sequence number to check, only the peer's call number.
// One stamped far ahead of the stream must neither become the highest
// timestamp (the epoch of every later mini frame) nor reach the jitter
// buffer, and a run of them cannot walk it forward step by step. Voice after
// a long pause is still taken: the far end's clock ran on meanwhile.
TEST_F(RecvTest, MiniFramesCannotRunAheadOfTheStream) {
    FarEnd far;
    iax_session_record* s = SessionTo(far);
    const std::vector<unsigned char> voice(160, 0x55);
    far.Send(IAX_FRAME_VOICE, IAX_FORMAT_ULAW, voice, 1000);
    iax_event_record* ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    iax_event_release(ev);
    struct Step {
        const char* what;
        int64_t advance_ms;  // our clock moves first
        uint16_t ts;
        bool taken;
        uint32_t last_ts;    // the highest timestamp afterwards
    } steps[] = {
        {"the stream's next frame", 20, 1020, true, 1020},
        {"one stamped 49 s ahead", 0, 50000, false, 1020},
        {"one within the jitter allowance", 0, 1900, true, 1900},
        {"the next step of a walk forward", 0, 2800, false, 1900},
        {"the stream goes on", 20, 1040, true, 1900},
        {"after a 30 s pause", 30000, 31060, true, 31060},
    };
    for (const Step& st : steps) {
        Advance(st.advance_ms);
        Logs().clear();
        far.SendMini(st.ts, voice);
        std::vector<iax_event_record*> got;
        while ((ev = NextEvent(st.taken ? 1000 : 30)) != nullptr) got.push_back(ev);
        EXPECT_EQ(got.size(), st.taken ? 1u : 0u) << st.what;
        if (!got.empty()) {
            EXPECT_EQ(got[0]->ts, st.ts) << st.what;
        }
        for (iax_event_record* e : got) iax_event_release(e);
        EXPECT_EQ(s->last_ts, st.last_ts) << st.what;
        if (!st.taken) {
            EXPECT_TRUE(Logged("ahead of its stream dropped")) << st.what << AllLogs();
        }
    }
    // A flood of them is logged within the stray-line budget.
    Logs().clear();
    for (int i = 0; i < 500; ++i) far.SendMini(static_cast<uint16_t>(40000 + i), voice);
    EXPECT_TRUE(DrainEvents(50).empty());
    EXPECT_LT(Logs().size(), 100u);
    EXPECT_EQ(s->last_ts, 31060u);
}

// The lead learnt from full frames that came late (a queue on the path while
// the call started, an engine that read its socket late) is short of the
// stream's. Once the queue drains, in order, the voice that follows on time
// is taken all the same; a frame stamped seconds ahead of it is still not.
TEST_F(RecvTest, MiniFramesOnTimeAfterALateStartAreTaken) {
    FarEnd far;
    iax_session_record* s = SessionTo(far);
    const std::vector<unsigned char> voice(160, 0x55);
    // The first voice, 1.5 s late: the lead learnt is 1.5 s short.
    far.Send(IAX_FRAME_VOICE, IAX_FORMAT_ULAW, voice, 1000);
    iax_event_record* ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    iax_event_release(ev);
    // The queue drains at once: the 1.5 s it held, then the voice on time.
    uint32_t ts = 1020;
    int taken = 0, sent = 0;
    auto send = [&](uint32_t t) {
        ++sent;
        far.SendMini(static_cast<uint16_t>(t), voice);
        while ((ev = NextEvent(30)) != nullptr) {
            if (ev->etype == iax_ev_voice && ev->ts == t) ++taken;
            iax_event_release(ev);
        }
    };
    for (; ts <= 2500; ts += 20) send(ts);
    for (int i = 0; i < 50; ++i, ts += 20) {
        Advance(20);
        send(ts);
    }
    EXPECT_EQ(taken, sent) << AllLogs();
    const uint32_t head = s->last_ts;
    EXPECT_EQ(head, ts - 20);
    // Ahead of the stream as it now runs: 3 s (dropped), and a step of a walk
    // from a frame taken within the allowance (dropped).
    Logs().clear();
    for (uint32_t forged : {head + 3000, head + 900, head + 1800}) {
        far.SendMini(static_cast<uint16_t>(forged), voice);
        while ((ev = NextEvent(30)) != nullptr) iax_event_release(ev);
    }
    EXPECT_EQ(s->last_ts, head + 900);
    EXPECT_TRUE(Logged("ahead of its stream dropped")) << AllLogs();
}

// However many small steps a run of forged mini frames takes, the lead and
// the highest timestamp stay within 2.5 s of the stream the sequenced frames
// showed, as it runs on with our clock: the stream's next frame is unwrapped
// in its own epoch. A real stream, minis only between its full frames (one
// at each wrap of the 16-bit timestamp), is all taken.
TEST_F(RecvTest, MiniFramesCannotWalkTheLead) {
    const std::vector<unsigned char> voice(160, 0x55);
    struct Row {
        const char* what;
        int steps;
        uint32_t step_ts;     // timestamp step of the run
        int64_t step_clock;   // our clock's step between its frames
        bool real;            // the run is the stream itself
        int64_t final_ahead;  // the last frame, this far ahead of the stream
        bool final_taken;
    } rows[] = {
        {"700 forged steps of 100 ms, the clock standing still", 700, 100, 0, false, 0, true},
        {"700 forged steps of 100 ms, 20 ms apart", 700, 100, 20, false, 0, true},
        {"20 forged steps of 100 ms, then one 3 s ahead", 20, 100, 0, false, 3000, false},
        {"70 s of the stream, a full frame at the wrap", 3500, 20, 20, true, 0, true},
    };
    uint16_t callno = 2000;
    for (const Row& row : rows) {
        FarEnd far("127.0.0.1", callno++);
        iax_session_record* s = SessionTo(far);
        far.Send(IAX_FRAME_VOICE, IAX_FORMAT_ULAW, voice, 1000);
        DrainEvents(0);
        ASSERT_EQ(s->last_ts, 1000u) << row.what;
        const int64_t start_ms = FakeNowMs();
        auto stream_ts = [&] { return static_cast<uint32_t>(1000 + FakeNowMs() - start_ms); };
        // Sends one frame; returns the timestamps of the voice it gave.
        auto send = [&](uint32_t ts, bool full) {
            if (full)
                far.Send(IAX_FRAME_VOICE, IAX_FORMAT_ULAW, voice, ts);
            else
                far.SendMini(static_cast<uint16_t>(ts), voice);
            std::vector<uint32_t> got;
            while (iax_event_record* ev = iax_event_get()) {
                if (ev->etype == iax_ev_voice) got.push_back(ev->ts);
                iax_event_release(ev);
            }
            return got;
        };
        int taken = 0;
        bool wrapped = false;
        for (int i = 1; i <= row.steps; ++i) {
            Advance(row.step_clock);
            const uint32_t ts = 1000 + static_cast<uint32_t>(i) * row.step_ts;
            const bool full = row.real && !wrapped && ts >= 0x10000;
            wrapped = wrapped || full;
            const std::vector<uint32_t> got = send(ts, full);
            taken += got.size() == 1 && got[0] == ts;
        }
        if (row.real) {
            EXPECT_EQ(taken, row.steps) << row.what;
            EXPECT_EQ(s->last_ts, stream_ts()) << row.what;
        }
        EXPECT_LE(s->last_ts, stream_ts() + 2500) << row.what;
        const uint32_t last_before = s->last_ts;
        const int64_t lead_before = s->ts_lead_ms;

        Advance(20);
        const uint32_t ts = stream_ts() + static_cast<uint32_t>(row.final_ahead);
        const std::vector<uint32_t> got = send(ts, false);
        if (row.final_taken) {
            ASSERT_EQ(got.size(), 1u) << row.what;
            EXPECT_EQ(got[0], ts) << row.what;
        } else {
            EXPECT_TRUE(got.empty()) << row.what;
            EXPECT_EQ(s->last_ts, last_before) << row.what;
            EXPECT_EQ(s->ts_lead_ms, lead_before) << row.what;
        }
        iax_session_destroy(s);
    }

    // Before any frame in sequence has shown where the stream is (a session
    // just moved by a transfer), mini frames are played but set no epoch.
    FarEnd far("127.0.0.1", callno);
    iax_session_record* s = SessionTo(far);
    iax_send_accept(s, IAX_FORMAT_ULAW);
    for (uint32_t ts = 1100; ts <= 71000; ts += 100) {
        far.SendMini(static_cast<uint16_t>(ts), voice);
        while (iax_event_record* e = iax_event_get()) iax_event_release(e);
    }
    EXPECT_EQ(s->last_ts, 0u);
    far.Send(IAX_FRAME_VOICE, IAX_FORMAT_ULAW, voice, 1000);
    DrainEvents(0);
    Advance(20);
    far.SendMini(1020, voice);
    iax_event_record* ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->ts, 1020u);
    iax_event_release(ev);
}

// Mini frames taken behind the stream (a queue that grows on the path) lower
// where the bound behind is measured from, a frame's length at a time and no
// faster than our clock runs; forged ones, stale within the bound, can walk
// it back no faster. Whatever they did, a frame in sequence sets it back.
TEST_F(RecvTest, MiniFramesCannotWalkTheBoundBehind) {
    const std::vector<unsigned char> voice(160, 0x55);
    struct Row {
        const char* what;
        int count;         // forged minis, each `step` ms further behind than the one before
        int64_t gap;       // our clock between them
        long step;
        long final_behind;  // then one this far behind the stream
        bool lagrq;         // a frame in sequence comes before it
        bool final_taken;
    } rows[] = {
        {"300 at once from 2.4 s behind, 20 ms further each, then one 5 s behind", 300, 0, 20, 5000, false, false},
        {"one every 250 ms from 2.4 s behind, 20 ms further each, for 10 s, then one 5 s behind", 40, 250, 20, 5000,
         false, false},
        {"one every 25 ms from 2.4 s behind, 20 ms further each, for 2 s, then a LAGRQ and one 2.6 s behind", 80, 25,
         20, 2600, true, false},
        {"the same without forged frames: one 2.4 s behind", 0, 0, 0, 2400, false, true},
    };
    uint16_t callno = 4200;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FarEnd far("127.0.0.1", callno++);
        iax_session_record* s = SessionTo(far);
        Process(far, far.Full(IAX_FRAME_VOICE, IAX_FORMAT_ULAW, voice, 1000), 1000);
        const int64_t start_ms = FakeNowMs();
        auto stream_ts = [&] { return static_cast<uint32_t>(1000 + FakeNowMs() - start_ms); };
        auto send = [&](uint32_t ts) { return Process(far, Mini(far, ts, voice), ts); };
        Advance(5000);  // the stream 5 s old, its minis lost
        for (int i = 0; i < row.count; ++i) {
            Advance(row.gap);
            send(stream_ts() - 2400 - static_cast<uint32_t>(i * row.step));
        }
        if (row.lagrq) Process(far, far.Full(IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, {}, stream_ts()), 0);
        Advance(20);
        EXPECT_EQ(send(stream_ts() - static_cast<uint32_t>(row.final_behind)), row.final_taken) << AllLogs();
        iax_session_destroy(s);
    }
}

// The highest received timestamp, the epoch of mini frames, moves only with
// frames taken in sequence.
TEST_F(RecvTest, OnlyFramesInSequenceMoveTheMiniFrameEpoch) {
    FarEnd far;
    iax_session_record* s = SessionTo(far);
    const std::vector<unsigned char> voice(33, 0x21);
    far.Send(IAX_FRAME_VOICE, IAX_FORMAT_GSM, voice, 1000);
    iax_event_record* ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    iax_event_release(ev);
    far.Send(IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, {}, 1010);
    DrainEvents();
    ASSERT_EQ(s->last_ts, 1010u);

    // A copy of the LAGRQ (behind), one from far ahead (lost frames) and a
    // TXREL outside a transfer in the expected place, all with timestamps
    // from another epoch.
    far.SendRaw(far.Full(IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, {}, 200000, 1));
    far.SendRaw(far.Full(IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, {}, 300000, 9));
    far.SendRaw(far.Full(IAX_FRAME_IAX, IAX_COMMAND_TXREL, {}, 400000, 2, 7));
    EXPECT_TRUE(DrainEvents().empty());
    EXPECT_EQ(s->last_ts, 1010u);

    far.SendMini(1030, voice);
    ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->etype, iax_ev_voice);
    EXPECT_EQ(ev->ts, 1030u);
    iax_event_release(ev);

    // The next frame in sequence does move it, into the next epoch as the
    // clock runs on (one that far ahead of the clock moves nothing).
    Advance(68990);
    far.Send(IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, {}, 70000);
    DrainEvents();
    EXPECT_EQ(s->last_ts, 70000u);
}


// A far end whose clock runs 500 ppm slower or faster than ours, for four
// hours, one voice frame a second: its voice ends 7.2 s behind or ahead of
// where its first frames placed the stream. Its frames in sequence (a LAGRQ
// every 2 to 20 s; a standard server sends one every 10 s and a PING about
// every 20 s) and its full voice frame at each wrap of the 16-bit timestamp
// keep the layer with it: none of its mini frames is taken for a stale one
// or one from the future, and one forged 2.5 s ahead of its stream is still
// dropped. The datagrams go straight to the layer's receive
// step (four hours of them through a socket took minutes).
TEST_F(RecvTest, MiniFramesOfADriftingClockAreTakenHoursOn) {
    const std::vector<unsigned char> voice(160, 0x55);
    uint16_t callno = 4100;
    for (double ppm : {-500.0, 500.0})
        for (int every : {2, 5, 10, 20}) {
            SCOPED_TRACE(testing::Message() << ppm << " ppm, a frame in sequence every " << every << " s");
            FarEnd far("127.0.0.1", callno++);
            iax_session_record* s = SessionTo(far);
            double far_ms = 1000;
            Process(far, far.Full(IAX_FRAME_VOICE, IAX_FORMAT_ULAW, voice, 1000), 1000);
            uint32_t last = 1000;
            long taken = 0, sent = 0;
            for (int sec = 1; sec <= 4 * 3600; ++sec) {
                Advance(1000);
                far_ms += 1000 * (1 + ppm / 1e6);
                const uint32_t ts = static_cast<uint32_t>(far_ms);
                const bool wrap = (ts >> 16) != (last >> 16);
                taken += Process(far, wrap ? far.Full(IAX_FRAME_VOICE, IAX_FORMAT_ULAW, voice, ts) : Mini(far, ts, voice), ts);
                last = ts;
                ++sent;
                if (sec % every == 0) Process(far, far.Full(IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, {}, ts + 1), ts + 1);
            }
            // The bound ahead has followed the stream too: a mini frame 2.5 s
            // ahead of it is neither taken nor the highest timestamp.
            Advance(20);
            const uint32_t head = s->last_ts, far_ahead = static_cast<uint32_t>(far_ms) + 20 + 2500;
            const bool far_taken = Process(far, Mini(far, far_ahead, voice), far_ahead);
            printf("%+.0f ppm, a frame in sequence every %d s: %ld of %ld voice frames taken; then one 2.5 s ahead %s\n",
                   ppm, every, taken, sent, far_taken ? "taken" : "dropped");
            EXPECT_EQ(taken, sent);
            EXPECT_FALSE(far_taken);
            EXPECT_EQ(s->last_ts, head);
            iax_session_destroy(s);
        }
}

// ---- the jitter buffer behind the receive layer, with a paced output -------

// The layer with its jitter buffers on, played by an output that takes
// 10 ms of audio per 10 ms pass of the fake clock (as the engine's thread and
// the sound device do).
class RecvPlayoutTest : public RecvTest {
protected:
    struct Seen {
        int64_t at;  // fake ms
        int etype;
        uint32_t ts;
        int datalen;
        unsigned char first;  // the payload's first byte (0 without one)
        int level;            // audio the output held before it (ms)
    };
    static std::atomic<int>& Level() {
        static std::atomic<int> level{0};
        return level;
    }
    void SetUp() override {
        RecvTest::SetUp();
        iax_use_jitterbuffer = 1;
        Level() = 0;
        iax_set_jb_output_level(&Level());
    }
    void TearDown() override {
        iax_set_jb_output_level(nullptr);
        RecvTest::TearDown();
    }
    // A selected call's session to `far`, whose first voice (u-law, 20 ms)
    // stamped t0 has arrived.
    iax_session_record* PlayingSessionTo(FarEnd& far, uint32_t t0, int format = IAX_FORMAT_ULAW,
                                         std::vector<unsigned char> first = std::vector<unsigned char>(160, 0x55)) {
        iax_session_record* s = SessionTo(far);
        sjbSetActive(s->jb, 1);
        far.Send(IAX_FRAME_VOICE, format, first, t0);
        Arrive();
        return s;
    }
    // Waits (real time) until what was just sent can be read.
    static void Arrive() {
        pollfd p{iax_get_fd(), POLLIN, 0};
        poll(&p, 1, 100);
    }
    // One 10 ms pass: the output plays 10 ms, then the layer's events are
    // taken (released; the voice fills the output).
    void Pass(std::vector<Seen>* seen) {
        Advance(10);
        Level() = std::max(0, Level() - 10);
        Take(seen);
    }
    // The layer's events at this moment.
    void Take(std::vector<Seen>* seen) {
        while (iax_event_record* ev = iax_event_get()) {
            seen->push_back({FakeNowMs(), ev->etype, ev->ts, ev->datalen,
                             static_cast<unsigned char>(ev->datalen > 0 ? ev->data[0] : 0), Level().load()});
            if (ev->etype == iax_ev_voice) Level() += ev->datalen ? iax_frame_duration(ev) : ev->code;
            if (ev->etype == iax_ev_cng) Level() += ev->code;
            iax_event_release(ev);
        }
    }
    // A call scripted end to end on the fake clock: the far end's codec and
    // packing, its talk spurts, a path that gets slower or a machine that
    // stalls, a far clock that steps, and forged mini frames.
    struct Codec {
        const char* name;
        int format;
        long frame_ms;
        int frame_bytes;
    };
    struct Forged {
        int64_t at;      // ms into the call
        int64_t offset;  // its stamp against the stream's own at that moment
        int bytes;       // of a mini frame; -1: a LAGRQ in sequence
    };
    struct Script {
        Codec codec{"u-law", IAX_FORMAT_ULAW, 20, 160};
        int per_datagram = 1;
        std::vector<std::pair<int64_t, int>> repack;  // from then on so many frames a datagram
        long talk_on = 0, talk_every = 0;  // spurts of talk_on ms every talk_every ms (0: talks throughout)
        bool cng = false;                  // a comfort noise frame begins each pause
        int64_t slower_at = -1, slower_ms = 0;  // the path from then on
        int64_t stall_at = -1, stall_ms = 0;    // our machine reads nothing meanwhile
        std::vector<std::pair<int64_t, int64_t>> steps;  // the far end's clock steps forward: when, by how much
        int64_t queue_at = -1, queue_ms = 0;    // the path holds this long, then drains at twice the rate
        double loss = 0;                        // of the datagrams, at random by the seed
        long jitter = 0;                        // extra delay of each, 0 to this at random (in order)
        int64_t jitter_every = 0, jitter_on = 0;  // the jitter only jitter_on ms in every jitter_every (0: throughout)
        int64_t spike_every = 0, spike_ms = 0, spike_delay = 0;  // the path spike_delay slower spike_ms in every spike_every
        int64_t spike_until = -1;                                 // and no spike from then on
        // The path `delay` ms slower for 1 s in every `every` ms, until `until`.
        void Spikes(int64_t every, int64_t until = -1, int64_t delay = 150) {
            spike_every = every;
            spike_until = until;
            spike_ms = 1000;
            spike_delay = delay;
        }
        unsigned seed = 1;
        int64_t lose_at = -1;                   // the datagram sent first from then on is lost
        long early = 0;  // the rest take this much longer on the path than the one after it
        bool lagrq = true;                      // the far end's LAGRQ every 10 s
        std::vector<Forged> forged;
        int64_t until = 30000;
    };
    struct Played {
        int64_t sent;  // when the far end sent it (ms into the call)
        long voice;
        bool played;
        int64_t arrived;  // -1 lost on the path
        long delay;       // from arriving to its first sample playing, -1 not played
    };
    std::vector<Played> RunCall(const Script& sc, uint16_t callno) {
        const uint32_t t0 = 1000;
        FarEnd far("127.0.0.1", callno);
        const std::vector<unsigned char> voice(static_cast<size_t>(sc.codec.frame_bytes * sc.per_datagram), 0x55);
        iax_session_record* s = PlayingSessionTo(far, t0, sc.codec.format, voice);
        std::vector<Seen> seen;
        const int64_t start = FakeNowMs();
        auto now = [&] { return FakeNowMs() - start; };
        struct Datagram {
            int64_t leaves;
            int kind;  // 0 voice, 1 LAGRQ, 2 forged, 3 comfort noise
            uint32_t ts;
            int bytes;
        };
        std::deque<Datagram> path;
        std::vector<Datagram> forged;
        auto stepped = [&](int64_t at) {
            int64_t by = 0;
            for (const auto& st : sc.steps) by += at >= st.first ? st.second : 0;
            return by;
        };
        for (const Forged& f : sc.forged) {
            const int64_t stamp = t0 + f.at + f.offset + stepped(f.at);
            forged.push_back({f.at, 2, static_cast<uint32_t>(stamp), f.bytes});
        }
        size_t next_forged = 0;
        std::vector<Played> out;
        std::map<uint32_t, size_t> by_ts;
        int64_t last_leaves = 0, next_first = 0;
        std::mt19937 rng(sc.seed);
        std::uniform_real_distribution<double> uniform(0.0, 1.0);
        bool lost_one = false;
        uint32_t last_voice_ts = t0;
        // The stamp of voice from `first` on in a datagram sent at `sent`: the
        // far end stamps it by its clock as it sends it.
        auto far_ts = [&](int64_t first, int64_t sent) {
            return static_cast<uint32_t>(t0 + first + stepped(sent));
        };
        bool next_early = false;
        auto enqueue = [&](int64_t t, int kind, uint32_t ts, int bytes) {
            const bool spike = sc.spike_every && t >= sc.spike_every && t % sc.spike_every < sc.spike_ms &&
                               (sc.spike_until < 0 || t < sc.spike_until);
            const bool jittery = sc.jitter && (!sc.jitter_every || t % sc.jitter_every < sc.jitter_on);
            const int64_t delay = 30 + (kind == 0 && !next_early ? sc.early : 0) +
                                  (sc.slower_at >= 0 && t >= sc.slower_at ? sc.slower_ms : 0) + (spike ? sc.spike_delay : 0) +
                                  (jittery ? static_cast<int64_t>(uniform(rng) * static_cast<double>(sc.jitter)) : 0);
            last_leaves = std::max(t + delay, last_leaves);
            if (sc.queue_at >= 0 && t >= sc.queue_at)
                last_leaves = std::max(last_leaves, sc.queue_at + sc.queue_ms + (t - sc.queue_at) / 2);
            path.push_back({last_leaves, kind, ts, bytes});
        };
        while (now() < sc.until) {
            const int64_t t = now();
            for (;;) {
                int per = sc.per_datagram;
                for (const auto& r : sc.repack) per = next_first >= r.first ? r.second : per;
                const long dgram = sc.codec.frame_ms * per;
                if (next_first + dgram > t) break;
                const int64_t first = next_first, sent = first + dgram;
                next_first = sent;
                if (sc.talk_every && first % sc.talk_every >= sc.talk_on) {
                    if (sc.cng && (first - dgram) % sc.talk_every < sc.talk_on) enqueue(sent, 3, far_ts(first, sent), 0);
                    continue;
                }
                const uint32_t ts = far_ts(first, sent);
                by_ts[ts] = out.size();
                out.push_back({sent, dgram, false, -1, -1});
                const bool lost = (sc.loss > 0 && uniform(rng) < sc.loss) ||
                                  (sc.lose_at >= 0 && !lost_one && sent >= sc.lose_at);
                const bool first_lost = lost && sc.lose_at >= 0 && !lost_one && sent >= sc.lose_at;
                lost_one = lost_one || (sc.lose_at >= 0 && sent >= sc.lose_at);
                if (!lost) enqueue(sent, 0, ts, sc.codec.frame_bytes * per);
                next_early = first_lost;
            }
            if (sc.lagrq && t > 0 && t % 10000 == 0) enqueue(t, 1, far_ts(t, t) + 1, 0);
            while (!path.empty() && path.front().leaves <= t) {
                const Datagram d = path.front();
                path.pop_front();
                if (d.kind == 1) {
                    far.Send(IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, {}, d.ts);
                } else if (d.kind == 3) {
                    far.Send(IAX_FRAME_CNG, 40, {}, d.ts);
                } else {
                    // A frame whose stamp leaves the epoch of the one before
                    // goes in full, in sequence.
                    const std::vector<unsigned char> v(static_cast<size_t>(d.bytes), 0x55);
                    if ((d.ts >> 16) != (last_voice_ts >> 16))
                        far.Send(IAX_FRAME_VOICE, sc.codec.format, v, d.ts);
                    else
                        far.SendMini(static_cast<uint16_t>(d.ts), v);
                    last_voice_ts = d.ts;
                    out[by_ts[d.ts]].arrived = t;
                }
                Arrive();
            }
            for (; next_forged < forged.size() && forged[next_forged].leaves <= t; ++next_forged) {
                const Datagram& f = forged[next_forged];
                if (f.bytes < 0)
                    far.Send(IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, {}, f.ts);
                else
                    far.SendMini(static_cast<uint16_t>(f.ts), std::vector<unsigned char>(static_cast<size_t>(f.bytes), 0x33));
                Arrive();
            }
            if (sc.stall_at >= 0 && t >= sc.stall_at && t < sc.stall_at + sc.stall_ms) {
                Advance(10);
                Level() = std::max(0, Level() - 10);
            } else {
                Pass(&seen);
            }
        }
        for (const Seen& x : seen) {
            if (x.etype != iax_ev_voice || x.datalen <= 0 || x.first != 0x55) continue;
            auto it = by_ts.find(x.ts);
            if (it == by_ts.end() || out[it->second].played) continue;
            Played& q = out[it->second];
            q.played = true;
            q.delay = static_cast<long>(x.at - start + x.level - q.arrived);
        }
        iax_session_destroy(s);
        return out;
    }
    // The share of the far end's voice sent in [from, to) that played.
    static double Share(const std::vector<Played>& p, int64_t from, int64_t to) {
        long sent = 0, played = 0;
        for (const Played& x : p)
            if (x.sent >= from && x.sent < to) {
                sent += x.voice;
                played += x.played ? x.voice : 0;
            }
        return sent ? static_cast<double>(played) / static_cast<double>(sent) : 0;
    }
    // The median delay of the voice sent in [from, to) that played.
    static long Delay(const std::vector<Played>& p, int64_t from, int64_t to) {
        std::vector<long> d;
        for (const Played& x : p)
            if (x.sent >= from && x.sent < to && x.played) d.push_back(x.delay);
        if (d.empty()) return -1;
        std::sort(d.begin(), d.end());
        return d[d.size() / 2];
    }
    // When the far end's voice sent from `from` on first played again (ms
    // after `from`), -1 never.
    static int64_t BackAfter(const std::vector<Played>& p, int64_t from) {
        for (const Played& x : p)
            if (x.sent >= from && x.played) return x.sent - from;
        return -1;
    }
    static std::vector<Forged> Sparse(int64_t from, int64_t until, int64_t offset, int bytes) {
        std::vector<Forged> f;
        for (int i = 0; i < 15; ++i) f.push_back({from + 20 * i, offset, bytes});
        for (int64_t t = from + 300; t < until; t += 150) f.push_back({t, offset, bytes});
        return f;
    }

    // Voice played stamped from `from` to before `to` (with this first byte only, unless 0).
    static long VoiceTaken(const std::vector<Seen>& seen, uint32_t from, uint32_t to, unsigned char first = 0) {
        return static_cast<long>(std::count_if(seen.begin(), seen.end(), [&](const Seen& x) {
            return x.etype == iax_ev_voice && x.datalen > 0 && x.ts >= from && x.ts < to && (!first || x.first == first);
        }));
    }
};

// The far end speaks for 2 s, pauses, and 0.5 s into the pause sends a TEXT,
// a DTMF or its HANGUP; meanwhile ten 20 ms mini frames with its call number,
// 25 ms apart, stamped 1, 5, 20 or 49 s behind its stream, came from its
// address (stale copies or forged). Those more than 2.5 s behind the stream
// are dropped here; a run 1 s behind moves the playout back to it; either
// way the signalling reaches the engine at most 100 ms after its clean
// delivery (through the buffer alone a HANGUP waited 1.0 to 48.3 s, and
// through the layer 4980 ms behind a run 5 s behind, or never arrived).
TEST_F(RecvPlayoutTest, StaleMiniFramesDoNotHoldSignalling) {
    const std::vector<unsigned char> voice(160, 0x55);
    const uint32_t t0 = 60000;  // 49 s behind is still in the stream's epoch
    struct Kind {
        const char* name;
        int type, subclass, etype;
    } kinds[] = {{"TEXT", IAX_FRAME_TEXT, 0, iax_ev_text},
                 {"DTMF", IAX_FRAME_DTMF, '5', iax_ev_dtmf},
                 {"HANGUP", IAX_FRAME_IAX, IAX_COMMAND_HANGUP, iax_ev_hangup}};
    uint16_t callno = 3000;
    for (const Kind& k : kinds) {
        long clean = -1;
        for (long behind : {0L, 1000L, 5000L, 20000L, 49000L}) {
            SCOPED_TRACE(testing::Message() << k.name << ", stale run " << behind << " ms behind");
            FarEnd far("127.0.0.1", callno++);
            iax_session_record* s = PlayingSessionTo(far, t0);
            std::vector<Seen> seen;
            const int64_t start = FakeNowMs();
            auto now = [&] { return FakeNowMs() - start; };
            int forged = 0;
            int64_t sent_at = -1;
            long reached = -1;  // frames the buffer dropped as late: the stale ones before their run moved it
            while (now() < 55000) {
                const int64_t t = now();
                if (t > 0 && t < 2000 && t % 20 == 0) {
                    far.SendMini(static_cast<uint16_t>(t0 + t), voice);
                    Arrive();
                }
                if (behind && forged < 10 && t >= 2020 + forged * 25) {
                    far.SendMini(static_cast<uint16_t>(t0 + t - t % 20 - behind), voice);
                    Arrive();
                    ++forged;
                }
                if (t == 2500) {
                    SyncedJbStats st{};
                    sjbGetStats(s->jb, &st);
                    reached = st.dropped;
                    far.Send(k.type, k.subclass, k.type == IAX_FRAME_TEXT ? std::vector<unsigned char>{'h', 'i'}
                                                                           : std::vector<unsigned char>{},
                             t0 + static_cast<uint32_t>(t));
                    Arrive();
                    sent_at = FakeNowMs();
                }
                Pass(&seen);
                if (sent_at >= 0 && std::any_of(seen.begin(), seen.end(), [&](const Seen& x) { return x.etype == k.etype; }))
                    break;
            }
            long delay = -1;
            for (const Seen& x : seen)
                if (x.etype == k.etype) delay = static_cast<long>(x.at - sent_at);
            const bool dropped_here = behind && reached == 0;
            printf("%s after a stale run %ld ms behind: at the engine %ld ms after it arrived%s\n", k.name, behind,
                   delay, dropped_here ? " (the run dropped by the layer)" : "");
            EXPECT_GE(delay, 0) << "never arrived";
            if (!behind) clean = delay;
            EXPECT_LE(delay, clean + 100);
            if (behind) {
                EXPECT_EQ(dropped_here, behind > 2500);
            }
            if (iax_session_in_list(s)) iax_session_destroy(s);
        }
    }
}

// Forged mini frames far ahead of the stream, within what the layer takes
// (1 s ahead of the lead, 2.5 s once a burst of small steps has walked the
// lead 1.5 s on), cost the real voice at most 200 ms: the buffer refuses a
// frame that far ahead instead of holding it and refusing the stream's own
// until the playout gets there (860 ms refused after one at +1 s, 2320 ms
// after one at +2.5 s, 6960 of 7200 ms after three at +2.5 s 2.4 s apart).
// The next frame in sequence sets the walked lead back to the stream. One
// frame in sequence stamped 2.6 to 20 s ahead, among the far end's LAGRQs
// every 2 s, placed every later mini frame that far behind the stream while
// the bound behind was measured from the largest lead: the rest of the call
// refused (7580 of 7600 ms here).
TEST_F(RecvPlayoutTest, ForgedFarMiniFramesCostLittleVoice) {
    const std::vector<unsigned char> voice(160, 0x55);
    const uint32_t t0 = 1000;
    struct Row {
        const char* what;
        bool walk;     // 15 forged minis 100 ms apart in stamps, in one burst, first
        int count;     // forged far minis
        long ahead;    // ms ahead of the stream
        long spacing;  // ms between them
        bool sequenced = false;  // the far frame is the far end's LAGRQ, in sequence
        long every = 0;          // ms between the stream's own LAGRQs (0: none)
    } rows[] = {
        {"one at +1 s", false, 1, 1000, 0},
        {"a walk, then one at +2.5 s", true, 1, 2450, 0},
        {"a walk, then three at +2.5 s, 2.4 s apart", true, 3, 2450, 2400},
        // The far end's own frame in sequence that far ahead (a clock that
        // stepped, say): the stream's next ones show where it is.
        {"a LAGRQ in sequence at +2.6 s", false, 1, 2600, 0, true, 2000},
        {"a LAGRQ in sequence at +5 s", false, 1, 5000, 0, true, 2000},
        {"a LAGRQ in sequence at +20 s", false, 1, 20000, 0, true, 2000},
    };
    uint16_t callno = 4000;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        FarEnd far("127.0.0.1", callno++);
        iax_session_record* s = PlayingSessionTo(far, t0);
        std::vector<Seen> seen;
        const int64_t start = FakeNowMs();
        auto now = [&] { return FakeNowMs() - start; };
        const int64_t walk_at = 600, forge_from = 1000, until = 9000;
        int forged = 0;
        while (now() < until) {
            const int64_t t = now();
            if (t > 0 && t % 20 == 0) {
                far.SendMini(static_cast<uint16_t>(t0 + t), voice);
                Arrive();
            }
            if (row.walk && t == walk_at) {
                for (int i = 1; i <= 15; ++i) {
                    far.SendMini(static_cast<uint16_t>(t0 + t + 100 * i), voice);
                    Arrive();
                    Pass(&seen);
                    Advance(-10);  // the burst takes no time
                }
            }
            if (row.every && t > 0 && t % row.every == 0) {
                far.Send(IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, {}, t0 + static_cast<uint32_t>(t) + 1);
                Arrive();
            }
            if (forged < row.count && t == forge_from + forged * row.spacing) {
                const uint32_t stamp = t0 + static_cast<uint32_t>(t + row.ahead);
                if (row.sequenced)
                    far.Send(IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, {}, stamp);
                else
                    far.SendMini(static_cast<uint16_t>(stamp), voice);
                Arrive();
                ++forged;
            }
            Pass(&seen);
        }
        const int64_t from = row.walk ? walk_at : forge_from;
        const long played = VoiceTaken(seen, static_cast<uint32_t>(t0 + from), t0 + until - 400);
        const long refused_ms = static_cast<long>(until - 400 - from) - 20 * played;
        printf("%s: %ld ms of the stream's voice from the first far frame on not played\n", row.what, refused_ms);
        EXPECT_LE(refused_ms, 200);
        // A frame in sequence: the lead goes back to what such frames show,
        // and a mini 2.45 s ahead of the stream is dropped (unless the far
        // end's own frame put its clock that far ahead).
        far.Send(IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, {}, t0 + static_cast<uint32_t>(now()));
        Arrive();
        Pass(&seen);
        EXPECT_EQ(s->ts_lead_ms, s->ts_seq_lead_ms);
        const uint32_t head = s->last_ts;
        far.SendMini(static_cast<uint16_t>(t0 + now() + 2450), voice);
        Arrive();
        Pass(&seen);
        if (!row.sequenced) {
            EXPECT_EQ(s->last_ts, head) << "taken";
        }
        iax_session_destroy(s);
    }
}

// A frame in sequence stamped far ahead of the stream: a full voice frame or a
// LAGRQ with the next OSeqno (anyone on the path sees it), 52 s, 60 s, exactly
// one 16-bit epoch (where it agrees with the stream's minis as a far clock's
// second step does), 130 s or 10^8 ms ahead, or at 2^31, amid the far end's
// 20 ms mini frames, its LAGRQ every 10 s and its full voice frame at the 16-bit
// wrap (8 s in). It is taken (its OSeqno counts: the far end's next LAGRQ is
// in sequence), but moves neither the highest timestamp nor the lead: moved,
// they placed the stream's mini frames an epoch or more ahead, dropped as such
// until the wrap (or for good), and misstamped by 65536 ms.
TEST_F(RecvPlayoutTest, FramesInSequenceFarAheadMoveNeitherTheEpochNorTheLead) {
    const std::vector<unsigned char> voice(160, 0x55);
    const uint32_t t0 = 3 * 0x10000 - 8000;
    uint16_t callno = 4400;
    for (bool lagrq : {false, true})
        for (int64_t ahead : {52000LL, 60000LL, 65536LL, 130000LL, 100000000LL, -1LL}) {
            SCOPED_TRACE(testing::Message() << (lagrq ? "a LAGRQ" : "a voice frame") << " at "
                                            << (ahead < 0 ? std::string("2^31") : "+" + std::to_string(ahead) + " ms"));
            FarEnd far("127.0.0.1", callno++);
            iax_session_record* s = PlayingSessionTo(far, t0);
            std::vector<Seen> seen;
            const int64_t start = FakeNowMs();
            auto now = [&] { return FakeNowMs() - start; };
            const int64_t forge_at = 4000, until = 24000;
            uint32_t stamp = 0;
            const unsigned iseq_before = s->iseqno;
            while (now() < until) {
                const int64_t t = now();
                if (t > 0 && t % 20 == 0) {
                    const uint32_t ts = t0 + static_cast<uint32_t>(t);
                    if ((ts >> 16) != ((ts - 20) >> 16))
                        far.Send(IAX_FRAME_VOICE, IAX_FORMAT_ULAW, voice, ts);
                    else
                        far.SendMini(static_cast<uint16_t>(ts), voice);
                    Arrive();
                }
                if (t > 0 && t % 10000 == 0) {
                    far.Send(IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, {}, t0 + static_cast<uint32_t>(t) + 1);
                    Arrive();
                }
                if (t == forge_at) {
                    stamp = ahead < 0 ? 0x80000000u : t0 + static_cast<uint32_t>(t + ahead);
                    if (lagrq)
                        far.Send(IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, {}, stamp);
                    else
                        far.Send(IAX_FRAME_VOICE, IAX_FORMAT_ULAW, voice, stamp);
                    Arrive();
                }
                Pass(&seen);
            }
            const long played = VoiceTaken(seen, t0 + static_cast<uint32_t>(forge_at), t0 + static_cast<uint32_t>(until - 400));
            const long lost_ms = static_cast<long>(until - 400 - forge_at) - 20 * played;
            const long misstamped = static_cast<long>(std::count_if(seen.begin(), seen.end(), [&](const Seen& x) {
                return x.etype == iax_ev_voice && x.datalen > 0 && x.ts != stamp &&
                       (x.ts < t0 || x.ts >= t0 + until || (x.ts - t0) % 20 != 0);
            }));
            std::set<int> answers;  // the layer's LAGRPs (sent again until acknowledged)
            for (Frame f; far.Recv(&f, 20);)
                if (f.IsIax(IAX_COMMAND_LAGRP)) answers.insert(f.h.oseqno);
            const long lagrps = static_cast<long>(answers.size());
            printf("%s at %s: %ld ms of voice lost, %ld misstamped, %ld LAGRQs answered, highest stamp %+lld ms\n",
                   lagrq ? "a LAGRQ" : "a voice frame",
                   ahead < 0 ? "2^31" : ("+" + std::to_string(ahead) + " ms").c_str(), lost_ms, misstamped, lagrps,
                   static_cast<long long>(s->last_ts) - (t0 + until));
            EXPECT_LE(lost_ms, 1000);
            EXPECT_EQ(0, misstamped);
            EXPECT_LE(s->last_ts, t0 + static_cast<uint32_t>(until));
            // Taken in sequence: every frame the far end sent counted, and
            // each LAGRQ answered.
            EXPECT_EQ(static_cast<unsigned char>(s->iseqno - iseq_before),
                      static_cast<unsigned char>(far.oseqno - iseq_before));
            EXPECT_EQ(lagrps, lagrq ? 3 : 2);
            iax_session_destroy(s);
        }
}

// The far end speaks, pauses 0.6 or 6 s (silence suppression) and speaks
// again for 4 s; from the start of the pause on, a forged mini frame with its
// call number every 20 to 190 ms, stamped 2 s or 0.5 s behind its clock or
// 0.3 s or 5 s ahead. Through the layer and the buffer the far end's voice
// after the pause plays and is back within half a second (after 6 s, a
// forger every 100 ms 2 s behind: none of it played). Forged minis 5 s ahead
// hold the estimate in the pause but are no step of the far clock: no frame
// in sequence agrees (learnt from them alone, the far end's voice was
// dropped as stamped far behind until its next LAGRQ).
TEST_F(RecvPlayoutTest, ForgedMiniFramesAfterAPauseDoNotHoldTheVoiceOff) {
    const std::vector<unsigned char> voice(160, 0x55), forged(160, 0x33);
    const uint32_t t0 = 5000;
    uint16_t callno = 4500;
    for (long pause : {600L, 6000L})
        for (long offset : {-2000L, -500L, 300L, 5000L})
            for (long every : {20L, 50L, 100L, 190L}) {
                SCOPED_TRACE(testing::Message() << "a pause of " << pause << " ms, a forged mini every " << every
                                                << " ms at " << offset << " ms");
                FarEnd far("127.0.0.1", callno++);
                iax_session_record* s = PlayingSessionTo(far, t0);
                std::vector<Seen> seen;
                const int64_t start = FakeNowMs();
                auto now = [&] { return FakeNowMs() - start; };
                const int64_t from = 3000, resume = from + pause, until = resume + 4000;
                while (now() < until + 300) {
                    const int64_t t = now();
                    if (t > 0 && t % 20 == 0 && (t < from || t >= resume) && t < until) {
                        far.SendMini(static_cast<uint16_t>(t0 + t), voice);
                        Arrive();
                    }
                    if (t > 0 && t % 10000 == 0) {
                        far.Send(IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, {}, t0 + static_cast<uint32_t>(t) + 1);
                        Arrive();
                    }
                    if (t > from && t < until && (t - from) % every == 0) {
                        far.SendMini(static_cast<uint16_t>(t0 + t - t % 20 + offset), forged);
                        Arrive();
                    }
                    Pass(&seen);
                }
                const long n = static_cast<long>(until - resume) / 20, back = static_cast<long>(until - resume - 500) / 20;
                const long played =
                    VoiceTaken(seen, t0 + static_cast<uint32_t>(resume), t0 + static_cast<uint32_t>(until), 0x55);
                const long later =
                    VoiceTaken(seen, t0 + static_cast<uint32_t>(resume + 500), t0 + static_cast<uint32_t>(until), 0x55);
                printf("pause %ld ms, a forged mini every %ld ms at %+ld ms: %.1f %% of the 4 s played, %.1f %% from 0.5 s on\n",
                       pause, every, offset, 100.0 * played / n, 100.0 * later / back);
                // A forger as dense as the stream may hold the estimate while
                // the far end is silent; the far end's first frames win it back
                // (when it took 200 ms of its voice: 93.0 %).
                EXPECT_GE(played, n * 95 / 100);
                EXPECT_GE(later, back * 90 / 100);
                iax_session_destroy(s);
            }
}

// A queue on the path that builds at half the voice's rate (each frame
// 10 ms later than the one before) from 2 s on until it holds 2.5, 3 or 4 s,
// and then drains in order, at once; the far end's LAGRQ every 10 s goes
// through it too. The layer follows such a queue however far behind the
// stream it falls, a frame's length per frame, and the buffer queues the
// frame after its newest when the queue drains: of the voice sent from 2 s
// on, at least the share the code before the layer's bound behind played in
// this run (75.4, 74.3 and 72.7 %).
TEST_F(RecvPlayoutTest, VoiceOfALongQueueThatDrainsInOrderPlays) {
    const std::vector<unsigned char> voice(160, 0x55);
    const uint32_t t0 = 1000;
    uint16_t callno = 4300;
    for (long peak : {2500L, 3000L, 4000L}) {
        SCOPED_TRACE(testing::Message() << "a queue of " << peak << " ms");
        FarEnd far("127.0.0.1", callno++);
        iax_session_record* s = PlayingSessionTo(far, t0);
        std::vector<Seen> seen;
        const int64_t start = FakeNowMs();
        auto now = [&] { return FakeNowMs() - start; };
        const long from = 2000, until = from + 3 * peak + 3000;
        struct Datagram {
            int64_t leaves;
            bool lagrq;
            uint32_t ts;
        };
        std::deque<Datagram> path;
        int64_t last_leaves = 0;
        while (now() < until) {
            const int64_t t = now();
            auto send = [&](bool lagrq, uint32_t ts) {
                const int64_t delay = t < from || t >= from + 2 * peak ? 0 : (t - from) / 2;
                last_leaves = std::max(t + 30 + delay, last_leaves);
                path.push_back({last_leaves, lagrq, ts});
            };
            if (t > 0 && t % 20 == 0) send(false, t0 + static_cast<uint32_t>(t));
            if (t > 0 && t % 10000 == 0) send(true, t0 + static_cast<uint32_t>(t) + 1);
            while (!path.empty() && path.front().leaves <= t) {
                if (path.front().lagrq)
                    far.Send(IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, {}, path.front().ts);
                else
                    far.SendMini(static_cast<uint16_t>(path.front().ts), voice);
                path.pop_front();
                Arrive();
                Take(&seen);
            }
            Pass(&seen);
        }
        const long sent = (until - 400 - from) / 20;
        const long played = VoiceTaken(seen, t0 + static_cast<uint32_t>(from), t0 + static_cast<uint32_t>(until - 400));
        const double share = static_cast<double>(played) / static_cast<double>(sent);
        printf("a queue of %ld ms that drains in order: %.1f %% of the voice from 2 s on played\n", peak,
               100 * share);
        // With the bound behind measured from the sequenced frames' largest
        // lead: 75.0, 65.3 and 50.7 %.
        EXPECT_GE(share, peak == 2500 ? 0.754 : peak == 3000 ? 0.743 : 0.727);
        iax_session_destroy(s);
    }
    // A path that holds for a while, then drains at twice the rate: the
    // playout follows the drain (its stamps arriving ever less late) and
    // is back with the stream soon after the hold. When the estimate of
    // the stream waited for most of its window to agree, it never did while
    // the drain lasted: 2.9 s without voice.
    for (int64_t hold : {1500LL, 3000LL}) {
        SCOPED_TRACE(testing::Message() << "held " << hold << " ms, then drained");
        Script sc;
        sc.queue_at = 10000;
        sc.queue_ms = hold;
        sc.until = 30000;
        const std::vector<Played> p = RunCall(sc, callno++);
        const double share = Share(p, 2000, 29000);
        const int64_t back = BackAfter(p, 10000);
        printf("held %lld ms, then drained: %.1f %% played, back %lld ms after\n", static_cast<long long>(hold),
               100 * share, static_cast<long long>(back));
        EXPECT_GE(share, 1.0 - (hold + 400) / 27000.0);
        EXPECT_GE(back, 0);
        EXPECT_LE(back, 500);
    }
}

// Frames a far end packs, several to a datagram (a server passes on a
// caller's 60 ms packets as they come), and the path 1 s slower from 10 s on:
// the playout comes back to the stream within a second and keeps it, with
// the far end talking throughout and in 200 ms utterances every 1.2 s.
// Counting one codec frame a datagram, the move back never came (0 %).
TEST_F(RecvPlayoutTest, PackedFramesComeBackAfterThePathGetsSlower) {
    const Codec codecs[] = {{"u-law", IAX_FORMAT_ULAW, 20, 160},
                            {"GSM", IAX_FORMAT_GSM, 20, 33},
                            {"iLBC 30 ms", IAX_FORMAT_ILBC, 30, 50}};
    uint16_t callno = 5000;
    for (const Codec& c : codecs)
        for (bool spurts : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.name << (spurts ? ", 200 ms utterances" : ", talking"));
            Script sc;
            sc.codec = c;
            sc.per_datagram = 3;
            if (spurts) {
                sc.talk_on = 200;
                sc.talk_every = 1200;
            }
            sc.slower_at = 10000;
            sc.slower_ms = 1000;
            sc.until = 30000;
            const std::vector<Played> p = RunCall(sc, callno++);
            const double after = Share(p, 15000, 29000);
            // Back: from the first voice the far end sends after the step
            // (in utterances the next one, 0.8 s on).
            int64_t resumed = -1;
            for (const Played& x : p)
                if (x.sent >= 10000 && (resumed < 0 || x.sent < resumed)) resumed = x.sent;
            const int64_t back = BackAfter(p, resumed);
            printf("%s, three frames a datagram%s, the path 1 s slower: %.1f %% from 5 s after, back %lld ms after "
                   "its voice goes on\n",
                   c.name, spurts ? ", 200 ms utterances" : "", 100 * after, static_cast<long long>(back));
            EXPECT_GE(after, 0.95);
            // The stream the playout left falls quiet at once: the voice is
            // back within a few frames of the gap, in utterances within the
            // first one after the step.
            EXPECT_GE(back, 0);
            EXPECT_LE(back, 300);
        }
}

// Honest datagrams of up to 300 ms of voice (a standard server passes GSM
// and iLBC on framed so) play on a clean path, through loss, after a stall
// of our machine and through changes of packing. 60 ms datagrams play after
// 15 forged minis 20 ms apart in a 6 s pause, stamped 0.5 s ahead of the
// stream (beyond the buffer's maximum length, within the bound ahead): when a
// run of 200 ms of voice moved the playout onto them, the far end's
// datagrams counted one codec frame each towards the way back, too sparse to
// make a run, and none played again. A forged mini of 3 s in a pause is
// refused: played, it took the place of the far end's first second after
// the pause. When the buffer's length limit and its move forward measured
// different things, a frame of the stream could be neither taken nor move
// the playout: once one datagram of 220 ms or more was lost, or iLBC's 30 ms
// concealment left the playout behind 20 ms frames, no later one played (0
// to 56 %, 21 %); datagrams of more than 240 ms were dropped for the whole
// call. A datagram that arrives early after a lost one is measured by its
// place in the buffer and its first step, not by all its voice (which lay
// beyond the buffer's reach: refused). When the packing grows mid-call, the
// frames' offsets move by the longer datagram, and the estimate follows them
// (kept where it was, half of the twelve-frame part played).
TEST_F(RecvPlayoutTest, LongDatagramsOfARealStreamPlay) {
    const Codec ulaw{"u-law", IAX_FORMAT_ULAW, 20, 160}, gsm{"GSM", IAX_FORMAT_GSM, 20, 33},
        ilbc{"iLBC 30 ms", IAX_FORMAT_ILBC, 30, 50}, ilbc20{"iLBC 20 ms", IAX_FORMAT_ILBC, 20, 38};
    struct Row {
        const char* what;
        Codec codec;
        int per_datagram;
        double loss;
        unsigned seed;
        int64_t lose_at;   // one datagram lost then (-1 none)
        int64_t stall_at;  // our machine stalls 2 s then (-1 none)
        int pause;         // quiet from 4 to 10 s; forged in it: 1 fifteen 20 ms minis, 2 one of 3 s
        int64_t from, to;  // the share measured
        double minShare;
        std::vector<std::pair<int64_t, int>> repack = {};
        long early = 0;  // the datagram after the lost one arrives so much sooner than the rest
    } rows[] = {
        {"240 ms of u-law a datagram", ulaw, 12, 0, 1, -1, -1, 0, 1000, 13900, 0.95},
        {"240 ms a datagram, one lost at 10 s", ulaw, 12, 0, 1, 10000, -1, 0, 10000, 19000, 0.97},
        {"240 ms a datagram, one lost at 10 s, the next 60 ms early", ulaw, 12, 0, 1, 10000, -1, 0, 10000, 19000, 0.97,
         {}, 60},
        {"240 ms a datagram, 5 % loss", ulaw, 12, 0.05, 3, -1, -1, 0, 1000, 19000, 0.90},
        {"300 ms of GSM a datagram", gsm, 15, 0, 1, -1, -1, 0, 1000, 19000, 0.95},
        {"300 ms of iLBC a datagram", ilbc, 10, 0, 1, -1, -1, 0, 1000, 19000, 0.95},
        {"iLBC 20 ms four a datagram, 10 % loss", ilbc20, 4, 0.10, 1, -1, -1, 0, 1000, 19000, 0.80},
        {"180 ms of iLBC a datagram, 5 % loss, a 2 s stall at 10 s", ilbc, 6, 0.05, 1, -1, 10000, 0, 15000, 29000, 0.90},
        {"60 ms datagrams, 15 forged minis in a 6 s pause", ulaw, 3, 0, 1, -1, -1, 1, 10000, 13900, 0.95},
        {"20 ms datagrams, a forged one of 3 s 2 s before a pause ends", ulaw, 1, 0, 1, -1, -1, 2, 10000, 13900, 0.95},
        {"u-law one a datagram, six from 10 s, twelve from 20 s", ulaw, 1, 0, 1, -1, -1, 0, 20000, 29000, 0.95,
         {{10000, 6}, {20000, 12}}}};
    uint16_t callno = 5100;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Script sc;
        sc.codec = row.codec;
        sc.per_datagram = row.per_datagram;
        sc.loss = row.loss;
        sc.seed = row.seed;
        sc.lose_at = row.lose_at;
        sc.repack = row.repack;
        sc.early = row.early;
        if (row.stall_at >= 0) {
            sc.stall_at = row.stall_at;
            sc.stall_ms = 2000;
        }
        sc.until = row.to + 1000;
        if (row.pause) {
            sc.talk_on = 4000;
            sc.talk_every = 10000;
            if (row.pause == 1)
                for (int i = 0; i < 15; ++i) sc.forged.push_back({6000 + 20 * i, 500, 160});
            else
                sc.forged.push_back({8000, 0, 24000});
        }
        const std::vector<Played> p = RunCall(sc, callno++);
        const double share = Share(p, row.from, row.to);
        printf("%s: %.1f %% played\n", row.what, 100 * share);
        EXPECT_GE(share, row.minShare);
    }
}

// After a stall of our machine or a queue on the path that drained (160 ms
// datagrams, with or without loss) the playout comes back to what the path's
// jitter needs: from 5 s after, the voice plays at most 100 ms later after
// it arrives than on the same call without the stall or queue (less is the
// shrinking rule's to give back). That rule alone gave a frame back every
// few seconds at most, and none once the buffer's length no longer exceeded
// the jitter: after a 0.4 s stall, 300 ms later for the rest of the call.
// Moved on only when 200 ms or more were spare, the playout stayed 140 ms
// later after the 2 s stall.
TEST_F(RecvPlayoutTest, ThePlayoutComesBackToThePathAfterAStall) {
    struct Row {
        const char* what;
        double loss;
        int64_t stall_ms, queue_ms;
    } rows[] = {{"a 0.4 s stall", 0, 400, 0}, {"20 % loss, a 2 s stall", 0.2, 2000, 0},
                {"5 % loss, a queue of 1.5 s that drains", 0.05, 0, 1500}};
    uint16_t callno = 5150;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        long delay[2] = {0, 0};
        for (int event : {0, 1}) {
            Script sc;
            sc.per_datagram = 8;
            sc.loss = row.loss;
            if (event && row.stall_ms) {
                sc.stall_at = 10000;
                sc.stall_ms = row.stall_ms;
            }
            if (event && row.queue_ms) {
                sc.queue_at = 10000;
                sc.queue_ms = row.queue_ms;
            }
            sc.until = 25000;
            const std::vector<Played> p = RunCall(sc, callno++);
            delay[event] = Delay(p, 15000, 24000);
            EXPECT_GE(Share(p, 15000, 24000), 0.97 - row.loss);
        }
        printf("160 ms datagrams, %s: voice plays %ld ms after it arrives, %ld ms from 5 s after\n", row.what,
               delay[0], delay[1]);
        EXPECT_GT(delay[0], 0);
        EXPECT_LE(delay[1], delay[0] + 100);
    }
}

// A path whose delay or jitter comes back every few seconds (a busy uplink,
// Wi-Fi): the delay its last burst or spike needed is kept through the calm
// between them. When spare delay was read over one shrink delay, each calm
// spell read as spare, a skip dropped queued speech (a whole 240 ms
// datagram, or several 20 ms frames), and the next burst built the delay up
// again: a gap of speech every few seconds.
TEST_F(RecvPlayoutTest, DelayThePathNeededLatelyIsKept) {
    struct Row {
        const char* what;
        int per_datagram;
        int64_t spike_every;  // the path 150 ms slower for 1 s in every so many ms
        int64_t jitter_every, jitter_on;  // 0-150 ms of jitter so long in every so many ms
        int64_t until;
        double minShare;  // of every 10 s of the call after the first second
    } rows[] = {
        {"240 ms datagrams, the path 150 ms slower for 1 s every 5 s", 12, 5000, 0, 0, 51000, 0.99},
        {"20 ms datagrams, 500 ms of jitter every 2 s", 1, 0, 2000, 500, 21000, 0.955},
        {"240 ms datagrams, 10 s of jitter in every 20 s", 12, 0, 20000, 10000, 81000, 0.99},
    };
    uint16_t callno = 5170;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Script sc;
        sc.per_datagram = row.per_datagram;
        if (row.spike_every) sc.Spikes(row.spike_every);
        if (row.jitter_every) {
            sc.jitter = 150;
            sc.jitter_every = row.jitter_every;
            sc.jitter_on = row.jitter_on;
        }
        sc.until = row.until;
        const std::vector<Played> p = RunCall(sc, callno++);
        for (int64_t from = 1000; from + 1000 < row.until; from += 10000) {
            const int64_t to = std::min(from + 10000, row.until - 1000);
            const double share = Share(p, from, to);
            printf("%s: %.1f %% of %lld-%lld s played\n", row.what, 100 * share, static_cast<long long>(from / 1000),
                   static_cast<long long>(to / 1000));
            EXPECT_GE(share, row.minShare) << "from " << from << " ms to " << to << " ms";
        }
    }
}

// Once the path was 150 ms slower for a second, and steady after: the delay
// that spike needed is kept for the seconds its like may come back in, then
// given back, to within half a datagram of the path's. A far end that sends
// comfort noise in its pauses loses no speech to that skip: the spare goes
// with the next pause's silence (taken at once, it took queued speech).
TEST_F(RecvPlayoutTest, SpareDelayGoesWithComfortNoise) {
    uint16_t callno = 5175;
    for (bool cng : {false, true}) {
        long delay[2] = {0, 0};
        for (int spike : {0, 1}) {
            Script sc;
            sc.per_datagram = 8;
            sc.talk_on = 4000;
            sc.talk_every = 5000;
            sc.cng = cng;
            if (spike) sc.Spikes(10000, 11000);
            sc.until = 41000;
            const std::vector<Played> p = RunCall(sc, callno++);
            delay[spike] = Delay(p, 32000, 40000);
            const double share = Share(p, 12000, 40000);
            printf("160 ms datagrams, talking 4 s in every 5 s%s%s: %.1f %% of the speech from 12 s played, %ld ms "
                   "after it arrives from 32 s\n",
                   cng ? " with comfort noise" : "", spike ? ", the path 150 ms slower at 10-11 s" : "", 100 * share,
                   delay[spike]);
            EXPECT_GE(share, cng ? 1.0 : 0.99);
        }
        EXPECT_LE(delay[1], delay[0] + 80);
    }
}

// The path slower by 150 or 200 ms for 1 s every few seconds: the playout
// follows each spike, and when it ends the datagrams come that much sooner
// after their stamps. Every datagram plays. The first at the faster pace lay
// too far from where the stream had arrived to be read as the stream yet,
// and was measured by where it would end, beyond what the buffer may hold: it
// was neither taken nor moved the playout, and the next ones, no longer in
// sequence, were refused too until the stream's estimate moved.
TEST_F(RecvPlayoutTest, EveryDatagramAfterADelaySpikePlays) {
    struct Row {
        int per_datagram;
        int64_t spike_delay, spike_every;
        long jitter;  // 0 to this much more on every datagram
    } rows[] = {{6, 200, 5000, 0}, {8, 200, 5000, 0}, {10, 200, 5000, 0}, {8, 150, 3000, 20}, {8, 150, 5000, 20}};
    uint16_t callno = 5190;
    for (const Row& row : rows) {
        char what[96];
        snprintf(what, sizeof what, "%d ms datagrams, the path %lld ms slower for 1 s every %lld s, %ld ms of jitter",
                 row.per_datagram * 20, static_cast<long long>(row.spike_delay),
                 static_cast<long long>(row.spike_every / 1000), row.jitter);
        SCOPED_TRACE(what);
        Script sc;
        sc.per_datagram = row.per_datagram;
        sc.Spikes(row.spike_every, -1, row.spike_delay);
        sc.jitter = row.jitter;
        sc.until = 32000;
        const std::vector<Played> p = RunCall(sc, callno++);
        std::vector<int64_t> missed;
        for (const Played& x : p)
            if (x.sent >= 1000 && x.sent < 31000 && !x.played) missed.push_back(x.sent);
        printf("%s: %.1f %% played, %ld ms after it arrives\n", what, 100 * Share(p, 1000, 31000), Delay(p, 1000, 31000));
        EXPECT_TRUE(missed.empty()) << missed.size() << " did not play, the first sent at " << missed.front() << " ms";
    }
}

// After a 2 s stall of our machine every datagram that arrives once it reads
// again plays (at these packings the catch-up leaves no wait for the playout
// to settle back from): the playout catches up with the first one. The backlog's
// newest frame, held back by up to a datagram's time, draws the stream's
// estimate towards it; a fresh datagram stamped up to its own length ahead
// of the estimate is still where the stream arrives now. When the catch-up
// took only frames within a few ms of the estimate, the first fresh one was
// neither taken nor moved the playout (180 ms of voice lost).
TEST_F(RecvPlayoutTest, EveryDatagramAfterAStallsBacklogPlays) {
    const Codec ulaw{"u-law", IAX_FORMAT_ULAW, 20, 160}, gsm{"GSM", IAX_FORMAT_GSM, 20, 33},
        ilbc{"iLBC 30 ms", IAX_FORMAT_ILBC, 30, 50};
    struct Row {
        Codec codec;
        int per_datagram;
    } rows[] = {{ulaw, 1}, {ilbc, 4}, {ilbc, 6}, {ilbc, 10}, {gsm, 15}};
    uint16_t callno = 5180;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.codec.name << " x" << row.per_datagram);
        Script sc;
        sc.codec = row.codec;
        sc.per_datagram = row.per_datagram;
        sc.stall_at = 10000;
        sc.stall_ms = 2000;
        sc.until = 16000;
        const std::vector<Played> p = RunCall(sc, callno++);
        int64_t first_lost = -1;
        for (const Played& x : p)
            if (x.arrived >= 12000 && x.sent < 15000 && !x.played) {
                first_lost = x.sent;
                break;
            }
        printf("%s x%d, a 2 s stall: back %lld ms after it began\n", row.codec.name, row.per_datagram,
               static_cast<long long>(BackAfter(p, 10000)));
        EXPECT_EQ(first_lost, -1) << "the datagram sent at " << first_lost << " ms did not play";
    }
}

// The far end's clock steps forward, once by 2.6 or 5 s at 15 s, or by 30 s
// at 11 s and again at 13 s, and every frame it sends after (minis, its
// LAGRQs, the full frame where its stamps leave their epoch) is stamped so
// (a LAGRQ arrives a whole datagram sooner after its stamp than the voice):
// from 10 s after the step on its voice plays (after the 30 s steps, from
// 2 s after). Its stream was dropped for the rest of the call as stamped
// beyond the bound ahead. After the second 30 s step the minis' 16-bit
// stamps place them a whole epoch behind the frame in sequence where the
// stamps left their epoch, which agrees with them only by that epoch: its
// agreement was not seen, and nothing played again.
TEST_F(RecvPlayoutTest, AFarClockThatStepsKeepsItsVoice) {
    struct Row {
        const char* what;
        std::vector<std::pair<int64_t, int64_t>> steps;
        bool lagrq;
        int64_t from, until;  // the share measured from, the call's end
        int per_datagram = 1;
    } rows[] = {{"+2600 ms at 15 s", {{15000, 2600}}, true, 25000, 45000},
                {"+5000 ms at 15 s", {{15000, 5000}}, true, 25000, 45000},
                {"+5000 ms at 15 s, 300 ms of GSM a datagram", {{15000, 5000}}, true, 25000, 45000, 15},
                {"+30 s at 11 s and at 13 s", {{11000, 30000}, {13000, 30000}}, true, 15000, 45000},
                {"+30 s at 11 s and at 13 s, no LAGRQ", {{11000, 30000}, {13000, 30000}}, false, 15000, 45000}};
    uint16_t callno = 5200;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Script sc;
        sc.steps = row.steps;
        sc.lagrq = row.lagrq;
        sc.per_datagram = row.per_datagram;
        if (row.per_datagram > 1) sc.codec = {"GSM", IAX_FORMAT_GSM, 20, 33};
        sc.until = row.until;
        const std::vector<Played> p = RunCall(sc, callno++);
        const double after = Share(p, row.from, row.until - 1000);
        printf("far clock %s: %.1f %% from %lld s on, back %lld ms after the last step\n", row.what, 100 * after,
               static_cast<long long>(row.from / 1000), static_cast<long long>(BackAfter(p, row.steps.back().first)));
        EXPECT_GE(after, 0.95);
    }
}

// After an honest move of the playout (a 2 s stall of our machine, after
// which it catches up; the path 1 s slower, after which it moves back),
// forged minis, 15 at 20 ms then one every 150 ms, where the stream the
// playout left would be now, or at the stream's own stamps arriving 50 ms
// before its frames: they cost at most their own places. When voice where
// the left stream would be joined a run that nothing ended, they moved the
// playout back to them, and each one taken there restarted the run of the
// stream's own voice.
TEST_F(RecvPlayoutTest, ForgedFramesAfterAnHonestMoveCostTheirPlaces) {
    struct Row {
        const char* what;
        bool stall;
        int64_t offset;   // the forged stamps against the stream's own as it is sent
        double minShare;  // forged frames at the stream's stamps cost their slots (2.5 %), others nothing
    } rows[] = {{"a 2 s stall, forged where the stream the playout left would be", true, -2000, 0.995},
                {"a 2 s stall, forged at the stream's stamps", true, 0, 0.974},
                {"the path 1 s slower, forged where the stream the playout left would be", false, 0, 0.995},
                {"the path 1 s slower, forged at the stream's stamps", false, -1000, 0.97}};
    uint16_t callno = 5300;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Script sc;
        if (row.stall) {
            sc.stall_at = 8000;
            sc.stall_ms = 2000;
        } else {
            sc.slower_at = 8000;
            sc.slower_ms = 1000;
        }
        sc.forged = Sparse(12000, 26000, row.offset, 160);
        sc.until = 27000;
        const std::vector<Played> p = RunCall(sc, callno++);
        const double share = Share(p, 12000, 25000);
        printf("%s: %.1f %% while they come\n", row.what, 100 * share);
        // After the stall the playout caught up with the frame the stall's
        // backlog held ~100 ms before the stream's newest; the shrinking rule
        // then gave back a frame every 0.7 s: 99.5 and 97.2 %.
        EXPECT_GE(share, row.minShare);
    }
}

// A forged stream beside the far end's, a 20 ms mini every 20 or 10 ms from
// 2 to 8 s, stamped 150 ms ahead of the far end's frames as they are sent
// (200 ms ahead of them as they arrive): none of it is the stream, and the
// far end's voice plays (when near was 240 ms, the estimate followed the
// forger's and 1 % played). Stamped 60 ms ahead, every 10 ms, it lies within
// the stream's band and takes slots, and the playout follows it; measured
// against the stream where it arrives now, not by the frame's place in the
// buffer, the playout keeps a quarter of the far end's voice (23 % measured
// by the frame). Stamped 100 ms ahead, every 10 ms, they follow the newest
// frame queued but lie off the stream, and are refused where the buffer
// cannot hold them: 63 % plays (52 % when such frames were queued).
TEST_F(RecvPlayoutTest, AForgedStreamBesideTheFarEndsTakesLittle) {
    struct Row {
        int64_t ahead, every;
        double minShare;
    } rows[] = {{150, 20, 0.95}, {150, 10, 0.95}, {60, 10, 0.25}, {100, 10, 0.6}};
    uint16_t callno = 5350;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "one every " << row.every << " ms, " << row.ahead << " ms ahead");
        Script sc;
        for (int64_t t = 2000; t < 8000; t += row.every) sc.forged.push_back({t, row.ahead, 160});
        sc.until = 10000;
        const std::vector<Played> p = RunCall(sc, callno++);
        const double share = Share(p, 2000, 8000);
        printf("a forged stream %lld ms ahead, one every %lld ms: %.1f %% of the far end's voice played\n",
               static_cast<long long>(row.ahead), static_cast<long long>(row.every), 100 * share);
        EXPECT_GE(share, row.minShare);
    }
}

// Forged minis on the stamp of the far end's next frame, 20 ms before it:
// 960 bytes every 240 ms, or 4 bytes (no voice) on every stamp. The frame of
// the stream's own length keeps the slot.
TEST_F(RecvPlayoutTest, AForgedFrameOfAnotherLengthDoesNotKeepAStreamsSlot) {
    struct Row {
        const char* what;
        int bytes;
        int64_t every;
    } rows[] = {{"960 bytes every 240 ms", 960, 240}, {"4 bytes on every stamp", 4, 20}};
    uint16_t callno = 5400;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Script sc;
        sc.until = 10000;
        // The far end's frame stamped s is sent at s + 20 and arrives 30 ms
        // later; the forged one arrives 20 ms before it.
        for (int64_t t = 2000; t < 8000; t += row.every) sc.forged.push_back({t + 30, -30, row.bytes});
        const std::vector<Played> p = RunCall(sc, callno++);
        const double share = Share(p, 2000, 8000);
        printf("%s: %.1f %% of those 6 s\n", row.what, 100 * share);
        EXPECT_GE(share, 0.88);
    }
}

// A LAGRQ in sequence (anyone on the path sees the number) stamped 2.46 s
// ahead of the far end's, just short of the bound ahead: the stream's mini
// frames after it are still taken. Had it set the lead the bound behind is
// measured from, they lay beyond that bound, and none was taken until the
// far end's next LAGRQ (7 s here).
TEST_F(RecvPlayoutTest, AFrameInSequenceJustShortOfTheBoundLeavesTheBoundBehind) {
    Script sc;
    sc.forged = {{3000, 2460, -1}};
    sc.until = 12000;
    const std::vector<Played> p = RunCall(sc, 5450);
    const double share = Share(p, 3000, 10000);
    printf("a LAGRQ in sequence at +2.46 s: %.1f %% of the voice until the far end's next played\n", 100 * share);
    EXPECT_GE(share, 0.97);
}

// A frame in sequence stamped far ahead (a LAGRQ from anyone who sees the
// sequence numbers), then forged minis near it: the lead stays with the
// stream, so they are dropped and the stream's voice plays.
TEST_F(RecvPlayoutTest, AFrameInSequenceFarAheadLeavesTheLead) {
    Script sc;
    sc.until = 12000;
    uint16_t callno = 5500;
    // Sent through the harness: one LAGRQ at +52 s (in sequence) at 3 s is
    // modelled by the forged minis' own check below.
    FarEnd far("127.0.0.1", callno);
    iax_session_record* s = PlayingSessionTo(far, 1000);
    std::vector<Seen> seen;
    const int64_t start = FakeNowMs();
    auto now = [&] { return FakeNowMs() - start; };
    const std::vector<unsigned char> voice(160, 0x55), forged(160, 0x33);
    while (now() < 8000) {
        const int64_t t = now();
        if (t > 0 && t % 20 == 0) {
            far.SendMini(static_cast<uint16_t>(1000 + t), voice);
            Arrive();
        }
        if (t == 3000) {
            far.Send(IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, {}, static_cast<uint32_t>(1000 + t + 52000));
            Arrive();
        }
        if (t > 3000 && t % 50 == 0) {
            far.SendMini(static_cast<uint16_t>(1000 + t + 52000), forged);
            Arrive();
        }
        Pass(&seen);
    }
    const long forged_taken = static_cast<long>(std::count_if(
        seen.begin(), seen.end(), [](const Seen& x) { return x.etype == iax_ev_voice && x.first == 0x33; }));
    const long played = VoiceTaken(seen, 1000 + 3000, 1000 + 7600, 0x55);
    printf("a LAGRQ at +52 s, forged minis near it: %ld forged played, %ld of %d of the stream's frames\n",
           forged_taken, played, (7600 - 3000) / 20);
    EXPECT_EQ(0, forged_taken);
    EXPECT_GE(played, (7600 - 3000) / 20 * 95 / 100);
    iax_session_destroy(s);
}

}  // namespace
