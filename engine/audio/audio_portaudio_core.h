// The sample-moving part of the PortAudio driver, apart from PortAudio: the
// four rings, the device callback body, the input and output operations and
// the list of playing sounds. The driver owns one; tests drive one directly.
#pragma once

#include "engine/audio/voip_audio_driver.h"
#include "engine/audio/voip_ring.h"

#include <mutex>

class VoipAudioCore {
public:
    // Ring sizes in bytes.
    static constexpr size_t kInRingSize = 16384;
    static constexpr size_t kSpeakerRingSize = 32768;
    static constexpr size_t kOutSyncedRingSize = 16384;
    // Holds a whole microphone ring's worth plus the largest leftover of a
    // request, so a pass that comes late loses nothing at 16000 Hz.
    static constexpr size_t kProcessedInRingSize = 32768;
    // The largest block handled in one piece; longer blocks are split.
    static constexpr int kMaxBlockFrames = 2048;
    static constexpr int kMaxOutputLevelMs = 500;

    explicit VoipAudioCore(int rate);
    ~VoipAudioCore();
    VoipAudioCore(const VoipAudioCore&) = delete;
    VoipAudioCore& operator=(const VoipAudioCore&) = delete;

    int rate() const { return rate_; }
    int frame_samples() const { return rate_ * 40 / 1000; }

    // Stream layout of the current run: stereo or mono input and output, and
    // whether a separate ring stream plays the channel-1 sounds. The
    // callbacks take their channel counts from their calls, not from here.
    void SetLayout(bool stereo_in, bool stereo_out, bool ring_stream);

    // Empties the four rings and sets the output level to 0.
    void ResetRings();

    // Device callback body for a block of frames; in (in_channels interleaved)
    // or out may be null when the stream has no such direction.
    void Callback(const short* in, int in_channels, short* out, int out_channels,
                  unsigned long frames);
    // Separate ring stream: silence plus the channel-1 sounds.
    void RingCallback(short* out, int channels, unsigned long frames);

    // pa_input body: *count in: samples asked; out: delivered (0 or all).
    int Input(short* buffer, int* count);
    // pa_output body (the driver drops samples itself while not running).
    void Output(const short* samples, int count);

    int PlaySound(const voip_sound_record* sound, int channel);
    int StopSound(int id);
    int SoundCount();

    std::recursive_mutex& lock() { return lock_; }

    // Rings, for the driver and for tests.
    voip_ring in_ring;
    voip_ring speaker_ring;
    voip_ring out_synced_ring;
    voip_ring processed_in_ring;

private:
    void CallbackPiece(const short* in, int in_channels, short* out, int out_channels, int frames);
    void MixSounds(int channel, short* block, int channels, int frames);
    void UpdateOutputLevel();

    const int rate_;
    bool stereo_in_ = false;
    bool stereo_out_ = false;
    bool ring_stream_ = false;
    std::recursive_mutex lock_;
    voip_sound_record* sounds_ = nullptr;  // newest first
    int next_id_ = 1;

    // Callback scratch (device thread, under the lock).
    short mono_out_[kMaxBlockFrames];
    short mono_in_[kMaxBlockFrames];
    // Input operation scratch (processing thread).
    short in_mic_[kInRingSize / 2];
    short in_played_[kInRingSize / 2];
    short in_processed_[kInRingSize / 2];
};
