/*
 * Builds and sends the signalling of calls and registrations, and works out the answers the layer
 * gives by itself to received signalling. The senders collect information elements in a stack
 * buffer and pass it to iax_send_command or one of its variants; dialling and registering first
 * store the peer address, credentials and formats in the session, where later answers find them.
 * The iax_signal_* functions work on a received event: they give it the kind the application will
 * see, or answer the far end directly. A transfer is tracked in the session's transfer fields, and
 * its timing and sequence state restarts when the call moves to the new peer.
 */
#include "engine/iax2/iax_signal.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/client/sjb.h"
#include "engine/client/voip_log.h"
#include "engine/iax2/iax_frame.h"
#include "engine/iax2/iax_internal.h"

namespace {

// Copies at most size - 1 bytes and always terminates, so an 80-byte field holds up to 79
// characters and longer input is cut silently. size must be at least 1, or size - 1 wraps round.
void CopyText(char* out, size_t size, const char* in, size_t n) {
    if (n > size - 1) n = size - 1;
    memcpy(out, in, n);
    out[n] = 0;
}

// First IPv4 address of a host name or dotted address.
bool Resolve(const char* host, in_addr* out) {
    if (!host || !*host) return false;
    addrinfo hints{};
    // Only IPv4 is asked for, because a session's peer address is a sockaddr_in.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    // The lookup may wait on DNS, and the calling thread waits with it.
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || !res) return false;
    bool ok = false;
    for (addrinfo* p = res; p; p = p->ai_next) {
        if (p->ai_family == AF_INET && p->ai_addr) {
            *out = reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr;
            ok = true;
            break;
        }
    }
    freeaddrinfo(res);
    return ok;
}

// "host" or "host:port"; a port outside 1..65535 is refused (it would make
// every send fail).
bool SplitHostPort(const char* text, char* host, size_t hostsize, int* port) {
    const char* colon = strchr(text, ':');
    *port = 4569;
    if (!colon) {
        CopyText(host, hostsize, text, strlen(text));
        return true;
    }
    CopyText(host, hostsize, text, static_cast<size_t>(colon - text));
    char* end = nullptr;
    long p = strtol(colon + 1, &end, 10);
    // "host:" fails because strtol consumes nothing, and "host:45x" because text is left after the
    // number. On failure *port keeps the default.
    if (end == colon + 1 || *end || p < 1 || p > 65535) return false;
    *port = static_cast<int>(p);
    return true;
}

// Sends an IAX frame to the session's current peer; timestamp 0 and sequence number -1 leave both
// for the layer to fill in.
int SendIes(iax_session_record* s, int sub, const iax_ie_buffer& ied) {
    return iax_send_command(s, IAX_FRAME_IAX, sub, 0, ied.data, ied.length, -1);
}

// Adds nothing when the far end does not offer MD5 or gave no challenge; the callers then still
// send their frame, just without a result.
void AddMd5(iax_ie_buffer* ied, const char* secret, const char* challenge, int authmethods) {
    if (!(authmethods & IAX_AUTH_MD5) || !challenge) return;
    char hex[33];
    iax_md5_response(challenge, secret ? secret : "", hex);
    iax_ie_add_string(ied, IAX_IE_MD5_RESULT, hex);
    OPENSSL_cleanse(hex, sizeof hex);  // unlike memset, kept though nothing reads it again
}

// Resets a session for a transfer. Moving onto the transfer peer makes it the
// peer; otherwise the peer stays.
void ResetForTransfer(iax_session_record* s, unsigned short peercallno, bool move, bool keep_seq) {
    s->peercallno = peercallno;
    // Only a TXREL during a transfer moves the session. The new peer has seen no full voice frame
    // from us, so the sent format goes back to none.
    if (move) {
        s->peeraddr = s->transfer;
        memset(&s->transfer, 0, sizeof s->transfer);
        s->transferring = IAX_TRANSFER_NONE;
        s->transfercallno = 0;
        s->transferid = 0;
        s->svoiceformat = -1;
        s->voiceformat = 0;
    }
    // Timestamps sent from here on count from a new origin, so everything derived from the old one
    // is dropped below.
    s->origin_set = 0;
    s->offset_us = 0;
    // A selected call keeps playing after the move.
    int active = s->jb ? s->jb->active : 0;
    iax_session_reset_jb(s);
    if (active && s->jb) sjbSetActive(s->jb, 1);
    s->lastsent = 0;
    s->voice_next_ts = 0;
    s->last_ts = 0;
    // Clearing the flag is enough: it says whether the lead figures hold a value.
    s->ts_lead_set = 0;
    streamEstimateReset(&s->stream);
    // The old path's round-trip time says nothing about the new one; 30 ms stands in as the
    // starting figure.
    s->pingtime = 30;
    // Frames still waiting to be resent carry the old numbering, so they are cancelled before the
    // counters restart.
    iax_cancel_retransmissions(s, 0);
    if (!keep_seq) {
        s->oseqno = 0;
        s->iseqno = 0;
        s->aseqno = 0;
        s->rseqno = 0;
    }
}

