// The microphone preprocessor: echo cancellation against the played signal,
// Speex preprocessing (noise suppression, Speex AGC, VAD, dereverberation),
// an optional 50 Hz bass shelf and a gain control of its own that also turns
// the input volume down when the microphone clips. Works on 40 ms frames.
//
// The engine has one preprocessor and one settings record with a mask that
// only grows. The settings record and its setters, which take the engine
// lock, are part of the engine interface (engine/client/voip.h).
#pragma once

#include "engine/client/voip.h"

#include <cstdint>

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
