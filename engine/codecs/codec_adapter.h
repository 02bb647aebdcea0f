// Codec adapters: one voice codec behind a uniform record, so that the send
// and receive path can encode and decode any format it has without knowing
// which one. Each call appearance owns one adapter for sending and one for
// receiving. An adapter asked to decode nothing conceals one lost frame.
//
// Formats offered: GSM 06.10 (2), G.711 u-law (4), G.711 A-law (8), Speex
// (512, narrowband, or wideband when the engine runs at 16000 Hz) and iLBC
// (1024, 30 ms frames). iLBC needs libilbc, which no Debian package provides:
// in a build without it (ZV_HAVE_ILBC unset) the format is never advertised
// and codec_adapter_create refuses it.
//
// Adapters are used on the engine's processing thread under the engine lock.
#pragma once

#define VOIP_CODEC_NAME_LEN 256

// The format bits codec_adapter_create has an adapter for (GSM, u-law, A-law,
// Speex, and iLBC where built). Formats outside it are kept out of every
// format set the engine offers or picks, so a call never ends up with a
// format it cannot code.
#if defined(ZV_HAVE_ILBC)
#define VOIP_CODEC_FORMATS (2 | 4 | 8 | 512 | 1024)
#else
#define VOIP_CODEC_FORMATS (2 | 4 | 8 | 512)
#endif

struct voip_codec_adapter {
    char name[VOIP_CODEC_NAME_LEN];  // "gsm 06.10", "ulaw", "alaw", "speex", "iLBC"
    int format;                      // the IAX2 format bit
    int minimum_frame;               // samples per encoder frame; input comes in multiples
    void* encstate;
    void* decstate;

    // Consumes whole frames while enough input and enough room remain.
    // *inlen: samples given, lowered by the samples consumed.
    // *outlen: free bytes in out, lowered by the bytes written.
    // 0, or -1 on a codec error.
    int (*encode)(voip_codec_adapter* c, int* inlen, const short* in, int* outlen,
                  unsigned char* out);

    // *inlen: payload bytes given, lowered by the bytes consumed; 0 asks for one
    // concealed frame. *outlen: free samples in out, lowered by the samples
    // written. 0, or -1 on a decoding error.
    int (*decode)(voip_codec_adapter* c, int* inlen, const unsigned char* in, int* outlen,
                  short* out);

    // Frees the adapter and everything it made.
    void (*destroy)(voip_codec_adapter* c);
};

// The makers; each returns a new adapter or null.
voip_codec_adapter* codec_adapter_gsm_new(void);
voip_codec_adapter* codec_adapter_ulaw_new(void);
voip_codec_adapter* codec_adapter_alaw_new(void);
// Speex at the given sample rate (16000: wideband, else narrowband), set up
// from the engine's Speex settings (engine/codecs/codec_speex.h).
voip_codec_adapter* codec_adapter_speex_new(int sample_rate);
#if defined(ZV_HAVE_ILBC)
// iLBC in its 30 ms mode (240 samples, 50 bytes), the decoder's enhancer on.
voip_codec_adapter* codec_adapter_ilbc_new(void);
#endif

// Maps an IAX2 format bit to a new adapter, Speex at voip_audio_rate. Any other
// bit (iLBC in a build without it included) writes "ERROR: Codec not supported: %d\n" to the error
// stream and gives null.
voip_codec_adapter* codec_adapter_create(int format);

// Destroys an adapter (null is ignored).
void codec_adapter_destroy(voip_codec_adapter* c);
