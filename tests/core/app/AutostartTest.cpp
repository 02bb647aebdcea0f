// Start at log-in through the desktop's autostart entry: the Exec quoting, and
// writing, reading and removing the entry under a temporary config home.
#include "core/app/Autostart.h"

#include "core/services/Logger.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace {

// What a desktop makes of an Exec value holding one quoted argument: the
// string escapes first, then "%%", then the quoting. Empty when the value
// breaks a rule (a field code, an unescaped reserved character, no quotes).
QString DecodeExec(const QString& value) {
    QString s;
    for (int i = 0; i < value.size(); ++i) {
        if (value[i] != QLatin1Char('\\')) {
            s += value[i];
            continue;
        }
        if (++i == value.size()) return QString();
        const QChar c = value[i];
        if (c == QLatin1Char('\\')) s += c;
        else if (c == QLatin1Char('s')) s += QLatin1Char(' ');
        else return QString();  // \n, \t, \r: never part of a path we write
    }
    QString p;
    for (int i = 0; i < s.size(); ++i) {
        if (s[i] == QLatin1Char('%')) {
            if (i + 1 == s.size() || s[i + 1] != QLatin1Char('%')) return QString();
            ++i;
        }
        p += s[i];
    }
    if (p.size() < 2 || !p.startsWith(QLatin1Char('"')) || !p.endsWith(QLatin1Char('"'))) return QString();
    const QString reserved = QStringLiteral("\"`$\\");
    QString arg;
    for (int i = 1; i < p.size() - 1; ++i) {
        QChar c = p[i];
        if (c == QLatin1Char('\\')) {
            if (i + 1 >= p.size() - 1 || !reserved.contains(p[i + 1])) return QString();
            c = p[++i];
        } else if (reserved.contains(c)) {
            return QString();
        }
        arg += c;
    }
    return arg;
}

TEST(AutostartQuote, ProgramPathsBecomeOneExactArgument) {
    const struct {
        QString path;
        QString exec;  // as it stands in the file
    } table[] = {
        {"/usr/bin/zorvelin", R"("/usr/bin/zorvelin")"},
        {"/opt/My Apps/zorvelin", R"("/opt/My Apps/zorvelin")"},
        {R"(/opt/say "hi"/zorvelin)", R"("/opt/say \\"hi\\"/zorvelin")"},
        {"/opt/$HOME/zorvelin", R"("/opt/\\$HOME/zorvelin")"},
        {"/opt/`id`/zorvelin", R"("/opt/\\`id\\`/zorvelin")"},
        {R"(/opt/back\slash/zorvelin)", R"("/opt/back\\\\slash/zorvelin")"},
        {"/opt/100%/%u/zorvelin", R"("/opt/100%%/%%u/zorvelin")"},
        {"/opt/it's;a|b&c<d>*?#~(x)/zorvelin", R"("/opt/it's;a|b&c<d>*?#~(x)/zorvelin")"},
        {QString::fromUtf8("/home/zo\xC3\xAB/bin/zorvelin"), QString::fromUtf8("\"/home/zo\xC3\xAB/bin/zorvelin\"")},
        {R"(/a b/"$`\%/zorvelin)", R"("/a b/\\"\\$\\`\\\\%%/zorvelin")"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.path.toStdString());
        const QString exec = Autostart::QuoteExec(row.path);
        EXPECT_EQ(exec.toStdString(), row.exec.toStdString());
        // Read back the way a desktop reads it, the path comes out whole.
        EXPECT_EQ(DecodeExec(exec).toStdString(), row.path.toStdString());
    }
    // A path that cannot be one line of the entry is refused.
    for (const char* bad : {"", "/opt/a\nb/zorvelin", "/opt/a\rb", "/opt/tab\there", "/opt/\x01", "/opt/\x7f"}) {
        SCOPED_TRACE(bad);
        EXPECT_TRUE(Autostart::QuoteExec(QString::fromLatin1(bad)).isEmpty());
    }
}

class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = dir_.file("home");
        config_ = dir_.file("config");
        setenv("HOME", home_.c_str(), 1);
        setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
        Logger::Instance().Open(dir_.file("test.log").c_str(), 1 << 20);
    }
    void TearDown() override {
        // Whatever a test made read-only, the temporary folder is removed whole.
        chmod(config_.c_str(), 0700);
        chmod((config_ + "/autostart").c_str(), 0700);
    }
    std::string Entry() const { return config_ + "/autostart/zorvelin.desktop"; }
    std::string Log() const { return zvtest::ReadFile(dir_.file("test.log")); }
    static bool Missing(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) != 0 && errno == ENOENT;
    }
    void WriteEntry(const std::string& text) {
        mkdir(config_.c_str(), 0700);
        mkdir((config_ + "/autostart").c_str(), 0700);
        zvtest::WriteFile(Entry(), text);
    }

    zvtest::TempDir dir_;
    std::string home_, config_;
};

