// Calls through the seeded impairment relay (loss, duplication, reordering,
// delay) and one whole call captured with tshark.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/engine/iax2/peer_fixture.h"

namespace iaxpeer {
namespace {

class RelayTest : public PeerTest {
protected:
    // Dials the server through a relay started with `relayArgs`.
    bool DialThroughRelay(const std::vector<std::string>& peerOpts, const std::vector<std::string>& relayArgs,
                          iax_session_record** out) {
        peer_ = StartPeer("call-in", peerOpts);
        if (!peer_) return false;
        relay_ = StartRelay(peer_->hostport(), relayArgs);
        if (!relay_) return false;
        iax_session_record* s = NewSession();
        std::string dial = "alice:s3cret@127.0.0.1:" + std::to_string(relay_->port()) + "/100";
        if (iax_dial_new(s, "1", "A", dial.c_str(), nullptr, 0, kUlaw, kUlaw | kGsm) < 0) return false;
        *out = s;
        return true;
    }
    std::vector<Json> RelayRecords(const std::string& dir, const std::string& type, const std::string& sub) {
        std::vector<Json> out;
        for (auto& r : relay_->Log())
            if (r["dir"].str() == dir && r["type"].str() == type && r["sub"].str() == sub) out.push_back(r);
        return out;
    }
    size_t Count(int kind) { return pump_.OfKind(kind).size(); }

