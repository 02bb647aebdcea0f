// The processing thread and the servicing of the IAX2 layer's events: call
// state changes, incoming calls, registration replies and renewal.
#include "engine/client/voip.h"

#include "engine/audio/voip_audio_driver.h"
#include "engine/audio/voip_audio_path.h"
#include "engine/audio/voip_sched.h"
#include "engine/client/voip_internal.h"
#include "engine/codecs/codec_adapter.h"
#include "engine/iax2/iax_frame.h"
#include "engine/iax2/iax_session.h"
#include "engine/iax2/iax_signal.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// Preference order for an incoming call's format.
const int kFormatOrder[] = {
    VOIP_FORMAT_ULAW,  VOIP_FORMAT_ALAW,  VOIP_FORMAT_SLINEAR, VOIP_FORMAT_G726,
    VOIP_FORMAT_ADPCM, VOIP_FORMAT_GSM,   VOIP_FORMAT_ILBC,    VOIP_FORMAT_SPEEX,
    VOIP_FORMAT_LPC10, VOIP_FORMAT_G729A, VOIP_FORMAT_G723_1,
};

int voip_format_first(int set) {
    for (int f : kFormatOrder)
        if (set & f) return f;
    return 0;
}

namespace {

// -1 idle, 0 running, 1 asked to stop.
std::atomic<int> gThreadState{-1};
std::thread gThread;
int gPassCounter = 0;

// A set with several bits is narrowed to one format: a call has one format.
int OneFormat(int set) {
    if (set == 0 || (set & (set - 1)) == 0) return set;
    int f = voip_format_first(set);
    return f ? f : (set & -set);
}

// The preferred and allowed formats hold only formats with a codec adapter
// (voip_formats_set), so whatever the caller offers, the choice can be coded.
int ChooseFormat(const iax_ie_values& ies) {
    const int format = static_cast<int>(ies.format);
    const int capability = static_cast<int>(ies.capability);
    if (int f = format & voip_allowed_formats) return OneFormat(f);
    if (int f = capability & voip_preferred_format) return OneFormat(f);
    return voip_format_first(capability & voip_allowed_formats);
}

// Caller-supplied texts end up in log lines and pages: control characters
// (line breaks above all) become blanks.
void CopyOr(char* dst, const char* src, const char* fallback) {
    snprintf(dst, VOIP_TEXT_FIELD, "%s", (src && *src) ? src : fallback);
    for (char* p = dst; *p; ++p) {
        if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f) *p = ' ';
    }
}

// A NEW must come from a server we are registered with, from the very
// address and port we register with: anyone else who can reach our port
// (another program on the server's host included) could otherwise ring the
// phone with any caller id.
bool FromRegistrationServer(const sockaddr_in* from) {
    for (voip_registration_record* r = voip_registrations; r; r = r->next) {
        for (const iax_session_record* own : {r->reg_session, r->keepalive_session}) {
            if (own && own->peeraddr.sin_addr.s_addr == from->sin_addr.s_addr &&
                own->peeraddr.sin_port == from->sin_port)
                return true;
        }
    }
    return false;
}

bool IncomingAllowed(const sockaddr_in* from) {
    if (voip_accept_direct_calls || FromRegistrationServer(from)) return true;
    char addr[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from->sin_addr, addr, sizeof addr);
    voip_log_stray(VOIP_LOG_WARNING,
                   "IAXENGINE: WARNING: Dropping a call from %s:%d, which is no registration server\n",
                   addr, ntohs(from->sin_port));
    return false;
}

// Each processing pass serves audio and renewals again after this many
// events or this long, however many datagrams wait.
constexpr int kEventsPerPass = 64;
constexpr auto kEventTimePerPass = std::chrono::milliseconds(4);

