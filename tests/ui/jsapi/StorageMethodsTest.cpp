// The registry, cache and plug-in methods of the real main page on the
// program's own stores: "AppRegistry.conf" in the profile, "xmlcache.db" in
// its "db" folder (only while logged in) and "htmlUI/plugins/plugins.xml".
#include "tests/ui/windows/MainPageFixture.h"

#include <QFile>
#include <QSettings>

#include <sqlite3.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace apptest;

namespace {

// A folder in which no file can be made, as an installed program's folder
// is for its user; for root through the immutable flag. Undone when it goes.
class ReadOnlyDir {
public:
    explicit ReadOnlyDir(const std::string& dir) : dir_(dir) { ok_ = Set(true); }
    ~ReadOnlyDir() {
        if (ok_) Set(false);
    }
    bool ok() const { return ok_; }

private:
    bool Set(bool on) {
        if (geteuid() != 0) return chmod(dir_.c_str(), on ? 0555 : 0755) == 0;
        const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
        if (fd < 0) return false;
        int flags = 0;
        bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        if (ok) {
            flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
            ok = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        }
        close(fd);
        return ok;
    }
    std::string dir_;
    bool ok_ = false;
};

class StorageMethods : public MainPageTest {
protected:
    std::string Try(const QString& js) { return Js("try { String(" + js + ") } catch (e) { 'E:' + e.message }"); }
    std::string CachePath() { return ProfileDir() + "/db/xmlcache.db"; }
    // Rows as "name|version|data", read through a connection of the test's own.
    std::vector<std::string> Rows() {
        std::vector<std::string> out;
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(CachePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            return out;
        }
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT entryname, version, data, typeof(data) FROM cachetable ORDER BY entryname;",
                               -1, &st, nullptr) == SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW)
                out.push_back(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))) + "|" +
                              std::to_string(sqlite3_column_int(st, 1)) + "|" +
                              reinterpret_cast<const char*>(sqlite3_column_text(st, 2)) + "|" +
                              reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }
};

