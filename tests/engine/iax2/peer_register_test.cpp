// Registration against the scripted server: MD5 challenge, accept, reject,
// time-out on the retransmission schedule, renewal on a new session.
#include "tests/engine/iax2/peer_fixture.h"

namespace iaxpeer {
namespace {

struct RegCase {
    const char* name;
    const char* client_secret;
    std::vector<std::string> opts;  // server options
    int want_kind;
    int want_msgcount;
    bool want_md5;                  // second REGREQ carries MD5 RESULT
};
void PrintTo(const RegCase& c, std::ostream* os) { *os << c.name; }


class Registration : public PeerTest, public ::testing::WithParamInterface<RegCase> {};

TEST_P(Registration, AnswersTheChallengeAndReportsTheReply) {
    const RegCase& c = GetParam();
    std::vector<std::string> opts = {"user=alice", "secret=secret"};
    opts.insert(opts.end(), c.opts.begin(), c.opts.end());
    auto peer = StartPeer("register", opts);
    ASSERT_TRUE(peer);

    iax_session_record* reg = NewSession();
    ASSERT_NE(reg, nullptr);
    ASSERT_GE(iax_register(reg, ServerAddr(*peer).c_str(), "alice", c.client_secret, 60), 0);
    const Ev* ev = pump_.WaitFor([&](const Ev& e) { return e.session == reg; }, 8000);
    ASSERT_NE(ev, nullptr) << "no reply event; " << pump_.Describe() << "\n" << peer->Dump();
    EXPECT_EQ(ev->kind, c.want_kind);
    if (c.want_kind == iax_ev_reg_ack) {
        EXPECT_EQ(ev->msgcount, c.want_msgcount);
        EXPECT_EQ(ev->refresh, 120);
    } else {
        EXPECT_EQ(ev->cause, "Registration Refused");
    }
    ExpectPeerSucceeded(*peer);
    // REGAUTH is answered inside the layer: the only event is the reply.
    EXPECT_EQ(pump_.Kinds(), std::vector<int>({c.want_kind}));

    auto regreqs = FirstSends(peer->Frames("rx", "IAX", "REGREQ"));
    ASSERT_EQ(regreqs.size(), 2u) << peer->Dump();
    for (auto& f : regreqs) {
        EXPECT_EQ(f["ies"]["USERNAME"].str(), "alice");
        EXPECT_EQ(f["ies"]["REFRESH"].num(), 60);
        EXPECT_FALSE(f["ies"].has("PASSWORD"));
        EXPECT_EQ(f["scall"].num(), regreqs[0]["scall"].num()) << "REGAUTH answered on another session";
    }
    EXPECT_FALSE(regreqs[0]["ies"].has("MD5 RESULT"));
    EXPECT_EQ(regreqs[1]["ies"].has("MD5 RESULT"), c.want_md5);
    if (std::string(c.client_secret) == "secret" && c.want_md5) {
        // md5("314159265" "secret"), measured independently
        EXPECT_EQ(regreqs[1]["ies"]["MD5 RESULT"].str(), "922911fad9559a4d532733170f6f2fb2");
    }
    // the secret never travels in the clear, in any element of any frame
    for (auto& f : peer->Frames("rx"))
        for (auto& m : f["ies"].members)
            EXPECT_EQ(m.second.str().find(c.client_secret), std::string::npos) << m.first;
}

INSTANTIATE_TEST_SUITE_P(
    Peer, Registration,
    ::testing::Values(
        RegCase{"Accepted", "secret", {"refresh=120", "msgcount=3"}, iax_ev_reg_ack, 3, true},
        RegCase{"AcceptedWithoutMessageCount", "secret", {"refresh=120"}, iax_ev_reg_ack, -1, true},
        RegCase{"WrongSecretRejected", "wrong", {}, iax_ev_reg_reject, -1, true},
        // Without MD5 on offer the layer answers without a digest (and never in plain text);
        // the server insists and refuses.
        RegCase{"PlainTextOnlyRefused", "secret", {"authmethods=1"}, iax_ev_reg_reject, -1, false},
        RegCase{"NoChallengeRefused", "secret", {"no_challenge=1"}, iax_ev_reg_reject, -1, false}),
    [](const ::testing::TestParamInfo<RegCase>& i) { return std::string(i.param.name); });

// With a silent server the REGREQ goes at 0, 0.1, 0.5, 2.1, 5.1, 8.1, 11.1 and
// 14.1 s (rtt 50 ms, x4 back-off capped at 3 s) and times out at 17.1 s.
TEST_F(PeerTest, RegistrationTimesOutOnTheRetransmissionSchedule) {
    auto peer = StartPeer("silent", {"duration_ms=18500"});
    ASSERT_TRUE(peer);
    iax_session_record* reg = NewSession();
    ASSERT_NE(reg, nullptr);
    int64_t start = NowUs();
    ASSERT_GE(iax_register(reg, ServerAddr(*peer).c_str(), "alice", "secret", 60), 0);
    const Ev* ev = pump_.WaitFor([&](const Ev& e) { return e.session == reg; }, 20000);
    ASSERT_NE(ev, nullptr) << pump_.Describe();
    EXPECT_EQ(ev->kind, iax_ev_timeout);
    double after = static_cast<double>(ev->at_us - start) / 1e6;
    EXPECT_NEAR(after, 17.1, 0.5);
    ExpectPeerSucceeded(*peer, 5000);

    auto sends = peer->Frames("rx", "IAX", "REGREQ");
    ASSERT_EQ(sends.size(), 8u) << peer->Dump();
    const double want[] = {0, 0.1, 0.5, 2.1, 5.1, 8.1, 11.1, 14.1};
    double t0 = sends[0]["t"].number;
    for (size_t i = 0; i < sends.size(); i++) {
        EXPECT_NEAR(sends[i]["t"].number - t0, want[i], 0.15) << "transmission " << i;
        EXPECT_EQ(sends[i]["r"].truthy(), i > 0) << "R bit of transmission " << i;
        EXPECT_EQ(sends[i]["ts"].num(), sends[0]["ts"].num()) << "a retransmission keeps its timestamp";
        EXPECT_EQ(sends[i]["oseq"].num(), sends[0]["oseq"].num());
    }
}

// The engine renews a registration with a fresh REGREQ on a new session; the
// old session goes away without disturbing the new one.
TEST_F(PeerTest, RenewalRegistersAgainOnANewSession) {
    auto peer = StartPeer("register", {"user=alice", "secret=secret", "count=2", "refresh=120"});
    ASSERT_TRUE(peer);
    iax_session_record* first = NewSession();
    ASSERT_GE(iax_register(first, ServerAddr(*peer).c_str(), "alice", "secret", 60), 0);
    ASSERT_NE(pump_.WaitKind(iax_ev_reg_ack, 8000, first), nullptr) << peer->Dump();

    iax_session_record* second = NewSession();
    ASSERT_GE(iax_register(second, ServerAddr(*peer).c_str(), "alice", "secret", 60), 0);
    iax_session_destroy(first);
    ASSERT_NE(pump_.WaitKind(iax_ev_reg_ack, 8000, second), nullptr) << peer->Dump();
    ExpectPeerSucceeded(*peer);

    auto regreqs = FirstSends(peer->Frames("rx", "IAX", "REGREQ"));
    ASSERT_EQ(regreqs.size(), 4u);
    EXPECT_NE(regreqs[0]["scall"].num(), regreqs[2]["scall"].num());
    EXPECT_EQ(peer->Records("auth").size(), 2u);
    for (auto& a : peer->Records("auth")) EXPECT_TRUE(a["ok"].truthy());
    EXPECT_EQ(pump_.Kinds(), std::vector<int>({iax_ev_reg_ack, iax_ev_reg_ack}));
}

// The server sends HANGUP or INVAL on a registration's session after
// REGACK, from its own call number. A HANGUP is reported and ends the
// session; the engine's own later destroy of that session and the next
// registration are unaffected. An INVAL there answers nothing of ours (the
// REGACK acknowledged our last frame), so it could be anyone's: it is
// ignored and the session stays.
class RegistrationEndedByServer : public PeerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RegistrationEndedByServer, LeavesNothingDangling) {
    const bool inval = std::string(GetParam()) == "inval";
    auto peer = StartPeer("register", {"user=alice", "secret=secret", "count=2",
                                       std::string("then=") + GetParam()});
    ASSERT_TRUE(peer);
    iax_session_record* reg = NewSession();
    ASSERT_GE(iax_register(reg, ServerAddr(*peer).c_str(), "alice", "secret", 60), 0);
    ASSERT_NE(pump_.WaitKind(iax_ev_reg_ack, 8000, reg), nullptr) << peer->Dump();
    if (inval) {
        EXPECT_EQ(pump_.WaitKind(iax_ev_hangup, 1500, reg), nullptr) << pump_.Describe();
        EXPECT_TRUE(iax_session_in_list(reg));
    } else {
        ASSERT_NE(pump_.WaitKind(iax_ev_hangup, 5000, reg), nullptr) << pump_.Describe() << peer->Dump();
        EXPECT_FALSE(iax_session_in_list(reg));
    }
    iax_session_destroy(reg);  // what the engine does when it renews or removes the registration
    iax_session_record* next = NewSession();
    ASSERT_GE(iax_register(next, ServerAddr(*peer).c_str(), "alice", "secret", 60), 0);
    ASSERT_NE(pump_.WaitKind(iax_ev_reg_ack, 8000, next), nullptr) << peer->Dump();
    ExpectPeerSucceeded(*peer);
    if (inval) {
        pump_.RunFor(500);
        EXPECT_TRUE(iax_session_in_list(next));
        iax_session_destroy(next);
    }
    EXPECT_EQ(iax_session_count(), 0) << "no registration session left behind";
}

INSTANTIATE_TEST_SUITE_P(Peer, RegistrationEndedByServer, ::testing::Values("hangup", "inval"),
                         [](const ::testing::TestParamInfo<const char*>& i) { return std::string(i.param); });

}  // namespace
}  // namespace iaxpeer
