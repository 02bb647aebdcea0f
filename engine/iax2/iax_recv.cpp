// Reception: classify each datagram, find its session, check and acknowledge
// its sequence numbers, turn it into an event and deliver it at once or
// through the session's jitter buffer.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/client/sjb.h"
#include "engine/codecs/codec_speex.h"
#include "engine/client/voip_log.h"
#include "engine/iax2/iax_frame.h"
#include "engine/iax2/iax_internal.h"
#include "engine/iax2/iax_session.h"
#include "engine/iax2/iax_signal.h"

namespace {

constexpr int kReadBuffer = 65536;
unsigned char gReadBuf[kReadBuffer + 1];

const char* AddrText(const sockaddr_in* sin, char* buf, size_t len) {
    if (!inet_ntop(AF_INET, &sin->sin_addr, buf, static_cast<socklen_t>(len))) snprintf(buf, len, "?");
    return buf;
}

bool IsIax(int type, int sub, int which) { return type == IAX_FRAME_IAX && sub == which; }

iax_new_call_filter gNewCallFilter = nullptr;

iax_session_record* SessionLookup(const sockaddr_in* sin, int scallno, int dcallno, bool makenew,
                                  int type, int subclass, bool* created) {
    // Call number 0 is nobody's. A frame that claims it as its source is
    // forged or broken, and must not match the sessions that have not learnt
    // their peer's number yet (a dialled call, a registration, a keep-alive).
    if (scallno == 0) {
        voip_log_stray(VOIP_LOG_DEBUG, "IAXENGINE: No session, peer = %d, us = %d\n\n", scallno, dcallno);
        return nullptr;
    }
    // A frame is the session's only when both call numbers are: ours as its
    // destination and, once we know it, the peer's as its source (the
    // transfer peer's, from the transfer address). Our number alone is
    // anyone's guess.
    for (iax_session_record* s = iax_ctx->sessions; s; s = s->next) {
        if (s->transferring && iax_same_addr(sin, &s->transfer) && dcallno == s->callno &&
            scallno == s->transfercallno)
            return s;
        // A session that has not heard from its peer yet learns the peer's
        // number from the first frame that acknowledges one of ours (the
        // window step), not from whatever names our number first.
        if (iax_same_addr(sin, &s->peeraddr) && dcallno == s->callno && dcallno != 0 &&
            (s->peercallno == 0 || scallno == s->peercallno))
            return s;
    }
    // By the peer's number only for frames that name none of ours (a
    // retransmitted NEW, a mini frame): one addressed to another call number
    // is not for this session.
    for (iax_session_record* s = iax_ctx->sessions; s; s = s->next) {
        if (((s->transferring && iax_same_addr(sin, &s->transfer) && scallno == s->transfercallno) ||
             (iax_same_addr(sin, &s->peeraddr) && scallno == s->peercallno)) &&
            (dcallno == 0 || dcallno == s->callno))
            return s;
    }
    // Only a call (NEW) or a probe (POKE) opens a session. Any other stray
    // frame would leave a session behind that nobody ends.
    bool opener = type == IAX_FRAME_IAX && (subclass == IAX_COMMAND_NEW || subclass == IAX_COMMAND_POKE);
    if (makenew && dcallno == 0 && opener) {
        if (subclass == IAX_COMMAND_NEW && gNewCallFilter && !gNewCallFilter(sin)) return nullptr;
        iax_session_record* s = iax_session_new();
        if (!s) return nullptr;
        s->peeraddr = *sin;
        s->peercallno = static_cast<unsigned short>(scallno);
        s->unsolicited = subclass == IAX_COMMAND_POKE ? 2 : 1;
        if (subclass == IAX_COMMAND_NEW) iax_ping_timer_start(s, 2000);
        *created = true;
        voip_log_stray(VOIP_LOG_DEBUG, "IAXENGINE: Making new session, peer callno %d, our callno %d\n\n",
                 scallno, s->callno);
        return s;
    }
    voip_log_stray(VOIP_LOG_DEBUG, "IAXENGINE: No session, peer = %d, us = %d\n\n", scallno, dcallno);
    return nullptr;
}

// The TRANSFER ID among a frame's elements, parsed from a copy (the parser
// writes into what it parses). False when the elements do not parse.
bool TransferIdOf(const unsigned char* payload, int len, uint32_t* id) {
    if (len < 0) return false;
    auto* copy = static_cast<unsigned char*>(malloc(static_cast<size_t>(len) + 1));
    if (!copy) return false;
    if (len) memcpy(copy, payload, static_cast<size_t>(len));
    copy[len] = 0;
    iax_ie_values ies{};
    bool ok = iax_ie_parse(&ies, copy, len) == 0;
    free(copy);
    *id = ies.transferid;
    return ok;
}

iax_session_record* TransferSessionLookup(const unsigned char* buf, int len, const sockaddr_in* sin,
                                          const iax_full_header& fh) {
    if (fh.type != IAX_FRAME_IAX || iax_uncompress_subclass(fh.csub) != IAX_COMMAND_TXCNT) return nullptr;
    int datalen = len - IAX_FULL_HEADER_LEN;
    if (datalen <= 0) return nullptr;
    uint32_t transferid = 0;
    iax_session_record* found = nullptr;
    if (TransferIdOf(buf + IAX_FULL_HEADER_LEN, datalen, &transferid)) {
        // Only while our TXCNT waits for its answer, and never for call
        // number 0 (a transfer without a CALL NUMBER would match it).
        for (iax_session_record* s = iax_ctx->sessions; s; s = s->next) {
            if (s->transferring == IAX_TRANSFER_BEGIN && fh.scallno != 0 &&
                s->transferid == transferid && s->callno == fh.dcallno && s->transfercallno == fh.scallno) {
                s->transfer = *sin;
                found = s;
                break;
            }
        }
    }
    return found;
}

// Jitter-buffer kind and length of an event.
void JbKind(iax_event_record* ev, int* kind, long* len) {
    if (ev->etype == iax_ev_voice) {
        *kind = SJB_VOICE;
        *len = iax_frame_duration(ev);
    } else if (ev->etype == iax_ev_cng) {
        *kind = SJB_SILENCE;
        *len = 0;
    } else {
        *kind = SJB_EVENT;
        *len = 0;
    }
}

// A timestamp moved into the 65536-ms epoch it most likely belongs to, by
// the session's highest one. Unwrapping a result again leaves it as it is.
uint32_t Unwrap(const iax_session_record* s, uint32_t ts) {
    uint32_t last = s->last_ts;
    if ((ts & 0xFFFF0000u) == (last & 0xFFFF0000u)) {
        if (ts < last && last - ts > 50000) {
            ts += 0x10000;
            voip_log_stray(VOIP_LOG_DEBUG, "IAXENGINE: schedule_delivery: pushed forward timestamp\n\n");
        } else if (ts > last && ts - last >= 50001 && ts >= 0x10000) {
            ts -= 0x10000;
            voip_log_stray(VOIP_LOG_DEBUG, "IAXENGINE: schedule_delivery: pushed back timestamp\n\n");
        }
    }
    return ts;
}

int64_t NowMs() { return iax_now_us() / 1000; }

// How far the far end's clock runs ahead of ours, from the frames it sent in
// sequence: the largest lead, so the least delayed frame counts. It is a
// lead on our clock, so the bound it sets on timestamps runs on with the
// call however long the far end sends only mini frames. What mini frames
// raised the working lead by (a queue on the path that drained, or a walk of
// forged ones) lasts until the next frame in sequence, which sets it back to
// what the sequenced frames show. The largest lead comes down by a
// millisecond for each second since the frame in sequence before (one at
// least), so that it follows a far end whose clock runs slower than ours (up
// to 1000 ppm) at whatever rate such frames come; kept, the bound ahead would
// drift as far from the stream (7.2 s in four hours at 500 ppm), and a forged
// frame that far ahead would move the epoch of the stream's mini frames.
//
// Where the stream is for the bound behind has a lead of its own: the
// largest lead would leave the stream of a far end whose clock runs slower
// than ours ever further behind it (7.2 s in four hours at 500 ppm), and one
// frame stamped seconds ahead would place every later frame that far
// behind. Each frame in sequence sets it to its own lead, but raises it by
// at most kSeqRaiseMs.
constexpr int64_t kSeqRaiseMs = 100;

void NoteLead(iax_session_record* s, uint32_t ts) {
    const int64_t now = NowMs();
    const int64_t lead = static_cast<int64_t>(ts) - now;
    if (!s->ts_lead_set) {
        s->ts_seq_lead_ms = lead;
        s->ts_seq_behind_ms = lead;
    } else {
        const int64_t fall = std::max<int64_t>(1, (now - s->ts_seq_at) / 1000);
        s->ts_seq_lead_ms = std::max(lead, s->ts_seq_lead_ms - fall);
        s->ts_seq_behind_ms = std::min(lead, s->ts_seq_behind_ms + kSeqRaiseMs);
    }
    s->ts_seq_at = now;
    s->ts_lead_ms = s->ts_seq_lead_ms;
    s->ts_behind_ms = s->ts_seq_behind_ms;
    s->ts_lead_set = 1;
}

// Mini frames carry no sequence number, so anyone who knows the peer's call
// number can make one. One stamped further ahead of the far end's clock than
// this would fill the jitter buffer past its limit and, as the highest
// timestamp, misplace the epoch of every later mini frame. The slack covers
// voice stamped ahead of the sender's own clock and the delay of the frames
// the lead was learnt from.
constexpr int64_t kMiniLeadMs = 1000;

// The lead learnt from frames that came late (a queue on the path while the
// call started, an engine that read its socket late) is short of the
// stream's, and the voice that follows once the path is fast again would be
// dropped until the far end's next full frame. Such a queue drains in order,
// each frame at most a frame or two ahead of the lead the one before it
// showed, so a mini frame that close to the lead raises it to its own; one
// further ahead (within the allowance) is taken but teaches nothing, so no
// run of them walks the lead forward in leaps.
constexpr int64_t kMiniStepMs = 100;

// However many small steps they take, mini frames raise the lead at most
// this far above what the sequenced frames showed: the longest such queue
// whose voice is taken at once when it drains. No mini frame is taken, nor
// moves the highest timestamp, more than this and the allowance (2.5 s)
// ahead of the stream as the sequenced frames place it now.
constexpr int64_t kMiniRaiseMs = 1500;

// A mini frame stamped further behind the stream than this is dropped: the
// jitter buffer plays a frame that late only by moving its playout back to
// it, which it does for a path that got slower by as long a queue as it
// follows forward (kMiniRaiseMs) plus the allowance. Older ones are stale
// copies or forged, and a run of them would move the playout seconds behind
// the far end.
constexpr int64_t kMiniBehindMs = kMiniRaiseMs + kMiniLeadMs;

// A queue that grows on the path delivers the stream a little later with
// each frame: a mini frame taken lowers the lead the bound behind is measured
// from towards its own by at most this, and by no more than our clock ran
// since the mini frame before (no frame comes later than waiting makes it),
// so that such a queue is followed however long it grows. Forged frames
// lower it as little, a flood of them no faster than time, and only until
// the next frame in sequence sets it back to what such frames show (they
// come through the same queue).
constexpr int64_t kMiniLowerMs = 20;

// A frame in sequence is the far end's as far as its sequence number goes,
// but anyone on the path sees that number. One stamped further ahead of the
// stream than a mini frame is ever taken (kMiniRaiseMs and the allowance) is
// taken as what it says, but its stamp moves neither the lead nor the
// highest timestamp: as the epoch, that would place the stream's mini frames
// a whole epoch ahead. Before any lead is known there is no bound.
bool FarAhead(const iax_session_record* s, uint32_t ts) {
    return s->ts_lead_set &&
           static_cast<int64_t>(ts) - (NowMs() + s->ts_seq_lead_ms) > kMiniRaiseMs + kMiniLeadMs;
}

// A step of the far end's clock (its host's wall clock set forward) puts
// every later frame beyond the bound ahead. It is learnt once most of the
// latest voice shows it and the far end's frames in sequence agree: the
// leads and the epoch move to where the stream now is. Mini frames alone,
// or a frame in sequence alone, move nothing. Mini frames carry only the
// low 16 bits of their stamps: after two steps with no frame in sequence
// between them they are placed in the wrong epoch, and the frame in
// sequence agrees with them by whole epochs (the stream is where it says).
constexpr int64_t kStepAgreeMs = 500;

void LearnStep(iax_session_record* s) {
    long offset = 0;
    if (!s->ts_lead_set || !streamEstimateOffset(&s->stream, &offset)) return;
    if (std::llabs(offset - s->ts_seq_lead_ms) <= kMiniLeadMs) return;
    const int64_t apart = s->ts_seq_offset_ms - offset;
    const int64_t epochs = (apart + (apart >= 0 ? 0x8000 : -0x8000)) / 0x10000 * 0x10000;
    if (std::llabs(apart - epochs) > kStepAgreeMs) return;
    if (offset + epochs - s->ts_seq_lead_ms <= kMiniLeadMs) return;
    offset += epochs;
    voip_log_stray(VOIP_LOG_DEBUG, "IAXENGINE: Stream of session %d now %lld ms further ahead of our clock\n\n",
                   s->callno, static_cast<long long>(offset - s->ts_seq_lead_ms));
    s->ts_seq_lead_ms = s->ts_lead_ms = s->ts_seq_behind_ms = s->ts_behind_ms = offset;
    s->ts_seq_at = NowMs();
    // The epoch moves with it: the next mini frame's is the stream's.
    const int64_t at = s->ts_seq_at + offset;
    if (at > static_cast<int64_t>(s->last_ts)) s->last_ts = static_cast<uint32_t>(at);
}

// A voice frame tells the estimate where the far end's stream arrives, for
// the voice it carries by its format.
void NoteVoice(iax_session_record* s, int format, unsigned char* data, int datalen, uint32_t ts) {
    iax_event_record probe{};
    probe.subclass = format;
    probe.datalen = datalen;
    probe.data = data;
    streamEstimateNote(&s->stream, static_cast<long>(NowMs()), static_cast<long>(ts), iax_frame_duration(&probe));
}

iax_event_record* ScheduleDelivery(iax_event_record* ev, uint32_t ts, bool moves_epoch = true) {
    iax_session_record* s = ev->session;
    ts = Unwrap(s, ts);
    if (ts >= 0x7FFFFFFFu)
        voip_log_stray(VOIP_LOG_WARNING,
                       "IAXENGINE: WARNING: schedule delivery: input event timestamp reached 0x7FFFFFFF\n");
    if (moves_epoch && ts > s->last_ts) s->last_ts = ts;
    ev->ts = ts;
    if (!iax_use_jitterbuffer || !s->jb) return ev;
    int kind;
    long len;
    JbKind(ev, &kind, &len);
    // A missing frame is filled with one concealed frame of the codec: the
    // playout steps by what that plays, or it falls behind the stream by a
    // third of every gap in 30 ms iLBC. Set by the format, which no frame's
    // length or stamp can stretch.
    if (kind == SJB_VOICE) sjbSetFrameLength(s->jb, ev->subclass == IAX_FORMAT_ILBC ? 30 : 20);
    sjbPut(s->jb, ev, kind, static_cast<long>(ts), len);
    return nullptr;
}

void StorePong(iax_session_record* s, const iax_event_record* ev) {
    uint32_t now = iax_session_peek_ts(s);
    // The echoed timestamp comes from the far end: a sample from the future,
    // or one older than a minute, says nothing about the round trip.
    if (ev->ts <= now && now - ev->ts < 60000) {
        int64_t rtt = (2 * static_cast<int64_t>(s->pingtime) + (now - ev->ts)) / 3;
        s->pingtime = static_cast<int>(rtt);
    }
    const iax_ie_values& ie = ev->ies;
    s->remote_netstats.jitter = static_cast<int>(ie.rr_jitter);
    s->remote_netstats.losspct = static_cast<int>(ie.rr_loss >> 24);
    s->remote_netstats.losscnt = static_cast<int>(ie.rr_loss & 0xFFFFFF);
    s->remote_netstats.packets = static_cast<int>(ie.rr_pkts);
    s->remote_netstats.delay = ie.rr_delay;
    s->remote_netstats.dropped = static_cast<int>(ie.rr_dropped);
    s->remote_netstats.ooo = static_cast<int>(ie.rr_ooo);
}

void SendAck(iax_session_record* s, uint32_t ts, int seqno) {
    iax_send_command_unreliable(s, IAX_FRAME_IAX, IAX_COMMAND_ACK, ts, nullptr, 0, seqno);
}

enum class Delivery { None, Now, Queued };

// Step 5: the event a frame makes, and how it is delivered.
Delivery MakeEvent(iax_event_record*& ev, const sockaddr_in* sin) {
    iax_session_record* s = ev->session;
    int type = ev->etype;  // the frame type, until replaced below
    int sub = ev->subclass;
    switch (type) {
    case IAX_FRAME_DTMF:
        ev->etype = iax_ev_dtmf;
        return Delivery::Now;
    case IAX_FRAME_VOICE:
        ev->etype = iax_ev_voice;
        s->voiceformat = sub;
        return Delivery::Queued;
    case IAX_FRAME_CONTROL:
        switch (sub) {
        case IAX_CONTROL_RINGING: ev->etype = iax_ev_ringing; return Delivery::Queued;
        case IAX_CONTROL_ANSWER: ev->etype = iax_ev_answer; return Delivery::Queued;
        case IAX_CONTROL_BUSY:
        case IAX_CONTROL_CONGESTION: ev->etype = iax_ev_busy; return Delivery::Queued;
        default:
            if (static_cast<uint32_t>(sub) == IAX_SUBCLASS_NONE) {
                // Some servers send it after ANSWER (an indication stopped);
                // it asks nothing of us.
                if (!s->nosub_logged)
                    voip_log(VOIP_LOG_DEBUG, "IAXENGINE: CONTROL frame without a subclass ignored\n\n");
                s->nosub_logged = 1;
                return Delivery::None;
            }
            voip_log_stray(VOIP_LOG_DEBUG, "IAXENGINE: Don't know what to do with AST control %d\n\n", sub);
            return Delivery::None;
        }
    case IAX_FRAME_IAX:
        break;
    case IAX_FRAME_TEXT:
        ev->etype = iax_ev_text;
        return Delivery::Queued;
    case IAX_FRAME_IMAGE:
        ev->etype = iax_ev_image;
        return Delivery::Queued;
    case IAX_FRAME_HTML:
        switch (sub) {
        case IAX_HTML_URL: ev->etype = iax_ev_url; return Delivery::Queued;
        case IAX_HTML_LDCOMPLETE: ev->etype = iax_ev_load_complete; return Delivery::Queued;
        case IAX_HTML_LINKURL: ev->etype = iax_ev_link_url; return Delivery::Queued;
        case IAX_HTML_UNLINK: ev->etype = iax_ev_unlink; return Delivery::Queued;
        case IAX_HTML_LINKREJECT: ev->etype = iax_ev_link_reject; return Delivery::Queued;
        default:
            voip_log_stray(VOIP_LOG_DEBUG, "IAXENGINE: Don't know how to handle HTML type %d frames\n\n", sub);
            return Delivery::None;
        }
    case IAX_FRAME_CNG:
        ev->etype = iax_ev_cng;
        return Delivery::Queued;
    default:
        voip_log_stray(VOIP_LOG_DEBUG, "IAXENGINE: Don't know what to do with frame type %d\n\n", type);
        return Delivery::None;
    }

    if (iax_ie_parse(&ev->ies, ev->data, ev->datalen) != 0) {
        voip_log_stray(VOIP_LOG_ERROR, "IAXENGINE: ERROR: Unable to parse IE's\n");
        return Delivery::None;
    }
    switch (sub) {
    case IAX_COMMAND_NEW:
        ev->etype = iax_ev_connect;
        s->capability = static_cast<int>(ev->ies.capability);
        if (ev->ies.codec_prefs) {
            size_t n = strnlen(ev->ies.codec_prefs, sizeof(s->codec_prefs) - 1);
            memcpy(s->codec_prefs, ev->ies.codec_prefs, n);
            s->codec_prefs[n] = 0;
            s->codec_prefs_len = static_cast<int>(n);
        }
        return Delivery::Queued;
    case IAX_COMMAND_PING: ev->etype = iax_ev_ping; return Delivery::Now;
    case IAX_COMMAND_PONG:
        ev->etype = iax_ev_pong;
        StorePong(s, ev);
        return Delivery::Now;
    case IAX_COMMAND_ACK:
    case IAX_COMMAND_VNAK: return Delivery::None;  // both done by the sequence steps
    case IAX_COMMAND_HANGUP:
        ev->etype = iax_ev_hangup;
        s->far_ended = 1;
        return Delivery::Queued;
    case IAX_COMMAND_INVAL:
        // Its sender keeps no state for the call, so its timestamp (0) says
        // nothing: it ends the call after what has arrived, not in the epoch
        // that 0 would unwrap to.
        ev->etype = iax_ev_hangup;
        ev->ts = s->last_ts;
        s->far_ended = 1;
        return Delivery::Queued;
    case IAX_COMMAND_REJECT:
        ev->etype = iax_ev_reject;
        s->far_ended = 1;
        return Delivery::Queued;
    case IAX_COMMAND_ACCEPT:
        ev = iax_signal_accept(ev);
        return ev->etype == iax_ev_accept ? Delivery::Queued : Delivery::Now;
    case IAX_COMMAND_AUTHREQ:
        ev = iax_signal_authreq(ev);
        return ev ? Delivery::Queued : Delivery::None;
    case IAX_COMMAND_LAGRQ: ev->etype = iax_ev_lagrq; return Delivery::Queued;
    case IAX_COMMAND_LAGRP:
        ev->etype = iax_ev_lagrp;
        ev->ts = iax_session_peek_ts(s) - ev->ts;
        return Delivery::Now;
    case IAX_COMMAND_REGAUTH: iax_signal_regauth(ev); return Delivery::None;
    case IAX_COMMAND_REGACK: ev->etype = iax_ev_reg_ack; return Delivery::Queued;
    case IAX_COMMAND_REGREJ: ev->etype = iax_ev_reg_reject; return Delivery::Queued;
    case IAX_COMMAND_DPREP: ev->etype = iax_ev_dial_reply; return Delivery::Now;
    case IAX_COMMAND_TXREQ: iax_signal_txreq(ev); return Delivery::None;
    case IAX_COMMAND_TXCNT: iax_signal_txcnt(ev, sin); return Delivery::None;
    case IAX_COMMAND_TXACC: iax_signal_txacc(ev); return Delivery::None;
    case IAX_COMMAND_TXREADY: iax_signal_txready(ev); return Delivery::None;
    case IAX_COMMAND_TXREL:
        ev = iax_signal_txrel(ev);
        return ev ? Delivery::Queued : Delivery::None;
    case IAX_COMMAND_TXREJ:
        ev = iax_signal_txrej(ev);
        return ev ? Delivery::Now : Delivery::None;
    case IAX_COMMAND_QUELCH:
        ev->etype = iax_ev_quelch;
        s->quelched = 1;
        return Delivery::Now;
    case IAX_COMMAND_UNQUELCH:
        ev->etype = iax_ev_unquelch;
        s->quelched = 0;
        return Delivery::Now;
    case IAX_COMMAND_POKE: ev->etype = iax_ev_poke; return Delivery::Now;
    default:
        voip_log_stray(VOIP_LOG_DEBUG, "IAXENGINE: Don't know what to do with IAX command %d\n\n", sub);
        return Delivery::None;
    }
}

// Why an INVAL or a transfer frame is not for this session now, or null.
const char* OutOfStep(const iax_session_record* s, const iax_full_header& fh, int type, int sub,
                      const unsigned char* payload, int datalen, const sockaddr_in* sin) {
    if (type != IAX_FRAME_IAX) return nullptr;
    // The server (the peer, by its known number) or the transfer peer named
    // by the server's TXREQ.
    const bool from_peer = iax_same_addr(sin, &s->peeraddr) && s->peercallno != 0 && fh.scallno == s->peercallno;
    const bool from_transfer = s->transferring != IAX_TRANSFER_NONE && iax_same_addr(sin, &s->transfer) &&
                               fh.scallno != 0 && fh.scallno == s->transfercallno;
    const bool accepted = s->transferring == IAX_TRANSFER_ACCEPTED || s->transferring == IAX_TRANSFER_READY;
    switch (sub) {
    case IAX_COMMAND_INVAL:
        // The far end's word that it knows the call no more; it carries the
        // number it had for it, so a session that never learnt one has none.
        if (!from_peer) return "not from the call's peer";
        // It acknowledges nothing, so only its call numbers tie it to the
        // call. It is the answer to a frame of ours, and a call has one out
        // at least every PING interval: while none waits, it is anyone's.
        return iax_session_awaiting_ack(s) ? nullptr : "no frame of ours awaits an answer";
    case IAX_COMMAND_TXCNT: {
        if (!from_transfer) return "not from a transfer peer";
        uint32_t id = 0;
        if (!TransferIdOf(payload, datalen, &id) || id != s->transferid) return "another transfer";
        return nullptr;
    }
    case IAX_COMMAND_TXACC:
        return s->transferring == IAX_TRANSFER_BEGIN && from_transfer ? nullptr : "no TXCNT of ours awaits it";
    case IAX_COMMAND_TXREADY:
    case IAX_COMMAND_TXREL:
        return accepted && from_peer ? nullptr : "no transfer accepted";
    default:
        return nullptr;
    }
}

iax_event_record* FullFrameProcess(iax_session_record* s, unsigned char* buf, int datalen,
                                   const sockaddr_in* sin, bool* produced) {
    iax_full_header fh{};
    iax_full_header_read(buf, datalen + IAX_FULL_HEADER_LEN, &fh);
    int type = fh.type;
    int sub = static_cast<int>(iax_uncompress_subclass(fh.csub));
    iax_ctx->rx_iseqno = fh.iseqno;

    if (voip_log_mask_get() & VOIP_LOG_IAX) iax_frame_dump(nullptr, buf, IAX_DUMP_RX, sin, datalen);

    // INVAL and the transfer frames skip the sequence check. Each is taken
    // only from whom and in the step where it can come; otherwise it is
    // dropped before it touches the session.
    if (const char* why = OutOfStep(s, fh, type, sub, buf + IAX_FULL_HEADER_LEN, datalen, sin)) {
        voip_log_stray(VOIP_LOG_DEBUG, "IAXENGINE: IAX command %d on session %d ignored: %s\n\n", sub,
                       s->callno, why);
        return nullptr;
    }

    // What the far end has received of ours.
    bool final_acked = false;
    if (iax_same_addr(sin, &s->peeraddr) && !IsIax(type, sub, IAX_COMMAND_INVAL)) {
        unsigned span = static_cast<unsigned char>(s->oseqno - s->rseqno);
        unsigned acked = static_cast<unsigned char>(fh.iseqno - s->rseqno);
        if (acked <= span) {
            if (acked > 0 && !s->peercallno) s->peercallno = fh.scallno;
            for (iax_timer_entry* e = iax_ctx->timers; e; e = e->next) {
                iax_tx_frame* f = e->frame;
                if (!f || f->session != s || f->transfer || f->retries < 0) continue;
                unsigned d = static_cast<unsigned char>(f->oseqno - s->rseqno);
                if (d < acked) {
                    f->retries = -1;
                    if (f->final) final_acked = true;
                }
            }
            s->rseqno = fh.iseqno;
        } else {
            voip_log_stray(VOIP_LOG_DEBUG, "IAXENGINE: Received iseqno %d not within window %d->%d, not acking\n\n",
                     fh.iseqno, s->rseqno, s->oseqno);
        }
    }

    // Sequence.
    bool far_ahead = false;
    bool exempt = type == IAX_FRAME_IAX &&
                  (sub == IAX_COMMAND_ACK || sub == IAX_COMMAND_INVAL || sub == IAX_COMMAND_TXCNT ||
                   sub == IAX_COMMAND_TXACC || sub == IAX_COMMAND_TXREADY || sub == IAX_COMMAND_TXREL ||
                   sub == IAX_COMMAND_VNAK);
    if (fh.oseqno != s->iseqno) {
        if (!exempt) {
            voip_log_stray(VOIP_LOG_DEBUG,
                     "IAXENGINE: Packet arrived out of order (expecting %d, got %d) (frametype = %d, subclass = %d)\n\n",
                     s->iseqno, fh.oseqno, type, sub);
            // Behind by up to half the sequence space (modulo 256) is an old
            // copy, so a retransmission across the wrap is still acknowledged.
            unsigned behind = static_cast<unsigned char>(s->iseqno - fh.oseqno);
            if (behind >= 1 && behind < 128) {
                voip_log_stray(VOIP_LOG_DEBUG, "IAXENGINE: Acking anyway\n\n");
                SendAck(s, fh.ts, fh.iseqno);
            } else {
                iax_send_command_unreliable(s, IAX_FRAME_IAX, IAX_COMMAND_VNAK, 0, nullptr, 0, s->iseqno);
            }
            if (final_acked) iax_session_end(s);
            return nullptr;
        }
    } else if (!(type == IAX_FRAME_IAX &&
                 (sub == IAX_COMMAND_ACK || sub == IAX_COMMAND_INVAL || sub == IAX_COMMAND_TXCNT ||
                  sub == IAX_COMMAND_TXACC || sub == IAX_COMMAND_VNAK))) {
        s->iseqno++;
        // Highest timestamp seen: only frames taken in sequence count, so a
        // duplicate, a stale copy or a stray cannot move the epoch that mini
        // frames are timed by.
        const bool echoed = type == IAX_FRAME_IAX && (sub == IAX_COMMAND_PONG || sub == IAX_COMMAND_LAGRP);
        if (!echoed) {
            s->ts_seq_offset_ms = static_cast<int64_t>(fh.ts) - NowMs();
            if (type == IAX_FRAME_VOICE) NoteVoice(s, sub, buf + IAX_FULL_HEADER_LEN, datalen, fh.ts);
            LearnStep(s);
        }
        far_ahead = !echoed && FarAhead(s, fh.ts);
        if (type == IAX_FRAME_IAX && !echoed && !far_ahead && fh.ts > s->last_ts) s->last_ts = fh.ts;
        if (!echoed && !far_ahead) NoteLead(s, fh.ts);
    }

    // A VNAK asks for our frames from its ISeqno on (the step above took
    // it as the acknowledgement of everything before).
    if (IsIax(type, sub, IAX_COMMAND_VNAK) && iax_same_addr(sin, &s->peeraddr) && !final_acked)
        iax_vnak_repair(s, fh.iseqno);

    // The event. A closing session only waits for its final frame's ACK;
    // a HANGUP from the far end ends it as well.
    iax_event_record* ev = nullptr;
    Delivery how = Delivery::None;
    bool end_now = final_acked;
    if (s->closing) {
        if (type == IAX_FRAME_IAX &&
            (sub == IAX_COMMAND_HANGUP || sub == IAX_COMMAND_REJECT || sub == IAX_COMMAND_INVAL))
            end_now = true;
    } else {
        ev = iax_event_new(type, s, buf + IAX_FULL_HEADER_LEN, datalen);
        ev->subclass = sub;
        ev->ts = fh.ts;
        how = MakeEvent(ev, sin);
        if (how == Delivery::None && ev) {
            iax_event_free(ev);
            ev = nullptr;
        }
    }

    // Acknowledge what we have not yet.
    if (iax_session_known(s) && s->aseqno != s->iseqno) SendAck(s, fh.ts, fh.iseqno);

    if (end_now) {
        if (ev) iax_event_free(ev);
        iax_session_end(s);
        return nullptr;
    }
    if (!ev) return nullptr;
    *produced = true;
    if (how == Delivery::Queued) return ScheduleDelivery(ev, ev->ts, !far_ahead);
    return ev;
}

iax_event_record* MiniFrameProcess(iax_session_record* s, unsigned char* buf, int datalen, bool* produced) {
    iax_mini_header mh{};
    iax_mini_header_read(buf, datalen + IAX_MINI_HEADER_LEN, &mh);
    if (s->closing) return nullptr;
    // Mini frames may overtake the call's first full voice frame; the
    // format is known from the call's ACCEPT.
    if (s->voiceformat <= 0 && s->callformat > 0) s->voiceformat = s->callformat;
    if (s->voiceformat <= 0) {
        voip_log_stray(VOIP_LOG_WARNING, "IAXENGINE: WARNING: No last format received on session %d\n\n", s->callno);
        return nullptr;
    }
    const uint32_t ts = Unwrap(s, (s->last_ts & 0xFFFF0000u) | mh.ts);
    if (s->ts_lead_set) {
        NoteVoice(s, s->voiceformat, buf + IAX_MINI_HEADER_LEN, datalen, ts);
        LearnStep(s);
        const int64_t now = NowMs();
        const int64_t ahead = static_cast<int64_t>(ts) - (now + s->ts_lead_ms);
        if (ahead > kMiniLeadMs) {
            voip_log_stray(VOIP_LOG_DEBUG,
                           "IAXENGINE: Mini frame on session %d stamped %lld ms ahead of its stream dropped\n\n",
                           s->callno, static_cast<long long>(ahead));
            return nullptr;
        }
        const int64_t behind = now + s->ts_behind_ms - static_cast<int64_t>(ts);
        if (behind > kMiniBehindMs) {
            voip_log_stray(VOIP_LOG_DEBUG,
                           "IAXENGINE: Mini frame on session %d stamped %lld ms behind its stream dropped\n\n",
                           s->callno, static_cast<long long>(behind));
            return nullptr;
        }
        if (behind > 0) s->ts_behind_ms -= std::min({behind, kMiniLowerMs, now - s->ts_mini_at});
        s->ts_mini_at = now;
        if (ahead > 0 && ahead <= kMiniStepMs) {
            const int64_t most = s->ts_seq_lead_ms + kMiniRaiseMs;
            s->ts_lead_ms = std::max(s->ts_lead_ms, std::min(s->ts_lead_ms + ahead, most));
        }
    }
    iax_event_record* ev = iax_event_new(iax_ev_voice, s, buf + IAX_MINI_HEADER_LEN, datalen);
    ev->subclass = s->voiceformat;
    *produced = true;
    // Until a frame in sequence shows where the stream is (after a transfer,
    // say), a mini frame is played but sets no epoch.
    return ScheduleDelivery(ev, ts, s->ts_lead_set != 0);
}

}  // namespace

