// Codec adapters: G.711 conversions against spandsp's, payload and frame
// handling at the edges, decoding errors and concealment of lost frames.
#include "engine/codecs/codec_adapter.h"
#include "engine/codecs/codec_g711.h"
#include "engine/codecs/codec_speex.h"
#include "tests/engine/codecs/signal_util.h"
#include "tests/engine/codecs/AdapterTestUtil.h"
#include "tests/support/TestSupport.h"

#include <cstdint>
#include <spandsp/telephony.h>
#include <spandsp/bit_operations.h>
#include <spandsp/g711.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

using zvtest::Adapter;

Adapter Make(int format, int rate = 8000) { return zvtest::MakeAdapter(format, rate); }

#if defined(ZV_HAVE_ILBC)
const bool kHaveIlbc = true;
#else
const bool kHaveIlbc = false;
#endif

// ---------------------------------------------------------------------------
// G.711

TEST(G711, KnownCodes) {
    struct {
        int16_t sample;
        uint8_t ulaw, alaw;
    } cases[] = {
        {0, 0xFF, 0xD5},
        {32767, 0x80, 0xAA},
        {-32768, 0x02, 0x2A},  // u-law: the all-zero code is replaced by 0x02
        {-1, 0x7F, 0x55},
        {1000, 0xCE, 0xFA},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.ulaw, g711_ulaw_encode(c.sample)) << c.sample;
        EXPECT_EQ(c.alaw, g711_alaw_encode(c.sample)) << c.sample;
    }
}

// Decoding is the G.711 table for every code. A-law reconstructs at the
// middle of each quantisation interval, as G.711's decoder output values do
// (in 13-bit units 1, 3, ... in the first segment, 33 at the start of the
// second, 66 at the start of the third, 4032 at the top; here scaled by 8):
// a decode at the interval's lower edge would put 0xD5 at 0 and lose about
// 6 dB of round-trip SNR on speech.
TEST(G711, DecodersMatchSpandspForEveryCode) {
    struct {
        uint8_t code;
        int16_t value;
    } alaw[] = {{0xD5, 8},   {0x55, -8},   {0xD4, 24},    {0xC5, 264},
                {0xF5, 528}, {0xAA, 32256}, {0x2A, -32256}};
    for (const auto& c : alaw) EXPECT_EQ(c.value, g711_alaw_decode(c.code)) << int(c.code);
    for (int code = 0; code < 256; ++code) {
        EXPECT_EQ(ulaw_to_linear(static_cast<uint8_t>(code)), g711_ulaw_decode(static_cast<uint8_t>(code))) << code;
        EXPECT_EQ(alaw_to_linear(static_cast<uint8_t>(code)), g711_alaw_decode(static_cast<uint8_t>(code))) << code;
    }
}

// The encoders agree with spandsp on every non-negative sample. On negative
// ones they may sit one quantisation step over at an interval boundary (they
// negate instead of taking the one's complement); u-law also never emits 0x00.
TEST(G711, EncodersMatchSpandspUpToNegativeBoundaries) {
    int ulawDiff = 0, alawDiff = 0;
    for (int s = -32768; s <= 32767; ++s) {
        const int16_t v = static_cast<int16_t>(s);
        const uint8_t u = g711_ulaw_encode(v), us = linear_to_ulaw(s);
        const uint8_t a = g711_alaw_encode(v), as = linear_to_alaw(s);
        if (s >= 0) {
            ASSERT_EQ(us, u) << s;
            ASSERT_EQ(as, a) << s;
            continue;
        }
        if (u != us) {
            ++ulawDiff;
            if (us == 0x00) {
                ASSERT_TRUE(u == 0x02 || u == 0x01) << s;  // trapped, or the level next to it
            } else {
                // Same sign, neighbouring level.
                ASSERT_EQ(1, std::abs(int(u) - int(us))) << s;
            }
        }
        if (a != as) {
            ++alawDiff;
            // spandsp's code for the next magnitude up
            ASSERT_EQ(a, linear_to_alaw(s - 1)) << s;
        }
    }
    // A boundary sample per level at most.
    EXPECT_LT(alawDiff, 256);
    EXPECT_GT(ulawDiff, 0);
}

