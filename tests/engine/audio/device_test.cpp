// The PortAudio driver on a real, paced audio device: the JACK dummy server
// of VirtualAudio, whose microphone is a raw file and whose speaker is a WAV.
#include "engine/audio/voip_audio_driver.h"
#include "engine/client/voip_events.h"
#include "tests/engine/audio/FatalTexts.h"
#include "tests/engine/audio/VirtualAudio.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Samples = std::vector<short>;
using Clock = std::chrono::steady_clock;

Samples Noise(size_t n, unsigned seed, int amplitude = 12000) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-amplitude, amplitude);
    Samples s(n);
    for (short& v : s) v = static_cast<short>(d(rng));
    return s;
}

Samples Tone(int rate, double hz, int ms, int amplitude) {
    Samples s(static_cast<size_t>(rate) * ms / 1000);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<short>(amplitude * std::sin(2 * M_PI * hz * i / rate));
    return s;
}

int Entry(const voip_audio_driver_ops& d, const std::string& name) {
    for (int i = 0; i < d.count; ++i)
        if (name == d.entries[i].name) return i;
    return -1;
}

// The rings are checked sample for sample: the microphone passes unchanged.
int PassThrough(const short* mic, const short*, int count, short* out, int) {
    std::memcpy(out, mic, static_cast<size_t>(count) * sizeof(short));
    return 0;
}

class Device : public ::testing::Test {
protected:
    void SetUp() override { voip_audio_input_processor_set(PassThrough); }
    void Open(int rate, const Samples& mic = Samples()) {
        rate_ = rate;
        va_.reset(new zvtest::VirtualAudio(dir_.path()));
        va_->WriteCapture(mic, 2);  // the driver's first layout is stereo
        ASSERT_TRUE(va_->Start()) << va_->error();
        va_->ApplyToThisProcess();
        voip_event_callback_set(zvtest::CollectFatalText);
        // PortAudio lists a device only when it can open it while scanning;
        // on a heavily loaded machine a JACK client may time out then.
        for (int attempt = 0; attempt < 3; ++attempt) {
            zvtest::FdCapture out(1), err(2);
            ASSERT_EQ(voip_audio_portaudio_init(&d_, rate), 0);
            log_ = out.Stop();
            err.Stop();
            open_ = true;
            const int def = Entry(d_, "ALSA:default");
            if (def >= 0 && (d_.entries[def].capabilities & 3) == 3 &&
                Entry(d_, "ALSA:vcap") >= 0 && Entry(d_, "ALSA:vplay") >= 0 &&
                Entry(d_, "ALSA:vring") >= 0 && Entry(d_, "ALSA:vmono") >= 0)
                break;
            if (attempt == 2) break;  // the test's own checks will say what is missing
            Close();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }

    }
    void Close() {
        if (!open_) return;
        zvtest::FdCapture err(2);
        d_.stop_sound(0);
        d_.stop(&d_);
        d_.destroy(&d_);
        err.Stop();
        open_ = false;
    }
    // Starts the driver, keeping what it wrote to the error stream.
    int Start() {
        zvtest::FdCapture err(2);
        const int r = d_.start(&d_);
        start_err_ = err.Stop();
        return r;
    }
    void TearDown() override {
        Close();
        voip_event_callback_set(nullptr);
        voip_audio_input_processor_set(nullptr);
    }

