// The engine's process-wide state and its call, registration and device
// operations.
#include "engine/client/voip.h"

#include "engine/audio/voip_audio_driver.h"
#include "engine/client/voip_audio_seam.h"
#include "engine/client/voip_internal.h"
#include "engine/codecs/codec_adapter.h"
#include "engine/iax2/iax_dial.h"
#include "engine/iax2/iax_session.h"
#include "engine/iax2/iax_signal.h"

#include <poll.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int64_t kShutdownHangupWaitUs = 1000000;

// Counts up under the engine lock, so the first id is 1 and the id of a removed registration is
// not handed out again.
int gLastRegistrationId = 0;
// The single driver record. CreateDriver returns its address, so an earlier driver has to be
// destroyed before the record is cleared for the next one.
voip_audio_driver_ops gDriver;

// Null becomes an empty string, and longer text is cut to VOIP_TEXT_FIELD - 1 bytes. The size is
// not a parameter, so each destination must hold at least VOIP_TEXT_FIELD bytes.
void CopyField(char* dst, const char* src) {
    snprintf(dst, VOIP_TEXT_FIELD, "%s", src ? src : "");
}

// An outgoing call's fields from the split the dial itself uses: the number
// with its context, and the dial string rebuilt without its secret, so that
// the password never travels in state events.
void FillDialFields(voip_call_appearance* c, const char* dial) {
    iax_dial_parts p;
    iax_dial_string_parse(dial, &p);
    // Wiped before any string is built, so the parsed secret does not linger on the stack once
    // this returns.
    explicit_bzero(p.secret, sizeof p.secret);
    std::string number = p.number;
    if (p.context[0]) number += std::string("@") + p.context;
    // User "bob", host "pbx", port 4570, number "100" and context "sales" give the number
    // "100@sales" and the name "bob@pbx:4570/100@sales". With port 4569, the IAX2 default, the
    // ":4570" part is absent.
    std::string name = p.user[0] ? std::string(p.user) + "@" + p.host : std::string(p.host);
    if (p.port != 4569) name += ":" + std::to_string(p.port);
    if (!number.empty()) name += "/" + number;
    CopyField(c->remote, number.c_str());
    CopyField(c->remote_name, name.c_str());
}

void FreeUserData(voip_call_appearance* c) {
    free(c->user_data);
    c->user_data = nullptr;
    c->user_data_len = 0;
}

// Only gives back the hold taken by voip_call_attach_session. A HANGUP or REJECT for the far end
// has to be sent earlier, while the appearance still has its session.
void DropSession(voip_call_appearance* c) {
    if (c->session) iax_session_release(c->session);
    c->session = nullptr;
}

// Destroys each session before giving up the hold on it. The record must be unlinked from
// voip_registrations, or never linked, because its next pointer is freed with it.
void FreeRegistration(voip_registration_record* r) {
    if (r->reg_session) {
        iax_session_destroy(r->reg_session);
        iax_session_release(r->reg_session);
    }
    if (r->keepalive_session) {
        iax_session_destroy(r->keepalive_session);
        iax_session_release(r->keepalive_session);
    }
    // A plain memset right before free could be optimised away; explicit_bzero is not.
    explicit_bzero(r->password, sizeof r->password);
    free(r);
}

// Pointer and count are reset together, so loops bounded by voip_calls_count find no slots until
// voip_engine_init allocates a new table.
void ReleaseAppearances() {
    if (!voip_calls) return;
    for (int i = 0; i < voip_calls_count; ++i) {
        voip_call_release_codecs(&voip_calls[i]);
        FreeUserData(&voip_calls[i]);
        DropSession(&voip_calls[i]);
    }
    free(voip_calls);
    voip_calls = nullptr;
    voip_calls_count = 0;
}

