#include "engine/iax2/iax_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <vector>

#include "engine/client/sjb.h"
#include "engine/client/voip.h"
#include "engine/client/voip_log.h"
#include "engine/iax2/iax_frame.h"
#include "engine/iax2/iax_internal.h"
#include "engine/iax2/iax_signal.h"

int iax_initial_rtt = 50;
int iax_retransmit_cap = 3000;
int iax_retransmit_retries = 7;
int iax_ping_interval = 2;
int iax_use_jitterbuffer = 1;

namespace {

// Items one iax_event_get consumes at most without an event to return.
constexpr int kRoundsPerGet = 256;

constexpr int kMaxCallno = 32767;
constexpr int64_t kSocketErrorQuietUs = 1000000;  // same error again after a second at the earliest

iax_context gDefaultContext;

int64_t MonotonicUs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

iax_time_source gTimeSource = nullptr;
const std::atomic<int>* gJbOutputLevel = nullptr;

}  // namespace

iax_context* iax_ctx = &gDefaultContext;

namespace {

constexpr int64_t kCallnoRestUs = 60 * 1000000LL;

bool CallnoUsed(int c) { return iax_ctx->used_callnos[c >> 3] & (1u << (c & 7)); }
void CallnoMark(int c, bool used) {
    unsigned char& b = iax_ctx->used_callnos[c >> 3];
    if (used)
        b = static_cast<unsigned char>(b | (1u << (c & 7)));
    else
        b = static_cast<unsigned char>(b & ~(1u << (c & 7)));
}

// A freed number rests a minute before it is drawn again, so that the last
// call's late frames and retransmissions do not land on the next session.
void CallnoFree(int c) {
    CallnoMark(c, false);
    iax_ctx->callno_freed_us[c] = iax_now_us();
}
bool CallnoResting(int c, int64_t now) {
    const int64_t freed = iax_ctx->callno_freed_us[c];
    return freed != 0 && now - freed < kCallnoRestUs;
}

// Unpredictable bits for call numbers: the kernel's generator, else
// OpenSSL's; false when neither answers.
bool RandomBits(uint32_t* out) {
    for (int tries = 0; tries < 3; tries++) {
        ssize_t n = getrandom(out, sizeof *out, 0);
        if (n == static_cast<ssize_t>(sizeof *out)) return true;
        if (n < 0 && errno != EINTR) break;
    }
    return RAND_bytes(reinterpret_cast<unsigned char*>(out), sizeof *out) == 1;
}

// A number from 0 to n - 1, each as likely.
bool RandomBelow(uint32_t n, uint32_t* out) {
    const uint32_t limit = UINT32_MAX - UINT32_MAX % n;  // no bias from the remainder
    uint32_t r = 0;
    do {
        if (!RandomBits(&r)) return false;
    } while (r >= limit);
    *out = r % n;
    return true;
}

// One of the numbers that pass `ok`, drawn at random; 0 when none does or
// randomness fails.
template <typename Ok>
int DrawFrom(Ok ok) {
    uint32_t r = 0;
    // Mostly the first draw fits; only a nearly full table needs a count.
    for (int tries = 0; tries < 16; tries++) {
        if (!RandomBelow(kMaxCallno, &r)) return 0;
        const int c = static_cast<int>(r) + 1;
        if (ok(c)) return c;
    }
    int count = 0;
    for (int c = 1; c <= kMaxCallno; c++) count += ok(c);
    if (count == 0 || !RandomBelow(static_cast<uint32_t>(count), &r)) return 0;
    for (int c = 1; c <= kMaxCallno; c++) {
        if (!ok(c)) continue;
        if (r-- == 0) return c;
    }
    return 0;
}

// A call number drawn at random from the free ones, as servers draw theirs:
// one session's number tells nothing of another's. One that is still
// resting only when no other is free, and then the one that has rested
// longest: its last call's stragglers are the likeliest to be over. 0 when
// none is free.
int DrawCallno() {
    const int64_t now = iax_now_us();
    int c = DrawFrom([now](int n) { return !CallnoUsed(n) && !CallnoResting(n, now); });
    if (c) return c;
    int64_t oldest = INT64_MAX;
    for (int n = 1; n <= kMaxCallno; n++)
        if (!CallnoUsed(n)) oldest = std::min(oldest, iax_ctx->callno_freed_us[n]);
    if (oldest == INT64_MAX) return 0;
    // Numbers freed together (at a shutdown, say) are drawn among at random.
    return DrawFrom([oldest](int n) { return !CallnoUsed(n) && iax_ctx->callno_freed_us[n] == oldest; });
}

void JbFreeFrame(void* frame) { iax_event_free(static_cast<iax_event_record*>(frame)); }

SyncedJb* NewJb() {
    return sjbCreate(100, 200, 30, gJbOutputLevel, 60, 25, 700, 10, 20, &JbFreeFrame, -1, 10);
}

void Unlink(iax_session_record** list, iax_session_record* s) {
    for (iax_session_record** p = list; *p; p = &(*p)->next) {
        if (*p == s) {
            *p = s->next;
            s->next = nullptr;
            return;
        }
    }
}

bool InList(const iax_session_record* list, const iax_session_record* s) {
    for (const iax_session_record* p = list; p; p = p->next)
        if (p == s) return true;
    return false;
}

void FreeFrame(iax_tx_frame* f) { free(f); }

// The session's copy of the password is the longest-lived one there is.
// Only a live session answers a challenge, so one that is closing or ended
// (a holder may keep its record a long while) drops it at once.
void WipeSecret(iax_session_record* s) { OPENSSL_cleanse(s->secret, sizeof s->secret); }

void FreeSession(iax_session_record* s) {
    WipeSecret(s);
    free(s);
}

// Removes and frees every scheduled event of the session.
void DropScheduledEvents(iax_session_record* s) {
    for (iax_timer_entry** p = &iax_ctx->timers; *p;) {
        iax_timer_entry* e = *p;
        if (e->event && e->event->session == s) {
            *p = e->next;
            iax_event_free(e->event);
            delete e;
        } else {
            p = &e->next;
        }
    }
}

void PingCallback(void* arg);

int SendRaw(iax_session_record* s, iax_tx_frame* f) {
    const sockaddr_in* to = f->transfer ? &s->transfer : &s->peeraddr;
    if ((voip_log_mask_get() & VOIP_LOG_IAX) && (f->data[0] & 0x80)) {
        iax_dump_sent d{f->data, f->retries};
        iax_frame_dump(&d, nullptr, IAX_DUMP_TX, to, f->afdatalen);
    }
    iax_sendto_fn fn = s->sendto ? s->sendto : iax_ctx->send_fn ? iax_ctx->send_fn : &::sendto;
    ssize_t r = fn(iax_ctx->fd, f->data, static_cast<size_t>(f->datalen), MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(to), sizeof(*to));
    if (r < 0) {
        int err = errno;
        if (err != EAGAIN && err != EWOULDBLOCK)
            iax_socket_error("Error on socket write (sendto)", err, true);
        errno = err;
    }
    return static_cast<int>(r);
}

// How far a voice frame's clock time may stray from the end of the frame
// before it until the clock takes over again.
constexpr int64_t kVoiceSkewMs = 160;

uint32_t CalcTimestamp(iax_session_record* s, int type, bool store, int samples = 0) {
    int64_t now = iax_now_us();
    if (!s->origin_set) {
        s->offset_us = now;
        s->origin_set = 1;
    }
    int64_t ms = (now - s->offset_us) / 1000;
    if (ms < 0) ms = 0;
    uint32_t m = static_cast<uint32_t>(ms);
    // Voice is stamped by the samples it carries: a sound device hands over
    // several frames at once, and clock stamps 3 ms apart would make the far
    // end's jitter buffer play them over each other and fill the rest of the
    // time with concealment. After a pause in sending the clock wins.
    const int rate = voip_audio_rate >= 1000 ? voip_audio_rate : 8000;
    const bool voice_clocked = type == IAX_FRAME_VOICE && samples > 0;
    if (voice_clocked && s->voice_next_ts != 0) {
        const int64_t d = static_cast<int64_t>(m) - static_cast<int64_t>(s->voice_next_ts);
        if (d >= -kVoiceSkewMs && d <= kVoiceSkewMs) m = s->voice_next_ts;
    }
    if (type == IAX_FRAME_VOICE || type == IAX_FRAME_IAX) {
        if (m <= s->lastsent) m = s->lastsent + 3;
    } else {
        int64_t d = static_cast<int64_t>(m) - static_cast<int64_t>(s->lastsent);
        if (d >= -240 && d <= 240) m = s->lastsent + 3;
    }
    if (store && type != IAX_FRAME_IAX) s->lastsent = m;
    if (store && voice_clocked)
        s->voice_next_ts = m + static_cast<uint32_t>(static_cast<int64_t>(samples) * 1000 / rate);
    return m;
}

// Puts a frame entry into the scheduler at an absolute due time (after
// entries due at the same time).
int ScheduleAt(iax_tx_frame* f, int64_t due_us) {
    auto* e = new (std::nothrow) iax_timer_entry{};
    if (!e) return -1;
    e->due_us = due_us;
    e->frame = f;
    iax_timer_entry** p = &iax_ctx->timers;
    while (*p && (*p)->due_us <= due_us) p = &(*p)->next;
    e->next = *p;
    *p = e;
    return 0;
}

// How far a frame lies after a sequence number, modulo 256.
unsigned SeqAfter(int oseqno, int from) { return static_cast<unsigned char>(oseqno - from); }

// The session's frames to its peer still waiting for their ACK, in sending
// order (oldest first), with the due time of each one's entry.
struct Outstanding {
    iax_tx_frame* frame;
    int64_t due_us;
};
std::vector<Outstanding> OutstandingFrames(const iax_session_record* s) {
    std::vector<Outstanding> out;
    for (iax_timer_entry* e = iax_ctx->timers; e; e = e->next) {
        iax_tx_frame* f = e->frame;
        if (f && f->session == s && !f->transfer && f->retries >= 0) out.push_back({f, e->due_us});
    }
    std::stable_sort(out.begin(), out.end(), [s](const Outstanding& a, const Outstanding& b) {
        return SeqAfter(a.frame->oseqno, s->rseqno) < SeqAfter(b.frame->oseqno, s->rseqno);
    });
    return out;
}

void SendAgain(iax_session_record* s, iax_tx_frame* f) {
    f->data[2] = static_cast<unsigned char>(f->data[2] | 0x80);
    SendRaw(s, f);
}

// A frame entry came due.
//
// The far end takes full frames only in sequence and drops any that come
// ahead of a missing one. So the frames of a session go again together and
// in order, led by the oldest one still unacknowledged: its timer (and its
// back-off and retries) paces the whole group, and a newer frame whose own
// timer comes first waits for it instead of going alone.
iax_event_record* Retransmit(iax_tx_frame* f, bool* end_pass) {
    iax_session_record* s = f->session;
    if (f->retries < 0 || !s) {
        FreeFrame(f);
        return nullptr;
    }
    std::vector<Outstanding> group;
    if (!f->transfer) {
        group = OutstandingFrames(s);
        if (!group.empty() && group.front().frame != f &&
            SeqAfter(group.front().frame->oseqno, s->rseqno) < SeqAfter(f->oseqno, s->rseqno)) {
            if (ScheduleAt(f, group.front().due_us) != 0) FreeFrame(f);
            return nullptr;
        }
    }
    if (f->retries > 0) {
        f->retries--;
        int cap = f->transfer ? IAX_TRANSFER_RETRANSMIT_CAP : iax_retransmit_cap;
        int64_t next = static_cast<int64_t>(f->retrytime) * 4;
        f->retrytime = next > cap ? cap : static_cast<int>(next);
        if (f->retrytime < 10) f->retrytime = 10;
        SendAgain(s, f);
        const int64_t due = iax_now_us() + static_cast<int64_t>(f->retrytime) * 1000;
        if (ScheduleAt(f, due) != 0) {
            FreeFrame(f);
            return nullptr;
        }
        // Everything sent after it follows, in order, on the same timer.
        for (const Outstanding& o : group) {
            iax_tx_frame* g = o.frame;
            if (g == f || SeqAfter(g->oseqno, s->rseqno) < SeqAfter(f->oseqno, s->rseqno)) continue;
            iax_timer_remove(nullptr, g, nullptr, nullptr, 0);
            if (g->retries > 0) g->retries--;
            g->retrytime = f->retrytime;
            SendAgain(s, g);
            if (ScheduleAt(g, due) != 0) FreeFrame(g);
        }
        return nullptr;
    }
    // Out of retransmissions.
    if (f->transfer) {
        bool was_txrej = f->frametype == IAX_FRAME_IAX && f->subclass == IAX_COMMAND_TXREJ;
        FreeFrame(f);
        iax_signal_transfer_failed(s, was_txrej);
        *end_pass = true;
        return nullptr;
    }
    if (f->final || s->closing) {
        // A frame ahead of the final one that never got through: the far end
        // can no longer take the final frame either.
        FreeFrame(f);
        iax_session_end(s);
        return nullptr;
    }
    // A PING nobody answers stops the keep-alive: one timeout tells the
    // holder; a session nobody holds then falls quiet instead of pinging on.
    if (f->frametype == IAX_FRAME_IAX && f->subclass == IAX_COMMAND_PING) iax_ping_timer_stop(s);
    FreeFrame(f);
    return iax_event_new(iax_ev_timeout, s, nullptr, 0);
}

// Answers LAGRQ, PING and POKE; drops events of sessions that are gone.
iax_event_record* Handle(iax_event_record* ev) {
    if (ev->etype == iax_ev_socket_error) return ev;
    iax_session_record* s = ev->session;
    if (!s || !iax_session_known(s)) {
        iax_event_free(ev);
        return nullptr;
    }
    switch (ev->etype) {
    case iax_ev_lagrq:
        iax_send_command(s, IAX_FRAME_IAX, IAX_COMMAND_LAGRP, ev->ts, nullptr, 0, -1);
        iax_event_free(ev);
        return nullptr;
    case iax_ev_ping:
        iax_send_command(s, IAX_FRAME_IAX, IAX_COMMAND_PONG, ev->ts, nullptr, 0, -1);
        iax_event_free(ev);
        return nullptr;
    case iax_ev_poke:
        iax_send_command(s, IAX_FRAME_IAX, IAX_COMMAND_PONG, ev->ts, nullptr, 0, -1);
        // Only a session made for this probe ends with it; a POKE that
        // matched a call or a registration leaves that session alone.
        if (s->unsolicited == 2 && !s->held) iax_session_destroy(s);
        iax_event_free(ev);
        return nullptr;
    default:
        return ev;
    }
}

enum class Step { Event, Consumed, Nothing };

Step RunScheduler(iax_event_record** out) {
    int64_t now = iax_now_us();
    bool consumed = false;
    while (iax_ctx->timers && iax_ctx->timers->due_us <= now) {
        iax_timer_entry* e = iax_ctx->timers;
        iax_ctx->timers = e->next;
        if (e->event) {
            iax_event_record* ev = e->event;
            delete e;
            if (ev == iax_ctx->sockerr_pending) iax_ctx->sockerr_pending = nullptr;
            ev = Handle(ev);
            if (ev) {
                *out = ev;
                return Step::Event;
            }
            consumed = true;
        } else if (e->frame) {
            iax_tx_frame* f = e->frame;
            delete e;
            bool end_pass = false;
            iax_event_record* ev = Retransmit(f, &end_pass);
            if (ev) {
                ev = Handle(ev);
                if (ev) {
                    *out = ev;
                    return Step::Event;
                }
            }
            consumed = true;
            if (end_pass) break;
        } else {
            iax_timer_callback cb = e->callback;
            void* arg = e->arg;
            delete e;
            if (cb) cb(arg);
        }
    }
    return consumed ? Step::Consumed : Step::Nothing;
}

Step RunJitterBuffers(iax_event_record** out) {
    if (!iax_use_jitterbuffer) return Step::Nothing;
    for (iax_session_record* s = iax_ctx->sessions; s; s = s->next) {
        if (!s->jb) continue;
        void* frame = nullptr;
        long len = 0;
        int r = sjbGet(s->jb, &frame, &len);
        if (r == SJB_NOTHING) continue;
        iax_event_record* ev = nullptr;
        if (r == SJB_FRAME) {
            ev = Handle(static_cast<iax_event_record*>(frame));
            if (!ev) return Step::Consumed;
            *out = ev;
            return Step::Event;
        }
        if (r == SJB_INTERPOLATE && frame) {
            voip_log(VOIP_LOG_WARNING,
                     "IAXENGINE: WARNING: jitterbuffer returned interp with non-null packet\n");
            *out = static_cast<iax_event_record*>(frame);
            return Step::Event;
        }
        ev = iax_event_new(r == SJB_INTERPOLATE ? iax_ev_voice : iax_ev_cng, s, nullptr, 0);
        if (r == SJB_INTERPOLATE) ev->subclass = s->voiceformat;
        ev->code = static_cast<int>(len);
        *out = ev;
        return Step::Event;
    }
    return Step::Nothing;
}

}  // namespace

