// scripts/install-deps.sh against stand-in apt-get, dpkg-query, sudo and sleep
// on PATH: the wait for the package manager's lock on a localised system, its
// bound (ZV_APT_LOCK_WAIT), a lock this user may not take, and the failures
// that are not the lock; the packages of each mode; and the build of libilbc
// from its source archive where pkg-config finds none.
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The stand-in apt-get prints what apt-get 2.6 (libapt-pkg 6.0) prints, with
// -qq, in each case (taken from the real one: as a user without the right to
// the lock, with the package database bind-mounted read-only, and with the
// lock files held by another process, in a private mount namespace). It
// speaks German (apt's own catalogue) unless it runs in the C locale with
// LANGUAGE unset, as gettext does. $DIR/script holds what each run prints
// (one line of it per run, "ok" for success; the last line repeats).
const char kAptGet[] = R"SH(#!/bin/sh
d=$ZV_FAKE_DIR
n=$(cat "$d/count" 2>/dev/null || echo 0); n=$((n + 1)); echo $n > "$d/count"
echo "LC_ALL=${LC_ALL-} LANGUAGE=${LANGUAGE-unset} $*" >> "$d/calls"
total=$(wc -l < "$d/script")
what=$(sed -n "$(( n < total ? n : total ))p" "$d/script")
english=0
[ "${LC_ALL-}" = C ] && [ -z "${LANGUAGE+set}" ] && english=1
# apt waits for dpkg's locks itself for DPkg::Lock::Timeout seconds, and then names
# no holder; with no wait it names the process.
waits=1
case " $* " in *" DPkg::Lock::Timeout=0 "*) waits=0 ;; esac
case "$what" in
  ok) exit 0 ;;
  lock)
    if [ $english = 1 ]; then
      [ $waits = 1 ] || echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4711 (apt-get)"
      echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?"
    else
      [ $waits = 1 ] || echo "E: Sperre /var/lib/dpkg/lock-frontend konnte nicht erlangt werden. Sie wird von Prozess 4711 (apt-get) gehalten."
      echo "E: Erlangen der Sperre für die Dpkg-Oberfläche (/var/lib/dpkg/lock-frontend) nicht möglich; wird sie von einem anderen Prozess verwendet?"
    fi
    exit 100 ;;
  listslock)
    echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4711 (apt-get)"
    echo "E: Unable to lock directory /var/lib/apt/lists/"
    exit 100 ;;
  heldold)
    # A holder apt cannot name (an open file description lock, another PID namespace).
    echo "E: Could not get lock /var/lib/dpkg/lock - open (11: Resource temporarily unavailable)"
    echo "E: Unable to lock the administration directory (/var/lib/dpkg/), is another process using it?"
    exit 100 ;;
  denied)
    if [ $english = 1 ]; then
      echo "E: Could not open lock file /var/lib/dpkg/lock-frontend - open (13: Permission denied)"
      echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), are you root?"
    else
      echo "E: Sperrdatei /var/lib/dpkg/lock-frontend konnte nicht geöffnet werden. - open (13: Keine Berechtigung)"
      echo "E: Erlangen der Sperre für die Dpkg-Oberfläche (/var/lib/dpkg/lock-frontend) nicht möglich; sind Sie root?"
    fi
    exit 100 ;;
  listsdenied)
    echo "E: Could not open lock file /var/lib/apt/lists/lock - open (13: Permission denied)"
    echo "E: Unable to lock directory /var/lib/apt/lists/"
    exit 100 ;;
  readonly)
    # apt-get update
    echo "W: chown to _apt:root of directory /var/lib/apt/lists/partial failed - SetupAPTPartialDirectory (30: Read-only file system)"
    echo "W: chmod 0700 of directory /var/lib/apt/lists/partial failed - SetupAPTPartialDirectory (30: Read-only file system)"
    if [ $english = 1 ]; then
      echo "W: Not using locking for read only lock file /var/lib/apt/lists/lock"
    else
      echo "W: Es wird keine Sperre für schreibgeschützte Sperrdatei /var/lib/apt/lists/lock verwendet."
    fi
    echo "W: Problem unlinking the file /var/lib/apt/lists/partial/.apt-acquire-privs-test.Hu4t4x - IsAccessibleBySandboxUser (30: Read-only file system)"
    echo "W: Problem unlinking the file /var/lib/apt/lists/partial/deb.debian.org_debian_dists_bookworm_InRelease - PrepareFiles (30: Read-only file system)"
    echo "E: The repository 'http://deb.debian.org/debian bookworm Release' no longer has a Release file."
    exit 100 ;;
  readonlyinstall)
    # apt-get install
    echo "W: Not using locking for read only lock file /var/lib/dpkg/lock-frontend"
    echo "W: Not using locking for read only lock file /var/lib/dpkg/lock"
    echo "W: chown to _apt:root of directory /var/cache/apt/archives/partial failed - SetupAPTPartialDirectory (30: Read-only file system)"
    echo "W: Not using locking for read only lock file /var/cache/apt/archives/lock"
    echo "E: Unable to fetch some archives, maybe run apt-get update or try with --fix-missing?"
    exit 100 ;;
  script)
    echo "Setting up zv-demo (1.0) ..."
    echo "zv-demo: Could not get lock /run/zv-demo.lock, giving up"
    echo "E: Sub-process /usr/bin/dpkg returned an error code (1)"
    exit 100 ;;
  name)
    echo "E: Unable to locate package python3-filelock-unable-to-lock"
    echo "E: Package 'lockdev' has no installation candidate"
    exit 100 ;;
