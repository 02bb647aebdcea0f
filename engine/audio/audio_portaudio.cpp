// The PortAudio driver ("audio_portaudio"): device list and choice, stream
// layouts, start/stop with the failure count, levels through the mixer and
// sound playback. The samples themselves move through VoipAudioCore.
#include "engine/audio/audio_portaudio_core.h"
#include "engine/audio/voip_audio_driver.h"
#include "engine/audio/voip_mixer.h"
#include "engine/audio/voip_sched.h"
#include "engine/client/voip_events.h"
#include "engine/client/voip_log.h"
#include "engine/process/open_descriptors.h"

#include <alsa/asoundlib.h>
#include <portaudio.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// A started stream whose callback has not run for this long has stopped.
constexpr long kStallMs = 1500;
// After the sixth failed open in a row, opens are tried at most this often.
constexpr long kRetryMs = 1000;
constexpr int kFailedOpensBeforeFatal = 5;

const char kFatalText[] =
    "engine audio: Can't open Audio Device.  Perhaps you do not have an input or output device?";

long NowMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct PaDriver {
    explicit PaDriver(int r) : rate(r), core(r) {}
    int rate;
    VoipAudioCore core;
    int input_id = -1, output_id = -1, ring_id = -1;
    bool running = false;
    PaStream* main_stream = nullptr;
    PaStream* out_stream = nullptr;  // separate layout only
    PaStream* ring_stream = nullptr;
    bool separate = false;
    // The channel counts the streams were opened with, which their callbacks
    // read. They change only while the streams are closed; atomic since the
    // callbacks run on threads of their own.
    std::atomic<int> in_channels{0}, out_channels{0}, ring_channels{1};
    int failed_opens = 0;
    long last_failed_open_ms = 0;
    voip_mixer* in_mixer = nullptr;
    voip_mixer* out_mixer = nullptr;
    std::atomic<long> last_callback_ms{0};
};

PaDriver* gDriver = nullptr;  // one PortAudio driver per process
bool gMixerPrepared = false;
bool gPaInitialised = false;

int PaCallback(const void* input, void* output, unsigned long frames,
               const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
    auto* d = static_cast<PaDriver*>(user);
    d->last_callback_ms.store(NowMs(), std::memory_order_relaxed);
    const int in_ch = input ? d->in_channels.load(std::memory_order_relaxed) : 0;
    const int out_ch = output ? d->out_channels.load(std::memory_order_relaxed) : 0;
    d->core.Callback(static_cast<const short*>(input), in_ch, static_cast<short*>(output), out_ch,
                     frames);
    return paContinue;
}

int PaRingCallback(const void*, void* output, unsigned long frames,
                   const PaStreamCallbackTimeInfo*, PaStreamCallbackFlags, void* user) {
    auto* d = static_cast<PaDriver*>(user);
    // By its own stream's count: the ring stream starts before the layout of
    // this start is set, so the layout may still be the previous start's.
    d->core.RingCallback(static_cast<short*>(output),
                         d->ring_channels.load(std::memory_order_relaxed), frames);
    return paContinue;
}

PaStreamParameters Params(int device, int channels) {
    PaStreamParameters p;
    std::memset(&p, 0, sizeof p);
    p.device = device;
    p.channelCount = channels;
    p.sampleFormat = paInt16;
    p.suggestedLatency = 0.05;
    p.hostApiSpecificStreamInfo = nullptr;
    return p;
}

bool ValidDevice(int id) { return id >= 0 && id < Pa_GetDeviceCount(); }

PaError OpenOne(PaDriver* d, PaStream** s, int in_dev, int in_ch, int out_dev, int out_ch,
                PaStreamCallback* cb) {
    // PortAudio does not check a negative index against its table itself.
    if ((in_ch > 0 && !ValidDevice(in_dev)) || (out_ch > 0 && !ValidDevice(out_dev)))
        return paInvalidDevice;
    PaStreamParameters in = Params(in_dev, in_ch), out = Params(out_dev, out_ch);
    const unsigned long block = static_cast<unsigned long>(d->rate * 40 / 1000);
    return Pa_OpenStream(s, in_ch > 0 ? &in : nullptr, out_ch > 0 ? &out : nullptr, d->rate,
                         block, paNoFlag, cb, d);
}

