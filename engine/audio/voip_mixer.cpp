/*
 * Reads and sets the volume of the sound card under a PortAudio stream, through ALSA's simple
 * mixer. Opening leads from the stream to a card number, to a control name and to one mixer
 * element for each direction. Either direction may be missing: its volume then reads as -1 and
 * setting it does nothing. Callers see volumes from 0 to 1, which are scaled to the element's own
 * range. Input sources, microphone boost and master volume have fixed answers here.
 */
#include "engine/audio/voip_mixer.h"

#include <strings.h>

#include <alsa/asoundlib.h>
#include <pa_linux_alsa.h>
#include <portaudio.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// The first three channels of an element stand for a device direction's
// channels 0 to 2 (a mono element has only the first).
const snd_mixer_selem_channel_id_t kChannels[3] = {
    SND_MIXER_SCHN_FRONT_LEFT, SND_MIXER_SCHN_FRONT_RIGHT, SND_MIXER_SCHN_REAR_LEFT};

// One opened direction. The element belongs to the handle and is gone once that is closed, so the
// two are set and cleared together. A null element means the direction is not available.
struct Direction {
    snd_mixer_t* handle = nullptr;
    snd_mixer_elem_t* elem = nullptr;
    bool capture = false;
};

// An element of the right name may have no volume for this direction, perhaps just a switch, and
// would then be of no use here.
bool HasVolume(snd_mixer_elem_t* e, bool capture) {
    return capture ? snd_mixer_selem_has_capture_volume(e) : snd_mixer_selem_has_playback_volume(e);
}

// Tries the names in order up to the null that ends the list; an element without a volume for the
// direction does not stop the search.
snd_mixer_elem_t* FindElement(snd_mixer_t* h, const char* const* names, bool capture) {
    for (; *names; ++names) {
        snd_mixer_selem_id_t* sid;
        // This stack memory is released when the function returns, not after each turn of the
        // loop, so the name lists must stay short.
        snd_mixer_selem_id_alloca(&sid);
        snd_mixer_selem_id_set_index(sid, 0);
        snd_mixer_selem_id_set_name(sid, *names);
        snd_mixer_elem_t* e = snd_mixer_find_selem(h, sid);
        if (e && HasVolume(e, capture)) return e;
    }
    return nullptr;
}

// Fills dir only on full success. On failure the handle is closed again and dir keeps its null
// members, which the other functions take as a missing direction. A null ctl means the direction
// is not wanted.
bool OpenDirection(Direction* dir, const char* ctl, bool capture) {
    if (!ctl) return false;
    snd_mixer_t* h = nullptr;
    if (snd_mixer_open(&h, 0) < 0) return false;
    // The order matters: elements can be found only after the card is attached, the simple element
    // class registered and the elements loaded.
    if (snd_mixer_attach(h, ctl) < 0 || snd_mixer_selem_register(h, nullptr, nullptr) < 0 ||
        snd_mixer_load(h) < 0) {
        snd_mixer_close(h);
        return false;
    }
    static const char* const kCapture[] = {"Capture", "Mic", nullptr};
    static const char* const kPlayback[] = {"PCM", "Master", nullptr};
    snd_mixer_elem_t* e = FindElement(h, capture ? kCapture : kPlayback, capture);
    if (!e) {
        snd_mixer_close(h);
        return false;
    }
    dir->handle = h;
    dir->elem = e;
    dir->capture = capture;
    return true;
}

// Clearing both members makes a second call do nothing and keeps the volume functions away from
// the freed element.
void CloseDirection(Direction* dir) {
    if (dir->handle) snd_mixer_close(dir->handle);
    dir->handle = nullptr;
    dir->elem = nullptr;
}

bool HasChannel(const Direction& d, snd_mixer_selem_channel_id_t c) {
    return d.capture ? snd_mixer_selem_has_capture_channel(d.elem, c)
                     : snd_mixer_selem_has_playback_channel(d.elem, c);
}

