// G.711 u-law and A-law adapters. Both take 160-sample frames, one byte per
// sample, and conceal lost frames with spandsp's packet-loss concealment.
#include "engine/codecs/codec_g711.h"

#include "engine/codecs/codec_adapter.h"

#include "engine/codecs/codec_plc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

const int kFrame = 160;

// ---------------------------------------------------------------------------
// u-law tables

int16_t gUlawToLinear[256];
uint8_t gLinearToUlaw[16384];  // indexed by (uint16_t)sample >> 2
std::once_flag gUlawOnce;

// The bias of 132 puts the highest set bit between bit 7 and bit 14; its position gives the
// exponent, the next four bits the mantissa, and the whole byte is inverted. For 1000, the biased
// 1132 has bit 10 on top, so exponent 3, mantissa 1 and code 0xCE, which decodes to 988.
uint8_t UlawRule(int sample) {
    const int kBias = 132, kClip = 32635;
    int sign = (sample >> 8) & 0x80;
    if (sign) sample = -sample;
    // The clip keeps sample plus bias at 32767 or less, so bit 14 stays the highest bit the search
    // has to find.
    if (sample > kClip) sample = kClip;
    sample += kBias;
    int exponent = 7;
    for (int mask = 0x4000; !(sample & mask) && exponent > 0; mask >>= 1) --exponent;
    int mantissa = (sample >> (exponent + 3)) & 0x0F;
    uint8_t code = static_cast<uint8_t>(~(sign | (exponent << 4) | mantissa));
    // The all-zero code is avoided on the line.
    return code == 0 ? 0x02 : code;
}

// The encoder loop starts at -32767 and not at -32768, so each group of four is coded from its
// second member, and -32768 shares the entry of -32767.
void BuildUlawTables() {
    for (int code = 0; code < 256; ++code) {
        int u = ~code & 0xFF;
        int t = (((u & 0x0F) << 3) + 132) << ((u & 0x70) >> 4);
        gUlawToLinear[code] = static_cast<int16_t>((u & 0x80) ? 132 - t : t - 132);
    }
    // One entry per group of four samples sharing their top 14 bits.
    for (int s = -32767; s <= 32767; s += 4)
        gLinearToUlaw[static_cast<uint16_t>(s) >> 2] = UlawRule(s);
}

void EnsureUlaw() { std::call_once(gUlawOnce, BuildUlawTables); }

// ---------------------------------------------------------------------------
// The adapters

struct G711Decoder {
    plc_state_t* plc;
};

int EncodeSamples(voip_codec_adapter* c, int* inlen, const short* in, int* outlen,
                  unsigned char* out) {
    bool ulaw = c->format == 4;
    // Stops at whichever side runs out first and leaves the rest in both counts: 200 samples with
    // room for 160 leave inlen 40 and outlen 0.
    int n = *inlen < *outlen ? *inlen : *outlen;
    if (n < 0) n = 0;
    for (int i = 0; i < n; ++i)
        out[i] = ulaw ? g711_ulaw_encode(in[i]) : g711_alaw_encode(in[i]);
    *inlen -= n;
    *outlen -= n;
    return 0;
}

int DecodeSamples(voip_codec_adapter* c, int* inlen, const unsigned char* in, int* outlen,
                  short* out) {
    G711Decoder* d = static_cast<G711Decoder*>(c->decstate);
    // No input means a lost frame, filled with up to 160 concealed samples; inlen is left as it
    // is.
    if (*inlen <= 0) {
        int n = *outlen < kFrame ? *outlen : kFrame;
        codec_plc_fillin(d->plc, out, n);
        if (n > 0) *outlen -= n;
        return 0;
    }
    bool ulaw = c->format == 4;
    int n = *inlen < *outlen ? *inlen : *outlen;
    if (n < 0) n = 0;
    for (int i = 0; i < n; ++i)
        out[i] = ulaw ? g711_ulaw_decode(in[i]) : g711_alaw_decode(in[i]);
    // Good audio feeds the concealment history, and plc_rx may alter out in place to blend the end
    // of a concealed gap into it.
    if (n > 0) plc_rx(d->plc, out, n);
    *inlen -= n;
    *outlen -= n;
    return 0;
}

// Also takes a half-built adapter from NewAdapter, whose unset pointers are null because of
// calloc.
void Destroy(voip_codec_adapter* c) {
    if (!c) return;
    if (G711Decoder* d = static_cast<G711Decoder*>(c->decstate)) {
        if (d->plc) plc_free(d->plc);
        free(d);
    }
    free(c);
}

voip_codec_adapter* NewAdapter(const char* name, int format) {
    voip_codec_adapter* c = static_cast<voip_codec_adapter*>(calloc(1, sizeof(voip_codec_adapter)));
    if (!c) return nullptr;
    snprintf(c->name, sizeof c->name, "%s", name);
    c->format = format;
    c->minimum_frame = kFrame;
    c->encode = EncodeSamples;
    c->decode = DecodeSamples;
    c->destroy = Destroy;
    G711Decoder* d = static_cast<G711Decoder*>(calloc(1, sizeof(G711Decoder)));
    c->decstate = d;
    if (!d || !(d->plc = plc_init(nullptr))) {
        Destroy(c);
        return nullptr;
    }
    return c;
}

}  // namespace

uint8_t g711_ulaw_encode(int16_t sample) {
    EnsureUlaw();
    return gLinearToUlaw[static_cast<uint16_t>(sample) >> 2];
}

int16_t g711_ulaw_decode(uint8_t code) {
    EnsureUlaw();
    return gUlawToLinear[code];
}

// For 1000 the segment is 2, the shift 5 and the step 15, giving 0x2F and, after the XOR, 0xFA;
// g711_alaw_decode turns that into 1008.
uint8_t g711_alaw_encode(int16_t sample) {
    // Wide enough for -32768 to have the magnitude 32768.
    int32_t magnitude = sample >= 0 ? sample : -static_cast<int32_t>(sample);
    static const int32_t kBounds[8] = {255, 511, 1023, 2047, 4095, 8191, 16383, 32767};
    int segment = 0;
    while (segment < 8 && magnitude > kBounds[segment]) ++segment;
    int code;
    // Only -32768 gets past the last bound; it takes the top code, the same one as -32767.
    if (segment >= 8) {
        code = 0x7F;
    } else {
        int shift = segment < 2 ? 4 : segment + 3;
        code = (segment << 4) | ((magnitude >> shift) & 0x0F);
    }
    // 0x55 flips alternate bits, and the extra 0x80 in 0xD5 sets the sign bit for samples of zero
    // and above.
    return static_cast<uint8_t>(code ^ (sample >= 0 ? 0xD5 : 0x55));
}

int16_t g711_alaw_decode(uint8_t code) {
    // Reconstructs at the middle of each quantisation interval, as G.711 does.
    int a = code ^ 0x55;
    int step = a & 0x0F;
    int segment = (a & 0x70) >> 4;
    int magnitude = (step << 4) + 8;
    if (segment == 1)
        magnitude += 0x100;
    else if (segment > 1)
        magnitude = (magnitude + 0x100) << (segment - 1);
    return static_cast<int16_t>((a & 0x80) ? magnitude : -magnitude);
}

voip_codec_adapter* codec_adapter_ulaw_new(void) {
    EnsureUlaw();
    return NewAdapter("ulaw", 4);
}

voip_codec_adapter* codec_adapter_alaw_new(void) { return NewAdapter("alaw", 8); }
