// The selected call's receive path and level meter, with a recording driver
// in place of a sound device and the real codecs.
#include "engine/audio/voip_audio_driver.h"
#include "engine/audio/voip_audio_path.h"
#include "engine/client/voip_events.h"
#include "engine/client/voip_internal.h"
#include "engine/codecs/codec_adapter.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace {

std::vector<short> gOut;
std::vector<voip_event_record> gEvents;
long long gNow = 0;

int Output(voip_audio_driver_ops*, short* samples, int count) {
    gOut.insert(gOut.end(), samples, samples + count);
    return 0;
}

int Collect(voip_event_record* e) {
    gEvents.push_back(*e);
    return VOIP_EVENT_HANDLED;
}

long long Clock() { return gNow; }

class AudioPath : public ::testing::Test {
protected:
    void SetUp() override {
        memset(&driver_, 0, sizeof driver_);
        driver_.output = &Output;
        voip_driver = &driver_;
        memset(&call_, 0, sizeof call_);
        gOut.clear();
        gEvents.clear();
        gNow = 0;
        voip_level_clock_set(&Clock);
        voip_level_reset();
        voip_event_callback_set(&Collect);
    }
    void TearDown() override {
        voip_call_release_codecs(&call_);
        voip_driver = nullptr;
        voip_event_callback_set(nullptr);
        voip_level_clock_set(nullptr);
    }
    std::vector<voip_event_record> Levels() const {
        std::vector<voip_event_record> l;
        for (const auto& e : gEvents)
            if (e.type == VOIP_EVENT_LEVELS) l.push_back(e);
        return l;
    }

    voip_audio_driver_ops driver_;
    voip_call_appearance call_;
};

// Encoded frames of a sine, for payloads of real codecs.
std::vector<unsigned char> Encode(int format, int frames) {
    voip_codec_adapter* c = codec_adapter_create(format);
    EXPECT_NE(c, nullptr);
    std::vector<short> pcm(static_cast<size_t>(c->minimum_frame * frames));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<short>((i * 97 % 2000) * 8 - 8000);
    std::vector<unsigned char> out(4096);
    int inlen = static_cast<int>(pcm.size()), outlen = static_cast<int>(out.size());
    EXPECT_EQ(c->encode(c, &inlen, pcm.data(), &outlen, out.data()), 0);
    out.resize(out.size() - static_cast<size_t>(outlen));
    codec_adapter_destroy(c);
    return out;
}

}  // namespace

TEST_F(AudioPath, ReceivedPayloadsAreCappedAndLeftoversDropped) {
    struct Case {
        int format;
        std::vector<unsigned char> payload;
        size_t samples;
    } cases[] = {
        {VOIP_FORMAT_GSM, [] { auto p = Encode(VOIP_FORMAT_GSM, 1); p.resize(40, 0xD8); return p; }(), 160},
        {VOIP_FORMAT_ULAW, std::vector<unsigned char>(1200, 0xFF), 1024},
        {VOIP_FORMAT_ALAW, std::vector<unsigned char>(160, 0xD5), 160},
        {VOIP_FORMAT_GSM, Encode(VOIP_FORMAT_GSM, 3), 480},
    };
    for (auto& c : cases) {
        gOut.clear();
        call_.format = c.format;
        voip_play_received_voice(&call_, c.payload.data(), static_cast<int>(c.payload.size()));
        EXPECT_EQ(gOut.size(), c.samples) << c.format;
    }
}

TEST_F(AudioPath, MissingFrameIsConcealedAndBadPayloadReported) {
    call_.format = VOIP_FORMAT_ULAW;
    voip_play_received_voice(&call_, nullptr, 0);
    EXPECT_EQ(gOut.size(), 160u);

    gOut.clear();
    call_.format = VOIP_FORMAT_GSM;  // the decoder is replaced for the new format
    std::vector<unsigned char> garbage(33, 0x11);  // no GSM magic nibble
    voip_play_received_voice(&call_, garbage.data(), 33);
    EXPECT_TRUE(gOut.empty());
    bool reported = false;
    for (const auto& e : gEvents)
        if (e.type == VOIP_EVENT_TEXT && strcmp(e.ev.text.message, "Error decoding received packet. Dropping") == 0)
            reported = true;
    EXPECT_TRUE(reported);
    ASSERT_NE(call_.decoder, nullptr);
    EXPECT_EQ(call_.decoder->format, VOIP_FORMAT_GSM);
}