// Collects volume and mute state for up to three channels and lets voip_mixer_volume_rule reduce
// them to one number. Returns -1 without an element, but 0 when there is one and no channel can be
// read.
float GetVolume(const Direction& d) {
    if (!d.elem) return -1.0f;
    snd_mixer_handle_events(d.handle);  // pick up changes made by others
    long lo = 0, hi = 0;
    const int range = d.capture ? snd_mixer_selem_get_capture_volume_range(d.elem, &lo, &hi)
                                : snd_mixer_selem_get_playback_volume_range(d.elem, &lo, &hi);
    float volumes[3] = {0, 0, 0};
    int readable[3] = {0, 0, 0};
    int muted[3] = {0, 0, 0};
    const bool has_switch = d.capture ? snd_mixer_selem_has_capture_switch(d.elem)
                                      : snd_mixer_selem_has_playback_switch(d.elem);
    for (int i = 0; i < 3; ++i) {
        const snd_mixer_selem_channel_id_t c = kChannels[i];
        if (!HasChannel(d, c)) continue;
        long raw = 0;
        const int r = d.capture ? snd_mixer_selem_get_capture_volume(d.elem, c, &raw)
                                : snd_mixer_selem_get_playback_volume(d.elem, c, &raw);
        // An empty range would divide by zero, so such a channel stays unreadable. With a range of
        // 0 to 31, a raw 20 gives about 0.65.
        if (r >= 0 && range >= 0 && hi > lo) {
            volumes[i] = static_cast<float>(raw - lo) / static_cast<float>(hi - lo);
            readable[i] = 1;
        }
        if (has_switch) {
            // Starts as on, so a switch that cannot be read does not count as muted.
            int on = 1;
            const int s = d.capture ? snd_mixer_selem_get_capture_switch(d.elem, c, &on)
                                    : snd_mixer_selem_get_playback_switch(d.elem, c, &on);
            if (s >= 0 && !on) muted[i] = 1;
        }
    }
    return voip_mixer_volume_rule(volumes, readable, muted, 3);
}

// Sets all channels of the element to the same level. Values outside 0 to 1 are limited first.
void SetVolume(const Direction& d, float v) {
    if (!d.elem) return;
    if (v < 0) v = 0;
    if (v > 1) v = 1;
    long lo = 0, hi = 0;
    const int range = d.capture ? snd_mixer_selem_get_capture_volume_range(d.elem, &lo, &hi)
                                : snd_mixer_selem_get_playback_volume_range(d.elem, &lo, &hi);
    if (range < 0 || hi < lo) return;
    // Rounds to the nearest step: 0.6 on a range of 0 to 31 is 18.6 and becomes 19, which reads
    // back as about 0.61. Callers should not expect the exact value they set.
    const long raw = lo + std::lround(static_cast<double>(v) * static_cast<double>(hi - lo));
    const bool has_switch = d.capture ? snd_mixer_selem_has_capture_switch(d.elem)
                                      : snd_mixer_selem_has_playback_switch(d.elem);
    for (snd_mixer_selem_channel_id_t c : kChannels) {
        if (!HasChannel(d, c)) continue;
        // Channels that refuse are skipped.
        if (d.capture)
            snd_mixer_selem_set_capture_volume(d.elem, c, raw);
        else
            snd_mixer_selem_set_playback_volume(d.elem, c, raw);
        // A muted channel would make the volume read as 0 whatever was set, so an audible level
        // also turns the switch on. At 0.05 or below the switch is left alone; setting 0 does not
        // mute.
        if (v > 0.05f && has_switch) {
            if (d.capture)
                snd_mixer_selem_set_capture_switch(d.elem, c, 1);
            else
                snd_mixer_selem_set_playback_switch(d.elem, c, 1);
        }
    }
}

// "hw:N" when card N exists. PortAudio reports card 0 for PCMs that are not
// on a card, so the card's control device is opened to be sure.
bool CardCtl(int card, char* out, size_t size) {
    // A negative card leaves out untouched, while a card that cannot be opened still has its name
    // written there. Go by the result, not by the text.
    if (card < 0) return false;
    snprintf(out, size, "hw:%d", card);
    snd_ctl_t* ctl = nullptr;
    if (snd_ctl_open(&ctl, out, 0) < 0) return false;
    snd_ctl_close(ctl);
    return true;
}

}  // namespace

// Once opened, at least one of the two directions has an element.
struct voip_mixer {
    Direction input;
    Direction output;
};

// The loudest readable channel counts, but one muted channel makes the whole result 0. Volumes of
// 0.4 and 0.7 give 0.7; with either of them muted, 0.
float voip_mixer_volume_rule(const float* volumes, const int* readable, const int* muted,
                             int channels) {
    float v = 0.0f;
    for (int i = 0; i < channels; ++i) {
        if (muted[i]) return 0.0f;
        if (readable[i] && volumes[i] > v) v = volumes[i];
    }
    return v;
}