void AcceptIncoming(iax_event_record* e) {
    // The layer refuses such a NEW before it makes a session; this holds for
    // one that was queued before a registration went.
    if (!IncomingAllowed(&e->session->peeraddr)) {
        iax_session_destroy(e->session);
        return;
    }
    int index = -1;
    for (int i = 0; i < voip_calls_count && index < 0; ++i)
        if (voip_calls[i].state == 0) index = i;
    if (index < 0) {
        voip_post_status("Incoming Call, but no appearances");
        iax_send_reject(e->session, "Too many calls, we're busy!");
        return;
    }
    const voip_call_handle h = voip_call_take_slot(index);
    const int format = ChooseFormat(e->ies);
    if (!format) {
        iax_send_reject(e->session, "Could not negotiate common codec");
        return;
    }
    voip_call_appearance* c = &voip_calls[index];
    c->format = format;
    CopyOr(c->local, e->ies.called_number, VOIP_FIELD_UNKNOWN);
    CopyOr(c->local_context, e->ies.called_context, "");
    CopyOr(c->remote, e->ies.calling_number, VOIP_FIELD_UNKNOWN);
    CopyOr(c->remote_name, e->ies.calling_name, VOIP_FIELD_UNKNOWN);
    voip_post_status("Call from (%s)", c->remote);
    voip_call_release_codecs(c);
    voip_call_attach_session(c, e->session);
    free(c->user_data);
    c->user_data = nullptr;
    c->user_data_len = 0;
    c->state = STATE_ACTIVE | STATE_RINGING;
    iax_send_accept(e->session, format);
    iax_send_ringing(e->session);
    voip_post_state(h);
    voip_post_status("Incoming call on line %d", index);
}

void RegistrationReply(voip_registration_record* r, const iax_event_record* e) {
    // Only replies to the request are reported; anything else on the
    // session is no answer the application could act on.
    if (e->etype != iax_ev_reg_ack && e->etype != iax_ev_reg_reject &&
        e->etype != iax_ev_timeout)
        return;
    const int msgcount = e->etype == iax_ev_timeout ? -1 : e->ies.msgcount;
    const int id = r->id;
    voip_post_registration(id, e->etype, msgcount);
    if (e->etype == iax_ev_reg_reject) voip_registration_remove(id);
}

void WriteSilence(int ms) {
    voip_audio_driver_ops* d = voip_driver;
    if (!d || !d->output || ms <= 0) return;
    static short silence[512];
    const int n = std::min<long>(static_cast<long>(ms) * voip_audio_rate / 1000, 512);
    d->output(d, silence, n);
}

void CallEvent(voip_call_handle h, iax_event_record* e) {
    voip_call_appearance* c = voip_call_lookup(h);
    const int index = voip_call_handle_index(h);
    switch (e->etype) {
    case iax_ev_accept: {
        // The IAX2 layer narrows FORMAT to one bit of the call's capability;
        // a format without a codec here would only give a silent call.
        const int f = static_cast<int>(e->ies.format);
        if (f <= 0 || (f & (f - 1)) != 0 || !(f & VOIP_CODEC_FORMATS)) {
            voip_post_error_text("Call %d: the far end chose format %d, which cannot be coded here", index, f);
            if (c->session) iax_send_hangup(c->session, "Could not negotiate common codec");
            voip_call_clear(h);
            break;
        }
        c->format = f;
        voip_post_status("Call %d accepted", index);
        break;
    }
    case iax_ev_hangup:
        voip_post_status("Call disconnected by remote");
        voip_call_clear(h);
        break;
    case iax_ev_reject:
        // The layer refused an ACCEPT whose format has nothing in common
        // with what the call offered.
        if (e->subclass == IAX_COMMAND_ACCEPT)
            voip_post_error_text("Call %d: the far end accepted with format %u, which was not offered",
                                 index, e->ies.format);
        voip_post_status("Call rejected by remote");
        voip_call_clear(h);
        break;
    case iax_ev_voice:
        if (h == voip_selected_handle) voip_play_received_voice(c, e->data, e->datalen);
        // An incoming call keeps ringing until it is answered: early audio
        // from the caller must not make it unanswerable.
        if ((c->state & STATE_RINGING) && (c->state & STATE_OUTGOING)) {
            c->state &= ~STATE_RINGING;
            voip_post_state(h);
            voip_post_status("Call %d progress", index);
        }
        break;
    case iax_ev_timeout:
        if (c->session) iax_send_hangup(c->session, "Call timed out");
        voip_post_status("Call %d timed out.", index);
        voip_call_clear(h);
        voip_post_network_timeout();
        break;
    case iax_ev_ringing:
        c->state |= STATE_RINGING;
        voip_post_state(h);
        voip_post_status("Call %d ringing", index);
        break;
    case iax_ev_pong:
        voip_post_netstat(h);
        break;
    case iax_ev_busy:
        c->state = (c->state & ~STATE_RINGING) | STATE_BUSY;
        voip_post_state(h);
        break;
    case iax_ev_answer:
        c->state = (c->state & ~STATE_RINGING) | STATE_COMPLETE;
        voip_post_state(h);
        voip_post_status("Call %d answered", index);
        break;
    case iax_ev_url:
        voip_post_url(h, reinterpret_cast<const char*>(e->data), e->datalen);
        break;
    case iax_ev_transfer:
        c->state |= STATE_TRANSFER;
        voip_post_state(h);
        voip_post_status("Call %d transfer released", index);
        break;
    case iax_ev_text:
        voip_post_text_received(h, reinterpret_cast<const char*>(e->data), e->datalen);
        break;
    case iax_ev_cng:
        if (e->code > 0 && h == voip_selected_handle) WriteSilence(e->code);
        break;
    default:
        voip_post_status("Unknown event: %d for call %d", e->etype, index);
        break;
    }
}

