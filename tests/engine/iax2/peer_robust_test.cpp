// Sequence numbers, acknowledgement window, timestamps and hostile or odd
// frames from the far end, checked on the wire against the scripted peer.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/engine/iax2/peer_fixture.h"

namespace iaxpeer {
namespace {

std::string Dial(const Peer& p) { return "alice:s3cret@" + p.hostport() + "/100"; }

std::vector<long long> Nums(const Json& arr) {
    std::vector<long long> out;
    for (auto& v : arr.items) out.push_back(v.num());
    return out;
}

// Of five reliable DTMF frames the server acknowledges the first three:
// exactly the other two are sent again, and nothing once they are acknowledged.
TEST_F(PeerTest, PartialAckStopsExactlyTheAcknowledgedFrames) {
    auto peer = StartPeer("ack-window", {"end=client-hangup"});
    ASSERT_TRUE(peer);
    iax_session_record* s = NewSession();
    ASSERT_GE(iax_dial_new(s, "1", "A", Dial(*peer).c_str(), nullptr, 0, kUlaw, kUlaw), 0);
    ASSERT_NE(pump_.WaitKind(iax_ev_answer, 5000, s), nullptr) << peer->Dump();
    for (char d : std::string("12345")) ASSERT_GE(iax_send_dtmf_digit(s, d), 0);
    ASSERT_TRUE(WaitPeerRecord(*peer, "ack_window", 8000)) << peer->Dump();
    ASSERT_GE(iax_send_hangup(s, "Dumped Call"), 0);
    ExpectPeerSucceeded(*peer);
    Json rec = peer->Records("ack_window")[0];
    auto oseqs = Nums(rec["oseqs"]);
    ASSERT_EQ(oseqs.size(), 5u);
    EXPECT_EQ(Nums(rec["resent"]), std::vector<long long>({oseqs[3], oseqs[4]})) << peer->Dump();
    EXPECT_TRUE(rec["resent_after_ack"].items.empty()) << peer->Dump();
}

// A frame ahead of its turn is dropped and answered with VNAK carrying the
// expected sequence number; after 256 more frames the numbers wrap, and an
// old copy from before the wrap is acknowledged, not taken for a gap.
TEST_F(PeerTest, SequenceGapAndWrapAreHandled) {
    auto peer = StartPeer("seq-edges", {"end=client-hangup"});
    ASSERT_TRUE(peer);
    iax_session_record* s = NewSession();
    ASSERT_GE(iax_dial_new(s, "1", "A", Dial(*peer).c_str(), nullptr, 0, kUlaw, kUlaw), 0);
    ASSERT_NE(pump_.WaitKind(iax_ev_answer, 5000, s), nullptr) << peer->Dump();
    ASSERT_TRUE(WaitPeerRecord(*peer, "old_copy", 20000)) << peer->Dump();
    ASSERT_GE(iax_send_hangup(s, "Dumped Call"), 0);
    ExpectPeerSucceeded(*peer);

    Json vnak = peer->Records("vnak")[0];
    EXPECT_EQ(vnak["vnak_oseq"].num(), vnak["expected"].num()) << "VNAK names the frame it waits for";
    auto dtmf = pump_.OfKind(iax_ev_dtmf);
    EXPECT_EQ(dtmf.size(), 256u) << "the frame ahead of its turn made no event";
    for (auto& e : dtmf) EXPECT_NE(e.subclass, 'A');
    Json old = peer->Records("old_copy")[0];
    EXPECT_EQ(old["oseq"].num(), 254);
    EXPECT_EQ(old["client_iseq"].num(), 2);
    EXPECT_TRUE(old["acked"].truthy());
}

// Full frames with destination call number 0 that are not NEW or POKE open
// no session: nothing answers them and nothing is left behind.
TEST_F(PeerTest, StrayFramesLeaveNoSessionBehind) {
    ASSERT_EQ(iax_session_count(), 0);
    auto peer = StartPeer("stray", {"listen_ms=2600"});
    ASSERT_TRUE(peer);
    ExpectPeerSucceeded(*peer, 10000);
    EXPECT_EQ(iax_session_count(), 0);
    EXPECT_TRUE(peer->Records("stray_answers")[0]["frames"].items.empty()) << peer->Dump();
    EXPECT_TRUE(pump_.events.empty()) << pump_.Describe();
}

// A POKE that matches a call's session is answered; the call stays up.
TEST_F(PeerTest, PokeOnACallLeavesTheCallUp) {
    auto peer = StartPeer("call-in", {"auth=0", "poke_call=1", "end=client-hangup"});
    ASSERT_TRUE(peer);
    iax_session_record* s = NewSession();
    ASSERT_GE(iax_dial_new(s, "1", "A", Dial(*peer).c_str(), nullptr, 0, kUlaw, kUlaw), 0);
    const Ev* dtmf = pump_.WaitKind(iax_ev_dtmf, 8000, s);
    ASSERT_NE(dtmf, nullptr) << pump_.Describe() << peer->Dump();
    EXPECT_EQ(dtmf->subclass, '9');
    EXPECT_TRUE(iax_session_in_list(s));
    ASSERT_GE(iax_send_hangup(s, "Dumped Call"), 0);
    ExpectPeerSucceeded(*peer);
}

// REGAUTH on a call session is not answered: a digest of the secret would
// otherwise be handed to whoever asks.
TEST_F(PeerTest, RegauthOnACallIsNotAnswered) {
    auto peer = StartPeer("call-in", {"auth=0", "regauth=1", "end=client-hangup"});
    ASSERT_TRUE(peer);
    iax_session_record* s = NewSession();
    ASSERT_GE(iax_dial_new(s, "1", "A", Dial(*peer).c_str(), nullptr, 0, kUlaw, kUlaw), 0);
    ASSERT_TRUE(WaitPeerRecord(*peer, "regauth_unanswered", 8000)) << peer->Dump();
    ASSERT_GE(iax_send_hangup(s, "Dumped Call"), 0);
    ExpectPeerSucceeded(*peer);
    EXPECT_TRUE(peer->Frames("rx", "IAX", "REGREQ").empty());
}

// QUELCH stops the layer's voice until UNQUELCH; both reach the engine.
TEST_F(PeerTest, QuelchHoldsVoiceUntilUnquelch) {
    auto peer = StartPeer("call-in", {"auth=0", "quelch=1", "quelch_ms=600", "end=client-hangup"});
    ASSERT_TRUE(peer);
    iax_session_record* s = NewSession();
    ASSERT_GE(iax_dial_new(s, "1", "A", Dial(*peer).c_str(), nullptr, 0, kUlaw, kUlaw), 0);
    ASSERT_NE(pump_.WaitKind(iax_ev_answer, 5000, s), nullptr) << peer->Dump();
    unsigned char buf[160] = {1};
    int held_back = 0, after = 0;
    for (int i = 0; i < 300 && after < 10; i++) {
        int r = iax_send_voice_frame(s, kUlaw, buf, sizeof buf, 160);
        bool quelched = !pump_.OfKind(iax_ev_quelch).empty() && pump_.OfKind(iax_ev_unquelch).empty();
        if (quelched) {
            EXPECT_EQ(r, 0);
            held_back++;
        }
        if (!pump_.OfKind(iax_ev_unquelch).empty()) after++;
        pump_.RunFor(20);
    }
    ASSERT_GE(iax_send_hangup(s, "Dumped Call"), 0);
    ExpectPeerSucceeded(*peer);
    EXPECT_GT(held_back, 10);
    EXPECT_EQ(pump_.Kinds(), std::vector<int>({iax_ev_accept, iax_ev_ringing, iax_ev_answer,
                                               iax_ev_quelch, iax_ev_unquelch}));
    auto q = peer->Frames("tx", "IAX", "QUELCH"), u = peer->Frames("tx", "IAX", "UNQUELCH");
    ASSERT_EQ(q.size(), 1u);
    ASSERT_EQ(u.size(), 1u);
    int during = 0, later = 0;
    for (auto& f : peer->Frames("rx")) {
        if (f["type"].str() != "VOICE") continue;
        double t = f["t"].number;
        if (t > q[0]["t"].number + 0.05 && t < u[0]["t"].number) during++;
        if (t > u[0]["t"].number) later++;
    }
    EXPECT_EQ(during, 0);
    EXPECT_GT(later, 0);
}

// A mini frame before any full voice frame plays in the format the ACCEPT
// named; mini frames whose 16-bit timestamp wraps get the next epoch's
// timestamp. The far end's clock starts near the wrap (a frame in sequence
// stamped a whole epoch ahead of what its frames before showed is taken for
// a forged one).
TEST_F(PeerTest, MiniFrameTimestampsUnwrapIntoTheNextEpoch) {
    auto peer = StartScript(R"([
      {"do": "expect", "what": "NEW", "type": "IAX", "sub": "NEW", "new": true, "as": "c"},
      {"do": "send", "leg": "c", "type": "IAX", "sub": "ACCEPT", "ies": [["FORMAT", 4]], "ts": 65400},
      {"do": "send", "leg": "c", "type": "CONTROL", "sub": "ANSWER", "ts": 65410},
      {"do": "acked", "leg": "c"},
      {"do": "mini", "leg": "c", "ts": 65430},
      {"do": "sleep", "ms": 50},
      {"do": "send", "leg": "c", "type": "VOICE", "sub": 4, "ts": 65500, "size": 160},
      {"do": "sleep", "ms": 20},
      {"do": "mini", "leg": "c", "ts": 65520},
      {"do": "sleep", "ms": 20},
      {"do": "mini", "leg": "c", "ts": 4},
      {"do": "sleep", "ms": 20},
      {"do": "mini", "leg": "c", "ts": 24},
      {"do": "acked", "leg": "c"},
      {"do": "sleep", "ms": 200},
      {"do": "send", "leg": "c", "type": "IAX", "sub": "HANGUP", "ies": [["CAUSE", "done"]]},
      {"do": "acked", "leg": "c"}
    ])");
    ASSERT_TRUE(peer);
    iax_session_record* s = NewSession();
    ASSERT_GE(iax_dial_new(s, "1", "A", Dial(*peer).c_str(), nullptr, 0, kUlaw, kUlaw), 0);
    ASSERT_NE(pump_.WaitKind(iax_ev_hangup, 8000, s), nullptr) << pump_.Describe() << peer->Dump();
    ExpectPeerSucceeded(*peer);
    std::vector<uint32_t> ts;
    for (auto& e : pump_.OfKind(iax_ev_voice)) {
        ts.push_back(e.ts);
        EXPECT_EQ(e.subclass, kUlaw);
    }
    EXPECT_EQ(ts, std::vector<uint32_t>({65430, 65500, 65520, 65540, 65560}));
}

// An AUTHREQ for another user is not answered (no digest for bob); the
// engine gets the request as an event and the call waits for the server.
TEST_F(PeerTest, AuthreqForAnotherUserIsPassedOnUnanswered) {
    auto peer = StartScript(R"([
      {"do": "expect", "what": "NEW", "type": "IAX", "sub": "NEW", "new": true, "as": "c"},
      {"do": "send", "leg": "c", "type": "IAX", "sub": "AUTHREQ",
       "ies": [["USERNAME", "bob"], ["AUTHMETHODS", 2], ["CHALLENGE", "123"]]},
      {"do": "expect_none", "what": "AUTHREP", "leg": "c", "type": "IAX", "sub": "AUTHREP",
       "duration": 1.0},
      {"do": "send", "leg": "c", "type": "IAX", "sub": "REJECT", "ies": [["CAUSE", "No auth"]]},
      {"do": "acked", "leg": "c"}
    ])");
    ASSERT_TRUE(peer);
    iax_session_record* s = NewSession();
    ASSERT_GE(iax_dial_new(s, "1", "A", Dial(*peer).c_str(), nullptr, 0, kUlaw, kUlaw), 0);
    ASSERT_NE(pump_.WaitKind(iax_ev_reject, 6000, s), nullptr) << pump_.Describe() << peer->Dump();
    ExpectPeerSucceeded(*peer);
    EXPECT_EQ(pump_.Kinds(), std::vector<int>({iax_ev_auth_request, iax_ev_reject}));
}

