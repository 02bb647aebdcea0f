// Call progress tones: synthesised once at start and played by the engine,
// mixed into its audio output.
#pragma once

#include "engine/client/voip.h"

// The tones of the application. The sine arguments use pi, not 2 pi, so a
// frequency value f sounds at f / 2 Hz; the sample counts are fixed, so a
// tone lasts twice as long at 8000 Hz as at 16000 Hz.
struct ToneSpec {
    int f1;
    int f2;
    int toneSamples;   // sound, then silence up to totalSamples
    int totalSamples;  // one cycle
    int repeat;        // further cycles after the first
    int channel;       // VOIP_SOUND_CHANNEL_*
};

constexpr ToneSpec kRingToneSpec{880, 960, 16000, 48000, 10, VOIP_SOUND_CHANNEL_RING};
constexpr ToneSpec kRingbackToneSpec{440, 480, 16000, 48000, 10, VOIP_SOUND_CHANNEL_MAIN};
constexpr ToneSpec kThirdToneSpec{440, 960, 6000, 6000, 1, VOIP_SOUND_CHANNEL_MAIN};  // never played
constexpr ToneSpec kBusyToneSpec{440, 480, 4000, 8000, 10, VOIP_SOUND_CHANNEL_MAIN};

// One tone: the engine's sound record with samples the tone owns, and the
// number of plays not yet stopped.
class ToneBuffer {
public:
    static constexpr double kAmplitude = 13106.8;  // per component, 0.4 of full scale

    ToneBuffer();
    // Stops the outstanding plays before the samples go.
    ~ToneBuffer();
    ToneBuffer(const ToneBuffer&) = delete;
    ToneBuffer& operator=(const ToneBuffer&) = delete;

    void Synthesize(int f1, int f2, int toneSamples, int totalSamples, int repeat, int rate);
    void Synthesize(const ToneSpec& spec, int rate) {
        Synthesize(spec.f1, spec.f2, spec.toneSamples, spec.totalSamples, spec.repeat, rate);
    }
    // Counts the play and hands the record to the engine; the engine's
    // result, which says nothing the caller acts on.
    int Play(int channel);
    // Uncounts one play; when one was outstanding, asks the engine to stop
    // the tone's sound id, which names no playing copy: every sound stops.
    // True when it asked.
    bool Stop();
    // Hands the record to the engine again without counting: a play still
    // counted that another tone's Stop cut short sounds on.
    void Replay(int channel);

    const voip_sound_record& Sound() const { return sound_; }
    int PlayCount() const { return playCount_; }

private:
    void Release();

    voip_sound_record sound_;
    int playCount_ = 0;
};
