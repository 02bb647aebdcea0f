// The selected call's audio between the driver and its IAX2 session: captured
// audio encoded and sent, received payloads decoded for the output, the level
// meter of both directions, and the processing thread's audio service.
// Everything runs on the processing thread under the engine lock.
#pragma once

struct voip_call_appearance;

// Encodes whole encoder frames of the samples with the call's format and
// sends them as one voice frame. 0, or -1 when nothing was consumed or the
// send failed.
int voip_voice_send(voip_call_appearance* call, const short* samples, int format, int count);

// Decodes what it can of the payload into out (one concealed frame when the
// payload is empty). *free_samples: room in out, lowered by the samples
// written. Returns the payload bytes consumed (0 when no further frame fits or
// is left), or -1.
int decode_audio(voip_call_appearance* call, short* out, const unsigned char* payload,
                 int length, int format, int* free_samples);

// Plays one received voice payload (or conceals one frame when empty) of the
// selected call: at most 1024 samples reach the driver's output.
void voip_play_received_voice(voip_call_appearance* call, const unsigned char* payload,
                              int length);

// One pass of the audio service: takes every whole frame captured for a
// completed selected call and sends at most one of them, one frame duration
// after the last (the rest wait, within a bounded backlog); starts the
// driver for an outgoing call; reports idle levels and stops the driver
// otherwise.
void voip_audio_service(void);

// 0: every captured frame is sent at once, as the device delivered it (for
// tests that show what pacing prevents). Default 1.
extern int voip_voice_pacing;
// Frames paced so far in this process and their total wait in the backlog.
void voip_voice_pacing_stats(long* frames, long long* waited_us);

// The level meter (exposed for tests): levels 0..1 and the time source.
double voip_level_input(void);
double voip_level_output(void);
typedef long long (*voip_level_clock)(void);  // microseconds
void voip_level_clock_set(voip_level_clock clock);  // null: monotonic clock
void voip_level_reset(void);