TEST_F(StorageMethods, CacheOnTheProfilesDatabaseOnlyWhileLoggedIn) {
    auto peer = StartPeer("silent", {"duration_ms=20000"});
    ASSERT_TRUE(peer);
    reg_ = StartPeer("register", {"user=alice", "secret=secret", "linger_ms=100"});
    ASSERT_TRUE(reg_);
    UsePeer(*peer);
    Set("/Servers/RegistrationServer", QString::fromStdString(reg_->hostport()));
    ASSERT_TRUE(StartApp());
    // Logged out: every cache method refuses, and no database is made.
    EXPECT_EQ(Try("softphone.cacheGetItem('a')"), "E:cacheGetItem: GetSqliteXmlCacheDbHandle: Not logged in");
    EXPECT_EQ(Try("softphone.cacheUpdateItem('a', 1, 'b')"),
              "E:cacheUpdateItem: Error getting database connection: GetSqliteXmlCacheDbHandle: Not logged in");
    EXPECT_EQ(Try("softphone.cacheGetItemVersion('a')"), "E:GetSqliteXmlCacheDbHandle: Not logged in");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(CachePath())));

    Record();
    Eval("$('loginUser').value = 'alice'; $('loginPass').value = 'secret';"
         "$('loginRemember').checked = false; $('loginAuto').checked = false; submitLogin(); true");
    ASSERT_TRUE(app_->IsLoggedIn());
    // Names and data holding quotes and SQL are stored as text.
    const char* evil = "x\\'); DROP TABLE cachetable; --";
    EXPECT_EQ(Try(QStringLiteral("softphone.cacheUpdateItem('%1', 1, 'one \"1\"')").arg(evil)), "null");
    EXPECT_EQ(Try(QStringLiteral("softphone.cacheUpdateItem('%1', 2, 'two\\'s')").arg(evil)), "null");
    EXPECT_EQ(Try("softphone.cacheUpdateItem('plain', 7, 'caf\\u00e9')"), "null");
    EXPECT_EQ(Rows(), (std::vector<std::string>{"plain|7|caf\xc3\xa9|text", "x'); DROP TABLE cachetable; --|2|two's|text"}));
    EXPECT_EQ(Js(QStringLiteral("JSON.stringify(softphone.cacheGetItem('%1'))").arg(evil)),
              R"({"name":"x'); DROP TABLE cachetable; --","version":2,"age":2,"data":"two's"})");
    EXPECT_EQ(Js("JSON.stringify(softphone.cacheGetItemVersion('plain'))"),
              R"({"name":"","version":7,"age":2,"data":""})");
    EXPECT_EQ(Js("softphone.cacheGetItem('plain').data"), "caf\xc3\xa9");
    EXPECT_EQ(Try("softphone.cacheGetItem('nope')"), "null");

    // Another process holds the file locked: a clear error, the row unchanged,
    // the program goes on; afterwards writing works again.
    app_->Databases().SetBusyTimeoutMs(50);
    app_->Databases().CloseDatabases();
    app_->Databases().SetLoggedIn(true);
    sqlite3* locker = nullptr;
    ASSERT_EQ(sqlite3_open(CachePath().c_str(), &locker), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(locker, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
    const std::string locked = Try("softphone.cacheUpdateItem('plain', 8, 'new')");
    EXPECT_EQ(locked.rfind("E:", 0), 0u) << locked;
    EXPECT_NE(locked.find("locked"), std::string::npos) << locked;
    ASSERT_EQ(sqlite3_exec(locker, "COMMIT;", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(locker);
    EXPECT_EQ(Js("softphone.cacheGetItem('plain').data"), "caf\xc3\xa9");
    EXPECT_EQ(Try("softphone.cacheUpdateItem('plain', 8, 'new')"), "null");
    EXPECT_EQ(Js("String(softphone.cacheGetItemVersion('plain').version)"), "8");

    // Log-out closes the database; the cache is refused again.
    app_->LogOut(false);
    EXPECT_EQ(app_->Databases().Tracker(), nullptr);
    EXPECT_EQ(Try("softphone.cacheGetItem('plain')"), "E:cacheGetItem: GetSqliteXmlCacheDbHandle: Not logged in");
}

TEST_F(StorageMethods, CorruptCacheGivesAClearErrorAndLosesNothing) {
    ASSERT_TRUE(StartApp());
    const QByteArray garbage(4096, 'Z');
    QDir().mkpath(QString::fromStdString(ProfileDir() + "/db"));
    zvtest::WriteFile(CachePath(), garbage.toStdString());
    app_->OpenUserDatabases();  // as log-in does
    const std::string got = Try("softphone.cacheGetItem('a')");
    EXPECT_EQ(got.rfind("E:cacheGetItem: ", 0), 0u) << got;
    EXPECT_NE(got.find("not a database"), std::string::npos) << got;
    const std::string put = Try("softphone.cacheUpdateItem('a', 1, 'b')");
    EXPECT_EQ(put.rfind("E:cacheUpdateItem: ", 0), 0u) << put;
    EXPECT_EQ(zvtest::ReadFile(CachePath()), garbage.toStdString());
    // The program goes on: the registry still works.
    EXPECT_EQ(Try("softphone.registryWriteInt('ui', 'width', 300)"), "null");
    EXPECT_EQ(Try("softphone.registryReadInt('ui', 'width')"), "300");
}

TEST_F(StorageMethods, RegistryAndPluginsOnTheProgramsFiles) {
    zvtest::WriteFile(prog_ + "/htmlUI/plugins/plugins.xml",
                      "<?xml version=\"1.0\"?>\n<plugins><plugin><label>Help</label></plugin>"
                      "<plugin><label>News</label></plugin></plugins>\n");
    ASSERT_TRUE(StartApp());
    EXPECT_EQ(Try("softphone.registryWriteInt('ui', 'width', 300)"), "null");
    EXPECT_EQ(Try("softphone.registryWriteString('it\\'s', 'k\\'ey', 'v\\' = 1; [x]')"), "null");
    EXPECT_EQ(Try("softphone.registryWriteBool('ui', 'on', true)"), "null");
    EXPECT_EQ(Try("softphone.registryWriteDouble('ui', 'scale', 2.5)"), "null");
    EXPECT_EQ(Try("softphone.registryFlush()"), "null");
    EXPECT_EQ(Try("softphone.registryReadInt('ui', 'width')"), "300");
    EXPECT_EQ(Try("softphone.registryReadString('it\\'s', 'k\\'ey')"), "v' = 1; [x]");
    EXPECT_EQ(Try("softphone.registryReadBool('ui', 'on')"), "true");
    EXPECT_EQ(Try("softphone.registryReadDouble('ui', 'missing', 1.5)"), "1.5");
    {
        QSettings file(QString::fromStdString(ProfileDir() + "/AppRegistry.conf"), QSettings::IniFormat);
        EXPECT_EQ(file.value("ui/width").toInt(), 300);
        EXPECT_EQ(file.value("it's/k'ey").toString().toStdString(), "v' = 1; [x]");
    }
    // The plug-in list of the program's page folder.
    EXPECT_EQ(Try("softphone.guiPluginXmlDeleteNode('Help')"), "null");
    const std::string xml = zvtest::ReadFile(prog_ + "/htmlUI/plugins/plugins.xml");
    EXPECT_EQ(xml.find("Help"), std::string::npos) << xml;
    EXPECT_NE(xml.find("News"), std::string::npos) << xml;
    {
        // A folder the user cannot write to: the deletion is reported as
        // failed, and the list stays as it was.
        ReadOnlyDir locked(prog_ + "/htmlUI/plugins");
        if (locked.ok()) {
            EXPECT_EQ(Try("softphone.guiPluginXmlDeleteNode('News')"),
                      "E:guiPluginXmlDeleteNode: The plug-in list could not be written");
            EXPECT_EQ(zvtest::ReadFile(prog_ + "/htmlUI/plugins/plugins.xml"), xml);
        } else {
            ADD_FAILURE() << "the plug-in folder could not be made read-only";
        }
    }
    // A label that is not there is no failure.
    EXPECT_EQ(Try("softphone.guiPluginXmlDeleteNode('Nothing')"), "null");
    zvtest::WriteFile(prog_ + "/htmlUI/plugins/plugins.xml", "<plugins><plugin");
    EXPECT_EQ(Try("softphone.guiPluginXmlDeleteNode('News')"),
              "E:guiPluginXmlDeleteNode: XML file does not exist or cannot be parsed");
}

}  // namespace