// Acknowledges with the received frame's own timestamp, sent unreliably since an ACK is not itself
// acknowledged. Call it before ResetForTransfer, which may change the peer address and call
// number, and before ev->ts is cleared.
void AckNow(iax_event_record* ev) {
    iax_send_command_unreliable(ev->session, IAX_FRAME_IAX, IAX_COMMAND_ACK, ev->ts, nullptr, 0,
                                iax_ctx->rx_iseqno);
}

}  // namespace

// ---------------------------------------------------------------------------

int iax_dial_string_parse(const char* dialstr, iax_dial_parts* out) {
    // "alice:pw@example:4570/100@ctx" gives user alice, secret pw, host example, port 4570, number
    // 100 and context ctx. Parts that are absent stay empty strings, and the port defaults to
    // 4569.
    if (!out) return -1;
    memset(out, 0, sizeof *out);
    out->port = 4569;
    if (!dialstr) return -1;
    // The separators are overwritten with zeros while splitting, so this works on a copy; text
    // past 255 characters is ignored.
    char buf[256];
    CopyText(buf, sizeof buf, dialstr, strlen(dialstr));

    // The address part ends at the first "/". With a "user:secret@" in front,
    // the secret may hold "@" and "/" in any order, the host neither: the
    // host follows the last "@" before the last "/", and the address part
    // ends at the first "/" after that "@".
    char* slash = strchr(buf, '/');
    char* at = strchr(buf, '@');
    char* userColon = strchr(buf, ':');
    // For "u:a/b@h/100" the first slash is inside the secret; the last "@" before the final slash
    // is the one before h, so the cut moves to the slash before 100. "h:4569/100@ctx" also passes
    // this test, but has no "@" before its last slash and keeps the first one.
    if (at && slash && userColon && userColon < at && userColon < slash) {
        char* last = strrchr(buf, '/');
        char* hostat = nullptr;
        for (char* c = buf; c < last; ++c)
            if (*c == '@') hostat = c;
        if (hostat) slash = strchr(hostat, '/');
    }
    char* number = nullptr;
    if (slash) {
        *slash = 0;
        number = slash + 1;
    }
    // The user part ends at the last "@" of the address part: a host has none.
    char* hostpart = buf;
    // The slash is already a zero here, so the "@" of "number@context" cannot be taken for the end
    // of the user part.
    char* userat = strrchr(buf, '@');
    if (userat) {
        *userat = 0;
        hostpart = userat + 1;
        // The first colon splits user from secret, so the secret may contain further colons.
        char* colon = strchr(buf, ':');
        if (colon) {
            *colon = 0;
            CopyText(out->secret, sizeof out->secret, colon + 1, strlen(colon + 1));
        }
        CopyText(out->user, sizeof out->user, buf, strlen(buf));
    }
    char* colon = strchr(hostpart, ':');
    if (colon) {
        *colon = 0;
        // Text that is not a number gives 0. The range is not checked here; iax_dial_new refuses a
        // port outside 1..65535.
        out->port = atoi(colon + 1);
    }
    CopyText(out->host, sizeof out->host, hostpart, strlen(hostpart));
    if (number) {
        // The first "@" ends the number, and whatever follows it, further "@" included, is the
        // context.
        char* ctx = strchr(number, '@');
        if (ctx) {
            *ctx = 0;
            CopyText(out->context, sizeof out->context, ctx + 1, strlen(ctx + 1));
        }
        CopyText(out->number, sizeof out->number, number, strlen(number));
    }
    OPENSSL_cleanse(buf, sizeof buf);
    return 0;
}

