// The call tones as the engine plays them: the tone records are handed to the
// engine's sound playback (the driver's mixing core, run block by block as
// the device callback would), and the played output is measured: pitch by
// Goertzel, cadence by the on and off segments.
#include "core/app/ToneBuffer.h"

#include "engine/audio/audio_portaudio_core.h"
#include "engine/client/voip.h"
#include "engine/client/voip_internal.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

using Samples = std::vector<short>;

double Amplitude(const short* s, size_t n, double hz, int rate) {
    return zvtest::ToneAmplitude(s, n, hz, rate);
}

struct Segment {
    size_t start, length;  // first and count of samples from first to last non-zero
};

// Sound segments: stretches of non-zero samples, split by at least 64 zeros
// in a row (a tone itself crosses zero only at single samples).
std::vector<Segment> Segments(const Samples& s) {
    std::vector<Segment> out;
    size_t zeros = 64;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == 0) {
            ++zeros;
            continue;
        }
        if (zeros >= 64) out.push_back({i, 0});
        out.back().length = i - out.back().start + 1;
        zeros = 0;
    }
    return out;
}

// The engine's audio driver for the test: its sound list and mixing are the
// real driver core; plays and stops are also counted.
struct EngineSound {
    static EngineSound* current;
    std::unique_ptr<VoipAudioCore> core;
    voip_audio_driver_ops ops{};
    int plays = 0, stops = 0, lastStopId = -1;

    explicit EngineSound(int rate) : core(new VoipAudioCore(rate)) {
        core->SetLayout(false, false, false);  // one output: ring sounds too
        core->ResetRings();
        ops.play_sound = [](voip_sound_record* s, int channel) {
            ++current->plays;
            return current->core->PlaySound(s, channel);
        };
        ops.stop_sound = [](int id) {
            ++current->stops;
            current->lastStopId = id;
            return current->core->StopSound(id);
        };
        current = this;
        voip_driver = &ops;
    }
    ~EngineSound() {
        core->StopSound(0);
        voip_driver = nullptr;
        current = nullptr;
    }
    // What the device plays in the next n samples (no far end: silence plus
    // the sounds).
    Samples Run(size_t n) {
        Samples samples(n);
        zvtest::FdCapture out(1), err(2);  // the driver's underrun and alignment notes
        for (size_t at = 0; at < n;) {
            const size_t block = std::min<size_t>(2048, n - at);
            core->Callback(nullptr, 0, samples.data() + at, 1, block);
            at += block;
        }
        err.Stop();
        out.Stop();
        return samples;
    }
};
EngineSound* EngineSound::current = nullptr;

struct Named {
    const char* name;
    ToneSpec spec;
};
const Named kTones[] = {{"ring", kRingToneSpec}, {"ringback", kRingbackToneSpec},
                        {"third", kThirdToneSpec}, {"busy", kBusyToneSpec}};

}  // namespace

TEST(ToneBuffer, SynthesisedBuffers) {
    for (const Named& t : kTones) {
        for (int rate : {16000, 8000}) {
            ToneBuffer tone;
            tone.Synthesize(t.spec, rate);
            const voip_sound_record& r = tone.Sound();
            SCOPED_TRACE(std::string(t.name) + " at " + std::to_string(rate));
            ASSERT_EQ(r.length, t.spec.totalSamples);
            EXPECT_EQ(r.repeat, t.spec.repeat);
            EXPECT_EQ(r.free_samples, 0);
            EXPECT_EQ(r.samples[0], 0);
            int peak = 0;
            for (int i = 0; i < t.spec.toneSamples; ++i) peak = std::max(peak, std::abs(int(r.samples[i])));
            EXPECT_LE(peak, 26212);
            EXPECT_GT(peak, 20000);
            EXPECT_EQ(Samples(r.samples + t.spec.toneSamples, r.samples + r.length),
                      Samples(r.length - t.spec.toneSamples, 0));
            EXPECT_EQ(tone.PlayCount(), 0);
        }
    }
    // Each component is truncated toward zero on its own before the sum.
    const std::vector<std::pair<ToneSpec, int>> pinned = {{kRingToneSpec, 16000}, {kBusyToneSpec, 8000}};
    for (const auto& p : pinned) {
        ToneBuffer tone;
        tone.Synthesize(p.first, p.second);
        const short* s = tone.Sound().samples;
        EXPECT_EQ((Samples{s[1], s[2], s[7], s[100], s[3999]}), (Samples{4708, 9263, 24955, -13106, -4708}));
    }
    ToneBuffer third;
    third.Synthesize(kThirdToneSpec, 16000);
    EXPECT_EQ(third.Sound().samples[7], 20147);
}

