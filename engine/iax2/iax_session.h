// IAX2 transport: the shared UDP socket, sessions and their call numbers,
// timestamps, full/mini frame choice, retransmission, the scheduler, the
// keep-alive PING, the layer's event record and the reception of datagrams.
//
// Everything runs on the caller's thread; the engine holds its lock around
// every call. The layer keeps no lock of its own.
#pragma once

#include "engine/client/stream_estimate.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "engine/iax2/iax_ie.h"

struct SyncedJb;

// ---------------------------------------------------------------------------
// Settings (process-wide, written directly by the application)

extern int iax_initial_rtt;          // ms, round-trip time of a new session (50)
extern int iax_retransmit_cap;       // ms, largest retransmission timeout (3000)
extern int iax_retransmit_retries;   // retransmissions after the first send (7)
extern int iax_ping_interval;        // s, period of a call session's PING (2)
extern int iax_use_jitterbuffer;     // 1: queued frames go through the session's jitter buffer

// Largest retransmission timeout for frames to a transfer peer.
enum { IAX_TRANSFER_RETRANSMIT_CAP = 1000 };

// ---------------------------------------------------------------------------
// Event kinds

enum iax_event_kind {
    iax_ev_connect = 0,
    iax_ev_accept = 1,
    iax_ev_hangup = 2,
    iax_ev_reject = 3,
    iax_ev_voice = 4,
    iax_ev_dtmf = 5,
    iax_ev_timeout = 6,
    iax_ev_lagrq = 7,
    iax_ev_lagrp = 8,
    iax_ev_ringing = 9,
    iax_ev_ping = 10,
    iax_ev_pong = 11,
    iax_ev_busy = 12,
    iax_ev_answer = 13,
    iax_ev_image = 14,
    iax_ev_auth_request = 15,
    iax_ev_reg_ack = 18,
    iax_ev_url = 19,
    iax_ev_load_complete = 20,
    iax_ev_transfer = 21,
    iax_ev_dial_reply = 23,
    iax_ev_quelch = 25,
    iax_ev_unquelch = 26,
    iax_ev_unlink = 27,
    iax_ev_link_reject = 28,
    iax_ev_text = 29,
    iax_ev_reg_reject = 30,
    iax_ev_link_url = 31,
    iax_ev_cng = 32,
    iax_ev_poke = 64,
    iax_ev_transfer_reject = 1001,
    iax_ev_socket_error = 1004,
};

// Transfer states of a session.
enum {
    IAX_TRANSFER_NONE = 0,
    IAX_TRANSFER_BEGIN = 1,     // TXREQ received, TXCNT sent
    IAX_TRANSFER_ACCEPTED = 2,  // TXACC received, TXREADY sent
    IAX_TRANSFER_READY = 3,     // TXREADY received
};

// Size of the message text of a socket-error event.
enum { IAX_SOCKET_ERROR_TEXT = 1024 };

// ---------------------------------------------------------------------------
// Records

struct iax_session_record;

// Sends one datagram; the plain sendto() by default.
typedef ssize_t (*iax_sendto_fn)(int fd, const void* data, size_t len, int flags,
                                 const struct sockaddr* to, socklen_t tolen);
typedef ssize_t (*iax_recvfrom_fn)(int fd, void* data, size_t len, int flags,
                                   struct sockaddr* from, socklen_t* fromlen);

// Receiver-report figures (local ones come from the jitter buffer, far-end ones
// from the last PONG).
struct iax_netstat {
    int jitter;
    int losspct;
    int losscnt;
    int packets;
    int delay;
    int dropped;
    int ooo;
};

