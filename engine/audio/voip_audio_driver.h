// The engine's audio driver: one table of operations that the engine core
// calls without knowing which implementation is behind it (PortAudio, or the
// file driver of audio mode 2), the device list, the locally played sound
// record and the output level read by the jitter buffer.
#pragma once

#include "engine/client/voip.h"

#include <atomic>

struct voip_audio_driver_ops {
    voip_audio_device_entry* entries;  // devices found at initialisation
    int count;                         // 0 when none were found

    // 0, or the audio library's error code (-1 for an unsupported rate).
    int (*initialize)(voip_audio_driver_ops* d, int sample_rate);
    int (*destroy)(voip_audio_driver_ops* d);
    int (*select_devices)(voip_audio_driver_ops* d, int input, int output, int ring);
    int (*selected_devices)(voip_audio_driver_ops* d, int* input, int* output, int* ring);
    // 0 when running afterwards, -1 on failure.
    int (*start)(voip_audio_driver_ops* d);
    int (*stop)(voip_audio_driver_ops* d);
    int (*output)(voip_audio_driver_ops* d, short* samples, int count);
    // *count in: samples asked for; out: samples delivered (0 or all).
    int (*input)(voip_audio_driver_ops* d, short* buffer, int* count);
    float (*input_level_get)(voip_audio_driver_ops* d);   // 0..1, -1 without a mixer
    float (*output_level_get)(voip_audio_driver_ops* d);  // 0..1, -1 without a mixer
    int (*input_level_set)(voip_audio_driver_ops* d, float level);
    int (*output_level_set)(voip_audio_driver_ops* d, float level);
    // Returns the new sound's id (ids count from 1).
    int (*play_sound)(voip_sound_record* sound, int channel);
    // 0 when a sound had that id; otherwise every sound is stopped and 1.
    int (*stop_sound)(int id);
    int (*mic_boost_get)(voip_audio_driver_ops* d);
    int (*mic_boost_set)(voip_audio_driver_ops* d, int enable);

    void* priv;  // the implementation's state
};

// Fill d and initialise the PortAudio driver ("audio_portaudio") or the file
// driver. Both return what the initialise operation returns.
int voip_audio_portaudio_init(voip_audio_driver_ops* d, int sample_rate);
int voip_audio_file_init(voip_audio_driver_ops* d, int sample_rate);

// The file driver writes its output here when set (null: output is dropped).
// Not used by the application.
void voip_audio_file_output_set(const char* path);

// Milliseconds of decoded audio waiting to be played. Written by the driver
// (device callback and output operation), read by the jitter buffer. 0 while
// the driver is stopped.
extern std::atomic<int> voip_audio_out_level_ms;

// Audio hook slots: each is offered every block that passes its point.
enum {
    VOIP_AUDIO_HOOK_MIC = 0,        // microphone, before preprocessing
    VOIP_AUDIO_HOOK_PLAYED = 1,     // each block sent to the speaker
    VOIP_AUDIO_HOOK_SYNCED = 2,     // played signal aligned with the microphone
    VOIP_AUDIO_HOOK_MIC_AFTER = 3,  // microphone after preprocessing
    VOIP_AUDIO_HOOK_COUNT = 4,
};
typedef void (*voip_audio_hook)(const short* samples, int count, int rate);
// Slot 1 runs on the device callback thread: it must not block.
void voip_audio_hook_set(int slot, voip_audio_hook hook);

// Preprocessing of the captured microphone against the played signal, run by
// the input operation on the processing thread. It returns 0, or -1 when no
// preprocessor can be made (the process then aborts). By default (and after
// setting null) it is the engine's preprocessor, voip_preprocessor_input;
// tests may put another in its place.
typedef int (*voip_audio_input_processor)(const short* mic, const short* played, int count,
                                          short* out, int rate);
void voip_audio_input_processor_set(voip_audio_input_processor processor);
