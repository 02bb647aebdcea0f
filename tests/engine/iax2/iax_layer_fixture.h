// Test fixture for the IAX2 layer: a fake clock, captured log lines, a record
// of every datagram the layer sends, and a scripted far end on a real UDP
// socket that builds and reads frames byte by byte.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/client/sjb.h"
#include "engine/client/voip_log.h"
#include "engine/iax2/iax_frame.h"
#include "engine/iax2/iax_ie.h"
#include "engine/iax2/iax_session.h"
#include "engine/iax2/iax_signal.h"

namespace iaxtest {

// ---------------------------------------------------------------------------
// Fake clock (microseconds); also drives the jitter buffers.

inline int64_t& ClockUs() {
    static int64_t now = 1000LL * 1000000;  // well away from 0
    return now;
}
inline int64_t FakeNow() { return ClockUs(); }
inline long FakeNowMs() { return static_cast<long>(ClockUs() / 1000); }
inline void Advance(int64_t ms) { ClockUs() += ms * 1000; }

// ---------------------------------------------------------------------------
// Log lines

inline std::vector<std::string>& Logs() {
    static std::vector<std::string> lines;
    return lines;
}
inline void LogSink(unsigned /*level*/, const char* format, va_list args) {
    char buf[4096];
    vsnprintf(buf, sizeof buf, format, args);
    Logs().push_back(buf);
}
inline bool Logged(const std::string& text) {
    for (const auto& l : Logs())
        if (l.find(text) != std::string::npos) return true;
    return false;
}
inline std::string AllLogs() {
    std::string all;
    for (const auto& l : Logs()) all += l;
    return all;
}

// ---------------------------------------------------------------------------
// Every datagram the layer sends, with the fake time it left.

struct Sent {
    int64_t at_ms;
    std::vector<unsigned char> bytes;
    sockaddr_in to;
};
inline std::vector<Sent>& SentLog() {
    static std::vector<Sent> sent;
    return sent;
}
// When set, sends fail with this errno instead of going out.
inline int& FailSendErrno() {
    static int e = 0;
    return e;
}
inline ssize_t RecordingSend(int fd, const void* data, size_t len, int flags, const sockaddr* to,
                             socklen_t tolen) {
    Sent s;
    s.at_ms = ClockUs() / 1000;
    s.bytes.assign(static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + len);
    memcpy(&s.to, to, sizeof s.to);
    SentLog().push_back(s);
    if (FailSendErrno()) {
        errno = FailSendErrno();
        return -1;
    }
    return ::sendto(fd, data, len, flags, to, tolen);
}

// Decoded view of a datagram.
struct Frame {
    bool full = false;
    iax_full_header h{};
    int sub = 0;
    uint16_t mini_callno = 0, mini_ts = 0;
    std::vector<unsigned char> payload;
    std::vector<unsigned char> iebuf;  // parsed copy (texts terminated in it)
    iax_ie_values ies{};
    bool ies_ok = false;
    sockaddr_in from{};