// TXREQ with a truncated APPARENT ADDRESS (the last element, 2 bytes) or
// without one is ignored: no transfer starts and the call goes on.
TEST_F(PeerTest, TxreqWithoutAUsableAddressIsIgnored) {
    auto peer = StartScript(R"([
      {"do": "expect", "what": "NEW", "type": "IAX", "sub": "NEW", "new": true, "as": "c"},
      {"do": "send", "leg": "c", "type": "IAX", "sub": "ACCEPT", "ies": [["FORMAT", 4]]},
      {"do": "send", "leg": "c", "type": "CONTROL", "sub": "ANSWER"},
      {"do": "acked", "leg": "c"},
      {"do": "send", "leg": "c", "type": "IAX", "sub": "TXREQ",
       "ies": [["CALL NUMBER", 77], ["TRANSFER ID", 9], ["APPARENT ADDRESS", {"hex": "0200"}]]},
      {"do": "send", "leg": "c", "type": "IAX", "sub": "TXREQ",
       "ies": [["CALL NUMBER", 78], ["TRANSFER ID", 10]]},
      {"do": "acked", "leg": "c"},
      {"do": "send", "leg": "c", "type": "DTMF", "sub": "5"},
      {"do": "acked", "leg": "c"},
      {"do": "expect", "what": "HANGUP", "leg": "c", "type": "IAX", "sub": "HANGUP", "timeout": 5}
    ])");
    ASSERT_TRUE(peer);
    iax_session_record* s = NewSession();
    ASSERT_GE(iax_dial_new(s, "1", "A", Dial(*peer).c_str(), nullptr, 0, kUlaw, kUlaw), 0);
    ASSERT_NE(pump_.WaitKind(iax_ev_dtmf, 6000, s), nullptr) << pump_.Describe() << peer->Dump();
    EXPECT_EQ(s->transferring, IAX_TRANSFER_NONE);
    ASSERT_GE(iax_send_hangup(s, "Dumped Call"), 0);
    ExpectPeerSucceeded(*peer);
    EXPECT_TRUE(peer->Frames("rx", "IAX", "TXCNT").empty());
}

