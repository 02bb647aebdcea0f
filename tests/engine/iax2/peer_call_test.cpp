// Calls against the scripted server: outgoing with MD5 authentication, incoming
// answered and rejected, busy and refusals, keep-alives, POKE and transfer.
#include <algorithm>

#include "tests/engine/iax2/peer_fixture.h"

namespace iaxpeer {
namespace {

// Builds "user:secret@host/number", by default "alice:s3cret@<hostport>/100". The defaults match
// the "user=alice" and "secret=s3cret" options given to the server, so changing one side alone
// breaks authentication. Tests that need a dial string without a secret put it together
// themselves.
std::string DialString(const Peer& p, const char* user = "alice", const char* secret = "s3cret",
                       const char* number = "100") {
    return std::string(user) + ":" + secret + "@" + p.hostport() + "/" + number;
}

// Non-voice events without the ones a test does not care about.
std::vector<int> Without(std::vector<int> kinds, std::initializer_list<int> drop) {
    // Erase-remove keeps the remaining events in their order, so a comparison of the result still
    // checks the sequence and not just the set. The vector is taken by value, which leaves the
    // caller's list untouched.
    kinds.erase(std::remove_if(kinds.begin(), kinds.end(),
                               [&](int k) { return std::find(drop.begin(), drop.end(), k) != drop.end(); }),
                kinds.end());
    return kinds;
}

// One run of the outgoing call: whether events pass through the jitter buffer, and which side ends
// the call. The second flag also decides whether a hangup event is expected and in which direction
// the HANGUP frame is looked up.
struct CallCase {
    const char* name;
    bool jitterbuffer;
    bool server_hangs_up;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in failure output
// instead of the raw bytes of the struct.
void PrintTo(const CallCase& c, std::ostream* os) { *os << c.name; }


class OutgoingCall : public PeerTest, public ::testing::WithParamInterface<CallCase> {};

TEST_P(OutgoingCall, RunsThroughAuthAnswerMediaAndHangup) {
    const CallCase& c = GetParam();
    // A global switch rather than a property of the session, so it is set before the dial and one
    // setting holds for the whole call.
    iax_use_jitterbuffer = c.jitterbuffer ? 1 : 0;
    // These values come back in the checks below: ten voice frames, '7' as the digit the client
    // receives, '5' as the digit it must send, and the text and URL word for word.
    auto peer = StartPeer("call-in", {"user=alice", "secret=s3cret", "voice=10", "dtmf_in=5",
                                      "dtmf_out=7", "text=hello there", "url=http://example.test/a?b=1",
                                      c.server_hangs_up ? "end=server-hangup" : "end=client-hangup"});
    ASSERT_TRUE(peer);
    iax_session_record* s = NewSession();
    ASSERT_NE(s, nullptr);
    ASSERT_GE(iax_dial_new(s, "5551234", "Alice", DialString(*peer).c_str(), nullptr, 0, kUlaw,
                           kUlaw | kGsm | kSpeex), 0);

    // No event reports the authentication step, so the accept is the first sign that the MD5
    // answer satisfied the server.
    const Ev* accept = pump_.WaitKind(iax_ev_accept, 5000, s);
    ASSERT_NE(accept, nullptr) << pump_.Describe() << "\n" << peer->Dump();
    EXPECT_EQ(accept->format, static_cast<unsigned>(kUlaw));
    ASSERT_NE(pump_.WaitKind(iax_ev_answer, 5000, s), nullptr) << pump_.Describe();

    // the server's ten voice frames: one full frame, then mini frames
    ASSERT_NE(pump_.WaitFor([&](const Ev&) { return pump_.OfKind(iax_ev_voice).size() >= 10; }, 5000),
              nullptr) << pump_.Describe();
    auto voice = pump_.OfKind(iax_ev_voice);
    // The wait above ends at ten or more frames, so the exact count is checked separately.
    EXPECT_EQ(voice.size(), 10u);
    // Each frame is compared with the pattern for its own index, so a lost, doubled or swapped
    // frame shows up as a mismatch at that position. Mini frames carry no format on the wire; the
    // subclass check on them shows that the format of the preceding full frame is carried over.
    for (size_t i = 0; i < voice.size(); i++) {
        EXPECT_EQ(voice[i].subclass, kUlaw) << "frame " << i;
        EXPECT_EQ(voice[i].data, PeerVoicePattern(static_cast<int>(i))) << "frame " << i;
    }
    SendVoice(s, 10);
    ASSERT_GE(iax_send_dtmf_digit(s, '5'), 0);

    const Ev* dtmf = pump_.WaitKind(iax_ev_dtmf, 5000, s);
    ASSERT_NE(dtmf, nullptr) << pump_.Describe();
    EXPECT_EQ(dtmf->subclass, '7');
    const Ev* text = pump_.WaitKind(iax_ev_text, 5000, s);
    ASSERT_NE(text, nullptr) << pump_.Describe();
    EXPECT_EQ(text->data, "hello there");
    const Ev* url = pump_.WaitKind(iax_ev_url, 5000, s);
    ASSERT_NE(url, nullptr) << pump_.Describe();
    EXPECT_EQ(url->data, "http://example.test/a?b=1");

    if (c.server_hangs_up) {
        const Ev* hup = pump_.WaitKind(iax_ev_hangup, 5000, s);
        ASSERT_NE(hup, nullptr) << pump_.Describe();
        EXPECT_EQ(hup->cause, "Normal clearing");
        // The session has already left the layer's list once the hangup event is seen, so this
        // branch sends no hangup of its own and the checks after it use only the recorded events
        // and frames.
        EXPECT_FALSE(iax_session_in_list(s));
    } else {
        ASSERT_GE(iax_send_hangup(s, "Dumped Call"), 0);
    }
    // Comes ahead of the frame checks because they also count the HANGUP, the last step of the
    // call.
    ExpectPeerSucceeded(*peer);

    // layer events in protocol order (AUTHREQ is answered inside the layer)
    std::vector<int> want = {iax_ev_accept, iax_ev_ringing, iax_ev_answer, iax_ev_dtmf,
                             iax_ev_text, iax_ev_url};
    // Only a hangup by the server raises an event; the client's own iax_send_hangup adds nothing
    // to the list.
    if (c.server_hangs_up) want.push_back(iax_ev_hangup);
    if (c.jitterbuffer) {
        // DTMF is handed on at once, the rest through the buffer: compare the queued ones
        EXPECT_EQ(Without(pump_.Kinds(), {iax_ev_dtmf}), Without(want, {iax_ev_dtmf}));
        // DTMF was left out of the ordered comparison, so its count is checked here; otherwise a
        // missing or doubled digit would pass in this mode.
        EXPECT_EQ(pump_.OfKind(iax_ev_dtmf).size(), 1u);
    } else {
        EXPECT_EQ(pump_.Kinds(), want);
    }

    // what the server saw
    auto news = FirstSends(peer->Frames("rx", "IAX", "NEW"));
    ASSERT_EQ(news.size(), 1u);
    const Json& ies = news[0]["ies"];
    EXPECT_EQ(ies["VERSION"].num(), 2);
    EXPECT_EQ(ies["CALLING NUMBER"].str(), "5551234");
    EXPECT_EQ(ies["CALLING NAME"].str(), "Alice");
    EXPECT_EQ(ies["FORMAT"].num(), kUlaw);
    EXPECT_EQ(ies["CAPABILITY"].num(), kUlaw | kGsm | kSpeex);
    EXPECT_EQ(ies["USERNAME"].str(), "alice");
    EXPECT_EQ(ies["CALLED NUMBER"].str(), "100");
    EXPECT_EQ(ies["DNID"].str(), "100");
    // The secret from the dial string must not travel in NEW. It serves only to compute the answer
    // to AUTHREQ, which the auth record below covers.
    EXPECT_FALSE(ies.has("PASSWORD"));
    std::vector<long long> order;
    for (auto& id : news[0]["ie_order"].items) order.push_back(id.num());
    // Eight ids for the eight elements checked above, in the order they were sent. A change in the
    // order in which NEW is built fails here even if every value is right.
    EXPECT_EQ(order, std::vector<long long>({11, 2, 4, 9, 8, 6, 1, 13}));
    auto auth = peer->Records("auth");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_TRUE(auth[0]["ok"].truthy()) << "MD5 answer to AUTHREQ";
    EXPECT_FALSE(auth[0]["password_ie"].truthy());

    // the client's voice: a full frame first, mini frames after it
    std::vector<Json> cvoice;
    // Retransmitted copies carry a true "r" and are skipped, so the total stays at the ten frames
    // given to SendVoice even if the full frame had to be repeated.
    for (auto& f : peer->Frames("rx"))
        if (f["type"].str() == "VOICE" && !f["r"].truthy()) cvoice.push_back(f);
    ASSERT_EQ(cvoice.size(), 10u);
    EXPECT_EQ(cvoice[0]["kind"].str(), "full");
    EXPECT_EQ(cvoice[0]["subno"].num(), kUlaw);
    for (size_t i = 1; i < cvoice.size(); i++) {
        EXPECT_EQ(cvoice[i]["kind"].str(), "mini") << i;
        // Mini frames carry only the low 16 bits of the timestamp, while the full frame before
        // them has all of it, so the earlier value is masked first: 70000 would become 4464. The
        // comparison relies on no 16-bit wrap between neighbouring frames.
        EXPECT_GT(cvoice[i]["ts"].num(), cvoice[i - 1]["ts"].num() & 0xFFFF) << "voice timestamps grow";
    }
    auto dtmf_rx = FirstSends(peer->Frames("rx", "DTMF"));
    ASSERT_EQ(dtmf_rx.size(), 1u);
    EXPECT_EQ(dtmf_rx[0]["sub"].str(), "5");

    // Directions are the server's: "tx" is what it sent and "rx" what it received. The list is
    // counted without FirstSends, so a retransmitted HANGUP would make it two and fail.
    auto hangups = peer->Frames(c.server_hangs_up ? "tx" : "rx", "IAX", "HANGUP");
    ASSERT_EQ(hangups.size(), 1u) << "a HANGUP that is acknowledged goes once";
    if (!c.server_hangs_up) {
        EXPECT_EQ(hangups[0]["ies"]["CAUSE"].str(), "Dumped Call");
    }
}

// The two cases cover both values of each flag but not all four combinations. The lambda turns the
// case name into the test name, so names must be unique and hold only characters GoogleTest
// accepts.
INSTANTIATE_TEST_SUITE_P(Peer, OutgoingCall,
                         ::testing::Values(CallCase{"ClientHangsUp", false, false},
                                           CallCase{"ServerHangsUpThroughJitterBuffer", true, true}),
                         [](const ::testing::TestParamInfo<CallCase>& i) { return std::string(i.param.name); });

// One way for a call to fail. The opts are added to the common user and secret, and the secret
// here is the one the client dials with, which lets a case differ from what the server expects.
struct RefusalCase {
    const char* name;
    std::vector<std::string> opts;
    const char* secret;
    int want_kind;
    const char* want_cause;        // of the server's REJECT (event), or of the client's own REJECT
    bool client_rejects;           // the layer itself answers with REJECT
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }


class CallRefused : public PeerTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(CallRefused, EndsWithTheRightEvent) {
    const RefusalCase& c = GetParam();
    std::vector<std::string> opts = {"user=alice", "secret=s3cret"};
    opts.insert(opts.end(), c.opts.begin(), c.opts.end());
    auto peer = StartPeer("call-in", opts);
    ASSERT_TRUE(peer);
    iax_session_record* s = NewSession();
    ASSERT_GE(iax_dial_new(s, "1", "A", DialString(*peer, "alice", c.secret).c_str(), nullptr, 0,
                           kUlaw, kUlaw | kGsm), 0);
    // An accept is passed over so that a call accepted first still reaches its real outcome; any
    // other event of this session ends the wait and is compared. A stray accept would therefore go
    // unnoticed here, which is why the client_rejects branch compares the whole event list.
    const Ev* ev = pump_.WaitFor([&](const Ev& e) { return e.session == s && e.kind != iax_ev_accept; },
                                 6000);
    ASSERT_NE(ev, nullptr) << pump_.Describe() << "\n" << peer->Dump();
    EXPECT_EQ(ev->kind, c.want_kind);
    // Busy does not finish the call: the client still has to hang up before the server's run can
    // complete. After a reject there is nothing left to send.
    if (c.want_kind == iax_ev_busy) {
        ASSERT_GE(iax_send_hangup(s, "Dumped Call"), 0);
    }
    // When the layer itself rejects, the cause is checked on the wire instead, in the REJECT the
    // server received.
    if (c.want_kind == iax_ev_reject && !c.client_rejects) {
        EXPECT_EQ(ev->cause, c.want_cause);
    }
    ExpectPeerSucceeded(*peer);
    if (c.client_rejects) {
        auto rej = peer->Frames("rx", "IAX", "REJECT");
        ASSERT_EQ(rej.size(), 1u) << peer->Dump();
        EXPECT_EQ(rej[0]["ies"]["CAUSE"].str(), c.want_cause);
        EXPECT_EQ(pump_.Kinds(), std::vector<int>({iax_ev_reject}))
            << "an unusable ACCEPT becomes a reject, not an accept";
    }
}

// Busy and congestion both arrive as iax_ev_busy. WrongSecret is the one case without "auth=0",
// since it needs the authentication step to fail. In the last case the server accepts format 8
// although the client offered kUlaw | kGsm, that is 4 | 2 = 6, and 6 & 8 is 0.
INSTANTIATE_TEST_SUITE_P(
    Peer, CallRefused,
    ::testing::Values(
        RefusalCase{"Busy", {"auth=0", "reply=busy"}, "s3cret", iax_ev_busy, "", false},
        RefusalCase{"Congestion", {"auth=0", "reply=congestion"}, "s3cret", iax_ev_busy, "", false},
        RefusalCase{"ServerRejects", {"auth=0", "reply=reject", "cause=No such number"}, "s3cret",
                    iax_ev_reject, "No such number", false},
        RefusalCase{"WrongSecret", {}, "bad", iax_ev_reject, "Authentication failed", false},
        RefusalCase{"AcceptOutsideCapability", {"auth=0", "reply=bad-format", "accept_format=8"},
                    "s3cret", iax_ev_reject, "Unable to negotiate codec", true}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

TEST_F(PeerTest, IncomingCallIsAcceptedRungAndAnswered) {
    auto peer = StartPeer("call-out", {"calling_number=5550100", "calling_name=Bob", "format=4",
                                       "capability=6", "voice=5", "end=server-hangup"});
    ASSERT_TRUE(peer);
    const Ev* connect = pump_.WaitKind(iax_ev_connect, 5000);
    ASSERT_NE(connect, nullptr) << peer->Dump();
    iax_session_record* s = connect->session;
    // This session was made by the layer for the incoming NEW and not by NewSession, so the test
    // passes it to the fixture itself.
    Hold(s);
    EXPECT_EQ(connect->calling_number, "5550100");
    EXPECT_EQ(connect->calling_name, "Bob");
    EXPECT_EQ(connect->format, 4u);
    EXPECT_EQ(connect->capability, 6u);
    EXPECT_EQ(PeerOf(s), peer->hostport());

    // The order accept, ringing, answer matters: the sequence check at the end expects exactly
    // this. The chosen format has to lie within the caller's capability, here 6, which contains 4.
    ASSERT_GE(iax_send_accept(s, kUlaw), 0);
    ASSERT_GE(iax_send_ringing(s), 0);
    pump_.RunFor(200);
    ASSERT_GE(iax_send_answer(s), 0);
    ASSERT_NE(pump_.WaitFor([&](const Ev&) { return pump_.OfKind(iax_ev_voice).size() >= 5; }, 5000),
              nullptr) << pump_.Describe();
    SendVoice(s, 5);
    const Ev* hup = pump_.WaitKind(iax_ev_hangup, 8000, s);
    ASSERT_NE(hup, nullptr) << pump_.Describe() << "\n" << peer->Dump();
    ExpectPeerSucceeded(*peer);
    // Accept, ringing and answer raise no events on the side that sends them, so just the start
    // and the end of the call are listed.
    EXPECT_EQ(pump_.Kinds(), std::vector<int>({iax_ev_connect, iax_ev_hangup}));

    // ACCEPT, RINGING, ANSWER in this order, each once
    std::vector<std::string> seq;
    // ACKs, voice and other frames are interleaved with the three of interest, so the log is
    // filtered before the order is compared.
    for (auto& f : FirstSends(peer->Frames("rx")))
        if (f["sub"].str() == "ACCEPT" || f["sub"].str() == "RINGING" || f["sub"].str() == "ANSWER")
            seq.push_back(f["sub"].str());
    EXPECT_EQ(seq, std::vector<std::string>({"ACCEPT", "RINGING", "ANSWER"}));
    auto acc = peer->Frames("rx", "IAX", "ACCEPT");
    ASSERT_FALSE(acc.empty());
    EXPECT_EQ(acc[0]["ies"]["FORMAT"].num(), kUlaw);
}

TEST_F(PeerTest, IncomingCallRejectedGoesOnceWithItsCause) {
    auto peer = StartPeer("call-out", {"calling_number=5550100", "expect=reject"});
    ASSERT_TRUE(peer);
    const Ev* connect = pump_.WaitKind(iax_ev_connect, 5000);
    ASSERT_NE(connect, nullptr) << peer->Dump();
    iax_session_record* s = connect->session;
    Hold(s);
    // The reject is sent after accept and ringing, as when a user declines a phone that is already
    // ringing, and not as a direct reply to NEW.
    ASSERT_GE(iax_send_accept(s, kUlaw), 0);
    ASSERT_GE(iax_send_ringing(s), 0);
    pump_.RunFor(100);
    ASSERT_GE(iax_send_reject(s, "Call rejected manually."), 0);
    // The reject takes the session out of the list at once, without waiting for the server's ACK,
    // so s must not be used for further sends.
    EXPECT_FALSE(iax_session_in_list(s));
    ExpectPeerSucceeded(*peer);
    auto rej = peer->Frames("rx", "IAX", "REJECT");
    // Counted on the raw log, so a retransmission or a second REJECT would fail the test.
    ASSERT_EQ(rej.size(), 1u) << peer->Dump();
    EXPECT_EQ(rej[0]["ies"]["CAUSE"].str(), "Call rejected manually.");
}

// PING and LAGRQ from the server are answered inside the layer (no events);
// the layer's own PING starts 2 s after the dial and its PONG updates the rtt.
TEST_F(PeerTest, KeepAlivesAreAnsweredAndMeasured) {
    auto peer = StartPeer("call-in", {"auth=0", "ping=1", "lagrq=1", "lagrp_ts=1",
                                      "wait_client_ping=1", "end=client-hangup"});
    ASSERT_TRUE(peer);
    iax_session_record* s = NewSession();
    // Taken just before the dial so that the delay to the first PING can be measured against the
    // arrival time stored in the pong event.
    int64_t dialed = NowUs();
    ASSERT_GE(iax_dial_new(s, "1", "A", DialString(*peer).c_str(), nullptr, 0, kUlaw, kUlaw), 0);
    const Ev* pong = pump_.WaitKind(iax_ev_pong, 8000, s);
    ASSERT_NE(pong, nullptr) << pump_.Describe() << "\n" << peer->Dump();
    EXPECT_NEAR(static_cast<double>(pong->at_us - dialed) / 1e6, 2.0, 0.4) << "first PING after 2 s";
    // Starts at -1 so that a call that returns 0 without filling in the value fails the lower
    // bound.
    int rtt = -1;
    iax_netstat local{}, remote{};
    ASSERT_EQ(iax_session_netstats_get(s, &rtt, &local, &remote), 0);
    // from 50 ms toward a loopback sample of a few ms: (2*50 + sample) / 3
    EXPECT_GE(rtt, 33);
    // A sample of 0 ms gives 100 / 3 = 33 and one of 35 ms gives 135 / 3 = 45. The range leaves
    // room for a slow machine, yet an rtt still at its starting value of 50 fails.
    EXPECT_LE(rtt, 45);

    const Ev* lag = pump_.WaitKind(iax_ev_lagrp, 3000, s);
    ASSERT_NE(lag, nullptr) << pump_.Describe();
    // our current timestamp minus the frame's (1): about the time since the dial
    EXPECT_GT(lag->ts, 100u);
    // The field is compared as unsigned, so a subtraction done the wrong way round would wrap to a
    // huge number and fail this upper bound.
    EXPECT_LT(lag->ts, 10000u);
    ASSERT_GE(iax_send_hangup(s, "Dumped Call"), 0);
    ExpectPeerSucceeded(*peer);
    auto kinds = pump_.Kinds();
    // The server did send a PING and a LAGRQ; zero events shows that the layer kept both to
    // itself.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), iax_ev_ping), 0);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), iax_ev_lagrq), 0);
    // the server's PING and LAGRQ got their answers with the echoed timestamp
    auto ping_tx = peer->Frames("tx", "IAX", "PING");
    auto pong_rx = FirstSends(peer->Frames("rx", "IAX", "PONG"));
    ASSERT_FALSE(ping_tx.empty());
    ASSERT_FALSE(pong_rx.empty());
    // The PONG has to repeat the timestamp of the PING it answers, since the sender works out its
    // round trip from it.
    EXPECT_EQ(pong_rx[0]["ts"].num(), ping_tx[0]["ts"].num());
}

TEST_F(PeerTest, PokeBothWays) {
    auto peer = StartPeer("poke", {});
    ASSERT_TRUE(peer);
    iax_session_record* reg = NewSession();
    iax_session_record* ka = NewSession();
    // the keep-alive session borrows the registration's server address
    ASSERT_GE(iax_register(reg, ServerAddr(*peer).c_str(), "alice", "secret", 60), 0);
    // The POKE goes out on ka but to the address held by reg, so the register call has to come
    // first. The PONG then belongs to ka, which is the session the wait below names.
    ASSERT_GE(iax_send_poke(reg, ka), 0);
    const Ev* pong = pump_.WaitKind(iax_ev_pong, 5000, ka);
    ASSERT_NE(pong, nullptr) << pump_.Describe() << "\n" << peer->Dump();
    // Taken before the server's run is finished and compared afterwards: a session left over from
    // the server's own POKE would make the second count larger.
    int sessions = iax_session_count();
    ExpectPeerSucceeded(*peer);
    // the server's POKE to us was answered with PONG, its session gone again
    EXPECT_EQ(iax_session_count(), sessions);
    auto kinds = pump_.Kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), iax_ev_poke), 0);
    auto pokes = peer->Frames("rx", "IAX", "POKE");
    ASSERT_FALSE(pokes.empty());
    // The source call number shows that the POKE was sent under ka's number and not under that of
    // the registration.
    EXPECT_EQ(pokes[0]["scall"].num(), ka->callno);
}

// The server moves the call's media to a peer on another address: TXREQ,
// TXCNT/TXACC with that peer, TXREADY, TXREL; voice then runs there.
TEST_F(PeerTest, TransferMovesTheCallToTheOtherPeer) {
    auto peer = StartPeer("transfer", {"voice=5", "transfer_id=4242"}, true);
    ASSERT_TRUE(peer);
    iax_session_record* s = NewSession();
    ASSERT_GE(iax_dial_new(s, "1", "A", ("alice@" + peer->hostport() + "/200").c_str(), nullptr, 0,
                           kUlaw, kUlaw), 0);
    ASSERT_NE(pump_.WaitKind(iax_ev_answer, 5000, s), nullptr) << peer->Dump();

    // keep voice flowing until the layer reports the transfer, then a while longer
    const Ev* moved = nullptr;
    // A timeout of 0 makes WaitKind a mere look at what has arrived, so voice goes on frame by
    // frame during the transfer. The limit of 400 rounds makes a transfer that never completes
    // fail instead of hanging the test.
    for (int i = 0; i < 400 && !moved; i++) {
        SendVoice(s, 1);
        moved = pump_.WaitKind(iax_ev_transfer, 0, s);
    }
    ASSERT_NE(moved, nullptr) << pump_.Describe() << "\n" << peer->Dump();
    EXPECT_EQ(PeerOf(s), peer->hostport("alt"));
    // Frames from the first server are already in the list, so the new peer is judged by five
    // frames beyond this count. The loop gives up after 100 rounds and leaves the failure to the
    // check behind it.
    size_t voice_before = pump_.OfKind(iax_ev_voice).size();
    for (int i = 0; i < 100 && pump_.OfKind(iax_ev_voice).size() < voice_before + 5; i++) SendVoice(s, 1);
    EXPECT_GE(pump_.OfKind(iax_ev_voice).size(), voice_before + 5) << "no voice from the new peer";
    SendVoice(s, 3);
    ASSERT_GE(iax_send_hangup(s, "Dumped Call"), 0);
    ExpectPeerSucceeded(*peer);

    auto rel_ack = peer->Records("txrel_ack");
    EXPECT_EQ(rel_ack.size(), 1u) << "TXREL acknowledged with its own timestamp";
    auto first = peer->Records("alt_first_voice");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["oseq"].num(), 0) << "sequence numbers restart on the new path";
    EXPECT_LT(first[0]["ts"].num(), 1000) << "timestamps restart on the new path";
    auto alt_hup = peer->Frames("rx", "IAX", "HANGUP");
    ASSERT_EQ(alt_hup.size(), 1u);
    // The HANGUP must reach the new peer's socket; the call no longer belongs to the server that
    // was dialled.
    EXPECT_EQ(alt_hup[0]["sock"].str(), "alt");
    auto kinds = pump_.Kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), iax_ev_transfer), 1);
}

