// The voice engine's interface: one process-wide engine, call appearances
// named by handles, registrations, audio devices and sounds. Functions return
// plain integers and never throw.
#pragma once

#include "engine/client/voip_events.h"
#include "engine/client/voip_log.h"
#include "engine/iax2/iax_dial.h"

#include <cstdint>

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
// Received frames go through the call's jitter buffer (flag, default 1).
extern int iax_use_jitterbuffer;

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

// ---------------------------------------------------------------------------
// Speex settings, engine-wide: read by every Speex codec the engine makes.

// Bits of voip_speex_config::changed: which fields a record means to set.
enum {
    VOIP_SPEEX_BITRATE_MODE = 0x01,
    VOIP_SPEEX_BITRATE = 0x04,
    VOIP_SPEEX_QUALITY = 0x08,
    VOIP_SPEEX_DECODE_ENHANCE = 0x10,
    VOIP_SPEEX_COMPLEXITY = 0x20,
    VOIP_SPEEX_VAD = 0x40,
    VOIP_SPEEX_DTX = 0x80,
    VOIP_SPEEX_REDUNDANCY = 0x100,
};

// Bitrate modes.
enum {
    VOIP_SPEEX_CBR = 1,
    VOIP_SPEEX_ABR = 2,
    VOIP_SPEEX_VBR = 3,
};

// Apply levels of voip_speex_config_set.
enum {
    VOIP_SPEEX_APPLY_RECONFIGURE = 1,  // existing adapters reconfigure
    VOIP_SPEEX_APPLY_RECREATE = 2,     // existing adapters rebuild their codec
};

struct voip_speex_config {
    int changed;         // VOIP_SPEEX_* bits; engine default 0xED
    int decode_enhance;  // 0/1, default 1
    float quality;       // default 5.0
    int bitrate;         // bits per second, default 25000
    int bitrate_mode;    // VOIP_SPEEX_CBR/ABR/VBR, default CBR
    int complexity;      // default 3
    int vad;             // 0/1, default 1
    int dtx;             // 0/1, default 0
    int redundancy;      // percent of expected loss (PLC tuning), default 50
};

// Under the engine lock: copies every field whose bit is in config->changed
// into the engine's record and adds the bits to its changed word. Level 1 or
// 2 makes every existing Speex adapter apply the change at its next encode or
// decode (1: reconfigure, 2: rebuild); other levels only change the record,
// which new adapters start from.
void voip_speex_config_set(const voip_speex_config* config, int level);

// A copy of the engine's record.
void voip_speex_config_get(voip_speex_config* config);

// ---------------------------------------------------------------------------
// The microphone preprocessor's settings.

// Filter flags.
enum {
    voip_filter_nr = 0x01,         // Speex noise reduction
    voip_filter_agc = 0x02,        // gain control: Speex's (AGC type != 0) or the custom one
    voip_filter_ec = 0x04,         // echo cancellation
    voip_filter_aagc = 0x08,       // kept and reported only
    voip_filter_cn = 0x10,         // kept and reported only
    voip_filter_bassboost = 0x20,  // low shelf at 50 Hz, +20 dB
    voip_filter_vad = 0x40,        // Speex voice activity detection
    voip_filter_dereverb = 0x80,   // Speex dereverberation
};

// Mask bits of voip_preprocessor_config::mask.
enum {
    VOIP_PP_MAX_GAIN = 0x0001,
    VOIP_PP_DEREVERB_LEVEL = 0x0002,
    VOIP_PP_DEREVERB_DECAY = 0x0004,
    VOIP_PP_VAD_PROB_START = 0x0008,
    VOIP_PP_VAD_PROB_CONTINUE = 0x0010,
    VOIP_PP_NOISE_SUPPRESS = 0x0020,
    VOIP_PP_ECHO_SUPPRESS = 0x0040,
    VOIP_PP_ECHO_SUPPRESS_ACTIVE = 0x0080,
    VOIP_PP_TARGET_TOP = 0x0100,
    VOIP_PP_AGC_LEVEL = 0x0200,  // Speex AGC level or the custom target middle
    VOIP_PP_TARGET_BOTTOM = 0x0400,
    VOIP_PP_CLIP_THRESHOLD = 0x0800,
    VOIP_PP_FLAGS = 0x1000,
    VOIP_PP_AGC_INCREMENT = 0x2000,
    VOIP_PP_AGC_DECREMENT = 0x4000,
    VOIP_PP_AGC_TYPE = 0x8000,
};

// Modes of voip_preprocessor_config_set.
enum {
    VOIP_PP_RECONFIGURE = 1,
    VOIP_PP_RECREATE = 2,
};

struct voip_preprocessor_config {
    int flags;                 // voip_filter_* bits, default 7
    int agc_type;              // nonzero: Speex AGC; 0: the custom one. Default 1
    int16_t agc_level;         // Speex AGC level or custom target middle, default 29490
    float max_gain;            // default 150.0
    int agc_increment;         // Speex, dB/s, default 0
    int agc_decrement;         // Speex, dB/s, default 0
    int16_t target_top;        // custom, default 29490
    int16_t target_bottom;     // custom, default 29490
    int16_t clip_threshold;    // custom, default 32765
    float dereverb_level;      // default 0
    float dereverb_decay;      // default 0
    int vad_prob_start;        // percent, default 0
    int vad_prob_continue;     // percent, default 0
    int noise_suppress;        // dB (negative), default 0
    int echo_suppress;         // dB (negative), default 0
    int echo_suppress_active;  // dB (negative), default 0
    int mask;                  // VOIP_PP_* bits, default 0x9D01
};