esac
exit 1
)SH";

struct Case {
    const char* name;
    std::string wait;  // ZV_APT_LOCK_WAIT; empty: unset
    std::vector<std::string> runs;
    bool succeeds;
    int aptRuns;                 // -1: not checked
    std::string message;         // on standard error
    std::vector<int> sleeps;     // the waits between tries, unless sleepsVary
    int maxTimeout;              // the largest DPkg::Lock::Timeout handed to apt-get
    bool german = true;          // the system's language; else English
    bool sleepsVary = false;     // the waits depend on the machine's speed
    bool installed = false;      // every package is installed already
    std::string absent = {};     // not on standard error
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FakeTools : public ::testing::Test {
protected:
    void SetUp() override {
        bin_ = dir_.path() + "/bin";
        mkdir(bin_.c_str(), 0700);
        Tool("apt-get", kAptGet);
        Tool("dpkg-query", "#!/bin/sh\nexit 1\n");  // nothing installed
        Tool("debconf-set-selections", "#!/bin/sh\ncat >/dev/null\n");
        Tool("sudo", "#!/bin/sh\nexec \"$@\"\n");
        Tool("sleep", "#!/bin/sh\necho \"$1\" >> \"$ZV_FAKE_DIR/sleeps\"\nexec /bin/sleep 0.05\n");
        // The real pkg-config, searching only pc/ (and what PKG_CONFIG_PATH adds).
        pc_ = dir_.path() + "/pc";
        mkdir(pc_.c_str(), 0700);
    }
    void Tool(const std::string& name, const std::string& text) {
        zvtest::WriteFile(bin_ + "/" + name, text);
        chmod((bin_ + "/" + name).c_str(), 0700);
    }
    // pkg-config then finds a libilbc, so the set-up builds none.
    void LibilbcInstalled() {
        zvtest::WriteFile(pc_ + "/libilbc.pc", "Name: libilbc\nDescription: stand-in\nVersion: 3.0.4\nLibs: -lilbc\n");
    }
    std::vector<std::string> Env(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> env = {"PATH=" + bin_ + ":/usr/bin:/bin", "ZV_FAKE_DIR=" + dir_.path(),
                                        "PKG_CONFIG_LIBDIR=" + pc_, "PKG_CONFIG_PATH=", "ZV_ILBC_SOURCE="};
        env.insert(env.end(), more.begin(), more.end());
        return env;
    }
    std::vector<std::string> Calls() const { return Lines(zvtest::ReadFile(dir_.file("calls"))); }

    zvtest::TempDir dir_;
    std::string bin_, pc_;
};

class InstallDeps : public FakeTools, public ::testing::WithParamInterface<Case> {};

TEST_P(InstallDeps, WaitsForTheLockOnlyAsLongAsAsked) {
    const Case& c = GetParam();
    std::string script;
    for (const auto& r : c.runs) script += r + "\n";
    zvtest::WriteFile(dir_.file("script"), script);
    LibilbcInstalled();
    if (c.installed) {
        Tool("dpkg-query",
             "#!/bin/sh\nfor a in \"$@\"; do case \"$a\" in -*) ;; *) printf '%s\\tinstall ok installed\\n' \"$a\" ;; "
             "esac; done\n");
    }
    // A slow start before the first try (a loaded machine): still no second
    // of the wait is counted as gone.
    Tool("mktemp", "#!/bin/sh\n/bin/sleep 0.4\nexec /bin/mktemp \"$@\"\n");
    std::vector<std::string> env = Env({"ZV_APT_LOCK_WAIT=" + c.wait});
    if (c.german) {
        env.insert(env.end(), {"LANG=de_DE.UTF-8", "LANGUAGE=de", "LC_ALL=", "LC_MESSAGES=de_DE.UTF-8"});
    } else {
        env.insert(env.end(), {"LANG=C.UTF-8", "LC_ALL=C"});
    }
    const auto start = std::chrono::steady_clock::now();
    const auto r = zvtest::RunProcess({"/bin/bash", zvtest::SourcePath("scripts/install-deps.sh")}, env, 30);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_NE(r.signal, SIGKILL) << "still running after 30 s:\n" << r.err;
    EXPECT_EQ(r.exitCode == 0, c.succeeds) << r.exitCode << "\n" << r.out << r.err;
    const auto calls = Calls();
    if (c.aptRuns >= 0) {
        EXPECT_EQ(static_cast<int>(calls.size()), c.aptRuns) << zvtest::ReadFile(dir_.file("calls"));
    }
    if (!c.message.empty()) {
        EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
    }
    if (!c.absent.empty()) {
        EXPECT_FALSE(Contains(r.err, c.absent)) << r.err;
    }
    EXPECT_FALSE(Contains(r.err, "integer expression")) << r.err;
    int maxTimeout = -1;
    for (const auto& call : calls) {
        EXPECT_EQ(call.rfind("LC_ALL=C LANGUAGE=unset ", 0), 0u) << call;
        const size_t at = call.find("DPkg::Lock::Timeout=");
        ASSERT_NE(at, std::string::npos) << call;
        maxTimeout = std::max(maxTimeout, std::stoi(call.substr(at + 20)));
    }
    if (!calls.empty()) {
        EXPECT_EQ(maxTimeout, c.maxTimeout);
    }
    if (!c.sleepsVary) {
        std::vector<int> sleeps;
        for (const auto& s : Lines(zvtest::ReadFile(dir_.file("sleeps")))) sleeps.push_back(std::stoi(s));
        EXPECT_EQ(sleeps, c.sleeps);
    }
    EXPECT_LT(seconds, 20) << "the script took its time";
}

const char kWaiting[] = "The package manager is busy";
const char kBadWait[] = "ZV_APT_LOCK_WAIT must be a whole number of seconds";
const char kRefused[] = "The package manager's lock cannot be taken (this user may not take it); no other program holds it";
const char kReadOnly[] = "(the package database is on a read-only file system)";
const char kWhatToDo[] = "run the set-up as root or as a user who may use sudo";

INSTANTIATE_TEST_SUITE_P(
    Cases, InstallDeps,
    ::testing::Values(
        // A German system: the lock is recognised, waited for, and then the set-up goes on.
        Case{"LocalisedLockHeldTwice", "", {"lock", "lock", "ok"}, true, 4, kWaiting, {10, 10}, 60},
        Case{"ListsLockHeldOnce", "", {"listslock", "ok"}, true, 3, kWaiting, {10}, 60},
        // 0: one try, handed to apt-get as no wait of its own either, and no pause.
        Case{"ZeroDoesNotWait", "0", {"lock"}, false, 1, "not waiting (ZV_APT_LOCK_WAIT=0)", {}, 0},
        // The bound: apt-get's own wait and the pauses never pass what is left of it.
        Case{"ShortWaitGivesUp", "3", {"lock"}, false, -1, "giving up", {}, 3, true, true},
        // The older form of a held lock: apt could open the file, the lock was taken.
        Case{"TemporarilyUnavailableIsHeld", "", {"heldold", "ok"}, true, 3, kWaiting, {10}, 60, false},
        // A lock this user may not take (no right to it, a read-only system) is no
        // program holding it: no wait, even of the default 15 minutes, and what to do.
        // The update, the first to run, cannot open the lists' lock; the install,
        // after an update that went through, is asked whether it is root.
        Case{"PermissionDeniedFailsAtOnce", "", {"listsdenied"}, false, 1, kRefused, {}, 60, true, false, false,
             kWaiting},
        Case{"NotRootFailsAtOnce", "", {"ok", "denied"}, false, 2, kRefused, {}, 60, true, false, false, kWaiting},
        Case{"NotRootInEnglish", "", {"ok", "denied"}, false, 2, kWhatToDo, {}, 60, false, false, false, kWaiting},
        // apt goes on without the lock on a read-only file system, and fails.
        Case{"ReadOnlyFailsAtOnce", "", {"readonly"}, false, 1, kReadOnly, {}, 60, true, false, false, kWaiting},
        Case{"ReadOnlyAtTheInstallFailsAtOnce", "", {"ok", "readonlyinstall"}, false, 2, kReadOnly, {}, 60, true, false,
             false, kWaiting},
        // Everything installed: no package manager, and the wait is not even read.
        Case{"EverythingInstalledMinutesIgnored", "15m", {"lock"}, true, 0, "", {}, 0, true, false, true, kBadWait},
        Case{"EverythingInstalled", "", {"lock"}, true, 0, "", {}, 0, true, false, true},
        // Not whole seconds: refused before anything runs.
        Case{"MinutesRefusedWhileLocked", "15m", {"lock"}, false, 0, kBadWait, {}, 0, false},
        Case{"FractionRefused", "1.5", {"ok"}, false, 0, kBadWait, {}, 0},
        Case{"NegativeRefused", "-5", {"ok"}, false, 0, kBadWait, {}, 0},
        // Failures that only mention a lock are not the package manager's lock.
        Case{"MaintainerScriptSaysLock", "60", {"script"}, false, 1, "", {}, 60},
        Case{"PackageNamedLock", "60", {"name"}, false, 1, "", {}, 60}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The stand-in's lines where the set-up looks for apt's lock messages are
// lines apt prints: each is one of the installed libapt-pkg's (or apt-get's
// own library's) messages, in English or in apt's German catalogue, with the
// text of an errno that apt adds (" - open (13: Permission denied)").
bool Formats(const char* f, const char* t) {
    for (; *f; ++f, ++t) {
        if (*f != '%') {
            if (*f != *t) return false;
            continue;
        }
        const char* c = f + 1;
        while (*c && strchr("0123456789.-+ #lzh", *c)) ++c;  // flags, width, length
        if (*c == 's') {
            for (const char* end = t;; ++end) {
                if (Formats(c + 1, end)) return true;
                if (!*end) return false;
            }
        }
        if (*c == '%') {
            if (*t != '%') return false;
            f = c;
            continue;
        }
        if (!*c || !strchr("diuo", *c) || !isdigit(static_cast<unsigned char>(*t))) return false;
        while (isdigit(static_cast<unsigned char>(t[1]))) ++t;
        f = c;
    }
    return *t == '\0';
}

// The characters of a format that are not conversions: "%s" alone, or
// "%s: %s", would pass any line.
size_t Literal(const std::string& format) {
    size_t n = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%') {
            ++n;
            continue;
        }
        while (i + 1 < format.size() && strchr("0123456789.-+ #lzh", format[i + 1])) ++i;
        ++i;
    }
    return n;
}

// A message without the text of an errno apt adds: " - open (13: Permission denied)".
std::string WithoutErrno(const std::string& message) {
    const size_t dash = message.rfind(" - ");
    if (dash == std::string::npos || message.back() != ')') return message;
    const std::string tail = message.substr(dash + 3);
    const size_t open = tail.find(" ("), colon = tail.find(": ");
    if (open == std::string::npos || open == 0 || colon == std::string::npos || colon < open + 3) return message;
    for (size_t i = 0; i < open; ++i)
        if (!isalpha(static_cast<unsigned char>(tail[i]))) return message;
    for (size_t i = open + 2; i < colon; ++i)
        if (!isdigit(static_cast<unsigned char>(tail[i]))) return message;
    return message.substr(0, dash);
}

std::vector<std::string> Globbed(const std::string& pattern) {
    std::vector<std::string> out;
    glob_t g;
    if (glob(pattern.c_str(), 0, nullptr, &g) == 0)
        for (size_t i = 0; i < g.gl_pathc; ++i) out.push_back(g.gl_pathv[i]);
    globfree(&g);
    return out;
}

// The texts in a library: its runs of printable characters.
void LibraryTexts(const std::string& path, std::vector<std::string>* out) {
    std::string run;
    for (const char ch : zvtest::ReadFile(path)) {
        if (ch >= ' ' && ch <= '~') {
            run += ch;
            continue;
        }
        if (run.size() >= 8) out->push_back(run);
        run.clear();
    }
}

// The translations in a gettext catalogue (.mo).
void CatalogueTexts(const std::string& path, std::vector<std::string>* out) {
    const std::string mo = zvtest::ReadFile(path);
    auto word = [&](size_t at) -> uint32_t {
        uint32_t w = 0;
        if (at + 4 <= mo.size()) memcpy(&w, mo.data() + at, 4);
        return w;
    };
    if (word(0) != 0x950412de) return;
    const uint32_t count = word(8), table = word(16);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t length = word(table + 8 * i), at = word(table + 8 * i + 4);
        if (at + length <= mo.size()) out->push_back(mo.substr(at, length));
    }
}