// The four layouts in order; false when none opens.
bool OpenStreams(PaDriver* d) {
    static const struct {
        bool separate;
        int in, out;
    } kLayouts[] = {{false, 2, 2}, {false, 1, 2}, {false, 1, 1}, {true, 2, 2}};
    PaError err = paNoError;
    for (const auto& l : kLayouts) {
        d->in_channels = l.in;
        d->out_channels = l.out;
        d->separate = l.separate;
        if (!l.separate) {
            err = OpenOne(d, &d->main_stream, d->input_id, l.in, d->output_id, l.out, PaCallback);
            if (err == paNoError) return true;
            d->main_stream = nullptr;
            continue;
        }
        err = OpenOne(d, &d->main_stream, d->input_id, l.in, -1, 0, PaCallback);
        if (err != paNoError) {
            d->main_stream = nullptr;
            continue;
        }
        err = OpenOne(d, &d->out_stream, -1, 0, d->output_id, l.out, PaCallback);
        if (err == paNoError) return true;
        Pa_CloseStream(d->main_stream);
        d->main_stream = nullptr;
        d->out_stream = nullptr;
    }
    fprintf(stderr, "PortAudio error at %s: %s\n", "Unable to open streams", Pa_GetErrorText(err));
    return false;
}

void CloseStream(PaStream** s) {
    if (!*s) return;
    Pa_AbortStream(*s);
    Pa_CloseStream(*s);
    *s = nullptr;
}

void CloseAllStreams(PaDriver* d) {
    CloseStream(&d->main_stream);
    CloseStream(&d->out_stream);
    CloseStream(&d->ring_stream);
    d->running = false;
    // Nothing waits to be played any more: the jitter buffer must not see
    // the level of a device that is gone.
    std::lock_guard<std::recursive_mutex> g(d->core.lock());
    voip_ring_flush(&d->core.speaker_ring);
    voip_audio_out_level_ms = 0;
}

void CloseMixers(PaDriver* d) {
    voip_mixer_close(d->in_mixer);
    voip_mixer_close(d->out_mixer);
    d->in_mixer = d->out_mixer = nullptr;
}

void OpenRingStream(PaDriver* d) {
    if (d->ring_id == d->output_id) return;
    const int ch = d->out_channels == 2 ? 2 : 1;
    d->ring_channels = ch;
    PaError err = OpenOne(d, &d->ring_stream, -1, 0, d->ring_id, ch, PaRingCallback);
    if (err == paNoError) {
        err = Pa_StartStream(d->ring_stream);
        if (err != paNoError) {
            Pa_CloseStream(d->ring_stream);
            d->ring_stream = nullptr;
        }
    } else {
        d->ring_stream = nullptr;
    }
    if (err != paNoError)
        fprintf(stderr, "PortAudio error at %s: %s\n", "opening separate ring stream",
                Pa_GetErrorText(err));
}

void PrepareMixerOnce(PaDriver* d) {
    if (gMixerPrepared || !d->in_mixer) return;
    voip_mixer_prepare_input(d->in_mixer);
    gMixerPrepared = true;
}

// A running stream that PortAudio reports inactive, or whose callback has
// stopped coming, belongs to a device that went away.
bool StreamsAlive(PaDriver* d) {
    if (Pa_IsStreamActive(d->main_stream) != 1) return false;
    if (d->out_stream && Pa_IsStreamActive(d->out_stream) != 1) return false;
    return NowMs() - d->last_callback_ms.load(std::memory_order_relaxed) < kStallMs;
}

bool CheckAlive(PaDriver* d) {
    if (!d->running) return false;
    if (StreamsAlive(d)) return true;
    fprintf(stderr, "audio_portaudio: the audio device stopped, closing its streams\n");
    CloseAllStreams(d);
    return false;
}

