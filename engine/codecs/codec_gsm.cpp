// GSM 06.10 adapter (libgsm): 160 samples in 33 bytes, lost frames concealed
// by spandsp's packet-loss concealment.
#include "engine/codecs/codec_adapter.h"

extern "C" {
#include <gsm.h>
}
#include "engine/codecs/codec_plc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const int kFrame = 160;
const int kBytes = 33;

// Decoding has its own gsm state, apart from the one in encstate, because libgsm's predictor
// memory follows one stream in one direction.
struct GsmDecoder {
    gsm codec;
    plc_state_t* plc;
};

int Encode(voip_codec_adapter* c, int* inlen, const short* in, int* outlen, unsigned char* out) {
    gsm g = static_cast<gsm>(c->encstate);
    gsm_signal frame[kFrame];
    // Only whole frames are coded: 400 samples with room for 100 bytes give 66 bytes and leave
    // inlen 80 and outlen 34.
    while (*inlen >= kFrame && *outlen >= kBytes) {
        memcpy(frame, in, sizeof frame);  // libgsm takes a non-const buffer
        gsm_encode(g, frame, out);
        in += kFrame;
        out += kBytes;
        *inlen -= kFrame;
        *outlen -= kBytes;
    }
    return 0;
}

int Decode(voip_codec_adapter* c, int* inlen, const unsigned char* in, int* outlen, short* out) {
    GsmDecoder* d = static_cast<GsmDecoder*>(c->decstate);
    // An empty input asks for concealment of at most one frame. Input of 1 to 32 bytes is not
    // treated as a loss: it reaches the loop below, which leaves it unconsumed.
    if (*inlen <= 0) {
        int n = *outlen < kFrame ? *outlen : kFrame;
        if (n > 0) {
            codec_plc_fillin(d->plc, out, n);
            *outlen -= n;
        }
        return 0;
    }
    gsm_byte frame[kBytes];
    while (*inlen >= kBytes && *outlen >= kFrame) {
        memcpy(frame, in, sizeof frame);
        // On an error the counts cover the frames decoded before it, and the failed frame is still
        // in inlen.
        if (gsm_decode(d->codec, frame, out) != 0) {
            fprintf(stderr, "codec_gsm: gsm_decode returned error\n");
            return -1;
        }
        plc_rx(d->plc, out, kFrame);
        in += kBytes;
        out += kFrame;
        *inlen -= kBytes;
        *outlen -= kFrame;
    }
    return 0;
}

// Members are tested one by one since codec_adapter_gsm_new also calls this after a partial
// set-up.
void Destroy(voip_codec_adapter* c) {
    if (!c) return;
    if (c->encstate) gsm_destroy(static_cast<gsm>(c->encstate));
    if (GsmDecoder* d = static_cast<GsmDecoder*>(c->decstate)) {
        if (d->codec) gsm_destroy(d->codec);
        if (d->plc) plc_free(d->plc);
        free(d);
    }
    free(c);
}

}  // namespace

voip_codec_adapter* codec_adapter_gsm_new(void) {
    voip_codec_adapter* c = static_cast<voip_codec_adapter*>(calloc(1, sizeof(voip_codec_adapter)));
    if (!c) return nullptr;
    snprintf(c->name, sizeof c->name, "gsm 06.10");
    c->format = 2;
    c->minimum_frame = kFrame;
    c->encode = Encode;
    c->decode = Decode;
    c->destroy = Destroy;
    c->encstate = gsm_create();
    GsmDecoder* d = static_cast<GsmDecoder*>(calloc(1, sizeof(GsmDecoder)));
    c->decstate = d;
    // The tests run left to right, so d is known to be non-null before its members are assigned;
    // whatever was not reached stays null for Destroy.
    if (!c->encstate || !d || !(d->codec = gsm_create()) || !(d->plc = plc_init(nullptr))) {
        Destroy(c);
        return nullptr;
    }
    return c;
}