    // Runs the processing thread's part for ms of wall time: reads every
    // captured sample and keeps about 80 ms of far-end audio waiting, taken
    // from far in order (zeros once it is used up).
    void Pump(int ms, Samples* captured, const Samples* far, size_t* far_at,
              std::vector<int>* levels = nullptr) {
        const auto end = Clock::now() + std::chrono::milliseconds(ms);
        const int frame = rate_ / 50;  // 20 ms requests, as the encoder asks
        Samples buf(frame);
        while (Clock::now() < end) {
            for (;;) {
                int count = frame;
                d_.input(&d_, buf.data(), &count);
                if (count == 0) break;
                if (captured) captured->insert(captured->end(), buf.begin(), buf.begin() + count);
            }
            while (far && voip_audio_out_level_ms.load() < 80) {
                Samples block(frame, 0);
                for (int i = 0; i < frame && *far_at < far->size(); ++i) block[i] = (*far)[(*far_at)++];
                d_.output(&d_, block.data(), frame);
            }
            if (levels) levels->push_back(voip_audio_out_level_ms.load());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    zvtest::TempDir dir_;
    std::unique_ptr<zvtest::VirtualAudio> va_;
    voip_audio_driver_ops d_{};
    std::string log_, start_err_;
    int rate_ = 8000;
    bool open_ = false;
};

TEST_F(Device, ListsAndChoosesTheDevices) {
    ASSERT_NO_FATAL_FAILURE(Open(8000));
    const int def = Entry(d_, "ALSA:default");
    ASSERT_GE(def, 0) << log_;
    const voip_audio_device_entry& e = d_.entries[def];
    EXPECT_EQ(e.device_id, def);
    EXPECT_EQ(e.capabilities & 0x07, 0x07);        // input, output, ring
    EXPECT_EQ(e.capabilities & 0xC0, 0xC0);        // ALSA's default both ways
    // PortAudio's JACK host API lists the server itself when its client got
    // through in time; its name carries that host API's name.
    const int jack = Entry(d_, "JACK Audio Connection Kit:system");
    if (jack >= 0) {
        EXPECT_EQ(d_.entries[jack].capabilities & 0x07, 0x07);
    }
    const int play = Entry(d_, "ALSA:vplay");
    ASSERT_GE(play, 0);
    EXPECT_EQ(d_.entries[play].capabilities & 0x07, 0x06);  // output only
    EXPECT_EQ(d_.entries[play].capabilities & 0xC0, 0);
    int defaults_in = 0, defaults_out = 0;
    for (int i = 0; i < d_.count; ++i) {
        defaults_in += (d_.entries[i].capabilities & 0x08) != 0;
        defaults_out += (d_.entries[i].capabilities & 0x30) == 0x30;
    }
    EXPECT_EQ(defaults_in, 1);
    EXPECT_EQ(defaults_out, 1);

    // Every device is logged; ALSA's default is chosen for all three roles.
    EXPECT_NE(log_.find("IAXENGINE: " + std::to_string(def) + " - ALSA:default (type: input)\n"),
              std::string::npos);
    EXPECT_NE(log_.find("IAXENGINE: " + std::to_string(play) + " - ALSA:vplay (type: output)\n"),
              std::string::npos);
    EXPECT_NE(log_.find("IAXENGINE: Selected default input: ALSA:default\n"), std::string::npos);
    EXPECT_NE(log_.find("IAXENGINE: Selected default output&ring: ALSA:default\n"),
              std::string::npos);
    int in = -1, out = -1, ring = -1;
    d_.selected_devices(&d_, &in, &out, &ring);
    EXPECT_EQ(in, def);
    EXPECT_EQ(out, def);
    EXPECT_EQ(ring, def);

    // A choice is kept and used: separate capture and playback devices run
    // as one duplex stream.
    const int cap = Entry(d_, "ALSA:vcap");
    ASSERT_GE(cap, 0);
    EXPECT_EQ(d_.select_devices(&d_, cap, play, play), 0);
    d_.selected_devices(&d_, &in, &out, &ring);
    EXPECT_EQ(in, cap);
    EXPECT_EQ(out, play);
    EXPECT_EQ(ring, play);
    zvtest::FdCapture err(2);
    EXPECT_EQ(Start(), 0) << start_err_;
    Samples captured;
    Pump(300, &captured, nullptr, nullptr);
    EXPECT_EQ(d_.stop(&d_), 0);
    err.Stop();
    EXPECT_GT(captured.size(), 0u);
}

class Duplex : public Device, public ::testing::WithParamInterface<int> {};

// The microphone file comes back through the input operation sample for
// sample; far-end audio given to the output operation lands in the WAV on
// both channels.
TEST_P(Duplex, MovesSamplesBothWays) {
    const int rate = GetParam();
    const Samples mic = Noise(static_cast<size_t>(rate) * 4, 7);
    const Samples far = Noise(static_cast<size_t>(rate) * 3 / 2, 8);
    ASSERT_NO_FATAL_FAILURE(Open(rate, mic));
    zvtest::FdCapture err(2);
    ASSERT_EQ(Start(), 0) << start_err_;
    Samples captured;
    size_t far_at = 0;
    Pump(2000, &captured, &far, &far_at);
    d_.stop(&d_);
    err.Stop();
    Close();  // finishes the WAV

    // Capture: skip the start-up silence, find where the file is, and
    // require everything from there on to be the file.
    ASSERT_GT(captured.size(), static_cast<size_t>(rate));
    const Samples probe(captured.end() - rate / 2, captured.end() - rate / 2 + 200);
    const long at_file = zvtest::FindSequence(mic, probe);
    ASSERT_GE(at_file, 0) << "captured audio not found in the microphone file";
    const size_t start_in_captured = captured.size() - rate / 2;
    // Walk back to the first captured sample of the file.
    const long first = static_cast<long>(start_in_captured) - at_file;
    ASSERT_GE(first, 0);
    const Samples tail(captured.begin() + first, captured.end());
    ASSERT_LE(tail.size(), mic.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), mic.begin()))
        << "capture is not the file from its start on";
    EXPECT_GT(tail.size(), static_cast<size_t>(rate));  // over a second of it

