// Signalling after loss, against a server that takes full frames only in
// sequence, drops later ones and answers a gap with VNAK (iax_peer.py
// server=1), through the seeded relay: the hang-up must reach the server and
// be acknowledged within a few seconds, after 20 % loss and after an outage.
#include <cstdio>
#include <functional>

#include "engine/client/voip.h"
#include "engine/client/voip_internal.h"
#include "tests/engine/iax2/peer_fixture.h"

namespace iaxpeer {
namespace {

class RecoveryTest : public PeerTest {
protected:
    bool Dial(const std::vector<std::string>& peerOpts, const std::vector<std::string>& relayArgs,
              iax_session_record** out) {
        peer_ = StartPeer("call-in", peerOpts, false, 60);
        if (!peer_) return false;
        relay_ = StartRelay(peer_->hostport(), relayArgs);
        if (!relay_) return false;
        relay_start_us_ = NowUs();
        iax_session_record* s = NewSession();
        std::string dial = "alice@127.0.0.1:" + std::to_string(relay_->port()) + "/100";
        if (iax_dial_new(s, "1", "A", dial.c_str(), nullptr, 0, kUlaw, kUlaw) < 0) return false;
        *out = s;
        return true;
    }

    // A call's life: voice every 20 ms and a digit every 600 ms (so that
    // reliable frames and the keep-alive PINGs are in flight when frames are
    // lost), until `untilUs`.
    void Talk(iax_session_record* s, int64_t untilUs, const std::string& digits) {
        size_t next = 0;
        int64_t nextDigit = NowUs();
        while (NowUs() < untilUs) {
            if (next < digits.size() && NowUs() >= nextDigit) {
                iax_send_dtmf_digit(s, digits[next++]);
                nextDigit = NowUs() + 600000;
            }
            SendVoice(s, 1);
        }
        while (next < digits.size()) iax_send_dtmf_digit(s, digits[next++]);
    }

    // Hangs up and pumps until the server's ACK has ended the session (the
    // test holds it, so it leaves the count then);
    // milliseconds until then, -1 when it never came within limitMs.
    int HangUpAndTimeAck(iax_session_record* s, int limitMs) {
        const int64_t t0 = NowUs();
        if (iax_send_hangup(s, "Dumped Call") < 0) return -1;
        while (NowUs() - t0 < static_cast<int64_t>(limitMs) * 1000) {
            if (iax_session_count() == 0) return static_cast<int>((NowUs() - t0) / 1000);
            pump_.RunFor(5);
        }
        return -1;
    }

    // The server's view: HANGUPs that arrived ahead of their turn (dropped)
    // and whether it took one in sequence.
    void ServerHangups(int* ahead, bool* taken) {
        *ahead = 0;
        *taken = false;
        for (auto& f : peer_->Frames("rx", "IAX", "HANGUP")) {
            if (f["ahead"].truthy())
                ++*ahead;
            else if (!f["dup"].truthy())
                *taken = true;
        }
    }

    // The relay's view of the HANGUPs and the ACKs after the first one, for failure messages.
    std::string RelayHangupTrace() {
        std::string out;
        bool from = false;
        for (auto& r : relay_->Log()) {
            from = from || r["sub"].str() == "HANGUP";
            if (!from || r["type"].str() == "MINI") continue;
            out += std::to_string(r["t"].number) + " " + r["dir"].str() + " " + r["type"].str() + ":" +
                   r["sub"].str() + " " + r["fate"].str() + "\n";
        }
        return out;
    }

    int RelayFates(const std::string& fate) {
        int n = 0;
        for (auto& r : relay_->Log()) n += r["fate"].str() == fate;
        return n;
    }