// The engine's settings. Mode 1 applies config with its own mask to the
// existing preprocessor, mode 2 makes a new one with the whole engine record;
// without a preprocessor one is made either way (at voip_audio_rate). A
// preprocessor that cannot be made aborts the process.
void voip_preprocessor_config_set(const voip_preprocessor_config* config, int mode);
int voip_preprocessor_flags_get(void);
// Stores the flags; the engine's preprocessor applies them before its next
// frame.
void voip_preprocessor_flags_set(int flags);
// Copies of the engine record and its mask.
void voip_preprocessor_config_get(voip_preprocessor_config* config);
// The default record.
voip_preprocessor_config voip_preprocessor_config_default(void);

// ---------------------------------------------------------------------------

// Registrations: the new id (1, 2, ...) or a negative value; remove: 1 found, 0 not.
int voip_registration_create(const char* user, const char* password, const char* host);
int voip_registration_remove(int id);

// Calls. Every function taking a handle ignores an invalid one.
// Dial string: [user[:secret]@]host[:port][/number[@context]].
// Result: the call's handle, or VOIP_NO_CALL when the call could not be placed.
voip_call_handle voip_call_dial(const char* dial, const void* user_data, int user_data_len);
// Why the calling thread's last voip_call_dial placed no call.
enum voip_dial_failure {
    VOIP_DIAL_PLACED = 0,         // it placed its call
    VOIP_DIAL_NOT_STARTED = 1,    // the engine is not initialised
    VOIP_DIAL_NO_APPEARANCE = 2,  // every call appearance holds a call
    VOIP_DIAL_NO_SESSION = 3,     // no new session (memory or call numbers used up)
    VOIP_DIAL_BAD_STRING = 4,     // no dial string, or a port outside 1..65535
    VOIP_DIAL_HOST_UNKNOWN = 5,   // the host name does not resolve
    VOIP_DIAL_SEND_FAILED = 6,    // the NEW could not be sent
};
int voip_call_dial_failure(void);
int voip_call_select(int index);  // an index, not a handle; negative: none. 0 or -1
voip_call_handle voip_call_selected(void);
// Selects the call of this handle while it is active and does not ring in
// (selecting that would answer it); the selected one stays so. 0, or -1 with
// nothing done: a call the engine has ended, its news still on the way, is
// not marked selected.
int voip_call_resume(voip_call_handle call);
void voip_answer_call(voip_call_handle call);
int voip_call_reject(voip_call_handle call);  // 0
void voip_call_hangup(voip_call_handle call);
void voip_calls_hangup_all(void);
void voip_call_hangup_selected(void);
void voip_dtmf_send(char digit);

// Audio devices and sounds (passed on to the audio driver).

// Device capability bits.
enum {
    VOIP_AUDIO_CAP_INPUT = 0x01,
    VOIP_AUDIO_CAP_OUTPUT = 0x02,
    VOIP_AUDIO_CAP_RING = 0x04,             // set together with output
    VOIP_AUDIO_CAP_DEFAULT_INPUT = 0x08,    // the audio library's default input
    VOIP_AUDIO_CAP_DEFAULT_OUTPUT = 0x10,   // the audio library's default output
    VOIP_AUDIO_CAP_DEFAULT_RING = 0x20,     // set together with 0x10
    VOIP_AUDIO_CAP_API_DEFAULT_INPUT = 0x40,   // default input of its host API
    VOIP_AUDIO_CAP_API_DEFAULT_OUTPUT = 0x80,  // default output of its host API
};

// Sound channels.
enum {
    VOIP_SOUND_CHANNEL_MAIN = 0,  // the main output
    VOIP_SOUND_CHANNEL_RING = 1,  // the ring device
};

struct voip_audio_device_entry {
    char* name;        // owned: host API name, ':', device name
    int capabilities;  // VOIP_AUDIO_CAP_* bits
    int device_id;     // the audio library's device index
};

// A sound played locally (the call tones begin with one). The driver plays a
// private copy; the caller keeps owning the samples.
struct voip_sound_record {
    short* samples;
    int length;        // samples
    int free_samples;  // free the samples when done
    int channel;       // VOIP_SOUND_CHANNEL_*
    int repeat;        // further passes after the first; negative: until stopped
    int position;      // next sample to play
    int id;
    voip_sound_record* next;
};

int voip_audio_devices_list(voip_audio_device_entry** entries, int* count, int* input_id,
                            int* output_id, int* ring_id);
int voip_audio_devices_choose(int input_id, int output_id, int ring_id);
int voip_sound_play(voip_sound_record* sound, int channel);
int voip_sound_stop(int sound_id);
double voip_input_volume_get(void);  // 0..1, -1 when unknown
int voip_input_volume_set(double volume);