// Returns -1 for a missing dial string, a session that is not live, an empty host or a bad port; a
// failed lookup and a failed send have codes of their own. The secret is not put into the NEW,
// only kept for a later authentication request.
int iax_dial_new(iax_session_record* s, const char* cidnum, const char* cidname, const char* dialstr,
                 const char* /*lang*/, int /*wait*/, int format, int capability) {
    if (!dialstr) {
        voip_log(VOIP_LOG_ERROR, "IAXENGINE: ERROR: No IAX URL provided\n");
        return -1;
    }
    if (!iax_session_in_list(s)) return -1;
    iax_ie_buffer ied{};
    iax_ie_add_short(&ied, IAX_IE_VERSION, 2);
    if (cidnum && *cidnum) iax_ie_add_string(&ied, IAX_IE_CALLING_NUMBER, cidnum);
    if (cidname && *cidname) iax_ie_add_string(&ied, IAX_IE_CALLING_NAME, cidname);
    // iax_signal_accept checks the far end's ACCEPT against these two, so they must be set before
    // the NEW goes out.
    s->capability = capability;
    s->dialformat = format;
    iax_ping_timer_start(s, 2000);
    iax_ie_add_int(&ied, IAX_IE_FORMAT, static_cast<uint32_t>(format));
    iax_ie_add_int(&ied, IAX_IE_CAPABILITY, static_cast<uint32_t>(capability));

    iax_dial_parts parts;
    iax_dial_string_parse(dialstr, &parts);
    if (parts.user[0]) iax_ie_add_string(&ied, IAX_IE_USERNAME, parts.user);
    if (parts.number[0]) {
        iax_ie_add_string(&ied, IAX_IE_CALLED_NUMBER, parts.number);
        iax_ie_add_string(&ied, IAX_IE_DNID, parts.number);
    }
    if (parts.context[0]) iax_ie_add_string(&ied, IAX_IE_CALLED_CONTEXT, parts.context);
    // iax_signal_authreq answers a challenge by itself only when both of these are set.
    CopyText(s->username, sizeof s->username, parts.user, strlen(parts.user));
    CopyText(s->secret, sizeof s->secret, parts.secret, strlen(parts.secret));

    in_addr addr{};
    // Wiped ahead of the returns below, so that none of them leaves the secret in this stack copy.
    OPENSSL_cleanse(parts.secret, sizeof parts.secret);
    if (!parts.host[0] || parts.port < 1 || parts.port > 65535) return -1;
    if (!Resolve(parts.host, &addr)) return IAX_DIAL_UNRESOLVED;
    s->peeraddr.sin_family = AF_INET;
    s->peeraddr.sin_addr = addr;
    s->peeraddr.sin_port = htons(static_cast<uint16_t>(parts.port));
    const int sent = SendIes(s, IAX_COMMAND_NEW, ied);
    return sent < 0 ? IAX_DIAL_SEND_FAILED : sent;
}

int iax_send_accept(iax_session_record* s, int format) {
    // Only a single format is recorded as the call's: 4 & 3 is 0, so 4 is taken, while 6 & 5 is 4,
    // so 6 is not. The ACCEPT is sent either way.
    if (s && format > 0 && (format & (format - 1)) == 0) s->callformat = format;
    iax_ie_buffer ied{};
    iax_ie_add_int(&ied, IAX_IE_FORMAT, static_cast<uint32_t>(format));
    return SendIes(s, IAX_COMMAND_ACCEPT, ied);
}

int iax_send_ringing(iax_session_record* s) {
    return iax_send_command(s, IAX_FRAME_CONTROL, IAX_CONTROL_RINGING, 0, nullptr, 0, -1);
}

int iax_send_answer(iax_session_record* s) {
    return iax_send_command(s, IAX_FRAME_CONTROL, IAX_CONTROL_ANSWER, 0, nullptr, 0, -1);
}

// The session is over for its users once this returns, though it stays to resend the REJECT until
// that is acknowledged.
int iax_send_reject(iax_session_record* s, const char* cause) {
    iax_ie_buffer ied{};
    iax_ie_add_string(&ied, IAX_IE_CAUSE, cause ? cause : "Unspecified");
    return iax_send_command_destroy(s, IAX_FRAME_IAX, IAX_COMMAND_REJECT, 0, ied.data, ied.length, -1);
}

int iax_send_hangup(iax_session_record* s, const char* cause) {
    // The session outlives this call while the HANGUP awaits its ACK, so the keep-alive is stopped
    // explicitly. The check comes first because s may no longer be a session of the layer.
    if (iax_session_known(s)) iax_ping_timer_stop(s);
    iax_ie_buffer ied{};
    iax_ie_add_string(&ied, IAX_IE_CAUSE, cause ? cause : "Normal clearing");
    return iax_send_command_destroy(s, IAX_FRAME_IAX, IAX_COMMAND_HANGUP, 0, ied.data, ied.length, -1);
}