// ---------------------------------------------------------------------------

iax_context* iax_context_new(void) { return new iax_context(); }

void iax_context_free(iax_context* ctx) {
    if (!ctx) return;
    iax_context* prev = iax_ctx;
    iax_ctx = ctx;
    iax_shutdown();
    iax_ctx = (prev == ctx) ? &gDefaultContext : prev;
    if (ctx != &gDefaultContext) delete ctx;
}

void iax_context_use(iax_context* ctx) { iax_ctx = ctx ? ctx : &gDefaultContext; }
iax_context* iax_context_current(void) { return iax_ctx; }

void iax_set_time_source(iax_time_source source) { gTimeSource = source; }
int64_t iax_now_us(void) { return gTimeSource ? gTimeSource() : MonotonicUs(); }

void iax_set_networking(iax_sendto_fn send_fn, iax_recvfrom_fn recv_fn) {
    iax_ctx->send_fn = send_fn;
    iax_ctx->recv_fn = recv_fn;
    for (iax_session_record* s = iax_ctx->sessions; s; s = s->next) s->sendto = send_fn;
}

void iax_set_jb_output_level(const std::atomic<int>* level) { gJbOutputLevel = level; }

// ---------------------------------------------------------------------------
// Socket

static int SocketInit(in_addr_t address, int port, bool fallback) {
    if (iax_ctx->fd >= 0) {
        voip_log(VOIP_LOG_DEBUG, "IAXENGINE: Already initialized.\n");
        return 0;
    }
    // Programs the softphone starts (a browser, the updater) must not keep
    // the port.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        voip_log(VOIP_LOG_ERROR, "IAXENGINE: ERROR: Unable to allocate UDP socket\n\n");
        return -1;
    }
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = address;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0) {
        if (errno == EADDRINUSE && fallback) {
            voip_log(VOIP_LOG_DEBUG,
                     "IAXENGINE: socket bind: Cannot bind to preferred port - port is in use. "
                     "Trying to bind to a free one\n");
            sin.sin_port = 0;
            if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) < 0) {
                voip_log(VOIP_LOG_ERROR, "IAXENGINE: ERROR: socket bind: Unable to bind UDP socket\n\n");
                close(fd);
                return -1;
            }
        } else {
            voip_log(VOIP_LOG_ERROR, "IAXENGINE: ERROR: socket bind: Unable to bind UDP socket\n\n");
            close(fd);
            return -1;
        }
    }
    socklen_t len = sizeof sin;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) < 0) {
        close(fd);
        voip_log(VOIP_LOG_ERROR,
                 "IAXENGINE: ERROR: socket bind: Unable to determine bound port number.\n");
        return -1;
    }
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        close(fd);
        voip_log(VOIP_LOG_ERROR, "IAXENGINE: ERROR: socket bind: Unable to retrieve socket flags.\n");
        return -1;
    }
    if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        close(fd);
        voip_log(VOIP_LOG_ERROR, "IAXENGINE: ERROR: socket bind: Unable to set non-blocking mode.\n");
        return -1;
    }
    iax_ctx->fd = fd;
    iax_ctx->port = ntohs(sin.sin_port);
    voip_log(VOIP_LOG_DEBUG, "IAXENGINE: Started on port %d\n\n", iax_ctx->port);
    return iax_ctx->port;
}

