// ./run.sh in a checkout of its own, with stand-ins for the set-up, cmake and
// the program: it asks the set-up for the program's packages, configures an
// empty build directory once without the tests, configures again only where
// that is needed, builds the program's target alone and starts it.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Notes each call; a configure writes what a real one leaves behind and
// prints more than its line on iLBC.
const char kCmake[] = R"SH(#!/bin/sh
echo "$*" >> "$ZV_FAKE_DIR/cmake"
case "$1" in
  --build) exit 0 ;;
esac
mkdir -p build/core
touch build/CMakeCache.txt build/build.ninja
echo "-- The C compiler identification is GNU 12.2.0"
echo "-- iLBC: libilbc 3.0.4 (/usr/local/lib)"
echo "-- Configuring done"
)SH";

enum class Build { Empty, Configured, FailedConfigure, IlbcInstalledSince };

struct Case {
    const char* name;
    Build build;
    bool configures;
    std::string configure;  // its arguments, when it configures
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RunScript : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        repo_ = dir_.path() + "/repo";
        bin_ = dir_.path() + "/bin";
        prefix_ = dir_.path() + "/prefix";
        for (const auto& d : {repo_, repo_ + "/scripts", bin_, prefix_, prefix_ + "/lib", prefix_ + "/lib/pkgconfig"})
            mkdir(d.c_str(), 0700);
        Executable(repo_ + "/run.sh", zvtest::ReadFile(zvtest::SourcePath("run.sh")));
        Executable(repo_ + "/scripts/install-deps.sh", "#!/bin/sh\necho \"$*\" > \"$ZV_FAKE_DIR/setup\"\n");
        Executable(bin_ + "/cmake", kCmake);
    }
    void Executable(const std::string& path, const std::string& text) {
        zvtest::WriteFile(path, text);
        chmod(path.c_str(), 0700);
    }
    // The program the script starts: notes its arguments.
    void Program() {
        mkdir((repo_ + "/build").c_str(), 0700);
        mkdir((repo_ + "/build/core").c_str(), 0700);
        Executable(repo_ + "/build/core/zorvelin", "#!/bin/sh\necho \"$*\" > \"$ZV_FAKE_DIR/program\"\n");
    }
    static void Age(const std::string& path, time_t by) {
        struct utimbuf t;
        t.actime = t.modtime = time(nullptr) - by;
        utime(path.c_str(), &t);
    }
    zvtest::TempDir dir_;
    std::string repo_, bin_, prefix_;
};

TEST_P(RunScript, ConfiguresOnceAndBuildsTheProgramAlone) {
    const Case& c = GetParam();
    if (c.build != Build::Empty) {
        mkdir((repo_ + "/build").c_str(), 0700);
        mkdir((repo_ + "/build/core").c_str(), 0700);
        zvtest::WriteFile(repo_ + "/build/CMakeCache.txt", "CMAKE_GENERATOR:INTERNAL=Ninja\n");
        if (c.build != Build::FailedConfigure) zvtest::WriteFile(repo_ + "/build/build.ninja", "");
        if (c.build == Build::IlbcInstalledSince) {
            // Configured an hour ago; libilbc installed since.
            Age(repo_ + "/build/CMakeCache.txt", 3600);
            zvtest::WriteFile(prefix_ + "/lib/pkgconfig/libilbc.pc", "Name: libilbc\n");
        }
    }
    Program();
    const auto r = zvtest::RunProcess({"/bin/bash", repo_ + "/run.sh", "--testnetwork", "two words"},
                                      {"PATH=" + bin_ + ":/usr/bin:/bin", "ZV_FAKE_DIR=" + dir_.path(),
                                       "ZV_ILBC_PREFIX=" + prefix_},
                                      30);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(zvtest::ReadFile(dir_.file("setup")), "run\n");
    const auto calls = Lines(zvtest::ReadFile(dir_.file("cmake")));
    ASSERT_EQ(calls.size(), c.configures ? 2u : 1u) << zvtest::ReadFile(dir_.file("cmake"));
    if (c.configures) {
        EXPECT_EQ(calls[0], c.configure);
        // Of the configure's output, its line on iLBC alone.
        EXPECT_EQ(r.out, "-- iLBC: libilbc 3.0.4 (/usr/local/lib)\n");
    } else {
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(calls.back().rfind("--build build -j", 0), 0u) << calls.back();
    const std::string target = " --target zorvelin";
    EXPECT_TRUE(calls.back().size() > target.size() &&
                calls.back().compare(calls.back().size() - target.size(), target.size(), target) == 0)
        << calls.back();
    EXPECT_EQ(zvtest::ReadFile(dir_.file("program")), "--testnetwork two words\n");
}

INSTANTIATE_TEST_SUITE_P(
    Builds, RunScript,
    ::testing::Values(
        // A new build directory: without the tests.
        Case{"Empty", Build::Empty, true, "-S . -B build -G Ninja -DZV_BUILD_TESTS=OFF"},
        // Configured (by ./run.sh or ./test.sh): cmake --build alone, which configures
        // again by itself where a CMake file changed.
        Case{"Configured", Build::Configured, false, ""},
        // A configure that failed left no build files: again, with what the cache holds.
        Case{"FailedConfigure", Build::FailedConfigure, true, "-S . -B build"},
        // The set-up installed libilbc after the configure: it is looked for again.
        Case{"IlbcInstalledSince", Build::IlbcInstalledSince, true, "-S . -B build"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
