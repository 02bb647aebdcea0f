/*
 * Builds a two-sine tone in memory and counts its plays, so that the samples are freed only after
 * each counted play has been stopped.
 */
#include "core/app/ToneBuffer.h"

#include "engine/client/voip.h"

#include <algorithm>
#include <cmath>

ToneBuffer::ToneBuffer() : sound_() {}

ToneBuffer::~ToneBuffer() { Release(); }

void ToneBuffer::Release() {
    if (!sound_.samples) return;
    // The engine's copies read these samples until they are stopped.
    while (playCount_ > 0) Stop();
    sound_.length = 0;
    delete[] sound_.samples;
    sound_.samples = nullptr;
}

void ToneBuffer::Synthesize(int f1, int f2, int toneSamples, int totalSamples, int repeat, int rate) {
    Release();
    sound_ = voip_sound_record();
    totalSamples = std::max(totalSamples, 0);
    // The tone cannot outlast the cycle; what follows it keeps the zeros the allocation wrote,
    // which is the silence.
    toneSamples = std::clamp(toneSamples, 0, totalSamples);
    sound_.samples = new short[static_cast<size_t>(totalSamples)]();
    sound_.length = totalSamples;
    if (rate > 0) {
        for (int i = 0; i < toneSamples; ++i) {
            const double a = (static_cast<double>(i) * f1 * M_PI) / rate;
            const double b = (static_cast<double>(i) * f2 * M_PI) / rate;
            // Each sine is cut to an integer by itself; two peaks of 13106 make 26212, within a
            // short's 32767.
            sound_.samples[i] = static_cast<short>(static_cast<int>(kAmplitude * std::sin(a)) +
                                                   static_cast<int>(kAmplitude * std::sin(b)));
        }
    }
    sound_.repeat = repeat;
    playCount_ = 0;
}

int ToneBuffer::Play(int channel) {
    ++playCount_;
    return voip_sound_play(&sound_, channel);
}

bool ToneBuffer::Stop() {
    const int previous = playCount_;
    playCount_ = previous - 1;
    if (previous > 0) voip_sound_stop(sound_.id);
    // A stop with nothing counted took the count to -1; it goes back to 0.
    if (playCount_ < 0) playCount_ = 0;
    return previous > 0;
}

void ToneBuffer::Replay(int channel) {
    if (playCount_ > 0) voip_sound_play(&sound_, channel);
}