    std::unique_ptr<Peer> peer_;
    std::unique_ptr<Relay> relay_;
};

// The first two NEWs are lost: the third transmission gets through, on the
// retransmission timers (2 x rtt = 100 ms, then x4 = 400 ms), with the R bit.
TEST_F(RelayTest, LostNewIsRetriedOnTheRetransmissionTimers) {
    iax_session_record* s = nullptr;
    ASSERT_TRUE(DialThroughRelay({"auth=0", "end=client-hangup"},
                                 {"--seed", "1", "--drop-match", "c2s:IAX:NEW:2"}, &s));
    ASSERT_NE(pump_.WaitKind(iax_ev_answer, 5000, s), nullptr) << pump_.Describe() << peer_->Dump();
    ASSERT_GE(iax_send_hangup(s, "Dumped Call"), 0);
    ExpectPeerSucceeded(*peer_);
    auto news = RelayRecords("c2s", "IAX", "NEW");
    ASSERT_EQ(news.size(), 3u);
    EXPECT_EQ(news[0]["fate"].str(), "drop");
    EXPECT_EQ(news[1]["fate"].str(), "drop");
    EXPECT_EQ(news[2]["fate"].str(), "pass");
    EXPECT_FALSE(news[0]["r"].truthy());
    EXPECT_TRUE(news[1]["r"].truthy());
    EXPECT_TRUE(news[2]["r"].truthy());
    // first timeout 2 x rtt, then four times as long (the next would be 1.6 s)
    EXPECT_NEAR(news[1]["t"].number - news[0]["t"].number, 0.1, 0.06);
    EXPECT_NEAR(news[2]["t"].number - news[1]["t"].number, 0.4, 0.12);
    EXPECT_EQ(Count(iax_ev_accept), 1u);
}

// The server's ACCEPT is lost once: the server sends it again and the layer
// reports exactly one accept, before the ringing and the answer.
TEST_F(RelayTest, LostAcceptRetransmittedByTheServerGivesOneAccept) {
    iax_session_record* s = nullptr;
    ASSERT_TRUE(DialThroughRelay({"auth=0", "end=client-hangup"},
                                 {"--seed", "1", "--drop-match", "s2c:IAX:ACCEPT:1"}, &s));
    ASSERT_NE(pump_.WaitKind(iax_ev_answer, 6000, s), nullptr) << pump_.Describe() << peer_->Dump();
    ASSERT_GE(iax_send_hangup(s, "Dumped Call"), 0);
    ExpectPeerSucceeded(*peer_);
    EXPECT_EQ(pump_.Kinds(), std::vector<int>({iax_ev_accept, iax_ev_ringing, iax_ev_answer}));
}

// Every frame from the server arrives twice: the copies are acknowledged
// and dropped, so every event comes once.
TEST_F(RelayTest, DuplicatedFramesGiveEachEventOnce) {
    iax_session_record* s = nullptr;
    ASSERT_TRUE(DialThroughRelay({"user=alice", "secret=s3cret", "dtmf_out=42", "text=hi",
                                  "end=server-hangup"},
                                 {"--seed", "5", "--dup", "100", "--dirs", "s2c"}, &s));
    ASSERT_NE(pump_.WaitKind(iax_ev_hangup, 8000, s), nullptr) << pump_.Describe() << peer_->Dump();
    ExpectPeerSucceeded(*peer_);
    EXPECT_EQ(pump_.Kinds(), std::vector<int>({iax_ev_accept, iax_ev_ringing, iax_ev_answer, iax_ev_dtmf,
                                               iax_ev_dtmf, iax_ev_text, iax_ev_hangup}));
    auto dtmf = pump_.OfKind(iax_ev_dtmf);
    ASSERT_EQ(dtmf.size(), 2u);
    EXPECT_EQ(dtmf[0].subclass, '4');
    EXPECT_EQ(dtmf[1].subclass, '2');
    // one AUTHREP although the AUTHREQ came twice
    EXPECT_EQ(FirstSends(peer_->Frames("rx", "IAX", "AUTHREP")).size(), 1u) << peer_->Dump();
}

// Frames from the server swapped in pairs: a frame ahead of its turn is
// dropped (and answered with VNAK), the retransmission then comes in order.
TEST_F(RelayTest, ReorderedFramesAreDeliveredInOrder) {
    iax_session_record* s = nullptr;
    ASSERT_TRUE(DialThroughRelay({"auth=0", "dtmf_out=123", "end=server-hangup"},
                                 {"--seed", "9", "--reorder", "100", "--dirs", "s2c"}, &s));
    ASSERT_NE(pump_.WaitKind(iax_ev_hangup, 10000, s), nullptr) << pump_.Describe() << peer_->Dump();
    ExpectPeerSucceeded(*peer_);
    EXPECT_EQ(pump_.Kinds(), std::vector<int>({iax_ev_accept, iax_ev_ringing, iax_ev_answer, iax_ev_dtmf,
                                               iax_ev_dtmf, iax_ev_dtmf, iax_ev_hangup}));
    std::string digits;
    for (auto& e : pump_.OfKind(iax_ev_dtmf)) digits.push_back(static_cast<char>(e.subclass));
    EXPECT_EQ(digits, "123");
    bool held = false;
    for (auto& r : relay_->Log()) held = held || r["fate"].str() == "held";
    EXPECT_TRUE(held);
    EXPECT_FALSE(peer_->Frames("rx", "IAX", "VNAK").empty()) << "a frame ahead of its turn asks for a resend";
}

// The client's HANGUP is lost: it is sent again on the timers until the
// server acknowledges it, and the session ends after that acknowledgement.
TEST_F(RelayTest, LostHangupIsSentAgainUntilAcknowledged) {
    iax_session_record* s = nullptr;
    ASSERT_TRUE(DialThroughRelay({"auth=0", "end=client-hangup"},
                                 {"--seed", "3", "--drop-match", "c2s:IAX:HANGUP:1"}, &s));
    ASSERT_NE(pump_.WaitKind(iax_ev_answer, 5000, s), nullptr) << pump_.Describe() << peer_->Dump();
    ASSERT_GE(iax_send_hangup(s, "Dumped Call"), 0);
    EXPECT_FALSE(iax_session_in_list(s)) << "a hung-up call takes no more frames from the engine";
    ExpectPeerSucceeded(*peer_);
    auto hup = RelayRecords("c2s", "IAX", "HANGUP");
    ASSERT_EQ(hup.size(), 2u) << "sent again once, then acknowledged";
    EXPECT_EQ(hup[0]["fate"].str(), "drop");
    EXPECT_EQ(hup[1]["fate"].str(), "pass");
    EXPECT_TRUE(hup[1]["r"].truthy());
    EXPECT_NEAR(hup[1]["t"].number - hup[0]["t"].number, 0.1, 0.06);
    pump_.RunFor(200);
    EXPECT_EQ(iax_session_count(), 0) << "the session ends once its HANGUP is acknowledged";
}

// 50 ms each way: the PONGs of the layer's PINGs move the smoothed rtt from
// 50 ms toward the 100 ms round trip: (2 x 50 + 100) / 3 = 66, then 77.
TEST_F(RelayTest, RoundTripTimeIsMeasuredFromPong) {
    iax_session_record* s = nullptr;
    ASSERT_TRUE(DialThroughRelay({"auth=0", "end=client-hangup", "hangup_wait=15"},
                                 {"--seed", "2", "--delay", "50"}, &s));
    std::vector<int> rtts;
    pump_.on_event = [&](const Ev& e) {
        if (e.kind == iax_ev_pong && e.session == s) {
            int rtt = 0;
            iax_netstat l{}, r{};
            if (iax_session_netstats_get(s, &rtt, &l, &r) == 0) rtts.push_back(rtt);
        }
    };
    ASSERT_NE(pump_.WaitFor([&](const Ev&) { return rtts.size() >= 2; }, 9000), nullptr)
        << pump_.Describe() << peer_->Dump();
    pump_.on_event = nullptr;
    EXPECT_GE(rtts[0], 66);
    EXPECT_LE(rtts[0], 76);
    EXPECT_GE(rtts[1], 77);
    EXPECT_LE(rtts[1], 90);
    ASSERT_GE(iax_send_hangup(s, "Dumped Call"), 0);
    ExpectPeerSucceeded(*peer_);
}

// Seeded loss, jitter, reordering and duplication both ways: the call still
// runs through in order and ends at both sides.
TEST_F(RelayTest, CallSurvivesSeededImpairment) {
    iax_session_record* s = nullptr;
    ASSERT_TRUE(DialThroughRelay({"user=alice", "secret=s3cret", "voice=25", "dtmf_in=9", "dtmf_out=8",
                                  "end=server-hangup"},
                                 {"--seed", "7", "--loss", "10", "--jitter", "30", "--reorder", "10",
                                  "--dup", "5"}, &s));
    ASSERT_NE(pump_.WaitKind(iax_ev_answer, 15000, s), nullptr) << pump_.Describe() << peer_->Dump();
    // enough voice that a full frame and some mini frames get through the loss
    for (int i = 0; i < 40; i++) SendVoice(s, 1);
    ASSERT_GE(iax_send_dtmf_digit(s, '9'), 0);
    ASSERT_NE(pump_.WaitKind(iax_ev_hangup, 25000, s), nullptr) << pump_.Describe() << peer_->Dump();
    ExpectPeerSucceeded(*peer_, 30000);
    EXPECT_EQ(pump_.Kinds(), std::vector<int>({iax_ev_accept, iax_ev_ringing, iax_ev_answer, iax_ev_dtmf,
                                               iax_ev_hangup}));
    EXPECT_GT(Count(iax_ev_voice), 5u);
}

// ------------------------------------------------------------------ tshark

bool HaveTshark() { return access("/usr/bin/tshark", X_OK) == 0; }

TEST_F(PeerTest, WholeCallDecodesWithoutMalformedPackets) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark not installed";
    auto peer = StartPeer("call-in", {"user=alice", "secret=s3cret", "voice=10", "dtmf_in=1",
                                      "dtmf_out=2", "text=hi", "url=http://example.test/", "ping=1",
                                      "lagrq=1", "end=client-hangup"});
    ASSERT_TRUE(peer);
    std::string pcap = dir_.file("call.pcap"), err = dir_.file("tshark.err");
    pid_t ts = fork();
    ASSERT_GE(ts, 0);
    if (ts == 0) {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        dup2(fd, 2);
        execl("/usr/bin/tshark", "tshark", "-i", "lo", "-f", ("udp port " + std::to_string(peer->port())).c_str(),
              "-a", "duration:40", "-w", pcap.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    bool capturing = false;
    for (int i = 0; i < 1000 && !capturing; i++) {
        capturing = zvtest::ReadFile(err).find("Capturing on") != std::string::npos;
        if (!capturing) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!capturing) {
        kill(ts, SIGKILL);
        waitpid(ts, nullptr, 0);
        std::string why = zvtest::ReadFile(err);
        if (why.find("ermission") != std::string::npos) GTEST_SKIP() << "no capture rights: " << why;
        FAIL() << "tshark did not start: " << why;
    }
    // "Capturing on" comes a moment before the capture filter is in place
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    iax_session_record* s = NewSession();
    ASSERT_GE(iax_dial_new(s, "5551234", "Alice", ("alice:s3cret@" + peer->hostport() + "/100").c_str(),
                           nullptr, 0, kUlaw, kUlaw | kGsm | kSpeex), 0);
    ASSERT_NE(pump_.WaitKind(iax_ev_answer, 5000, s), nullptr) << peer->Dump();
    SendVoice(s, 10);
    ASSERT_GE(iax_send_dtmf_digit(s, '1'), 0);
    ASSERT_NE(pump_.WaitKind(iax_ev_url, 5000, s), nullptr) << pump_.Describe();
    pump_.RunFor(300);
    ASSERT_GE(iax_send_hangup(s, "Dumped Call"), 0);
    ExpectPeerSucceeded(*peer);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(ts, SIGINT);
    int st = 0;
    for (int i = 0; i < 500 && waitpid(ts, &st, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    kill(ts, SIGKILL);
    waitpid(ts, nullptr, WNOHANG);

    std::string decode = "udp.port==" + std::to_string(peer->port()) + ",iax2";
    auto verbose = zvtest::RunProcess({"/usr/bin/tshark", "-r", pcap, "-V", "-d", decode}, {}, 60);
    ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
    EXPECT_EQ(verbose.out.find("Malformed"), std::string::npos) << verbose.out.substr(0, 20000);
    auto fields = zvtest::RunProcess({"/usr/bin/tshark", "-r", pcap, "-d", decode, "-T", "fields", "-e",
                                      "iax2.packet_type", "-e", "iax2.iax.subclass", "-e", "ip.src"},
                                     {}, 60);
    ASSERT_EQ(fields.exitCode, 0) << fields.err;
    // the client's side of the call, as tshark reads it
    int mini = 0, full = 0;
    std::vector<int> cmds;
    std::istringstream in(fields.out);
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("127.0.0.1") == std::string::npos) continue;
        if (line.rfind("0\t", 0) == 0) mini++;
        if (line.rfind("1\t", 0) == 0) {
            full++;
            std::string sub = line.substr(2, line.find('\t', 2) - 2);
            if (!sub.empty()) cmds.push_back(std::stoi(sub));
        }
    }
    EXPECT_EQ(mini, 9) << fields.out;
    for (int want : {1, 9, 3, 12, 5}) {  // NEW AUTHREP PONG LAGRP HANGUP
        EXPECT_NE(std::find(cmds.begin(), cmds.end(), want), cmds.end()) << "command " << want << "\n"
                                                                          << fields.out;
    }
    EXPECT_GT(full, 10);
}

}  // namespace
}  // namespace iaxpeer
