// The microphone preprocessor on real speech and synthetic signals: echo
// cancellation, noise suppression, pass-through, the bass shelf, the custom
// gain control, configuration and the engine's settings.
#include "engine/audio/voip_preprocessor.h"
#include "engine/client/voip.h"
#include "tests/engine/codecs/signal_util.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Runs the microphone preprocessor on recorded speech and generated signals and judges the output
// by energy ratios, peaks, correlation or exact samples. Most tests build their own instance with
// Make, push a signal through it and compare the result with the input, allowing for one frame of
// delay. The engine's settings and the volume callbacks are shared by the whole process, so the
// CustomGain and EngineSettings fixtures reset the engine before and after each test. Calls that
// reconfigure are wrapped in captures, because they print what they apply.
struct PpDeleter {
    void operator()(voip_preprocessor_state* p) const { voip_preprocessor_destroy(p); }
};
using Pp = std::unique_ptr<voip_preprocessor_state, PpDeleter>;


// A preprocessor of 40 ms frames running only the given flags.
Pp Make(int rate, int flags, voip_preprocessor_config c = voip_preprocessor_config_default(),
        int mask = VOIP_PP_FLAGS) {
    // The frame is 320 samples at 8000 Hz and 640 at 16000 Hz; signals passed to this instance
    // should be whole multiples of it.
    Pp p(voip_preprocessor_create(rate * 40 / 1000, rate));
    // Replaces whatever flags the caller's record held, so the flags argument alone decides which
    // filters run.
    c.flags = flags;
    zvtest::FdCapture quietErr(2);  // speexdsp's note on its VAD
    zvtest::CaptureStdout([&] { voip_preprocessor_reconfigure(p.get(), &c, mask); });
    quietErr.Stop();
    return p;
}

std::vector<short> Process(voip_preprocessor_state* p, const std::vector<short>& mic,
                       const std::vector<short>& played) {
    // The call returns the frame size, not the number of samples handled. The played signal must
    // be at least as long as the microphone's.
    std::vector<short> out(mic.size());
    EXPECT_EQ(voip_preprocessor_frame_size(p),
              voip_preprocessor(p, mic.data(), played.data(), static_cast<int>(mic.size()), out.data()));
    return out;
}

std::vector<short> Whole(std::vector<short> s, int frame) {
    // Integer division rounds down: 1000 samples with a frame of 320 become 960.
    s.resize(s.size() / frame * frame);
    return s;
}

// Positive when the output is weaker: a hundredth of the input's energy gives 20 dB. The range
// runs from the sample at from up to, but not including, to. The floor of 1.0 keeps a silent
// output from dividing by zero.
double ReductionDb(const std::vector<short>& in, const std::vector<short>& out, size_t from, size_t to) {
    return 10 * std::log10(sigutil::Energy(in.data() + from, to - from) /
                           std::max(1.0, sigutil::Energy(out.data() + from, to - from)));
}

// Far end: the speech three times over. Microphone: its echo only, 0.5 at
// 30 ms plus 0.2 at 40 ms.
struct EchoScene {
    std::vector<short> far, mic;
    explicit EchoScene(int rate) {
        std::vector<short> s = sigutil::LoadSpeech(rate);
        for (int i = 0; i < 3; ++i) far.insert(far.end(), s.begin(), s.end());
        far = Whole(far, rate * 40 / 1000);
        mic.assign(far.size(), 0);
        // At 8000 Hz the delays are 240 and 320 samples. The loop starts at the longer one so that
        // no index goes below zero, which leaves the first 40 ms silent. The two parts add up to
        // at most 0.7 of full scale, so the cast cannot overflow.
        const size_t d1 = rate * 30 / 1000, d2 = rate * 40 / 1000;
        for (size_t i = d2; i < far.size(); ++i) mic[i] = static_cast<short>(0.5 * far[i - d1] + 0.2 * far[i - d2]);
    }
};

// ---------------------------------------------------------------------------
// Echo, noise, pass-through

class PerRate : public ::testing::TestWithParam<int> {};

