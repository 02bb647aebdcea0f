// A sound card for tests on machines without one.
//
// VirtualAudio starts a private JACK server with the dummy driver (paced in
// real time, 32000 Hz, 256-frame periods, 2 in / 2 out) under a server name
// of its own, and writes an ALSA configuration in which the default device
// reads its microphone from a raw file and writes its speaker to a WAV file:
//
//   ALSA:default   capture from capture_raw(), playback to playback_wav()
//   ALSA:vcap      the capture side alone (listed only while the file exists)
//   ALSA:vplay     the playback side alone
//   ALSA:vring     playback without a file (a second output, e.g. a ring device)
//   ALSA:vmono     playback without a file, one channel only (any rate)
//   ALSA:jack_in / ALSA:jack_out   the JACK ports themselves (mono, 32000 Hz)
//
// The raw file is 16-bit host-order samples in the format the program opens
// the device with (rate and channel count of its stream: the driver's first
// layout is stereo, so write interleaved pairs); after it ends capture gives
// zeros. The WAV is written by ALSA's file plugin in that same format.
//
// Use in a test that opens audio in its own process (one ctest process per
// test case, so the environment is private):
//
//   zvtest::TempDir dir;
//   zvtest::VirtualAudio va(dir.path());
//   va.WriteCapture(samples, /*channels=*/2);      // before the device opens
//   ASSERT_TRUE(va.Start()) << va.error();
//   va.ApplyToThisProcess();                       // before Pa_Initialize
//   ... run the code under test ...
//   auto wav = zvtest::ReadWav(va.playback_wav()); // once the stream is closed
//
// or for a child process (a second program of a call test):
//
//   zvtest::VirtualAudio a(dirA.path());  // one server per process
//   a.Start();
//   zvtest::RunProcess({prog, args...}, a.Env(), 60);
//
// Stop() (also run by the destructor) ends the server by its PID with
// SIGTERM, which is also how a test makes the device go away; the server
// also gets SIGTERM when the test process dies. Avoid Kill() (SIGKILL): a
// server that dies that way leaves its entry in JACK's machine-wide registry
// of 8 servers. At most 4 servers run at once across all tests (lock files in
// /tmp/zvtest-audio-locks); Start() waits for a free one.
// The same setup is available to shell scripts: tests/engine/audio/virtual_audio.sh.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace zvtest {

class VirtualAudio {
public:
    explicit VirtualAudio(const std::string& dir);
    ~VirtualAudio();
    VirtualAudio(const VirtualAudio&) = delete;
    VirtualAudio& operator=(const VirtualAudio&) = delete;

    // Starts jackd and waits until it answers jack_lsp. JACK allows 8
    // servers per machine: when all are taken (tests run in parallel) this
    // waits for one to end, at most timeout_s in all.
    bool Start(int timeout_s = 60);
    void Stop();
    void Kill();
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }

    const std::string& server_name() const { return server_; }
    const std::string& alsa_config() const { return config_; }
    const std::string& capture_raw() const { return capture_; }
    const std::string& playback_wav() const { return playback_; }

    // Writes the microphone file: mono samples, copied to every channel.
    void WriteCapture(const std::vector<short>& mono, int channels) const;

    // "NAME=value" entries for a child process.
    std::vector<std::string> Env() const;
    // Sets the same variables in this process (before audio is first used).
    void ApplyToThisProcess() const;

private:
    bool StartNamed(const std::string& jack_lsp, std::chrono::steady_clock::time_point deadline);
    bool ReclaimDeadServer(const std::string& jack_lsp,
                           std::chrono::steady_clock::time_point deadline);
    void RecordServer(const std::string& name);  // in the slot's lock file
    bool StopServer();
    std::string dir_, server_, config_, capture_, playback_, log_, error_;
    pid_t pid_ = -1;
    int lock_fd_ = -1;  // holds the server name; jackd inherits it
};

struct Wav {
    bool ok = false;
    int channels = 0;
    int rate = 0;
    std::vector<short> samples;  // interleaved
    // The samples of one channel.
    std::vector<short> Channel(int c) const;
};

// Reads a 16-bit PCM WAV; takes every byte after the data chunk's header, so
// a file whose header sizes were never finished still reads.
Wav ReadWav(const std::string& path);

// Offset of the first place where needle occurs in hay exactly, or -1.
long FindSequence(const std::vector<short>& hay, const std::vector<short>& needle);

}  // namespace zvtest