voip_audio_driver_ops* CreateDriver(int mode) {
    // Operations that a driver does not fill in stay null; the device functions below test for
    // that before they call through the record.
    memset(&gDriver, 0, sizeof gDriver);
    if (voip_audio_driver_create(&gDriver, mode, voip_audio_rate) != 0) return nullptr;
    return &gDriver;
}

}  // namespace

// ---- Lookup, clock ----

int64_t voip_now_us(void) { return iax_now_us(); }

voip_call_handle voip_call_find_session(const iax_session_record* session) {
    // A null session is turned away first, since appearances without a call hold a null session
    // too. Slots in state 0 are skipped, and the handle carries the slot's current generation.
    if (!session) return VOIP_NO_CALL;
    for (int i = 0; i < voip_calls_count; ++i)
        if (voip_calls[i].state && voip_calls[i].session == session)
            return voip_call_handle_make(i, voip_calls[i].generation);
    return VOIP_NO_CALL;
}

// Matches reg_session alone; a record's keepalive session does not lead back to it here.
voip_registration_record* voip_registration_find_session(const iax_session_record* session) {
    if (!session) return nullptr;
    for (voip_registration_record* r = voip_registrations; r; r = r->next)
        if (r->reg_session == session) return r;
    return nullptr;
}

int voip_call_take_slot(int index) {
    voip_call_appearance* c = &voip_calls[index];
    // The generation sets a new call's handle apart from the handle of the call that used the slot
    // before. It stays within 15 bits: 5 becomes 6, and 32767 wraps to 0.
    c->generation = (c->generation + 1) & 0x7fff;
    return voip_call_handle_make(index, c->generation);
}

void voip_call_attach_session(voip_call_appearance* c, iax_session_record* session) {
    DropSession(c);
    // The appearance keeps its own hold, which DropSession gives back later. A null session simply
    // leaves the appearance without one.
    if (session) iax_session_hold(session);
    c->session = session;
}

void voip_call_clear(voip_call_handle h) {
    // Ends a call locally and frees its slot. The order matters: state goes to 0 before the event
    // is posted, so receivers see the call as ended, and the user data is freed only afterwards,
    // because voip_post_state copies it into the record. The codecs are left alone; voip_call_dial
    // and ReleaseAppearances release them.
    voip_call_appearance* c = voip_call_lookup(h);
    if (!c) return;
    if (h == voip_selected_handle) voip_selected_handle = VOIP_NO_CALL;
    c->state = 0;
    c->format = 0;
    DropSession(c);
    voip_post_state(h);
    FreeUserData(c);
}

// ---- Events of a call ----

void voip_post_state(int call_handle) {
    const voip_call_appearance* call = voip_call_lookup(call_handle);
    if (!call) return;
    // Both a pointer and a positive length are needed. Otherwise a plain record is used, whose
    // zeroed fields already say that there is no user data.
    const int blob = (call->user_data && call->user_data_len > 0) ? call->user_data_len : 0;
    // The record carries its own copy of the user data: a receiver that holds
    // it after the call has been cleared still reads valid memory.
    voip_event_record* e = blob ? voipEventAllocExtended(blob) : voipEventAlloc();
    e->type = VOIP_EVENT_STATE;
    voip_event_kind_state& s = e->ev.state;
    s.call_handle = call_handle;
    s.state = call->state;
    s.format = call->format;
    CopyField(s.remote, call->remote);
    CopyField(s.remote_name, call->remote_name);
    CopyField(s.local, call->local);
    CopyField(s.local_context, call->local_context);
    if (blob) {
        memcpy(voip_event_extension(e), call->user_data, blob);
        s.user_data = voip_event_extension(e);
        s.user_data_len = blob;
    }
    voip_event_post(e);
}