// An active jitter buffer fills gaps with interpolation at the pace of
// playout. The engine takes events until none is left, so steps made faster
// than the audio output takes them would hold its pass (and the engine lock).
// With a running output, whose level rises by each frame played and drains in
// real time, every frame plays and steps follow the clock; with the output
// stopped (level stuck at 0) the steps stay bounded.
class JitterBufferPacing : public PeerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(JitterBufferPacing, InterpolatesAtPlayoutPace) {
    const bool output_running = GetParam();
    static std::atomic<int> level{0};
    level = 0;
    iax_set_jb_output_level(&level);
    iax_use_jitterbuffer = 1;
    auto peer = StartPeer("call-in", {"auth=0", "voice=10", "expect_voice=0", "end=client-hangup",
                                      "hangup_wait=10"});
    ASSERT_TRUE(peer);
    iax_session_record* s = NewSession();
    ASSERT_GE(iax_dial_new(s, "1", "A", Dial(*peer).c_str(), nullptr, 0, kUlaw, kUlaw), 0);
    ASSERT_NE(pump_.WaitKind(iax_ev_answer, 5000, s), nullptr) << peer->Dump();
    iax_jitterbuffer_activate(s, 1);
    if (output_running) {
        pump_.on_event = [&](const Ev& e) {
            if (e.kind == iax_ev_voice) level += 20;  // played into the output
        };
    }
    int64_t start = NowUs(), last = start;
    while (NowUs() - start < 1500000) {
        pump_.Pass();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        int64_t now = NowUs();
        if (output_running) level = std::max(0, level.load() - static_cast<int>((now - last) / 1000));
        last = now;
    }
    pump_.on_event = nullptr;
    double seconds = static_cast<double>(NowUs() - start) / 1e6;
    size_t with_data = 0, steps = 0;
    std::string trace;
    for (auto& e : pump_.OfKind(iax_ev_voice)) {
        (e.data.empty() ? steps : with_data)++;
        trace += std::to_string((e.at_us - start) / 1000) + (e.data.empty() ? "i " : "V ");
    }
    // 20 ms per event: about 75 in 1.5 s. A stopped output may let the
    // steps run ahead by a bounded amount (1 s here), never without end.
    double limit = seconds * 50 + 15 + (output_running ? 0 : 50);
    EXPECT_LE(static_cast<double>(steps + with_data), limit)
        << "voice events in " << seconds << " s (ms, i = interpolation): " << trace;
    if (output_running) {
        EXPECT_EQ(with_data, 10u) << "frames dropped as late: " << trace;
    }
    ASSERT_GE(iax_send_hangup(s, "Dumped Call"), 0);
    ExpectPeerSucceeded(*peer);
    iax_set_jb_output_level(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Peer, JitterBufferPacing, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) {
                             return std::string(i.param ? "OutputRunning" : "OutputStopped");
                         });