// Encoding a decoded level gives its code back (both zeros of u-law map to
// 0xFF, and 0x00 is trapped).
TEST(G711, DecodedLevelsEncodeToTheirCode) {
    for (int code = 0; code < 256; ++code) {
        const uint8_t c = static_cast<uint8_t>(code);
        uint8_t expectU = c == 0x00 ? 0x02 : c == 0x7F ? 0xFF : c;
        EXPECT_EQ(expectU, g711_ulaw_encode(g711_ulaw_decode(c))) << code;
        EXPECT_EQ(c, g711_alaw_encode(g711_alaw_decode(c))) << code;
    }
}

// ---------------------------------------------------------------------------
// Records and frame handling

TEST(CodecAdapter, RecordsOfTheOfferedFormats) {
    struct {
        int format, rate;
        const char* name;
        int frame;
    } cases[] = {{2, 8000, "gsm 06.10", 160}, {4, 8000, "ulaw", 160}, {8, 8000, "alaw", 160},
                 {512, 8000, "speex", 160},   {512, 16000, "speex", 320},
#if defined(ZV_HAVE_ILBC)
                 {1024, 8000, "iLBC", 240},
#endif
    };
    for (const auto& t : cases) {
        Adapter c = Make(t.format, t.rate);
        ASSERT_TRUE(c) << t.name;
        EXPECT_STREQ(t.name, c->name);
        EXPECT_EQ(t.format, c->format);
        EXPECT_EQ(t.frame, c->minimum_frame) << t.name << " at " << t.rate;
    }
}

TEST(CodecAdapter, UnsupportedFormatsMakeNoAdapter) {
    std::vector<int> formats = {0, 1, 16, 64, 2048, 6};
#if !defined(ZV_HAVE_ILBC)
    formats.push_back(1024);  // iLBC, without libilbc
#endif
    for (int format : formats) {
        zvtest::FdCapture err(2);
        voip_codec_adapter* c = codec_adapter_create(format);
        fflush(stderr);
        std::string text = err.Stop();
        EXPECT_EQ(nullptr, c) << format;
        EXPECT_EQ("ERROR: Codec not supported: " + std::to_string(format) + "\n", text);
    }
}

struct EncodeCase {
    int format;
    int samples, room;
    int samples_left, bytes_written;
};

// Encoders consume whole frames while both input and room allow.
TEST(CodecAdapter, EncodeConsumesWholeFramesThatFit) {
    const EncodeCase cases[] = {
        {2, 480, 1024, 0, 99},  {2, 479, 1024, 159, 66}, {2, 480, 65, 320, 33}, {2, 100, 1024, 100, 0},
        {4, 200, 1024, 0, 200}, {4, 200, 150, 50, 150},  {8, 160, 160, 0, 160}, {8, 0, 160, 0, 0},
#if defined(ZV_HAVE_ILBC)
        {1024, 720, 1024, 0, 150}, {1024, 479, 1024, 239, 50}, {1024, 720, 149, 240, 100},
        {1024, 239, 1024, 239, 0}, {1024, 240, 49, 240, 0},
#endif
    };
    std::vector<short> in(1024, 1234);
    for (const auto& t : cases) {
        Adapter c = Make(t.format);
        unsigned char out[1024];
        int inlen = t.samples, outlen = t.room;
        ASSERT_EQ(0, c->encode(c.get(), &inlen, in.data(), &outlen, out));
        EXPECT_EQ(t.samples_left, inlen) << t.format << " " << t.samples << "/" << t.room;
        EXPECT_EQ(t.bytes_written, t.room - outlen) << t.format << " " << t.samples << "/" << t.room;
    }
}