int iax_socket_init(int preferred_port) {
    return SocketInit(htonl(INADDR_ANY), preferred_port ? preferred_port : 4569, true);
}

int iax_socket_init_at(const char* address, int port) {
    in_addr a{};
    if (!address || inet_pton(AF_INET, address, &a) != 1) {
        voip_log(VOIP_LOG_ERROR, "IAXENGINE: ERROR: socket bind: Unable to bind UDP socket\n\n");
        return -1;
    }
    return SocketInit(a.s_addr, port, port != 0);
}

int iax_get_fd(void) { return iax_ctx->fd; }
int iax_get_port(void) { return iax_ctx->port; }

void iax_shutdown(void) {
    while (iax_ctx->timers) {
        iax_timer_entry* e = iax_ctx->timers;
        iax_ctx->timers = e->next;
        if (e->event) iax_event_free(e->event);
        if (e->frame) FreeFrame(e->frame);
        delete e;
    }
    iax_ctx->sockerr_pending = nullptr;
    while (iax_ctx->sessions) {
        iax_session_record* s = iax_ctx->sessions;
        iax_ctx->sessions = s->next;
        CallnoFree(s->callno);
        if (s->jb) sjbDestroy(s->jb);
        FreeSession(s);
    }
    while (iax_ctx->zombies) {
        iax_session_record* s = iax_ctx->zombies;
        iax_ctx->zombies = s->next;
        FreeSession(s);
    }
    if (iax_ctx->fd >= 0) close(iax_ctx->fd);
    iax_ctx->fd = -1;
    iax_ctx->port = 0;
}