// Measured over the last third: 22.5 dB (8 kHz) and 23.7 dB (16 kHz) with the
// canceller alone, 36.8 / 39.8 dB with noise suppression as well; 0 dB off.
TEST_P(PerRate, EchoCancellationRemovesTheEchoOfThePlayedSignal) {
    const int rate = GetParam();
    EchoScene scene(rate);
    // Despite its name, third is where the last third starts. The canceller has the first two
    // thirds to adapt before anything is measured.
    const size_t third = scene.mic.size() * 2 / 3, end = scene.mic.size();
    // The minima lie some decibels under the measured figures, and 99 stands for no upper limit.
    // The case without filters must stay near 0 dB; its half decibel of room covers the one-frame
    // delay, which shifts the measured window slightly.
    struct {
        int flags;
        double min_db, max_db;
    } cases[] = {{voip_filter_ec, 18, 99}, {voip_filter_ec | voip_filter_nr, 30, 99}, {0, -0.5, 0.5}};
    for (const auto& t : cases) {
        Pp p = Make(rate, t.flags);
        std::vector<short> out = Process(p.get(), scene.mic, scene.far);
        double db = ReductionDb(scene.mic, out, third, end);
        printf("%d Hz flags %d: echo reduced by %.2f dB\n", rate, t.flags, db);
        EXPECT_GE(db, t.min_db) << "flags " << t.flags;
        EXPECT_LE(db, t.max_db) << "flags " << t.flags;
    }
}

// Turning the canceller on resets it; a configuration that keeps it on does not.
TEST_P(PerRate, OnlyTurningTheCancellerOnResetsIt) {
    const int rate = GetParam();
    EchoScene scene(rate);
    const int fs = rate * 40 / 1000;
    // Rounded down to a frame boundary, so both calls to the preprocessor get whole frames. The
    // second after it is 25 frames of 40 ms at either rate.
    const size_t split = scene.mic.size() * 2 / 3 / fs * fs, probe = split + rate;  // one second after
    // Both runs train a canceller on the same signal and finish with the same configuration. They
    // differ only in the step that switches the flags off in between, so a difference in echo
    // comes from that step.
    auto after = [&](bool toggle) {
        Pp p = Make(rate, voip_filter_ec);
        std::vector<short> out(scene.mic.size());
        voip_preprocessor(p.get(), scene.mic.data(), scene.far.data(), static_cast<int>(split), out.data());
        voip_preprocessor_config c = voip_preprocessor_config_default();
        zvtest::FdCapture quietErr(2);
        zvtest::CaptureStdout([&] {
            if (toggle) {
                c.flags = 0;
                voip_preprocessor_reconfigure(p.get(), &c, VOIP_PP_FLAGS);
            }
            c.flags = voip_filter_ec;
            voip_preprocessor_reconfigure(p.get(), &c, VOIP_PP_FLAGS);
        });
        quietErr.Stop();
        voip_preprocessor(p.get(), scene.mic.data() + split, scene.far.data() + split,
                          static_cast<int>(probe - split), out.data() + split);
        return ReductionDb(scene.mic, out, split, probe);
    };
    const double kept = after(false), reset = after(true);
    printf("%d Hz: first second after a reconfiguration %.2f dB kept, %.2f dB reset\n", rate, kept, reset);
    EXPECT_GE(kept, 15);
    // 6 dB less reduction means about four times as much echo energy left over.
    EXPECT_LT(reset, kept - 6);
}

TEST_P(PerRate, WithoutTheCancellerThePlayedSignalIsIgnored) {
    const int rate = GetParam();
    EchoScene scene(rate);
    std::vector<short> other(scene.far.size());
    std::mt19937 rng(1);
    // The cast to int comes before the subtraction because the generator's values are unsigned and
    // would wrap below zero. The result lies in -10000..10000.
    for (auto& s : other) s = static_cast<short>(static_cast<int>(rng() % 20001) - 10000);
    Pp a = Make(rate, voip_filter_nr), b = Make(rate, voip_filter_nr);
    // Two instances, because filter state left by the first run would change the second. The
    // outputs must match sample for sample although the played signals have nothing in common.
    EXPECT_EQ(Process(a.get(), scene.mic, scene.far), Process(b.get(), scene.mic, other));
}

