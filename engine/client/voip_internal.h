// Engine state shared by the engine's own code (calls, processing thread,
// audio path, codecs). Everything here is touched under the engine lock.
#pragma once

#include "engine/client/voip.h"

#include <cstdint>
#include <atomic>
#include <mutex>

struct iax_session_record;     // engine/iax2
struct voip_codec_adapter;     // engine/codecs
struct voip_audio_driver_ops;  // engine/audio

#define VOIP_TEXT_FIELD 256

struct voip_call_appearance {
    voip_codec_adapter* encoder;
    voip_codec_adapter* decoder;
    int state;
    char remote[VOIP_TEXT_FIELD];
    char remote_name[VOIP_TEXT_FIELD];  // outgoing: the dial string without its secret
    char local[VOIP_TEXT_FIELD];
    char local_context[VOIP_TEXT_FIELD];
    char callerid_name[VOIP_TEXT_FIELD];
    char callerid_number[VOIP_TEXT_FIELD];
    int format;
    int generation;  // 0..0x7fff, so a handle stays positive
    void* user_data;
    int user_data_len;
    iax_session_record* session;  // not owned
};

struct voip_registration_record {
    iax_session_record* reg_session;
    iax_session_record* keepalive_session;  // or null
    int64_t last_registration_us;    // monotonic
    int64_t last_keepalive_us;
    char host[VOIP_TEXT_FIELD];
    char user[VOIP_TEXT_FIELD];
    char password[VOIP_TEXT_FIELD];
    int64_t renewal_period_us;
    int id;
    int64_t renewal_retry_us;        // a renewal found no session: tried again then (0 = none)
    voip_registration_record* next;
};

// The engine lock: recursive; held by the processing thread for each pass and
// by every operation touching calls, registrations or the audio driver.
std::recursive_mutex& voip_engine_mutex(void);
void voip_lock(void);
void voip_unlock(void);
typedef std::lock_guard<std::recursive_mutex> VoipLockGuard;

extern voip_call_appearance* voip_calls;
extern int voip_calls_count;
// Read without the lock by voip_call_selected.
extern std::atomic<voip_call_handle> voip_selected_handle;
extern int voip_preferred_format;
extern int voip_allowed_formats;
extern int voip_audio_mode;
extern voip_audio_driver_ops* voip_driver;  // null without audio
extern voip_registration_record* voip_registrations;  // newest first

inline voip_call_handle voip_call_handle_make(int index, int generation) {
    return static_cast<voip_call_handle>((static_cast<uint32_t>(generation & 0x7fff) << 16) |
                                         static_cast<uint32_t>(index & 0x7fff));
}
inline int voip_call_handle_index(voip_call_handle h) { return h & 0xffff; }

// The appearance a valid handle names, or null.
voip_call_appearance* voip_call_lookup(voip_call_handle h);
// Handle of the appearance holding the session, or VOIP_NO_CALL.
voip_call_handle voip_call_find_session(const iax_session_record* session);
// Takes a slot for a new call: raises its generation, returns the new handle.
voip_call_handle voip_call_take_slot(int index);
// Holds the session for the appearance (releasing the previous one).
void voip_call_attach_session(voip_call_appearance* c, iax_session_record* session);
// Releases the appearance's encoder and decoder.
void voip_call_release_codecs(voip_call_appearance* c);
// Frees the slot (state 0, posts state 0, drops user data); keeps the generation.
void voip_call_clear(voip_call_handle h);

voip_registration_record* voip_registration_find_session(const iax_session_record* session);

// The first format of the engine's preference order within the set, 0 when none.
int voip_format_first(int set);

// The IAX2 events of one pass, the whole pass (events, audio, renewal) and the
// registration renewal; called with the engine lock held.
void voip_iax_events_process(void);
void voip_process_step(void);
void voip_refresh_registrations(void);
// Whether a NEW from this sender may ring (the IAX2 layer's filter).
int voip_new_call_allowed(const struct sockaddr_in* from);

// Monotonic microseconds.
int64_t voip_now_us(void);