// ---------------------------------------------------------------------------
// Sessions

iax_session_record* iax_session_new(void) {
    auto* s = static_cast<iax_session_record*>(calloc(1, sizeof(iax_session_record)));
    if (!s) return nullptr;
    s->voiceformat = -1;
    s->svoiceformat = -1;
    s->pingtime = iax_initial_rtt;
    s->sendto = iax_ctx->send_fn;
    const int callno = DrawCallno();
    if (!callno) {
        voip_log(VOIP_LOG_ERROR, "IAXENGINE: ERROR: iax_session_new: Cannot allocate callno\n");
        free(s);
        return nullptr;
    }
    s->callno = static_cast<unsigned short>(callno);
    CallnoMark(callno, true);
    s->jb = NewJb();
    s->next = iax_ctx->sessions;
    iax_ctx->sessions = s;
    return s;
}

int iax_session_closing_count(void) {
    int n = 0;
    for (iax_session_record* s = iax_ctx->sessions; s; s = s->next) n += s->closing ? 1 : 0;
    return n;
}

bool iax_session_known(const iax_session_record* s) { return s && InList(iax_ctx->sessions, s); }

int iax_session_in_list(const iax_session_record* s) {
    return iax_session_known(s) && !s->closing ? 1 : 0;
}

int iax_session_count(void) {
    int n = 0;
    for (iax_session_record* s = iax_ctx->sessions; s; s = s->next) n++;
    return n;
}

