// The file driver of audio mode 2: no devices, no input, output optionally
// appended to a file.
#include "engine/audio/voip_audio_driver.h"

#include <cstdio>
#include <mutex>
#include <string>

namespace {

// Held by output, destroy and the path setter, so a file is never closed or its path swapped in
// the middle of a write.
std::mutex gMutex;
std::string gPath;
// Null until a block arrives with a path set. FileDestroy leaves gPath alone, so a later block
// reopens the same file and appends to it.
FILE* gFile = nullptr;

int FileInit(voip_audio_driver_ops* d, int rate);
int FileDestroy(voip_audio_driver_ops*) {
    std::lock_guard<std::mutex> g(gMutex);
    if (gFile) fclose(gFile);
    gFile = nullptr;
    return 0;
}
int FileSelect(voip_audio_driver_ops*, int, int, int) { return 0; }
int FileSelected(voip_audio_driver_ops*, int* in, int* out, int* ring) {
    *in = *out = *ring = 0;
    return 0;
}
int FileNothing(voip_audio_driver_ops*) { return 0; }
int FileOutput(voip_audio_driver_ops*, short* samples, int count) {
    std::lock_guard<std::mutex> g(gMutex);
    if (gPath.empty() || count <= 0) return 0;
    // A failed open drops this block and still returns 0; the next block tries again.
    if (!gFile) gFile = fopen(gPath.c_str(), "abe");  // e: close-on-exec
    if (gFile) {
        // Raw samples in the machine's byte order, without a header: 160 samples add 320 bytes.
        fwrite(samples, sizeof(short), static_cast<size_t>(count), gFile);
        fflush(gFile);
    }
    return 0;
}
// The buffer stays untouched; the zero count tells the caller there is nothing to read.
int FileInput(voip_audio_driver_ops*, short*, int* count) {
    *count = 0;
    return 0;
}
float FileLevelGet(voip_audio_driver_ops*) { return -1.0f; }
int FileLevelSet(voip_audio_driver_ops*, float) { return -1; }
int FilePlay(voip_sound_record*, int) { return 0; }
int FileStopSound(int) { return 0; }
int FileBoostGet(voip_audio_driver_ops*) { return -1; }
int FileBoostSet(voip_audio_driver_ops*, int) { return -1; }

int FileInit(voip_audio_driver_ops* d, int rate) {
    d->entries = nullptr;
    d->count = 0;
    d->initialize = FileInit;
    d->destroy = FileDestroy;
    d->select_devices = FileSelect;
    d->selected_devices = FileSelected;
    d->start = FileNothing;
    d->stop = FileNothing;
    d->output = FileOutput;
    d->input = FileInput;
    d->input_level_get = FileLevelGet;
    d->output_level_get = FileLevelGet;
    d->input_level_set = FileLevelSet;
    d->output_level_set = FileLevelSet;
    d->play_sound = FilePlay;
    d->stop_sound = FileStopSound;
    d->mic_boost_get = FileBoostGet;
    d->mic_boost_set = FileBoostSet;
    d->priv = nullptr;
    // The table is filled in even when the rate is refused: 16000 gives -1, yet every entry can be
    // called.
    return rate == 8000 ? 0 : -1;
}

}  // namespace

int voip_audio_file_init(voip_audio_driver_ops* d, int sample_rate) {
    return FileInit(d, sample_rate);
}

void voip_audio_file_output_set(const char* path) {
    std::lock_guard<std::mutex> g(gMutex);
    // FileOutput looks at the path only when no file is open, so without this close blocks would
    // keep going to the old file. A null or empty path ends the writing.
    if (gFile) fclose(gFile);
    gFile = nullptr;
    gPath = path ? path : "";
}