// The route to one far end is gone (every send to it fails with
// ENETUNREACH) while voice keeps being sent to it: the errors are reported,
// but few of them, and the other sessions' traffic is still read and answered.
ssize_t SendOrUnreachable(int fd, const void* data, size_t len, int flags, const sockaddr* to,
                          socklen_t tolen) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(to);
    if (sin->sin_addr.s_addr == htonl(0x7F000009)) {  // 127.0.0.9
        errno = ENETUNREACH;
        return -1;
    }
    return ::sendto(fd, data, len, flags, to, tolen);
}

TEST_F(PeerTest, UnreachableFarEndDoesNotStarveOtherSessions) {
    iax_set_networking(&SendOrUnreachable, &::recvfrom);
    auto peer = StartPeer("register", {"user=alice", "secret=secret"});
    ASSERT_TRUE(peer);
    iax_session_record* dead = NewSession();
    iax_dial_new(dead, "1", "A", "alice@127.0.0.9/100", nullptr, 0, kUlaw, kUlaw);
    iax_session_record* reg = NewSession();
    int64_t start = NowUs();
    ASSERT_GE(iax_register(reg, peer->hostport().c_str(), "alice", "secret", 60), 0);
    unsigned char buf[160] = {0};
    const Ev* ack = nullptr;
    for (int i = 0; i < 100; i++) {  // 2 s of voice into the void
        iax_send_voice_frame(dead, kUlaw, buf, sizeof buf, 160);
        pump_.RunFor(20);
        if (!ack) ack = pump_.WaitKind(iax_ev_reg_ack, 0, reg);
    }
    double seconds = static_cast<double>(NowUs() - start) / 1e6;
    ASSERT_NE(ack, nullptr) << pump_.Describe() << peer->Dump();
    EXPECT_LT(static_cast<double>(ack->at_us - start) / 1e6, 1.0) << "registration held up by the errors";
    size_t errors = pump_.OfKind(iax_ev_socket_error).size();
    EXPECT_GE(errors, 1u) << "the failure is reported";
    EXPECT_LE(static_cast<double>(errors), seconds + 2) << "one report per error and second is enough";
    for (auto& e : pump_.OfKind(iax_ev_socket_error)) EXPECT_EQ(e.code, ENETUNREACH);
    ExpectPeerSucceeded(*peer);
    iax_set_networking(nullptr, nullptr);
}