// The server's NEW comes twice (our ACK lost on the way): the copy is
// acknowledged and makes neither a second session nor a second call.
TEST_F(PeerTest, RepeatedNewMakesOneCall) {
    auto peer = StartPeer("call-out", {"calling_number=5550100", "resend_new=1", "end=server-hangup"});
    ASSERT_TRUE(peer);
    const Ev* connect = pump_.WaitKind(iax_ev_connect, 5000);
    ASSERT_NE(connect, nullptr) << peer->Dump();
    iax_session_record* s = connect->session;
    Hold(s);
    // Without this wait the sessions could be counted before the second NEW was sent, and the
    // check would pass without testing anything.
    ASSERT_TRUE(WaitPeerRecord(*peer, "new_repeated", 5000)) << peer->Dump();
    EXPECT_EQ(iax_session_count(), 1);
    ASSERT_GE(iax_send_accept(s, kUlaw), 0);
    ASSERT_GE(iax_send_ringing(s), 0);
    ASSERT_GE(iax_send_answer(s), 0);
    ASSERT_NE(pump_.WaitKind(iax_ev_hangup, 8000, s), nullptr) << pump_.Describe() << peer->Dump();
    ExpectPeerSucceeded(*peer);
    // A second connect in this list would mean that the repeated NEW had been taken for another
    // call.
    EXPECT_EQ(pump_.Kinds(), std::vector<int>({iax_ev_connect, iax_ev_hangup}));
}