struct iax_session_record {
    iax_sendto_fn sendto;
    int quelched;                   // far end sent QUELCH: no voice until UNQUELCH
    int far_ended;                  // HANGUP/REJECT/INVAL received (its event may still be queued)
    char codec_prefs[33];           // CODEC_PREFS text of a received NEW (not used further)
    int codec_prefs_len;
    int voiceformat;                // last received full VOICE format, -1 (or 0 after a transfer) = none
    int svoiceformat;               // last sent full VOICE format, -1 = none
    int callformat;                 // the call's format from its ACCEPT (sent or received), 0 = none
    int nosub_logged;               // a CONTROL without subclass was logged on this session
    int capability;                 // the call's format set
    int dialformat;                 // FORMAT of the NEW we sent, 0 = none
    uint32_t last_ts;               // highest received timestamp, unwrapped
    int64_t ts_lead_ms;             // how far the stream's timestamps lead our clock (ms)
    int64_t ts_seq_lead_ms;         // most a sequenced frame's timestamp has led our clock (ms)
    int64_t ts_seq_at;              // when the last sequenced frame was taken (ms, our clock)
    int64_t ts_behind_ms;           // the stream's lead the bound behind is measured from (ms)
    int64_t ts_seq_behind_ms;       // that lead as the sequenced frames show it (ms)
    int64_t ts_mini_at;             // when the last mini frame was taken (ms, our clock)
    int ts_lead_set;                // the leads above hold a value
    int64_t ts_seq_offset_ms;       // the last sequenced frame's stamp less our clock, far or not (ms)
    StreamEstimate stream;          // where the far end's voice arrives, from most of its recent frames
    uint32_t lastsent;              // timestamp of the last sent frame that is not IAX
    uint32_t voice_next_ts;         // where the next voice frame's samples start, 0 = not known
    int pingtime;                   // rtt in ms
    struct sockaddr_in peeraddr;
    unsigned short callno;          // ours, 1..32767
    unsigned short peercallno;      // theirs, 0 until known
    unsigned char oseqno;           // our next full frame
    unsigned char rseqno;           // oldest of ours not yet acknowledged
    unsigned char iseqno;           // next we expect from the far end
    unsigned char aseqno;           // iseqno last sent to the far end
    int64_t offset_us;              // time origin, when origin_set
    int origin_set;
    char username[80];
    char secret[80];
    int refresh;                    // REFRESH of a registration session, seconds
    int ping_running;               // keep-alive PING timer scheduled
    struct sockaddr_in transfer;    // transfer peer
    int transferring;               // IAX_TRANSFER_*
    unsigned short transfercallno;
    uint32_t transferid;
    SyncedJb* jb;
    iax_netstat remote_netstats;    // far-end receiver report of the last PONG

    // Lifetime bookkeeping.
    int held;                       // references by a holder (call, registration)
    int closing;                    // a final HANGUP/REJECT is out; ends once acknowledged
    int ended;                      // destroyed while held: kept until the last release
    int unsolicited;                // made for a received frame (not by a dial or registration)
    int registration;               // iax_register was used on it (REGAUTH is answered only here)
    int wait_final;                 // OSeqno of the final frame awaiting its ACK + 1 (0 = none)
    int vnak_pending;               // a VNAK was answered at vnak_us ...
    int vnak_from;                  // ... asking for frames from this OSeqno
    int64_t vnak_us;
    iax_session_record* next;
};

struct iax_tx_frame {
    iax_session_record* session;
    unsigned int callno;            // ours
    unsigned int dcallno;           // destination
    unsigned char* data;            // the header, just in front of afdata
    int datalen;                    // datagram length (header + payload)
    int retries;                    // retransmissions left, -1 = not to be sent again
    uint32_t ts;
    int retrytime;                  // ms
    int oseqno;
    int iseqno;
    int transfer;                   // to the transfer peer
    int final;                      // the session ends with this frame
    int frametype;
    int subclass;
    int samples;
    int afdatalen;                  // payload length
    unsigned char* afdata;          // payload
};

struct iax_event_record {
    int etype;                      // iax_event_kind
    int subclass;                   // voice format, DTMF digit, control or HTML subclass
    uint32_t ts;                    // timestamp (LAGRP: the measured lag)
    int code;                       // jitter-buffer step length in ms; errno of a socket error
    iax_session_record* session;    // none for a socket error
    int datalen;
    iax_ie_values ies;
    unsigned char* data;            // datalen bytes, then one spare byte (always 0 when unused)
};

typedef void (*iax_timer_callback)(void* arg);

// A clock in microseconds (monotonic by default). Tests inject their own.
typedef int64_t (*iax_time_source)(void);

// ---------------------------------------------------------------------------
// Layer state. All of the layer's process-wide state (socket, sessions,
// scheduler, counters) lives in one context; there is a default context, and
// a test may run two ends in one process by switching between contexts.

struct iax_context;
iax_context* iax_context_new(void);
void iax_context_free(iax_context* ctx);  // closes its socket, frees its sessions and timers
void iax_context_use(iax_context* ctx);   // null selects the default context
iax_context* iax_context_current(void);

// Clock used for timestamps, the scheduler and rtt; null restores the default.
void iax_set_time_source(iax_time_source source);
int64_t iax_now_us(void);

// Socket calls of the current context; null restores the plain calls.
void iax_set_networking(iax_sendto_fn send_fn, iax_recvfrom_fn recv_fn);