TEST(AptStandIn, PrintsTheLinesAptPrints) {
    std::vector<std::string> libraries = Globbed("/usr/lib/*/libapt-pkg.so.6.0*");
    if (libraries.empty()) GTEST_SKIP() << "no libapt-pkg 6.0 (apt 2.x) installed to check against";
    for (const auto& l : Globbed("/usr/lib/*/libapt-private.so.0.0*")) libraries.push_back(l);
    std::vector<std::string> messages;
    for (const auto& l : libraries) LibraryTexts(l, &messages);
    const std::vector<std::string> german = Globbed("/usr/share/locale/de/LC_MESSAGES/libapt-pkg*.mo");
    for (const auto& c : german) CatalogueTexts(c, &messages);
    if (german.empty()) std::printf("no German catalogue of libapt-pkg: its German lines are not checked\n");

    zvtest::TempDir dir;
    const std::string aptGet = dir.file("apt-get");
    zvtest::WriteFile(aptGet, kAptGet);
    struct {
        const char* what;
        bool german;
    } runs[] = {{"lock", false}, {"lock", true}, {"listslock", false}, {"heldold", false}, {"denied", false},
                {"denied", true}, {"listsdenied", false}, {"readonly", false}, {"readonly", true},
                {"readonlyinstall", false}};
    for (const auto& run : runs) {
        for (const char* wait : {"0", "60"}) {
            SCOPED_TRACE(std::string(run.what) + (run.german ? " in German" : "") + ", wait " + wait);
            zvtest::WriteFile(dir.file("script"), std::string(run.what) + "\n");
            std::vector<std::string> env = {"PATH=/usr/bin:/bin", "ZV_FAKE_DIR=" + dir.path()};
            env.push_back(run.german ? "LANGUAGE=de" : "LC_ALL=C");
            const auto r = zvtest::RunProcess({"/bin/sh", aptGet, "-o", std::string("DPkg::Lock::Timeout=") + wait,
                                               "install", "-y", "-qq", "hello"},
                                              env, 30);
            EXPECT_EQ(r.exitCode, 100);
            const auto lines = Lines(r.out);
            EXPECT_FALSE(lines.empty());
            for (const auto& line : lines) {
                ASSERT_GT(line.size(), 3u);
                EXPECT_TRUE(line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0) << line;
                const std::string message = WithoutErrno(line.substr(3));
                const bool printed = std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
                    return Literal(m) >= 12 && Formats(m.c_str(), message.c_str());
                });
                EXPECT_TRUE(printed) << "not a message of apt's: " << line;
            }
        }
    }
}