// With every filter off the microphone passes bit for bit, one frame late
// (speexdsp's analysis frame).
TEST_P(PerRate, AllFiltersOffPassesTheMicrophoneOneFrameLate) {
    const int rate = GetParam();
    const int fs = rate * 40 / 1000;
    std::vector<short> speech = Whole(sigutil::LoadSpeech(rate), fs);
    Pp p = Make(rate, 0);
    // The played signal is a constant far from silence, so a trace of it in the output would break
    // the exact comparison.
    std::vector<short> out = Process(p.get(), speech, std::vector<short>(speech.size(), 12345));
    // No earlier frame exists to hand back, so the first one is silence. At 8000 Hz, out[320] is
    // then speech[0].
    for (int i = 0; i < fs; ++i) ASSERT_EQ(0, out[i]);
    for (size_t i = fs; i < speech.size(); ++i) ASSERT_EQ(speech[i - fs], out[i]) << i;
}

// Speech between a second of silence on either side, with white noise
// (RMS 300): measured 14.8 dB less noise with suppression, 0 dB without.
TEST_P(PerRate, NoiseSuppressionLowersTheNoiseAndKeepsTheSpeech) {
    const int rate = GetParam();
    const int fs = rate * 40 / 1000;
    std::vector<short> speech = sigutil::LoadSpeech(rate);
    std::vector<short> clean(rate, 0);
    clean.insert(clean.end(), speech.begin(), speech.end());
    clean.insert(clean.end(), rate, 0);
    // Cuts less than one frame, and only from the closing silence.
    clean = Whole(clean, fs);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 300);
    std::vector<short> noisy(clean.size());
    for (size_t i = 0; i < clean.size(); ++i)
        noisy[i] = static_cast<short>(std::clamp(clean[i] + noise(rng), -32767.0, 32767.0));
    // The last half second holds noise alone. Starting there also leaves the suppressor nearly
    // half a second to settle after the speech ends.
    const size_t tail = clean.size() - rate / 2;
    for (int flags : {0, int(voip_filter_nr)}) {
        Pp p = Make(rate, flags);
        std::vector<short> out = Process(p.get(), noisy, noisy);
        // Compare in the output's time: one frame late.
        std::vector<short> late(fs, 0);
        // A frame of zeros in front and a frame less at the end keep the length while moving the
        // reference to the output's time.
        late.insert(late.end(), clean.begin(), clean.end() - fs);
        double drop = ReductionDb(noisy, out, tail, clean.size());
        // Both slices start at one second, where the delayed reference still has one frame of
        // silence before the speech. The same offsets keep them aligned.
        std::vector<short> speechRef(late.begin() + rate, late.begin() + rate + speech.size());
        std::vector<short> speechOut(out.begin() + rate, out.begin() + rate + speech.size());
        double corr = sigutil::Correlation(speechRef, speechOut, 0);
        printf("%d Hz flags %d: noise down %.2f dB, speech correlation %.4f\n", rate, flags, drop, corr);
        if (flags) {
            EXPECT_GE(drop, 10);
        } else {
            EXPECT_NEAR(0, drop, 0.5);
        }
        EXPECT_GE(corr, 0.95);
    }
}

// Every PerRate test runs once per rate and takes its sizes from GetParam.
INSTANTIATE_TEST_SUITE_P(Preprocessor, PerRate, ::testing::Values(8000, 16000));

// ---------------------------------------------------------------------------
// Bass shelf

std::vector<short> Tone(double freq, double amplitude, int rate, size_t n) {
    std::vector<short> s(n);
    // The product is a double before it is divided by the rate, so no integer division occurs. The
    // amplitude may be at most 32767 for the cast to hold.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<short>(amplitude * std::sin(2 * M_PI * freq * i / rate));
    return s;
}