int PaStart(voip_audio_driver_ops*) {
    PaDriver* d = gDriver;
    if (!d) return -1;
    if (d->running && CheckAlive(d)) return 0;
    zv_fds::CloseOnExecOpened opened;  // the streams' and the mixers'
    CloseMixers(d);
    if (d->failed_opens > kFailedOpensBeforeFatal) {
        // Past this point every attempt reports; space them so a missing
        // device is not reopened on every 10 ms pass.
        if (d->failed_opens > kFailedOpensBeforeFatal + 1 &&
            NowMs() - d->last_failed_open_ms < kRetryMs)
            return -1;
        voip_post_text(voip_text_fatal, "%s", kFatalText);
        voip_sleep_tick();
    }
    d->core.ResetRings();
    if (!OpenStreams(d)) {
        ++d->failed_opens;
        d->last_failed_open_ms = NowMs();
        return -1;
    }
    d->failed_opens = 0;
    // The ring stream runs before the main one: the main callback mixes the
    // ring sounds in itself until the layout says another stream plays them,
    // and a ring already playing would reach the main output meanwhile.
    OpenRingStream(d);
    d->core.SetLayout(d->in_channels == 2, d->out_channels == 2, d->ring_stream != nullptr);
    d->last_callback_ms = NowMs();
    if (Pa_StartStream(d->main_stream) != paNoError) {
        CloseAllStreams(d);
        return -1;
    }
    d->in_mixer = voip_mixer_open(d->main_stream);
    if (d->separate) {
        if (Pa_StartStream(d->out_stream) != paNoError) {
            CloseAllStreams(d);
            return -1;
        }
        d->out_mixer = voip_mixer_open(d->out_stream);
    }
    PrepareMixerOnce(d);
    d->running = true;
    return 0;
}

int PaStop(voip_audio_driver_ops*) {
    PaDriver* d = gDriver;
    if (!d || !d->running) return 0;
    if (d->core.SoundCount() > 0) {
        CheckAlive(d);
        return 0;
    }
    CloseAllStreams(d);
    return 0;
}

int PaSelect(voip_audio_driver_ops* ops, int input, int output, int ring) {
    PaDriver* d = gDriver;
    if (!d) return 0;
    d->input_id = input;
    d->output_id = output;
    d->ring_id = ring;
    if (d->running) {
        PaStop(ops);
        PaStart(ops);
    }
    return 0;
}

int PaSelected(voip_audio_driver_ops*, int* input, int* output, int* ring) {
    PaDriver* d = gDriver;
    *input = d ? d->input_id : -1;
    *output = d ? d->output_id : -1;
    *ring = d ? d->ring_id : -1;
    return 0;
}

int PaOutput(voip_audio_driver_ops*, short* samples, int count) {
    PaDriver* d = gDriver;
    if (!d || !CheckAlive(d)) {
        voip_audio_out_level_ms = 0;
        return 0;
    }
    d->core.Output(samples, count);
    return 0;
}

int PaInput(voip_audio_driver_ops*, short* buffer, int* count) {
    PaDriver* d = gDriver;
    if (!d) {
        *count = 0;
        return 0;
    }
    if (d->running) CheckAlive(d);
    return d->core.Input(buffer, count);
}

float PaInputLevelGet(voip_audio_driver_ops*) {
    PaDriver* d = gDriver;
    return d && d->in_mixer ? voip_mixer_input_volume_get(d->in_mixer) : -1.0f;
}

float PaOutputLevelGet(voip_audio_driver_ops*) {
    PaDriver* d = gDriver;
    voip_mixer* m = d ? (d->out_mixer ? d->out_mixer : d->in_mixer) : nullptr;
    return m ? voip_mixer_pcm_output_volume_get(m) : -1.0f;
}

int PaInputLevelSet(voip_audio_driver_ops*, float level) {
    PaDriver* d = gDriver;
    if (!d || !d->in_mixer) return -1;
    voip_mixer_input_volume_set(d->in_mixer, level);
    return 0;
}

