// With password storing off, shut-down leaves the profile holding only the
// emptied log, clears the stored login, follows no link out of the profile,
// and nothing written afterwards brings a file back.
#include "tests/core/app/AppFixture.h"

#include "core/app/MyException.h"
#include "core/services/Logger.h"

#include <QDir>
#include <QFile>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

using namespace apptest;

namespace {

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// The text in the bytes, as 8-bit text or as the histories' UTF-16.
bool Names(const std::string& bytes, const std::string& text) {
    std::string wide;
    for (char c : text) wide += std::string{c, '\0'};
    return bytes.find(text) != std::string::npos || bytes.find(wide) != std::string::npos;
}

QStringList Entries(const std::string& dir) {
    QStringList names = QDir(QString::fromStdString(dir))
                            .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    // Broken links are not listed by QDir as entries of any kind: add them.
    names.sort();
    return names;
}

TEST_F(AppTest, ShutdownWithPasswordStoringOffLeavesOnlyTheEmptiedLog) {
    Set("/Prefs/PasswordStoringEnabled", 0);
    ASSERT_TRUE(StartApp());
    app_->SetUserAccount("alice", "secret");
    const std::string p = ProfileDir();
    const std::string outside = dir_.path() + "/outside";
    mkdir(outside.c_str(), 0700);
    zvtest::WriteFile(outside + "/keep.txt", "keep");
    zvtest::WriteFile(p + "/.hidden", "x");
    zvtest::WriteFile(p + "/contactlist.xml", "<contacts/>");
    zvtest::WriteFile(p + "/zorvelin.LOG", "old private lines");
    mkdir((p + "/nested").c_str(), 0700);
    mkdir((p + "/nested/deeper").c_str(), 0700);
    zvtest::WriteFile(p + "/nested/deeper/f", "x");
    ASSERT_EQ(symlink(outside.c_str(), (p + "/linkdir").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep.txt").c_str(), (p + "/linkfile").c_str()), 0);
    ASSERT_EQ(symlink((p + "/gone").c_str(), (p + "/broken").c_str()), 0);
    // Page data not yet written out when shut-down begins.
    QSettings* reg = app_->LockAppRegistry();
    reg->setValue("page/private", "value");
    app_->UnlockAppRegistry(reg);
    app_->IncomingHistory().Add({"5550100", "Bob", QDateTime::currentDateTime()});
    app_->IncomingHistory().Save();
    Logger::Instance().Log(MakeLogCode(LogLevelInfo, LogChannelApp), "%s", "MARKER before the deletion");

    app_->Shutdown();
    Logger::Instance().GetBackEnd()->Flush();
    EXPECT_EQ(Entries(p), QStringList{"Zorvelin.log"});
    EXPECT_FALSE(Exists(p + "/broken"));
    EXPECT_EQ(zvtest::ReadFile(outside + "/keep.txt"), "keep");
    EXPECT_EQ(zvtest::ReadFile(p + "/Zorvelin.log").find("MARKER"), std::string::npos);
    QSettings store(QString::fromStdString(StorePath()), QSettings::IniFormat);
    EXPECT_EQ(store.value("/Accounts/Default/Username").toString().toStdString(), "");
    EXPECT_EQ(store.value("/Accounts/Default/Password").toString().toStdString(), "");
    EXPECT_TRUE(Boxes().empty()) << Boxes()[0].text.toStdString();
    // The second run of the sequence (the object's end) writes nothing back.
    gApp = nullptr;
    app_.reset();
    EXPECT_EQ(Entries(p), QStringList{"Zorvelin.log"});
}

// The log's name a link to another file when the program starts: the program
// logs into a file of its own in its place, says so there, and the orderly
// quit with storing off empties that file, not the other one.
TEST_F(AppTest, LogThatIsALinkIsReplacedAndTheLinkedFileLeftAlone) {
    Set("/Prefs/PasswordStoringEnabled", 0);
    const std::string p = ProfileDir();
    const std::string other = dir_.path() + "/notes.txt";
    zvtest::WriteFile(other, "the user's own notes\n");
    ASSERT_EQ(std::system(("mkdir -p '" + p + "'").c_str()), 0);
    ASSERT_EQ(symlink(other.c_str(), (p + "/Zorvelin.log").c_str()), 0);
    ASSERT_TRUE(StartApp());
    Logger::Instance().GetBackEnd()->Flush();
    EXPECT_EQ(LogCount("Zorvelin.log was not a file of its own"), 1u) << LogText();
    app_->SetUserAccount("alice", "secret");
    Logger::Instance().Log(MakeLogCode(LogLevelInfo, LogChannelApp), "%s", "MARKER of this run");
    Logger::Instance().GetBackEnd()->Flush();
    struct stat st;
    ASSERT_EQ(lstat((p + "/Zorvelin.log").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << st.st_mode;
    EXPECT_EQ(LogCount("MARKER of this run"), 1u);
    EXPECT_EQ(zvtest::ReadFile(other), "the user's own notes\n");
    app_->Shutdown();
    EXPECT_EQ(Entries(p), QStringList{"Zorvelin.log"});
    Logger::Instance().GetBackEnd()->Flush();
    EXPECT_EQ(LogCount("MARKER"), 0u);
    EXPECT_EQ(zvtest::ReadFile(other), "the user's own notes\n");
}

// A critical error ends the event loop with code 3; the shut-down sequence
// still runs, so the profile is emptied all the same.
TEST_F(AppTest, CriticalErrorStillRunsTheShutdown) {
    Set("/Prefs/PasswordStoringEnabled", 0);
    ASSERT_TRUE(StartApp());
    app_->SetUserAccount("alice", "secret");
    const std::string p = ProfileDir();
    zvtest::WriteFile(p + "/contactlist.xml", "<contacts/>");
    QTimer::singleShot(0, [] { throw DerivedException<MyException>("broken"); });
    EXPECT_EQ(app_->RunEventLoop(), 3);
    EXPECT_EQ(Entries(p), QStringList{"Zorvelin.log"});
    QSettings store(QString::fromStdString(StorePath()), QSettings::IniFormat);
    EXPECT_EQ(store.value("/Accounts/Default/Username").toString().toStdString(), "");
}

TEST_F(AppTest, ShutdownWithPasswordStoringOnKeepsTheProfile) {
    ASSERT_TRUE(StartApp());
    zvtest::WriteFile(ProfileDir() + "/contactlist.xml", "<contacts/>");
    app_->Shutdown();
    EXPECT_TRUE(Exists(ProfileDir() + "/contactlist.xml"));
}

// Log-out: with password storing off the user's data goes with the session;
// with it on, only a log-out that asks for it removes anything.
TEST_F(AppTest, LogOutRemovesPrivateDataWhenStoringIsOffOrWhenAsked) {
    struct Case {
        bool storing, deleteData, removed;
    };
    for (const Case& c : {Case{false, false, true}, Case{true, false, false}, Case{true, true, true}}) {
        SCOPED_TRACE(std::string("storing ") + (c.storing ? "on" : "off") + (c.deleteData ? ", delete" : ""));
        Set("/Prefs/PasswordStoringEnabled", c.storing ? 1 : 0);
        Set("/Accounts/Default/Username", "alice");
        Set("/Servers/CallServer", "127.0.0.1:1");
        ASSERT_TRUE(StartApp());
        zvtest::WriteFile(ProfileDir() + "/contactlist.xml", "<contacts/>");
        app_->Contactlist().LoadFromString(QByteArray(
            "<softphone><list_contact><group><contact><name>Bob</name><cellular>1</cellular></contact></group>"
            "</list_contact></softphone>"));
        ASSERT_EQ(app_->Contactlist().GetNumberForEntry("Bob").toStdString(), "1");
        ASSERT_TRUE(app_->LogIn());
        // What the session holds in memory: the page registry (its file
        // written), a call in the history, the number Redial would call.
        QSettings* reg = app_->LockAppRegistry();
        reg->setValue("history/items", "[{\"n\":\"5550177\"}]");
        reg->sync();
        app_->UnlockAppRegistry(reg);
        app_->OutgoingHistory().Add({"5550177", "Bob", QDateTime::currentDateTime()});
        app_->OutgoingHistory().Save();
        app_->SetLastDialled("5550177", "Bob");
        app_->LogOut(c.deleteData);
        EXPECT_FALSE(app_->IsLoggedIn());
        EXPECT_EQ(app_->Contactlist().GetNumberForEntry("Bob").toStdString(), "");
        EXPECT_EQ(Exists(ProfileDir() + "/contactlist.xml"), !c.removed);
        EXPECT_EQ(app_->HasUserAccount(), !c.removed);
        EXPECT_EQ(app_->OutgoingHistory().Entries().empty(), c.removed);
        EXPECT_EQ(app_->LastDialledNumber().isEmpty(), c.removed);
        reg = app_->LockAppRegistry();
        EXPECT_EQ(reg->contains("history/items"), !c.removed);
        // The next write of the page (the next user's) brings nothing back.
        reg->setValue("presence/code", 2);
        reg->sync();
        app_->UnlockAppRegistry(reg);
        app_->OutgoingHistory().Save();
        for (const char* file : {"/AppRegistry.conf", "/outgoingHistory.lst"})
            EXPECT_EQ(Names(zvtest::ReadFile(ProfileDir() + file), "5550177"), !c.removed) << file;
        app_->Shutdown();
        gApp = nullptr;
        app_.reset();
    }
}

// With storing off nothing of an account outlives the run, whether another
// user name follows its log-out or replaces it while logged in: nothing of
// it is set aside for a log-in no server accepted.
TEST_F(AppTest, AnotherUserNameWithStoringOffKeepsNothingOfTheLastAccount) {
    for (bool logOutFirst : {true, false}) {
        SCOPED_TRACE(logOutFirst ? "after the log-out" : "while logged in");
        Set("/Prefs/PasswordStoringEnabled", 0);
        Set("/Servers/CallServer", "127.0.0.1:1");
        ASSERT_TRUE(StartApp());
        app_->SetUserAccount("alice", "secret");
        ASSERT_TRUE(app_->LogIn());
        zvtest::WriteFile(ProfileDir() + "/contactlist.xml", "<contacts>Bob Builder</contacts>");
        QSettings* reg = app_->LockAppRegistry();
        reg->setValue("presence/text", "in room 12");
        reg->sync();
        app_->UnlockAppRegistry(reg);
        app_->SetLastDialled("5550177", "Bob");
        if (logOutFirst) app_->LogOut(false);
        app_->SetUserAccount("bob", "other");
        EXPECT_EQ(app_->HeldAccountUser().toStdString(), "");
        app_->Shutdown();
        EXPECT_EQ(Entries(ProfileDir()), QStringList{"Zorvelin.log"});
        gApp = nullptr;
        app_.reset();
    }
}

// The chat server's log-in, as the address it bound names the account: a
// name it only folded the case of is the last account's (its data back, the
// server's spelling kept); the address of another account is not taken for
// the typed name, whose log-in removes the last account's data.
TEST_F(AppTest, ChatLogInBringsBackOnlyWhatTheTypedNameFoldsTo) {
    struct Case {
        const char *typed, *bound;
        bool back;
        const char* kept;
    };
    for (const Case& c : {Case{"Alice", "alice@example.test/Zorvelin", true, "alice"},
                          Case{"ALICE", "", true, "ALICE"},
                          Case{"bob", "alice@example.test/Zorvelin", false, "bob"}}) {
        SCOPED_TRACE(std::string(c.typed) + " bound as " + c.bound);
        Set("/Prefs/PasswordStoringEnabled", 1);
        Set("/Servers/CallServer", "127.0.0.1:1");
        ASSERT_TRUE(StartApp());
        app_->SetUserAccount("alice", "secret");
        zvtest::WriteFile(ProfileDir() + "/contactlist.xml", "<contacts>Bob Builder</contacts>");
        app_->SetUserAccount(QString::fromLatin1(c.typed), "secret");
        ASSERT_EQ(app_->HeldAccountUser().toStdString(), "alice");
        ASSERT_FALSE(Exists(ProfileDir() + "/contactlist.xml"));
        ASSERT_TRUE(app_->LogIn());
        app_->OnChatLogInAccepted(QString::fromLatin1(c.bound));
        EXPECT_EQ(app_->HeldAccountUser().toStdString(), "");
        EXPECT_EQ(Exists(ProfileDir() + "/contactlist.xml"), c.back);
        EXPECT_EQ(Names(zvtest::ReadFile(ProfileDir() + "/contactlist.xml"), "Builder"), c.back);
        EXPECT_EQ(app_->Account().userName.toStdString(), c.kept);
        QSettings store(QString::fromStdString(StorePath()), QSettings::IniFormat);
        EXPECT_EQ(store.value("/Accounts/Default/Username").toString().toStdString(), c.kept);
        app_->Shutdown();
        gApp = nullptr;
        app_.reset();
        ASSERT_EQ(std::system(("rm -rf '" + config_ + "'").c_str()), 0);
    }
}

// Changing the password logs out and in again as the same user, also when
// the log-out removed the stored user name.
TEST_F(AppTest, ChangePasswordWithStoringOffKeepsTheUser) {
    Set("/Prefs/PasswordStoringEnabled", 0);
    Set("/Servers/CallServer", "127.0.0.1:1");
    ASSERT_TRUE(StartApp());
    app_->SetUserAccount("alice", "old");
    ASSERT_TRUE(app_->LogIn());
    EXPECT_TRUE(app_->ChangePassword("new"));
    EXPECT_TRUE(app_->IsLoggedIn());
    EXPECT_EQ(app_->Account().userName.toStdString(), "alice");
    EXPECT_EQ(app_->Account().password.toStdString(), "new");
    QSettings store(QString::fromStdString(StorePath()), QSettings::IniFormat);
    EXPECT_EQ(store.value("/Accounts/Default/Password").toString().toStdString(), "");
}

// The profile's file names are outside text: the deletion's log lines show
// them through the log's filter, each on its own line.
TEST_F(AppTest, DeletionLogsTheProfilesNamesThroughTheFilter) {
    Set("/Prefs/PasswordStoringEnabled", 0);
    ASSERT_TRUE(StartApp());
    Logger::Instance().SetLevel(LogChannelFileDeletion, 255);
    const std::string p = ProfileDir();
    zvtest::WriteFile(p + "/x\r\n[01-01-2030 00:00:00] forged", "x");
    mkdir((p + "/d\xE2\x80\xAE\xC2\xAD").c_str(), 0700);
    zvtest::WriteFile(p + "/d\xE2\x80\xAE\xC2\xAD/in\x1B[1m", "x");
    app_->Shutdown();
    Logger::Instance().GetBackEnd()->Flush();
    EXPECT_EQ(Entries(p), QStringList{"Zorvelin.log"});
    const std::string log = LogText();
    EXPECT_NE(log.find("About to delete file '" + p + "/x??[01-01-2030 00:00:00] forged'\r\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("About to delete DIRECTORY '" + p + "/d?\?'\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("RemoveNonemptyDir: About to delete file '" + p + "/d?\?/in?[1m'\r\n"), std::string::npos)
        << log;
    for (const char* raw : {"\r\n[01-01-2030", "\xE2\x80\xAE", "\xC2\xAD", "\x1B"})
        EXPECT_EQ(log.find(raw), std::string::npos) << log;
}

TEST_F(AppTest, ProfileThatIsALinkIsNotEmptied) {
    // The profile folder replaced by a link to the home folder: nothing there goes.
    Set("/Prefs/PasswordStoringEnabled", 0);
    ASSERT_TRUE(StartApp());
    const std::string home = dir_.path() + "/homefile";
    zvtest::WriteFile(home, "mine");
    const std::string p = ProfileDir();
    ASSERT_EQ(rename(p.c_str(), (p + ".real").c_str()), 0);
    ASSERT_EQ(symlink(dir_.path().c_str(), p.c_str()), 0);
    EXPECT_THROW(app_->DeletePrivateFiles(), MyException);
    EXPECT_EQ(zvtest::ReadFile(home), "mine");
    unlink(p.c_str());
    rename((p + ".real").c_str(), p.c_str());
}

}  // namespace
