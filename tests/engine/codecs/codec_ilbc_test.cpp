// iLBC adapter against an independent decoder (FFmpeg's), and on a lossy
// stream: concealment of the lost frames and recovery after them.
#include "engine/codecs/codec_adapter.h"
#include "tests/engine/codecs/AdapterTestUtil.h"
#include "tests/engine/codecs/signal_util.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

using zvtest::Adapter;

const int kFrame = 240;
const int kBytes = 50;

// About a minute of espeak-ng speech.
const char kText[] =
    "The quick brown fox jumps over the lazy dog. Zorvelin calls sound clear across the network tonight. "
    "A low bit rate codec must keep every voice recognisable, whether it speaks softly or shouts, whether "
    "the line is quiet or busy. She sells sea shells by the sea shore, and the shells she sells are surely "
    "sea shells. Peter Piper picked a peck of pickled peppers; where is the peck of pickled peppers Peter "
    "Piper picked? Seven silent swans swam slowly southward, six sleek seals sang sweetly. One, two, three, "
    "four, five, six, seven, eight, nine, ten, eleven, twelve. How much wood would a woodchuck chuck if a "
    "woodchuck could chuck wood? The rain in Spain stays mainly in the plain, said the professor with a "
    "smile. Please call me back tomorrow morning at nine thirty, and bring the report about the new "
    "telephone system with you. Jackdaws love my big sphinx of quartz. Pack my box with five dozen liquor "
    "jugs. Bright vixens jump; dozy fowl quack. The five boxing wizards jump quickly over the fence, while "
    "a zebra watches from the far side of the valley.";

std::vector<short> ReadRaw(const std::string& path) {
    const std::string data = zvtest::ReadFile(path);
    std::vector<short> out(data.size() / 2);
    if (!out.empty()) memcpy(out.data(), data.data(), out.size() * 2);
    return out;
}

// espeak-ng speech, resampled by sox to 8000 Hz mono; empty when either fails.
// -R: sox's dither otherwise draws a new seed each run, and the figures with it.
std::vector<short> Speech(const std::string& dir) {
    const std::string wav = dir + "/speech.wav", raw = dir + "/speech.raw";
    if (zvtest::RunProcess({"/usr/bin/espeak-ng", "-w", wav, kText}, {}, 30).exitCode != 0) return {};
    if (zvtest::RunProcess({"/usr/bin/sox", "-R", wav, "-r", "8000", "-c", "1", "-b", "16", "-e", "signed-integer",
                            "-t", "raw", raw},
                           {}, 30)
            .exitCode != 0)
        return {};
    return ReadRaw(raw);
}

