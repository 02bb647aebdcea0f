// The microphone preprocessor: echo cancellation against the played signal,
// Speex preprocessing (noise suppression, Speex AGC, VAD, dereverberation),
// an optional 50 Hz bass shelf and a gain control of its own that also turns
// the input volume down when the microphone clips. Works on 40 ms frames.
//
// The engine has one preprocessor and one settings record with a mask that
// only grows. The setters take the engine lock.
#pragma once

#include <cstdint>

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

struct voip_preprocessor_state;

// A preprocessor for frames of frame_size samples at the rate, or null.
voip_preprocessor_state* voip_preprocessor_create(int frame_size, int sample_rate);
void voip_preprocessor_destroy(voip_preprocessor_state* p);
// Applies the fields of config named by mask (one line per field on standard
// output); the record's flags become current whatever the mask.
void voip_preprocessor_reconfigure(voip_preprocessor_state* p, const voip_preprocessor_config* config,
                                   int mask);
// Processes the whole frames of n samples of microphone against the played
// signal into out; a partial frame at the end is left unprocessed (with a
// warning). Returns the frame size.
int voip_preprocessor(voip_preprocessor_state* p, const short* mic, const short* played, int n,
                      short* out);

int voip_preprocessor_frame_size(const voip_preprocessor_state* p);
int voip_preprocessor_flags_current(const voip_preprocessor_state* p);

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

// The engine's preprocessor, null until the first configuration or input.
voip_preprocessor_state* voip_preprocessor_engine(void);
// Input processing for the audio driver (voip_audio_input_processor): makes
// the engine's preprocessor at the first call (frames of 40 ms at rate,
// configured with the engine record), applies pending flags and runs it.
// 0, or -1 when no preprocessor can be made.
int voip_preprocessor_input(const short* mic, const short* played, int count, short* out, int rate);
// Drops the engine's preprocessor and restores the default record. For tests.
void voip_preprocessor_engine_reset(void);

// Input volume used by the custom gain control; defaults to the engine's
// voip_input_volume_get / voip_input_volume_set. Null pair restores them.
typedef double (*voip_pp_volume_get)(void);
typedef int (*voip_pp_volume_set)(double volume);
void voip_preprocessor_volume_ops_set(voip_pp_volume_get get, voip_pp_volume_set set);