void iax_set_new_call_filter(iax_new_call_filter filter) { gNewCallFilter = filter; }

iax_event_record* iax_net_process(unsigned char* buf, int len, const struct sockaddr_in* sin) {
    char addr[INET_ADDRSTRLEN];
    if (!buf || len < 2) {
        voip_log_stray(VOIP_LOG_WARNING,
                 "IAXENGINE: WARNING: iax_net_process: Received frame smaller than 2 bytes, won't even try "
                 "to determine if full or mini frame\n");
        return nullptr;
    }
    if (buf[0] & 0x80) {
        if (len < IAX_FULL_HEADER_LEN) {
            voip_log_stray(VOIP_LOG_ERROR, "IAXENGINE: ERROR: Short header received from %s\n\n",
                     AddrText(sin, addr, sizeof addr));
            return nullptr;
        }
        iax_full_header fh{};
        iax_full_header_read(buf, len, &fh);
        int sub = static_cast<int>(iax_uncompress_subclass(fh.csub));
        bool created = false;
        iax_session_record* s = SessionLookup(sin, fh.scallno, fh.dcallno, true, fh.type, sub, &created);
        if (!s) s = TransferSessionLookup(buf, len, sin, fh);
        if (!s) {
            voip_log_stray(VOIP_LOG_DEBUG, "IAXENGINE: Could not find associated session for received full frame\n");
            return nullptr;
        }
        bool produced = false;
        iax_event_record* ev = FullFrameProcess(s, buf, len - IAX_FULL_HEADER_LEN, sin, &produced);
        // A session opened for a frame that came to nothing (bad elements,
        // say) is not kept.
        if (created && !produced && iax_session_known(s) && !s->held) iax_session_destroy(s);
        return ev;
    }
    if (len < IAX_MINI_HEADER_LEN) {
        voip_log_stray(VOIP_LOG_ERROR, "IAXENGINE: ERROR: Short header received from %s\n\n",
                 AddrText(sin, addr, sizeof addr));
        return nullptr;
    }
    iax_mini_header mh{};
    iax_mini_header_read(buf, len, &mh);
    bool created = false;
    iax_session_record* s = SessionLookup(sin, mh.callno, 0, false, 0, 0, &created);
    if (!s) {
        voip_log_stray(VOIP_LOG_DEBUG, "IAXENGINE: Could not find associated session for received mini frame\n");
        return nullptr;
    }
    bool produced = false;
    return MiniFrameProcess(s, buf, len - IAX_MINI_HEADER_LEN, &produced);
}

