/*
 * Runs the database handles and the cache rows built on them through normal use, failure and
 * threads, and judges them from outside. Tests ask AppDatabases for a SqliteDbRef and pass it to
 * the cache functions. They then compare what a second plain SQLite connection, the log file and
 * the recorded user notices show. The shared fixture gives each of its tests a new profile that is
 * already logged in. Many expectations hang on lifetime: dropping the last reference closes a
 * database, so inner blocks and temporaries decide when a connection goes. Error and log texts are
 * compared literally, so rewording a message breaks tests here.
 */
#include "core/app/MyException.h"
#include "core/services/CacheDatabase.h"
#include "core/services/Logger.h"
#include "core/services/SqliteDb.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using zvtest::FileExists;
using zvtest::ReadFile;
using zvtest::TempDir;
using zvtest::WriteFile;

namespace {

// The text of the exception f raises, or "" when it raises none.
std::string ErrorOf(const std::function<void()>& f) {
    // Exceptions not derived from std::exception pass through to the test framework. One whose
    // text is empty would look the same as no exception.
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

size_t CountOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count: "aa" occurs
    // twice in "aaa". An empty part would give the text length plus one.
    for (size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
    return n;
}

// A connection of the test's own, beside the ones under test.
class RawDb {
public:
    explicit RawDb(const std::string& path) {
        // sqlite3_open creates a missing file but not a missing folder, so callers need the folder
        // first. A failure is recorded without stopping the constructor, and the test goes on with
        // an unusable connection.
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    }
    // sqlite3_close refuses while statements are still unfinalized, which is why Value finalizes
    // its own before returning.
    ~RawDb() { sqlite3_close(db_); }
    // Returns the SQLite result code and accepts several statements separated by semicolons. No
    // busy timeout is set on this connection, so a lock held elsewhere shows up at once as an
    // error code.
    int Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
    // The first column of the first row, as text ("<none>" without a row).
    std::string Value(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        // The error message is returned in place of the value, so a failed comparison prints the
        // reason.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return sqlite3_errmsg(db_);
        std::string out = "<none>";
        if (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            // The text must be copied before sqlite3_finalize, which frees the memory t points to.
            // Asking for the byte count after sqlite3_column_text gives the length of that same
            // text, so embedded zero bytes survive. SQL NULL has no text pointer and becomes
            // "<null>".
            out = t ? std::string(reinterpret_cast<const char*>(t), sqlite3_column_bytes(st, 0)) : "<null>";
        }
        sqlite3_finalize(st);
        return out;
    }
    sqlite3* get() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

// A logged-in user with a fresh profile (a non-ASCII path) and the log in a file.
class Db : public ::testing::Test {
protected:
    // The log is opened and its level raised before AppDatabases exists, so messages from its
    // first request on can be counted. Logging in comes last, because requests made while logged
    // out raise.
    void SetUp() override {
        profile = QString::fromStdString(tmp.path()) + QString::fromUtf8("/profil\xC3\xA9");
        ASSERT_TRUE(QDir().mkpath(profile));
        logPath = tmp.file("zv.log");
        Logger::Instance().Open(logPath.c_str(), 10 * 1000 * 1000);
        Logger::Instance().SetLevel(0, 255);
        dbs.reset(new AppDatabases(profile, Recorder()));
        dbs->SetLoggedIn(true);
    }
    // Destroying the databases may still call the notifier, whose lambdas write to shown and
    // shutDowns. Those members are declared after dbs and would be destroyed before it, so dbs has
    // to go here while they are alive.
    void TearDown() override { dbs.reset(); }

    // Builds a notifier that records calls instead of showing anything. Title and text are joined
    // with " | " so that one string comparison covers both. The lambdas hold a pointer to the
    // fixture and must not be called after it is gone.
    DbUserNotifier Recorder() {
        DbUserNotifier n;
        n.showError = [this](const QString& title, const QString& text) {
            shown.push_back((title + QStringLiteral(" | ") + text).toStdString());
        };
        n.runShutDown = [this] { ++shutDowns; };
        return n;
    }
    // encodeName yields the bytes the file system sees, which matters for the accented profile
    // name. An empty rel gives the profile path with a trailing slash.
    std::string Path(const char* rel) const { return QFile::encodeName(profile + "/" + rel).toStdString(); }
    std::string DbPath() const { return Path("db/xmlcache.db"); }
    // Reads the whole file again on each call, so a count covers everything logged since SetUp and
    // not just the last step.
    std::string Log() const { return ReadFile(logPath); }

    TempDir tmp;
    QString profile;
    std::string logPath;
    std::unique_ptr<AppDatabases> dbs;
    std::vector<std::string> shown;
    int shutDowns = 0;
};

}  // namespace

// ---- Handles and the tracker

TEST_F(Db, FirstRequestCreatesFolderFileAndTableAndCountsReferences) {
    {
        // The first request leaves one reference with the application and one here, hence 2. While
        // this one is held, a second request gets its own connection with a count of 1, and the
        // tracker lists the same path twice.
        SqliteDbRef ref = dbs->GetSqliteXmlCacheDbHandle();
        EXPECT_EQ(ref.GetRefCount(), 2);  // the application's and ours
        EXPECT_EQ(ref.GetName(), DbPath());
        struct stat st;
        ASSERT_EQ(stat(Path("db").c_str(), &st), 0);
        // The mask strips the file type bits and leaves the permissions: the folder is open to its
        // owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_TRUE(FileExists(DbPath()));
        SqliteDbRef again = dbs->GetSqliteXmlCacheDbHandle();  // held: a separate connection
        EXPECT_NE(again.GetDb(), ref.GetDb());
        EXPECT_EQ(again.GetRefCount(), 1);
        EXPECT_EQ(dbs->Tracker()->OpenNames(), (std::vector<std::string>{DbPath(), DbPath()}));
    }
    // Both local references are gone, yet one connection stays open through the application's own
    // reference. The next request therefore shares it and counts 2 again.
    EXPECT_EQ(dbs->Tracker()->OpenNames().size(), 1u);
    EXPECT_EQ(dbs->GetSqliteXmlCacheDbHandle().GetRefCount(), 2);
    RawDb raw(DbPath());
    EXPECT_EQ(raw.Value("SELECT sql FROM sqlite_master WHERE name='cachetable'"),
              std::string(kCacheTableCreateSql, strlen(kCacheTableCreateSql) - 1));  // stored without ";"
    const std::string log = Log();
    // Three requests have been made by now, but the manager, the opening and the table setup are
    // each logged once. The separate connection found the table already there.
    EXPECT_EQ(CountOf(log, "GetSqliteDbHandle: Creating the db manager"), 1u);
    EXPECT_EQ(CountOf(log, "GetSqliteXmlCacheDbHandle: Opening xml cache db"), 1u);
    EXPECT_EQ(CountOf(log, "SqliteInitCacheTable: Initializing cache database structure"), 1u);
    EXPECT_EQ(CountOf(log, "successfully closed database '" + DbPath() + "'"), 1u);  // the separate one
}

// The returned reference is a temporary, so each request closes its database at the end of the
// statement. The first close falls below the level and leaves no line, the second leaves one, so a
// total of 1 at the end covers both cases.
TEST_F(Db, ClosedLineIsDebugLevel) {
    Logger::Instance().SetLevel(0, LogLevelDebug - 1);  // debug lines no longer pass
    dbs->GetSqliteDbHandle(QStringLiteral("a.db"));
    EXPECT_EQ(CountOf(Log(), "successfully closed"), 0u);
    Logger::Instance().SetLevel(0, LogLevelDebug);
    dbs->GetSqliteDbHandle(QStringLiteral("a.db"));
    EXPECT_EQ(CountOf(Log(), "successfully closed database '" + Path("db/a.db") + "'"), 1u);
}

TEST_F(Db, ExistingTableIsKeptWithItsRows) {
    ASSERT_TRUE(QDir().mkpath(profile + "/db"));
    {
        // The block ends the raw connection before the cache opens the file, so the row is read
        // from disk by a connection that did not write it.
        RawDb raw(DbPath());
        ASSERT_EQ(raw.Exec(kCacheTableCreateSql), SQLITE_OK);
        ASSERT_EQ(raw.Exec("INSERT INTO cachetable VALUES ('kept', 7, 'old')"), SQLITE_OK);
    }
    CacheItem item;
    ASSERT_TRUE(CacheGetItem(dbs->GetSqliteXmlCacheDbHandle(), QStringLiteral("kept"), item));
    EXPECT_EQ(item.version, 7);
    EXPECT_EQ(item.data, QStringLiteral("old"));
    // No setup line means the table was found and not created again.
    EXPECT_EQ(CountOf(Log(), "SqliteInitCacheTable"), 0u);
}

TEST_F(Db, LoggedOutRequestsRaise) {
    const std::string noManager =
        "GetDbHandle: No Db manager is currently present, probably no user had logged in yet";
    // The first pass logs out before anything was requested; the second does so after a session
    // with a held handle. Both must end in the same errors and without a tracker. The order
    // matters, since the second pass creates the database file read after the loop.
    for (bool afterSession : {false, true}) {
        if (afterSession) {
            dbs->SetLoggedIn(true);
            SqliteDbRef held = dbs->GetSqliteXmlCacheDbHandle();
            CacheUpdateItem(held, QStringLiteral("x"), 1, QStringLiteral("y"));
            dbs->SetLoggedIn(false);
            dbs->CloseDatabases();
            // Closing does not wait for holders. The record outlives the connection and its
            // pointer becomes null, so later cache calls through it raise an error and do not use
            // a freed connection.
            EXPECT_EQ(held.GetDb(), nullptr) << "closed under its holder";
            EXPECT_EQ(ErrorOf([&] { CacheUpdateItem(held, QStringLiteral("x"), 2, QStringLiteral("z")); }),
                      "cacheUpdateItem: Error starting transaction: CacheUpdateItem:sqlite3_prepare_v2(BEGIN "
                      "TRANSACTION) failed with error database connection is closed");
        } else {
            dbs->SetLoggedIn(false);
        }
        // The two requests fail at different checks: the cache request looks at the login state
        // first, while the general one reports the absent manager.
        EXPECT_EQ(ErrorOf([&] { dbs->GetSqliteXmlCacheDbHandle(); }), "GetSqliteXmlCacheDbHandle: Not logged in");
        EXPECT_EQ(ErrorOf([&] { dbs->GetSqliteDbHandle(QStringLiteral("xmlcache.db")); }), noManager);
        EXPECT_EQ(dbs->Tracker(), nullptr);
    }
    RawDb raw(DbPath());
    // The write made while logged in survived, and the refused one with "z" left no trace.
    EXPECT_EQ(raw.Value("SELECT data FROM cachetable WHERE entryname='x'"), "y");
}

TEST(DbRef, EmptyNullCopyAndAssignment) {
    SqliteDbRef empty;
    EXPECT_EQ(ErrorOf([&] { empty.GetRefCount(); }), "SqliteDbRef::GetRefCount: DbReference is null");
    EXPECT_EQ(ErrorOf([] { SqliteDbRef r(nullptr); }),
              "initial assignment constructor: NULL refData pointer provided, this should never happen, "
              "something is wrong");
    SqliteDbRef copy(empty);
    EXPECT_TRUE(copy.IsNull());

    TempDir tmp;
    // Declared before the references that point into it, so on leaving the test they are released
    // first, while the tracker still exists to close their databases.
    OpenDbHandleTracker tracker(QString::fromStdString(tmp.path()));
    SqliteDbRef a = tracker.CreateDatabase(QStringLiteral("a.db"));
    SqliteDbRef b = tracker.CreateDatabase(QStringLiteral("b.db"));
    SqliteDbRef& alias = a;
    // Dropping the old reference before taking the new one would bring the count from 1 to 0 here
    // and close the database during its own assignment.
    a = alias;  // self-assignment
    EXPECT_EQ(a.GetRefCount(), 1);
    SqliteDbRef c(a);
    EXPECT_EQ(a.GetRefCount(), 2);
    c = b;  // a drops to 1, b rises to 2
    EXPECT_EQ(a.GetRefCount(), 1);
    EXPECT_EQ(b.GetRefCount(), 2);
    a = b;  // a's record loses its last reference: closed
    EXPECT_EQ(tracker.OpenNames(), (std::vector<std::string>{tmp.path() + "/db/b.db"}));
    EXPECT_EQ(b.GetRefCount(), 3);
    c.Release();
    c.Release();  // a released reference is empty; releasing again changes nothing
    EXPECT_EQ(b.GetRefCount(), 2);
}

TEST_F(Db, TrackerDestructorClosesInOpeningOrderAndLeavesHoldersSafe) {
    auto tracker = std::make_unique<OpenDbHandleTracker>(profile, Recorder());
    // The names sort opposite to the order of opening: "second.db" is opened first. The comparison
    // of log positions below can thus tell opening order from alphabetical order.
    SqliteDbRef second = tracker->CreateDatabase(QStringLiteral("second.db"));
    SqliteDbRef first = tracker->CreateDatabase(QStringLiteral("first.db"));
    SqliteInitCacheTable(first);
    // Both references are still held here, so it is the tracker's destructor that closes the
    // databases, not a last release.
    tracker.reset();
    const std::string log = Log();
    const size_t a = log.find("successfully closed database '" + Path("db/second.db") + "'");
    const size_t b = log.find("successfully closed database '" + Path("db/first.db") + "'");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_LT(a, b);
    CacheItem item;
    EXPECT_EQ(ErrorOf([&] { CacheGetItem(first, QStringLiteral("x"), item); }),
              "GetCacheItem:sqlite3_prepare_v2 failed with error database connection is closed");
    EXPECT_EQ(first.GetRefCount(), 1);  // the records live on with their holders (ASan checks the rest)
}

TEST_F(Db, LeftoverStatementsAreFinalizedWithAWarning) {
    {
        SqliteDbRef ref = dbs->GetSqliteDbHandle(QStringLiteral("s.db"));
        sqlite3_stmt* st = nullptr;
        // The statement is left unfinalized and in the middle of a row. sqlite3_close would refuse
        // with such a statement pending, so the success line below shows that it was finalized
        // first. The pointer st is dangling after this block.
        ASSERT_EQ(sqlite3_prepare_v2(ref.GetDb(), "SELECT 1", -1, &st, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    }
    const std::string log = Log();
    EXPECT_EQ(CountOf(log, "Closing database '" + Path("db/s.db") +
                               "': there are unfinalized prepared statements associated with the database, this "
                               "should never happen"),
              1u);
    EXPECT_EQ(CountOf(log, "successfully closed database '" + Path("db/s.db") + "'"), 1u);
}

TEST_F(Db, NamesOutsideTheFolderAreRefused) {
    // Covers a parent folder, a subfolder, an absolute path, an empty name and the two special
    // directory names. A database name has to be a plain file name inside the db folder.
    for (const char* name : {"../escape.db", "sub/x.db", "/tmp/abs.db", "", ".", ".."}) {
        EXPECT_EQ(ErrorOf([&] { dbs->GetSqliteDbHandle(QString::fromUtf8(name)); }),
                  std::string("CreateDatabase: Invalid database name '") + name + "'");
    }
    EXPECT_FALSE(FileExists(Path("escape.db")));
    EXPECT_EQ(dbs->Tracker()->OpenNames().size(), 0u);
}

TEST_F(Db, CloseFailureAndUnknownRecordAreShownAndShutDownRuns) {
    int argc = 1;
    char name[] = "test";
    char* argv[] = {name, nullptr};
    // Notices are delivered through the event loop, so processEvents needs an application object.
    // This one lives to the end of the test.
    QCoreApplication app(argc, argv);
    {
        SqliteDbRef ref = dbs->GetSqliteXmlCacheDbHandle();
        CacheUpdateItem(ref, QStringLiteral("k"), 1, QStringLiteral("v"));
    }
    // Drops the application's shared reference. The handle requested next by file name is then the
    // sole one, and releasing it really attempts the close.
    dbs->CloseDatabases();
    sqlite3* leaked = nullptr;
    {
        SqliteDbRef ref = dbs->GetSqliteDbHandle(QStringLiteral("xmlcache.db"));
        // Kept as a raw pointer because Release empties ref. After the failed close the connection
        // is still open, and the test has to close it itself at the end.
        leaked = ref.GetDb();
        // An unfinished backup from it is the one thing that keeps sqlite3_close from closing.
        RawDb copy(":memory:");
        // An unfinished backup makes sqlite3_close return SQLITE_BUSY, which is the code 5 in the
        // message. It must be finished inside this block, before its destination connection is
        // closed.
        sqlite3_backup* backup = sqlite3_backup_init(copy.get(), "main", leaked, "main");
        ASSERT_NE(backup, nullptr);
        ref.Release();
        EXPECT_EQ(CountOf(Log(), "Failed to close database '" + DbPath() + "', error code: 5"), 1u);
        sqlite3_backup_finish(backup);
    }
    EXPECT_TRUE(shown.empty()) << "shown beneath the caller, not from the event loop";
    QCoreApplication::processEvents();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0], "Database Error | Failed to close database '" +
                            QString::fromUtf8(DbPath().c_str()).toStdString() + "', error code: 5");
    EXPECT_EQ(shutDowns, 1);
    EXPECT_EQ(sqlite3_close(leaked), SQLITE_OK);

    OpenDbHandleTracker* tracker = dbs->Tracker();
    // A record made by hand that names the tracker as its listener but was never registered with
    // it. Wrapping it in a temporary reference and releasing that takes the count to zero and
    // triggers the tracker's closing step, which does not find the record in its list.
    SqliteDbRefData* stranger = new SqliteDbRefData;
    stranger->name = "/nowhere/stranger.db";
    stranger->listener = tracker;
    SqliteDbRef(stranger).Release();
    QCoreApplication::processEvents();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1],
              "Database Handling Error | Closing Db: Database '/nowhere/stranger.db', not found in open database "
              "list");
    delete stranger;  // left alone by the tracker
}