int iax_send_dtmf_digit(iax_session_record* s, char digit) {
    // The cast keeps a character above 127 from becoming a negative subclass.
    return iax_send_command(s, IAX_FRAME_DTMF, static_cast<unsigned char>(digit), 0, nullptr, 0, -1);
}

int iax_send_text(iax_session_record* s, const char* text) {
    if (!text) text = "";
    size_t n = strlen(text);
    // Longer text is cut at 1024 bytes, wherever that falls in a multi-byte character. The
    // terminating zero is not sent.
    if (n > 1024) n = 1024;
    return iax_send_command(s, IAX_FRAME_TEXT, 0, 0, reinterpret_cast<const unsigned char*>(text),
                            static_cast<int>(n), -1);
}

int iax_send_voice_frame(iax_session_record* s, int format, const unsigned char* data, int datalen,
                         int samples) {
    // While the far end has quelched us the frame is dropped and reported as 0, not as an error.
    if (iax_session_known(s) && s->quelched) return 0;
    return iax_send_command_with_samples(s, IAX_FRAME_VOICE, format, 0, data, datalen, samples);
}

// The first REGREQ carries only the user name and refresh period; the digest follows in
// iax_regauth_answer once the far end sends its challenge. REFRESH is a 16-bit element, so refresh
// should lie in 0..65535.
int iax_register(iax_session_record* s, const char* host, const char* user, const char* secret,
                 int refresh) {
    if (!iax_session_in_list(s) || !host) return -1;
    char name[256];
    int port = 4569;
    bool ok = SplitHostPort(host, name, sizeof name, &port);
    CopyText(s->secret, sizeof s->secret, secret ? secret : "", secret ? strlen(secret) : 0);
    in_addr addr{};
    if (!ok || !Resolve(name, &addr)) {
        voip_log(VOIP_LOG_ERROR, "IAXENGINE: ERROR: iax_register: Invalid hostname: %s\n", host);
        return -1;
    }
    s->peeraddr.sin_family = AF_INET;
    s->peeraddr.sin_addr = addr;
    s->peeraddr.sin_port = htons(static_cast<uint16_t>(port));
    CopyText(s->username, sizeof s->username, user ? user : "", user ? strlen(user) : 0);
    s->refresh = refresh;
    // Without this mark iax_signal_regauth ignores the challenge and the registration cannot
    // complete.
    s->registration = 1;
    iax_ie_buffer ied{};
    iax_ie_add_string(&ied, IAX_IE_USERNAME, s->username);
    iax_ie_add_short(&ied, IAX_IE_REFRESH, static_cast<uint16_t>(refresh));
    return SendIes(s, IAX_COMMAND_REGREQ, ied);
}

int iax_send_poke(iax_session_record* reg, iax_session_record* ka) {
    if (!iax_session_in_list(reg) || !iax_session_in_list(ka)) {
        voip_log(VOIP_LOG_WARNING,
                 "IAXENGINE: WARNING: iax_send_poke: At least one of the specified sessions is not valid\n");
        return -1;
    }
    // The POKE goes to the address iax_register resolved for reg, but on ka's own call number, so
    // the registration's sequence numbers are not touched.
    ka->peeraddr = reg->peeraddr;
    return iax_send_command(ka, IAX_FRAME_IAX, IAX_COMMAND_POKE, 0, nullptr, 0, -1);
}

int iax_authrep_send(iax_session_record* s, const char* secret, const char* challenge, int authmethods) {
    iax_ie_buffer ied{};
    AddMd5(&ied, secret, challenge, authmethods);
    int r = SendIes(s, IAX_COMMAND_AUTHREP, ied);
    // The buffer holds a digest made from the secret, so it is wiped after sending.
    OPENSSL_cleanse(&ied, sizeof ied);
    return r;
}

int iax_regauth_answer(iax_session_record* s, const char* secret, const char* challenge, int authmethods) {
    if (!iax_session_known(s)) return -1;
    iax_ie_buffer ied{};
    // Repeats the user name and refresh period of the first REGREQ, now with the digest added.
    iax_ie_add_string(&ied, IAX_IE_USERNAME, s->username);
    iax_ie_add_short(&ied, IAX_IE_REFRESH, static_cast<uint16_t>(s->refresh));
    AddMd5(&ied, secret, challenge, authmethods);
    int r = SendIes(s, IAX_COMMAND_REGREQ, ied);
    OPENSSL_cleanse(&ied, sizeof ied);
    return r;
}

