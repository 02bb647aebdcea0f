// iLBC adapter (libilbc) in its 30 ms mode: 240 samples in 50 bytes, the
// decoder's enhancer on, lost frames concealed by the codec itself.
#include "engine/codecs/codec_adapter.h"

#include <ilbc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const int kFrame = 240;
const int kBytes = 50;
const int kModeMs = 30;

int Encode(voip_codec_adapter* c, int* inlen, const short* in, int* outlen, unsigned char* out) {
    IlbcEncoderInstance* e = static_cast<IlbcEncoderInstance*>(c->encstate);
    while (*inlen >= kFrame && *outlen >= kBytes) {
        if (WebRtcIlbcfix_Encode(e, in, kFrame, out) != kBytes) {
            fprintf(stderr, "codec_ilbc: WebRtcIlbcfix_Encode returned error\n");
            return -1;
        }
        in += kFrame;
        out += kBytes;
        *inlen -= kFrame;
        *outlen -= kBytes;
    }
    return 0;
}

int Decode(voip_codec_adapter* c, int* inlen, const unsigned char* in, int* outlen, short* out) {
    IlbcDecoderInstance* d = static_cast<IlbcDecoderInstance*>(c->decstate);
    if (*inlen <= 0) {
        // The library writes a whole frame; the caller may have room for less.
        short frame[kFrame];
        const int made = static_cast<int>(WebRtcIlbcfix_DecodePlc(d, frame, 1));
        const int n = *outlen < made ? *outlen : made;
        if (n > 0) {
            memcpy(out, frame, sizeof(short) * static_cast<size_t>(n));
            *outlen -= n;
        }
        return 0;
    }
    if (*inlen < kBytes || *outlen < kFrame) {
        fprintf(stderr, "codec_ilbc: inlen = %d outlen= %d\n", *inlen, *outlen);
        return -1;
    }
    while (*inlen >= kBytes && *outlen >= kFrame) {
        // Exactly one 30 ms frame per call: a length that is a multiple of 38
        // would switch the decoder to its 20 ms mode.
        int16_t type = 0;
        if (WebRtcIlbcfix_Decode(d, in, kBytes, out, &type) != kFrame) {
            fprintf(stderr, "codec_ilbc: WebRtcIlbcfix_Decode returned error\n");
            return -1;
        }
        in += kBytes;
        out += kFrame;
        *inlen -= kBytes;
        *outlen -= kFrame;
    }
    return 0;
}

void Destroy(voip_codec_adapter* c) {
    if (!c) return;
    if (c->encstate) WebRtcIlbcfix_EncoderFree(static_cast<IlbcEncoderInstance*>(c->encstate));
    if (c->decstate) WebRtcIlbcfix_DecoderFree(static_cast<IlbcDecoderInstance*>(c->decstate));
    free(c);
}

}  // namespace

voip_codec_adapter* codec_adapter_ilbc_new(void) {
    voip_codec_adapter* c = static_cast<voip_codec_adapter*>(calloc(1, sizeof(voip_codec_adapter)));
    if (!c) return nullptr;
    snprintf(c->name, sizeof c->name, "iLBC");
    c->format = 1024;
    c->minimum_frame = kFrame;
    c->encode = Encode;
    c->decode = Decode;
    c->destroy = Destroy;
    IlbcEncoderInstance* e = nullptr;
    IlbcDecoderInstance* d = nullptr;
    if (WebRtcIlbcfix_EncoderCreate(&e) == 0) c->encstate = e;
    if (WebRtcIlbcfix_DecoderCreate(&d) == 0) c->decstate = d;
    // DecoderInit turns the enhancer on.
    if (!e || !d || WebRtcIlbcfix_EncoderInit(e, kModeMs) != 0 || WebRtcIlbcfix_DecoderInit(d, kModeMs) != 0) {
        Destroy(c);
        return nullptr;
    }
    return c;
}