void voip_post_netstat(int call_handle) {
    const voip_call_appearance* call = voip_call_lookup(call_handle);
    if (!call || !call->session) return;
    int rtt = 0;
    iax_netstat local{}, remote{};
    // Non-zero means there are no figures. Leaving before the allocation means there is no record
    // to free.
    if (iax_session_netstats_get(call->session, &rtt, &local, &remote) != 0) return;
    voip_event_record* e = voipEventAlloc();
    e->type = VOIP_EVENT_NETSTAT;
    voip_event_kind_netstat& n = e->ev.netstat;
    n.call_handle = call_handle;
    n.rtt = rtt;
    // The jitter buffer does not count losses.
    n.local = {local.jitter, 0, 0, 0, local.delay, local.dropped, local.ooo};
    // Filled by position in the order of voip_rtp_stats: jitter, losspct, losscnt, packets, delay,
    // dropped, ooo. Reordering that struct would silently mix up the figures here and in the line
    // above.
    n.remote = {remote.jitter, remote.losspct, remote.losscnt, remote.packets,
                remote.delay,  remote.dropped, remote.ooo};
    voip_event_post(e);
}

// ---- Initialisation ----

int voip_engine_init(int audio_mode, int appearances) {
    VoipLockGuard lock(voip_engine_mutex());
    // Comes first, so that a socket failure leaves the existing appearances and driver as they
    // were.
    if (iax_socket_init(0) < 0) {
        voip_post_error_text("Fatal error: failed to initialize iax with port %d", 4569);
        return -1;
    }
    ReleaseAppearances();
    if (appearances < 1) appearances = 1;
    // Zeroed memory makes each slot free: state 0, no session, no codecs, no user data.
    voip_calls = static_cast<voip_call_appearance*>(calloc(appearances, sizeof *voip_calls));
    if (!voip_calls) {
        voip_post_error_text("Fatal error: can't allocate memory");
        return -1;
    }
    voip_calls_count = appearances;
    voip_audio_mode = audio_mode;
    // Handles from the previous table mean nothing in the new one, so the selection is dropped
    // with it.
    voip_selected_handle = VOIP_NO_CALL;
    for (int i = 0; i < appearances; ++i) {
        CopyField(voip_calls[i].callerid_name, "Not Available");
        CopyField(voip_calls[i].callerid_number, "000000");
    }
    // Has to precede CreateDriver, which clears the same static record the old driver may still be
    // using.
    if (voip_driver) {
        voip_driver->destroy(voip_driver);
        voip_driver = nullptr;
    }
    voip_driver = CreateDriver(audio_mode);
    if (!voip_driver) return -1;
    iax_set_new_call_filter(&voip_new_call_allowed);
    // The jitter buffers pace their playout by what waits for the speaker;
    // without it they run ahead of the far end and drop its frames as late.
    iax_set_jb_output_level(&voip_audio_out_level_ms);
    voip_preferred_format = VOIP_FORMAT_SPEEX;
    voip_allowed_formats = VOIP_FORMAT_GSM | VOIP_FORMAT_ULAW | VOIP_FORMAT_ALAW | VOIP_FORMAT_SPEEX;
    return 0;
}

void voip_engine_shutdown(void) {
    VoipLockGuard lock(voip_engine_mutex());
    // The nested calls lock the engine mutex again on this thread, here and in many functions
    // below, so it must stay recursive. Hanging up comes before the wait because it is what puts
    // the sessions into closing.
    voip_calls_hangup_all();
    // A HANGUP just sent is retransmitted until the server acknowledges it;
    // the processing thread is gone by now, so serve the layer here for
    // about a second, or a single lost datagram leaves the call up (and
    // billed) at the server.
    const int64_t until = voip_now_us() + kShutdownHangupWaitUs;
    while (iax_session_closing_count() > 0 && voip_now_us() < until) {
        while (iax_event_record* ev = iax_event_get()) iax_event_release(ev);
        // The events just drained may have finished the last closing session; checking again saves
        // a pointless 10 ms wait.
        if (iax_session_closing_count() == 0) break;
        pollfd p{iax_get_fd(), POLLIN, 0};
        // The 10 ms timeout brings the loop back to iax_event_get even when no datagram arrives.
        // Without a descriptor, or when poll fails, the sleep keeps the loop from spinning.
        if (p.fd < 0 || poll(&p, 1, 10) < 0) voip_sleep_tick();
    }
    if (voip_driver) {
        voip_driver->destroy(voip_driver);
        voip_driver = nullptr;
    }
}

