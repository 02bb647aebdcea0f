// Small helpers shared by the tests: temporary directories, capture of a file
// descriptor, running a program and reading its output.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace zvtest {

// A fresh directory under $TMPDIR, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Redirects a file descriptor (1 = stdout) into a pipe until Stop(); drains it
// on a thread so large outputs never block the writer.
class FdCapture {
public:
    explicit FdCapture(int fd = 1);
    ~FdCapture();
    std::string Stop();

private:
    int fd_;
    int saved_ = -1;
    int pipe_[2] = {-1, -1};
    std::string data_;
    void* thread_ = nullptr;
    bool stopped_ = false;
};

// Runs f with standard output captured; returns what it printed.
template <typename F>
std::string CaptureStdout(F f) {
    FdCapture cap(1);
    f();
    return cap.Stop();
}

// Amplitude of the component at hz in the samples (Goertzel).
double ToneAmplitude(const short* samples, size_t n, double hz, int rate);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool FileExists(const std::string& path);

struct ProcessResult {
    int exitCode = -1;     // exit status, or -1 when killed by a signal
    int signal = 0;        // the signal that ended it, 0 when it exited
    std::string out;       // standard output
    std::string err;       // standard error
};

// Runs argv[0] with the arguments, extra environment entries "NAME=value" added,
// and waits at most timeoutSeconds (then kills it with SIGKILL).
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env = {},
                         int timeoutSeconds = 30,
                         const std::string& workingDir = "");

// What descriptor fd of this process refers to ("socket:[123]", a path).
std::string DescriptorTarget(int fd);
// The descriptors of this process: number and target.
std::vector<std::pair<int, std::string>> OwnDescriptors();
// The descriptors of a program started by this process (fork and exec, as
// the softphone starts one), as OwnDescriptors gives them: one it inherited
// has the same number and target as here.
std::vector<std::pair<int, std::string>> ChildDescriptors();

// Path of a built program in the build tree (ZV_BINARY_DIR overrides it).
std::string BinaryPath(const std::string& relative);
// Path of a file in the source tree (ZV_SOURCE_DIR overrides it).
std::string SourcePath(const std::string& relative);

}  // namespace zvtest
