// A scripted IAX2 server on a loopback UDP socket for the engine tests. It
// speaks the wire format on its own (headers, elements, sequence numbers and
// ACKs), so the engine's frames are checked by code that shares nothing with
// the engine's IAX2 layer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace enginetest {

enum { kIax = 6, kControl = 4, kDtmf = 1, kVoice = 2, kText = 7, kHtml = 9 };
enum {
    kNew = 1, kPing = 2, kPong = 3, kAck = 4, kHangup = 5, kReject = 6, kAccept = 7,
    kInval = 10, kLagrq = 11, kLagrp = 12, kRegreq = 13, kRegack = 15, kRegrej = 16, kVnak = 18,
    kTxcnt = 23, kTxready = 25, kTxrel = 26, kPoke = 30,
};
enum { kRinging = 3, kAnswer = 4, kBusy = 5, kCongestion = 8 };
enum {
    kIeCalledNumber = 1, kIeCallingNumber = 2, kIeCallingName = 4, kIeCalledContext = 5,
    kIeUsername = 6, kIePassword = 7, kIeCapability = 8, kIeFormat = 9, kIeVersion = 11,
    kIeRefresh = 19, kIeCallno = 21, kIeCause = 22, kIeMsgCount = 24, kIeTransferid = 27,
};

struct Frame {
    uint16_t scall = 0, dcall = 0;
    bool retrans = false;
    uint32_t ts = 0;
    uint8_t oseq = 0, iseq = 0;
    int type = 0;
    int subclass = 0;
    std::vector<uint8_t> payload;
    std::map<int, std::string> ies;  // raw element bytes by id

    bool Is(int t, int s) const { return type == t && subclass == s; }
    bool Has(int ie) const { return ies.count(ie) != 0; }
    std::string Text(int ie) const { auto it = ies.find(ie); return it == ies.end() ? "" : it->second; }
    uint32_t Number(int ie) const {
        uint32_t v = 0;
        for (unsigned char c : Text(ie)) v = (v << 8) | c;
        return v;
    }
};

// One side of a call or registration as the server sees it.
struct Dialog {
    uint16_t mine = 0;
    uint16_t theirs = 0;
    uint8_t oseq = 0;
    uint8_t iseq = 0;
};

struct Ies {
    std::vector<uint8_t> bytes;
    Ies& Str(int id, const std::string& s) {
        bytes.push_back(static_cast<uint8_t>(id));
        bytes.push_back(static_cast<uint8_t>(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    Ies& U32(int id, uint32_t v) {
        return Str(id, std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)});
    }
    Ies& U16(int id, uint16_t v) { return Str(id, std::string{char(v >> 8), char(v)}); }
};

inline int Uncompress(uint8_t c) { return (c & 0x80) ? (1 << (c & 0x1f)) : c; }
inline uint8_t Compress(int v) {
    if (v < 0x80) return static_cast<uint8_t>(v);
    int bit = 0;
    while ((1 << bit) != v) ++bit;
    return static_cast<uint8_t>(0x80 | bit);
}

class FakeServer {
public:
    FakeServer() {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t n = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port_ = ntohs(a.sin_port);
        start_ = std::chrono::steady_clock::now();
    }
    ~FakeServer() { close(fd_); }
    int port() const { return port_; }
    void set_engine_port(int port) {
        engine_ = sockaddr_in{};
        engine_.sin_family = AF_INET;
        engine_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        engine_.sin_port = htons(static_cast<uint16_t>(port));
    }
    // Runs between polls of the socket (the engine's servicing).
    void set_pump(std::function<void()> pump) { pump_ = std::move(pump); }

