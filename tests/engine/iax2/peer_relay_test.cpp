// Calls through the seeded impairment relay (loss, duplication, reordering,
// delay) and one whole call captured with tshark.
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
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
    // Upper bounds leave room for the relay and the peer being scheduled late.
    EXPECT_GE(rtts[0], 66);
    EXPECT_LE(rtts[0], 90);
    EXPECT_GE(rtts[1], 77);
    EXPECT_LE(rtts[1], 105);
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

// The relay itself: with the same seed and the same datagrams it decides
// every datagram's fate the same way, so a failing run can be replayed.
std::vector<std::string> RelayFates(zvtest::TempDir& dir, const std::string& seed, int* received) {
    int up = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7F000001);
    bind(up, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(up, reinterpret_cast<sockaddr*>(&a), &len);
    Relay relay(dir.file("relay-" + seed + ".log"));
    std::string err;
    if (!relay.Launch("127.0.0.1:" + std::to_string(ntohs(a.sin_port)),
                      {"--seed", seed, "--loss", "20", "--dup", "10", "--reorder", "10", "--jitter", "5",
                       "--timeout", "10"},
                      &err)) {
        ADD_FAILURE() << err;
        close(up);
        return {};
    }
    int c = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(0x7F000001);
    to.sin_port = htons(static_cast<uint16_t>(relay.port()));
    for (int n = 0; n < 200; n++) {
        unsigned char d[8] = {0, 1, static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
        sendto(c, d, sizeof d, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    *received = 0;
    int64_t end = NowUs() + 1000000;
    while (NowUs() < end) {
        pollfd p{up, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            unsigned char d[64];
            if (recv(up, d, sizeof d, 0) > 0) ++*received;
        }
    }
    close(c);
    close(up);
    relay.Kill();
    std::vector<std::string> fates;
    for (auto& r : relay.Log())
        if (r["dir"].str() == "c2s") fates.push_back(r["fate"].str() + (r["dup"].truthy() ? "+dup" : ""));
    return fates;
}

TEST(RelayReplay, SameSeedSameFates) {
    zvtest::TempDir dir;
    int got1 = 0, got2 = 0, got3 = 0;
    auto first = RelayFates(dir, "7", &got1);
    auto again = RelayFates(dir, "7", &got2);
    auto other = RelayFates(dir, "8", &got3);
    ASSERT_EQ(first.size(), 200u);
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    EXPECT_EQ(got1, got2);
    // every datagram not lost arrives, duplicates twice
    int want = 0;
    for (auto& f : first) want += (f.rfind("loss", 0) == 0 ? 0 : 1) + (f.find("+dup") != std::string::npos ? 1 : 0);
    EXPECT_EQ(got1, want);
    int lost = static_cast<int>(std::count(first.begin(), first.end(), "loss"));
    EXPECT_GT(lost, 20);  // about 20 % of 200
    EXPECT_LT(lost, 60);
}

// ------------------------------------------------------------------ tshark

bool HaveTshark() { return access("/usr/bin/tshark", X_OK) == 0; }

// A live tshark capture on lo of some UDP ports, stopped by its PID.
class Capture {
public:
    Capture(const std::string& pcap, const std::string& errFile, std::vector<int> ports)
        : pcap_(pcap), err_(errFile), ports_(std::move(ports)) {}
    ~Capture() { Stop(); }

    // "" when capturing, else why not (a text starting with "skip:" when tshark cannot capture here).
    std::string Start() {
        std::string filter;
        for (int p : ports_) filter += (filter.empty() ? "" : " or ") + std::string("udp port ") + std::to_string(p);
        pid_ = fork();
        if (pid_ < 0) return "fork failed";
        if (pid_ == 0) {
            int fd = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            execl("/usr/bin/tshark", "tshark", "-i", "lo", "-f", filter.c_str(), "-a", "duration:60", "-w",
                  pcap_.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 1000; i++) {
            if (zvtest::ReadFile(err_).find("Capturing on") != std::string::npos) {
                // "Capturing on" comes a moment before the capture filter is in place
                std::this_thread::sleep_for(std::chrono::milliseconds(500));
                return "";
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        Stop();
        std::string why = zvtest::ReadFile(err_);
        return (why.find("ermission") != std::string::npos ? "skip: " : "") + why;
    }

    void Stop() {
        if (pid_ <= 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the last frames
        kill(pid_, SIGINT);
        int st = 0;
        for (int i = 0; i < 500 && waitpid(pid_, &st, WNOHANG) == 0; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waitpid(pid_, &st, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
        pid_ = -1;
    }

    // tshark -r on the capture, every captured port decoded as IAX2.
    zvtest::ProcessResult Read(const std::vector<std::string>& extra) const {
        std::vector<std::string> argv = {"/usr/bin/tshark", "-r", pcap_};
        for (int p : ports_) {
            argv.push_back("-d");
            argv.push_back("udp.port==" + std::to_string(p) + ",iax2");
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        return zvtest::RunProcess(argv, {}, 60);
    }

private:
    std::string pcap_, err_;
    std::vector<int> ports_;
    pid_t pid_ = -1;
};

#define START_CAPTURE(cap)                                           \
    do {                                                             \
        std::string why_ = (cap).Start();                            \
        if (why_.rfind("skip:", 0) == 0) GTEST_SKIP() << why_;       \
        ASSERT_EQ(why_, "") << "tshark did not start";               \
    } while (0)

TEST_F(PeerTest, WholeCallDecodesWithoutMalformedPackets) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark not installed";
    auto peer = StartPeer("call-in", {"user=alice", "secret=s3cret", "voice=10", "dtmf_in=1",
                                      "dtmf_out=2", "text=hi", "url=http://example.test/", "ping=1",
                                      "lagrq=1", "end=client-hangup"});
    ASSERT_TRUE(peer);
    Capture cap(dir_.file("call.pcap"), dir_.file("tshark.err"), {peer->port()});
    START_CAPTURE(cap);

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
    cap.Stop();

    auto verbose = cap.Read({"-V"});
    ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
    EXPECT_EQ(verbose.out.find("Malformed"), std::string::npos) << verbose.out.substr(0, 20000);
    auto fields = cap.Read({"-T", "fields", "-e", "iax2.packet_type", "-e", "iax2.iax.subclass", "-e", "ip.src"});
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

// A transfer as tshark reads it: every frame of both paths decodes, the
// TXREQ names the new peer, and the voice after TXREL goes there.
TEST_F(PeerTest, TransferDecodesWithoutMalformedPackets) {
    if (!HaveTshark()) GTEST_SKIP() << "tshark not installed";
    auto peer = StartPeer("transfer", {"voice=5", "transfer_id=777"}, true);
    ASSERT_TRUE(peer);
    Capture cap(dir_.file("transfer.pcap"), dir_.file("tshark.err"), {peer->port(), peer->port("alt")});
    START_CAPTURE(cap);
    iax_session_record* s = NewSession();
    ASSERT_GE(iax_dial_new(s, "1", "A", ("alice@" + peer->hostport() + "/200").c_str(), nullptr, 0, kUlaw,
                           kUlaw), 0);
    ASSERT_NE(pump_.WaitKind(iax_ev_answer, 5000, s), nullptr) << peer->Dump();
    const Ev* moved = nullptr;
    for (int i = 0; i < 400 && !moved; i++) {
        SendVoice(s, 1);
        moved = pump_.WaitKind(iax_ev_transfer, 0, s);
    }
    ASSERT_NE(moved, nullptr) << peer->Dump();
    for (int i = 0; i < 20; i++) SendVoice(s, 1);
    ASSERT_GE(iax_send_hangup(s, "Dumped Call"), 0);
    ExpectPeerSucceeded(*peer);
    cap.Stop();

    auto verbose = cap.Read({"-V"});
    ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
    EXPECT_EQ(verbose.out.find("Malformed"), std::string::npos) << verbose.out.substr(0, 20000);
    auto txreq = cap.Read({"-Y", "iax2.iax.subclass == 22", "-T", "fields", "-e", "iax2.iax.app_addr.sinaddr",
                           "-e", "iax2.iax.app_addr.sinport", "-e", "iax2.iax.transferid"});
    ASSERT_EQ(txreq.exitCode, 0) << txreq.err;
    EXPECT_EQ(txreq.out, "127.0.0.3\t" + std::to_string(peer->port("alt")) + "\t0x00000309\n");  // 777
    auto cmds = cap.Read({"-Y", "iax2.iax.subclass >= 23 && iax2.iax.subclass <= 26", "-T", "fields", "-e",
                          "iax2.iax.subclass", "-e", "ip.src", "-e", "ip.dst"});
    ASSERT_EQ(cmds.exitCode, 0) << cmds.err;
    // TXCNT and TXACC between us and the new peer, TXREADY to the server, TXREL from it
    for (const char* want : {"23\t127.0.0.1\t127.0.0.3", "24\t127.0.0.1\t127.0.0.3", "25\t127.0.0.1\t127.0.0.2",
                             "26\t127.0.0.2\t127.0.0.1"})
        EXPECT_NE(cmds.out.find(want), std::string::npos) << want << "\n" << cmds.out;
    auto voice_to_alt = cap.Read({"-Y", "ip.dst == 127.0.0.3 && iax2.packet_type == 1 && iax2.type == 2", "-T",
                                  "fields", "-e", "iax2.oseqno", "-e", "iax2.timestamp"});
    ASSERT_EQ(voice_to_alt.exitCode, 0);
    ASSERT_FALSE(voice_to_alt.out.empty()) << "no full voice frame to the new peer";
    EXPECT_EQ(voice_to_alt.out.substr(0, 2), "0\t") << voice_to_alt.out;
}

}  // namespace
}  // namespace iaxpeer