// ---- Configuration ----

// Formats without a codec adapter (iLBC in a build without libilbc) are left
// out whatever the caller asks for: offered or chosen, they would make a call
// that plays nothing.
void voip_formats_set(int preferred, int allowed) {
    const int usable = allowed & VOIP_CODEC_FORMATS;
    int one = preferred & VOIP_CODEC_FORMATS;
    // Clearing the lowest set bit leaves something only when several are set: 6 & 5 is 4, so 6 is
    // a set, while 4 & 3 is 0, so 4 is a single format.
    if (one & (one - 1)) one = voip_format_first(one);  // one format, not a set
    if (!one) one = voip_format_first(usable);
    // Warns only when the request was altered, be it by a format without a codec or by a preferred
    // set cut down to one.
    if (usable != allowed || one != preferred)
        voip_log(VOIP_LOG_WARNING,
                 "IAXENGINE: WARNING: voip_formats_set: formats without a codec left out: "
                 "preferred %d, allowed %d become %d, %d\n",
                 preferred, allowed, one, usable);
    voip_preferred_format = one;
    voip_allowed_formats = usable;
}

void voip_callerid_set(const char* name, const char* number) {
    // Writes every appearance, since voip_call_dial sends the caller id of whichever slot it
    // picks. voip_engine_init puts its placeholders back, so this belongs after it. Null clears a
    // field.
    for (int i = 0; i < voip_calls_count; ++i) {
        CopyField(voip_calls[i].callerid_name, name);
        CopyField(voip_calls[i].callerid_number, number);
    }
}

void voip_silence_threshold_set(double) {}

// ---- Registrations ----

int voip_registration_create(const char* user, const char* password, const char* host) {
    VoipLockGuard lock(voip_engine_mutex());
    auto* r = static_cast<voip_registration_record*>(calloc(1, sizeof(voip_registration_record)));
    if (!r) {
        voip_log(VOIP_LOG_ERROR,
                 "IAXENGINE: ERROR: voip_registration_create: Can't allocate memory for new "
                 "registration structure\n");
        return -1;
    }
    r->reg_session = iax_session_new();
    if (!r->reg_session) {
        voip_log(VOIP_LOG_ERROR,
                 "IAXENGINE: ERROR: voip_registration_create: Can't create new registration "
                 "session\n");
        free(r);
        return -1;
    }
    // This hold is the one that FreeRegistration releases, on the failure path below as well as on
    // removal.
    iax_session_hold(r->reg_session);
    r->last_registration_us = r->last_keepalive_us = voip_now_us();
    CopyField(r->host, host);
    CopyField(r->user, user);
    CopyField(r->password, password);
    r->id = ++gLastRegistrationId;
    // Seconds to microseconds. The cast widens before the multiplication: 3600 s is 3,600,000,000
    // us, more than 32 signed bits can hold.
    r->renewal_period_us = static_cast<int64_t>(voip_reregister_period) * 1000000;
    const int sent = iax_register(r->reg_session, r->host, r->user, r->password,
                                  voip_register_refresh);
    // The record is not in the list yet, so it can be freed directly. The caller gets the layer's
    // own negative code, and the id taken above stays unused.
    if (sent < 0) {
        FreeRegistration(r);
        voip_log(VOIP_LOG_ERROR,
                 "IAXENGINE: ERROR: voip_register: Error performing initial registration to "
                 "peer\n");
        return sent;
    }
    r->next = voip_registrations;
    voip_registrations = r;
    return r->id;
}