TEST_F(AutostartTest, ConfigHomeIsAnAbsoluteXdgConfigHomeElseDotConfig) {
    const std::string dotConfig = home_ + "/.config";
    const struct {
        const char* value;  // null: unset
        std::string home;
    } table[] = {
        {"/somewhere/cfg", "/somewhere/cfg"},
        {"/somewhere/cfg/", "/somewhere/cfg"},
        {"relative/cfg", dotConfig},
        {"", dotConfig},
        {nullptr, dotConfig},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        if (row.value) setenv("XDG_CONFIG_HOME", row.value, 1);
        else unsetenv("XDG_CONFIG_HOME");
        EXPECT_EQ(Autostart::ConfigHome().toStdString(), row.home);
        EXPECT_EQ(Autostart::EntryPath().toStdString(), row.home + "/autostart/zorvelin.desktop");
    }
}

TEST_F(AutostartTest, EnableWritesTheEntryAndDisableRemovesIt) {
    EXPECT_FALSE(Autostart::IsEnabled());
    // The config home does not exist yet: the folders are made on the way.
    ASSERT_TRUE(Autostart::Enable(QStringLiteral("/opt/My Apps/100%/zorvelin")));
    EXPECT_EQ(zvtest::ReadFile(Entry()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Zorvelin Zurareviv\n"
              "Exec=\"/opt/My Apps/100%%/zorvelin\"\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-enabled=true\n");
    struct stat st;
    ASSERT_EQ(stat(Entry().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(Autostart::IsEnabled());

    // Enabling again replaces an entry that had been switched off elsewhere.
    WriteEntry("[Desktop Entry]\nType=Application\nExec=/old\nHidden=true\n");
    EXPECT_FALSE(Autostart::IsEnabled());
    ASSERT_TRUE(Autostart::Enable(QStringLiteral("/usr/bin/zorvelin")));
    EXPECT_NE(zvtest::ReadFile(Entry()).find("\nExec=\"/usr/bin/zorvelin\"\n"), std::string::npos);
    EXPECT_TRUE(Autostart::IsEnabled());

    EXPECT_TRUE(Autostart::Disable());
    EXPECT_TRUE(Missing(Entry()));
    EXPECT_FALSE(Autostart::IsEnabled());
    // Nothing to remove is no failure.
    EXPECT_TRUE(Autostart::Disable());
    EXPECT_EQ(Log().find("Autostart"), std::string::npos) << Log();
}

TEST_F(AutostartTest, EntriesThatHideOrDisableThemselvesReadAsOff) {
    const struct {
        const char* text;
        bool enabled;
    } table[] = {
        {"[Desktop Entry]\nType=Application\nExec=/x\n", true},
        {"", true},
        {"[Desktop Entry]\nExec=/x\nHidden=true\n", false},
        {"[Desktop Entry]\nExec=/x\nHidden = true\r\n", false},
        {"[Desktop Entry]\nExec=/x\nHidden=false\n", true},
        {"[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=false\n", false},
        {"[Desktop Entry]\nExec=/x\nX-GNOME-Autostart-enabled=true\n", true},
        // Keys of another group, comments and look-alike keys say nothing.
        {"[Desktop Entry]\nExec=/x\n[Desktop Action quit]\nHidden=true\n", true},
        {"[Desktop Entry]\nExec=/x\n# Hidden=true\nHiddenX=true\nX-GNOME-Autostart-enabled[de]=false\n", true},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.text);
        WriteEntry(row.text);
        EXPECT_EQ(Autostart::IsEnabled(), row.enabled);
    }
    // A folder in the entry's place, or a link to nothing, is no entry.
    ASSERT_EQ(unlink(Entry().c_str()), 0);
    ASSERT_EQ(mkdir(Entry().c_str(), 0700), 0);
    EXPECT_FALSE(Autostart::IsEnabled());
    EXPECT_FALSE(Autostart::Disable());
    EXPECT_NE(Log().find("could not remove " + Entry()), std::string::npos) << Log();
    ASSERT_EQ(rmdir(Entry().c_str()), 0);
    ASSERT_EQ(symlink(dir_.file("nothing").c_str(), Entry().c_str()), 0);
    EXPECT_FALSE(Autostart::IsEnabled());
}

TEST_F(AutostartTest, SymlinkedEntryIsRemovedOrReplacedAsALink) {
    const std::string target = dir_.file("shared.desktop");
    const std::string text = "[Desktop Entry]\nType=Application\nExec=/bin/true\n";
    zvtest::WriteFile(target, text);
    WriteEntry("");
    ASSERT_EQ(unlink(Entry().c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), Entry().c_str()), 0);
    EXPECT_TRUE(Autostart::IsEnabled());

    EXPECT_TRUE(Autostart::Disable());
    EXPECT_TRUE(Missing(Entry()));
    EXPECT_EQ(zvtest::ReadFile(target), text);
    EXPECT_FALSE(Autostart::IsEnabled());

    // Enabling over a link puts a file of its own there; the target is untouched.
    ASSERT_EQ(symlink(target.c_str(), Entry().c_str()), 0);
    ASSERT_TRUE(Autostart::Enable(QStringLiteral("/usr/bin/zorvelin")));
    struct stat st;
    ASSERT_EQ(lstat(Entry().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(zvtest::ReadFile(target), text);
    EXPECT_TRUE(Autostart::IsEnabled());
}

TEST_F(AutostartTest, PathWithAControlCharacterIsRefusedAndNothingWritten) {
    EXPECT_FALSE(Autostart::Enable(QStringLiteral("/opt/evil\n[Desktop Entry]\nExec=/bin/sh")));
    EXPECT_TRUE(Missing(config_));
    EXPECT_FALSE(Autostart::IsEnabled());
    // An entry already there is left as it was.
    WriteEntry("[Desktop Entry]\nExec=/x\n");
    EXPECT_FALSE(Autostart::Enable(QStringLiteral("/opt/a\tb")));
    EXPECT_EQ(zvtest::ReadFile(Entry()), "[Desktop Entry]\nExec=/x\n");
    // The warning stays on one line of the log.
    EXPECT_NE(Log().find("the program path '/opt/evil?[Desktop Entry]?Exec=/bin/sh' cannot be written"),
              std::string::npos)
        << Log();
}

TEST_F(AutostartTest, FoldersThatCannotBeWrittenLeaveTheTruthAndAWarning) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    // The config home cannot take the autostart folder.
    ASSERT_EQ(mkdir(config_.c_str(), 0500), 0);
    EXPECT_FALSE(Autostart::Enable(QStringLiteral("/usr/bin/zorvelin")));
    EXPECT_FALSE(Autostart::IsEnabled());
    EXPECT_NE(Log().find("could not create the folder " + config_ + "/autostart"), std::string::npos) << Log();

    // The autostart folder cannot take the entry.
    ASSERT_EQ(chmod(config_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((config_ + "/autostart").c_str(), 0500), 0);
    EXPECT_FALSE(Autostart::Enable(QStringLiteral("/usr/bin/zorvelin")));
    EXPECT_FALSE(Autostart::IsEnabled());
    EXPECT_TRUE(Missing(Entry()));
    EXPECT_NE(Log().find("could not write " + Entry()), std::string::npos) << Log();

    // An entry in a folder that cannot be changed stays, and is told as on.
    ASSERT_EQ(chmod((config_ + "/autostart").c_str(), 0700), 0);
    ASSERT_TRUE(Autostart::Enable(QStringLiteral("/usr/bin/zorvelin")));
    ASSERT_EQ(chmod((config_ + "/autostart").c_str(), 0500), 0);
    EXPECT_FALSE(Autostart::Disable());
    EXPECT_TRUE(Autostart::IsEnabled());
    EXPECT_NE(Log().find("could not remove " + Entry()), std::string::npos) << Log();
}

}  // namespace