int Peak(const short* s, size_t n) {
    int p = 0;
    // Taken as an int, since the most negative sample has size 32768, which a short cannot hold.
    for (size_t i = 0; i < n; ++i) p = std::max(p, std::abs(int(s[i])));
    return p;
}

TEST(PreprocessorBass, ShelfLiftsTheBassByUpToTwentyDecibels) {
    const int rate = 8000;
    // Gains are plain amplitude ratios: 20 dB is 10 times, expected nearly in full at 10 Hz; 10 dB
    // is about 3.16 times, inside 2.9..3.4 at 50 Hz; and 1000 Hz must pass almost unchanged.
    struct {
        double freq;
        double min_gain, max_gain;
    } cases[] = {{10, 8.5, 10.5}, {50, 2.9, 3.4} /* half the lift at the corner */, {1000, 0.9, 1.1}};
    for (const auto& t : cases) {
        std::vector<short> tone = Tone(t.freq, 1000, rate, rate * 2);
        Pp p = Make(rate, voip_filter_bassboost);
        std::vector<short> out = Process(p.get(), tone, tone);
        // Skipping the first second leaves out the delay and the filter's settling. Dividing by
        // the tone's amplitude of 1000 gives the ratio.
        double gain = Peak(out.data() + rate, rate) / 1000.0;  // settled second half
        EXPECT_GE(gain, t.min_gain) << t.freq;
        EXPECT_LE(gain, t.max_gain) << t.freq;
    }
}

TEST(PreprocessorBass, FullScaleToneSaturatesWithoutWrapping) {
    const int rate = 8000;
    std::vector<short> tone = Tone(50, 32767, rate, rate);
    Pp p = Make(rate, voip_filter_bassboost);
    std::vector<short> out = Process(p.get(), tone, tone);
    EXPECT_EQ(32767, *std::max_element(out.begin(), out.end()));
    // The limits are symmetric: the lower one is -32767, not -32768.
    EXPECT_EQ(-32767, *std::min_element(out.begin(), out.end()));
    int worstStep = 0;
    for (size_t i = 1; i < out.size(); ++i) worstStep = std::max(worstStep, std::abs(out[i] - out[i - 1]));
    // The lifted 50 Hz tone moves by roughly 4100 per sample at its steepest, while a wrapped
    // sample would jump by about 65000. The limit lies well between the two.
    EXPECT_LT(worstStep, 20000) << "a sample wrapped to the other sign";
}

// ---------------------------------------------------------------------------
// Custom gain control

struct FakeVolume {
    // Static because the preprocessor is given plain functions, which cannot carry an object. The
    // level therefore survives from one test to the next, and a test that depends on it sets it
    // first.
    static double level;
    static std::vector<double> sets;
    static double Get() { return level; }
    // Only records the request and leaves level alone, so Get returns the same volume for every
    // frame of a case.
    static int Set(double v) {
        sets.push_back(v);
        return 0;
    }
};
double FakeVolume::level = 0.5;
std::vector<double> FakeVolume::sets;

class CustomGain : public ::testing::Test {
protected:
    void SetUp() override {
        voip_preprocessor_engine_reset();
        FakeVolume::sets.clear();
        voip_preprocessor_volume_ops_set(FakeVolume::Get, FakeVolume::Set);
        // The application's settings: target 18000, at most 4 times.
        voip_preprocessor_config c = voip_preprocessor_config_default();
        // Type 0 is the custom control, as the start-up test's printed "AGC type = custom" shows.
        // Equal top and bottom values leave a single target instead of a range.
        c.agc_type = 0;
        c.agc_level = 18000;
        c.max_gain = 4.0f;
        c.target_top = 18000;
        c.target_bottom = 18000;
        // The same mask that the engine's own record holds after the start-up call tested below.
        p_ = Make(8000, voip_filter_agc, c, 0x9F01);
    }
    void TearDown() override { voip_preprocessor_engine_reset(); }