voip_mixer* voip_mixer_open_ctl(const char* input_ctl, const char* output_ctl) {
    auto* m = new voip_mixer;
    const bool in = OpenDirection(&m->input, input_ctl, true);
    const bool out = OpenDirection(&m->output, output_ctl, false);
    // One working direction is enough. When both fail neither holds a handle, so deleting the
    // record releases everything.
    if (!in && !out) {
        delete m;
        return nullptr;
    }
    return m;
}

voip_mixer* voip_mixer_open(PaStream* stream) {
    if (!stream) return nullptr;
    // Only streams of PortAudio's ALSA host API sit on a card; for others
    // these calls fail.
    int card = -1;
    char in_ctl[32], out_ctl[32];
    bool in = false, out = false;
    if (PaAlsa_GetStreamInputCard(stream, &card) == paNoError)
        in = CardCtl(card, in_ctl, sizeof in_ctl);
    // Reset so that the card found for input is not carried over to the output. The two may be on
    // different cards.
    card = -1;
    if (PaAlsa_GetStreamOutputCard(stream, &card) == paNoError)
        out = CardCtl(card, out_ctl, sizeof out_ctl);
    if (!in && !out) return nullptr;
    // A name buffer is filled only if its flag is set; null tells the opener to leave that
    // direction out.
    return voip_mixer_open_ctl(in ? in_ctl : nullptr, out ? out_ctl : nullptr);
}

// The handles must be closed before the record that holds them is deleted.
void voip_mixer_close(voip_mixer* mixer) {
    if (!mixer) return;
    CloseDirection(&mixer->input);
    CloseDirection(&mixer->output);
    delete mixer;
}

void voip_mixer_prepare_input(voip_mixer* m) {
    if (!m) return;
    const int sources = voip_mixer_input_source_count(m);
    // Source 0 is the default, so the search starts at 1; with a count of 1 there is nothing to
    // select.
    for (int i = 1; i < sources; ++i) {
        const char* name = voip_mixer_input_source_name(m, i);
        if (name && strcasecmp(name, "microphone") == 0) {
            voip_mixer_input_source_select(m, i);
            break;
        }
    }
    voip_mixer_mic_boost_set(m, 1);
    // Raises a low input to 0.6 and leaves anything from 0.5 up as it is. A muted input reads as
    // 0, so it is raised and its switch turned on. Without an input the -1 also passes the test,
    // but the setter then does nothing.
    if (voip_mixer_input_volume_get(m) < 0.5f) voip_mixer_input_volume_set(m, 0.6f);
}

int voip_mixer_input_source_count(voip_mixer*) { return 1; }
const char* voip_mixer_input_source_name(voip_mixer*, int) { return "Default Input Source"; }
void voip_mixer_input_source_select(voip_mixer*, int) {}
int voip_mixer_input_source_select_name(voip_mixer*, const char*) { return 1; }

// A null mixer gives the same -1 as a mixer without this direction, so callers need one test for
// both.
float voip_mixer_input_volume_get(voip_mixer* m) { return m ? GetVolume(m->input) : -1.0f; }
void voip_mixer_input_volume_set(voip_mixer* m, float v) {
    if (m) SetVolume(m->input, v);
}
int voip_mixer_pcm_output_supported(voip_mixer*) { return 1; }
float voip_mixer_pcm_output_volume_get(voip_mixer* m) { return m ? GetVolume(m->output) : -1.0f; }
void voip_mixer_pcm_output_volume_set(voip_mixer* m, float v) {
    if (m) SetVolume(m->output, v);
}
// The master level is not controlled here: it reads as 0 and new values are dropped. An element
// named Master can still be the one behind the PCM output functions, when no PCM element has a
// volume.
float voip_mixer_master_volume_get(voip_mixer*) { return 0.0f; }
void voip_mixer_master_volume_set(voip_mixer*, float) {}

int voip_mixer_mic_boost_get(voip_mixer*) { return -1; }
int voip_mixer_mic_boost_set(voip_mixer*, int) { return 1; }

// Tells whether the volume functions of this direction have an element to act on.
int voip_mixer_has_input(voip_mixer* m) { return m && m->input.elem ? 1 : 0; }
int voip_mixer_has_output(voip_mixer* m) { return m && m->output.elem ? 1 : 0; }