// ./run.sh asks for what building and running the program needs, ./test.sh
// (and no argument) for everything; another argument is refused.
using Modes = FakeTools;

TEST_F(Modes, RunInstallsTheProgramsNeedsAndAllTheTestsToo) {
    zvtest::WriteFile(dir_.file("script"), "ok\n");
    LibilbcInstalled();
    const std::vector<std::string> program = {" qtbase5-dev ", " libqt5webkit5-dev ", " portaudio19-dev ",
                                              " libsecret-1-dev ", " ninja-build ", " ca-certificates "};
    const std::vector<std::string> tests = {" libgtest-dev ", " libbenchmark-dev ", " clang ", " tshark ",
                                            " jackd2 ",       " xvfb ",             " icewm ", " prosody ",
                                            " ejabberd ",     " gnome-keyring ",    " curl ",  " ffmpeg "};
    struct {
        std::vector<std::string> args;
        bool tests;
    } modes[] = {{{"run"}, false}, {{"all"}, true}, {{}, true}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.args.empty() ? "no argument" : m.args[0]);
        unlink(dir_.file("calls").c_str());
        std::vector<std::string> argv = {"/bin/bash", zvtest::SourcePath("scripts/install-deps.sh")};
        argv.insert(argv.end(), m.args.begin(), m.args.end());
        const auto r = zvtest::RunProcess(argv, Env(), 30);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        const auto calls = Calls();
        ASSERT_EQ(calls.size(), 2u) << zvtest::ReadFile(dir_.file("calls"));
        const std::string install = calls[1] + " ";
        EXPECT_TRUE(Contains(install, " install ")) << install;
        for (const auto& p : program) EXPECT_TRUE(Contains(install, p)) << p << " in " << install;
        for (const auto& p : tests) EXPECT_EQ(Contains(install, p), m.tests) << p << " in " << install;
    }
    const auto r = zvtest::RunProcess({"/bin/bash", zvtest::SourcePath("scripts/install-deps.sh"), "tests"}, Env(), 30);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_TRUE(Contains(r.err, "usage:")) << r.err;
}