int PaOutputLevelSet(voip_audio_driver_ops*, float level) {
    PaDriver* d = gDriver;
    voip_mixer* m = d ? (d->out_mixer ? d->out_mixer : d->in_mixer) : nullptr;
    if (!m) return -1;
    voip_mixer_pcm_output_volume_set(m, level);
    return 0;
}

int PaPlaySound(voip_sound_record* sound, int channel) {
    PaDriver* d = gDriver;
    if (!d || !sound) return -1;
    const int id = d->core.PlaySound(sound, channel);
    if (!d->running) PaStart(nullptr);
    return id;
}

int PaStopSound(int id) {
    PaDriver* d = gDriver;
    return d ? d->core.StopSound(id) : 1;
}

int PaBoostGet(voip_audio_driver_ops*) {
    PaDriver* d = gDriver;
    return d && d->in_mixer ? voip_mixer_mic_boost_get(d->in_mixer) : -1;
}

int PaBoostSet(voip_audio_driver_ops*, int enable) {
    PaDriver* d = gDriver;
    return d && d->in_mixer ? voip_mixer_mic_boost_set(d->in_mixer, enable) : -1;
}

int PaDestroy(voip_audio_driver_ops* ops) {
    PaDriver* d = gDriver;
    if (d) {
        CloseAllStreams(d);
        CloseMixers(d);
        gDriver = nullptr;
        delete d;
        // PortAudio stays initialised until the next initialise: terminating
        // it after a JACK server has gone away crashes inside libjack.
    }
    for (int i = 0; i < ops->count; ++i) std::free(ops->entries[i].name);
    std::free(ops->entries);
    ops->entries = nullptr;
    ops->count = 0;
    return 0;
}

void ScanDevices(voip_audio_driver_ops* ops) {
    ops->entries = nullptr;
    ops->count = 0;
    const int n = Pa_GetDeviceCount();
    if (n <= 0) {
        voip_log(VOIP_LOG_INFO, "IAXENGINE: audio_portaudio: scan_devices: No audio devices found\n");
        return;
    }
    ops->entries =
        static_cast<voip_audio_device_entry*>(std::calloc(n, sizeof(voip_audio_device_entry)));
    if (!ops->entries) return;
    const int def_in = Pa_GetDefaultInputDevice();
    const int def_out = Pa_GetDefaultOutputDevice();
    for (int i = 0; i < n; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        const PaHostApiInfo* api = info ? Pa_GetHostApiInfo(info->hostApi) : nullptr;
        std::string name = std::string(api && api->name ? api->name : "") + ":" +
                           (info && info->name ? info->name : "");
        voip_audio_device_entry& e = ops->entries[i];
        e.name = strdup(name.c_str());
        e.device_id = i;
        int caps = 0;
        if (info && info->maxInputChannels > 0) caps |= VOIP_AUDIO_CAP_INPUT;
        if (info && info->maxOutputChannels > 0) caps |= VOIP_AUDIO_CAP_OUTPUT | VOIP_AUDIO_CAP_RING;
        if (i == def_in) caps |= VOIP_AUDIO_CAP_DEFAULT_INPUT;
        if (i == def_out) caps |= VOIP_AUDIO_CAP_DEFAULT_OUTPUT | VOIP_AUDIO_CAP_DEFAULT_RING;
        if (api && api->defaultInputDevice == i) caps |= VOIP_AUDIO_CAP_API_DEFAULT_INPUT;
        if (api && api->defaultOutputDevice == i) caps |= VOIP_AUDIO_CAP_API_DEFAULT_OUTPUT;
        e.capabilities = caps;
    }
    ops->count = n;
}

const char* NameOf(voip_audio_driver_ops* ops, int id) {
    for (int i = 0; i < ops->count; ++i)
        if (ops->entries[i].device_id == id) return ops->entries[i].name;
    return "-1";
}