int voip_registration_remove(int id) {
    VoipLockGuard lock(voip_engine_mutex());
    // p points at the link that leads to the current record, not at the record itself, so removing
    // the head works the same way as removing one further on. Unlinking comes before freeing.
    for (voip_registration_record** p = &voip_registrations; *p; p = &(*p)->next) {
        if ((*p)->id != id) continue;
        voip_registration_record* r = *p;
        *p = r->next;
        FreeRegistration(r);
        return 1;
    }
    return 0;
}

// ---- Calls ----

namespace {
// Each thread sees the outcome of its own last dial, so a dial on another thread cannot overwrite
// it between voip_call_dial and voip_call_dial_failure.
thread_local int gDialFailure = VOIP_DIAL_PLACED;
}  // namespace

int voip_call_dial_failure(void) { return gDialFailure; }

voip_call_handle voip_call_dial(const char* dial, const void* user_data, int user_data_len) {
    VoipLockGuard lock(voip_engine_mutex());
    // Set up front for the early return below, taken while no appearances exist; each later exit
    // stores its own reason.
    gDialFailure = VOIP_DIAL_NOT_STARTED;
    if (!voip_calls) return VOIP_NO_CALL;
    int index = -1;
    const voip_call_appearance* selected = voip_call_lookup(voip_selected_handle);
    // An idle but selected slot has STATE_SELECTED set, so the scan for state 0 would pass over
    // it. It is therefore tried first, which also makes the new call reuse the user's current
    // line.
    if (selected && !(selected->state & STATE_ACTIVE)) {
        index = voip_call_handle_index(voip_selected_handle);
    } else {
        for (int i = 0; i < voip_calls_count && index < 0; ++i)
            if (voip_calls[i].state == 0) index = i;
    }
    if (index < 0) {
        gDialFailure = VOIP_DIAL_NO_APPEARANCE;
        voip_post_status("No free call appearances");
        return VOIP_NO_CALL;
    }
    voip_call_appearance* c = &voip_calls[index];

    iax_session_record* session = iax_session_new();
    if (!session) {
        gDialFailure = VOIP_DIAL_NO_SESSION;
        voip_post_error_text("Can't make new session");
        return VOIP_NO_CALL;
    }
    // A NEW that cannot go out (no dial string, host not resolved) means no
    // call: the appearance stays free and the caller learns it at once.
    const int sent = dial ? iax_dial_new(session, c->callerid_number, c->callerid_name, dial, nullptr, 0,
                                         voip_preferred_format, voip_allowed_formats)
                          : -1;
    if (sent < 0) {
        // No appearance holds the session yet, so destroying it is enough, and there is no hold to
        // release.
        iax_session_destroy(session);
        if (sent == IAX_DIAL_UNRESOLVED) {
            gDialFailure = VOIP_DIAL_HOST_UNKNOWN;
            voip_post_error_text("Can't place call: host not resolved");
        } else if (sent == IAX_DIAL_SEND_FAILED) {
            gDialFailure = VOIP_DIAL_SEND_FAILED;
            voip_post_error_text("Can't place call: the NEW could not be sent");
        } else {
            gDialFailure = VOIP_DIAL_BAD_STRING;
            voip_post_error_text("Can't place call: invalid dial string or host");
        }
        return VOIP_NO_CALL;
    }

    // The NEW is out, and only now is the slot changed. Taking it advances the generation, so h
    // differs from the slot's previous handle; whatever the last call left behind is then
    // replaced.
    const voip_call_handle h = voip_call_take_slot(index);
    voip_call_release_codecs(c);
    voip_call_attach_session(c, session);
    FreeUserData(c);
    if (user_data && user_data_len > 0) {
        c->user_data = malloc(user_data_len);
        // When the copy cannot be allocated, the call goes ahead without user data, and its events
        // carry a null pointer.
        if (c->user_data) {
            memcpy(c->user_data, user_data, user_data_len);
            c->user_data_len = user_data_len;
        }
    }
    FillDialFields(c, dial);
    CopyField(c->local, c->callerid_name);
    CopyField(c->local_context, "default");
    c->format = 0;
    // Must be set before voip_call_select: STATE_OUTGOING keeps that function from treating the
    // call as an incoming one to answer, and the event it posts reports this state.
    c->state = STATE_ACTIVE | STATE_OUTGOING;

    voip_call_select(index);
    gDialFailure = VOIP_DIAL_PLACED;
    return h;
}