// An outgoing and an incoming call with the same server at once: frames
// find their own session by call number.
TEST_F(PeerTest, TwoCallsWithTheSameServerStayApart) {
    // Both legs are up before any digit is sent, and the digits differ, '1' on "out" and '2' on
    // "in", so a frame given to the wrong session can be told from its value. The script expects
    // the HANGUP of "out" before that of "in", and the test hangs up in that order.
    auto peer = StartScript(R"([
      {"do": "expect", "what": "NEW", "type": "IAX", "sub": "NEW", "new": true, "as": "out"},
      {"do": "send", "leg": "out", "type": "IAX", "sub": "ACCEPT", "ies": [["FORMAT", 4]]},
      {"do": "send", "leg": "out", "type": "CONTROL", "sub": "ANSWER"},
      {"do": "acked", "leg": "out"},
      {"do": "leg", "as": "in"},
      {"do": "send", "leg": "in", "type": "IAX", "sub": "NEW",
       "ies": [["VERSION", 2], ["CALLING NUMBER", "777"], ["FORMAT", 4], ["CAPABILITY", 4]]},
      {"do": "expect", "what": "ACCEPT", "leg": "in", "type": "IAX", "sub": "ACCEPT"},
      {"do": "send", "leg": "out", "type": "DTMF", "sub": "1"},
      {"do": "send", "leg": "in", "type": "DTMF", "sub": "2"},
      {"do": "acked", "leg": "out"},
      {"do": "acked", "leg": "in"},
      {"do": "expect", "what": "HANGUP out", "leg": "out", "type": "IAX", "sub": "HANGUP"},
      {"do": "expect", "what": "HANGUP in", "leg": "in", "type": "IAX", "sub": "HANGUP"}
    ])");
    ASSERT_TRUE(peer);
    iax_session_record* out = NewSession();
    ASSERT_GE(iax_dial_new(out, "1", "A", ("alice@" + peer->hostport() + "/1").c_str(), nullptr, 0, kUlaw,
                           kUlaw), 0);
    ASSERT_NE(pump_.WaitKind(iax_ev_answer, 5000, out), nullptr) << peer->Dump();
    const Ev* connect = pump_.WaitKind(iax_ev_connect, 5000);
    ASSERT_NE(connect, nullptr) << peer->Dump();
    iax_session_record* in = connect->session;
    Hold(in);
    ASSERT_NE(in, out);
    EXPECT_EQ(connect->calling_number, "777");
    ASSERT_GE(iax_send_accept(in, kUlaw), 0);
    // Each wait names its session, so a digit delivered to the other call does not satisfy it.
    const Ev* d_out = pump_.WaitKind(iax_ev_dtmf, 5000, out);
    const Ev* d_in = pump_.WaitKind(iax_ev_dtmf, 5000, in);
    ASSERT_NE(d_out, nullptr) << pump_.Describe();
    ASSERT_NE(d_in, nullptr) << pump_.Describe();
    EXPECT_EQ(d_out->subclass, '1');
    EXPECT_EQ(d_in->subclass, '2');
    ASSERT_GE(iax_send_hangup(out, "Dumped Call"), 0);
    ASSERT_GE(iax_send_hangup(in, "Dumped Call"), 0);
    ExpectPeerSucceeded(*peer);
    // Two in total rules out a digit that was handed to both sessions.
    EXPECT_EQ(pump_.OfKind(iax_ev_dtmf).size(), 2u);
}