    bool Is(int type, int subclass) const { return full && h.type == type && sub == subclass; }
    bool IsIax(int subclass) const { return Is(IAX_FRAME_IAX, subclass); }
    std::string Text() const { return std::string(payload.begin(), payload.end()); }
};

inline Frame Decode(const unsigned char* p, size_t n) {
    Frame f;
    if (n >= 12 && (p[0] & 0x80)) {
        f.full = true;
        iax_full_header_read(p, static_cast<int>(n), &f.h);
        f.sub = static_cast<int>(iax_uncompress_subclass(f.h.csub));
        f.payload.assign(p + 12, p + n);
    } else if (n >= 4) {
        iax_mini_header mh{};
        iax_mini_header_read(p, static_cast<int>(n), &mh);
        f.mini_callno = mh.callno;
        f.mini_ts = mh.ts;
        f.payload.assign(p + 4, p + n);
    }
    if (f.full && f.h.type == IAX_FRAME_IAX) {
        f.iebuf = f.payload;
        f.iebuf.push_back(0);
        f.ies_ok = iax_ie_parse(&f.ies, f.iebuf.data(), static_cast<int>(f.payload.size())) == 0;
    }
    return f;
}
inline Frame Decode(const Sent& s) { return Decode(s.bytes.data(), s.bytes.size()); }

inline std::vector<unsigned char> Ies(const std::vector<std::pair<int, std::string>>& items) {
    iax_ie_buffer b{};
    for (const auto& it : items) iax_ie_add(&b, it.first, it.second.data(), static_cast<int>(it.second.size()));
    return std::vector<unsigned char>(b.data, b.data + b.length);
}
inline std::string Be32(uint32_t v) {
    unsigned char b[4];
    iax_put_be32(b, v);
    return std::string(reinterpret_cast<char*>(b), 4);
}
inline std::string Be16(uint16_t v) {
    unsigned char b[2];
    iax_put_be16(b, v);
    return std::string(reinterpret_cast<char*>(b), 2);
}

inline sockaddr_in Addr(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// ---------------------------------------------------------------------------
// A scripted far end: keeps its own call number and sequence numbers, and
// sends frames to the layer's socket.

class FarEnd {
public:
    explicit FarEnd(const char* ip = "127.0.0.1", uint16_t callno = 1000) : callno(callno) {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        addr = Addr(ip, 0);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ADD_FAILURE() << "bind " << ip;
        socklen_t l = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &l);
    }
    ~FarEnd() { close(fd_); }
    FarEnd(const FarEnd&) = delete;
    FarEnd& operator=(const FarEnd&) = delete;

    int port() const { return ntohs(addr.sin_port); }
    std::string host_port() const {
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
        return std::string(ip) + ":" + std::to_string(port());
    }

    void SendRaw(const std::vector<unsigned char>& bytes) const {
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }

    // A full frame; oseqno -1 takes (and advances) our own, iseqno -1 ours.
    std::vector<unsigned char> Full(int type, int subclass, const std::vector<unsigned char>& payload = {},
                                    uint32_t ts = 0, int oseq = -1, int iseq = -1, bool retrans = false) {
        iax_full_header h{};
        h.scallno = callno;
        h.dcallno = peer;
        h.retransmission = retrans;
        h.ts = ts ? ts : (ts_ += 10);
        // Like the layer, frames that do not take a sequence number.
        bool uncounted = type == IAX_FRAME_IAX &&
                         (subclass == IAX_COMMAND_ACK || subclass == IAX_COMMAND_VNAK ||
                          subclass == IAX_COMMAND_INVAL || subclass == IAX_COMMAND_TXCNT ||
                          subclass == IAX_COMMAND_TXACC);
        bool advance = oseq < 0 && !uncounted;
        h.oseqno = static_cast<uint8_t>(oseq >= 0 ? oseq : oseqno);
        if (advance) oseqno++;
        h.iseqno = static_cast<uint8_t>(iseq >= 0 ? iseq : iseqno);
        h.type = static_cast<uint8_t>(type);
        h.csub = iax_compress_subclass(subclass);
        std::vector<unsigned char> out(12);
        iax_full_header_write(out.data(), &h);
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }
    void Send(int type, int subclass, const std::vector<unsigned char>& payload = {}, uint32_t ts = 0,
              int oseq = -1, int iseq = -1) {
        SendRaw(Full(type, subclass, payload, ts, oseq, iseq));
    }
    void SendMini(uint16_t ts, const std::vector<unsigned char>& payload) const {
        std::vector<unsigned char> out(4);
        iax_mini_header mh{callno, ts};
        iax_mini_header_write(out.data(), &mh);
        out.insert(out.end(), payload.begin(), payload.end());
        SendRaw(out);
    }
    // ACK of a frame we received.
    void Ack(const Frame& f) {
        SendRaw(Full(IAX_FRAME_IAX, IAX_COMMAND_ACK, {}, f.h.ts, f.h.iseqno, iseqno));
    }

    // Waits up to timeout_ms for a datagram. Learns the layer's call number
    // and, for reliable full frames, the next sequence number it expects.
    bool Recv(Frame* out, int timeout_ms = 1000) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        unsigned char buf[4096];
        sockaddr_in from{};
        socklen_t l = sizeof from;
        ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &l);
        if (n < 0) return false;
        *out = Decode(buf, static_cast<size_t>(n));
        out->from = from;
        if (out->full) {
            if (!peer) peer = out->h.scallno;
            bool counted = !(out->h.type == IAX_FRAME_IAX &&
                             (out->sub == IAX_COMMAND_ACK || out->sub == IAX_COMMAND_VNAK));
            if (counted && out->h.oseqno == iseqno) iseqno++;
        }
        return true;
    }
    // Next full frame that is not an ACK.
    bool RecvNonAck(Frame* out, int timeout_ms = 1000) {
        for (int i = 0; i < 50; i++) {
            if (!Recv(out, timeout_ms)) return false;
            if (!(out->full && out->IsIax(IAX_COMMAND_ACK))) return true;
        }
        return false;
    }
    // Next frame of the given IAX command, skipping others.
    bool RecvIax(int subclass, Frame* out, int timeout_ms = 1000) {
        for (int i = 0; i < 50; i++) {
            if (!Recv(out, timeout_ms)) return false;
            if (out->IsIax(subclass)) return true;
        }
        return false;
    }
    // Nothing arrives within the time (loopback delivers during sendto, so a
    // short wait suffices).
    bool Quiet(int timeout_ms = 30) {
        Frame f;
        return !Recv(&f, timeout_ms);
    }
    void Drain() {
        Frame f;
        while (Recv(&f, 10)) {
        }
    }

    uint16_t callno;
    uint16_t peer = 0;  // the layer's call number
    uint8_t oseqno = 0, iseqno = 0;
    sockaddr_in addr{};  // ours
    sockaddr_in to{};    // the layer's socket