int voip_call_select(int index) {
    // Moves the selection to a slot, or to none when index is negative. The old call is deselected
    // and reported first. Selecting an incoming call that is still ringing also answers it, so
    // callers that only want to switch lines go through voip_call_resume.
    VoipLockGuard lock(voip_engine_mutex());
    if (index >= voip_calls_count) {
        voip_post_error_text("Error: tried to select out_of_range call %d", index);
        return -1;
    }
    const voip_call_handle old = voip_selected_handle;
    const int old_index = voip_call_handle_index(old);
    if (old_index < voip_calls_count) {
        voip_call_appearance* o = &voip_calls[old_index];
        o->state &= ~STATE_SELECTED;
        // A call that is not selected has its jitter buffer switched off. When the same call is
        // selected again, it goes off here and comes back on below.
        if (o->session) iax_jitterbuffer_activate(o->session, 0);
        if (voip_call_lookup(old)) voip_post_state(old);
    }
    if (index < 0) {
        voip_selected_handle = VOIP_NO_CALL;
        return 0;
    }
    voip_call_appearance* c = &voip_calls[index];
    voip_selected_handle = voip_call_handle_make(index, c->generation);
    c->state |= STATE_SELECTED;
    // An outgoing call may be ringing at the far end and is only shown as selected; an incoming
    // one in STATE_RINGING goes to voip_answer_call. That function clears STATE_RINGING before it
    // calls back here, so the second pass takes this branch and the recursion ends.
    if ((c->state & STATE_OUTGOING) || !(c->state & STATE_RINGING)) {
        // Outgoing calls get their jitter buffer before they are answered, incoming ones only once
        // they are complete.
        if ((c->state & STATE_ACTIVE) && (c->state & (STATE_OUTGOING | STATE_COMPLETE)) &&
            c->session)
            iax_jitterbuffer_activate(c->session, 1);
        voip_post_state(voip_selected_handle);
    } else {
        voip_answer_call(voip_selected_handle);
    }
    return 0;
}

int voip_call_resume(voip_call_handle call) {
    VoipLockGuard lock(voip_engine_mutex());
    const voip_call_appearance* c = voip_call_lookup(call);
    if (!c || !(c->state & STATE_ACTIVE)) return -1;
    // An incoming call still ringing is refused, because selecting it would answer it.
    if (!(c->state & STATE_OUTGOING) && (c->state & STATE_RINGING)) return -1;
    if (call != voip_selected_handle) voip_call_select(voip_call_handle_index(call));
    return 0;
}

void voip_answer_call(voip_call_handle call) {
    VoipLockGuard lock(voip_engine_mutex());
    voip_call_appearance* c = voip_call_lookup(call);
    if (!c) return;
    const int index = voip_call_handle_index(call);
    if ((c->state & STATE_ACTIVE) && (c->state & STATE_RINGING) && !(c->state & STATE_COMPLETE)) {
        // The bits change before voip_call_select runs; with STATE_RINGING still set it would call
        // this function again.
        c->state = (c->state & ~STATE_RINGING) | STATE_COMPLETE;
        if (c->session) {
            iax_jitterbuffer_activate(c->session, 1);
            iax_send_answer(c->session);
        }
        voip_call_select(index);
        voip_post_state(call);
    } else {
        voip_log(VOIP_LOG_ERROR,
                 "IAXENGINE: ERROR: voip_answer_call: specified call (%d) is not in the "
                 "necessary state (actual state is %d)\n",
                 index, c->state);
    }
}