// Speex (format bit 512) travels as the compressed subclass byte 0x89, both ways.
TEST_F(PeerTest, SpeexVoiceUsesTheCompressedSubclass) {
    auto peer = StartPeer("call-in", {"auth=0", "voice=3", "voice_size=38", "end=client-hangup"});
    ASSERT_TRUE(peer);
    iax_session_record* s = NewSession();
    ASSERT_GE(iax_dial_new(s, "1", "A", ("alice@" + peer->hostport() + "/1").c_str(), nullptr, 0, kSpeex,
                           kSpeex), 0);
    const Ev* accept = pump_.WaitKind(iax_ev_accept, 5000, s);
    ASSERT_NE(accept, nullptr) << peer->Dump();
    EXPECT_EQ(accept->format, static_cast<unsigned>(kSpeex));
    ASSERT_NE(pump_.WaitFor([&](const Ev&) { return pump_.OfKind(iax_ev_voice).size() >= 3; }, 5000),
              nullptr) << pump_.Describe();
    for (auto& v : pump_.OfKind(iax_ev_voice)) EXPECT_EQ(v.subclass, kSpeex);
    // Same frame size as the server's voice_size=38, so both directions carry frames of equal
    // length.
    SendVoice(s, 3, kSpeex, 38);
    ASSERT_GE(iax_send_hangup(s, "Dumped Call"), 0);
    ExpectPeerSucceeded(*peer);
    std::vector<Json> full;
    for (auto& f : peer->Frames("rx", "VOICE")) full.push_back(f);
    ASSERT_FALSE(full.empty());
    // The top bit, 0x80, marks the rest of the byte as a power of two: 0x89 is 0x80 | 9, and 2 to
    // the power 9 is 512. The format bit itself would not fit into the byte.
    EXPECT_EQ(full[0]["csub"].num(), 0x89);
    EXPECT_EQ(full[0]["subno"].num(), kSpeex);
}