// libilbc: found by pkg-config, nothing is built; else it is built from the
// archive in ZV_ILBC_SOURCE or beside the checkout, once its SHA-256 is the
// pinned one; without an archive the set-up says so and goes on.
using Libilbc = FakeTools;

const char kNoIlbc[] = "building without iLBC";
const char kBuilding[] = "Building libilbc";

// The set-up as a copy in a checkout of its own, with nothing beside it.
std::string LoneScript(const zvtest::TempDir& dir) {
    const std::string scripts = dir.path() + "/repo/scripts";
    mkdir((dir.path() + "/repo").c_str(), 0700);
    mkdir(scripts.c_str(), 0700);
    zvtest::WriteFile(scripts + "/install-deps.sh", zvtest::ReadFile(zvtest::SourcePath("scripts/install-deps.sh")));
    return scripts + "/install-deps.sh";
}

TEST_F(Libilbc, FoundOrMissingArchiveBuildsNothing) {
    zvtest::WriteFile(dir_.file("script"), "ok\n");
    // No library, no archive: one line, success, and no iLBC step at all.
    auto r = zvtest::RunProcess({"/bin/bash", LoneScript(dir_)}, Env(), 30);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(Count(r.out + r.err, kNoIlbc), 1u) << r.out << r.err;
    EXPECT_FALSE(Contains(r.out + r.err, kBuilding));
    for (const auto& call : Calls()) EXPECT_FALSE(Contains(call, "libabsl-dev")) << call;

    // Installed: not a word about it, even with an archive named.
    LibilbcInstalled();
    r = zvtest::RunProcess({"/bin/bash", LoneScript(dir_)}, Env({"ZV_ILBC_SOURCE=" + dir_.file("nothing-here")}), 30);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(Contains(r.out + r.err, "libilbc")) << r.out << r.err;
    EXPECT_FALSE(Contains(r.out + r.err, "iLBC")) << r.out << r.err;
}