    // Output frame for one input frame: speexdsp gives it back one frame late,
    // so it is fed twice and only the second pass counts (volume changes too).
    std::vector<short> Frame(const std::vector<short>& in) {
        std::vector<short> out(in.size());
        voip_preprocessor(p_.get(), in.data(), in.data(), static_cast<int>(in.size()), out.data());
        FakeVolume::sets.clear();
        voip_preprocessor(p_.get(), in.data(), in.data(), static_cast<int>(in.size()), out.data());
        return out;
    }
    Pp p_;
};

std::vector<short> Shaped(int peak) {
    std::vector<short> s(320);
    for (int i = 0; i < 320; ++i) s[i] = static_cast<short>(peak * std::sin(2 * M_PI * i / 40.0 + 0.3));
    // Puts one sample exactly at the peak. The sine alone falls just short after truncation: for a
    // peak of 4000 its largest sample is 3999.
    s[17] = static_cast<short>(-peak);
    return s;
}

TEST_F(CustomGain, FramesAreScaledTowardTheTarget) {
    // The factor is 18000 / peak, held to 4: a peak of 4000 would need 4.5 and so reaches only
    // 16000, 9000 is doubled, 30000 is multiplied by 0.6, and silence stays silence.
    struct {
        int peak_in, peak_out;
    } cases[] = {{4000, 16000}, {9000, 18000}, {12000, 18000}, {18000, 18000}, {30000, 18000}, {0, 0}};
    for (const auto& t : cases) {
        std::vector<short> in = Shaped(t.peak_in);
        std::vector<short> out = Frame(in);
        EXPECT_EQ(t.peak_out, Peak(out.data(), out.size())) << t.peak_in;
        if (t.peak_in == 18000) {
            // The factor is exactly 1 here, so the whole frame must come back unchanged, not just
            // its peak.
            EXPECT_EQ(in, out);
        }
        // Truncated toward zero, never beyond the target.
        const double f = t.peak_in ? std::min(4.0, 18000.0 / t.peak_in) : 4.0;
        for (int i = 0; i < 320; ++i) ASSERT_EQ(static_cast<short>(in[i] * f), out[i]) << t.peak_in << " " << i;
    }
    EXPECT_TRUE(FakeVolume::sets.empty());
}

TEST_F(CustomGain, ClippingTurnsTheInputVolumeDown) {
    // From 0.75 the volume goes down by 0.1, while 0.70 is written back as it is. A reading of -1
    // is handed back as -1, not lowered further. Each case makes exactly one call to Set, even
    // where the value stays the same.
    struct {
        double before;
        double set;
    } cases[] = {{0.75, 0.65}, {0.70, 0.70}, {-1, -1}};
    for (const auto& t : cases) {
        FakeVolume::level = t.before;
        FakeVolume::sets.clear();
        Frame(Shaped(32767));
        ASSERT_EQ(1u, FakeVolume::sets.size()) << t.before;
        // Compared with a tolerance because 0.1 and 0.65 have no exact binary form.
        EXPECT_NEAR(t.set, FakeVolume::sets[0], 1e-9) << t.before;
    }
    FakeVolume::sets.clear();
    // One below 32765, the clipping threshold that the configuration tests see printed.
    Frame(Shaped(32764));  // below the threshold
    EXPECT_TRUE(FakeVolume::sets.empty());
}

// ---------------------------------------------------------------------------
// Configuration

TEST(PreprocessorConfig, RecordFlagsRuleTheStepsWhateverTheMask) {
    Pp p = Make(8000, 0);
    voip_preprocessor_config c = voip_preprocessor_config_default();
    c.flags = voip_filter_bassboost;  // the shelf is still at 0 dB: only the flags change
    // The mask names only the clipping threshold, so that is the one line printed, yet the
    // record's flags take effect as well.
    std::string lines = zvtest::CaptureStdout([&] { voip_preprocessor_reconfigure(p.get(), &c, VOIP_PP_CLIP_THRESHOLD); });
    EXPECT_EQ("preprocessor: reconfiguring preprocessor:\n\t AGC ClippingDetectThreshold (custom) = 32765\n", lines);
    EXPECT_EQ(voip_filter_bassboost, voip_preprocessor_flags_current(p.get()));
}