    // Playback.
    const zvtest::Wav wav = zvtest::ReadWav(va_->playback_wav());
    ASSERT_TRUE(wav.ok);
    EXPECT_EQ(wav.rate, rate);
    ASSERT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.Channel(0), wav.Channel(1));
    const Samples left = wav.Channel(0);
    const long at = zvtest::FindSequence(left, Samples(far.begin(), far.begin() + 200));
    ASSERT_GE(at, 0) << "far-end audio not in the WAV";
    const size_t played = std::min(far_at, left.size() - at);
    EXPECT_GT(played, static_cast<size_t>(rate));
    EXPECT_TRUE(std::equal(far.begin(), far.begin() + played, left.begin() + at));
}

INSTANTIATE_TEST_SUITE_P(Rates, Duplex, ::testing::Values(8000, 16000));

// A tone played as a sound is mixed into the far-end audio: the WAV holds
// far end + tone, twice for a repeat of 1, then the far end alone.
TEST_F(Device, SoundsAreMixedIntoTheOutput) {
    ASSERT_NO_FATAL_FAILURE(Open(8000));
    const Samples tone = Tone(8000, 440, 250, 8000);
    const Samples far(8000 * 3, 1000);
    voip_sound_record rec{};
    rec.samples = const_cast<short*>(tone.data());
    rec.length = static_cast<int>(tone.size());
    rec.repeat = 1;
    zvtest::FdCapture err(2);
    ASSERT_EQ(Start(), 0) << start_err_;
    size_t far_at = 0;
    Pump(300, nullptr, &far, &far_at);
    const int id = d_.play_sound(&rec, VOIP_SOUND_CHANNEL_MAIN);
    EXPECT_GE(id, 1);
    // While the tone plays, stop leaves the device running.
    EXPECT_EQ(d_.stop(&d_), 0);
    Pump(900, nullptr, &far, &far_at);
    // The tone has ended by now: the stop closes the device.
    EXPECT_EQ(d_.stop(&d_), 0);
    err.Stop();
    Close();

    const zvtest::Wav wav = zvtest::ReadWav(va_->playback_wav());
    ASSERT_TRUE(wav.ok);
    Samples twice(tone);
    twice.insert(twice.end(), tone.begin(), tone.end());
    for (short& s : twice) s = static_cast<short>(s + 1000);
    const Samples left = wav.Channel(0);
    const long at = zvtest::FindSequence(left, twice);
    ASSERT_GE(at, 0) << "far end + tone twice not found";
    const size_t after = at + twice.size();
    ASSERT_GT(left.size(), after + 800);
    EXPECT_EQ(Samples(left.begin() + after, left.begin() + after + 800), Samples(800, 1000));
    EXPECT_EQ(zvtest::FindSequence(left, Samples(tone.begin() + 100, tone.begin() + 300)), -1)
        << "the tone was also heard without the far end";
}

// A channel-1 sound goes to the ring stream when the ring device is another
// one: the main output (the WAV) keeps only the far end.
TEST_F(Device, RingSoundsUseTheRingDevice) {
    ASSERT_NO_FATAL_FAILURE(Open(8000));
    const int def = Entry(d_, "ALSA:default"), ring = Entry(d_, "ALSA:vring");
    ASSERT_GE(ring, 0);
    d_.select_devices(&d_, def, def, ring);
    const Samples tone = Tone(8000, 440, 200, 8000);
    voip_sound_record rec{};
    rec.samples = const_cast<short*>(tone.data());
    rec.length = static_cast<int>(tone.size());
    zvtest::FdCapture err(2);
    const int id = d_.play_sound(&rec, VOIP_SOUND_CHANNEL_RING);  // starts the driver
    EXPECT_GE(id, 1);
    Pump(600, nullptr, nullptr, nullptr);
    err.Stop();
    Close();
    const zvtest::Wav wav = zvtest::ReadWav(va_->playback_wav());
    ASSERT_TRUE(wav.ok);
    ASSERT_GT(wav.samples.size(), 2000u);
    EXPECT_EQ(wav.samples, Samples(wav.samples.size(), 0));
}