    // Reads every waiting datagram: ACKs full frames and files the others.
    void Poll() {
        uint8_t buf[4096];
        for (;;) {
            sockaddr_in from{};
            socklen_t n = sizeof from;
            ssize_t len = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &n);
            if (len < 0) return;
            if (len >= 4 && !(buf[0] & 0x80)) voice_at_.push_back(ArrivalUs());
            if (len < 12 || !(buf[0] & 0x80)) continue;  // mini frames: voice only
            Frame f;
            f.scall = ((buf[0] << 8) | buf[1]) & 0x7fff;
            f.retrans = buf[2] & 0x80;
            f.dcall = ((buf[2] << 8) | buf[3]) & 0x7fff;
            f.ts = (uint32_t(buf[4]) << 24) | (buf[5] << 16) | (buf[6] << 8) | buf[7];
            f.oseq = buf[8];
            f.iseq = buf[9];
            f.type = buf[10];
            f.subclass = Uncompress(buf[11]);
            f.payload.assign(buf + 12, buf + len);
            if (f.type == kIax) {
                for (size_t i = 0; i + 2 <= f.payload.size();) {
                    const size_t l = f.payload[i + 1];
                    if (i + 2 + l > f.payload.size()) break;
                    f.ies[f.payload[i]] =
                        std::string(f.payload.begin() + i + 2, f.payload.begin() + i + 2 + l);
                    i += 2 + l;
                }
            }
            if (f.type == kVoice) voice_at_.push_back(ArrivalUs());
            engine_ = from;
            if (f.dcall != 0 && lost_.count(f.dcall)) {
                // A call the server no longer knows: its answer is INVAL.
                if (!(f.type == kIax && (f.subclass == kAck || f.subclass == kInval))) SendInval(f);
                continue;
            }
            Dialog& d = DialogFor(f);
            if (f.type == kIax && (f.subclass == kAck || f.subclass == kVnak)) continue;
            if (f.oseq != d.iseq) {
                // Already seen (a retransmission): only acknowledge again.
                SendAck(d, f);
                continue;
            }
            d.iseq++;
            SendAck(d, f);
            all_.push_back(f);
            inbox_.push_back(f);
        }
    }

    // Pumps until a frame of this type and subclass arrives (others stay).
    bool Wait(int type, int subclass, Frame* out, int timeout_ms = 3000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            if (pump_) pump_();
            Poll();
            for (size_t i = 0; i < inbox_.size(); ++i) {
                if (inbox_[i].Is(type, subclass)) {
                    if (out) *out = inbox_[i];
                    inbox_.erase(inbox_.begin() + i);
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Pumps for a while so that answers in flight arrive.
    void Settle(int ms = 60) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (pump_) pump_();
            Poll();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // The dialog a received frame belongs to (made for a first frame).
    Dialog& DialogFor(const Frame& f) {
        if (f.dcall != 0 && dialogs_.count(f.dcall)) {
            Dialog& d = dialogs_[f.dcall];
            if (d.theirs == 0) d.theirs = f.scall;
            return d;
        }
        // A first frame (to call number 0, sequence 0, sent once) opens a
        // dialog even when its call number was used before: the engine
        // reuses the number of a session it has ended.
        const bool first = f.dcall == 0 && f.oseq == 0 && !f.retrans;
        for (auto& kv : dialogs_)
            if (!first && kv.second.theirs == f.scall) return kv.second;
        Dialog d;
        d.mine = next_call_++;
        d.theirs = f.scall;
        return dialogs_[d.mine] = d;
    }
    // The dialog of a frame the server has already received: the newest with
    // its call number (a first frame seen again opens none).
    Dialog& DialogOf(const Frame& f) {
        if (f.dcall != 0 && dialogs_.count(f.dcall)) return DialogFor(f);
        Dialog* newest = nullptr;
        for (auto& kv : dialogs_)  // in the order they were opened
            if (kv.second.theirs == f.scall) newest = &kv.second;
        return newest ? *newest : DialogFor(f);
    }

    // A call the server starts: the engine learns our call number from it.
    Dialog& NewDialog() {
        Dialog d;
        d.mine = next_call_++;
        return dialogs_[d.mine] = d;
    }

    void Send(Dialog& d, int type, int subclass, const std::vector<uint8_t>& payload = {}) {
        const uint32_t ts = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start_).count()) + 3;
        SendAt(d, type, subclass, payload, ts);
    }
    // With a timestamp of the test's choosing (a PONG echoing the engine's).
    void SendAt(Dialog& d, int type, int subclass, const std::vector<uint8_t>& payload, uint32_t ts) {
        uint8_t buf[4096];
        buf[0] = static_cast<uint8_t>(0x80 | (d.mine >> 8));
        buf[1] = static_cast<uint8_t>(d.mine);
        buf[2] = static_cast<uint8_t>(d.theirs >> 8);
        buf[3] = static_cast<uint8_t>(d.theirs);
        buf[4] = uint8_t(ts >> 24); buf[5] = uint8_t(ts >> 16); buf[6] = uint8_t(ts >> 8); buf[7] = uint8_t(ts);
        buf[8] = d.oseq;
        buf[9] = d.iseq;
        buf[10] = static_cast<uint8_t>(type);
        buf[11] = Compress(subclass);
        if (!payload.empty()) memcpy(buf + 12, payload.data(), payload.size());
        sendto(fd_, buf, 12 + payload.size(), 0, reinterpret_cast<sockaddr*>(&engine_), sizeof engine_);
        if (!(type == kIax && (subclass == kAck || subclass == kVnak))) d.oseq++;
    }
    void SendIax(Dialog& d, int subclass, const Ies& ies = Ies()) { Send(d, kIax, subclass, ies.bytes); }
    // Voice as a mini frame: unreliable, so a lost one costs only itself.
    void SendMini(const Dialog& d, const std::vector<uint8_t>& payload) {
        uint8_t buf[4096];
        const uint32_t ts = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - start_).count()) + 3;
        buf[0] = static_cast<uint8_t>((d.mine >> 8) & 0x7f);
        buf[1] = static_cast<uint8_t>(d.mine);
        buf[2] = uint8_t(ts >> 8);
        buf[3] = uint8_t(ts);
        if (!payload.empty()) memcpy(buf + 4, payload.data(), payload.size());
        sendto(fd_, buf, 4 + payload.size(), 0, reinterpret_cast<sockaddr*>(&engine_), sizeof engine_);
    }
    void SendText(Dialog& d, int type, int subclass, const std::string& s) {
        Send(d, type, subclass, std::vector<uint8_t>(s.begin(), s.end()));
    }

    // The server loses the call (a restart, say): it answers the engine's
    // frames of that call with INVAL from now on.
    void Lose(const Dialog& d) { lost_.insert(d.mine); }
    // When the first of those INVALs went out (none yet: the epoch).
    std::chrono::steady_clock::time_point first_inval() const { return first_inval_; }

    // When each of the engine's voice frames (mini or full) arrived, in µs of
    // the kernel's receive time stamps (so a late poll does not count).
    const std::vector<int64_t>& voice_times() const { return voice_at_; }
    // The server's socket (datagrams sent on it come from the server's
    // address and port) and the engine's address.
    int fd() const { return fd_; }
    const sockaddr_in& engine() const { return engine_; }

    // Drops the frames not yet waited for.
    void Forget() { Poll(); inbox_.clear(); }

    // Every non-ACK frame received, in order.
    const std::vector<Frame>& all() const { return all_; }
    int Count(int type, int subclass) const {
        int n = 0;
        for (const Frame& f : all_) n += f.Is(type, subclass);
        return n;
    }