// ---- Failures of the file: the caller gets a clear error, the cause is
// untouched, and the next request after the cause is gone works.

TEST_F(Db, UnusableFilesGiveClearErrorsAndNothingIsLost) {
    const std::vector<unsigned char> garbage(4096, 0x5a);
    // One obstacle on disk: make puts it there, error is the exact text a request must then raise,
    // and remove clears it. The lambdas capture the fixture and garbage by reference and are
    // called within this test.
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string error;
        std::function<void()> remove;
    } cases[] = {
        {"db is a file (ENOTDIR)", [&] { WriteFile(Path("db"), "not a folder"); },
         "CreateDatabase: Cannot creata database directory '" + Path("db/") + "'",
         [&] { QFile::remove(profile + "/db"); }},
        {"xmlcache.db is a folder (EISDIR)", [&] { QDir().mkpath(profile + "/db/xmlcache.db"); },
         "GetDbHandle: Error opening database '" + DbPath() + "', error message: unable to open database file",
         [&] { QDir().rmdir(profile + "/db/xmlcache.db"); }},
        {"not a database",
         [&] {
             QDir().mkpath(profile + "/db");
             // These bytes lack the header every SQLite file starts with. Opening still succeeds,
             // because SQLite reads the file on first use, so the error comes from the table check
             // and not from the open.
             WriteFile(DbPath(), std::string(garbage.begin(), garbage.end()));
         },
         "SqliteTableExists:sqlite3_prepare_v2 failed with error file is not a database",
         [&] { QFile::remove(profile + "/db/xmlcache.db"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        const std::string before = FileExists(DbPath()) ? ReadFile(DbPath()) : "";
        // The second attempt must fail with the same text, which shows that the first left no
        // half-made state to change the outcome.
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(ErrorOf([&] { dbs->GetSqliteXmlCacheDbHandle(); }), c.error);
        }
        // A connection that failed during opening or setup must not stay on the tracker's list.
        EXPECT_TRUE(dbs->Tracker()->OpenNames().empty());
        if (FileExists(DbPath())) {
            EXPECT_TRUE(ReadFile(DbPath()) == before) << "the file was changed";
        }
        c.remove();
        // With the obstacle gone, the same AppDatabases object has to recover without a new login.
        SqliteDbRef ref = dbs->GetSqliteXmlCacheDbHandle();
        CacheUpdateItem(ref, QStringLiteral("n"), 1, QStringLiteral("d"));
        ref.Release();
        dbs->CloseDatabases();
        // Each case starts without a db folder. A leftover xmlcache.db file would keep the next
        // case from creating a folder of that name.
        QDir(profile + "/db").removeRecursively();
    }
}

TEST_F(Db, DamagedPagesGiveClearErrorsAndRollBack) {
    {
        SqliteDbRef ref = dbs->GetSqliteXmlCacheDbHandle();
        // Two hundred rows of 400 characters come to about 80,000 bytes, well above the 32,768
        // checked below, so the table spreads over many pages.
        for (int i = 0; i < 200; ++i) {
            CacheUpdateItem(ref, QString::number(i), i, QString(400, QLatin1Char('a' + i % 26)));
        }
    }
    // Closing first puts the rows into the file and makes the later request read the damaged pages
    // from disk, not from a connection's page cache.
    dbs->CloseDatabases();
    std::string bytes = ReadFile(DbPath());
    ASSERT_GT(bytes.size(), 8u * 4096);
    // Starts at byte 8192 and so spares the first two pages of 4096 bytes. The schema stays
    // readable and the open succeeds; the damage shows only when a row is looked up.
    for (size_t i = 2 * 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 37);  // leaf pages
    WriteFile(DbPath(), bytes);

    SqliteDbRef ref = dbs->GetSqliteXmlCacheDbHandle();  // the schema page is intact
    CacheItem item;
    const std::string read = ErrorOf([&] { CacheGetItem(ref, QStringLiteral("150"), item); });
    EXPECT_EQ(read, "cacheGetItem:sqlite3_step failed with error database disk image is malformed");
    const std::string write = ErrorOf([&] { CacheUpdateItem(ref, QStringLiteral("150"), 9, QStringLiteral("x")); });
    EXPECT_EQ(write, "CacheUpdateItem:sqlite3_step(LOOKUP) failed with error database disk image is malformed");
    // sqlite3_get_autocommit returns nonzero outside a transaction, so this proves that the failed
    // update ended the one it had begun.
    EXPECT_TRUE(sqlite3_get_autocommit(ref.GetDb())) << "no transaction left open";
    EXPECT_TRUE(ReadFile(DbPath()) == bytes) << "the file was changed";
}

TEST_F(Db, LockedDatabaseErrorsThenWaitsForAShortLock) {
    // A short timeout, set before the connection is opened, keeps the two failing calls below
    // quick.
    dbs->SetBusyTimeoutMs(100);
    SqliteDbRef ref = dbs->GetSqliteXmlCacheDbHandle();
    CacheUpdateItem(ref, QStringLiteral("k"), 1, QStringLiteral("one"));
    RawDb other(DbPath());
    // An exclusive lock in SQLite's default journal mode keeps other connections from reading as
    // well as writing, so both the read and the update below fail.
    ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    CacheItem item;
    EXPECT_EQ(ErrorOf([&] { CacheGetItem(ref, QStringLiteral("k"), item); }),
              "cacheGetItem:sqlite3_step failed with error database is locked");
    // A deferred BEGIN would take no lock and succeed. Failing at this step means the write lock
    // is asked for at the start of the transaction, before any row is touched.
    EXPECT_EQ(ErrorOf([&] { CacheUpdateItem(ref, QStringLiteral("k"), 2, QStringLiteral("two")); }),
              "cacheUpdateItem: Error starting transaction: CacheUpdateItem:sqlite3_step(BEGIN TRANSACTION) failed "
              "with error database is locked");
    EXPECT_TRUE(sqlite3_get_autocommit(ref.GetDb()));
    ASSERT_EQ(other.Exec("COMMIT"), SQLITE_OK);

    // A lock that goes within the busy timeout is waited for.
    ref.Release();
    // The connection is closed and opened again so that it takes up the longer timeout.
    dbs->CloseDatabases();
    dbs->SetBusyTimeoutMs(5000);
    ref = dbs->GetSqliteXmlCacheDbHandle();
    // The lock is taken before the thread starts, so the update meets it however the threads are
    // scheduled. It is released after about 200 ms, far inside the 5000 ms timeout.
    ASSERT_EQ(other.Exec("BEGIN EXCLUSIVE"), SQLITE_OK);
    std::thread unlock([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        other.Exec("COMMIT");
    });
    EXPECT_EQ(ErrorOf([&] { CacheUpdateItem(ref, QStringLiteral("k"), 3, QStringLiteral("three")); }), "");
    // The join comes before the first ASSERT that could leave the test, because destroying a
    // thread that is still joinable ends the program.
    unlock.join();
    ASSERT_TRUE(CacheGetItem(ref, QStringLiteral("k"), item));
    EXPECT_EQ(item.version, 3);
    EXPECT_EQ(item.data, QStringLiteral("three"));
}

// A database the user may read but not write: the profile belongs to root and
// the cache runs in a child process as nobody.
TEST_F(Db, ReadOnlyDatabaseReadsAndRefusesWrites) {
    // The test runs itself again in a child process, and this variable marks the child. The check
    // must precede the root check, which would skip the child. The child reports through lines on
    // its output, which the parent compares; its own fixture profile stays unused.
    if (const char* childProfile = getenv("ZV_DB_CHILD_PROFILE")) {
        AppDatabases child(QString::fromUtf8(childProfile));
        child.SetLoggedIn(true);
        SqliteDbRef ref = child.GetSqliteXmlCacheDbHandle();
        CacheItem item;
        const bool found = CacheGetItem(ref, QStringLiteral("k"), item);
        printf("CHILD read=%d:%d:%s\n", found, item.version, item.data.toUtf8().constData());
        printf("CHILD write=%s\n", ErrorOf([&] { CacheUpdateItem(ref, QStringLiteral("k"), 2, QStringLiteral("b")); }).c_str());
        printf("CHILD new=%s\n", ErrorOf([&] { child.GetSqliteDbHandle(QStringLiteral("new.db")); }).c_str());
        return;
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the files to another user";
    {
        SqliteDbRef ref = dbs->GetSqliteXmlCacheDbHandle();
        CacheUpdateItem(ref, QStringLiteral("k"), 1, QStringLiteral("a"));
    }
    dbs->CloseDatabases();
    const std::string before = ReadFile(DbPath());
    // The other user needs read and search permission on each folder down to the file, but gets no
    // write permission. The db folder was created with 0700 and would otherwise shut the child
    // out.
    for (const std::string& d : {tmp.path(), Path(""), Path("db")}) ASSERT_EQ(chmod(d.c_str(), 0755), 0);
    char self[4096] = {};
    // readlink does not add a terminating zero. Reading one byte less than the zeroed buffer holds
    // keeps the path terminated.
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    // Starts this same test binary, filtered to this one test, under another user and group and
    // without extra groups. The profile path is passed without the trailing slash that Path("")
    // adds.
    const zvtest::ProcessResult r = zvtest::RunProcess(
        {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", self,
         "--gtest_filter=Db.ReadOnlyDatabaseReadsAndRefusesWrites"},
        {"ZV_DB_CHILD_PROFILE=" + Path("").substr(0, Path("").size() - 1)}, 30);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    // The three numbers and text are found, version and data. The line break in the pattern pins
    // the end, so longer data would not match.
    EXPECT_NE(r.out.find("CHILD read=1:1:a\n"), std::string::npos) << r.out;
    // The row exists, so the update gets past its lookup and is refused at the UPDATE step itself.
    EXPECT_NE(r.out.find("CHILD write=cacheUpdateItem:sqlite3_step(UPDATE) failed with error attempt to write a "
                         "readonly database\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("CHILD new=GetDbHandle: Error opening database '" + Path("db/new.db") +
                         "', error message: unable to open database file\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(ReadFile(DbPath()) == before) << "the file was changed";
}

// ---- Cache rows

TEST_F(Db, RowsRoundTripAsTextWhateverTheyHold) {
    // Quotes, statement separators, format specifiers, Cyrillic and the euro sign, an empty name
    // and a long one. Each must come back unchanged as a key and as part of the data.
    const QString names[] = {
        QStringLiteral("plain"),
        QStringLiteral("it's \"quoted\""),
        QStringLiteral("a;b;--c"),
        QStringLiteral("x'); DROP TABLE cachetable; --"),
        QStringLiteral("%s%n%d"),
        QString::fromUtf8("\xD0\x96\xD0\xB0\xD0\xBD\xD0\xBD\xD0\xB0 \xE2\x82\xAC"),
        QString(),
        QString(200, QLatin1Char('n')),
    };
    SqliteDbRef ref = dbs->GetSqliteXmlCacheDbHandle();
    int v = 0;
    for (const QString& name : names) {
        // The wrapped text closes a string literal and adds a DELETE. If values were pasted into
        // the SQL and not bound, rows would vanish or the statement would fail.
        const QString data = QStringLiteral("<r a='1'>") + name + QStringLiteral("');DELETE FROM cachetable;</r>");
        CacheUpdateItem(ref, name, ++v, data);
        CacheItem item;
        ASSERT_TRUE(CacheGetItem(ref, name, item)) << name.toStdString();
        EXPECT_EQ(item.name, name);
        EXPECT_EQ(item.version, v);
        EXPECT_EQ(item.data, data);
        EXPECT_EQ(item.age, 2);
    }
    RawDb raw(DbPath());
    // After the loop v equals the number of names, so a matching count shows that no name
    // overwrote another and no row was lost.
    EXPECT_EQ(raw.Value("SELECT COUNT(*) FROM cachetable"), std::to_string(v));
    EXPECT_EQ(raw.Value("SELECT COUNT(*) FROM sqlite_master"), "2");  // the table and its key index only
}

TEST_F(Db, UpdateReplacesTheRowInOneTransaction) {
    SqliteDbRef ref = dbs->GetSqliteXmlCacheDbHandle();
    CacheUpdateItem(ref, QStringLiteral("menu"), 1, QStringLiteral("first"));
    CacheUpdateItem(ref, QStringLiteral("menu"), 2, QStringLiteral("second"));
    CacheItem item;
    ASSERT_TRUE(CacheGetItem(ref, QStringLiteral("menu"), item));
    EXPECT_EQ(item.version, 2);
    EXPECT_EQ(item.data, QStringLiteral("second"));
    RawDb raw(DbPath());
    EXPECT_EQ(raw.Value("SELECT COUNT(*) FROM cachetable"), "1");
    const std::string log = Log();
    // Each search starts at the previous hit, which checks the order: an insert and its end, then
    // an update and its end. A failed search yields npos, and searching from npos fails again, so
    // checking afterwards is enough.
    const size_t ins = log.find("Database: INSERT");
    const size_t end1 = log.find("Database: END TRANSACTION", ins);
    const size_t upd = log.find("Database: UPADTE", end1);
    ASSERT_NE(ins, std::string::npos);
    ASSERT_NE(end1, std::string::npos);
    ASSERT_NE(upd, std::string::npos);
    EXPECT_NE(log.find("Database: END TRANSACTION", upd), std::string::npos);
}

TEST_F(Db, VersionLookupAndMissingItems) {
    SqliteDbRef ref = dbs->GetSqliteXmlCacheDbHandle();
    CacheUpdateItem(ref, QStringLiteral("v"), -5, QStringLiteral("payload"));
    CacheItem item;
    // Filled beforehand to show that the version lookup clears the fields it does not load and
    // leaves no old value from an earlier use of the item.
    item.name = QStringLiteral("stale");
    ASSERT_TRUE(CacheGetItemVersion(ref, QStringLiteral("v"), item));
    EXPECT_EQ(item.version, -5);
    EXPECT_EQ(item.name, QString());
    EXPECT_EQ(item.data, QString());
    EXPECT_EQ(item.age, 2);
    EXPECT_FALSE(CacheGetItemVersion(ref, QStringLiteral("absent"), item));
    // Checked before the full lookup runs, since the log is read from its beginning: a missing
    // version is silent, a missing item leaves one line.
    EXPECT_EQ(CountOf(Log(), "not found"), 0u);
    EXPECT_FALSE(CacheGetItem(ref, QStringLiteral("absent"), item));
    EXPECT_EQ(CountOf(Log(), "cacheGetItem: cache item with name absent not found, returning NULL"), 1u);
}

TEST_F(Db, OlderLatin1RowsReadBack) {
    SqliteDbRef ref = dbs->GetSqliteXmlCacheDbHandle();
    RawDb raw(DbPath());
    // The bytes are "caf" followed by E9, which is é in Latin-1 but not valid UTF-8. The cast
    // stores them as text without conversion, so the reader has to fall back to Latin-1 to give
    // the expected string.
    ASSERT_EQ(raw.Exec("INSERT INTO cachetable VALUES ('old', 3, CAST(X'636166E9' AS TEXT))"), SQLITE_OK);
    CacheItem item;
    ASSERT_TRUE(CacheGetItem(ref, QStringLiteral("old"), item));
    EXPECT_EQ(item.data, QString::fromUtf8("caf\xC3\xA9"));
}

TEST_F(Db, FailureInsideTheTransactionRollsBack) {
    SqliteDbRef ref = dbs->GetSqliteXmlCacheDbHandle();
    CacheUpdateItem(ref, QStringLiteral("kept"), 1, QStringLiteral("original"));
    {
        RawDb raw(DbPath());
        // The first trigger aborts an update to a negative version; the second notes each insert
        // in audit. The row "kept" was inserted earlier, so audit starts empty.
        ASSERT_EQ(raw.Exec("CREATE TABLE audit (n TEXT);"
                           "CREATE TRIGGER refuse BEFORE UPDATE ON cachetable WHEN NEW.version < 0 "
                           "BEGIN SELECT RAISE(ABORT, 'refused'); END;"
                           "CREATE TRIGGER noted AFTER INSERT ON cachetable BEGIN INSERT INTO audit VALUES (NEW.entryname); "
                           "END;"),
                  SQLITE_OK);
    }
    // The limit belongs to this connection alone. Binding the 2000 characters of big then fails
    // inside the transaction, after the lookup has chosen between UPDATE and INSERT.
    sqlite3_limit(ref.GetDb(), SQLITE_LIMIT_LENGTH, 1000);
    const QString big(2000, QLatin1Char('b'));
    struct Case {
        QString name;
        int version;
        QString data;
        std::string error;
    } cases[] = {
        {QStringLiteral("kept"), -1, QStringLiteral("x"),
         "cacheUpdateItem:sqlite3_step(UPDATE) failed with error refused"},
        {QStringLiteral("kept"), 2, big,
         "cacheUpdateItem:sqlite3_bind_text(UPDATE) failed with error string or blob too big"},
        {QStringLiteral("fresh"), 1, big,
         "cacheUpdateItem:sqlite3_bind_text(INSERT) failed with error string or blob too big"},
    };
    // The existing name fails once in the step and once in the bind of the UPDATE; the new name
    // takes the INSERT path. None may leave a transaction open.
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorOf([&] { CacheUpdateItem(ref, c.name, c.version, c.data); }), c.error);
        EXPECT_TRUE(sqlite3_get_autocommit(ref.GetDb()));
    }
    CacheItem item;
    ASSERT_TRUE(CacheGetItem(ref, QStringLiteral("kept"), item));
    EXPECT_EQ(item.version, 1);
    EXPECT_EQ(item.data, QStringLiteral("original"));
    EXPECT_FALSE(CacheGetItem(ref, QStringLiteral("fresh"), item));
    RawDb raw(DbPath());
    // This connection does not wait for locks, so a transaction left open by a failed update would
    // make the insert fail at once.
    EXPECT_EQ(raw.Exec("INSERT INTO audit VALUES ('no lock left behind')"), SQLITE_OK);
    EXPECT_EQ(raw.Value("SELECT COUNT(*) FROM audit"), "1");  // ours alone: the failed insert left nothing
}

// ---- Threads (also run under ThreadSanitizer)

class DatabaseConcurrency : public Db {};

// The GUI thread and a worker use the cache at once, both through the shared
// and through separate connections: every write lands, nothing is torn.
TEST_F(DatabaseConcurrency, GuiAndWorkerThreads) {
    const int kRounds = 150;
    std::atomic<int> failures{0};
    auto work = [&](const QString& who) {
        for (int i = 1; i <= kRounds; ++i) {
            try {
                // Taken anew each round. Whichever thread finds the shared connection in use gets
                // a separate one, so both kinds are exercised.
                SqliteDbRef ref = dbs->GetSqliteXmlCacheDbHandle();
                CacheUpdateItem(ref, who, i, who + QString::number(i));
                CacheUpdateItem(ref, QStringLiteral("both"), i, who + QString::number(i));
                CacheItem item;
                // Each thread writes its own row alone, so reading back must give exactly the
                // version just written.
                if (!CacheGetItem(ref, who, item) || item.version != i) ++failures;
                // Either thread may have written this row last, so its version need not be i.
                // Version and data must still come from the same write: version 12 goes with
                // "gui12" or "worker12", and "gui11" there would be a torn row.
                if (!CacheGetItem(ref, QStringLiteral("both"), item) ||
                    (item.data != QStringLiteral("gui") + QString::number(item.version) &&
                     item.data != QStringLiteral("worker") + QString::number(item.version))) {
                    ++failures;
                }
            } catch (const std::exception& e) {
                // Caught here because an exception leaving a thread's function would end the whole
                // program.
                ADD_FAILURE() << e.what();
                ++failures;
            }
        }
    };
    std::thread worker(work, QStringLiteral("worker"));
    work(QStringLiteral("gui"));
    worker.join();
    EXPECT_EQ(failures, 0);
    // The separate connections closed with their references, and the application's shared one
    // remains.
    EXPECT_EQ(dbs->Tracker()->OpenNames().size(), 1u);
    SqliteDbRef ref = dbs->GetSqliteXmlCacheDbHandle();
    CacheItem item;
    for (const char* who : {"gui", "worker"}) {
        ASSERT_TRUE(CacheGetItem(ref, QString::fromLatin1(who), item));
        EXPECT_EQ(item.version, kRounds);
    }
    RawDb raw(DbPath());
    EXPECT_EQ(raw.Value("PRAGMA integrity_check"), "ok");
}

// Log-out on the GUI thread while a worker keeps writing: the worker gets
// clear errors, never a crash, and what it wrote before stays.
TEST_F(DatabaseConcurrency, LogOutWhileAWorkerWrites) {
    std::atomic<bool> stop{false};
    std::atomic<int> written{0};
    // Not guarded by a lock: the worker alone touches it until the join, and the main thread reads
    // it afterwards.
    std::vector<std::string> errors;
    std::thread worker([&] {
        for (int i = 1; !stop; ++i) {
            try {
                SqliteDbRef ref = dbs->GetSqliteXmlCacheDbHandle();
                CacheUpdateItem(ref, QStringLiteral("w"), i, QString::number(i));
                // Set only after the update returned, so it holds the last version known to be
                // stored. Failed rounds also advance i, so versions may skip: a failure at 5 is
                // followed by an attempt at 6.
                written = i;
            } catch (const std::exception& e) {
                // While logged out the loop fails again and again without pausing; the cap keeps
                // the list small.
                if (errors.size() < 50) errors.push_back(e.what());
            }
        }
    });
    for (int round = 0; round < 20; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The flag goes first, so that new requests are refused and do not reopen the database
        // behind the closing.
        dbs->SetLoggedIn(false);
        dbs->CloseDatabases();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        dbs->SetLoggedIn(true);
    }
    // Logged in again: however late the worker was scheduled, it gets its write in.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The twenty rounds take as little as 140 ms, in which the worker may not have run at all. The
    // deadline keeps a worker that never succeeds from hanging the test; the check on written then
    // fails.
    while (written == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    worker.join();
    for (const std::string& e : errors) {
        // Log-out may land between the two checks of a request: either text is right.
        EXPECT_TRUE(e == "GetSqliteXmlCacheDbHandle: Not logged in" ||
                    e == "GetDbHandle: No Db manager is currently present, probably no user had logged in yet" ||
                    e.find("database connection is closed") != std::string::npos)
            << e;
    }
    ASSERT_GT(written.load(), 0);
    dbs->CloseDatabases();
    RawDb raw(DbPath());
    // The stored version must equal the last reported success: a lower one would be a lost write,
    // a higher one a write that was reported as failed.
    EXPECT_EQ(raw.Value("SELECT version FROM cachetable WHERE entryname='w'"), std::to_string(written.load()));
    EXPECT_EQ(raw.Value("PRAGMA integrity_check"), "ok");
}