void iax_session_end(iax_session_record* s) {
    if (!iax_session_known(s)) return;
    for (iax_timer_entry* e = iax_ctx->timers; e; e = e->next) {
        if (e->frame && e->frame->session == s) {
            e->frame->retries = -1;
            e->frame->session = nullptr;
        }
    }
    DropScheduledEvents(s);
    iax_ping_timer_stop(s);
    Unlink(&iax_ctx->sessions, s);
    CallnoFree(s->callno);
    if (s->jb) {
        sjbDestroy(s->jb);
        s->jb = nullptr;
    }
    WipeSecret(s);
    if (s->held > 0) {
        s->ended = 1;
        s->closing = 0;
        s->next = iax_ctx->zombies;
        iax_ctx->zombies = s;
    } else {
        FreeSession(s);
    }
}

void iax_session_destroy(iax_session_record* s) {
    if (!s || InList(iax_ctx->zombies, s)) return;
    if (!iax_session_known(s)) return;
    if (s->closing) return;  // ends once its final frame is acknowledged or given up
    iax_session_end(s);
}

void iax_session_hold(iax_session_record* s) {
    if (iax_session_known(s) || InList(iax_ctx->zombies, s)) s->held++;
}

void iax_session_release(iax_session_record* s) {
    if (!s) return;
    if (InList(iax_ctx->zombies, s)) {
        if (--s->held <= 0) {
            Unlink(&iax_ctx->zombies, s);
            FreeSession(s);
        }
        return;
    }
    if (iax_session_known(s) && s->held > 0) s->held--;
}

void iax_cancel_retransmissions(iax_session_record* s, int keep_final) {
    for (iax_timer_entry* e = iax_ctx->timers; e; e = e->next) {
        if (e->frame && e->frame->session == s && !(keep_final && e->frame->final))
            e->frame->retries = -1;
    }
}