private:
    void SendAck(Dialog& d, const Frame& f) {
        uint8_t buf[12];
        buf[0] = static_cast<uint8_t>(0x80 | (d.mine >> 8));
        buf[1] = static_cast<uint8_t>(d.mine);
        buf[2] = static_cast<uint8_t>(f.scall >> 8);
        buf[3] = static_cast<uint8_t>(f.scall);
        buf[4] = uint8_t(f.ts >> 24); buf[5] = uint8_t(f.ts >> 16); buf[6] = uint8_t(f.ts >> 8); buf[7] = uint8_t(f.ts);
        buf[8] = d.oseq;
        buf[9] = d.iseq;
        buf[10] = kIax;
        buf[11] = kAck;
        sendto(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&engine_), sizeof engine_);
    }

    // Receive time of the datagram just read.
    int64_t ArrivalUs() const {
        timeval tv{};
        if (ioctl(fd_, SIOCGSTAMP, &tv) != 0) gettimeofday(&tv, nullptr);
        return int64_t(tv.tv_sec) * 1000000 + tv.tv_usec;
    }

    // As a server sends it for a call it keeps no state for: from the call
    // number the frame was sent to, timestamp 0, both sequence numbers 0.
    void SendInval(const Frame& f) {
        uint8_t buf[12] = {};
        buf[0] = static_cast<uint8_t>(0x80 | (f.dcall >> 8));
        buf[1] = static_cast<uint8_t>(f.dcall);
        buf[2] = static_cast<uint8_t>(f.scall >> 8);
        buf[3] = static_cast<uint8_t>(f.scall);
        buf[10] = kIax;
        buf[11] = kInval;
        if (first_inval_ == std::chrono::steady_clock::time_point()) first_inval_ = std::chrono::steady_clock::now();
        sendto(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&engine_), sizeof engine_);
    }

    int fd_ = -1;
    int port_ = 0;
    sockaddr_in engine_{};
    std::chrono::steady_clock::time_point start_;
    std::function<void()> pump_;
    std::map<uint16_t, Dialog> dialogs_;
    uint16_t next_call_ = 100;
    std::vector<Frame> all_;
    std::vector<Frame> inbox_;
    std::set<uint16_t> lost_;
    std::chrono::steady_clock::time_point first_inval_{};
    std::vector<int64_t> voice_at_;
};

}  // namespace enginetest
