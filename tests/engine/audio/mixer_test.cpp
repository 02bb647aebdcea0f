// The mixer layer on ALSA's simple mixer: a real ALSA control device (a test
// plugin that keeps its values in a file) for the volume and mute rules, and
// the clean failure where there is no card.
#include "engine/audio/voip_mixer.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Channels {
    long vol[3];
    long on[3];  // switch on = not muted
};

class Mixer : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = dir_.file("state");
        const std::string plugin = zvtest::BinaryPath("tests/libasound_module_ctl_zvfake.so");
        ASSERT_TRUE(zvtest::FileExists(plugin)) << plugin;
        zvtest::WriteFile(dir_.file("asound.conf"),
                          "ctl_type.zvfake { lib \"" + plugin + "\" }\n"
                          "ctl.fakecard { type zvfake }\n");
        setenv("ALSA_CONFIG_PATH", dir_.file("asound.conf").c_str(), 1);
        setenv("ZV_FAKE_MIXER_STATE", state_.c_str(), 1);
    }
    void Write(const Channels& master, const Channels& capture) {
        std::ostringstream o;
        for (const Channels* c : {&master, &capture}) {
            o << c->vol[0] << ' ' << c->vol[1] << ' ' << c->vol[2] << '\n';
            o << c->on[0] << ' ' << c->on[1] << ' ' << c->on[2] << '\n';
        }
        zvtest::WriteFile(state_, o.str());
    }
    // master volumes, master switches, capture volumes, capture switches
    std::vector<long> Read() {
        std::istringstream in(zvtest::ReadFile(state_));
        std::vector<long> v;
        long x;
        while (in >> x) v.push_back(x);
        return v;
    }
    zvtest::TempDir dir_;
    std::string state_;
};

TEST_F(Mixer, VolumeIsTheLoudestChannelAndZeroWhenAnyIsMuted) {
    struct Case {
        Channels ch;
        float expect;
    };
    const Case cases[] = {
        {{{30, 80, 50}, {1, 1, 1}}, 0.8f},
        {{{30, 80, 50}, {1, 0, 1}}, 0.0f},
        {{{30, 80, 50}, {1, 1, 0}}, 0.0f},
        {{{0, 0, 0}, {1, 1, 1}}, 0.0f},
        {{{100, 20, 20}, {1, 1, 1}}, 1.0f},
    };
    for (const Case& c : cases) {
        // The same rule both ways: output through Master, input through Capture.
        Write(c.ch, c.ch);
        voip_mixer* m = voip_mixer_open_ctl("fakecard", "fakecard");
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(voip_mixer_has_input(m), 1);
        EXPECT_EQ(voip_mixer_has_output(m), 1);
        EXPECT_FLOAT_EQ(voip_mixer_pcm_output_volume_get(m), c.expect) << c.ch.vol[0];
        EXPECT_FLOAT_EQ(voip_mixer_input_volume_get(m), c.expect) << c.ch.vol[0];
        voip_mixer_close(m);
    }
}

TEST_F(Mixer, SettingWritesEveryChannelAndUnmutesAboveFivePercent) {
    const Channels muted = {{30, 80, 50}, {0, 0, 0}};
    Write(muted, muted);
    voip_mixer* m = voip_mixer_open_ctl("fakecard", "fakecard");
    ASSERT_NE(m, nullptr);
    voip_mixer_pcm_output_volume_set(m, 0.04f);
    voip_mixer_input_volume_set(m, 0.04f);
    EXPECT_EQ(Read(), (std::vector<long>{4, 4, 4, 0, 0, 0, 4, 4, 4, 0, 0, 0}));
    EXPECT_EQ(voip_mixer_input_volume_get(m), 0.0f);  // still muted

    voip_mixer_pcm_output_volume_set(m, 0.06f);
    EXPECT_EQ(Read(), (std::vector<long>{6, 6, 6, 1, 1, 1, 4, 4, 4, 0, 0, 0}));
    voip_mixer_input_volume_set(m, 0.6f);
    EXPECT_EQ(Read(), (std::vector<long>{6, 6, 6, 1, 1, 1, 60, 60, 60, 1, 1, 1}));
    EXPECT_FLOAT_EQ(voip_mixer_input_volume_get(m), 0.6f);
    EXPECT_FLOAT_EQ(voip_mixer_pcm_output_volume_get(m), 0.06f);

    // Out-of-range requests are held to 0..1.
    voip_mixer_input_volume_set(m, 1.7f);
    EXPECT_FLOAT_EQ(voip_mixer_input_volume_get(m), 1.0f);
    voip_mixer_close(m);
}