TEST_F(Libilbc, ArchiveThatIsNotThePinnedOneIsRefusedBeforeAnything) {
    zvtest::WriteFile(dir_.file("script"), "ok\n");
    const std::string prefix = dir_.file("prefix");
    struct {
        const char* name;
        std::string archive;
        const char* message;
    } cases[] = {
        {"other bytes", dir_.file("libilbc-3.0.4.tar.gz"), "is not the libilbc 3.0.4 source this project pins"},
        {"no such file", dir_.file("missing.tar.gz"), "which is not a file"},
    };
    // A valid archive, of another content.
    zvtest::RunProcess({"/bin/tar", "-czf", cases[0].archive, "-C", dir_.path(), "pc"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = zvtest::RunProcess({"/bin/bash", zvtest::SourcePath("scripts/install-deps.sh")},
                                          Env({"ZV_ILBC_SOURCE=" + c.archive, "ZV_ILBC_PREFIX=" + prefix}), 30);
        EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
        EXPECT_TRUE(Contains(r.err, c.archive)) << r.err;
        EXPECT_TRUE(Contains(r.err, c.message)) << r.err;
        EXPECT_TRUE(Contains(r.err, "nothing built")) << r.err;
        EXPECT_FALSE(Contains(r.out + r.err, kBuilding));
        EXPECT_TRUE(Calls().empty()) << "the package manager ran";
        EXPECT_FALSE(zvtest::FileExists(prefix));
    }
}

// The real archive, built and installed into a prefix of the test's; a second
// run that finds it there does nothing.
TEST_F(Libilbc, ArchiveIsBuiltOnceAsAStaticPicLibrary) {
    const std::string archive = zvtest::SourcePath("../shared/deps/libilbc-3.0.4.tar.gz");
    if (!zvtest::FileExists(archive)) GTEST_SKIP() << "no libilbc source archive at " << archive;
    zvtest::WriteFile(dir_.file("script"), "ok\n");
    const std::string prefix = dir_.file("prefix");
    auto r = zvtest::RunProcess({"/bin/bash", zvtest::SourcePath("scripts/install-deps.sh")},
                                Env({"ZV_ILBC_SOURCE=" + archive, "ZV_ILBC_PREFIX=" + prefix}), 300);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(Contains(r.out, kBuilding)) << r.out;
    // Its Abseil headers were asked of the package manager with the rest.
    bool absl = false;
    for (const auto& call : Calls()) absl = absl || Contains(call, " libabsl-dev");
    EXPECT_TRUE(absl) << zvtest::ReadFile(dir_.file("calls"));
    EXPECT_TRUE(zvtest::FileExists(prefix + "/include/ilbc.h"));
    EXPECT_FALSE(zvtest::FileExists(prefix + "/lib/libilbc.so"));
    ASSERT_TRUE(zvtest::FileExists(prefix + "/lib/libilbc.a"));
    // Position-independent: the archive links into a shared object.
    const std::string so = dir_.file("probe.so");
    const auto link = zvtest::RunProcess({"/usr/bin/g++", "-shared", "-o", so, "-Wl,--whole-archive",
                                          prefix + "/lib/libilbc.a", "-Wl,--no-whole-archive"});
    EXPECT_EQ(link.exitCode, 0) << link.err;

    const std::string pcdir = prefix + "/lib/pkgconfig";
    ASSERT_TRUE(zvtest::FileExists(pcdir + "/libilbc.pc"));
    r = zvtest::RunProcess({"/bin/bash", zvtest::SourcePath("scripts/install-deps.sh")},
                           Env({"ZV_ILBC_SOURCE=" + archive, "ZV_ILBC_PREFIX=" + prefix, "PKG_CONFIG_PATH=" + pcdir}),
                           60);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_FALSE(Contains(r.out + r.err, "libilbc")) << r.out << r.err;
}

}  // namespace