struct DecodeCase {
    int format;
    int bytes, room;
    int bytes_left, samples_out;
};

TEST(CodecAdapter, DecodeConsumesWholeFramesThatFit) {
    const DecodeCase cases[] = {
        {2, 65, 1024, 32, 160},   // one frame, 32 bytes stay
        {2, 99, 1024, 0, 480},    {2, 66, 159, 66, 0},  // no room for a frame: nothing consumed
        {2, 32, 1024, 32, 0},     {4, 200, 160, 40, 160}, {8, 200, 160, 40, 160},
        {4, 100, 1024, 0, 100},   {8, 5, 0, 5, 0},
#if defined(ZV_HAVE_ILBC)
        {1024, 100, 1024, 0, 480},   {1024, 75, 1024, 25, 240},  // one frame, 25 bytes stay
        {1024, 150, 480, 50, 480},   {1024, 150, 719, 50, 480},
#endif
    };
    // Valid frames (encoded silence) so that the GSM and iLBC decoders accept them.
    std::vector<short> silence(720, 0);
    Adapter enc = Make(2);
    unsigned char gsm[99];
    int il = 480, ol = 99;
    ASSERT_EQ(0, enc->encode(enc.get(), &il, silence.data(), &ol, gsm));
    std::vector<unsigned char> ilbc(150);
    if (kHaveIlbc) {
        Adapter ienc = Make(1024);
        il = 720, ol = 150;
        ASSERT_EQ(0, ienc->encode(ienc.get(), &il, silence.data(), &ol, ilbc.data()));
        ASSERT_EQ(0, ol);
    }
    std::vector<unsigned char> g711(1024, 0x55);
    for (const auto& t : cases) {
        Adapter c = Make(t.format);
        std::vector<short> out(1024 + 8, 0x7777);
        int inlen = t.bytes, outlen = t.room;
        const unsigned char* payload = t.format == 2 ? gsm : t.format == 1024 ? ilbc.data() : g711.data();
        ASSERT_EQ(0, c->decode(c.get(), &inlen, payload, &outlen, out.data()));
        EXPECT_EQ(t.bytes_left, inlen) << t.format << " " << t.bytes << "/" << t.room;
        EXPECT_EQ(t.samples_out, t.room - outlen) << t.format << " " << t.bytes << "/" << t.room;
        EXPECT_EQ(0x7777, out[t.samples_out]) << "wrote past the samples it reported";
    }
}

TEST(CodecAdapter, GsmFrameWithBadMagicFailsTheDecode) {
    Adapter c = Make(2);
    unsigned char payload[66];
    memset(payload, 0, sizeof payload);  // high nibble 0x0, not 0xD
    short out[1024];
    int inlen = sizeof payload, outlen = 1024;
    zvtest::FdCapture err(2);
    int r = c->decode(c.get(), &inlen, payload, &outlen, out);
    fflush(stderr);
    EXPECT_EQ(-1, r);
    EXPECT_EQ("codec_gsm: gsm_decode returned error\n", err.Stop());
    EXPECT_EQ(1024, outlen);
}

// 30 ms frames of speech from the fixture, one payload each.
std::vector<std::vector<unsigned char>> IlbcFrames(voip_codec_adapter* enc, const std::vector<short>& speech) {
    std::vector<std::vector<unsigned char>> frames;
    for (size_t pos = 0; pos + 240 <= speech.size(); pos += 240) {
        unsigned char out[50];
        int inlen = 240, outlen = 50;
        EXPECT_EQ(0, enc->encode(enc, &inlen, speech.data() + pos, &outlen, out));
        frames.emplace_back(out, out + 50);
    }
    return frames;
}