TEST(ToneBuffer, PlayedPitchAndCadence) {
    struct Case {
        const char* name;
        ToneSpec spec;
        int rate;
    };
    const Case cases[] = {{"ring", kRingToneSpec, 16000},     {"ringback", kRingbackToneSpec, 16000},
                          {"busy", kBusyToneSpec, 16000},     {"ring", kRingToneSpec, 8000},
                          {"busy", kBusyToneSpec, 8000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.rate));
        EngineSound engine(c.rate);
        ToneBuffer tone;
        tone.Synthesize(c.spec, c.rate);
        tone.Play(c.spec.channel);
        const size_t cycles = static_cast<size_t>(c.spec.repeat) + 1;
        const Samples played = engine.Run(cycles * c.spec.totalSamples + 3 * c.spec.totalSamples);
        EXPECT_EQ(engine.core->SoundCount(), 0) << "a tone left alone ends";

        // 11 cycles: sound for toneSamples (the first sample is 0), then
        // silence to the end of the cycle; nothing after the last one.
        const std::vector<Segment> segments = Segments(played);
        ASSERT_EQ(segments.size(), cycles);
        for (size_t k = 0; k < segments.size(); ++k) {
            EXPECT_EQ(segments[k].start, k * c.spec.totalSamples + 1) << k;
            EXPECT_GE(segments[k].length + 2, static_cast<size_t>(c.spec.toneSamples)) << k;
            EXPECT_LE(segments[k].length + 1, static_cast<size_t>(c.spec.toneSamples)) << k;
        }
        // The components sound at f / 2 Hz, at either rate: twice as long at
        // 8000 Hz, same pitch.
        const short* on = played.data();
        const size_t n = static_cast<size_t>(c.spec.toneSamples);
        for (int f : {c.spec.f1, c.spec.f2}) {
            EXPECT_NEAR(Amplitude(on, n, f / 2.0, c.rate), ToneBuffer::kAmplitude, 0.02 * ToneBuffer::kAmplitude) << f;
            EXPECT_LT(Amplitude(on, n, f, c.rate), 0.02 * ToneBuffer::kAmplitude) << f;
        }
    }
}

TEST(ToneBuffer, StopEndsEverySoundAndCountsPlays) {
    EngineSound engine(16000);
    ToneBuffer ring, ringback;
    ring.Synthesize(kRingToneSpec, 16000);
    ringback.Synthesize(kRingbackToneSpec, 16000);

    ringback.Stop();  // not playing: nothing asked of the engine
    EXPECT_EQ(engine.stops, 0);
    EXPECT_EQ(ringback.PlayCount(), 0);

    ring.Play(kRingToneSpec.channel);
    ringback.Play(kRingbackToneSpec.channel);
    engine.Run(4000);
    EXPECT_EQ(engine.core->SoundCount(), 2);
    ringback.Stop();  // ends the ring tone as well
    EXPECT_EQ(engine.lastStopId, 0);
    EXPECT_EQ(engine.core->SoundCount(), 0);
    EXPECT_EQ(Segments(engine.Run(4000)).size(), 0u);
    EXPECT_EQ(ring.PlayCount(), 1);
    EXPECT_EQ(ringback.PlayCount(), 0);

    const int before = engine.stops;
    int atDestruction = 0;
    {
        ToneBuffer busy;
        busy.Synthesize(kBusyToneSpec, 16000);
        busy.Play(0);
        busy.Play(0);
        busy.Stop();
        EXPECT_EQ(busy.PlayCount(), 1);
        EXPECT_EQ(engine.stops, before + 1);
        busy.Play(0);
        busy.Play(0);
        EXPECT_EQ(busy.PlayCount(), 3);
        atDestruction = engine.stops;
    }
    EXPECT_EQ(engine.stops, atDestruction + 3);  // one per outstanding play, before the free
    EXPECT_EQ(engine.core->SoundCount(), 0);
    engine.Run(20000);  // no copy is left to read freed samples
}

TEST(ToneBuffer, SamplesOutliveEveryPlay) {
    EngineSound engine(8000);
    ToneBuffer tone;
    tone.Synthesize(kBusyToneSpec, 8000);
    tone.Play(0);
    engine.Run(1000);
    tone.Synthesize(kRingbackToneSpec, 8000);  // the old samples go: their play stops first
    EXPECT_EQ(engine.core->SoundCount(), 0);
    EXPECT_EQ(tone.PlayCount(), 0);
    tone.Play(0);
    {
        ToneBuffer gone;
        gone.Synthesize(kRingToneSpec, 8000);
        gone.Play(1);
    }
    EXPECT_EQ(engine.core->SoundCount(), 0);
    engine.Run(4000);
}

TEST(ToneBuffer, AnEngineWithoutAudioStillCountsThePlay) {
    ASSERT_EQ(voip_driver, nullptr);
    ToneBuffer tone;
    tone.Synthesize(kBusyToneSpec, 16000);
    EXPECT_EQ(tone.Play(0), -1);
    EXPECT_EQ(tone.PlayCount(), 1);
    tone.Stop();
    EXPECT_EQ(tone.PlayCount(), 0);
    ToneBuffer empty;  // never synthesised
    EXPECT_EQ(empty.Sound().samples, nullptr);
    EXPECT_EQ(empty.Sound().length, 0);
}
