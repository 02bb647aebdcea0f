// Per-frame cost of each codec adapter (encode, decode, concealment) and of
// the microphone preprocessor on 40 ms frames at 8000 and 16000 Hz, on the
// speech fixture of the codec tests.
#include "engine/audio/voip_preprocessor.h"
#include "engine/codecs/codec_adapter.h"
#include "tests/engine/codecs/signal_util.h"
#include "tests/support/TestSupport.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

namespace {

voip_codec_adapter* Make(int format, int rate) {
    zvtest::FdCapture quiet(1);
    voip_codec_adapter* c = format == 512 ? codec_adapter_speex_new(rate) : codec_adapter_create(format);
    fflush(stdout);
    quiet.Stop();
    return c;
}

// One frame (the adapter's minimum) per iteration, walking through the speech.
void Encode(benchmark::State& state) {
    const int format = static_cast<int>(state.range(0)), rate = static_cast<int>(state.range(1));
    voip_codec_adapter* c = Make(format, rate);
    std::vector<short> speech = sigutil::LoadSpeech(rate);
    const size_t fr = c->minimum_frame;
    size_t pos = 0;
    unsigned char out[1024];
    for (auto _ : state) {
        if (pos + fr > speech.size()) pos = 0;
        int inlen = static_cast<int>(fr), outlen = sizeof out;
        c->encode(c, &inlen, speech.data() + pos, &outlen, out);
        benchmark::DoNotOptimize(out);
        pos += fr;
    }
    state.SetLabel(c->name);
    c->destroy(c);
}

// The speech fixture encoded frame by frame.
std::vector<std::vector<unsigned char>> EncodeSpeech(voip_codec_adapter* enc, int rate) {
    std::vector<short> speech = sigutil::LoadSpeech(rate);
    const size_t fr = enc->minimum_frame;
    std::vector<std::vector<unsigned char>> payloads;
    for (size_t pos = 0; pos + fr <= speech.size(); pos += fr) {
        unsigned char out[1024];
        int inlen = static_cast<int>(fr), outlen = sizeof out;
        enc->encode(enc, &inlen, speech.data() + pos, &outlen, out);
        payloads.emplace_back(out, out + (sizeof out - outlen));
    }
    return payloads;
}

void Decode(benchmark::State& state) {
    const int format = static_cast<int>(state.range(0)), rate = static_cast<int>(state.range(1));
    voip_codec_adapter* enc = Make(format, rate);
    voip_codec_adapter* dec = Make(format, rate);
    std::vector<std::vector<unsigned char>> payloads = EncodeSpeech(enc, rate);
    size_t k = 0;
    short out[1024];
    for (auto _ : state) {
        const auto& p = payloads[k++ % payloads.size()];
        int inlen = static_cast<int>(p.size()), outlen = 1024;
        dec->decode(dec, &inlen, p.data(), &outlen, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetLabel(dec->name);
    enc->destroy(enc);
    dec->destroy(dec);
}

// A received frame then a lost one per iteration (a lone lost frame is what
// costs: after a long outage the concealment only writes silence).
void DecodeThenConceal(benchmark::State& state) {
    const int format = static_cast<int>(state.range(0)), rate = static_cast<int>(state.range(1));
    voip_codec_adapter* enc = Make(format, rate);
    voip_codec_adapter* dec = Make(format, rate);
    std::vector<std::vector<unsigned char>> payloads = EncodeSpeech(enc, rate);
    short out[1024];
    size_t k = 0;
    fflush(stderr);
    zvtest::FdCapture quiet(2);  // "Speex Interpolate"
    for (auto _ : state) {
        const auto& p = payloads[k++ % payloads.size()];
        int inlen = static_cast<int>(p.size()), outlen = 1024;
        dec->decode(dec, &inlen, p.data(), &outlen, out);
        inlen = 0;
        outlen = 1024;
        dec->decode(dec, &inlen, nullptr, &outlen, out);
        benchmark::DoNotOptimize(out);
    }
    fflush(stderr);
    quiet.Stop();
    state.SetLabel(dec->name);
    enc->destroy(enc);
    dec->destroy(dec);
}

// One 40 ms frame per iteration: microphone = echo of the far-end speech.
void Preprocess(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0)), flags = static_cast<int>(state.range(1));
    const int fs = rate * 40 / 1000;
    voip_preprocessor_state* p = voip_preprocessor_create(fs, rate);
    voip_preprocessor_config c = voip_preprocessor_config_default();
    c.flags = flags;
    {
        zvtest::FdCapture quiet(1), quietErr(2);
        voip_preprocessor_reconfigure(p, &c, VOIP_PP_FLAGS);
        fflush(stdout);
        fflush(stderr);
    }
    std::vector<short> far = sigutil::LoadSpeech(rate);
    far.resize(far.size() / fs * fs);
    std::vector<short> mic(far.size(), 0);
    for (size_t i = fs; i < far.size(); ++i) mic[i] = static_cast<short>(far[i - fs * 3 / 4] / 2);
    std::vector<short> out(fs);
    size_t pos = 0;
    for (auto _ : state) {
        if (pos + fs > far.size()) pos = 0;
        voip_preprocessor(p, mic.data() + pos, far.data() + pos, fs, out.data());
        benchmark::DoNotOptimize(out.data());
        pos += fs;
    }
    voip_preprocessor_destroy(p);
}

void CodecArgs(benchmark::internal::Benchmark* b) {
    b->Args({2, 8000})->Args({4, 8000})->Args({8, 8000})->Args({512, 8000})->Args({512, 16000});
#if defined(ZV_HAVE_ILBC)
    b->Args({1024, 8000});  // 30 ms frames; the others' are 20 ms
#endif
}

}  // namespace

BENCHMARK(Encode)->Apply(CodecArgs)->ArgNames({"format", "rate"});
BENCHMARK(Decode)->Apply(CodecArgs)->ArgNames({"format", "rate"});
BENCHMARK(DecodeThenConceal)->Apply(CodecArgs)->ArgNames({"format", "rate"});
// flags 7: noise reduction, gain control flag, echo cancellation (the
// application's set); 4: echo cancellation alone; 0: Speex analysis only.
BENCHMARK(Preprocess)
    ->ArgsProduct({{8000, 16000}, {0, 4, 7}})
    ->ArgNames({"rate", "flags"})
    ->Unit(benchmark::kMicrosecond);