void iax_session_close(iax_session_record* s) {
    if (!iax_session_known(s)) return;
    s->closing = 1;
    WipeSecret(s);
    iax_ping_timer_stop(s);
    DropScheduledEvents(s);
    // Frames sent before the final one stay: the far end takes the final
    // frame only after every one ahead of it.
    for (iax_timer_entry* e = iax_ctx->timers; e; e = e->next)
        if (e->frame && e->frame->session == s && e->frame->transfer) e->frame->retries = -1;
    if (s->jb) {
        sjbDestroy(s->jb);
        s->jb = nullptr;
    }
}

bool iax_session_awaiting_ack(const iax_session_record* s) {
    for (const iax_timer_entry* e = iax_ctx->timers; e; e = e->next) {
        const iax_tx_frame* f = e->frame;
        if (f && f->session == s && !f->transfer && f->retries >= 0) return true;
    }
    return false;
}

void iax_session_reset_jb(iax_session_record* s) {
    if (s->jb) sjbDestroy(s->jb);
    s->jb = NewJb();
}

void iax_vnak_repair(iax_session_record* s, int from) {
    if (!iax_session_known(s)) return;
    from &= 0xFF;
    // A far end that drops frames out of sequence asks again for every one
    // of them; one burst answers the first request, the rest ask for the
    // same frames and are let be for about a round trip.
    int64_t now = iax_now_us();
    int64_t quiet_ms = std::min(std::max(s->pingtime, 20), 500);
    if (s->vnak_pending && s->vnak_from == from && now - s->vnak_us < quiet_ms * 1000) return;
    std::vector<Outstanding> group = OutstandingFrames(s);
    unsigned span = SeqAfter(s->oseqno, from);
    int n = 0;
    for (const Outstanding& o : group) {
        iax_tx_frame* f = o.frame;
        if (SeqAfter(f->oseqno, from) >= span) continue;  // older than asked for
        SendAgain(s, f);
        n++;
    }
    s->vnak_pending = 1;
    s->vnak_from = from;
    s->vnak_us = now;
    voip_log(VOIP_LOG_DEBUG, "IAXENGINE: VNAK from %d: %d frames sent again\n\n", from, n);
}

uint32_t iax_session_peek_ts(iax_session_record* s) { return CalcTimestamp(s, IAX_FRAME_IAX, false); }

int iax_session_netstats_get(iax_session_record* s, int* rtt, iax_netstat* local, iax_netstat* remote) {
    if (!iax_session_in_list(s)) return -1;
    if (rtt) *rtt = s->pingtime;
    if (remote) *remote = s->remote_netstats;
    if (local) {
        *local = iax_netstat{};
        if (s->jb) {
            SyncedJbStats st{};
            sjbGetStats(s->jb, &st);
            local->jitter = static_cast<int>(st.jitter);
            local->delay = static_cast<int>(st.length);
            local->dropped = static_cast<int>(st.dropped);
            local->ooo = static_cast<int>(st.outOfOrder);
        }
    }
    return 0;
}

void iax_jitterbuffer_activate(iax_session_record* s, int active) {
    if (iax_session_known(s) && s->jb) sjbSetActive(s->jb, active);
}

// ---------------------------------------------------------------------------
// Events

iax_event_record* iax_event_new(int etype, iax_session_record* s, const unsigned char* data,
                                int datalen) {
    if (datalen < 0) datalen = 0;
    void* mem = calloc(1, sizeof(iax_event_record) + static_cast<size_t>(datalen) + 1);
    if (!mem) {
        voip_log(VOIP_LOG_CRITICAL, "IAXENGINE: CRITICAL ERROR: Cannot allocate event, out of memory\n");
        abort();
    }
    auto* ev = static_cast<iax_event_record*>(mem);
    ev->etype = etype;
    ev->session = s;
    ev->datalen = datalen;
    ev->data = reinterpret_cast<unsigned char*>(ev + 1);
    if (data && datalen) memcpy(ev->data, data, static_cast<size_t>(datalen));
    return ev;
}

void iax_event_free(iax_event_record* ev) {
    if (!ev) return;
    if (ev == iax_ctx->sockerr_pending) iax_ctx->sockerr_pending = nullptr;
    free(ev);
}

void iax_event_release(iax_event_record* ev) {
    if (!ev) return;
    if ((ev->etype == iax_ev_hangup || ev->etype == iax_ev_reject) && ev->session)
        iax_session_destroy(ev->session);
    iax_event_free(ev);
}

iax_event_record* iax_socket_error(const char* what, int err, bool schedule) {
    int64_t now = iax_now_us();
    // During an outage every send fails: hand on one event at a time and the
    // same error at most once a second, so the errors cannot pile up.
    if ((schedule && iax_ctx->sockerr_pending) ||
        (err == iax_ctx->sockerr_last_errno && now - iax_ctx->sockerr_last_us < kSocketErrorQuietUs)) {
        iax_ctx->sockerr_suppressed++;
        return nullptr;
    }
    iax_ctx->sockerr_last_errno = err;
    iax_ctx->sockerr_last_us = now;
    iax_ctx->sockerr_suppressed = 0;
    char text[256];
    const char* msg = strerror_r(err, text, sizeof text);
    iax_event_record* ev = iax_event_new(iax_ev_socket_error, nullptr, nullptr, IAX_SOCKET_ERROR_TEXT);
    snprintf(reinterpret_cast<char*>(ev->data), IAX_SOCKET_ERROR_TEXT,
             "%s: Error code: %d, Error message: %s", what, err, msg);
    ev->subclass = 2;
    ev->ts = 1;
    ev->code = err;
    voip_log(VOIP_LOG_ERROR, "IAXENGINE: ERROR: %s\n", reinterpret_cast<char*>(ev->data));
    if (!schedule) return ev;
    if (iax_timer_add(ev, nullptr, nullptr, nullptr, 0) != 0) {
        iax_event_free(ev);
        return nullptr;
    }
    iax_ctx->sockerr_pending = ev;
    return nullptr;
}

