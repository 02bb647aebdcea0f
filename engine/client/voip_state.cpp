// The engine's process-wide settings and state, and the engine lock.
#include "engine/client/voip.h"
#include "engine/client/voip_internal.h"

// Holds the globals that calls, registrations and audio share, the one lock around them, and the
// check that turns a call handle into its appearance.
int voip_reregister_period = 280;
int voip_register_refresh = 300;
int voip_audio_rate = 8000;
int voip_nat_keepalive = 1;
int voip_accept_direct_calls = 0;
// Compared with microsecond times, so 30 seconds.
int voip_nat_keepalive_interval = 30000000;
int voip_input_chunk = 160;

voip_call_appearance* voip_calls = nullptr;
int voip_calls_count = 0;
std::atomic<voip_call_handle> voip_selected_handle{VOIP_NO_CALL};
int voip_preferred_format = VOIP_FORMAT_SPEEX;
int voip_allowed_formats =
    VOIP_FORMAT_GSM | VOIP_FORMAT_ULAW | VOIP_FORMAT_ALAW | VOIP_FORMAT_SPEEX;
int voip_audio_mode = 0;
voip_audio_driver_ops* voip_driver = nullptr;
voip_registration_record* voip_registrations = nullptr;

// ---- Lock and lookup ----

std::recursive_mutex& voip_engine_mutex(void) {
    // Built on first use, so even code running during static initialisation can lock it.
    static std::recursive_mutex m;
    return m;
}
void voip_lock(void) { voip_engine_mutex().lock(); }
void voip_unlock(void) { voip_engine_mutex().unlock(); }

voip_call_appearance* voip_call_lookup(voip_call_handle h) {
    // Handles are made with a 15-bit index, so a set bit 15 marks an invalid one.
    if (h < 0 || (h & 0x8000) || !voip_calls) return nullptr;
    const int index = h & 0xffff;
    if (index >= voip_calls_count) return nullptr;
    voip_call_appearance* c = &voip_calls[index];
    // 0x00030002 names slot 2 at generation 3; taking the slot again raises the generation, and
    // the old handle then gives null.
    if ((h >> 16) != c->generation) return nullptr;
    return c;
}


voip_call_handle voip_call_selected(void) { return voip_selected_handle; }
