// The busy tone through the engine on a paced sound card (the JACK dummy
// device of VirtualAudio, whose speaker is a WAV file): the recording holds
// the tone's 11 cycles of 0.25 s of sound and 0.25 s of silence at 16000 Hz.
#include "core/app/ToneBuffer.h"

#include "engine/client/voip.h"
#include "tests/engine/audio/VirtualAudio.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using Samples = std::vector<short>;

double Amplitude(const short* s, size_t n, double hz, int rate) {
    return zvtest::ToneAmplitude(s, n, hz, rate);
}

// Starts of the stretches of sound, split by at least 64 zeros in a row.
std::vector<size_t> Onsets(const Samples& s) {
    std::vector<size_t> out;
    size_t zeros = 64;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == 0) {
            ++zeros;
            continue;
        }
        if (zeros >= 64) out.push_back(i);
        zeros = 0;
    }
    return out;
}

}  // namespace

TEST(ToneDevice, BusyToneIsPlayedWithItsCadence) {
    zvtest::TempDir dir;
    zvtest::VirtualAudio va(dir.path());
    va.WriteCapture(Samples(), 2);
    ASSERT_TRUE(va.Start()) << va.error();
    va.ApplyToThisProcess();

    const int rate = 16000;
    voip_audio_rate = rate;
    ToneBuffer busy;
    busy.Synthesize(kBusyToneSpec, rate);
    {
        zvtest::FdCapture out(1), err(2);
        ASSERT_EQ(voip_engine_init(0, 1), 0);
        busy.Play(kBusyToneSpec.channel);  // starts the audio device
        // Until the recording holds the last cycle's silence as well (the
        // device may be slow to start on a loaded machine).
        const size_t cycles = kBusyToneSpec.repeat + 1;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            const Samples sofar = zvtest::ReadWav(va.playback_wav()).Channel(0);
            const std::vector<size_t> onsets = Onsets(sofar);
            if (onsets.size() >= cycles && sofar.size() > onsets.back() + 2 * kBusyToneSpec.totalSamples) break;
            if (std::chrono::steady_clock::now() > deadline) break;
        }
        busy.Stop();
        voip_engine_shutdown();  // closes the device: the WAV is complete
        err.Stop();
        out.Stop();
    }

    const zvtest::Wav wav = zvtest::ReadWav(va.playback_wav());
    ASSERT_TRUE(wav.ok);
    ASSERT_EQ(wav.rate, rate);
    const Samples left = wav.Channel(0);
    const Samples cycle(busy.Sound().samples, busy.Sound().samples + busy.Sound().length);
    const long first = zvtest::FindSequence(left, Samples(cycle.begin(), cycle.begin() + kBusyToneSpec.toneSamples));
    ASSERT_GE(first, 0) << "the tone's samples were not played as they are";

    const std::vector<size_t> onsets = Onsets(left);
    ASSERT_EQ(onsets.size(), 11u);
    for (size_t k = 1; k < onsets.size(); ++k) {
        const long period = static_cast<long>(onsets[k] - onsets[k - 1]);
        EXPECT_NEAR(period, kBusyToneSpec.totalSamples, 80) << k;
    }
    const short* on = left.data() + first;
    EXPECT_NEAR(Amplitude(on, kBusyToneSpec.toneSamples, 220, rate), ToneBuffer::kAmplitude, 300);
    EXPECT_NEAR(Amplitude(on, kBusyToneSpec.toneSamples, 240, rate), ToneBuffer::kAmplitude, 300);
    EXPECT_LT(Amplitude(on, kBusyToneSpec.toneSamples, 440, rate), 300);
}