int voip_call_reject(voip_call_handle call) {
    VoipLockGuard lock(voip_engine_mutex());
    voip_call_appearance* c = voip_call_lookup(call);
    if (!c || !(c->state & STATE_ACTIVE)) return 0;
    // Sent before the clear, which drops the session.
    if (c->session) iax_send_reject(c->session, "Call rejected manually.");
    voip_call_clear(call);
    return 0;
}

void voip_call_hangup(voip_call_handle call) {
    VoipLockGuard lock(voip_engine_mutex());
    voip_call_appearance* c = voip_call_lookup(call);
    // A slot that is merely selected has a non-zero state, so hanging it up clears it and
    // deselects it.
    if (!c || c->state == 0) return;
    if (c->session) iax_send_hangup(c->session, "Dumped Call");
    voip_post_status("Hanging up call %d", voip_call_handle_index(call));
    voip_call_clear(call);
}

void voip_calls_hangup_all(void) {
    VoipLockGuard lock(voip_engine_mutex());
    // Each handle is built from the slot's current generation; slots in state 0 are turned away
    // inside voip_call_hangup.
    for (int i = 0; i < voip_calls_count; ++i)
        voip_call_hangup(voip_call_handle_make(i, voip_calls[i].generation));
}

void voip_call_hangup_selected(void) {
    VoipLockGuard lock(voip_engine_mutex());
    if (voip_call_lookup(voip_selected_handle)) voip_call_hangup(voip_selected_handle);
}

void voip_dtmf_send(char digit) {
    VoipLockGuard lock(voip_engine_mutex());
    voip_call_appearance* c = voip_call_lookup(voip_selected_handle);
    // The digit goes to the selected call only, and is dropped without an error when that call is
    // not active or has no session.
    if (c && (c->state & STATE_ACTIVE) && c->session) iax_send_dtmf_digit(c->session, digit);
}

// ---- Audio devices and sounds ----

int voip_audio_devices_list(voip_audio_device_entry** entries, int* count, int* input_id,
                            int* output_id, int* ring_id) {
    int in = -1, out = -1, ring = -1;
    voip_audio_driver_ops* d = voip_driver;
    // The caller gets the driver's own array, not a copy, so it must not free it. Without a driver
    // the list is null with a count of 0, the ids are -1, and the result is still 0.
    if (entries) *entries = d ? d->entries : nullptr;
    if (count) *count = d ? d->count : 0;
    if (d && d->selected_devices) d->selected_devices(d, &in, &out, &ring);
    if (input_id) *input_id = in;
    if (output_id) *output_id = out;
    if (ring_id) *ring_id = ring;
    return 0;
}

int voip_audio_devices_choose(int input_id, int output_id, int ring_id) {
    VoipLockGuard lock(voip_engine_mutex());
    voip_audio_driver_ops* d = voip_driver;
    // -1 means that there is no driver or that it lacks this operation; the sound and volume
    // functions below answer the same way.
    if (!d || !d->select_devices) return -1;
    return d->select_devices(d, input_id, output_id, ring_id);
}

int voip_sound_play(voip_sound_record* sound, int channel) {
    VoipLockGuard lock(voip_engine_mutex());
    voip_audio_driver_ops* d = voip_driver;
    if (!d || !d->play_sound || !sound) return -1;
    return d->play_sound(sound, channel);
}

int voip_sound_stop(int sound_id) {
    VoipLockGuard lock(voip_engine_mutex());
    voip_audio_driver_ops* d = voip_driver;
    if (!d || !d->stop_sound) return -1;
    return d->stop_sound(sound_id);
}

double voip_input_volume_get(void) {
    voip_audio_driver_ops* d = voip_driver;
    if (!d || !d->input_level_get) return -1;
    return d->input_level_get(d);
}

int voip_input_volume_set(double volume) {
    voip_audio_driver_ops* d = voip_driver;
    if (!d || !d->input_level_set) return -1;
    return d->input_level_set(d, static_cast<float>(volume));
}
