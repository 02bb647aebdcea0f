// Volume, mute and input source of the sound card behind an open audio
// stream, through ALSA's simple mixer. A stream that is not on a real card
// (JACK, a plugin PCM, no card at all) gets no mixer: open returns null and
// the driver answers -1 for its level operations.
#pragma once

typedef void PaStream;
struct voip_mixer;

// Opens the mixer of the card(s) behind a started stream; null when there is
// none.
voip_mixer* voip_mixer_open(PaStream* stream);
// Opens a mixer on named ALSA controls ("hw:0", "default", ...) for input
// and output; either may be null. Null when neither has a usable element.
voip_mixer* voip_mixer_open_ctl(const char* input_ctl, const char* output_ctl);
void voip_mixer_close(voip_mixer* mixer);

int voip_mixer_input_source_count(voip_mixer* mixer);               // 1
const char* voip_mixer_input_source_name(voip_mixer* mixer, int i);  // "Default Input Source"
void voip_mixer_input_source_select(voip_mixer* mixer, int i);       // no effect
int voip_mixer_input_source_select_name(voip_mixer* mixer, const char* name);  // 1: unsupported

// Volume 0..1: the largest of the element's channels; 0 when any channel is
// muted. Setting writes every channel and unmutes them above 0.05.
float voip_mixer_input_volume_get(voip_mixer* mixer);
void voip_mixer_input_volume_set(voip_mixer* mixer, float volume);
int voip_mixer_pcm_output_supported(voip_mixer* mixer);  // 1
float voip_mixer_pcm_output_volume_get(voip_mixer* mixer);
void voip_mixer_pcm_output_volume_set(voip_mixer* mixer, float volume);
float voip_mixer_master_volume_get(voip_mixer* mixer);  // 0.0
void voip_mixer_master_volume_set(voip_mixer* mixer, float volume);  // no effect

int voip_mixer_mic_boost_get(voip_mixer* mixer);             // -1: unsupported
int voip_mixer_mic_boost_set(voip_mixer* mixer, int enable);  // 1, no effect

// The first start's input settings: the source named "microphone" when
// there is one, boost on, and an input volume below 0.5 raised to 0.6.
void voip_mixer_prepare_input(voip_mixer* mixer);

// Whether the mixer has an input (capture) or output (playback) element.
int voip_mixer_has_input(voip_mixer* mixer);
int voip_mixer_has_output(voip_mixer* mixer);

// The rule shared by every device direction, over up to three channels:
// volume = largest readable value (failed reads count 0), 0 when any muted.
float voip_mixer_volume_rule(const float* volumes, const int* readable, const int* muted,
                             int channels);