// Restarts move the main output between a stereo device and one that takes
// a single channel, so the layout falls from stereo to mono and back with a
// separate ring device in use all along. The ring stream starts before each
// start's layout is set; its callback must mix by its own channel count,
// not the previous start's layout (stereo over a mono block writes past it).
// The ring device is the one with the WAV: each start's recording holds the
// ring tone, the same on both channels of a stereo ring stream.
TEST_F(Device, RingStreamFollowsTheLayoutAcrossRestarts) {
    ASSERT_NO_FATAL_FAILURE(Open(8000));
    const int def = Entry(d_, "ALSA:default"), stereo = Entry(d_, "ALSA:vring"),
              mono = Entry(d_, "ALSA:vmono");
    ASSERT_GE(def, 0);
    ASSERT_GE(stereo, 0);
    ASSERT_GE(mono, 0);
    const Samples tone = Tone(8000, 440, 200, 8000);
    voip_sound_record rec{};
    rec.samples = const_cast<short*>(tone.data());
    rec.length = static_cast<int>(tone.size());
    zvtest::FdCapture err(2);
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const bool to_mono = round % 2 == 1;
        d_.select_devices(&d_, def, to_mono ? mono : stereo, def);
        ASSERT_EQ(Start(), 0) << start_err_;
        EXPECT_GE(d_.play_sound(&rec, VOIP_SOUND_CHANNEL_RING), 1);
        Pump(600, nullptr, nullptr, nullptr);
        d_.stop_sound(0);  // normally gone by now; a stop leaves a playing sound's streams open
        d_.stop(&d_);      // closes the streams, which finishes the WAV
        const zvtest::Wav wav = zvtest::ReadWav(va_->playback_wav());
        ASSERT_TRUE(wav.ok);
        EXPECT_EQ(wav.rate, 8000);
        ASSERT_EQ(wav.channels, to_mono ? 1 : 2);
        // A block mixed at another stride interleaves or doubles the samples;
        // the tone's first 200 samples lie within two blocks.
        EXPECT_GE(zvtest::FindSequence(wav.Channel(0), Samples(tone.begin(), tone.begin() + 200)), 0);
        if (wav.channels == 2) {
            EXPECT_EQ(wav.Channel(0), wav.Channel(1));
        }
    }
    err.Stop();
}

// The level the jitter buffer paces itself by follows the device: it moves
// while audio is played, falls back once nothing more is written, and is 0
// after a stop even with audio still waiting.
TEST_F(Device, OutputLevelIsKeptCurrent) {
    ASSERT_NO_FATAL_FAILURE(Open(16000));
    zvtest::FdCapture err(2);
    ASSERT_EQ(Start(), 0) << start_err_;
    const Samples far(16000 * 2, 500);
    size_t far_at = 0;
    std::vector<int> levels;
    Pump(1000, nullptr, &far, &far_at, &levels);
    ASSERT_FALSE(levels.empty());
    EXPECT_LE(*std::max_element(levels.begin(), levels.end()), 200);
    EXPECT_GT(*std::max_element(levels.begin(), levels.end()), 40);
    // The device drains what is waiting without more writes.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (voip_audio_out_level_ms.load() > 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(voip_audio_out_level_ms.load(), 0);

    Samples burst(16000 * 3 / 10, 1);  // 300 ms
    d_.output(&d_, burst.data(), static_cast<int>(burst.size()));
    EXPECT_GE(voip_audio_out_level_ms.load(), 250);
    EXPECT_EQ(d_.stop(&d_), 0);
    EXPECT_EQ(voip_audio_out_level_ms.load(), 0);
    d_.output(&d_, burst.data(), static_cast<int>(burst.size()));  // stopped: dropped
    EXPECT_EQ(voip_audio_out_level_ms.load(), 0);

    // More than 500 ms at once is discarded.
    ASSERT_EQ(Start(), 0) << start_err_;
    Samples big(16000 * 6 / 10, 1);
    zvtest::FdCapture out(1);
    d_.output(&d_, big.data(), static_cast<int>(big.size()));
    EXPECT_NE(out.Stop().find("pa_output: audio out buffer overflow, resetting"),
              std::string::npos);
    EXPECT_EQ(voip_audio_out_level_ms.load(), 0);
    err.Stop();
}