// The ms of audio waiting in the audio output, given to every new jitter
// buffer (null: never gated).
void iax_set_jb_output_level(const std::atomic<int>* level);

// ---------------------------------------------------------------------------
// Socket

// Binds 0.0.0.0 at the preferred port (0 = 4569), or any free port when that
// one is in use. Returns the bound port, 0 when the socket exists, -1 on failure.
int iax_socket_init(int preferred_port);
// Same, at a given IPv4 address; port 0 binds any free port at once.
int iax_socket_init_at(const char* address, int port);
int iax_get_fd(void);
int iax_get_port(void);
// Closes the socket and frees every session (held ones too), timer and
// queued event of the current context.
void iax_shutdown(void);

// ---------------------------------------------------------------------------
// Sessions

iax_session_record* iax_session_new(void);
// Ends the session. A held session keeps its memory until the last release;
// a session whose final frame awaits its ACK ends when that comes.
void iax_session_destroy(iax_session_record* session);
// True for a live session (not ended, not closing).
int iax_session_in_list(const iax_session_record* session);
// A holder (a call, a registration) keeps the session's memory valid: nothing
// the far end sends frees it. The holder calls iax_session_release when done.
void iax_session_hold(iax_session_record* session);
void iax_session_release(iax_session_record* session);
int iax_session_count(void);  // live and closing sessions
int iax_session_closing_count(void);  // sessions whose final frame awaits its ACK

int iax_session_netstats_get(iax_session_record* session, int* rtt, iax_netstat* local,
                             iax_netstat* remote);
void iax_jitterbuffer_activate(iax_session_record* session, int active);

// ---------------------------------------------------------------------------
// Events

// The next event: due scheduler entries first, then the jitter buffers, then
// datagrams from the socket. Items consumed inside the layer (answered PINGs,
// datagrams that make no event) do not end the call: null means nothing is
// due and no datagram is waiting, or that one call has taken its share of
// such items (a flood), so the caller gets to its other work first.
iax_event_record* iax_event_get(void);
// True when the last iax_event_get returned null only for its bound: more
// is waiting.
int iax_event_more(void);
// Frees the record; a hangup or reject event ends its session first.
void iax_event_release(iax_event_record* event);
// Frees the record only (the jitter buffer's free function).
void iax_event_free(iax_event_record* event);

// ---------------------------------------------------------------------------
// Sending. Timestamp 0 = compute; oseqno -1 = take the session's next.

int __send_command(iax_session_record* session, int type, int subclass, uint32_t ts,
                   const unsigned char* data, int datalen, int seqno, int now, int transfer,
                   int final, int samples);
int iax_send_command(iax_session_record* session, int type, int subclass, uint32_t ts,
                     const unsigned char* data, int datalen, int seqno);
// A final frame (HANGUP, REJECT): the session is over for its users at once
// (iax_session_in_list is false, nothing more can be sent on it), but it
// stays to retransmit the frame until it is acknowledged or its
// retransmissions run out, and then ends.
int iax_send_command_destroy(iax_session_record* session, int type, int subclass, uint32_t ts,
                             const unsigned char* data, int datalen, int seqno);
int iax_send_command_unreliable(iax_session_record* session, int type, int subclass, uint32_t ts,
                                const unsigned char* data, int datalen, int seqno);
int iax_send_command_transfer_peer(iax_session_record* session, int type, int subclass,
                                   uint32_t ts, const unsigned char* data, int datalen, int seqno);
int iax_send_command_with_samples(iax_session_record* session, int type, int subclass, uint32_t ts,
                                  const unsigned char* data, int datalen, int samples);

// ---------------------------------------------------------------------------
// Scheduler

int iax_timer_add(iax_event_record* event, iax_tx_frame* frame, iax_timer_callback callback,
                  void* arg, int ms);
int iax_timer_remove(iax_event_record* event, iax_tx_frame* frame, iax_timer_callback callback,
                     void* arg, int all);
int iax_timer_count(void);

// ---------------------------------------------------------------------------
// Reception

// Decides whether a NEW from this sender may open a session: false drops
// it unanswered before anything is made for it. Null lets every NEW in.
typedef int (*iax_new_call_filter)(const struct sockaddr_in* from);
void iax_set_new_call_filter(iax_new_call_filter filter);

// Reads and processes one datagram.
iax_event_record* iax_socket_read(void);
// Classifies and processes one datagram from the given sender.
iax_event_record* iax_net_process(unsigned char* buf, int len, const struct sockaddr_in* sin);
// Playing time in ms of a voice event's payload.
int iax_frame_duration(const iax_event_record* event);