// A dial string around the server's address and the elements it must produce in NEW. A null
// expectation means that the element is missing altogether, which is not the same as present and
// empty.
struct DialCase {
    const char* name;
    const char* user_part;   // before the host, "" for none
    const char* tail;        // after the host
    const char* username;    // expected USERNAME, null = absent
    const char* number;      // expected CALLED NUMBER and DNID, null = absent
    const char* context;     // expected CALLED CONTEXT, null = absent
};

void PrintTo(const DialCase& c, std::ostream* os) { *os << c.name; }

class DialStringParts : public PeerTest, public ::testing::WithParamInterface<DialCase> {};

TEST_P(DialStringParts, PartsReachTheServer) {
    const DialCase& c = GetParam();
    // Only the contents of NEW matter here, so the server rejects the call and each case ends
    // quickly.
    auto peer = StartPeer("call-in", {"auth=0", "reply=reject"});
    ASSERT_TRUE(peer);
    iax_session_record* s = NewSession();
    std::string dial = std::string(c.user_part) + peer->hostport() + c.tail;
    ASSERT_GE(iax_dial_new(s, "1", "A", dial.c_str(), nullptr, 0, kUlaw, kUlaw), 0) << dial;
    ASSERT_NE(pump_.WaitKind(iax_ev_reject, 5000, s), nullptr) << dial << "\n" << peer->Dump();
    ExpectPeerSucceeded(*peer);
    auto news = FirstSends(peer->Frames("rx", "IAX", "NEW"));
    ASSERT_EQ(news.size(), 1u);
    const Json& ies = news[0]["ies"];
    // Compares the element's text when a value is expected, and otherwise requires that the
    // element was not sent at all.
    auto check = [&](const char* ie, const char* want) {
        if (want)
            EXPECT_EQ(ies[ie].str(), want) << ie;
        else
            EXPECT_FALSE(ies.has(ie)) << ie;
    };
    check("USERNAME", c.username);
    check("CALLED NUMBER", c.number);
    check("DNID", c.number);
    check("CALLED CONTEXT", c.context);
    EXPECT_FALSE(ies.has("PASSWORD"));
}