TEST_F(Mixer, FixedAnswersOfTheSourceAndBoostOperations) {
    Write({{50, 50, 50}, {1, 1, 1}}, {{50, 50, 50}, {1, 1, 1}});
    voip_mixer* m = voip_mixer_open_ctl("fakecard", nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(voip_mixer_has_output(m), 0);
    EXPECT_EQ(voip_mixer_pcm_output_volume_get(m), -1.0f);
    EXPECT_EQ(voip_mixer_input_source_count(m), 1);
    EXPECT_STREQ(voip_mixer_input_source_name(m, 0), "Default Input Source");
    EXPECT_EQ(voip_mixer_input_source_select_name(m, "microphone"), 1);
    EXPECT_EQ(voip_mixer_mic_boost_get(m), -1);
    EXPECT_EQ(voip_mixer_mic_boost_set(m, 1), 1);
    EXPECT_EQ(voip_mixer_pcm_output_supported(m), 1);
    EXPECT_EQ(voip_mixer_master_volume_get(m), 0.0f);
    voip_mixer_close(m);
}

// The first start's preparation: a quiet input is raised to 0.6 (and
// unmuted), a loud enough one is left alone; the output is not touched.
TEST_F(Mixer, PreparationRaisesOnlyAQuietInput) {
    struct Case {
        Channels capture;
        std::vector<long> expect;  // capture volumes then switches afterwards
    };
    const Case cases[] = {
        {{{20, 30, 10}, {1, 1, 1}}, {60, 60, 60, 1, 1, 1}},
        {{{80, 80, 80}, {0, 0, 0}}, {60, 60, 60, 1, 1, 1}},  // muted counts as 0
        {{{50, 20, 20}, {1, 1, 1}}, {50, 20, 20, 1, 1, 1}},
        {{{90, 90, 90}, {1, 1, 1}}, {90, 90, 90, 1, 1, 1}},
    };
    const Channels master = {{33, 33, 33}, {1, 0, 1}};
    for (const Case& c : cases) {
        Write(master, c.capture);
        voip_mixer* m = voip_mixer_open_ctl("fakecard", "fakecard");
        ASSERT_NE(m, nullptr);
        voip_mixer_prepare_input(m);
        voip_mixer_close(m);
        const std::vector<long> v = Read();
        ASSERT_EQ(v.size(), 12u);
        EXPECT_EQ(std::vector<long>(v.begin(), v.begin() + 6), (std::vector<long>{33, 33, 33, 1, 0, 1}));
        EXPECT_EQ(std::vector<long>(v.begin() + 6, v.end()), c.expect) << c.capture.vol[0];
    }
    voip_mixer_prepare_input(nullptr);  // no card: nothing to prepare
}

// No card behind the name (PortAudio reports card 0 even then): no mixer,
// and a missing mixer answers -1 rather than crashing.
TEST_F(Mixer, NoCardGivesNoMixer) {
    EXPECT_EQ(voip_mixer_open_ctl("hw:0", "hw:0"), nullptr);
    EXPECT_EQ(voip_mixer_open_ctl("nosuchctl", nullptr), nullptr);
    EXPECT_EQ(voip_mixer_open_ctl(nullptr, nullptr), nullptr);
    EXPECT_EQ(voip_mixer_open(nullptr), nullptr);
    EXPECT_EQ(voip_mixer_input_volume_get(nullptr), -1.0f);
    EXPECT_EQ(voip_mixer_pcm_output_volume_get(nullptr), -1.0f);
    voip_mixer_input_volume_set(nullptr, 0.5f);
    voip_mixer_close(nullptr);
}

TEST(MixerRule, UnreadableChannelsCountAsZero) {
    const float v[3] = {0.9f, 0.2f, 0.1f};
    const int all[3] = {1, 1, 1}, first_bad[3] = {0, 1, 1}, none[3] = {0, 0, 0};
    const int unmuted[3] = {0, 0, 0}, muted[3] = {0, 0, 1};
    EXPECT_FLOAT_EQ(voip_mixer_volume_rule(v, all, unmuted, 3), 0.9f);
    EXPECT_FLOAT_EQ(voip_mixer_volume_rule(v, first_bad, unmuted, 3), 0.2f);
    EXPECT_FLOAT_EQ(voip_mixer_volume_rule(v, none, unmuted, 3), 0.0f);
    EXPECT_FLOAT_EQ(voip_mixer_volume_rule(v, all, muted, 3), 0.0f);
}

}  // namespace
