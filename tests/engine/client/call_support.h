// Helpers of the end-to-end call tests and the call bench: two engine_driver
// processes on loopback, their microphones fed from files and their speakers
// written to WAV files by the virtual sound card (VirtualAudio.h), and the
// signal measures that tell whether what came out is what went in.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zvcall {

// Speech from espeak-ng, resampled by sox to mono 16-bit at the rate.
// Empty when either program fails.
std::vector<short> Speech(const std::string& dir, const std::string& name,
                          const std::string& text, int rate);

// A free UDP port on loopback (bound and released; the engine falls back to
// another port when it is taken meanwhile, and says so on its PORT line).
int FreePort();

// A child process with its standard output and error in files, readable
// while it runs.
class Process {
public:
    Process() = default;
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // env entries "NAME=value" are added to (or replace) this process's.
    bool Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
               const std::string& out_path, const std::string& err_path);
    // Waits for the exit; false (and the process is killed) after the time-out.
    bool Wait(double timeout_s);
    void Kill(int sig);
    pid_t pid() const { return pid_; }
    bool exited() const { return exited_; }
    int exit_code() const { return exit_code_; }  // -1 when ended by a signal
    std::string Out() const;
    std::string Err() const;
    // Waits until a line of standard output begins with the prefix; returns
    // the rest of that line, or "\x01" after the time-out or the exit.
    std::string WaitLine(const std::string& prefix, double timeout_s) const;

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int exit_code_ = -1;
    std::string out_, err_;
};

// Lines of text that begin with the prefix.
std::vector<std::string> Lines(const std::string& text, const std::string& prefix);
// How often the text occurs (the engine's "Failed to send voice!" has no
// line end, so some event lines do not begin a line).
size_t Count(const std::string& text, const std::string& needle);
// The integer after "key=" in a line (fallback when absent).
long Field(const std::string& line, const std::string& key, long fallback = -1);

// Where ref sits in out, and how alike they are there.
struct Match {
    long lag = -1;      // out[lag + i] corresponds to ref[i]
    double ncc = 0;     // normalised cross-correlation at that lag, -1..1
};
// Searches lags 0..max_lag (out is expected to lag behind ref).
Match Align(const std::vector<short>& ref, const std::vector<short>& out, long max_lag);
// Normalised cross-correlation of ref against out at a given lag.
double Ncc(const std::vector<short>& ref, const std::vector<short>& out, long lag);
// Fraction of ref's samples that out reproduces within tolerance at the lag.
double CloseFraction(const std::vector<short>& ref, const std::vector<short>& out, long lag,
                     int tolerance);
// Normalised correlation of the short-time energy envelopes (10 ms windows)
// of ref and out at the lag: a codec that keeps the words but not the
// waveform still scores high here.
double EnvelopeCorrelation(const std::vector<short>& ref, const std::vector<short>& out,
                           long lag, int rate);
// For each 200 ms segment of ref that carries speech, the best correlation
// with out within +-search samples of lag (a jitter buffer that drops or
// stretches shifts later segments). Returns the share of segments that
// correlate above min_ncc; *mean gets their mean correlation.
double SegmentsMatched(const std::vector<short>& ref, const std::vector<short>& out, long lag,
                       int rate, long search, double min_ncc, double* mean);
// Like SegmentsMatched, but a segment counts when, at its best lag, at
// least 99 % of its samples equal expected's exactly (a codec round trip).
double SegmentsExact(const std::vector<short>& expected, const std::vector<short>& out, long lag,
                     int rate, long search);
// Share of the energy of x[from, from + n) that lies at hz (Goertzel), 0..1.
double ToneShare(const std::vector<short>& x, size_t from, size_t n, double hz, int rate);
// Root-mean-square of x[from, from + n).
double Rms(const std::vector<short>& x, size_t from, size_t n);

}  // namespace zvcall