void ThreadMain() {
    pthread_setname_np(pthread_self(), "voip-engine");  // told apart in top, gdb and tests
    voip_thread_realtime();  // falls back to normal priority when refused
    for (;;) {
        {
            VoipLockGuard lock(voip_engine_mutex());
            voip_process_step();
        }
        voip_sleep_tick();
        if (gThreadState.load() == 1) break;
    }
}

}  // namespace

int voip_new_call_allowed(const struct sockaddr_in* from) { return IncomingAllowed(from) ? 1 : 0; }

void voip_iax_events_process(void) {
    VoipLockGuard lock(voip_engine_mutex());
    const auto start = std::chrono::steady_clock::now();
    int events = 0;
    for (;;) {
        iax_event_record* e = iax_event_get();
        if (!e) {
            // Datagrams that made nothing (a flood) are drained for the rest
            // of this pass's time only.
            if (iax_event_more() && std::chrono::steady_clock::now() - start < kEventTimePerPass)
                continue;
            break;
        }
        if (e->etype == iax_ev_socket_error) {
            voip_post_socket_error(e->code, reinterpret_cast<const char*>(e->data));
            iax_event_release(e);
            return;
        }
        const voip_call_handle h = voip_call_find_session(e->session);
        if (h != VOIP_NO_CALL) {
            CallEvent(h, e);
        } else if (voip_registration_record* r = voip_registration_find_session(e->session)) {
            RegistrationReply(r, e);
        } else if (e->etype == iax_ev_reg_ack || e->etype == iax_ev_reg_reject) {
            voip_post_error_text("Unexpected registration reply");
        } else if (e->etype == iax_ev_timeout) {
            voip_post_status("Timeout for a non-existant session.  Dropping");
        } else if (e->etype == iax_ev_connect) {
            AcceptIncoming(e);
        } else {
            voip_post_status("Event (type %d) for a non-existant session.  Dropping", e->etype);
        }
        iax_event_release(e);
        if (++events >= kEventsPerPass || std::chrono::steady_clock::now() - start >= kEventTimePerPass)
            break;
    }
}

namespace {

// Whether a registration request that failed is only waiting for the socket:
// it resolved (the peer is set) and its send would have blocked, so it sits in
// the retransmission queue.
bool SendDeferred(const iax_session_record* s, int err) {
    return (err == EAGAIN || err == EWOULDBLOCK) && s->peeraddr.sin_family == AF_INET &&
           s->peeraddr.sin_addr.s_addr != 0;
}

// A renewal that could make no session is tried again this soon rather than
// a period later: until it registers, no session of ours names the server,
// so its calls are refused. Renewals are checked about once a second.
constexpr int64_t kRenewalRetryUs = 1000000;

}  // namespace

