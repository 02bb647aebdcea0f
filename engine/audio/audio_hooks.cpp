/*
 * Passes audio blocks to an optional callback per slot, and input blocks to a replaceable
 * processor, through atomic pointers that can be swapped while audio runs.
 */
#include "engine/audio/audio_hooks.h"

#include "engine/audio/voip_preprocessor.h"

#include <atomic>

namespace {
std::atomic<voip_audio_hook> gHooks[VOIP_AUDIO_HOOK_COUNT];
std::atomic<voip_audio_input_processor> gProcessor{nullptr};
}  // namespace

void voip_audio_hook_set(int slot, voip_audio_hook hook) {
    if (slot >= 0 && slot < VOIP_AUDIO_HOOK_COUNT) gHooks[slot] = hook;
}

void voip_audio_hook_offer(int slot, const short* samples, int count, int rate) {
    if (slot < 0 || slot >= VOIP_AUDIO_HOOK_COUNT) return;
    // Loaded once, so a hook cleared between the test and the call cannot become a null call.
    if (voip_audio_hook h = gHooks[slot].load()) h(samples, count, rate);
}

void voip_audio_input_processor_set(voip_audio_input_processor processor) {
    gProcessor = processor;
}

int voip_audio_input_process(const short* mic, const short* played, int count, short* out,
                             int rate) {
    if (voip_audio_input_processor p = gProcessor.load()) return p(mic, played, count, out, rate);
    // Reached while no processor is set; setting null returns here.
    return voip_preprocessor_input(mic, played, count, out, rate);
}