iax_event_record* iax_socket_read_one(bool* got) {
    *got = false;
    if (iax_ctx->fd < 0) return nullptr;
    sockaddr_in sin{};
    socklen_t slen = sizeof sin;
    iax_recvfrom_fn fn = iax_ctx->recv_fn ? iax_ctx->recv_fn : &::recvfrom;
    ssize_t r = fn(iax_ctx->fd, gReadBuf, kReadBuffer, 0, reinterpret_cast<sockaddr*>(&sin), &slen);
    if (r < 0) {
        int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) return nullptr;
        iax_event_record* ev = iax_socket_error("Error on socket read (recvfrom)", err, false);
        *got = ev != nullptr;
        return ev;
    }
    *got = true;
    return iax_net_process(gReadBuf, static_cast<int>(r), &sin);
}

iax_event_record* iax_socket_read(void) {
    bool got = false;
    return iax_socket_read_one(&got);
}

// ---------------------------------------------------------------------------
// Playing time of voice payloads

int iax_frame_duration(const iax_event_record* ev) {
    if (!ev) return 0;
    int len = ev->datalen;
    switch (ev->subclass) {
    case IAX_FORMAT_G723_1: return 30;
    case IAX_FORMAT_GSM: return len / 33 * 20;
    case IAX_FORMAT_ULAW:
    case IAX_FORMAT_ALAW: return len / 8;
    case IAX_FORMAT_G726:
    case IAX_FORMAT_ADPCM: return len * 2 / 8;
    case IAX_FORMAT_SLINEAR: return len / 16;
    case IAX_FORMAT_LPC10: return len >= 8 ? 22 + (ev->data[7] & 1) : 22;
    // 10 bytes make 10 ms of G.729; iLBC frames are 50 bytes for 30 ms or
    // 38 bytes for 20 ms.
    case IAX_FORMAT_G729A: return len / 10 * 10;
    case IAX_FORMAT_ILBC: return (len % 50 != 0 && len % 38 == 0) ? len / 38 * 20 : len / 50 * 30;
    case IAX_FORMAT_SPEEX: return getSpeexFrameLen(ev->data, len);
    default: return 0;
    }
}
