// GoogleTest fixture for the protocol tests against the scripted peer: one
// IAX2 socket on 127.0.0.1 (a free port), the peer on 127.0.0.2 (and 127.0.0.3).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/iax2/iax_session.h"
#include "engine/iax2/iax_signal.h"
#include "tests/engine/iax2/peer_harness.h"
#include "tests/support/TestSupport.h"

namespace iaxpeer {

enum { kUlaw = 4, kGsm = 2, kAlaw = 8, kSpeex = 512 };

class PeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_jb_ = iax_use_jitterbuffer;
        iax_use_jitterbuffer = 0;
        port_ = iax_socket_init_at("127.0.0.1", 0);
        ASSERT_GT(port_, 0) << "no IAX2 socket";
    }

    void TearDown() override {
        for (auto* s : held_) iax_session_release(s);
        held_.clear();
        iax_shutdown();
        iax_use_jitterbuffer = saved_jb_;
    }

    // A new session the test keeps valid until TearDown.
    iax_session_record* NewSession() {
        iax_session_record* s = iax_session_new();
        if (s) Hold(s);
        return s;
    }
    void Hold(iax_session_record* s) {
        iax_session_hold(s);
        held_.push_back(s);
    }

    std::unique_ptr<Peer> StartPeer(const std::string& scenario, const std::vector<std::string>& opts,
                                    bool withAlt = false, int timeoutS = 30,
                                    const std::vector<std::string>& extra = {}) {
        auto p = std::make_unique<Peer>(dir_.file("peer" + std::to_string(++peers_) + ".log"));
        std::string err;
        if (!p->Launch(scenario, opts, port_, withAlt, timeoutS, &err, extra)) {
            ADD_FAILURE() << "peer did not start: " << err;
            return nullptr;
        }
        return p;
    }

    // Runs a JSON step script (see iax_peer.py run_script).
    std::unique_ptr<Peer> StartScript(const std::string& json, bool withAlt = false) {
        std::string path = dir_.file("script" + std::to_string(++peers_) + ".json");
        zvtest::WriteFile(path, json);
        return StartPeer("@" + path, {}, withAlt);
    }

    // Pumps until the peer has logged a record {"ev": ev}.
    bool WaitPeerRecord(const Peer& peer, const std::string& ev, int timeoutMs) {
        int64_t end = NowUs() + static_cast<int64_t>(timeoutMs) * 1000;
        while (NowUs() < end) {
            if (!peer.Records(ev).empty()) return true;
            pump_.RunFor(20);
        }
        return false;
    }

    std::unique_ptr<Relay> StartRelay(const std::string& upstream, const std::vector<std::string>& args) {
        auto r = std::make_unique<Relay>(dir_.file("relay" + std::to_string(++peers_) + ".log"));
        std::string err;
        if (!r->Launch(upstream, args, &err)) {
            ADD_FAILURE() << "relay did not start: " << err;
            return nullptr;
        }
        return r;
    }

    // Waits for the peer's own end and checks that its scenario ran through.
    void ExpectPeerSucceeded(Peer& peer, int timeoutMs = 30000) {
        int code = pump_.WaitScript(peer, timeoutMs);
        EXPECT_EQ(code, 0) << "peer scenario failed:\n" << peer.Dump();
    }

    // Sends n voice frames 20 ms apart (the pump runs in between).
    void SendVoice(iax_session_record* s, int n, int format = kUlaw, int size = 160) {
        for (int i = 0; i < n; i++) {
            std::vector<unsigned char> buf(static_cast<size_t>(size));
            for (int k = 0; k < size; k++) buf[static_cast<size_t>(k)] = static_cast<unsigned char>(0x40 + i + k);
            iax_send_voice_frame(s, format, buf.data(), size, 160);
            pump_.RunFor(20);
        }
    }

    std::string ServerAddr(const Peer& p, const std::string& sock = "main") const {
        return p.hostport(sock);
    }

    zvtest::TempDir dir_;
    EventPump pump_;
    int port_ = -1;
    int saved_jb_ = 1;
    int peers_ = 0;
    std::vector<iax_session_record*> held_;
};

// Frames of one direction whose "r" flag is clear (first transmissions).
inline std::vector<Json> FirstSends(const std::vector<Json>& frames) {
    std::vector<Json> out;
    for (auto& f : frames)
        if (!f["r"].truthy()) out.push_back(f);
    return out;
}

// The pattern iax_peer.py puts into voice frame n.
inline std::string PeerVoicePattern(int n, int size = 160) {
    std::string s;
    for (int k = 0; k < size; k++) s.push_back(static_cast<char>((n * 7 + k) & 0xFF));
    return s;
}

}  // namespace iaxpeer