TEST(PreprocessorConfig, PartialFrameIsLeftWithAWarning) {
    Pp p = Make(8000, 0);
    // 480 samples are one frame of 320 and half a frame more. The output is filled with 7
    // beforehand to show that the last 160 samples are not written.
    std::vector<short> mic(480, 100), out(480, 7);
    zvtest::FdCapture err(2);
    EXPECT_EQ(320, voip_preprocessor(p.get(), mic.data(), mic.data(), 480, out.data()));
    fflush(stderr);
    EXPECT_EQ(
        "voip_preprocessor: WARNING: Requested to preprocess a buffer that is not multiple of the "
        "preprocessor's frame size. Will drop data\n",
        err.Stop());
    for (int i = 320; i < 480; ++i) ASSERT_EQ(7, out[i]);
}

// The canceller writes apart from its input, so processing in place gives
// the same result.
TEST(PreprocessorConfig, InPlaceProcessingMatches) {
    EchoScene scene(8000);
    // Each run needs a fresh instance, since both filters adapt to what they have already heard.
    Pp a = Make(8000, voip_filter_ec | voip_filter_nr), b = Make(8000, voip_filter_ec | voip_filter_nr);
    std::vector<short> apart = Process(a.get(), scene.mic, scene.far);
    std::vector<short> inplace = scene.mic;
    voip_preprocessor(b.get(), inplace.data(), scene.far.data(), static_cast<int>(inplace.size()), inplace.data());
    EXPECT_EQ(apart, inplace);
}

TEST(PreprocessorConfig, CreationRefusesEmptyFrames) {
    // A null result, whether from an empty frame or a zero rate, is the failure that the engine's
    // last test provokes.
    EXPECT_EQ(nullptr, voip_preprocessor_create(0, 8000));
    EXPECT_EQ(nullptr, voip_preprocessor_create(320, 0));
}

// ---------------------------------------------------------------------------
// The engine's settings

class EngineSettings : public ::testing::Test {
protected:
    void SetUp() override { voip_preprocessor_engine_reset(); }
    void TearDown() override {
        voip_preprocessor_engine_reset();
        // The start-up test relies on this rate: its 320-sample frame is 40 ms at 8000 Hz.
        voip_audio_rate = 8000;
    }
};

// The application's start-up call (mask 0x8701, recreate) before any input.
TEST_F(EngineSettings, StartUpCallMakesThePreprocessor) {
    voip_preprocessor_config c = voip_preprocessor_config_default();
    c.agc_type = 0;
    c.agc_level = 18000;
    c.max_gain = 4.0f;
    c.target_top = 18000;
    c.target_bottom = 18000;
    c.mask = 0x8701;
    zvtest::FdCapture quietErr(2);
    std::string lines = zvtest::CaptureStdout([&] { voip_preprocessor_config_set(&c, VOIP_PP_RECREATE); });
    quietErr.Stop();
    // The text must match in full, including the order of the lines and the extra space before the
    // tab of the Dereverb line.
    EXPECT_EQ(
        "preprocessor: reconfiguring preprocessor:\n"
        "\t AGC type = custom\n"
        "\t VAD = 0\n"
        "\t Speex AGC = 0\n"
        "\t NR = 1\n"
        "\t EC = 1\n"
        "\t BassBoost = 0\n"
        " \t Dereverb = 0\n"
        "\t AGC MaxGain (custom) = 4.00\n"
        "\t AGC TargetTop (custom) = 18000\n"
        "\t AGC TargetBottom (custom) = 18000\n"
        "\t AGC TargetMiddle (custom) = 18000\n"
        "\t AGC ClippingDetectThreshold (custom) = 32765\n",
        lines);
    voip_preprocessor_state* p = voip_preprocessor_engine();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(320, voip_preprocessor_frame_size(p));
    EXPECT_EQ(7, voip_preprocessor_flags_current(p));
    voip_preprocessor_config engine;
    voip_preprocessor_config_get(&engine);
    // Wider than the 0x8701 passed in, and later calls add to it: applying the noise field below
    // turns it into 0x9F21.
    EXPECT_EQ(0x9F01, engine.mask);
    EXPECT_EQ(7, voip_preprocessor_flags_get());

    // Mode 1 applies only the given record's fields.
    voip_preprocessor_config d = voip_preprocessor_config_default();
    d.noise_suppress = -30;
    d.mask = VOIP_PP_NOISE_SUPPRESS;
    lines = zvtest::CaptureStdout([&] { voip_preprocessor_config_set(&d, VOIP_PP_RECONFIGURE); });
    EXPECT_EQ("preprocessor: reconfiguring preprocessor:\n\t NR Intensity = -30\n", lines);
    // Reconfiguring works on the existing instance, so the pointer obtained earlier stays valid.
    EXPECT_EQ(p, voip_preprocessor_engine());
    voip_preprocessor_config_get(&engine);
    EXPECT_EQ(0x9F21, engine.mask);
    EXPECT_EQ(-30, engine.noise_suppress);

    // Mode 2 makes a new one.
    zvtest::FdCapture quietErr2(2);
    zvtest::CaptureStdout([&] { voip_preprocessor_config_set(&d, VOIP_PP_RECREATE); });
    quietErr2.Stop();
    // Only checked for null: the allocator may reuse the old address, so an equal pointer would
    // not prove that nothing was made.
    EXPECT_NE(nullptr, voip_preprocessor_engine());
}