// How each received frame becomes an event (or none), with the frame types
// and subclasses the engine knows and some it does not. Every frame is
// acknowledged, those without an event too.
TEST_F(PeerTest, ReceivedFramesMapToTheirEvents) {
    auto peer = StartScript(R"([
      {"do": "expect", "what": "NEW", "type": "IAX", "sub": "NEW", "new": true, "as": "c"},
      {"do": "send", "leg": "c", "type": "IAX", "sub": "ACCEPT", "ies": [["FORMAT", 4]]},
      {"do": "send", "leg": "c", "type": "IMAGE", "sub": 1, "hex": "89504e47"},
      {"do": "send", "leg": "c", "type": "HTML", "sub": "LDCOMPLETE"},
      {"do": "send", "leg": "c", "type": "HTML", "sub": "LINKURL", "text": "http://example.test/l"},
      {"do": "send", "leg": "c", "type": "HTML", "sub": "UNLINK"},
      {"do": "send", "leg": "c", "type": "HTML", "sub": "LINKREJECT"},
      {"do": "send", "leg": "c", "type": "HTML", "sub": 2, "text": "data"},
      {"do": "send", "leg": "c", "type": "CNG", "sub": 40},
      {"do": "send", "leg": "c", "type": "CONTROL", "sub": "TAKEOFFHOOK"},
      {"do": "send", "leg": "c", "type": "IAX", "sub": "PAGE", "ies": []},
      {"do": "send", "leg": "c", "type": "IAX", "sub": "DPREP", "ies": [["CALLED NUMBER", "100"]]},
      {"do": "send", "leg": "c", "type": "NULL", "sub": 0},
      {"do": "send", "leg": "c", "type": "IAX", "sub": "HANGUP", "ies": [["CAUSE", "bye"]]},
      {"do": "acked", "leg": "c"}
    ])");
    ASSERT_TRUE(peer);
    iax_session_record* s = NewSession();
    ASSERT_GE(iax_dial_new(s, "1", "A", Dial(*peer).c_str(), nullptr, 0, kUlaw, kUlaw), 0);
    ASSERT_NE(pump_.WaitKind(iax_ev_hangup, 6000, s), nullptr) << pump_.Describe() << peer->Dump();
    ExpectPeerSucceeded(*peer);
    EXPECT_EQ(pump_.Kinds(true), std::vector<int>({iax_ev_accept, iax_ev_image, iax_ev_load_complete,
                                                   iax_ev_link_url, iax_ev_unlink, iax_ev_link_reject,
                                                   iax_ev_cng, iax_ev_dial_reply, iax_ev_hangup}));
    auto image = pump_.OfKind(iax_ev_image);
    ASSERT_EQ(image.size(), 1u);
    EXPECT_EQ(image[0].subclass, 1);
    EXPECT_EQ(image[0].data, std::string("\x89PNG"));
    auto link = pump_.OfKind(iax_ev_link_url);
    ASSERT_EQ(link.size(), 1u);
    EXPECT_EQ(link[0].data, "http://example.test/l");
    auto cng = pump_.OfKind(iax_ev_cng);
    ASSERT_EQ(cng.size(), 1u);
    EXPECT_EQ(cng[0].subclass, 40);
}

}  // namespace
}  // namespace iaxpeer
