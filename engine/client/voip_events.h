// Engine events: one heap record per event, handed to one application callback.
#pragma once

#include <cstdint>

// Event types (voip_event_record::type).
enum {
    VOIP_EVENT_TEXT = 1,
    VOIP_EVENT_LEVELS = 2,
    VOIP_EVENT_STATE = 3,
    VOIP_EVENT_NETSTAT = 4,
    VOIP_EVENT_URL = 5,
    VOIP_EVENT_REGISTRATION = 7,
    VOIP_EVENT_ERROR = 100,
};

// Text subtypes.
enum {
    voip_text_status = 1,
    voip_text_error = 3,
    voip_text_fatal = 4,
    voip_text_received = 5,  // text sent by the far end of a call
};

// URL subtypes.
enum {
    voip_url_load = 1,
    voip_url_load_complete = 2,
    voip_url_link = 3,
    voip_url_link_reject = 4,
    voip_url_unlink = 5,
};

// Registration replies (the IAX2 layer's event kinds).
enum {
    VOIP_REGISTRATION_ACCEPTED = 18,
    VOIP_REGISTRATION_REJECTED = 30,
    VOIP_REGISTRATION_TIMEOUT = 6,
};

// Error types and the engine's own error codes.
enum {
    VOIP_ERROR_NETWORK = 2,
    VOIP_ERROR_CODE_NETWORK_TIMEOUT = 1,
};

#define VOIP_EVENT_TEXT_SIZE 256

struct voip_event_kind_text {
    int32_t subtype;      // voip_text_*
    int32_t call_handle;  // for voip_text_received only
    char message[VOIP_EVENT_TEXT_SIZE];
};

struct voip_event_kind_levels {
    float input;   // dB, 0 = full scale; -99.9 no capture for a second, -99.0 no call audio
    float output;
};

// What an incoming call's remote, remote_name and local hold when the caller
// sent none of them.
#define VOIP_FIELD_UNKNOWN "unknown"

struct voip_event_kind_state {
    int32_t call_handle;
    int32_t state;    // STATE_* bits, 0 when the call has ended
    int32_t format;   // audio format bit, 0 while unknown
    char remote[256];
    char remote_name[256];
    char local[256];
    char local_context[256];
    // Copy of the blob given to voip_call_dial (null when none). It lives in
    // this record's own extension, so it stays valid until the record is freed.
    void* user_data;
    int32_t user_data_len;
};

struct voip_rtp_stats {
    int32_t jitter;        // ms
    int32_t losspct;
    int32_t losscnt;
    int32_t packets;
    int32_t delay;         // ms
    int32_t dropped;
    int32_t ooo;           // out of order
};

struct voip_event_kind_netstat {
    int32_t call_handle;
    int32_t rtt;           // ms
    voip_rtp_stats local;
    voip_rtp_stats remote;
};

struct voip_event_kind_url {
    int32_t call_handle;
    int32_t subtype;       // voip_url_*
    char url[256];
};

struct voip_event_kind_registration {
    int32_t id;            // registration id
    int32_t reply;         // VOIP_REGISTRATION_*
    int32_t msgcount;      // MESSAGE COUNT, -1 when the reply carried none
};

struct voip_event_kind_error {
    int32_t error_type;    // VOIP_ERROR_NETWORK
    int32_t error_code;
    int32_t is_system;     // 1: error_code is an errno value
    char* message;         // into the record's extension, or null
};

struct voip_event_record {
    int32_t type;          // VOIP_EVENT_*
    int32_t ext_len;       // bytes following the record in the same allocation
    union {
        voip_event_kind_text text;
        voip_event_kind_levels levels;
        voip_event_kind_state state;
        voip_event_kind_netstat netstat;
        voip_event_kind_url url;
        voip_event_kind_registration reg;
        voip_event_kind_error error;
    } ev;
    // The extension starts here (voip_event_extension).
};

// Result of the callback: 0 not handled (the engine logs text and error
// events, then frees), 2 handled (the engine frees), anything else: the
// receiver keeps the record and frees it with voip_event_free.
enum {
    VOIP_EVENT_NOT_HANDLED = 0,
    VOIP_EVENT_TAKEN = 1,
    VOIP_EVENT_HANDLED = 2,
};

typedef int (*voip_event_callback)(voip_event_record* event);

// Application side.
void voip_event_callback_set(voip_event_callback callback);
void voip_event_free(voip_event_record** event);  // frees with its extension, sets *event to null

// ---- Internal: used by the engine's own code (calls, servicing, audio). ----

// Abort the process when out of memory. The extended form sets ext_len = n.
voip_event_record* voipEventAlloc(void);
voip_event_record* voipEventAllocExtended(int n);
inline char* voip_event_extension(voip_event_record* e) {
    return reinterpret_cast<char*>(e + 1);
}

// Hands a filled record to the callback and applies the result.
// Called with the engine lock held, on the thread that made the event.
void voip_event_post(voip_event_record* event);

// Posting helpers, one per type.
void voip_post_text(int subtype, const char* format, ...) __attribute__((format(printf, 2, 3)));
void voip_post_status(const char* format, ...) __attribute__((format(printf, 1, 2)));
void voip_post_error_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
void voip_post_levels(float input, float output);
// Only posts for a valid handle; the fields come from its appearance now.
void voip_post_state(int call_handle);
void voip_post_registration(int id, int reply, int msgcount);
// Only posts when the call's session still exists.
void voip_post_netstat(int call_handle);
// An HTML URL frame of a call (subtype voip_url_load); len is the URL's byte count.
void voip_post_url(int call_handle, const char* url, int len);
// A TEXT frame of a call; len bytes, need not be NUL-terminated.
void voip_post_text_received(int call_handle, const char* text, int len);
// A socket failure of the IAX2 layer: errno value and the layer's message.
void voip_post_socket_error(int sys_errno, const char* message);
// The "Network timeout" error (type 2, code 1, engine code).
void voip_post_network_timeout(void);