// In TrailingSlash nothing follows the slash, so neither CALLED NUMBER nor DNID may appear, not
// even empty. NoUser likewise leaves out USERNAME, and UserWithoutSecret shows that the colon part
// is optional.
INSTANTIATE_TEST_SUITE_P(
    Peer, DialStringParts,
    ::testing::Values(DialCase{"UserNumberContext", "alice:s3cret@", "/123@ctx", "alice", "123", "ctx"},
                      DialCase{"TrailingSlash", "alice:s3cret@", "/", "alice", nullptr, nullptr},
                      DialCase{"NoUser", "", "/55", nullptr, "55", nullptr},
                      DialCase{"UserWithoutSecret", "bob@", "/7", "bob", "7", nullptr}),
    [](const ::testing::TestParamInfo<DialCase>& i) { return std::string(i.param.name); });

// The server vanishes during a call: the keep-alive PING (first at 2 s) is
// never acknowledged, and its retransmissions run out 17.1 s later.
TEST_F(PeerTest, CallTimesOutWhenTheServerVanishes) {
    // The timeout is due 2.0 + 17.1 = 19.1 s after the dial, within the 20500 ms set here. Longer
    // retransmission times in the layer would need a larger value here and a longer wait below.
    auto peer = StartPeer("call-in", {"auth=0", "silent_after_ms=20500"});
    ASSERT_TRUE(peer);
    iax_session_record* s = NewSession();
    int64_t dialed = NowUs();
    ASSERT_GE(iax_dial_new(s, "1", "A", ("alice@" + peer->hostport() + "/1").c_str(), nullptr, 0, kUlaw,
                           kUlaw), 0);
    ASSERT_NE(pump_.WaitKind(iax_ev_answer, 5000, s), nullptr) << peer->Dump();
    const Ev* timeout = pump_.WaitKind(iax_ev_timeout, 23000, s);
    ASSERT_NE(timeout, nullptr) << pump_.Describe() << "\n" << peer->Dump();
    EXPECT_NEAR(static_cast<double>(timeout->at_us - dialed) / 1e6, 19.1, 0.6);
    // A timeout event leaves the session open, so the client still has to hang up, as it does
    // after busy.
    ASSERT_GE(iax_send_hangup(s, "Call timed out"), 0);
    ExpectPeerSucceeded(*peer, 8000);
    auto pings = peer->Frames("rx", "IAX", "PING");
    ASSERT_FALSE(pings.empty());
    EXPECT_FALSE(pings[0]["r"].truthy());
    size_t first_ping_copies = 0;
    // A retransmission keeps its outgoing sequence number, so equal oseq values are copies of the
    // first PING, while later PINGs have numbers of their own. Each comparison adds 0 or 1: one
    // first send plus seven repeats gives 8.
    for (auto& p : pings) first_ping_copies += p["oseq"].num() == pings[0]["oseq"].num();
    EXPECT_EQ(first_ping_copies, 8u) << "sent, then retransmitted seven times";
    // The full list shows that the timeout is reported once and that no hangup event follows it.
    EXPECT_EQ(pump_.Kinds(), std::vector<int>({iax_ev_accept, iax_ev_ringing, iax_ev_answer, iax_ev_timeout}));
}

}  // namespace
}  // namespace iaxpeer