void voip_refresh_registrations(void) {
    VoipLockGuard lock(voip_engine_mutex());
    const int64_t t = voip_now_us();
    for (voip_registration_record* r = voip_registrations; r; r = r->next) {
        const bool due = t - r->last_registration_us > r->renewal_period_us;
        const bool retry = r->renewal_retry_us != 0 && t >= r->renewal_retry_us;
        if (due || retry) {
            for (iax_session_record** s : {&r->reg_session, &r->keepalive_session}) {
                if (!*s) continue;
                iax_session_destroy(*s);
                iax_session_release(*s);
                *s = nullptr;
            }
            r->reg_session = iax_session_new();
            if (!r->reg_session) {
                r->renewal_retry_us = t + kRenewalRetryUs;
                // A failure is reported when the period is due, so once per
                // period however often it is tried again.
                if (due) {
                    r->last_registration_us = r->last_keepalive_us = t;
                    voip_log(VOIP_LOG_ERROR,
                             "IAXENGINE: ERROR: voip_refresh_registrations: Can't make new "
                             "registration session\n");
                    voip_post_registration(r->id, VOIP_REGISTRATION_TIMEOUT, -1);
                }
                continue;  // the other registrations are still renewed
            }
            r->renewal_retry_us = 0;
            r->last_registration_us = r->last_keepalive_us = t;
            iax_session_hold(r->reg_session);
            // A renewal that cannot go out (the name no longer resolves, the
            // send fails) is a failed registration: the application's retry
            // must run now, not a period later. A send that would only block
            // leaves the request queued for retransmission: it may still
            // arrive, and its timeout is reported if it does not.
            errno = 0;
            if (iax_register(r->reg_session, r->host, r->user, r->password, voip_register_refresh) < 0 &&
                !SendDeferred(r->reg_session, errno))
                voip_post_registration(r->id, VOIP_REGISTRATION_TIMEOUT, -1);
        } else if (voip_nat_keepalive &&
                   t - r->last_keepalive_us > static_cast<int64_t>(voip_nat_keepalive_interval)) {
            if (r->keepalive_session) {
                iax_session_destroy(r->keepalive_session);
                iax_session_release(r->keepalive_session);
                r->keepalive_session = nullptr;
            }
            r->keepalive_session = iax_session_new();
            if (!r->keepalive_session) {
                voip_log(VOIP_LOG_ERROR,
                         "IAXENGINE: ERROR: voip_refresh_registrations: Could not create a poke "
                         "session\n");
                r->last_keepalive_us = t;  // tried again an interval later
                continue;
            }
            iax_session_hold(r->keepalive_session);
            voip_log(VOIP_LOG_INFO,
                     "IAXENGINE: voip_refresh_registrations: sending POKE for session %p "
                     "(usecdiff = %d)\n",
                     static_cast<void*>(r->reg_session),
                     static_cast<int>(t - r->last_keepalive_us));
            iax_send_poke(r->reg_session, r->keepalive_session);
            r->last_keepalive_us = t;
        }
    }
}

void voip_process_step(void) {
    VoipLockGuard lock(voip_engine_mutex());
    voip_iax_events_process();
    voip_audio_service();
    if (++gPassCounter >= 100) {
        gPassCounter = 0;
        voip_refresh_registrations();
    }
}

int voip_thread_start(void) {
    int expected = -1;
    if (!gThreadState.compare_exchange_strong(expected, 0)) return -1;
    try {
        gThread = std::thread(ThreadMain);
    } catch (...) {
        gThreadState = -1;
        return -1;
    }
    return 0;
}

int voip_thread_stop(void) {
    const int s = gThreadState.load();
    if (s == 0 || s == 1) {
        gThreadState = 1;
        if (gThread.joinable()) gThread.join();
    }
    gThreadState = -1;
    return 0;
}