private:
    int fd_ = -1;
    uint32_t ts_ = 0;
};

// ---------------------------------------------------------------------------
// Base fixture: a fresh layer context bound to 127.0.0.1 on a free port, the
// fake clock, recorded sends and captured logs.

class LayerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Logs().clear();
        SentLog().clear();
        FailSendErrno() = 0;
        iax_set_time_source(&FakeNow);
        sjbSetClock(&FakeNowMs);
        voip_log_callback_set(&LogSink);
        voip_log_mask_set(63);
        iax_use_jitterbuffer = 0;
        ctx_ = iax_context_new();
        iax_context_use(ctx_);
        port_ = iax_socket_init_at("127.0.0.1", 0);
        ASSERT_GT(port_, 0);
        iax_set_networking(&RecordingSend, nullptr);
    }
    void TearDown() override {
        iax_context_free(ctx_);
        iax_context_use(nullptr);
        iax_set_time_source(nullptr);
        sjbSetClock(nullptr);
        voip_log_callback_set(nullptr);
        voip_log_mask_set(63);
        iax_use_jitterbuffer = 1;
    }

    sockaddr_in LayerAddr() const { return Addr("127.0.0.1", port_); }
    void Aim(FarEnd& far) const { far.to = LayerAddr(); }

    // Waits (in real time, the fake clock stands still) for the next event.
    iax_event_record* NextEvent(int timeout_ms = 1000) {
        for (int waited = 0; waited <= timeout_ms; waited += 5) {
            if (iax_event_record* ev = iax_event_get()) return ev;
            pollfd p{iax_get_fd(), POLLIN, 0};
            poll(&p, 1, 5);
        }
        return nullptr;
    }
    // Processes whatever is waiting; returns the events, released.
    std::vector<int> DrainEvents(int settle_ms = 30) {
        std::vector<int> kinds;
        for (int waited = 0; waited <= settle_ms; waited += 5) {
            while (iax_event_record* ev = iax_event_get()) {
                kinds.push_back(ev->etype);
                iax_event_release(ev);
            }
            pollfd p{iax_get_fd(), POLLIN, 0};
            poll(&p, 1, 5);
        }
        return kinds;
    }
    // Advances the fake clock in steps, running the layer; collects events.
    std::vector<iax_event_record*> RunFor(int64_t ms, int64_t step = 10) {
        std::vector<iax_event_record*> out;
        for (int64_t t = 0; t < ms; t += step) {
            Advance(step);
            while (iax_event_record* ev = iax_event_get()) out.push_back(ev);
        }
        return out;
    }

    // A session whose far end is `far`, as if we had dialled it (peer call
    // number learned from far's first frame).
    iax_session_record* SessionTo(FarEnd& far) {
        iax_session_record* s = iax_session_new();
        s->peeraddr = far.addr;
        s->peercallno = far.callno;
        far.peer = s->callno;
        Aim(far);
        return s;
    }

    iax_context* ctx_ = nullptr;
    int port_ = 0;
};

}  // namespace iaxtest