void ChooseDefaults(voip_audio_driver_ops* ops, PaDriver* d) {
    d->input_id = d->output_id = d->ring_id = -1;
    for (int i = 0; i < ops->count; ++i) {
        const voip_audio_device_entry& e = ops->entries[i];
        const char* type = (e.capabilities & VOIP_AUDIO_CAP_INPUT)    ? "input"
                           : (e.capabilities & VOIP_AUDIO_CAP_OUTPUT) ? "output"
                                                                      : "unknown";
        voip_log(VOIP_LOG_INFO, "IAXENGINE: %d - %s (type: %s)\n", e.device_id, e.name, type);
        const bool alsa = std::strncmp(e.name, "ALSA:", 5) == 0;
        if (alsa && (e.capabilities & VOIP_AUDIO_CAP_API_DEFAULT_INPUT)) d->input_id = e.device_id;
        if (alsa && (e.capabilities & VOIP_AUDIO_CAP_API_DEFAULT_OUTPUT))
            d->output_id = d->ring_id = e.device_id;
    }
    if (d->input_id < 0 || d->output_id < 0) {
        d->input_id = Pa_GetDefaultInputDevice();
        d->output_id = d->ring_id = Pa_GetDefaultOutputDevice();
    }
    voip_log(VOIP_LOG_INFO, "IAXENGINE: Selected default input: %s\n",
             d->input_id < 0 ? "-1" : NameOf(ops, d->input_id));
    voip_log(VOIP_LOG_INFO, "IAXENGINE: Selected default output&ring: %s\n",
             d->output_id < 0 ? "-1" : NameOf(ops, d->output_id));
}

// The scan opened every PCM the ALSA configuration names and so loaded all
// their plugins (encoders, sound-server clients: about 11 MB resident) for
// good; dropping the cached configuration unloads them. No stream is open
// here, and the next open reads the configuration afresh. Under the address
// sanitizer they stay: the start-up allocations of an unloaded plugin show
// as leaks of an unknown module, which cannot be told from ours.
#if defined(__SANITIZE_ADDRESS__)
#define ZV_KEEP_ALSA_PLUGINS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZV_KEEP_ALSA_PLUGINS 1
#endif
#endif

void ReleaseScanPlugins() {
#ifndef ZV_KEEP_ALSA_PLUGINS
    snd_config_update_free_global();
#endif
}

int PaInitialize(voip_audio_driver_ops* ops, int rate);

void FillOps(voip_audio_driver_ops* ops) {
    ops->initialize = PaInitialize;
    ops->destroy = PaDestroy;
    ops->select_devices = PaSelect;
    ops->selected_devices = PaSelected;
    ops->start = PaStart;
    ops->stop = PaStop;
    ops->output = PaOutput;
    ops->input = PaInput;
    ops->input_level_get = PaInputLevelGet;
    ops->output_level_get = PaOutputLevelGet;
    ops->input_level_set = PaInputLevelSet;
    ops->output_level_set = PaOutputLevelSet;
    ops->play_sound = PaPlaySound;
    ops->stop_sound = PaStopSound;
    ops->mic_boost_get = PaBoostGet;
    ops->mic_boost_set = PaBoostSet;
    ops->priv = nullptr;
}

int PaInitialize(voip_audio_driver_ops* ops, int rate) {
    if (gDriver) PaDestroy(ops);
    ops->entries = nullptr;
    ops->count = 0;
    FillOps(ops);
    if (rate <= 0) return -1;
    zv_fds::CloseOnExecOpened opened;  // the host APIs' and the scan's
    if (gPaInitialised) {
        Pa_Terminate();  // so that the devices are scanned afresh
        gPaInitialised = false;
    }
    const PaError err = Pa_Initialize();
    if (err == paNoError) gPaInitialised = true;
    if (err != paNoError) return err;
    ScanDevices(ops);
    voip_log(VOIP_LOG_INFO, "IAXENGINE: Using Portaudio v19\n");
    gDriver = new PaDriver(rate);
    ops->priv = gDriver;
    ChooseDefaults(ops, gDriver);
    gDriver->core.ResetRings();
    PaStart(ops);
    PaStop(ops);
    ReleaseScanPlugins();
    return 0;
}

}  // namespace

int voip_audio_portaudio_init(voip_audio_driver_ops* d, int sample_rate) {
    return PaInitialize(d, sample_rate);
}
