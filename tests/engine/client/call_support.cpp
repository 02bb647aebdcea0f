/*
 * Runs child processes with their output sent to files, and scores how well a recording matches a
 * reference signal. A process goes through Start, then WaitLine polls its output file for a
 * marker, and Wait reaps it and records the exit code. On the signal side, a lag is the index in
 * the recording where the reference's first sample falls. Align finds that lag, and the segment,
 * envelope and closeness measures take it as input. They share Ncc and Rms, which hold no state.
 */
#include "tests/engine/client/call_support.h"

#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace zvcall {

// Synthesises the text to a WAV, then has sox turn it into headerless mono 16-bit samples at the
// wanted rate, which can be copied straight into shorts. An empty vector means one of the tools
// failed.
std::vector<short> Speech(const std::string& dir, const std::string& name,
                          const std::string& text, int rate) {
    const std::string wav = dir + "/" + name + ".wav";
    const std::string raw = dir + "/" + name + ".raw";
    zvtest::ProcessResult r = zvtest::RunProcess({"/usr/bin/espeak-ng", "-w", wav, text}, {}, 30);
    if (r.exitCode != 0) return {};
    r = zvtest::RunProcess({"/usr/bin/sox", wav, "-r", std::to_string(rate), "-c", "1", "-b",
                            "16", "-e", "signed-integer", "-t", "raw", raw},
                           {}, 30);
    if (r.exitCode != 0) return {};
    const std::string data = zvtest::ReadFile(raw);
    std::vector<short> out(data.size() / 2);
    std::memcpy(out.data(), data.data(), out.size() * 2);
    return out;
}

// Binding a UDP socket to port 0 makes the kernel pick a free port, which getsockname reads back.
// The socket is closed before returning, so the port is not reserved and should be used soon.
// Returns -1 on failure.
int FreePort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return -1;
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sin;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) == 0)
        port = ntohs(sin.sin_port);
    close(fd);
    return port;
}

// Waiting after the kill reaps the child, so no zombie is left behind.
Process::~Process() {
    if (pid_ > 0 && !exited_) {
        Kill(SIGKILL);
        Wait(5);
    }
}

bool Process::Start(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& out_path, const std::string& err_path) {
    out_ = out_path;
    err_ = err_path;
    // Built before fork: the child of a threaded parent may only exec.
    std::vector<std::string> all = env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // Compares names up to and including '=', so PATH=/x replaces an inherited PATH= but
        // leaves PATHS= alone. Entries in env must contain '=': without one the compared length
        // becomes 0 and every inherited variable counts as replaced.
        for (const std::string& v : env)
            if (entry.compare(0, v.find('=') + 1, v, 0, v.find('=') + 1) == 0) replaced = true;
        if (!replaced) all.push_back(entry);
    }
    std::vector<char*> envp;
    // These pointers refer into the strings of all, which must not grow or change from here until
    // the exec.
    for (std::string& e : all) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(&a[0]);
    argp.push_back(nullptr);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0 || err < 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
        // Has the kernel kill the child when the thread that called Start ends, so that thread
        // must live as long as the child is needed.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out, 1);
        dup2(err, 2);
        execve(argp[0], argp.data(), envp.data());
        // Reached only when the exec fails. That shows up later as exit code 127, not as false
        // from Start; _exit skips the exit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    close(out);
    close(err);
    exited_ = false;
    return pid_ > 0;
}

