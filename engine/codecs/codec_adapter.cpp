/*
 * Picks the maker for a format bit and destroys adapters through the function pointer each one
 * carries.
 */
#include "engine/codecs/codec_adapter.h"

#include "engine/client/voip.h"

#include <cstdio>

voip_codec_adapter* codec_adapter_create(int format) {
    switch (format) {
    case VOIP_FORMAT_GSM:
        return codec_adapter_gsm_new();
    case VOIP_FORMAT_ULAW:
        return codec_adapter_ulaw_new();
    case VOIP_FORMAT_ALAW:
        return codec_adapter_alaw_new();
    case VOIP_FORMAT_SPEEX:
        // The rate is read only here, so changing voip_audio_rate later does not reach an adapter
        // already made.
        return codec_adapter_speex_new(voip_audio_rate);
#if defined(ZV_HAVE_ILBC)
    case VOIP_FORMAT_ILBC:
        return codec_adapter_ilbc_new();
#endif
    default:
        fprintf(stderr, "ERROR: Codec not supported: %d\n", format);
        return nullptr;
    }
}

void codec_adapter_destroy(voip_codec_adapter* c) {
    if (c && c->destroy) c->destroy(c);
}