// iLBC takes no partial frame: a payload shorter than a frame, or room for
// less than one, fails the decode whole and says so.
TEST(CodecAdapter, IlbcShortPayloadOrRoomFailsTheDecode) {
    if (!kHaveIlbc) GTEST_SKIP() << "built without libilbc: no iLBC adapter";
    Adapter enc = Make(1024);
    std::vector<std::vector<unsigned char>> frames = IlbcFrames(enc.get(), sigutil::LoadSpeech(8000));
    ASSERT_GT(frames.size(), 2u);
    std::vector<unsigned char> two(frames[0]);
    two.insert(two.end(), frames[1].begin(), frames[1].end());
    struct {
        int bytes, room;
        const char* message;
    } cases[] = {{49, 1024, "codec_ilbc: inlen = 49 outlen= 1024\n"},
                 {50, 239, "codec_ilbc: inlen = 50 outlen= 239\n"},
                 {1, 240, "codec_ilbc: inlen = 1 outlen= 240\n"},
                 {100, 0, "codec_ilbc: inlen = 100 outlen= 0\n"}};
    for (const auto& t : cases) {
        Adapter c = Make(1024);
        std::vector<short> out(1024 + 1, 0x7777);
        int inlen = t.bytes, outlen = t.room;
        zvtest::FdCapture err(2);
        const int r = c->decode(c.get(), &inlen, two.data(), &outlen, out.data());
        fflush(stderr);
        EXPECT_EQ(t.message, err.Stop());
        EXPECT_EQ(-1, r) << t.bytes << "/" << t.room;
        EXPECT_EQ(t.bytes, inlen) << "consumed part of a refused payload";
        EXPECT_EQ(t.room, outlen);
        EXPECT_EQ(0x7777, out[0]);
        // The refusal leaves the decoder as it was: the next frame decodes.
        inlen = 50, outlen = 1024;
        EXPECT_EQ(0, c->decode(c.get(), &inlen, two.data(), &outlen, out.data()));
        EXPECT_EQ(784, outlen);
    }
}

// A 30 ms frame is never refused by the library (every index it can carry is
// in range), but one it finds a bit error in (the unused last bit set) is
// concealed: the decode succeeds, and the output, there and after, is that of
// a decoder told the frame was lost.
TEST(CodecAdapter, IlbcFrameWithBitErrorIsConcealedLikeALostOne) {
    if (!kHaveIlbc) GTEST_SKIP() << "built without libilbc: no iLBC adapter";
    Adapter enc = Make(1024), hit = Make(1024), lost = Make(1024), clean = Make(1024);
    const std::vector<short> speech = sigutil::LoadSpeech(8000);
    std::vector<std::vector<unsigned char>> frames = IlbcFrames(enc.get(), speech);
    ASSERT_GT(frames.size(), 80u);
    size_t bad = 0;  // the loudest frame
    for (size_t k = 1; k < frames.size(); ++k)
        if (sigutil::Energy(&speech[k * 240], 240) > sigutil::Energy(&speech[bad * 240], 240)) bad = k;
    std::vector<short> a, b;
    double concealedEnergy = 0, trueEnergy = 0;
    for (size_t k = 0; k < frames.size(); ++k) {
        std::vector<unsigned char> p = frames[k];
        short x[240], y[240], z[240];
        int il = 50, ol = 240;
        if (k == bad) p[49] |= 1;
        zvtest::FdCapture err(2);
        ASSERT_EQ(0, hit->decode(hit.get(), &il, p.data(), &ol, x)) << k;
        fflush(stderr);
        ASSERT_EQ("", err.Stop());
        ASSERT_EQ(0, il);
        ASSERT_EQ(0, ol);
        il = k == bad ? 0 : 50, ol = 240;
        ASSERT_EQ(0, lost->decode(lost.get(), &il, frames[k].data(), &ol, y));
        ASSERT_EQ(0, ol);
        il = 50, ol = 240;
        ASSERT_EQ(0, clean->decode(clean.get(), &il, frames[k].data(), &ol, z));
        if (k == bad) {
            concealedEnergy = sigutil::Energy(x, 240);
            trueEnergy = sigutil::Energy(z, 240);
            EXPECT_NE(0, memcmp(x, z, sizeof x)) << "the damaged frame was decoded as it came";
        }
        a.insert(a.end(), x, x + 240);
        b.insert(b.end(), y, y + 240);
    }
    EXPECT_TRUE(a == b) << "the stream differs from one with the frame lost";
    EXPECT_GT(trueEnergy, 240.0 * 1000 * 1000);
    EXPECT_GT(concealedEnergy, 0.0);
}