// Polls every 20 ms until the child exits. On time-out the child is killed and reaped and the
// result is false, so no running child is left either way.
bool Process::Wait(double timeout_s) {
    if (pid_ <= 0 || exited_) return exited_;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            exited_ = true;
            // A child ended by a signal has no exit status and is recorded as -1, as is one that
            // timed out.
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            exited_ = true;
            exit_code_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The guard matters: a reaped pid may already belong to another process, and kill with a pid of 0
// or -1 signals whole groups of processes.
void Process::Kill(int sig) {
    if (pid_ > 0 && !exited_) kill(pid_, sig);
}

// Read afresh on each call, so this also works while the child is still writing.
std::string Process::Out() const { return zvtest::FileExists(out_) ? zvtest::ReadFile(out_) : ""; }
std::string Process::Err() const { return zvtest::FileExists(err_) ? zvtest::ReadFile(err_) : ""; }

// Returns the rest of the first line that starts with prefix, or "\x01" when the child ends or
// time runs out first. The marker keeps failure distinct from a line with nothing after the
// prefix.
std::string Process::WaitLine(const std::string& prefix, double timeout_s) const {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
    for (;;) {
        const std::vector<std::string> found = Lines(Out(), prefix);
        if (!found.empty()) return found.front().substr(prefix.size());
        siginfo_t info{};
        // WNOWAIT only peeks at the exit, leaving the child for Wait to reap with its status. The
        // zeroed info matters because WNOHANG also returns 0 when nothing has exited.
        const bool gone = waitid(P_PID, static_cast<id_t>(pid_), &info,
                                 WEXITED | WNOHANG | WNOWAIT) == 0 &&
                          info.si_pid == pid_;
        if (exited_ || gone ||
            std::chrono::steady_clock::now() > deadline)
            return "\x01";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::vector<std::string> Lines(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A last line without a newline still counts.
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, prefix.size(), prefix) == 0) out.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

size_t Count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Stepping by one counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

// The key must start the line or follow a space, so looking up port in "rport=5 port=7" gives 7. A
// value that is not a number gives 0, not the fallback.
long Field(const std::string& line, const std::string& key, long fallback) {
    const std::string k = key + "=";
    size_t at = 0;
    while ((at = line.find(k, at)) != std::string::npos) {
        if (at == 0 || line[at - 1] == ' ') return strtol(line.c_str() + at + k.size(), nullptr, 10);
        at += k.size();
    }
    return fallback;
}

// Normalised correlation, from -1 to 1 and blind to gain: {3,4} against {6,8} at lag 0 gives
// 50/sqrt(25*100) = 1. Past the end of out, samples count as zero while ref keeps its full energy,
// so at lag 1 the score falls to 24/sqrt(25*64) = 0.6.
double Ncc(const std::vector<short>& ref, const std::vector<short>& out, long lag) {
    if (lag < 0) return 0;
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        const size_t j = static_cast<size_t>(lag) + i;
        const double x = ref[i];
        const double y = j < out.size() ? out[j] : 0;
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    return (xx > 0 && yy > 0) ? xy / std::sqrt(xx * yy) : 0;
}

namespace {

// Sums each group without dividing, as the scale cancels in the normalised score. Left-over
// samples are dropped: 10 samples at factor 4 give 2.
std::vector<float> Decimate(const std::vector<short>& x, int factor) {
    std::vector<float> out(x.size() / factor);
    for (size_t i = 0; i < out.size(); ++i) {
        float s = 0;
        for (int k = 0; k < factor; ++k) s += x[i * factor + k];
        out[i] = s;
    }
    return out;
}

}  // namespace

Match Align(const std::vector<short>& ref, const std::vector<short>& out, long max_lag) {
    // Coarse search on a 4:1 box-filtered copy, then a fine one around it.
    const int f = 4;
    const std::vector<float> r = Decimate(ref, f), o = Decimate(out, f);
    double rr = 0;
    for (float v : r) rr += static_cast<double>(v) * v;
    long best = 0;
    double bestScore = -2;
    for (long lag = 0; lag <= max_lag / f; ++lag) {
        double xy = 0, yy = 0;
        for (size_t i = 0; i < r.size(); ++i) {
            const size_t j = static_cast<size_t>(lag) + i;
            // Stopping here equals padding with zeros, because rr already covers the whole
            // reference.
            if (j >= o.size()) break;
            xy += static_cast<double>(r[i]) * o[j];
            yy += static_cast<double>(o[j]) * o[j];
        }
        const double score = (rr > 0 && yy > 0) ? xy / std::sqrt(rr * yy) : 0;
        if (score > bestScore) {
            bestScore = score;
            best = lag * f;
        }
    }
    Match m;
    // Two coarse steps each way make up for the 4-sample grid, so the result can exceed max_lag by
    // up to 8.
    for (long lag = std::max(0L, best - 2 * f); lag <= best + 2 * f; ++lag) {
        const double c = Ncc(ref, out, lag);
        if (m.lag < 0 || c > m.ncc) {
            m.ncc = c;
            m.lag = lag;
        }
    }
    return m;
}

// Unlike Ncc this compares actual values, so a change of gain counts against the match. Reference
// samples that fall past the end of out count as misses.
double CloseFraction(const std::vector<short>& ref, const std::vector<short>& out, long lag,
                     int tolerance) {
    if (ref.empty() || lag < 0) return 0;
    size_t close = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        const size_t j = static_cast<size_t>(lag) + i;
        if (j < out.size() && std::abs(ref[i] - out[j]) <= tolerance) ++close;
    }
    return static_cast<double>(close) / ref.size();
}

double EnvelopeCorrelation(const std::vector<short>& ref, const std::vector<short>& out,
                           long lag, int rate) {
    // Windows of 10 ms, 80 samples at 8000 Hz. A rate below 100 would make w zero and the loop
    // endless.
    const size_t w = static_cast<size_t>(rate / 100);
    std::vector<double> a, b;
    for (size_t i = 0; i + w <= ref.size(); i += w) {
        // The log turns a gain into a roughly constant offset, which subtracting the mean removes;
        // adding 1 keeps silence at 0.
        a.push_back(std::log10(1 + Rms(ref, i, w)));
        b.push_back(std::log10(1 + Rms(out, static_cast<size_t>(lag) + i, w)));
    }
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ma += a[i];
        mb += b[i];
    }
    if (a.empty()) return 0;
    ma /= a.size();
    mb /= b.size();
    double xy = 0, xx = 0, yy = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        xy += (a[i] - ma) * (b[i] - mb);
        xx += (a[i] - ma) * (a[i] - ma);
        yy += (b[i] - mb) * (b[i] - mb);
    }
    return (xx > 0 && yy > 0) ? xy / std::sqrt(xx * yy) : 0;
}

