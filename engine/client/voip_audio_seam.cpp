/*
 * Routes driver creation through an atomic function pointer that falls back to DefaultMaker when
 * it is null, and destroys a call's codec adapters through the adapters' own function pointers.
 */
#include "engine/client/voip_audio_seam.h"

#include "engine/audio/voip_audio_driver.h"
#include "engine/client/voip.h"
#include "engine/client/voip_internal.h"
#include "engine/codecs/codec_adapter.h"

#include <atomic>

namespace {

int DefaultMaker(voip_audio_driver_ops* d, int mode, int rate) {
    if (mode == VOIP_AUDIO_MODE_FILE) return voip_audio_file_init(d, rate);
    return voip_audio_portaudio_init(d, rate);
}

std::atomic<voip_audio_driver_maker> gMaker{nullptr};

}  // namespace

void voip_audio_driver_maker_set(voip_audio_driver_maker maker) { gMaker = maker; }

int voip_audio_driver_create(voip_audio_driver_ops* driver, int audio_mode, int rate) {
    // One load serves both the test and the call; reading gMaker twice could find a maker first
    // and null second.
    voip_audio_driver_maker maker = gMaker.load();
    return maker ? maker(driver, audio_mode, rate) : DefaultMaker(driver, audio_mode, rate);
}

void voip_call_release_codecs(voip_call_appearance* c) {
    // Through the adapter's own destroy: the engine needs no codec library.
    for (voip_codec_adapter** a : {&c->encoder, &c->decoder}) {
        if (*a && (*a)->destroy) (*a)->destroy(*a);
        *a = nullptr;
    }
}