// A lost frame is concealed up to one frame, never beyond the room given.
TEST(CodecAdapter, ConcealmentFillsAtMostOneFrameOfRoom) {
    struct {
        int format, rate, room, expected;
    } cases[] = {{2, 8000, 1024, 160},   {4, 8000, 1024, 160},    {8, 8000, 100, 100}, {2, 8000, 0, 0},
                 {4, 8000, 5, 5},        {2, 8000, 5, 5},          // shorter than spandsp's cross-fade
                 {512, 8000, 1024, 160}, {512, 16000, 1024, 320}, {512, 8000, 159, 0},
#if defined(ZV_HAVE_ILBC)
                 {1024, 8000, 1024, 240}, {1024, 8000, 100, 100}, {1024, 8000, 0, 0}, {1024, 8000, 239, 239},
#endif
    };
    for (const auto& t : cases) {
        Adapter c = Make(t.format, t.rate);
        std::vector<short> out(1024 + 1, 0x7777);
        int inlen = 0, outlen = t.room;
        zvtest::FdCapture err(2);
        ASSERT_EQ(0, c->decode(c.get(), &inlen, nullptr, &outlen, out.data()));
        fflush(stderr);
        std::string text = err.Stop();
        EXPECT_EQ(t.expected, t.room - outlen) << t.format << " room " << t.room;
        for (size_t i = t.expected; i < out.size(); ++i)
            ASSERT_EQ(0x7777, out[i]) << "wrote past the room: format " << t.format << " room " << t.room;
        if (t.format == 512) {
            EXPECT_EQ("Speex Interpolate\n", text);
        }
    }
}

// ---------------------------------------------------------------------------
// Concealment on speech: every fifth frame lost.

class LostFrames : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        if (GetParam() == 1024 && !kHaveIlbc) GTEST_SKIP() << "built without libilbc: no iLBC adapter";
    }
};

TEST_P(LostFrames, ConcealedSpeechContinuesTheSignal) {
    const int format = GetParam();
    Adapter tx = Make(format), rx = Make(format), clean = Make(format);
    std::vector<short> speech = sigutil::LoadSpeech(8000);
    const int fr = tx->minimum_frame;
    const int frames = static_cast<int>(speech.size()) / fr;
    std::vector<short> reference, received;
    int voicedLost = 0, plausible = 0;
    double worstJump = 0;
    zvtest::FdCapture quietErr(2);
    for (int k = 0; k < frames; ++k) {
        unsigned char payload[1024];
        int inlen = fr, outlen = sizeof payload;
        ASSERT_EQ(0, tx->encode(tx.get(), &inlen, speech.data() + k * fr, &outlen, payload));
        const int plen = static_cast<int>(sizeof payload) - outlen;
        short ref[1024], got[1024];
        int il = plen, ol = 1024;
        ASSERT_EQ(0, clean->decode(clean.get(), &il, payload, &ol, ref));
        ASSERT_EQ(fr, 1024 - ol);
        const bool lost = k % 5 == 4;
        il = lost ? 0 : plen;
        ol = 1024;
        ASSERT_EQ(0, rx->decode(rx.get(), &il, payload, &ol, got));
        ASSERT_EQ(fr, 1024 - ol) << "frame " << k;
        if (lost) {
            const double eRef = sigutil::Energy(ref, fr) / fr;
            if (eRef > 1e6) {  // a loud frame (RMS above 1000)
                ++voicedLost;
                const double ratio = sigutil::Energy(got, fr) / fr / eRef;
                if (ratio > 0.1 && ratio < 10) ++plausible;
            }
            worstJump = std::max(worstJump, std::fabs(double(got[0]) - received.back()));
        }
        reference.insert(reference.end(), ref, ref + fr);
        received.insert(received.end(), got, got + fr);
    }
    quietErr.Stop();
    ASSERT_EQ(reference.size(), received.size());

    // Better than leaving the gaps silent.
    std::vector<short> gaps = received;
    for (int k = 4; k < frames; k += 5) std::fill(gaps.begin() + k * fr, gaps.begin() + (k + 1) * fr, 0);
    const double withPlc = sigutil::Correlation(reference, received, 0);
    const double silent = sigutil::Correlation(reference, gaps, 0);
    printf("format %d: correlation %.4f (silent gaps %.4f), %d/%d loud frames plausible, worst jump %.0f\n",
           format, withPlc, silent, plausible, voicedLost, worstJump);
    EXPECT_GT(withPlc, silent + 0.01);
    // Measured: 26/27 (spandsp), 24/27 (Speex), 18/18 (iLBC, in 30 ms frames).
    ASSERT_GT(voicedLost, 10);
    EXPECT_GE(plausible * 10, voicedLost * 8);
    // spandsp continues the waveform across the gap (measured jumps under 500,
    // where the speech itself jumps by up to 24000 between samples).
    if (format != 512 && format != 1024) {
        EXPECT_LT(worstJump, 2000);
    }
}