void iax_md5_hex(const unsigned char digest[16], char out[33]) {
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        // High half first: byte 0xa7 becomes "a7".
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    out[32] = 0;
}

void iax_md5_response(const char* challenge, const char* secret, char out[33]) {
    unsigned char digest[16] = {};
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    unsigned int n = 0;
    // The digest covers the challenge followed directly by the secret, with nothing between:
    // challenge "12" and secret "ab" are hashed as "12ab". A null string counts as empty, and the
    // chain stops at the first step that fails.
    bool ok = md && EVP_DigestInit_ex(md, EVP_md5(), nullptr) == 1 &&
              EVP_DigestUpdate(md, challenge ? challenge : "", challenge ? strlen(challenge) : 0) == 1 &&
              EVP_DigestUpdate(md, secret ? secret : "", secret ? strlen(secret) : 0) == 1 &&
              EVP_DigestFinal_ex(md, digest, &n) == 1 && n == 16;
    // md may be null here, which EVP_MD_CTX_free accepts.
    EVP_MD_CTX_free(md);
    if (!ok) memset(digest, 0, sizeof digest);
    iax_md5_hex(digest, out);
    // A digest of the secret, like the secret, stays nowhere it is not needed.
    OPENSSL_cleanse(digest, sizeof digest);
}

// ---------------------------------------------------------------------------
// Answers the layer gives by itself

iax_event_record* iax_signal_accept(iax_event_record* ev) {
    iax_session_record* s = ev->session;
    // Only formats that we offered and the far end accepted count.
    const unsigned usable = ev->ies.format & static_cast<unsigned>(s->capability);
    if (usable) {
        // A call has one format. An ACCEPT naming several (or some the call
        // never offered) is narrowed to one of those offered: the one our
        // NEW asked for, else the lowest.
        unsigned f = usable;
        // Non-zero when more than one bit is set.
        if (f & (f - 1)) {
            const unsigned asked = static_cast<unsigned>(s->dialformat);
            // With usable 12 (8 and 4), an asked format of 8 gives 8; an asked format of 2 is not
            // usable, so the lowest bit is isolated: 12 & -12 is 4.
            f = (asked && (asked & (asked - 1)) == 0 && (usable & asked)) ? asked : (usable & (~usable + 1));
        }
        ev->ies.format = f;
        ev->etype = iax_ev_accept;
        // 0x40000000 is the highest single bit that fits a positive int. A format of 0x80000000
        // still reaches the application in the event but is not stored.
        if (f <= 0x40000000u) s->callformat = static_cast<int>(f);
        return ev;
    }
    // The far end gets the REJECT, and the application sees the same outcome as if the far end had
    // refused the call.
    iax_send_reject(s, "Unable to negotiate codec");
    ev->etype = iax_ev_reject;
    return ev;
}

iax_event_record* iax_signal_authreq(iax_event_record* ev) {
    iax_session_record* s = ev->session;
    // Anything short of a full match, including a request without a user name, goes to the
    // application as an auth request instead.
    if (s->username[0] && ev->ies.username && strcmp(ev->ies.username, s->username) == 0 && s->secret[0]) {
        iax_authrep_send(s, s->secret, ev->ies.challenge, ev->ies.authmethods);
        // Freed only after the reply, which reads the challenge from the event. A null result
        // tells the caller that the event is gone.
        iax_event_free(ev);
        return nullptr;
    }
    ev->etype = iax_ev_auth_request;
    return ev;
}

void iax_signal_regauth(iax_event_record* ev) {
    iax_session_record* s = ev->session;
    // Only a registration asked for this; answering elsewhere would sign
    // any challenge a third party cares to send.
    if (!s->registration) {
        voip_log(VOIP_LOG_DEBUG, "IAXENGINE: Ignoring REGAUTH on session %d, which is not a registration\n\n",
                 s->callno);
        return;
    }
    iax_regauth_answer(s, s->secret, ev->ies.challenge, ev->ies.authmethods);
}