iax_event_record* iax_event_get(void) {
    // Items that are consumed inside the layer (answered PINGs, datagrams that
    // make no event) do not end the call: nothing is returned while something
    // is still due or waiting. Bounded so that a flood of datagrams that make
    // nothing cannot hold the caller: the rest waits for its next pass.
    iax_ctx->more_waiting = 0;
    for (int round = 0; round < kRoundsPerGet; round++) {
        iax_event_record* ev = nullptr;
        Step st = RunScheduler(&ev);
        if (st == Step::Event) return ev;
        if (st == Step::Consumed) continue;
        st = RunJitterBuffers(&ev);
        if (st == Step::Event) return ev;
        if (st == Step::Consumed) continue;
        bool got = false;
        ev = iax_socket_read_one(&got);
        if (!got) return nullptr;
        if (ev) {
            ev = Handle(ev);
            if (ev) return ev;
        }
    }
    iax_ctx->more_waiting = 1;
    return nullptr;
}

int iax_event_more(void) { return iax_ctx->more_waiting; }

// ---------------------------------------------------------------------------
// Sending

int __send_command(iax_session_record* s, int type, int subclass, uint32_t ts,
                   const unsigned char* data, int datalen, int seqno, int now, int transfer,
                   int final, int samples) {
    if (!s || !iax_session_known(s)) {
        voip_log(VOIP_LOG_ERROR, "IAXENGINE: ERROR: No private structure for packet?\n\n");
        return -1;
    }
    bool ack_like = type == IAX_FRAME_IAX && (subclass == IAX_COMMAND_ACK || subclass == IAX_COMMAND_VNAK);
    if (s->closing && !ack_like) return -1;
    if (datalen < 0 || (datalen > 0 && !data)) datalen = 0;
    auto* f = static_cast<iax_tx_frame*>(
        malloc(sizeof(iax_tx_frame) + IAX_FULL_HEADER_LEN + static_cast<size_t>(datalen)));
    if (!f) {
        voip_log(VOIP_LOG_CRITICAL, "IAXENGINE: CRITICAL ERROR: Out of memory\n\n");
        abort();
    }
    memset(f, 0, sizeof *f);
    f->session = s;
    f->afdata = reinterpret_cast<unsigned char*>(f + 1) + IAX_FULL_HEADER_LEN;
    f->afdatalen = datalen;
    if (datalen) memcpy(f->afdata, data, static_cast<size_t>(datalen));
    f->frametype = type;
    f->subclass = subclass;
    f->transfer = transfer;
    f->final = final;
    f->samples = samples;

    uint32_t prev_sent = s->lastsent;
    if (!ts) ts = CalcTimestamp(s, type, true, samples);
    if (!ts) {
        voip_log(VOIP_LOG_ERROR, "IAXENGINE: ERROR: timestamp is 0?\n\n");
        FreeFrame(f);
        return -1;
    }
    f->ts = ts;

    bool mini = type == IAX_FRAME_VOICE && !transfer && subclass == s->svoiceformat &&
                (ts & 0xFFFF0000u) == (prev_sent & 0xFFFF0000u);
    f->callno = s->callno;
    if (mini) {
        f->data = f->afdata - IAX_MINI_HEADER_LEN;
        f->datalen = datalen + IAX_MINI_HEADER_LEN;
        iax_mini_header h{s->callno, static_cast<uint16_t>(ts & 0xFFFF)};
        iax_mini_header_write(f->data, &h);
        f->retries = -1;
        int r = SendRaw(s, f);
        FreeFrame(f);
        return r;
    }

    f->dcallno = transfer ? s->transfercallno : s->peercallno;
    f->oseqno = seqno >= 0 ? (seqno & 0xFF) : s->oseqno++;
    f->iseqno = transfer ? 0 : s->iseqno;
    f->data = f->afdata - IAX_FULL_HEADER_LEN;
    f->datalen = datalen + IAX_FULL_HEADER_LEN;
    iax_full_header h{};
    h.scallno = s->callno;
    h.dcallno = static_cast<uint16_t>(f->dcallno & IAX_CALLNO_MASK);
    h.retransmission = false;
    h.ts = ts;
    h.oseqno = static_cast<uint8_t>(f->oseqno);
    h.iseqno = static_cast<uint8_t>(f->iseqno);
    h.type = static_cast<uint8_t>(type);
    h.csub = iax_compress_subclass(subclass);
    iax_full_header_write(f->data, &h);
    s->aseqno = s->iseqno;

    f->retries = iax_retransmit_retries;
    int cap = transfer ? IAX_TRANSFER_RETRANSMIT_CAP : iax_retransmit_cap;
    int64_t rt = static_cast<int64_t>(s->pingtime) * 2;
    if (rt < 10) rt = 10;
    if (rt > cap) rt = cap;
    f->retrytime = static_cast<int>(rt);
    if (type == IAX_FRAME_IAX && subclass == IAX_COMMAND_ACK) f->retries = -1;
    if (type == IAX_FRAME_VOICE) s->svoiceformat = subclass;

    if (now || f->retries < 0) {
        int r = SendRaw(s, f);
        FreeFrame(f);
        return r;
    }
    if (iax_timer_add(nullptr, f, nullptr, nullptr, f->retrytime) != 0) {
        voip_log(VOIP_LOG_CRITICAL, "IAXENGINE: CRITICAL ERROR: iax_relaible_xmit: Out of memory\n\n");
        abort();
    }
    int r = SendRaw(s, f);
    if (final) iax_session_close(s);
    return r;
}

