/*
 * Gives tests scratch directories, capture of a descriptor's output, tone measurement, file
 * access, child processes with a time limit, and listings of open descriptors. Set-up failures of
 * directories, pipes and forks throw, while a child's own failure comes back as data in its
 * ProcessResult. The descriptor listings build on the rest: one reads this process's links
 * directly, the other runs a child through RunProcess and parses what it prints.
 */
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <ftw.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace zvtest {

namespace {
// A nonzero return from here ends the nftw walk.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}
}  // namespace

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zvtest.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // FTW_DEPTH visits contents before their directory, which could not be removed while still
    // full; FTW_PHYS removes symbolic links themselves instead of following them out of the tree.
    nftw(path_.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

FdCapture::FdCapture(int fd) : fd_(fd) {
    // Text already buffered goes to the old target and stays out of the capture.
    fflush(nullptr);
    if (pipe(pipe_) != 0) throw std::runtime_error("pipe failed");
    saved_ = dup(fd_);
    dup2(pipe_[1], fd_);
    // From here fd_ is this process's only write end, so restoring it in Stop() can end the
    // reader's loop.
    close(pipe_[1]);
    pipe_[1] = -1;
    // Draining in a thread keeps a writer from blocking once the pipe is full.
    thread_ = new std::thread([this] {
        char buf[65536];
        for (;;) {
            ssize_t n = read(pipe_[0], buf, sizeof buf);
            if (n > 0) {
                data_.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                break;
            }
        }
    });
}

// Later calls return the same data. The order matters: restore fd_, join the reader, and only then
// close its descriptor and read data_, which has no lock.
std::string FdCapture::Stop() {
    if (!stopped_) {
        stopped_ = true;
        fflush(nullptr);
        dup2(saved_, fd_);  // closes the pipe's last write end, the reader sees EOF
        close(saved_);
        auto* t = static_cast<std::thread*>(thread_);
        t->join();
        delete t;
        thread_ = nullptr;
        close(pipe_[0]);
    }
    return data_;
}

FdCapture::~FdCapture() { Stop(); }

// Goertzel filter: the recurrence gathers the energy at hz in two state values, and the result is
// scaled to a sine's peak. With a whole number of cycles in n samples, a peak of 1000 gives a
// magnitude of 1000 * n / 2, and so returns 1000. n must be above zero.
double ToneAmplitude(const short* s, size_t n, double hz, int rate) {
    const double w = 2 * M_PI * hz / rate, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double s0 = s[i] + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return 2 * std::sqrt(s1 * s1 + s2 * s2 - c * s1 * s2) / static_cast<double>(n);
}

// A file that can't be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool FileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Starts argv[0] by its path, without a PATH search, and collects both outputs until they close or
// time runs out. The entries of env are added to the inherited environment, replacing variables of
// the same name.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, int timeoutSeconds,
                         const std::string& workingDir) {
    ProcessResult result;
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) throw std::runtime_error("pipe failed");
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(outPipe[1], 1);
        dup2(errPipe[1], 2);
        close(outPipe[0]);
        close(errPipe[0]);
        close(outPipe[1]);
        close(errPipe[1]);
        // putenv keeps the pointer it is given, hence the copy.
        for (const auto& e : env) putenv(strdup(e.c_str()));
        if (!workingDir.empty() && chdir(workingDir.c_str()) != 0) _exit(126);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only when execv fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent.
        _exit(127);
    }
    // While the parent held these write ends, the reads below would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    struct pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    bool killed = false;
    while (open > 0) {
        // Recomputed on each pass, so a child that keeps printing can't extend its time.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        int r = poll(fds, 2, static_cast<int>(left));
        if (r < 0 && errno == EINTR) continue;
        // Both pipes are served together, so a child filling one is not stuck while the parent
        // waits on the other.
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                char buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
                } else {
                    close(fds[i].fd);
                    // poll ignores negative descriptors, so the closed pipe drops out.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    if (killed) result.err += "\n[killed after time-out]\n";
    return result;
}

std::string BinaryPath(const std::string& relative) {
    const char* d = getenv("ZV_BINARY_DIR");
    return std::string(d && *d ? d : ZV_DEFAULT_BINARY_DIR) + "/" + relative;
}

// The environment variable wins over the built-in default; an empty one counts as unset.
std::string SourcePath(const std::string& relative) {
    const char* d = getenv("ZV_SOURCE_DIR");
    return std::string(d && *d ? d : ZV_DEFAULT_SOURCE_DIR) + "/" + relative;
}

// An empty result means the link could not be read, as for a descriptor that isn't open.
std::string DescriptorTarget(int fd) {
    char buf[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::vector<std::pair<int, std::string>> OwnDescriptors() {
    std::vector<std::pair<int, std::string>> out;
    const long max = sysconf(_SC_OPEN_MAX);
    // A limit of 1024 scans 0 to 1023; an unknown limit, or one of 65536 or more, scans 0 to 4095.
    for (int fd = 0; fd < (max > 0 && max < 65536 ? max : 4096); ++fd) {
        const std::string target = DescriptorTarget(fd);
        if (!target.empty()) out.emplace_back(fd, target);
    }
    return out;
}

std::vector<std::pair<int, std::string>> ChildDescriptors() {
    // ls reads the links in the child itself: "... 3 -> socket:[123]".
    const ProcessResult r = RunProcess({"/bin/ls", "-l", "/proc/self/fd/"});
    std::vector<std::pair<int, std::string>> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) {
        const size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) continue;
        // For "... 3 -> socket:[123]" this finds the space before the 3, giving descriptor 3 and
        // target "socket:[123]".
        const size_t space = line.rfind(' ', arrow - 1);
        const std::string fd = line.substr(space + 1, arrow - space - 1);
        out.emplace_back(atoi(fd.c_str()), line.substr(arrow + 4));
    }
    return out;
}

}  // namespace zvtest