void iax_signal_txreq(iax_event_record* ev) {
    iax_session_record* s = ev->session;
    const unsigned char* a = ev->ies.apparent_addr;
    // The address element must lie wholly inside the event's data; otherwise the request is
    // ignored and the session stays as it was.
    if (!a || a < ev->data || a + IAX_APPARENT_ADDR_LEN > ev->data + ev->datalen) return;
    s->svoiceformat = -1;
    memset(&s->transfer, 0, sizeof s->transfer);
    s->transfer.sin_family = AF_INET;
    // The element is laid out like a sockaddr_in: family in bytes 0-1, port in 2-3, address in
    // 4-7. Port and address are already in network order, so they are copied as bytes; the family
    // is set locally above.
    memcpy(&s->transfer.sin_port, a + 2, 2);
    memcpy(&s->transfer.sin_addr, a + 4, 4);
    s->transfercallno = ev->ies.callno;
    s->transferid = ev->ies.transferid;
    s->transferring = IAX_TRANSFER_BEGIN;
    iax_ie_buffer ied{};
    iax_ie_add_int(&ied, IAX_IE_TRANSFERID, s->transferid);
    // Sequence number 0 is given explicitly, so this frame to the transfer peer does not use up
    // one of the numbers of the call still running with the current peer.
    iax_send_command_transfer_peer(s, IAX_FRAME_IAX, IAX_COMMAND_TXCNT, 0, ied.data, ied.length, 0);
}

void iax_signal_txcnt(iax_event_record* ev, const sockaddr_in* from) {
    iax_session_record* s = ev->session;
    if (!s->transferring) return;
    // The datagram's actual source replaces the address announced in the TXREQ, so the TXACC goes
    // back to where the peer was really heard from.
    s->transfer = *from;
    iax_ie_buffer ied{};
    iax_ie_add_int(&ied, IAX_IE_TRANSFERID, s->transferid);
    iax_send_command_transfer_peer(s, IAX_FRAME_IAX, IAX_COMMAND_TXACC, 0, ied.data, ied.length, 0);
}

void iax_signal_txacc(iax_event_record* ev) {
    iax_session_record* s = ev->session;
    if (!s->transferring) return;
    // The transfer peer has answered, so the frames sent to it need no more repeats.
    iax_cancel_retransmissions(s, 0);
    s->transferring = IAX_TRANSFER_ACCEPTED;
    iax_ie_buffer ied{};
    iax_ie_add_short(&ied, IAX_IE_CALLNO, s->callno);
    // Unlike TXCNT and TXACC this goes to the current peer, since peeraddr does not change before
    // the TXREL.
    SendIes(s, IAX_COMMAND_TXREADY, ied);
}

void iax_signal_txready(iax_event_record* ev) {
    iax_session_record* s = ev->session;
    AckNow(ev);
    // Timing starts afresh, but the peer, its call number and the sequence numbers stay, and so
    // does the transfer address that a following TXREL moves to.
    ResetForTransfer(s, s->peercallno, false, true);
    s->transferring = IAX_TRANSFER_READY;
}

iax_event_record* iax_signal_txrel(iax_event_record* ev) {
    iax_session_record* s = ev->session;
    AckNow(ev);
    // During a transfer the session moves to the transfer peer under the call number given in the
    // TXREL, and sequence numbers restart at 0. Otherwise address and numbering stay, and the
    // peer's call number changes only if the TXREL names one.
    if (s->transferring)
        ResetForTransfer(s, ev->ies.callno, true, false);
    else
        ResetForTransfer(s, ev->ies.callno ? ev->ies.callno : s->peercallno, false, true);
    // The old path's clock means nothing on the new one: the event must not
    // become the reference for the new peer's timestamps.
    ev->ts = 0;
    ev->etype = iax_ev_transfer;
    return ev;
}

iax_event_record* iax_signal_txrej(iax_event_record* ev) {
    iax_session_record* s = ev->session;
    // Only the attempt is forgotten; peeraddr was never changed, so the call goes on with its
    // current peer.
    memset(&s->transfer, 0, sizeof s->transfer);
    s->transfercallno = 0;
    s->transferid = 0;
    s->transferring = IAX_TRANSFER_NONE;
    ev->etype = iax_ev_transfer_reject;
    return ev;
}

void iax_signal_transfer_failed(iax_session_record* s, int was_txrej) {
    if (!iax_session_known(s)) return;
    // The TXREJ itself going unanswered ends the attempt without another.
    if (!was_txrej && !s->closing) {
        iax_ie_buffer ied{};
        iax_ie_add_int(&ied, IAX_IE_TRANSFERID, s->transferid);
        // Sent before the state is cleared below, to tell the transfer peer which attempt has
        // ended.
        iax_send_command_transfer_peer(s, IAX_FRAME_IAX, IAX_COMMAND_TXREJ, 0, ied.data, ied.length, 0);
    }
    // Reached with or without a TXREJ, so a closing session leaves the transfer too.
    s->transferring = IAX_TRANSFER_NONE;
}