// iLBC on the receive path: two frames play 480 samples, five are cut at the
// output's 1024 (four whole frames), a missing frame is concealed with one
// 30 ms frame, and a short payload is refused naming its length and the room.
TEST_F(AudioPath, IlbcFramesConcealmentAndShortPayload) {
#if !defined(ZV_HAVE_ILBC)
    GTEST_SKIP() << "built without libilbc: no iLBC adapter";
#else
    call_.format = VOIP_FORMAT_ILBC;
    const std::vector<unsigned char> two = Encode(VOIP_FORMAT_ILBC, 2), five = Encode(VOIP_FORMAT_ILBC, 5);
    ASSERT_EQ(two.size(), 100u);
    voip_play_received_voice(&call_, two.data(), 100);
    EXPECT_EQ(gOut.size(), 480u);
    gOut.clear();
    {
        zvtest::FdCapture err(2);
        voip_play_received_voice(&call_, five.data(), 250);
        err.Stop();
    }
    EXPECT_EQ(gOut.size(), 960u);
    gOut.clear();
    voip_play_received_voice(&call_, nullptr, 0);
    EXPECT_EQ(gOut.size(), 240u);

    gOut.clear();
    gEvents.clear();
    std::string text;
    {
        zvtest::FdCapture err(2);
        voip_play_received_voice(&call_, two.data(), 49);
        fflush(stderr);
        text = err.Stop();
    }
    EXPECT_TRUE(gOut.empty());
    EXPECT_NE(text.find("codec_ilbc: inlen = 49 outlen= 1024\n"), std::string::npos) << text;
    bool reported = false;
    for (const auto& e : gEvents)
        if (e.type == VOIP_EVENT_TEXT && strcmp(e.ev.text.message, "Error decoding received packet. Dropping") == 0)
            reported = true;
    EXPECT_TRUE(reported);
#endif
}

TEST_F(AudioPath, LevelEventsAreSpacedAndSilenceReadsMinus99_9) {
    call_.format = VOIP_FORMAT_ULAW;
    std::vector<unsigned char> loud(160, 0x80);  // u-law full scale
    voip_play_received_voice(&call_, loud.data(), 160);
    gNow += 50000;
    voip_play_received_voice(&call_, loud.data(), 160);  // 50 ms later: no event
    ASSERT_EQ(Levels().size(), 1u);
    EXPECT_FLOAT_EQ(Levels()[0].ev.levels.input, -99.9f);  // nothing captured yet
    // The follower moves a fifth of the way per block: 0.2 of the u-law peak 32124.
    EXPECT_NEAR(Levels()[0].ev.levels.output, 20 * std::log10(0.2 * 32124 / 32767), 0.05);

    gNow += 1100000;  // no far-end audio for more than a second
    short quiet[160] = {};
    voip_voice_send(&call_, quiet, 0, 160);  // format not known yet: only metered
    ASSERT_EQ(Levels().size(), 2u);
    EXPECT_FLOAT_EQ(Levels()[1].ev.levels.output, -99.9f);
    EXPECT_EQ(call_.encoder, nullptr);
}

TEST_F(AudioPath, IdleServiceReportsNoAudioEveryFiftiethPass) {
    voip_calls = nullptr;
    voip_calls_count = 0;
    voip_selected_handle = VOIP_NO_CALL;
    for (int i = 0; i < 101; ++i) voip_audio_service();
    auto levels = Levels();
    ASSERT_EQ(levels.size(), 3u);  // passes 1, 51 and 101
    for (const auto& e : levels) {
        EXPECT_FLOAT_EQ(e.ev.levels.input, -99.0f);
        EXPECT_FLOAT_EQ(e.ev.levels.output, -99.0f);
    }
}
