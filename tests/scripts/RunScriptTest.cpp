// ./run.sh in a checkout of its own, with stand-ins for the set-up, cmake and
// the program: it asks the set-up for the program's packages, configures an
// empty build directory once without the tests, configures again only where
// that is needed, builds the program's target alone and starts it. Then
// starts one after another with the real cmake on a stand-in project that
// looks for libilbc as the real one does: a package update or a libilbc
// that went away, came back or moved configures once, and then not again.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <functional>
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

enum class Build { Empty, ConfiguredByTheTests, FailedConfigure, IlbcInstalledSince };

struct Case {
    const char* name;
    Build build;
    bool configures;
    std::string configure;  // its arguments, when it configures
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Checkout : public ::testing::Test {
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

class RunScript : public Checkout, public ::testing::WithParamInterface<Case> {};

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
        // Configured by ./test.sh, whose configure left no note of what it found:
        // once more, with what the cache holds (its tests). Configured by ./run.sh:
        // cmake --build alone (Starts below).
        Case{"ConfiguredByTheTests", Build::ConfiguredByTheTests, true, "-S . -B build"},
        // A configure that failed left no build files: again, with what the cache holds.
        Case{"FailedConfigure", Build::FailedConfigure, true, "-S . -B build"},
        // The set-up installed libilbc after the configure: it is looked for again.
        Case{"IlbcInstalledSince", Build::IlbcInstalledSince, true, "-S . -B build"}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The real cmake (its calls noted) on a stand-in project: the iLBC lookup of
// the real one, and a program that says whether it has iLBC, built from the
// library as the real one links it (a library gone from under a build that
// still names it fails the build). The package database is a private one
// (DPKG_ADMINDIR), and pkg-config searches only the test's prefix.
const char kProject[] = R"CM(cmake_minimum_required(VERSION 3.20)
project(zv_run_check NONE)
option(ZV_BUILD_TESTS "" ON)
find_package(PkgConfig REQUIRED)
set(ZV_CI OFF)
include(cmake/Ilbc.cmake)
set(library "")
if(ZV_HAVE_ILBC)
  get_target_property(library PkgConfig::ILBC INTERFACE_LINK_LIBRARIES)
endif()
file(WRITE ${CMAKE_BINARY_DIR}/program.in "#!/bin/sh\necho \"iLBC ${ZV_HAVE_ILBC} (${library}): $*\"\n")
file(CHMOD ${CMAKE_BINARY_DIR}/program.in PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(program ${CMAKE_BINARY_DIR}/core/zorvelin)
add_custom_command(OUTPUT ${program} COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_BINARY_DIR}/program.in ${program}
                   DEPENDS ${CMAKE_BINARY_DIR}/program.in ${library})
add_custom_target(zorvelin DEPENDS ${program})
)CM";

class Starts : public Checkout {
protected:
    void SetUp() override {
        Checkout::SetUp();
        mkdir((repo_ + "/cmake").c_str(), 0700);
        zvtest::WriteFile(repo_ + "/cmake/Ilbc.cmake", zvtest::ReadFile(zvtest::SourcePath("cmake/Ilbc.cmake")));
        zvtest::WriteFile(repo_ + "/CMakeLists.txt", kProject);
        Executable(bin_ + "/cmake", "#!/bin/sh\necho \"$*\" >> \"$ZV_FAKE_DIR/cmake\"\nexec /usr/bin/cmake \"$@\"\n");
        // The set-up builds libilbc into ZV_ILBC_PREFIX where the test has left it a build.
        Executable(repo_ + "/scripts/install-deps.sh",
                   "#!/bin/sh\n[ -d \"$ZV_FAKE_DIR/built\" ] && mv \"$ZV_FAKE_DIR/built\" \"$ZV_ILBC_PREFIX\"\nexit 0\n");
        dpkg_ = dir_.path() + "/dpkg";
        mkdir(dpkg_.c_str(), 0700);
        zvtest::WriteFile(dpkg_ + "/status", "Package: cmake\nStatus: install ok installed\n");
        rmdir(prefix_.c_str());  // as a libilbc install leaves it, or none
    }
    // A libilbc install (a pkg-config file and an empty archive) in dir, for
    // the prefix it names (dir itself unless it is to be moved there).
    static void Libilbc(const std::string& dir, std::string prefix = "") {
        if (prefix.empty()) prefix = dir;
        for (const auto& d : {dir, dir + "/lib", dir + "/lib/pkgconfig"}) mkdir(d.c_str(), 0700);
        zvtest::WriteFile(dir + "/lib/pkgconfig/libilbc.pc",
                          "prefix=" + prefix + "\nlibdir=${prefix}/lib\nName: libilbc\nDescription: stand-in\n"
                          "Version: 3.0.4\nLibs: -L${libdir} -lilbc\n");
        zvtest::WriteFile(dir + "/lib/libilbc.a", "");
    }
    struct Start {
        std::vector<std::string> configures;  // their arguments
        std::string ilbc;                      // the configure's line on iLBC, as ./run.sh shows it
        std::string program;                   // what the program said
        std::string out;
    };
    Start Run(const std::string& pcdir) {
        unlink(dir_.file("cmake").c_str());
        const auto r = zvtest::RunProcess(
            {"/bin/bash", repo_ + "/run.sh", "two words"},
            {"PATH=" + bin_ + ":/usr/bin:/bin", "ZV_FAKE_DIR=" + dir_.path(), "ZV_ILBC_PREFIX=" + prefix_,
             "DPKG_ADMINDIR=" + dpkg_, "PKG_CONFIG_LIBDIR=" + pcdir, "PKG_CONFIG_PATH="},
            60);
        Start s;
        s.out = r.out + r.err;
        EXPECT_EQ(r.exitCode, 0) << s.out;
        for (const auto& call : Lines(zvtest::ReadFile(dir_.file("cmake"))))
            if (call.rfind("--build", 0) != 0) s.configures.push_back(call);
        for (const auto& line : Lines(r.out)) {
            if (line.rfind("-- iLBC: ", 0) == 0) s.ilbc += line;
            if (line.rfind("iLBC ", 0) == 0) s.program += line;
        }
        return s;
    }
    std::string dpkg_;
};

TEST_F(Starts, APackageUpdateConfiguresOnceAndThenNotAgain) {
    const std::string pc = prefix_ + "/lib/pkgconfig";
    Start s = Run(pc);
    EXPECT_EQ(s.configures, std::vector<std::string>{"-S . -B build -G Ninja -DZV_BUILD_TESTS=OFF"}) << s.out;
    EXPECT_EQ(s.program, "iLBC OFF (): two words") << s.out;
    s = Run(pc);
    EXPECT_TRUE(s.configures.empty()) << s.out;
    EXPECT_EQ(s.ilbc, "") << s.out;
    EXPECT_EQ(s.program, "iLBC OFF (): two words") << s.out;

    // A package updated: the next start configures, keeping the cache; the two
    // after it do not.
    zvtest::WriteFile(dpkg_ + "/status", "Package: cmake\nStatus: install ok installed\nVersion: 3.25.1-2\n");
    s = Run(pc);
    EXPECT_EQ(s.configures, std::vector<std::string>{"-S . -B build"}) << s.out;
    for (int later = 2; later <= 3; ++later) {
        SCOPED_TRACE("start " + std::to_string(later) + " after the update");
        s = Run(pc);
        EXPECT_TRUE(s.configures.empty()) << s.out;
        EXPECT_EQ(s.program, "iLBC OFF (): two words") << s.out;
    }
}

TEST_F(Starts, LibilbcGoneBackOrMovedConfiguresAgainAndTheBuildFollows) {
    const std::string moved = dir_.path() + "/moved";
    const std::string found = "-- iLBC: libilbc 3.0.4 (" + prefix_ + "/lib)";
    const std::string with = "iLBC ON (" + prefix_ + "/lib/libilbc.a): two words";
    const std::string without = "iLBC OFF (): two words";
    struct Step {
        const char* what;
        std::function<void()> change;
        std::string pcdir;      // what pkg-config searches
        bool configures;
        std::string ilbc;       // the configure's line, when it configures
        std::string program;
    } steps[] = {
        {"installed", [&] { Libilbc(prefix_); }, prefix_ + "/lib/pkgconfig", true, found, with},
        {"unchanged", [] {}, prefix_ + "/lib/pkgconfig", false, "", with},
        {"removed", [&] { zvtest::RunProcess({"/bin/rm", "-rf", prefix_}); }, prefix_ + "/lib/pkgconfig", true,
         "-- iLBC: libilbc not found (pkg-config libilbc); building without iLBC", without},
        {"still removed", [] {}, prefix_ + "/lib/pkgconfig", false, "", without},
        {"built again by the set-up", [&] { Libilbc(dir_.path() + "/built", prefix_); }, prefix_ + "/lib/pkgconfig",
         true, found, with},
        {"moved", [&] {
             rename(prefix_.c_str(), moved.c_str());
             Libilbc(moved);
         },
         moved + "/lib/pkgconfig", true, "-- iLBC: libilbc 3.0.4 (" + moved + "/lib)",
         "iLBC ON (" + moved + "/lib/libilbc.a): two words"},
        {"moved, unchanged", [] {}, moved + "/lib/pkgconfig", false, "", "iLBC ON (" + moved + "/lib/libilbc.a): two words"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        const Start s = Run(step.pcdir);
        EXPECT_EQ(s.configures.size(), step.configures ? 1u : 0u) << s.out;
        EXPECT_EQ(s.ilbc, step.ilbc) << s.out;
        EXPECT_EQ(s.program, step.program) << s.out;
    }
}

}  // namespace