int iax_send_command(iax_session_record* s, int type, int subclass, uint32_t ts,
                     const unsigned char* data, int datalen, int seqno) {
    return __send_command(s, type, subclass, ts, data, datalen, seqno, 0, 0, 0, 0);
}

int iax_send_command_destroy(iax_session_record* s, int type, int subclass, uint32_t ts,
                             const unsigned char* data, int datalen, int seqno) {
    // The final frame is retransmitted until the far end acknowledges it (or
    // gives up); only then does the session end. A lost HANGUP would
    // otherwise leave the call up at the server.
    return __send_command(s, type, subclass, ts, data, datalen, seqno, 0, 0, 1, 0);
}

int iax_send_command_unreliable(iax_session_record* s, int type, int subclass, uint32_t ts,
                                const unsigned char* data, int datalen, int seqno) {
    return __send_command(s, type, subclass, ts, data, datalen, seqno, 1, 0, 0, 0);
}

int iax_send_command_transfer_peer(iax_session_record* s, int type, int subclass, uint32_t ts,
                                   const unsigned char* data, int datalen, int seqno) {
    return __send_command(s, type, subclass, ts, data, datalen, seqno, 0, 1, 0, 0);
}

int iax_send_command_with_samples(iax_session_record* s, int type, int subclass, uint32_t ts,
                                  const unsigned char* data, int datalen, int samples) {
    return __send_command(s, type, subclass, ts, data, datalen, -1, 0, 0, 0, samples);
}

// ---------------------------------------------------------------------------
// Scheduler

int iax_timer_add(iax_event_record* event, iax_tx_frame* frame, iax_timer_callback callback,
                  void* arg, int ms) {
    if (!event && !frame && !callback) {
        voip_log(VOIP_LOG_DEBUG, "IAXENGINE: No event, no frame, no func?  what are we scheduling?\n\n");
        return -1;
    }
    auto* e = new (std::nothrow) iax_timer_entry{};
    if (!e) {
        voip_log(VOIP_LOG_DEBUG, "IAXENGINE: Out of memory!\n\n");
        return -1;
    }
    if (ms < 0) ms = 0;
    e->due_us = iax_now_us() + static_cast<int64_t>(ms) * 1000;
    e->event = event;
    e->frame = frame;
    e->callback = callback;
    e->arg = arg;
    iax_timer_entry** p = &iax_ctx->timers;
    while (*p && (*p)->due_us <= e->due_us) p = &(*p)->next;
    e->next = *p;
    *p = e;
    return 0;
}

int iax_timer_remove(iax_event_record* event, iax_tx_frame* frame, iax_timer_callback callback,
                     void* arg, int all) {
    for (iax_timer_entry** p = &iax_ctx->timers; *p;) {
        iax_timer_entry* e = *p;
        if (e->event == event && e->frame == frame && e->callback == callback && e->arg == arg) {
            *p = e->next;
            delete e;
            if (!all) return -1;
        } else {
            p = &e->next;
        }
    }
    return 0;
}

int iax_timer_count(void) {
    int n = 0;
    for (iax_timer_entry* e = iax_ctx->timers; e; e = e->next) n++;
    return n;
}

// ---------------------------------------------------------------------------
// Keep-alive PING

namespace {
void PingCallback(void* arg) {
    auto* s = static_cast<iax_session_record*>(arg);
    if (!iax_session_in_list(s)) return;
    s->ping_running = 0;
    iax_send_command(s, IAX_FRAME_IAX, IAX_COMMAND_PING, 0, nullptr, 0, -1);
    iax_ping_timer_start(s, iax_ping_interval * 1000);
}
}  // namespace

void iax_ping_timer_start(iax_session_record* s, int first_ms) {
    if (!iax_session_in_list(s) || s->ping_running) return;
    if (iax_timer_add(nullptr, nullptr, &PingCallback, s, first_ms) == 0) s->ping_running = 1;
}

void iax_ping_timer_stop(iax_session_record* s) {
    iax_timer_remove(nullptr, nullptr, &PingCallback, s, 1);
    s->ping_running = 0;
}

bool iax_same_addr(const sockaddr_in* a, const sockaddr_in* b) {
    return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}