std::vector<short> Saturate(const std::vector<double>& x) {
    std::vector<short> s(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        s[i] = static_cast<short>(std::lround(std::max(-32768.0, std::min(32767.0, x[i]))));
    return s;
}

// Sum of sines (hz, amplitude), five seconds; a square wave where square is set.
std::vector<short> Tones(std::vector<std::pair<double, double>> parts, bool square = false) {
    std::vector<double> x(5 * 8000, 0.0);
    for (size_t i = 0; i < x.size(); ++i)
        for (const auto& p : parts) {
            const double v = std::sin(2 * M_PI * p.first * double(i) / 8000);
            x[i] += p.second * (square ? (v >= 0 ? 1 : -1) : v);
        }
    return Saturate(x);
}

// 30 ms frames, two per payload (as a far end may pack them); the tail that
// does not fill a payload is dropped.
std::vector<unsigned char> EncodeStream(voip_codec_adapter* c, const std::vector<short>& in) {
    std::vector<unsigned char> bytes;
    for (size_t pos = 0; pos + 2 * kFrame <= in.size(); pos += 2 * kFrame) {
        unsigned char out[2 * kBytes];
        int inlen = 2 * kFrame, outlen = sizeof out;
        EXPECT_EQ(0, c->encode(c, &inlen, in.data() + pos, &outlen, out));
        EXPECT_EQ(0, inlen);
        bytes.insert(bytes.end(), out, out + (sizeof out - outlen));
    }
    return bytes;
}

// Decodes payload after payload the way the receive path does: 1024 samples
// of room, again until the payload is consumed.
std::vector<short> DecodeStream(voip_codec_adapter* c, const std::vector<unsigned char>& bytes) {
    std::vector<short> all;
    for (size_t pos = 0; pos < bytes.size(); pos += 2 * kBytes) {
        int left = 2 * kBytes;
        while (left > 0) {
            short out[1024];
            int inlen = left, outlen = 1024;
            EXPECT_EQ(0, c->decode(c, &inlen, bytes.data() + pos + (2 * kBytes - left), &outlen, out));
            EXPECT_LT(inlen, left);
            if (inlen >= left) break;
            all.insert(all.end(), out, out + (1024 - outlen));
            left = inlen;
        }
    }
    return all;
}

double Rms(const std::vector<short>& s) {
    return s.empty() ? 0 : std::sqrt(sigutil::Energy(s.data(), s.size()) / double(s.size()));
}

#if defined(ZV_HAVE_ILBC)
const bool kHaveIlbc = true;
Adapter MakeIlbc() { return Adapter(codec_adapter_ilbc_new()); }
#else
const bool kHaveIlbc = false;
Adapter MakeIlbc() { return Adapter(); }
#endif

// ---------------------------------------------------------------------------
// FFmpeg's iLBC decoder on our encoder's stream, beside ours.

struct CrossCase {
    const char* label;
    int signal;
};

// Names the case in test lists (ctest shows the parameter).
void PrintTo(const CrossCase& c, std::ostream* os) { *os << c.label; }

enum { kSpeech, kClippedSpeech, kTone440, kTone3000, kDualTone, kFullScaleSine, kFullScaleSquare, kSilence };

class FfmpegCrossCheck : public ::testing::TestWithParam<CrossCase> {};

// FFmpeg's decoder has no enhancer: ours is 80 samples behind it, and differs
// where the enhancer reshapes pitch periods (without the enhancer the two are
// sample exact on speech). FFmpeg also overshoots on the first two or three
// frames of a stream that starts loud (RMS 27000 on a dual tone of 5700,
// where ours gives 5670); those are left out. Measured from the fourth frame:
// speech 0.985, speech amplified 8 times and clipped 0.984, 440 Hz 0.996,
// 3000 Hz 0.999, 697 + 1209 Hz 0.994, full-scale 440 Hz sine 0.995 and
// 300 Hz square 0.991; silence gives silence from both.
TEST_P(FfmpegCrossCheck, IndependentDecoderAgrees) {
    if (!kHaveIlbc) GTEST_SKIP() << "built without libilbc: no iLBC adapter";
    const CrossCase& t = GetParam();
    zvtest::TempDir dir;
    std::vector<short> in;
    switch (t.signal) {
    case kSpeech: in = Speech(dir.path()); break;
    case kClippedSpeech: {
        std::vector<short> s = Speech(dir.path());
        s.resize(std::min<size_t>(s.size(), 20 * 8000));
        std::vector<double> x(s.begin(), s.end());
        for (double& v : x) v *= 8;
        in = Saturate(x);
        break;
    }
    case kTone440: in = Tones({{440, 8000}}); break;
    case kTone3000: in = Tones({{3000, 8000}}); break;
    case kDualTone: in = Tones({{697, 6000}, {1209, 6000}}); break;
    case kFullScaleSine: in = Tones({{440, 32767}}); break;
    case kFullScaleSquare: in = Tones({{300, 32767}}, true); break;
    default: in.assign(5 * 8000, 0); break;
    }
    ASSERT_GT(in.size(), 8000u * 4) << "no signal (espeak-ng or sox failed)";
    if (t.signal == kSpeech) {
        ASSERT_GT(in.size(), 8000u * 60);
    }

    Adapter enc = MakeIlbc(), dec = MakeIlbc();
    ASSERT_TRUE(enc && dec);
    const std::vector<unsigned char> bytes = EncodeStream(enc.get(), in);
    const std::vector<short> ours = DecodeStream(dec.get(), bytes);
    ASSERT_EQ(bytes.size() / kBytes * kFrame, ours.size());

    const std::string file = dir.file("stream.lbc"), raw = dir.file("ffmpeg.raw");
    zvtest::WriteFile(file, "#!iLBC30\n" + std::string(bytes.begin(), bytes.end()));
    zvtest::ProcessResult r = zvtest::RunProcess({"/usr/bin/ffmpeg", "-nostdin", "-hide_banner", "-loglevel",
                                                  "error", "-y", "-f", "ilbc", "-i", file, "-f", "s16le", "-ar",
                                                  "8000", "-ac", "1", raw},
                                                 {}, 30);
    ASSERT_EQ(0, r.exitCode) << r.err;
    const std::vector<short> theirs = ReadRaw(raw);
    ASSERT_EQ(ours.size(), theirs.size());

    if (t.signal == kSilence) {
        printf("%s: RMS ours %.2f, FFmpeg %.2f\n", t.label, Rms(ours), Rms(theirs));
        EXPECT_LT(Rms(ours), 1.0);
        EXPECT_LT(Rms(theirs), 1.0);
        return;
    }
    // Ours 72..88 samples behind FFmpeg's, from its fourth frame on.
    const std::vector<short> a(theirs.begin() + 3 * kFrame, theirs.end());
    const std::vector<short> b(ours.begin() + 3 * kFrame + 72, ours.end());
    sigutil::Alignment al = sigutil::BestAlignment(a, b, 16);
    al.lag += 72;
    printf("%s: %zu s, FFmpeg vs ours: lag %d correlation %.4f\n", t.label, in.size() / 8000, al.lag,
           al.correlation);
    EXPECT_GE(al.correlation, 0.95);
    // The enhancer's delay; without it the two are sample aligned.
    if (t.signal == kSpeech) {
        EXPECT_EQ(80, al.lag);
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, FfmpegCrossCheck,
                         ::testing::Values(CrossCase{"speech", kSpeech},
                                           CrossCase{"clipped_speech", kClippedSpeech},
                                           CrossCase{"tone_440", kTone440},
                                           CrossCase{"tone_3000", kTone3000},
                                           CrossCase{"dual_tone", kDualTone},
                                           CrossCase{"full_scale_sine", kFullScaleSine},
                                           CrossCase{"full_scale_square", kFullScaleSquare},
                                           CrossCase{"silence", kSilence}),
                         [](const ::testing::TestParamInfo<CrossCase>& i) { return std::string(i.param.label); });

// ---------------------------------------------------------------------------
// Random loss: the lost frames are concealed, the decoder finds its way back.

class IlbcLoss : public ::testing::TestWithParam<int> {};

TEST_P(IlbcLoss, ConcealsLostFramesAndRecovers) {
    if (!kHaveIlbc) GTEST_SKIP() << "built without libilbc: no iLBC adapter";
    const int percent = GetParam();
    zvtest::TempDir dir;
    const std::vector<short> speech = Speech(dir.path());
    ASSERT_GT(speech.size(), 8000u * 60) << "no speech (espeak-ng or sox failed)";
    Adapter enc = MakeIlbc(), clean = MakeIlbc(), lossy = MakeIlbc();
    ASSERT_TRUE(enc && clean && lossy);
    std::mt19937 rng(20240 + percent);
    const size_t frames = speech.size() / kFrame;
    int lost = 0, afterSpeech = 0, silentAfterSpeech = 0;
    // Received frames by how many frames ago the last loss was (1, 2, 3+):
    // sums for their correlation with the clean decode.
    double xy[3] = {0}, xx[3] = {0}, yy[3] = {0};
    size_t sinceLoss = 1000;
    bool prevLoud = false;
    for (size_t k = 0; k < frames; ++k) {
        unsigned char payload[kBytes];
        int inlen = kFrame, outlen = kBytes;
        ASSERT_EQ(0, enc->encode(enc.get(), &inlen, speech.data() + k * kFrame, &outlen, payload));
        short ref[1024], got[1024];
        int il = kBytes, ol = 1024;
        ASSERT_EQ(0, clean->decode(clean.get(), &il, payload, &ol, ref));
        ASSERT_EQ(1024 - kFrame, ol);
        const bool drop = static_cast<int>(rng() % 100) < percent;
        il = drop ? 0 : kBytes, ol = 1024;
        ASSERT_EQ(0, lossy->decode(lossy.get(), &il, drop ? nullptr : payload, &ol, got)) << k;
        ASSERT_EQ(1024 - kFrame, ol) << "frame " << k << (drop ? " (lost)" : "");
        if (drop) {
            ++lost;
            if (prevLoud) {
                ++afterSpeech;
                if (std::all_of(got, got + kFrame, [](short v) { return v == 0; })) ++silentAfterSpeech;
            }
            sinceLoss = 0;
            prevLoud = false;
            continue;
        }
        ++sinceLoss;
        const int bin = static_cast<int>(std::min<size_t>(sinceLoss, 3)) - 1;
        for (int j = 0; j < kFrame; ++j) {
            xy[bin] += double(ref[j]) * got[j];
            xx[bin] += double(ref[j]) * ref[j];
            yy[bin] += double(got[j]) * got[j];
        }
        prevLoud = sigutil::Energy(ref, kFrame) / kFrame > 500.0 * 500;
    }
    double corr[3];
    for (int b = 0; b < 3; ++b) corr[b] = xy[b] / std::sqrt(xx[b] * yy[b]);
    printf("%d%% loss: %d of %zu frames lost, %d right after speech (%d of them silent); received frames "
           "against the clean decode: first after a loss %.4f, second %.4f, later %.4f\n",
           percent, lost, frames, afterSpeech, silentAfterSpeech, corr[0], corr[1], corr[2]);
    EXPECT_NEAR(percent / 100.0, double(lost) / frames, 0.02);
    ASSERT_GT(afterSpeech, 20);
    EXPECT_EQ(0, silentAfterSpeech);
    // The first good frame starts with the enhancer's 80 samples of delay,
    // still concealment, and is mixed with it; the enhancer's history holds
    // concealed samples into the next; then the decode is the clean one again. Measured: 0.757, 0.993, 1.000 at 5 %;
    // 0.724, 0.984, 1.000 at 20 %.
    EXPECT_GT(corr[0], 0.5);
    EXPECT_GT(corr[1], 0.95);
    EXPECT_GT(corr[2], 0.999);
}

INSTANTIATE_TEST_SUITE_P(Rates, IlbcLoss, ::testing::Values(5, 20),
                         [](const ::testing::TestParamInfo<int>& i) {
                             return std::to_string(i.param) + "_percent";
                         });

}  // namespace