// Flags switched from the console reach the running preprocessor before its
// next frame.
TEST_F(EngineSettings, FlagsSetReachTheRunningPreprocessor) {
    std::vector<short> mic(640, 0), out(640);
    zvtest::FdCapture quietErr(2);
    // The first input call makes the engine's preprocessor by itself, without a configuration call
    // before it. It follows the rate passed here, hence the 640-sample frame.
    zvtest::CaptureStdout([&] { ASSERT_EQ(0, voip_preprocessor_input(mic.data(), mic.data(), 640, out.data(), 16000)); });
    voip_preprocessor_state* p = voip_preprocessor_engine();
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(640, voip_preprocessor_frame_size(p));
    EXPECT_EQ(7, voip_preprocessor_flags_current(p));

    // Replaces the whole set rather than adding to it, which is why the canceller is reported as
    // off afterwards.
    voip_preprocessor_flags_set(voip_filter_nr | voip_filter_bassboost);
    EXPECT_EQ(voip_filter_nr | voip_filter_bassboost, voip_preprocessor_flags_get());
    // The request is only stored so far: the engine already reports the new flags while the
    // running instance still has the old ones. The next input call applies them before its frame.
    EXPECT_EQ(7, voip_preprocessor_flags_current(p));
    std::string lines =
        zvtest::CaptureStdout([&] { ASSERT_EQ(0, voip_preprocessor_input(mic.data(), mic.data(), 640, out.data(), 16000)); });
    quietErr.Stop();
    EXPECT_EQ(voip_filter_nr | voip_filter_bassboost, voip_preprocessor_flags_current(p));
    EXPECT_NE(std::string::npos, lines.find("\t BassBoost = 1\n")) << lines;
    EXPECT_NE(std::string::npos, lines.find("\t EC = 0\n")) << lines;
    voip_preprocessor_config engine;
    voip_preprocessor_config_get(&engine);
    EXPECT_TRUE(engine.mask & VOIP_PP_FLAGS);
}

TEST_F(EngineSettings, PreprocessorThatCannotBeMadeEndsTheProcess) {
    voip_preprocessor_config c = voip_preprocessor_config_default();
    // The block runs in a child process, so neither the zero rate nor the exit reaches this one.
    // The message is matched with the spelling that the engine prints.
    EXPECT_DEATH(
        {
            voip_audio_rate = 0;
            voip_preprocessor_config_set(&c, VOIP_PP_RECREATE);
        },
        "preprocessor:ERROR: Cannot create proprocessor, crashing");
    std::vector<short> mic(320, 0);
    // Asked for through the input call, the same zero rate gives -1 and the process goes on.
    EXPECT_EQ(-1, voip_preprocessor_input(mic.data(), mic.data(), 320, mic.data(), 0));
}

}  // namespace
