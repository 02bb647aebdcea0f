// Shared state and helpers of the IAX2 transport, reception and signalling.
// Not for use outside engine/iax2.
#pragma once

#include "engine/iax2/iax_session.h"

struct iax_timer_entry {
    int64_t due_us;
    iax_event_record* event;
    iax_tx_frame* frame;
    iax_timer_callback callback;
    void* arg;
    iax_timer_entry* next;
};

struct iax_context {
    int fd = -1;
    int port = 0;
    iax_session_record* sessions = nullptr;  // newest first; closing ones included
    iax_session_record* zombies = nullptr;   // ended while held
    iax_timer_entry* timers = nullptr;       // by due time
    iax_sendto_fn send_fn = nullptr;
    iax_recvfrom_fn recv_fn = nullptr;
    // Socket-error coalescing: one event waiting at a time, and the same
    // error at most once a second.
    iax_event_record* sockerr_pending = nullptr;
    int sockerr_last_errno = 0;
    int64_t sockerr_last_us = 0;
    int sockerr_suppressed = 0;
    int more_waiting = 0;  // the last iax_event_get stopped at its bound
    int rx_iseqno = 0;  // ISeqno of the full frame being processed
    unsigned char used_callnos[32768 / 8] = {};  // bit per call number in use
    int64_t callno_freed_us[32768] = {};         // when each was last freed, 0 = never
};

extern iax_context* iax_ctx;  // never null

// Frames of the PING timer are told apart from other IAX frames by this.
void iax_ping_timer_start(iax_session_record* s, int first_ms);
void iax_ping_timer_stop(iax_session_record* s);

// Session bookkeeping.
bool iax_session_known(const iax_session_record* s);  // in the list, closing or not
void iax_session_end(iax_session_record* s);           // ends now, whatever its state
void iax_session_close(iax_session_record* s);         // a final frame went out
void iax_cancel_retransmissions(iax_session_record* s, int keep_final);
void iax_session_reset_jb(iax_session_record* s);
// A full frame of ours to the peer is still waiting for its acknowledgement.
bool iax_session_awaiting_ack(const iax_session_record* s);
// The far end asked with VNAK for our frames from OSeqno `from` on: every
// one still unacknowledged goes again at once, in order.
void iax_vnak_repair(iax_session_record* s, int from);

// Current timestamp of an IAX frame, without storing it.
uint32_t iax_session_peek_ts(iax_session_record* s);

// A new event record with room for datalen bytes and the spare byte.
iax_event_record* iax_event_new(int etype, iax_session_record* s, const unsigned char* data,
                                int datalen);

// A failed send or receive; returns the event to hand on now (receive) or
// schedules it (send). Coalesced.
iax_event_record* iax_socket_error(const char* what, int err, bool schedule);

// Reception hooks into the signalling.
iax_event_record* iax_signal_accept(iax_event_record* event);
iax_event_record* iax_signal_authreq(iax_event_record* event);
void iax_signal_regauth(iax_event_record* event);
void iax_signal_txreq(iax_event_record* event);
void iax_signal_txcnt(iax_event_record* event, const struct sockaddr_in* from);
void iax_signal_txacc(iax_event_record* event);
void iax_signal_txready(iax_event_record* event);
iax_event_record* iax_signal_txrel(iax_event_record* event);
iax_event_record* iax_signal_txrej(iax_event_record* event);
// A reliable frame to the transfer peer ran out of retransmissions.
void iax_signal_transfer_failed(iax_session_record* s, int was_txrej);

// Reads one datagram; got tells whether one was waiting.
iax_event_record* iax_socket_read_one(bool* got);

bool iax_same_addr(const struct sockaddr_in* a, const struct sockaddr_in* b);
