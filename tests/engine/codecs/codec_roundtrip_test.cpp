// Codec adapters on real speech: round trips, payload and frame sizes, and
// concealment of lost frames.
#include "engine/codecs/codec_adapter.h"
#include "engine/codecs/codec_g711.h"
#include "engine/codecs/codec_speex.h"
#include "tests/engine/codecs/signal_util.h"
#include "tests/engine/codecs/AdapterTestUtil.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using zvtest::Adapter;

Adapter Make(int format, int rate = 8000) { return zvtest::MakeAdapter(format, rate); }

// Encodes the signal in blocks of `frames` encoder frames (the tail that does
// not fill a block is dropped) and returns the payloads.
std::vector<std::vector<unsigned char>> EncodeAll(voip_codec_adapter* c, const std::vector<short>& in,
                                                   int frames) {
    std::vector<std::vector<unsigned char>> payloads;
    const int block = c->minimum_frame * frames;
    for (size_t pos = 0; pos + block <= in.size(); pos += block) {
        unsigned char out[1024];
        int inlen = block, outlen = sizeof out;
        EXPECT_EQ(0, c->encode(c, &inlen, in.data() + pos, &outlen, out));
        EXPECT_EQ(0, inlen);
        payloads.emplace_back(out, out + (sizeof out - outlen));
    }
    return payloads;
}

// Decodes every payload (an empty one is a lost frame) the way the receive
// path does: repeatedly, with 1024 samples of room, until it is consumed.
std::vector<short> DecodeAll(voip_codec_adapter* c, const std::vector<std::vector<unsigned char>>& payloads) {
    std::vector<short> all;
    zvtest::FdCapture quietErr(2);  // "Speex Interpolate"
    for (const auto& p : payloads) {
        int left = static_cast<int>(p.size());
        do {
            short out[1024];
            int inlen = left, outlen = 1024;
            EXPECT_EQ(0, c->decode(c, &inlen, p.data() + (p.size() - left), &outlen, out));
            all.insert(all.end(), out, out + (1024 - outlen));
            if (inlen == left) break;  // nothing consumed: the rest is dropped
            left = inlen;
        } while (left > 0);
    }
    quietErr.Stop();
    return all;
}

std::vector<short> Prefix(const std::vector<short>& s, size_t n) {
    return std::vector<short>(s.begin(), s.begin() + std::min(n, s.size()));
}

// ---------------------------------------------------------------------------

struct RoundTripCase {
    const char* label;
    int format;
    int rate;
    int frames_per_payload;
    int max_lag;          // codec delay searched, samples
    double min_snr_db;    // for the waveform codecs
    double min_corr;      // for the parametric ones
};

class SpeechRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

#if defined(ZV_HAVE_ILBC)
const bool kHaveIlbc = true;
#else
const bool kHaveIlbc = false;
#endif

// Floors are a margin below the figures measured on the fixture (in brackets):
// G.711 u-law [37.3 dB] and A-law [37.5 dB] keep the waveform, sample aligned;
// GSM [correlation 0.961], Speex narrowband [0.836, at quality 5] and wideband
// [0.927] and iLBC [0.848, 80 samples late: its decoder's enhancer looks ahead]
// keep a recognisably similar one after their codec delay. (A-law
// decoded at the lower edge of each interval instead of its middle would give
// 31.6 dB.)
TEST_P(SpeechRoundTrip, DecodedSpeechMatchesTheInput) {
    const RoundTripCase& t = GetParam();
    if (t.format == 1024 && !kHaveIlbc) GTEST_SKIP() << "built without libilbc: no iLBC adapter";
    std::vector<short> speech = sigutil::LoadSpeech(t.rate);
    ASSERT_GT(speech.size(), 30000u);
    Adapter c = Make(t.format, t.rate);
    ASSERT_TRUE(c);
    auto payloads = EncodeAll(c.get(), speech, t.frames_per_payload);
    std::vector<short> decoded = DecodeAll(c.get(), payloads);
    size_t used = payloads.size() * c->minimum_frame * t.frames_per_payload;
    ASSERT_EQ(used, decoded.size());
    std::vector<short> ref = Prefix(speech, used);
    sigutil::Alignment al = sigutil::BestAlignment(ref, decoded, t.max_lag);
    double snr = sigutil::SnrDb(ref, decoded, al.lag);
    printf("%s: lag %d correlation %.4f snr %.2f dB\n", t.label, al.lag, al.correlation, snr);
    if (t.min_snr_db > 0) {
        EXPECT_EQ(0, al.lag);
        EXPECT_GE(snr, t.min_snr_db);
    }
    EXPECT_GE(al.correlation, t.min_corr);
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, SpeechRoundTrip,
    ::testing::Values(RoundTripCase{"ulaw", 4, 8000, 1, 0, 36.0, 0.999},
                      RoundTripCase{"alaw", 8, 8000, 1, 0, 36.0, 0.999},
                      RoundTripCase{"gsm", 2, 8000, 3, 200, 0, 0.93},
                      RoundTripCase{"speex_nb", 512, 8000, 3, 400, 0, 0.80},
                      RoundTripCase{"speex_wb", 512, 16000, 2, 800, 0, 0.90},
                      RoundTripCase{"ilbc", 1024, 8000, 2, 400, 0, 0.82}),
    [](const ::testing::TestParamInfo<RoundTripCase>& i) { return std::string(i.param.label); });

}  // namespace