// Scores the reference in 200 ms pieces, skipping quiet ones, and returns the share reaching
// min_ncc. Each piece finds its own best lag, so timing may drift by up to search samples: with
// lag 100 and search 40, the piece at 1600 tries 1660 to 1740.
double SegmentsMatched(const std::vector<short>& ref, const std::vector<short>& out, long lag,
                       int rate, long search, double min_ncc, double* mean) {
    const size_t w = static_cast<size_t>(rate / 5);
    size_t segments = 0, good = 0;
    double sum = 0;
    for (size_t at = 0; at + w <= ref.size(); at += w) {
        if (Rms(ref, at, w) < 500) continue;
        const std::vector<short> seg(ref.begin() + static_cast<long>(at),
                                     ref.begin() + static_cast<long>(at + w));
        double best = -1;
        for (long l = lag + static_cast<long>(at) - search; l <= lag + static_cast<long>(at) + search; ++l)
            if (l >= 0) best = std::max(best, Ncc(seg, out, l));
        ++segments;
        sum += best;
        if (best >= min_ncc) ++good;
    }
    if (mean) *mean = segments ? sum / segments : 0;
    return segments ? static_cast<double>(good) / segments : 0;
}

// Ncc only locates each piece; because it ignores gain, a sample-by-sample comparison then
// decides. At 8000 Hz, 1584 of 1600 samples must be identical.
double SegmentsExact(const std::vector<short>& expected, const std::vector<short>& out, long lag,
                     int rate, long search) {
    const size_t w = static_cast<size_t>(rate / 5);
    size_t segments = 0, exact = 0;
    for (size_t at = 0; at + w <= expected.size(); at += w) {
        if (Rms(expected, at, w) < 500) continue;
        const std::vector<short> seg(expected.begin() + static_cast<long>(at),
                                     expected.begin() + static_cast<long>(at + w));
        double best = -2;
        long best_lag = -1;
        for (long l = lag + static_cast<long>(at) - search; l <= lag + static_cast<long>(at) + search; ++l) {
            if (l < 0) continue;
            const double c = Ncc(seg, out, l);
            if (c > best) {
                best = c;
                best_lag = l;
            }
        }
        ++segments;
        if (best_lag >= 0 && CloseFraction(seg, out, best_lag, 0) >= 0.99) ++exact;
    }
    return segments ? static_cast<double>(exact) / segments : 0;
}

// Goertzel's recurrence measures the power at one frequency without a full transform. The factor
// 2/(n*energy) scales it so that a pure tone at hz over whole cycles gives about 1. A range not
// wholly inside x gives 0.
double ToneShare(const std::vector<short>& x, size_t from, size_t n, double hz, int rate) {
    if (from + n > x.size() || n == 0) return 0;
    const double w = 2 * M_PI * hz / rate;
    const double c = 2 * std::cos(w);
    double s1 = 0, s2 = 0, energy = 0;
    for (size_t i = 0; i < n; ++i) {
        const double v = x[from + i];
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
        energy += v * v;
    }
    const double power = s1 * s1 + s2 * s2 - c * s1 * s2;
    return energy > 0 ? 2 * power / (static_cast<double>(n) * energy) : 0;
}

// Divides by the samples actually present, so a window cut off by the end of x is not diluted; one
// starting past the end gives 0.
double Rms(const std::vector<short>& x, size_t from, size_t n) {
    double e = 0;
    size_t k = 0;
    for (size_t i = from; i < from + n && i < x.size(); ++i, ++k) e += static_cast<double>(x[i]) * x[i];
    return k ? std::sqrt(e / k) : 0;
}

}  // namespace zvcall