// A long outage fades out and never exceeds the speech level.
TEST_P(LostFrames, LongOutageStaysBoundedAndFades) {
    const int format = GetParam();
    Adapter tx = Make(format), rx = Make(format);
    std::vector<short> speech = sigutil::LoadSpeech(8000);
    const int fr = tx->minimum_frame;
    // Feed the loudest 200 ms, then lose 20 frames in a row.
    size_t start = 0;
    double best = 0;
    for (size_t i = 0; i + 1600 <= speech.size(); i += fr) {
        double e = sigutil::Energy(speech.data() + i, 1600);
        if (e > best) best = e, start = i;
    }
    int peakIn = 0;
    zvtest::FdCapture quietErr(2);
    for (size_t i = start; i < start + 1600; i += fr) {
        unsigned char payload[1024];
        int inlen = fr, outlen = sizeof payload;
        tx->encode(tx.get(), &inlen, speech.data() + i, &outlen, payload);
        short got[1024];
        int il = static_cast<int>(sizeof payload) - outlen, ol = 1024;
        ASSERT_EQ(0, rx->decode(rx.get(), &il, payload, &ol, got));
        for (int j = 0; j < fr; ++j) peakIn = std::max(peakIn, std::abs(int(got[j])));
    }
    std::vector<double> energy;
    for (int k = 0; k < 20; ++k) {
        short got[1024];
        int il = 0, ol = 1024;
        ASSERT_EQ(0, rx->decode(rx.get(), &il, nullptr, &ol, got));
        ASSERT_EQ(fr, 1024 - ol);
        for (int j = 0; j < fr; ++j) ASSERT_LE(std::abs(int(got[j])), peakIn + peakIn / 2) << k;
        energy.push_back(sigutil::Energy(got, fr));
    }
    quietErr.Stop();
    EXPECT_GT(energy.front(), 0.0);
    EXPECT_LT(energy.back(), energy.front() / 100) << "concealment did not fade";
}

INSTANTIATE_TEST_SUITE_P(Codecs, LostFrames, ::testing::Values(2, 4, 8, 512, 1024),
                         [](const ::testing::TestParamInfo<int>& i) {
                             switch (i.param) {
                             case 2: return std::string("gsm");
                             case 4: return std::string("ulaw");
                             case 8: return std::string("alaw");
                             case 1024: return std::string("ilbc");
                             default: return std::string("speex");
                             }
                         });

}  // namespace
