// An ALSA control plugin ("type zvfake") that plays a sound card's mixer
// for the mixer tests: "Master Playback Volume/Switch" and "Capture
// Volume/Switch", three channels each, volume 0..100. The values live in the
// file named by the environment variable ZV_FAKE_MIXER_STATE (twelve
// integers: master volumes, master switches, capture volumes, capture
// switches), read at every access and written at every change, so a test
// can set a state before the mixer opens and check what the mixer wrote.
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Serves a small mixer to alsa-lib through its external control interface, with a text file as the
// only storage. The entry function at the end fills a snd_ctl_ext_t and registers the callback
// table. An element is then looked up by name, and the index that comes back is the key for the
// attribute, range, read and write callbacks. A read loads the whole file; a write loads it,
// changes one element and saves it all again. No values are kept between calls.
enum { kMasterVolume, kMasterSwitch, kCaptureVolume, kCaptureSwitch, kElements };
const char* const kNames[kElements] = {"Master Playback Volume", "Master Playback Switch",
                                       "Capture Volume", "Capture Switch"};
constexpr int kChannels = 3;

struct State {
    long v[kElements][kChannels];
};

const char* StatePath() { return getenv("ZV_FAKE_MIXER_STATE"); }

// Zeroes the state first, so a missing variable or file leaves twelve zeros besides returning
// false. The callbacks ignore the result and go on with those zeros.
bool Load(State* s) {
    for (auto& e : s->v)
        for (long& c : e) c = 0;
    const char* path = StatePath();
    FILE* f = path ? fopen(path, "r") : nullptr;
    if (!f) return false;
    // White space of any kind separates the numbers, so line breaks in the file do not matter.
    // Where the file ends early, the remaining values become 0.
    for (auto& e : s->v)
        for (long& c : e)
            if (fscanf(f, "%ld", &c) != 1) c = 0;
    fclose(f);
    return true;
}

void Save(const State& s) {
    const char* path = StatePath();
    FILE* f = path ? fopen(path, "w") : nullptr;
    if (!f) return;
    // Prints three values by hand, so this line must change together with kChannels.
    for (const auto& e : s.v) fprintf(f, "%ld %ld %ld\n", e[0], e[1], e[2]);
    fclose(f);
}

int ElemCount(snd_ctl_ext_t*) { return kElements; }

int ElemList(snd_ctl_ext_t*, unsigned int offset, snd_ctl_elem_id_t* id) {
    snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
    if (offset < kElements) snd_ctl_elem_id_set_name(id, kNames[offset]);
    return 0;
}

// The key is the position in kNames, so the names must stay in the enum's order: "Capture Volume"
// gives 2, which is kCaptureVolume.
snd_ctl_ext_key_t FindElem(snd_ctl_ext_t*, const snd_ctl_elem_id_t* id) {
    const char* name = snd_ctl_elem_id_get_name(id);
    for (int i = 0; i < kElements; ++i)
        if (std::strcmp(name, kNames[i]) == 0) return i;
    return SND_CTL_EXT_KEY_NOT_FOUND;
}

bool IsSwitch(snd_ctl_ext_key_t key) { return key == kMasterSwitch || key == kCaptureSwitch; }

int GetAttribute(snd_ctl_ext_t*, snd_ctl_ext_key_t key, int* type, unsigned int* acc,
                 unsigned int* count) {
    // Keys are unsigned, so this one test also refuses SND_CTL_EXT_KEY_NOT_FOUND, the largest
    // value.
    if (key >= kElements) return -EINVAL;
    *type = IsSwitch(key) ? SND_CTL_ELEM_TYPE_BOOLEAN : SND_CTL_ELEM_TYPE_INTEGER;
    *acc = SND_CTL_EXT_ACCESS_READWRITE;
    *count = kChannels;
    return 0;
}

int GetIntegerInfo(snd_ctl_ext_t*, snd_ctl_ext_key_t key, long* imin, long* imax, long* istep) {
    *imin = 0;
    *imax = IsSwitch(key) ? 1 : 100;
    *istep = 1;
    return 0;
}

int ReadInteger(snd_ctl_ext_t*, snd_ctl_ext_key_t key, long* value) {
    if (key >= kElements) return -EINVAL;
    State s;
    Load(&s);
    for (int c = 0; c < kChannels; ++c) value[c] = s.v[key][c];
    return 0;
}

int WriteInteger(snd_ctl_ext_t*, snd_ctl_ext_key_t key, long* value) {
    if (key >= kElements) return -EINVAL;
    State s;
    // Save rewrites the whole file, so the other three elements have to be loaded first or they
    // would be lost.
    Load(&s);
    int changed = 0;
    for (int c = 0; c < kChannels; ++c) {
        // One differing channel is enough to return 1, ALSA's answer for a changed control: 60 60
        // 60 written over 60 20 60 gives 1, written over itself 0.
        changed |= s.v[key][c] != value[c];
        s.v[key][c] = value[c];
    }
    Save(s);
    return changed;
}

void SubscribeEvents(snd_ctl_ext_t*, int) {}
int ReadEvent(snd_ctl_ext_t*, snd_ctl_elem_id_t*, unsigned int*) { return -EAGAIN; }

void Close(snd_ctl_ext_t* ext) {
    int* fds = static_cast<int*>(ext->private_data);
    close(fds[0]);
    close(fds[1]);
    delete[] fds;
    delete ext;
}

snd_ctl_ext_callback_t MakeCallbacks() {
    snd_ctl_ext_callback_t cb;
    // Callbacks left null are those for types that GetAttribute does not report, such as
    // enumerated and byte elements.
    std::memset(&cb, 0, sizeof cb);
    cb.close = Close;
    cb.elem_count = ElemCount;
    cb.elem_list = ElemList;
    cb.find_elem = FindElem;
    cb.get_attribute = GetAttribute;
    cb.get_integer_info = GetIntegerInfo;
    cb.read_integer = ReadInteger;
    cb.write_integer = WriteInteger;
    cb.subscribe_events = SubscribeEvents;
    cb.read_event = ReadEvent;
    return cb;
}

// Must outlive every open handle, because each ext stores its address.
const snd_ctl_ext_callback_t kCallbacks = MakeCallbacks();

}  // namespace

extern "C" SND_CTL_PLUGIN_DEFINE_FUNC(zvfake) {
    (void)root;
    (void)conf;
    auto* ext = new snd_ctl_ext_t;
    std::memset(ext, 0, sizeof *ext);
    ext->version = SND_CTL_EXT_VERSION;
    ext->card_idx = 0;
    std::strcpy(ext->id, "ZvFake");
    std::strcpy(ext->driver, "zvfake");
    std::strcpy(ext->name, "Test mixer");
    std::strcpy(ext->longname, "Test mixer for the audio tests");
    std::strcpy(ext->mixername, "Test mixer");
    // Both ends stay open until Close: without a writer, poll would report a hang-up on the read
    // end.
    int* fds = new int[2];
    if (pipe(fds) != 0) {
        delete[] fds;
        delete ext;
        return -errno;
    }
    ext->poll_fd = fds[0];  // never readable: there are no events
    ext->private_data = fds;
    ext->callback = &kCallbacks;
    const int err = snd_ctl_ext_create(ext, name, mode);
    if (err < 0) {
        Close(ext);
        return err;
    }
    *handlep = ext->handle;
    return 0;
}

extern "C" {
SND_CTL_PLUGIN_SYMBOL(zvfake)
}