// The card disappears under a running stream: the driver notices on its
// next operation, drops its level to 0, fails its starts without hanging,
// and reports the fatal event once opens have failed more than five times.
TEST_F(Device, DeviceGoingAwayIsReportedAndNothingSpins) {
    ASSERT_NO_FATAL_FAILURE(Open(8000));
    zvtest::FdCapture err(2);
    ASSERT_EQ(Start(), 0) << start_err_;
    const Samples far(8000 * 2, 300);
    size_t far_at = 0;
    Pump(300, nullptr, &far, &far_at);
    EXPECT_GT(voip_audio_out_level_ms.load(), 0);
    va_->Stop();  // the server goes away under the running stream

    // The processing thread goes on calling; each call returns promptly.
    const auto t0 = Clock::now();
    auto slowest = std::chrono::milliseconds(0);
    Samples block(80, 300);  // 10 ms per 10 ms pass
    while (Clock::now() - t0 < std::chrono::seconds(8) && zvtest::FatalTexts().empty()) {
        const auto c0 = Clock::now();
        d_.output(&d_, block.data(), 80);
        int count = 80;
        d_.input(&d_, block.data(), &count);
        d_.start(&d_);
        slowest = std::max(slowest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                        Clock::now() - c0));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string errors = err.Stop();
    EXPECT_NE(errors.find("audio_portaudio: the audio device stopped, closing its streams\n"),
              std::string::npos);
    ASSERT_FALSE(zvtest::FatalTexts().empty()) << errors.substr(0, 2000);
    EXPECT_EQ(zvtest::FatalTexts()[0],
              "engine audio: Can't open Audio Device.  Perhaps you do not have an input or "
              "output device?");
    EXPECT_LT(slowest, std::chrono::milliseconds(1500));
    EXPECT_EQ(voip_audio_out_level_ms.load(), 0);
    EXPECT_EQ(d_.start(&d_), -1);
}

// The virtual device is on no card: there is no mixer and every level
// operation answers -1, while the streams work.
TEST_F(Device, NoCardMeansNoMixer) {
    ASSERT_NO_FATAL_FAILURE(Open(8000));
    zvtest::FdCapture err(2);
    ASSERT_EQ(Start(), 0) << start_err_;
    EXPECT_EQ(d_.input_level_get(&d_), -1.0f);
    EXPECT_EQ(d_.output_level_get(&d_), -1.0f);
    EXPECT_EQ(d_.input_level_set(&d_, 0.5f), -1);
    EXPECT_EQ(d_.output_level_set(&d_, 0.5f), -1);
    EXPECT_EQ(d_.mic_boost_get(&d_), -1);
    EXPECT_EQ(d_.mic_boost_set(&d_, 1), -1);
    err.Stop();
}

// A program started while the device runs (a browser for a link, the
// updater) gets none of the descriptors the driver and its libraries opened.
TEST_F(Device, ProgramsStartedInheritNoAudioDescriptor) {
    va_.reset(new zvtest::VirtualAudio(dir_.path()));
    va_->WriteCapture(Samples(), 2);
    ASSERT_TRUE(va_->Start()) << va_->error();
    va_->ApplyToThisProcess();
    const auto before = zvtest::OwnDescriptors();
    {
        zvtest::FdCapture out(1), err(2);
        ASSERT_EQ(voip_audio_portaudio_init(&d_, 8000), 0);
        out.Stop();
        err.Stop();
    }
    open_ = true;
    ASSERT_EQ(Start(), 0) << start_err_;
    Pump(200, nullptr, nullptr, nullptr);
    std::vector<std::pair<int, std::string>> driver;
    for (const auto& d : zvtest::OwnDescriptors())
        if (std::find(before.begin(), before.end(), d) == before.end()) driver.push_back(d);
    EXPECT_FALSE(driver.empty());  // the stream's own, at least
    const auto child = zvtest::ChildDescriptors();
    ASSERT_GE(child.size(), 3u);
    for (const auto& d : driver)
        EXPECT_EQ(std::count(child.begin(), child.end(), d), 0) << d.first << " -> " << d.second;
}

}  // namespace
