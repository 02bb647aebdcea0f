/*
 * Checks how SettingsStores finds, opens and protects its files, and how the SettingsKeys readers
 * turn stored text into values. The fixture gives a test a temporary program folder, user home and
 * log; the usual path is to write appBoot.conf, build a SettingsStores, call ReadBootConfig, and
 * only then open the main store or the registry. Results are judged from outside as well, through
 * folder listings, permission bits, raw file text and log lines. Qt's settings paths, the
 * environment, the logger and the application proxy are process-wide, so tests set what they
 * depend on before using it.
 */
#include "core/app/MyException.h"
#include "core/app/SettingsKeys.h"
#include "core/app/SettingsStores.h"
#include "core/services/Logger.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QNetworkProxy>
#include <QSettings>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

using zvtest::FileExists;
using zvtest::ReadFile;
using zvtest::TempDir;
using zvtest::WriteFile;
namespace K = SettingsKeys;

namespace {

// Uses lstat, so a symbolic link reports its own bits and not those of its target. The failure
// value 0xFFFF lies above the largest masked result, 0777, so a missing file can never match an
// expected mode.
unsigned Mode(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 0777;
}

// A symbolic link to a folder counts as no folder here, which also keeps ListTree from following
// links out of the tree or round in a circle.
bool IsDir(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Every path below dir (files and folders), relative to it.
void ListTree(const std::string& dir, const std::string& prefix, std::vector<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    // A folder that cannot be opened adds nothing, so a missing folder and an empty one give the
    // same listing.
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        // The entry goes in before its children, with the prefix growing at each level: a file b
        // in folder a yields "a" and then "a/b".
        out.push_back(prefix + n);
        if (IsDir(dir + "/" + n)) ListTree(dir + "/" + n, prefix + n + "/", out);
    }
    closedir(d);
}
std::vector<std::string> Tree(const std::string& dir) {
    std::vector<std::string> out;
    ListTree(dir, "", out);
    // readdir promises no order, so the list is sorted before tests compare it with a literal one.
    // The order is by byte: "Zorvelin.conf" comes before "appBoot.conf" because capitals sort
    // before small letters.
    std::sort(out.begin(), out.end());
    return out;
}

std::string SelfPath() {
    char buf[PATH_MAX];
    // readlink writes no terminating null, so the string is built from the returned length. An
    // error gives an empty path.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// A program folder and a user home, both temporary; the per-user stores of Qt
// are pointed into the home.
class SettingsStoresTest : public ::testing::Test {
protected:
    // The .config folder is deliberately not created: an empty listing of home then proves that
    // nothing was written for the user, not even a folder.
    void SetUp() override {
        prog = root.file("prog");
        home = root.file("home");
        config = home + "/.config";
        mkdir(prog.c_str(), 0755);
        mkdir(home.c_str(), 0755);
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        // Qt reads XDG_CONFIG_HOME once per process; each test has its own.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QString::fromStdString(config));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(config));
        logPath = root.file("test.log");
        // The log lies beside prog and home, not inside them, so it does not show up in the
        // listings that tests take of those two folders.
        Logger::Instance().Open(logPath.c_str(), 1000000);
    }
    // Moves the process-wide logger off this test's log. GoogleTest calls this before it destroys
    // the fixture, so root is still there to hold the new file.
    void TearDown() override { Logger::Instance().Open(root.file("closing.log").c_str(), 1000000); }

    void Boot(const char* content) { WriteFile(prog + "/appBoot.conf", content); }
    QString Prog() const { return QString::fromStdString(prog); }

    // GoogleTest builds a new fixture object for each test, so no test sees files left in
    // another's root.
    TempDir root;
    std::string prog, home, config, logPath;
};

// ------------------------------------------------------------ appBoot.conf

TEST_F(SettingsStoresTest, BootConfigGivesTheInstallKind) {
    const struct { const char* content; bool portable; } cases[] = {
        {"IsPortableInstall=true\n", true},
        {"IsPortableInstall=1\n", true},
        {"[General]\nIsPortableInstall=true\n", true},
        {"IsPortableInstall=false\n", false},
        {"IsPortableInstall=0\n", false},
        {"IsPortableInstall=\n", false},  // present but empty: a normal install
    };
    for (const auto& c : cases) {
        Boot(c.content);
        // A new object for each row, so the install kind read for one row cannot carry over to the
        // next.
        SettingsStores stores(Prog());
        stores.ReadBootConfig();
        EXPECT_EQ(stores.IsPortable(), c.portable) << c.content;
    }
}

// The cases share one program folder and run in order. The folder case has to stay last, because
// once a folder holds the name appBoot.conf, Boot can no longer write a file there.
TEST_F(SettingsStoresTest, BootConfigWithoutTheKeyStopsTheStart) {
    const std::string message =
        "SoftphoneStartup: Could not find application startup configuration, application cannot start";
    std::vector<std::function<void()>> setups = {
        [&] { unlink((prog + "/appBoot.conf").c_str()); },
        [&] { Boot("Other=1\n"); },
        [&] { Boot("[Prefs]\nIsPortableInstall=true\n"); },  // in another group
        [&] { Boot(std::string("\x00\xff[[[=\n\x01", 8).c_str()); },
        [&] {  // a folder where the file should be
            // The file left by the previous case must go first, or mkdir would fail with EEXIST
            // and the old file would be tested again.
            unlink((prog + "/appBoot.conf").c_str());
            mkdir((prog + "/appBoot.conf").c_str(), 0755);
        },
    };
    for (size_t i = 0; i < setups.size(); ++i) {
        setups[i]();
        SettingsStores stores(Prog());
        try {
            stores.ReadBootConfig();
            // ADD_FAILURE records the failure without leaving the test, so the remaining cases
            // still run; the index tells which one started.
            ADD_FAILURE() << "case " << i << " started";
        } catch (const MyException& e) {
            EXPECT_EQ(e.what(), message) << i;
        }
    }
}

// ------------------------------------------------------------ install kinds

TEST_F(SettingsStoresTest, PortableInstallWritesOnlyBesideTheProgram) {
    Boot("IsPortableInstall=true\n");
    SettingsStores stores(Prog());
    stores.ReadBootConfig();
    ASSERT_TRUE(stores.IsPortable());

    QSettings* s = stores.OpenSettings();
    s->setValue(QLatin1String(K::kAccountUsername), QStringLiteral("alice"));
    SettingsStores::CloseSettings(s);
    // CloseSettings takes the pointer by reference and clears it, so a caller is not left holding
    // a closed store.
    EXPECT_EQ(s, nullptr);
    stores.SetAppProfileRootDir();
    QSettings* reg = stores.OpenAppRegistry();
    ASSERT_NE(reg, nullptr);
    // Values are written only between LockAppRegistry and UnlockAppRegistry; the unlock clears the
    // caller's pointer, as closing the main store does.
    reg = stores.LockAppRegistry();
    reg->setValue(QStringLiteral("page/value"), 42);
    stores.UnlockAppRegistry(reg);
    EXPECT_EQ(reg, nullptr);
    // The registry is closed before its file is inspected, so the text searched below is the final
    // one.
    stores.CloseAppRegistry();

    EXPECT_EQ(stores.AppDataDir().absolutePath().toStdString(), prog + "/AppProfileDir");
    // Comparing the whole listing, instead of asking for single files, also catches an unexpected
    // extra, such as a leftover lock or temporary file.
    EXPECT_EQ(Tree(prog), (std::vector<std::string>{"AppProfileDir", "AppRegistry.conf", "Zorvelin.conf",
                                                   "appBoot.conf"}));
    EXPECT_EQ(Tree(home), std::vector<std::string>{});
    EXPECT_NE(ReadFile(prog + "/Zorvelin.conf").find("alice"), std::string::npos);
    EXPECT_NE(ReadFile(prog + "/AppRegistry.conf").find("value=42"), std::string::npos);
    EXPECT_EQ(Mode(prog + "/Zorvelin.conf"), 0600u);
    EXPECT_EQ(Mode(prog + "/AppRegistry.conf"), 0600u);
    EXPECT_EQ(Mode(prog + "/AppProfileDir"), 0700u);
}

TEST_F(SettingsStoresTest, NormalInstallUsesTheUsersConfigFolder) {
    Boot("IsPortableInstall=false\n");
    SettingsStores stores(Prog());
    stores.ReadBootConfig();
    const std::string profile = config + "/Zorvelin/Zorvelin";
    EXPECT_EQ(stores.MainStorePath().toStdString(), config + "/Zorvelin/Zorvelin.conf");

    // In a normal install the registry lies inside the profile folder, so this call has to come
    // before OpenAppRegistry below.
    stores.SetAppProfileRootDir();
    EXPECT_EQ(stores.AppDataDir().absolutePath().toStdString(), profile);
    EXPECT_TRUE(IsDir(profile));
    EXPECT_EQ(Mode(profile), 0700u);
    // The probe file that names the folder is never created.
    EXPECT_FALSE(FileExists(config + "/Zorvelin/test.ini"));

    QSettings* s = stores.OpenSettings();
    s->setValue(QLatin1String(K::kAccountUsername), QStringLiteral("bob"));
    SettingsStores::CloseSettings(s);
    EXPECT_EQ(Mode(config + "/Zorvelin/Zorvelin.conf"), 0600u);
    EXPECT_NE(ReadFile(config + "/Zorvelin/Zorvelin.conf").find("bob"), std::string::npos);

    stores.OpenAppRegistry();
    QSettings* reg = stores.LockAppRegistry();
    reg->setValue(QStringLiteral("k/v"), QStringLiteral("x"));
    stores.UnlockAppRegistry(reg);
    stores.CloseAppRegistry();
    EXPECT_EQ(Mode(profile + "/AppRegistry.conf"), 0600u);
    // The counterpart of the portable test: the program folder still holds nothing but the boot
    // file written by the test.
    EXPECT_EQ(Tree(prog), std::vector<std::string>{"appBoot.conf"});

    // The first start logs the creation, a later one does not.
    std::string log = ReadFile(logPath);
    const std::string line = "Creating app profile dir '" + profile + "'";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // A second object on the same folders stands for a later start of the program, when the
    // profile folder already exists.
    SettingsStores again(Prog());
    again.ReadBootConfig();
    again.SetAppProfileRootDir();
    log = ReadFile(logPath);
    // The first and the last match are at the same place only if the line occurs once. Were it
    // missing, both would be npos and equal, which the check before the second start rules out.
    EXPECT_EQ(log.find(line), log.rfind(line));
}

// Qt takes the per-user folder from XDG_CONFIG_HOME when it first needs it, so
// this runs in a fresh process.
TEST(SettingsStoresXdgChild, PathsFollowXdgConfigHome) {
    // The variable is set only by the parent test. In an ordinary run of the whole suite this test
    // skips itself, because Qt may already have fixed its paths in that process.
    const char* xdg = getenv("ZV_XDG_CHILD");
    if (!xdg) GTEST_SKIP() << "runs only inside SettingsStoresXdg.FreshProcess";
    // The path goes through xdg and back out, so it resolves only if the xdg folder exists; the
    // parent creates it before starting the child.
    const std::string prog = std::string(xdg) + "/../prog";
    SettingsStores stores(QString::fromStdString(prog));
    stores.ReadBootConfig();
    stores.SetAppProfileRootDir();
    EXPECT_EQ(stores.MainStorePath().toStdString(), std::string(xdg) + "/Zorvelin/Zorvelin.conf");
    EXPECT_EQ(stores.AppDataDir().absolutePath().toStdString(), std::string(xdg) + "/Zorvelin/Zorvelin");
}

// Uses plain TEST and not the fixture: the fixture's SetUp calls QSettings::setPath, which would
// override the XDG_CONFIG_HOME lookup that the child is there to check.
TEST(SettingsStoresXdg, FreshProcess) {
    TempDir root;
    const std::string xdg = root.file("xdg");
    mkdir(xdg.c_str(), 0755);
    mkdir(root.file("prog").c_str(), 0755);
    WriteFile(root.file("prog/appBoot.conf"), "IsPortableInstall=false\n");
    zvtest::ProcessResult r =
        zvtest::RunProcess({SelfPath(), "--gtest_filter=SettingsStoresXdgChild.*"},
                           {"ZV_XDG_CHILD=" + xdg, "XDG_CONFIG_HOME=" + xdg, "HOME=" + root.file("home")}, 60);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The exit code alone is not enough: GoogleTest also returns 0 when the filter matches nothing
    // or the test is skipped. One passed test in the output shows that the checks really ran.
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
    // Seen from the parent, this confirms that the child created the folder on disk and did not
    // merely report the path.
    EXPECT_TRUE(IsDir(xdg + "/Zorvelin/Zorvelin"));
}

TEST_F(SettingsStoresTest, ReadingTheMainStoreLeavesNoFileBehind) {
    for (bool portable : {true, false}) {
        Boot(portable ? "IsPortableInstall=1\n" : "IsPortableInstall=0\n");
        SettingsStores stores(Prog());
        stores.ReadBootConfig();
        // With no store file the answer comes from the key's default, which is on. The nCalls read
        // below likewise yields its default of 1.
        EXPECT_TRUE(stores.IsPasswordStoringEnabled());
        QSettings* s = stores.OpenSettings();
        EXPECT_EQ(K::ReadInt(*s, K::kNCalls), 1);
        SettingsStores::CloseSettings(s);
        EXPECT_FALSE(FileExists(stores.MainStorePath().toStdString())) << portable;
    }
    // Covers the normal-install round as well: reading must not create even the .config folder.
    EXPECT_EQ(Tree(home), std::vector<std::string>{});
}

TEST_F(SettingsStoresTest, LooserExistingStoreIsMadePrivate) {
    Boot("IsPortableInstall=1\n");
    WriteFile(prog + "/Zorvelin.conf", "[Accounts]\nDefault\\Username=carol\n");
    // Sets the loose mode explicitly, so the starting point does not depend on the umask of
    // whoever runs the tests.
    chmod((prog + "/Zorvelin.conf").c_str(), 0644);
    SettingsStores stores(Prog());
    stores.ReadBootConfig();
    QSettings* s = stores.OpenSettings();
    EXPECT_EQ(K::ReadText(*s, K::kAccountUsername), QStringLiteral("carol"));
    s->setValue(QLatin1String(K::kAccountUsername), QStringLiteral("dave"));
    SettingsStores::CloseSettings(s);
    // Checked after a write and a close, so the private mode has to hold for the file as rewritten
    // and not just at opening.
    EXPECT_EQ(Mode(prog + "/Zorvelin.conf"), 0600u);
}

TEST_F(SettingsStoresTest, ProfileFolderThatCannotBeMadeStopsTheStart) {
    // The per-user folder lies below a plain file: every mkdir gives ENOTDIR.
    WriteFile(root.file("blocker"), "x");
    const std::string bad = root.file("blocker") + "/.config";
    // Replaces the path chosen in SetUp. The change is process-wide, but the next fixture test
    // sets its own path again.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QString::fromStdString(bad));
    Boot("IsPortableInstall=false\n");
    SettingsStores stores(Prog());
    stores.ReadBootConfig();
    try {
        stores.SetAppProfileRootDir();
        // FAIL returns from the test at once, so the portable half below runs only if the first
        // half threw.
        FAIL() << "created";
    } catch (const DerivedException<MyException>& e) {
        EXPECT_EQ(std::string(e.what()),
                  "SetAppProfileRootDir: Cannot create apllication profile dir " + bad + "/Zorvelin/Zorvelin");
    }

    // The same for a portable install whose program folder is a file.
    WriteFile(root.file("progfile"), "x");
    SettingsStores portable(QString::fromStdString(root.file("progfile")));
    // The kind is set directly because no appBoot.conf can exist below a plain file, so
    // ReadBootConfig could not supply it.
    portable.SetPortable(true);
    EXPECT_THROW(portable.SetAppProfileRootDir(), DerivedException<MyException>);
}

TEST_F(SettingsStoresTest, RegistryThatCannotBeOpenedIsAnError) {
    Boot("IsPortableInstall=true\n");
    // A folder under the registry's name blocks opening whoever runs the test; removing permission
    // bits would not stop root.
    mkdir((prog + "/AppRegistry.conf").c_str(), 0755);
    SettingsStores stores(Prog());
    stores.ReadBootConfig();
    try {
        stores.OpenAppRegistry();
        FAIL() << "opened";
    } catch (const MyException& e) {
        EXPECT_STREQ(e.what(), "Init: Error opening application registry");
    }
    // A normal install has no registry before it has a profile folder.
    SettingsStores normal(Prog());
    // Neither ReadBootConfig nor SetAppProfileRootDir has run on this object, so no profile folder
    // is known yet.
    EXPECT_THROW(normal.OpenAppRegistry(), MyException);
}

TEST_F(SettingsStoresTest, RegistryUseIsSerialisedByItsMutex) {
    Boot("IsPortableInstall=true\n");
    SettingsStores stores(Prog());
    stores.ReadBootConfig();
    stores.OpenAppRegistry();

    const int kThreads = 8;
    const int kRounds = 150;
    // The threads only count problems; the main thread judges the totals after the joins.
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value, since the loop changes t while the threads run.
        // The rest is captured by reference and outlives them because of the joins.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                QSettings* reg = stores.LockAppRegistry();
                // fetch_add returns the count before the addition, so anything but 0 means that
                // another thread is between its lock and unlock.
                if (inside.fetch_add(1) != 0) overlaps++;
                const QString key = QStringLiteral("thread%1/value").arg(t);
                const int before = reg->value(key, -1).toInt();
                // Round 0 expects -1, the fallback passed to value(); round 5 expects the 4
                // written in round 4. Any other number means a write was lost or mixed up.
                if (before != i - 1) overlaps++;  // each thread sees its own last write
                reg->setValue(key, i);
                // All threads write this one key, so they compete for the same entry as well as
                // for their own.
                reg->setValue(QStringLiteral("shared/last"), t);
                // Must come before the unlock: otherwise the next thread could enter while the
                // count is still 1 and report an overlap that never happened.
                inside.fetch_sub(1);
                stores.UnlockAppRegistry(reg);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(overlaps.load(), 0);
    stores.CloseAppRegistry();

    QSettings check(QString::fromStdString(prog + "/AppRegistry.conf"), QSettings::IniFormat);
    for (int t = 0; t < kThreads; ++t) {
        // The last round writes 149, so each of the 8 threads must have left that number under its
        // own key.
        EXPECT_EQ(check.value(QStringLiteral("thread%1/value").arg(t)).toInt(), kRounds - 1);
    }
}

// ------------------------------------------------------------ keys

TEST_F(SettingsStoresTest, AbsentKeysReadTheirDefaults) {
    Boot("IsPortableInstall=true\n");
    SettingsStores stores(Prog());
    stores.ReadBootConfig();
    QSettings* s = stores.OpenSettings();
    // Keys are spelled out instead of taken from the constants, so the table does not follow a
    // changed constant silently. Some keys, such as /Prefs/FadeGUI, appear here and among the
    // bools, because both readers must agree on the default: 0 and false.
    const struct { const char* key; int value; } ints[] = {
        {"nCalls", 1}, {"/Prefs/IAXReregisterPeriod", 300}, {"/Prefs/IAXRegisterTimeout", 310},
        {"/Prefs/AudioSamplerate", 16000}, {"/Prefs/UseJitterbuffer", 0}, {"/Prefs/EnableNativeWindowMgr", 1},
        {"/Prefs/Proxy/HTTPSProxyPort", 0}, {"/Prefs/PasswordStoringEnabled", 1},
        {"/Prefs/AutoLoginOnAppStart", 1}, {"/Prefs/StickyToleranceX", -1}, {"/Prefs/StickyToleranceY", -1},
        {"/Codecs/Preferred", 512}, {"/Codecs/SpeexTune/SPXBitrate", 22000},
        {"/Codecs/SpeexTune/SPXABR", 20000}, {"/Codecs/SpeexTune/SPXComplexity", 3},
        {"/GUIState/WindowWidth", -1}, {"/GUIState/WindowHeight", -1}, {"/GUIState/ChatWindowPosX", -1},
        {"/GUIState/ChatWindowPosY", -1}, {"/GUIState/ChatWindowWidth", -1},
        {"/GUIState/ChatWindowHeight", -1}, {"/Prefs/FadeGUI", 0},
    };
    for (const auto& c : ints) EXPECT_EQ(K::ReadInt(*s, c.key), c.value) << c.key;
    const struct { const char* key; bool value; } bools[] = {
        {"/Prefs/AllowMultiInstance", false}, {"/Prefs/ShowSplashScreen", true}, {"/Prefs/FadeGUI", false},
        {"/Prefs/ProxyAutodetect", true}, {"/Prefs/PasswordStoringEnabled", true},
        {"/Prefs/AutoLoginOnAppStart", true}, {"/Prefs/RingOnSpeaker", false}, {"/Prefs/AGC", false},
        {"/Prefs/AAGC", false}, {"/Prefs/CN", true}, {"/Prefs/NoiseReduce", false}, {"/Prefs/EchoCancel", true},
        {"/Codecs/AllowuLaw", false}, {"/Codecs/AllowaLaw", false}, {"/Codecs/AllowGSM", false},
        {"/Codecs/AllowSpeex", true}, {"/Codecs/AllowiLBC", false}, {"/Codecs/SpeexTune/SPXTune", true},
        {"/Codecs/SpeexTune/SPXEnhance", true}, {"/Codecs/SpeexTune/SPXVBR", true},
        {"/GUIState/IsVisible", true}, {"/Prefs/EnableNativeWindowMgr", true},
    };
    for (const auto& c : bools) EXPECT_EQ(K::ReadBool(*s, c.key), c.value) << c.key;
    EXPECT_DOUBLE_EQ(K::ReadDouble(*s, "/Codecs/SpeexTune/SPXQuality"), 3.0);
    for (const char* key : {"/Prefs/Proxy/HTTPSProxyHost", "Prefs/Input Device", "Prefs/Output Device",
                            "Prefs/Ring Device", "/Accounts/Default/Username", "/Accounts/Default/Password",
                            "UpdateUrl"}) {
        EXPECT_TRUE(K::ReadText(*s, key).isEmpty()) << key;
    }
    // The account code writes the host where the value read is null: an
    // absent key must read as an empty, not a null, text.
    EXPECT_FALSE(K::Read(*s, "/Accounts/Default/Host").isNull());
    // Window positions have no fixed default: their reader computes one.
    EXPECT_FALSE(K::Read(*s, "/GUIState/WindowPosX").isValid());
    // Keys with and without the leading slash must find the same table entry, not just equal ones,
    // as the returned pointers are compared.
    EXPECT_EQ(K::FindKey(QStringLiteral("Prefs/AudioSamplerate")), K::FindKey(QStringLiteral("/Prefs/AudioSamplerate")));
    EXPECT_EQ(K::FindKey(QStringLiteral("/Prefs/NoSuchKey")), nullptr);
    SettingsStores::CloseSettings(s);
}

// Shows that a default applies only to an absent key. A value that is present but malformed
// converts to zero or false: AudioSamplerate=abc reads 0, not its default of 16000.
TEST_F(SettingsStoresTest, HandWrittenValuesAndTheirConversions) {
    Boot("IsPortableInstall=true\n");
    WriteFile(prog + "/Zorvelin.conf",
              "nCalls=3\n"
              "[Prefs]\n"
              "AudioSamplerate=abc\n"
              "PasswordStoringEnabled=0\n"
              "AutoLoginOnAppStart=abc\n"
              "Input%20Device=Mic \"USB\"\n"
              "Proxy\\HTTPSProxyPort=8080x\n"
              "[Codecs]\n"
              "SpeexTune\\SPXQuality=4.5\n");
    SettingsStores stores(Prog());
    stores.ReadBootConfig();
    QSettings* s = stores.OpenSettings();
    EXPECT_EQ(K::ReadInt(*s, K::kNCalls), 3);
    EXPECT_EQ(K::ReadInt(*s, K::kAudioSamplerate), 0);          // text that is no number
    EXPECT_FALSE(K::ReadBool(*s, K::kPasswordStoringEnabled));
    EXPECT_FALSE(K::ReadBool(*s, K::kAutoLoginOnAppStart));     // non-zero-int key: "abc" is 0
    // The file escapes the space in the key as %20, and Qt's INI parser strips the quotation marks
    // inside the value.
    EXPECT_EQ(K::ReadText(*s, K::kInputDevice), QStringLiteral("Mic USB"));
    // The whole text has to be a number: "8080x" gives 0, not 8080.
    EXPECT_EQ(K::ReadInt(*s, K::kProxyPort), 0);
    EXPECT_DOUBLE_EQ(K::ReadDouble(*s, K::kSPXQuality), 4.5);
    SettingsStores::CloseSettings(s);
    EXPECT_FALSE(stores.IsPasswordStoringEnabled());
}

// No value is checked. The test passes if each content can be loaded, read in every way and closed
// without a crash or an exception.
TEST_F(SettingsStoresTest, HostileStoreContentDoesNotCrash) {
    Boot("IsPortableInstall=true\n");
    // The fixed seed produces the same junk on each run, so a failure can be repeated.
    std::mt19937 rng(2103);
    std::vector<std::string> contents = {
        "[", "[Prefs", "[]\n=\n==\n", "[Prefs]\nAudioSamplerate=@Variant(\\0\\0\\0\\x7f\\xff\\xff)\n",
        "[Prefs]\nAudioSamplerate=@Variant(\\0\\0\\0\\x2\\0\\0\\0\\x1)\nCN=@ByteArray(\n",
        "[Prefs]\nProxy\\HTTPSProxyHost=@Rect(1 2 3)\nAGC=@Point(\n",
        std::string("[Prefs]\nCN=\x00\x01\x02\n", 14), "%U%U%%%\n[%zz]\n\\\\\\=1\n",
        "[Codecs]\nPreferred=" + std::string(1 << 20, '9') + "\n",
        std::string(200000, '['), "\"unterminated\nnCalls=\"2\n",
    };
    for (int i = 0; i < 20; ++i) {
        std::string junk;
        for (int j = 0; j < 2000; ++j) junk.push_back(static_cast<char>(rng() & 0xFF));
        contents.push_back(junk);
    }
    for (size_t i = 0; i < contents.size(); ++i) {
        WriteFile(prog + "/Zorvelin.conf", contents[i]);
        SettingsStores stores(Prog());
        stores.ReadBootConfig();
        QSettings* s = stores.OpenSettings();
        // Each known key goes through all five readers whatever its own type, so conversions that
        // normal use does not reach are tried too.
        for (const K::KeyInfo& info : K::MainStoreKeys()) {
            K::Read(*s, info.key);
            K::ReadBool(*s, info.key);
            K::ReadInt(*s, info.key);
            K::ReadText(*s, info.key);
            K::ReadDouble(*s, info.key);
        }
        s->allKeys();
        SettingsStores::CloseSettings(s);
        stores.IsPasswordStoringEnabled();
        stores.ApplyProxySettings();
    }
}

// A binary value holds counts its decoder trusts: a list of 0x7fffffff
// strings made it reserve beyond any size. However the file spells one
// (escaped, quoted, in a list, after a continued line) it is dropped before
// the store reads the file; every other value stays, a page's text that
// reads "@Variant(" among them.
TEST_F(SettingsStoresTest, BinaryValuesAreDroppedAndTheRestKept) {
    Boot("IsPortableInstall=true\n");
    const std::string path = prog + "/Zorvelin.conf";
    {
        // The inner block matters: the destructor of w writes the file, which must be complete
        // before its text is read and extended below.
        QSettings w(QString::fromStdString(path), QSettings::IniFormat);
        // Qt stores a text that begins with @ with a second @ in front, which is what tells this
        // page text from a real binary value in the file.
        w.setValue(QStringLiteral("Prefs/Page"), QStringLiteral("@Variant(abc)"));
        w.setValue(QStringLiteral("Prefs/Keep"), QStringLiteral("text, more"));
    }
    const std::string list = "(\\0\\0\\0\\v\\x7f\\xff\\xff\\xff)";
    std::string text = ReadFile(path);
    // The file's only group is Prefs, so the appended lines belong to it. \x40 and octal \100 both
    // spell the @ character, and the lone carriage return after Continued ends that entry, so
    // After has to survive as a separate one.
    text += "Bad=@Variant" + list + "\n" + "Hidden=\\x40Variant" + list + "\n" +
            "Octal=\\100Variant" + list + "\n" + "Quoted=\"\" @Variant" + list + "\n" +
            "List=a, @Variant" + list + "\n" + "Date=@DateTime(\\0\\0\\0\\x10\\0)\n" +
            "Continued=\\\n@Variant" + list + "\r" + "After=1\n";
    WriteFile(path, text);
    // The file starts out private, so the mode check below shows that dropping values did not
    // loosen it.
    chmod(path.c_str(), 0600);
    SettingsStores stores(Prog());
    stores.ReadBootConfig();
    QSettings* s = stores.OpenSettings();
    const QStringList keys = s->allKeys();
    EXPECT_EQ(s->value(QStringLiteral("Prefs/Page")).toString(), QStringLiteral("@Variant(abc)"));
    EXPECT_EQ(s->value(QStringLiteral("Prefs/Keep")).toString(), QStringLiteral("text, more"));
    EXPECT_EQ(s->value(QStringLiteral("Prefs/After")).toInt(), 1);
    for (const char* gone : {"Bad", "Hidden", "Octal", "Quoted", "List", "Date", "Continued"})
        EXPECT_FALSE(keys.contains(QStringLiteral("Prefs/") + QLatin1String(gone))) << gone;
    SettingsStores::CloseSettings(s);
    EXPECT_EQ(Mode(path), 0600u);
    // Seven is the number of names in the list above: each bad spelling is counted once, and the
    // kept values are not counted.
    EXPECT_NE(ReadFile(logPath).find("7 unreadable binary value(s) dropped from"), std::string::npos);
    // The boot file is read the same way.
    Boot(("IsPortableInstall=true\nX=@Variant" + list + "\n").c_str());
    EXPECT_TRUE(SettingsStores::ReadIsPortableInstall(Prog() + QStringLiteral("/appBoot.conf")));
}

// ------------------------------------------------------------ operations

TEST_F(SettingsStoresTest, SaveAudioSettingsStoresTheNames) {
    Boot("IsPortableInstall=true\n");
    SettingsStores stores(Prog());
    stores.ReadBootConfig();
    stores.SaveAudioSettings(QStringLiteral("USB Mic"), QStringLiteral("Speakers"), QStringLiteral("Ringer"),
                             true);
    // Read as soon as the call returns, with no close by the test, so SaveAudioSettings itself
    // must have brought the values to disk.
    const std::string file = ReadFile(prog + "/Zorvelin.conf");
    EXPECT_NE(file.find("Input%20Device=USB Mic"), std::string::npos) << file;
    QSettings* s = stores.OpenSettings();
    EXPECT_EQ(K::ReadText(*s, K::kOutputDevice), QStringLiteral("Speakers"));
    EXPECT_EQ(K::ReadText(*s, K::kRingDevice), QStringLiteral("Ringer"));
    EXPECT_TRUE(K::ReadBool(*s, K::kRingOnSpeaker));
    SettingsStores::CloseSettings(s);
}

TEST_F(SettingsStoresTest, SaveAudioSettingsReportsAStoreThatCannotBeWritten) {
    Boot("IsPortableInstall=true\n");
    mkdir((prog + "/Zorvelin.conf").c_str(), 0755);  // EISDIR for every write
    SettingsStores stores(Prog());
    stores.ReadBootConfig();
    try {
        stores.SaveAudioSettings(QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c"), false);
        FAIL() << "saved";
    } catch (const MyException& e) {
        EXPECT_STREQ(e.what(), "SaveAudioSettings: Error saving audio settings");
    }
}

// One row of the proxy test: the first three fields are the input, the others the application
// proxy and log output expected from it.
struct ProxyCase {
    const char* store;      // main store content
    const char* httpProxy;  // environment, null: unset
    const char* allProxy;
    QNetworkProxy::ProxyType type;
    const char* host;
    int port;
    // True if the log must contain "proxy type is 1", where 1 is the value of Qt's Socks5Proxy.
    bool warning;
};

TEST_F(SettingsStoresTest, ProxySettingsChooseTheApplicationProxy) {
    Boot("IsPortableInstall=true\n");
    const ProxyCase cases[] = {
        // autodetect (the default) takes the system's proxy, as Qt reads it
        {"", nullptr, nullptr, QNetworkProxy::NoProxy, "", 0, false},
        {"", "http://127.0.0.1:3128", nullptr, QNetworkProxy::HttpProxy, "127.0.0.1", 3128, false},
        {"", nullptr, "socks5://127.0.0.1:1081", QNetworkProxy::Socks5Proxy, "127.0.0.1", 1081, true},
        // no autodetect and no host: no proxy, whatever the system says
        {"[Prefs]\nProxyAutodetect=0\n", "http://127.0.0.1:3128", nullptr, QNetworkProxy::NoProxy, "", 0, false},
        {"[Prefs]\nProxyAutodetect=0\nProxy\\HTTPSProxyHost=proxy.test\n", nullptr, nullptr,
         QNetworkProxy::HttpProxy, "proxy.test", 0, false},
        {"[Prefs]\nProxyAutodetect=0\nProxy\\HTTPSProxyHost=proxy.test\nProxy\\HTTPSProxyPort=8443\n",
         "http://127.0.0.1:3128", nullptr, QNetworkProxy::HttpProxy, "proxy.test", 8443, false},
    };
    for (const ProxyCase& c : cases) {
        WriteFile(prog + "/Zorvelin.conf", c.store);
        // Clears what the surrounding shell may have set, and the previous row's values, so that a
        // null field really means unset. A no_proxy entry could exempt hosts and change the
        // detected result.
        unsetenv("http_proxy");
        unsetenv("all_proxy");
        unsetenv("no_proxy");
        if (c.httpProxy) setenv("http_proxy", c.httpProxy, 1);
        if (c.allProxy) setenv("all_proxy", c.allProxy, 1);
        // A recognisable old proxy is installed first. Rows that expect NoProxy then pass only if
        // ApplyProxySettings replaces it, not if it leaves things alone.
        QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "stale.test", 1));
        // All rows share one log, so its length is noted and only the text added by this row is
        // searched for the warning.
        const size_t logBefore = ReadFile(logPath).size();

        SettingsStores stores(Prog());
        stores.ReadBootConfig();
        stores.ApplyProxySettings();
        const QNetworkProxy p = QNetworkProxy::applicationProxy();
        EXPECT_EQ(p.type(), c.type) << c.store << " / " << (c.httpProxy ? c.httpProxy : "");
        EXPECT_EQ(p.hostName().toStdString(), c.host);
        EXPECT_EQ(p.port(), c.port);
        EXPECT_TRUE(p.user().isEmpty());
        const std::string newLog = ReadFile(logPath).substr(logBefore);
        // Checks both directions: the message must appear in the SOCKS row and must be absent in
        // the others.
        EXPECT_EQ(newLog.find("proxy type is 1") != std::string::npos, c.warning) << newLog;
    }
    // The environment belongs to the whole process, so the last values are removed before other
    // tests run.
    unsetenv("http_proxy");
    unsetenv("all_proxy");
}

}  // namespace
