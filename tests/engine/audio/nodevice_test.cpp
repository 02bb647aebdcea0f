// The PortAudio driver on a machine with no audio device at all (no card,
// no JACK server), and the file driver of audio mode 2.
#include "engine/audio/voip_audio_driver.h"
#include "engine/client/voip_events.h"
#include "tests/engine/audio/FatalTexts.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

size_t FatalCount() { return zvtest::FatalTexts().size(); }

class NoDevice : public ::testing::Test {
protected:
    void SetUp() override {
        // ALSA's own base configuration without a card (an empty one trips an
        // assertion inside PortAudio), and no user configuration.
        setenv("ALSA_CONFIG_PATH", "/usr/share/alsa/alsa.conf", 1);
        setenv("HOME", dir_.path().c_str(), 1);
        setenv("JACK_NO_START_SERVER", "1", 1);
        setenv("JACK_DEFAULT_SERVER", ("zvtest_none_" + std::to_string(getpid())).c_str(), 1);
        voip_event_callback_set(zvtest::CollectFatalText);
    }
    void TearDown() override { voip_event_callback_set(nullptr); }
    zvtest::TempDir dir_;
};

TEST_F(NoDevice, InitialisesEmptyAndEveryStartFailsWithTheFatalEventFromTheSixth) {
    voip_audio_driver_ops d{};
    zvtest::FdCapture out(1), err(2);
    ASSERT_EQ(voip_audio_portaudio_init(&d, 8000), 0);
    const std::string log = out.Stop();
    const std::string errors = err.Stop();
    EXPECT_EQ(d.count, 0);
    EXPECT_NE(log.find("IAXENGINE: audio_portaudio: scan_devices: No audio devices found\n"),
              std::string::npos);
    EXPECT_NE(log.find("IAXENGINE: Using Portaudio v19\n"), std::string::npos);
    EXPECT_NE(log.find("IAXENGINE: Selected default input: -1\n"), std::string::npos);
    EXPECT_NE(log.find("IAXENGINE: Selected default output&ring: -1\n"), std::string::npos);
    // Initialisation tried one start.
    EXPECT_NE(errors.find("PortAudio error at Unable to open streams: "), std::string::npos);

    int in = 0, o = 0, ring = 0;
    d.selected_devices(&d, &in, &o, &ring);
    EXPECT_EQ(in, -1);
    EXPECT_EQ(o, -1);
    EXPECT_EQ(ring, -1);

    // Failures 2 to 6 post nothing; the seventh start (more than 5 failed) does.
    zvtest::FdCapture quiet(2);
    for (int i = 2; i <= 6; ++i) EXPECT_EQ(d.start(&d), -1);
    EXPECT_EQ(FatalCount(), 0u);
    EXPECT_EQ(d.start(&d), -1);
    ASSERT_EQ(FatalCount(), 1u);
    EXPECT_EQ(zvtest::FatalTexts()[0],
              "engine audio: Can't open Audio Device.  Perhaps you do not have an input or "
              "output device?");

    // Later starts keep failing and keep reporting, but a missing device is
    // not reopened on every call: a burst of starts returns at once.
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 200; ++i) EXPECT_EQ(d.start(&d), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_LE(FatalCount(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(d.start(&d), -1);
    EXPECT_GE(FatalCount(), 2u);
    quiet.Stop();

    // Not running: output is dropped, the level stays 0, input gives nothing,
    // and there is no mixer.
    short buf[320] = {1};
    d.output(&d, buf, 320);
    EXPECT_EQ(voip_audio_out_level_ms.load(), 0);
    int count = 320;
    EXPECT_EQ(d.input(&d, buf, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(d.input_level_get(&d), -1.0f);
    EXPECT_EQ(d.output_level_get(&d), -1.0f);
    EXPECT_EQ(d.input_level_set(&d, 0.5f), -1);
    EXPECT_EQ(d.output_level_set(&d, 0.5f), -1);
    EXPECT_EQ(d.mic_boost_get(&d), -1);
    EXPECT_EQ(d.mic_boost_set(&d, 1), -1);

    // A sound still gets its id; stopping an unknown id clears the list.
    short tone[80] = {};
    voip_sound_record rec{};
    rec.samples = tone;
    rec.length = 80;
    zvtest::FdCapture quiet2(2);
    EXPECT_EQ(d.play_sound(&rec, 0), 1);
    EXPECT_EQ(d.play_sound(&rec, 1), 2);
    quiet2.Stop();
    EXPECT_EQ(d.stop_sound(2), 0);
    EXPECT_EQ(d.stop_sound(99), 1);
    EXPECT_EQ(d.stop(&d), 0);
    EXPECT_EQ(d.destroy(&d), 0);
    EXPECT_EQ(d.count, 0);
}

TEST(FileDriver, NeedsNoHardware) {
    voip_audio_driver_ops d{};
    EXPECT_EQ(voip_audio_file_init(&d, 16000), -1);
    ASSERT_EQ(voip_audio_file_init(&d, 8000), 0);
    EXPECT_EQ(d.count, 0);
    int in = 5, out = 5, ring = 5;
    d.selected_devices(&d, &in, &out, &ring);
    EXPECT_EQ(in + out + ring, 0);
    EXPECT_EQ(d.start(&d), 0);
    short buf[160];
    for (int i = 0; i < 160; ++i) buf[i] = static_cast<short>(i - 80);
    int count = 160;
    EXPECT_EQ(d.input(&d, buf, &count), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(d.input_level_get(&d), -1.0f);
    EXPECT_EQ(d.output_level_set(&d, 0.3f), -1);
    voip_sound_record rec{};
    EXPECT_EQ(d.play_sound(&rec, 0), 0);
    EXPECT_EQ(d.stop_sound(1), 0);

    d.output(&d, buf, 160);  // no file: dropped
    zvtest::TempDir dir;
    voip_audio_file_output_set(dir.file("out.raw").c_str());
    d.output(&d, buf, 160);
    d.output(&d, buf, 40);
    voip_audio_file_output_set(nullptr);
    const std::string written = zvtest::ReadFile(dir.file("out.raw"));
    ASSERT_EQ(written.size(), 400u);
    EXPECT_EQ(written.substr(0, 320), std::string(reinterpret_cast<char*>(buf), 320));
    EXPECT_EQ(d.stop(&d), 0);
    EXPECT_EQ(d.destroy(&d), 0);
}

}  // namespace
