// The voice engine's interface: one process-wide engine, call appearances
// named by handles, registrations, audio devices and sounds. Functions return
// plain integers and never throw.
#pragma once

#include "engine/client/voip_events.h"
#include "engine/client/voip_log.h"

#include <cstdint>

struct voip_audio_device_entry;  // engine/audio
struct voip_sound_record;        // engine/audio

// Call state bits (appearance state and the state of state events).
enum {
    STATE_ACTIVE = 0x02,
    STATE_OUTGOING = 0x04,
    STATE_RINGING = 0x08,
    STATE_COMPLETE = 0x10,
    STATE_SELECTED = 0x20,
    STATE_BUSY = 0x40,
    STATE_TRANSFER = 0x80,
};

// Bits 0-15 the appearance index, bits 16-30 its generation.
typedef int32_t voip_call_handle;
#define VOIP_NO_CALL 0xffff

// IAX2 media format bits.
enum {
    VOIP_FORMAT_G723_1 = 1,
    VOIP_FORMAT_GSM = 2,
    VOIP_FORMAT_ULAW = 4,
    VOIP_FORMAT_ALAW = 8,
    VOIP_FORMAT_G726 = 16,
    VOIP_FORMAT_ADPCM = 32,
    VOIP_FORMAT_SLINEAR = 64,
    VOIP_FORMAT_LPC10 = 128,
    VOIP_FORMAT_G729A = 256,
    VOIP_FORMAT_SPEEX = 512,
    VOIP_FORMAT_ILBC = 1024,
};

// Audio mode 2: the file driver; anything else: PortAudio.
#define VOIP_AUDIO_MODE_FILE 2

// Engine settings, written by the application before voip_engine_init.
extern int voip_reregister_period;       // s, default 280
extern int voip_register_refresh;        // s, default 300
extern int voip_audio_rate;              // Hz, 8000 or 16000
extern int voip_nat_keepalive;           // flag, default 1
// Incoming calls are taken only from the servers we are registered with,
// unless this is set (default 0).
extern int voip_accept_direct_calls;
extern int voip_nat_keepalive_interval;  // us, default 30000000
extern int voip_input_chunk;             // samples, default 160

// Initialisation and shut-down.
int voip_engine_init(int audio_mode, int appearances);  // 0, or -1
void voip_engine_shutdown(void);
int voip_thread_start(void);  // 0, or -1
int voip_thread_stop(void);   // 0
void voip_sleep_tick(void);   // 10 ms

// Configuration.
void voip_formats_set(int preferred, int allowed);
void voip_callerid_set(const char* name, const char* number);
void voip_silence_threshold_set(double threshold_db);  // accepted, ignored

// Registrations: the new id (1, 2, ...) or a negative value; remove: 1 found, 0 not.
int voip_registration_create(const char* user, const char* password, const char* host);
int voip_registration_remove(int id);

// Calls. Every function taking a handle ignores an invalid one.
// Dial string: [user[:secret]@]host[:port][/number[@context]].
// Result: the call's handle, or VOIP_NO_CALL when the call could not be placed.
voip_call_handle voip_call_dial(const char* dial, const void* user_data, int user_data_len);
int voip_call_select(int index);  // an index, not a handle; negative: none. 0 or -1
voip_call_handle voip_call_selected(void);
void voip_answer_call(voip_call_handle call);
int voip_call_reject(voip_call_handle call);  // 0
void voip_call_hangup(voip_call_handle call);
void voip_calls_hangup_all(void);
void voip_call_hangup_selected(void);
void voip_dtmf_send(char digit);

// Audio devices and sounds (passed on to the audio driver).
int voip_audio_devices_list(voip_audio_device_entry** entries, int* count, int* input_id,
                            int* output_id, int* ring_id);
int voip_audio_devices_choose(int input_id, int output_id, int ring_id);
int voip_sound_play(voip_sound_record* sound, int channel);
int voip_sound_stop(int sound_id);
double voip_input_volume_get(void);  // 0..1, -1 when unknown
int voip_input_volume_set(double volume);