    std::unique_ptr<Peer> peer_;
    std::unique_ptr<Relay> relay_;
    int64_t relay_start_us_ = 0;
};

const std::vector<std::string> kServer = {"auth=0", "server=1", "acked_wait=20", "wait=20",
                                          "dtmf_wait=15", "end=client-hangup", "hangup_wait=30"};

std::vector<std::string> With(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 20 % of the datagrams lost each way, decided per frame so that a seed loses
// the same frames whatever the timing; the seeds are picked to lose digits,
// the HANGUP or its ACKs. The digits arrive in order and the hang-up is taken
// and acknowledged within a few seconds.
class LossTest : public RecoveryTest, public ::testing::WithParamInterface<int> {
protected:
    // Lost copies of the digits and the HANGUP, and of the ACKs that answer them.
    std::vector<std::string> LostSignalling() {
        std::vector<std::string> out;
        for (auto& r : relay_->Log()) {
            if (r["fate"].str() != "loss") continue;
            const std::string what = r["type"].str() + ":" + r["sub"].str();
            const std::string acks = r["acks"].str();
            if (r["type"].str() == "DTMF" || what == "IAX:HANGUP")
                out.push_back(r["dir"].str() + " " + what);
            else if (acks.rfind("DTMF:", 0) == 0 || acks == "IAX:HANGUP")
                out.push_back(r["dir"].str() + " ACK of " + acks);
        }
        return out;
    }
};

TEST_P(LossTest, HangupReachesTheServerAndIsAcknowledged) {
    iax_session_record* s = nullptr;
    // The server stays to acknowledge copies of the HANGUP whose ACK was lost.
    ASSERT_TRUE(Dial(With(kServer, {"dtmf_in=12345", "linger_ms=6500"}),
                     {"--seed", std::to_string(GetParam()), "--loss", "20", "--loss-by", "frame",
                      "--timeout", "60"},
                     &s));
    ASSERT_NE(pump_.WaitKind(iax_ev_answer, 20000, s), nullptr) << pump_.Describe() << peer_->Dump();
    Talk(s, NowUs() + 3500000, "123");
    // The last digits go right before the hang-up: when one of them is lost
    // the HANGUP arrives ahead of its turn.
    iax_send_dtmf_digit(s, '4');
    iax_send_dtmf_digit(s, '5');
    const int ackMs = HangUpAndTimeAck(s, 12000);
    int ahead = 0;
    bool taken = false;
    ExpectPeerSucceeded(*peer_, 40000);
    ServerHangups(&ahead, &taken);
    printf("loss seed %d: HANGUP acknowledged after %d ms; %d copies dropped ahead of their turn; "
           "%d datagrams lost\n",
           GetParam(), ackMs, ahead, RelayFates("loss"));
    EXPECT_TRUE(taken) << peer_->Dump();
    EXPECT_GE(ackMs, 0) << "no ACK of the HANGUP";
    // Mostly well under a second; a few lost copies in a row put it on the
    // retransmission timers, which back off to 3 s.
    EXPECT_LT(ackMs, 8000) << RelayHangupTrace();
    EXPECT_GT(RelayFates("loss"), 20);
    const std::vector<std::string> lost = LostSignalling();
    std::string list;
    for (const std::string& l : lost) list += l + "; ";
    printf("loss seed %d: signalling lost: %s\n", GetParam(), list.c_str());
    EXPECT_FALSE(lost.empty()) << "the seed no longer loses any of the frames the test is about";
}

INSTANTIATE_TEST_SUITE_P(Seeds, LossTest, ::testing::Values(1, 2, 3, 4, 5, 7));

// Nothing passes for 5 s mid-call (PINGs, digits and their ACKs are lost);
// the hang-up right after it, and one sent during it, get through once the
// path is back.
class OutageTest : public RecoveryTest, public ::testing::WithParamInterface<bool> {};

TEST_P(OutageTest, HangupAfterAFiveSecondOutageIsAcknowledged) {
    const bool during = GetParam();
    iax_session_record* s = nullptr;
    ASSERT_TRUE(Dial(With(kServer, {"dtmf_in=1234"}), {"--seed", "1", "--outage", "2:5", "--timeout", "60"},
                     &s));
    ASSERT_NE(pump_.WaitKind(iax_ev_answer, 5000, s), nullptr) << pump_.Describe() << peer_->Dump();
    ASSERT_LT(NowUs() - relay_start_us_, 1500000) << "the call took too long to start before the outage";
    Talk(s, relay_start_us_ + 2500000, "12");
    Talk(s, relay_start_us_ + (during ? 6000000 : 7020000), "34");
    const int ackMs = HangUpAndTimeAck(s, 15000);
    const double sinceOutageEnd = (NowUs() - relay_start_us_) / 1e6 - 7.0;
    int ahead = 0;
    bool taken = false;
    ExpectPeerSucceeded(*peer_, 40000);
    ServerHangups(&ahead, &taken);
    printf("outage, hang-up %s it: HANGUP acknowledged after %d ms (%.1f s after the path came back); "
           "%d copies dropped ahead of their turn; %d datagrams lost in the outage\n",
           during ? "during" : "after", ackMs, sinceOutageEnd, ahead, RelayFates("outage"));
    EXPECT_TRUE(taken) << peer_->Dump();
    ASSERT_GE(ackMs, 0) << "no ACK of the HANGUP";
    EXPECT_GT(RelayFates("outage"), 100);
    // After the outage: at once; during it: on the next retransmission
    // after the path is back (timers back off up to 3 s).
    EXPECT_LT(sinceOutageEnd, during ? 4.0 : 2.0);
}

INSTANTIATE_TEST_SUITE_P(When, OutageTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "During" : "After"; });

// An orderly engine shut-down (a test phone that exits right after hanging
// up) waits about a second for its HANGUP to be acknowledged, sending it
// again meanwhile; it returns as soon as the ACK is in, and it does not wait
// longer for a server that is gone.
TEST_F(RecoveryTest, EngineShutdownGivesThePendingHangupASecond) {
    struct Case {
        const char* name;
        std::vector<std::string> relay;
        bool server_gone;
        bool taken;
        int min_ms, max_ms;
    } cases[] = {
        {"clean path", {}, false, true, 0, 300},
        {"first HANGUP lost", {"--drop-match", "c2s:IAX:HANGUP:1"}, false, true, 5, 800},
        {"server gone", {}, true, false, 900, 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> relayArgs = {"--seed", "1"};
        relayArgs.insert(relayArgs.end(), c.relay.begin(), c.relay.end());
        peer_ = StartPeer("call-in", {"auth=0", "server=1", "end=client-hangup"});
        ASSERT_TRUE(peer_);
        relay_ = StartRelay(peer_->hostport(), relayArgs);
        ASSERT_TRUE(relay_);
        ASSERT_EQ(voip_engine_init(VOIP_AUDIO_MODE_FILE, 1), 0);
        std::string dial = "alice@127.0.0.1:" + std::to_string(relay_->port()) + "/100";
        voip_call_handle h = voip_call_dial(dial.c_str(), nullptr, 0);
        voip_call_appearance* call = nullptr;
        for (int i = 0; i < 500; i++) {
            voip_process_step();
            call = voip_call_lookup(h);
            if (call && (call->state & STATE_COMPLETE)) break;
            voip_sleep_tick();
        }
        ASSERT_TRUE(call && (call->state & STATE_COMPLETE)) << peer_->Dump();
        if (c.server_gone) peer_->Kill();
        const int64_t t0 = NowUs();
        voip_engine_shutdown();
        const int ms = static_cast<int>((NowUs() - t0) / 1000);
        printf("engine shut-down, %s: returned after %d ms\n", c.name, ms);
        EXPECT_GE(ms, c.min_ms);
        EXPECT_LE(ms, c.max_ms);
        if (c.taken) {
            ExpectPeerSucceeded(*peer_);
            int ahead = 0;
            bool taken = false;
            ServerHangups(&ahead, &taken);
            EXPECT_TRUE(taken) << peer_->Dump();
            EXPECT_EQ(iax_session_count(), 0) << "ended by the ACK";
        }
        relay_->Kill();
        peer_.reset();
        relay_.reset();
    }
}

// The same through the engine interface: a call dialled and hung up with
// the engine's own operations, its processing pass driving the layer, under
// 20 % loss each way; the HANGUP reaches the server and its ACK ends the session.
TEST_F(RecoveryTest, EngineHangupUnderLossReachesTheServer) {
    peer_ = StartPeer("call-in", With(kServer, {"dtmf_in=123", "linger_ms=6500"}), false, 60);
    ASSERT_TRUE(peer_);
    relay_ = StartRelay(peer_->hostport(), {"--seed", "3", "--loss", "20", "--timeout", "60"});
    ASSERT_TRUE(relay_);
    ASSERT_EQ(voip_engine_init(VOIP_AUDIO_MODE_FILE, 1), 0);
    std::string dial = "alice@127.0.0.1:" + std::to_string(relay_->port()) + "/100";
    voip_call_handle h = voip_call_dial(dial.c_str(), nullptr, 0);
    auto pumpUntil = [](const std::function<bool()>& done, int ms) {
        for (int64_t end = NowUs() + ms * 1000LL; NowUs() < end && !done();) {
            voip_process_step();
            voip_sleep_tick();
        }
        return done();
    };
    ASSERT_TRUE(pumpUntil([&] {
        voip_call_appearance* c = voip_call_lookup(h);
        return c && (c->state & STATE_COMPLETE);
    }, 20000)) << peer_->Dump();
    voip_call_select(0);
    for (char d : std::string("123")) {
        voip_dtmf_send(d);
        pumpUntil([] { return false; }, 300);
    }
    const int64_t t0 = NowUs();
    voip_call_hangup(h);
    ASSERT_TRUE(pumpUntil([] { return iax_session_count() == 0; }, 12000)) << RelayHangupTrace();
    printf("engine interface, 20 %% loss: HANGUP acknowledged after %d ms\n",
           static_cast<int>((NowUs() - t0) / 1000));
    ExpectPeerSucceeded(*peer_, 40000);
    int ahead = 0;
    bool taken = false;
    ServerHangups(&ahead, &taken);
    EXPECT_TRUE(taken) << peer_->Dump();
    voip_engine_shutdown();
}

}  // namespace
}  // namespace iaxpeer
