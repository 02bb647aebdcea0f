/*
 * Stores named texts with a version number in a SQLite table and manages the handles of the
 * profile's databases. AppDatabases creates its tracker at the first request after login and keeps
 * one reference to the XML cache database for reuse; the cache functions work on whichever handle
 * they are given. Handle management, lookups and updates are serialized by one shared mutex, which
 * has to be recursive because these methods call each other while holding it. SQLite failures are
 * raised as MyException.
 */
#include "core/services/CacheDatabase.h"

#include "core/app/MyException.h"
#include "core/services/Logger.h"

#include <QTextCodec>

#include <sqlite3.h>

#include <exception>
#include <string>

namespace {

const LogCode kLogError = MakeLogCode(LogLevelError, LogChannelApp);
const LogCode kLogInfo = MakeLogCode(LogLevelInfo, LogChannelApp);
const LogCode kLogDebug = MakeLogCode(LogLevelDebug, LogChannelApp);

const char kXmlCacheDbName[] = "xmlcache.db";

// The whole text is read again as Latin-1 if even one byte sequence is not valid UTF-8. A NULL
// column and an empty text both give an empty string.
QString FromDbText(const unsigned char* text, int length) {
    if (!text || length <= 0) return QString();
    const char* bytes = reinterpret_cast<const char*>(text);
    QTextCodec::ConverterState state;
    const QString s = QTextCodec::codecForName("UTF-8")->toUnicode(bytes, length, &state);
    if (state.invalidChars == 0 && state.remainingChars == 0) return s;
    return QString::fromLatin1(bytes, length);
}

void BindText(const SqliteDbRef& db, sqlite3_stmt* stmt, int index, const QString& text, const char* owner,
              const char* call) {
    const QByteArray bytes = text.toUtf8();
    // SQLITE_TRANSIENT makes SQLite copy the text, which is necessary because bytes is gone when
    // this function returns, before the statement is stepped.
    if (sqlite3_bind_text(stmt, index, bytes.constData(), bytes.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
        throw MyException(SqliteErrorText(owner, call, db.GetDb()));
    }
}

void BindInt(const SqliteDbRef& db, sqlite3_stmt* stmt, int index, int value, const char* owner,
             const char* call) {
    if (sqlite3_bind_int(stmt, index, value) != SQLITE_OK) {
        throw MyException(SqliteErrorText(owner, call, db.GetDb()));
    }
}

// Prepares and steps a statement without parameters or rows.
void Run(const SqliteDbRef& db, const char* sql, const char* owner, const char* prepareCall,
         const char* stepCall) {
    sqlite3* handle = SqliteOpenHandle(db, owner, prepareCall);
    SqliteStatementGuard guard(db, owner);
    if (sqlite3_prepare_v2(handle, sql, -1, guard.StatementField(), nullptr) != SQLITE_OK) {
        throw MyException(SqliteErrorText(owner, prepareCall, handle));
    }
    const int rc = sqlite3_step(guard.Statement());
    // A statement that produces a row ends up here as an error, so Run suits only statements such
    // as BEGIN and END. The owner and call names serve the error text alone.
    if (rc != SQLITE_DONE && rc != SQLITE_OK) throw MyException(SqliteErrorText(owner, stepCall, handle));
}

// The lookup of both readers: version (and data) of the row of itemName, or false.
bool LookUp(const SqliteDbRef& db, const char* sql, const QString& itemName, const char* prepareOwner,
            const char* stepOwner, CacheItem& item, bool withNameAndData) {
    // Held until the row has been copied out, so no other thread using this mutex can step in
    // between the query and the reading of its columns or error text.
    std::lock_guard<std::recursive_mutex> lock(SqliteDbMutex());
    sqlite3* handle = SqliteOpenHandle(db, prepareOwner, "sqlite3_prepare_v2");
    SqliteStatementGuard guard(db, prepareOwner);
    if (sqlite3_prepare_v2(handle, sql, -1, guard.StatementField(), nullptr) != SQLITE_OK) {
        throw MyException(SqliteErrorText(prepareOwner, "sqlite3_prepare_v2", handle));
    }
    BindText(db, guard.Statement(), 1, itemName, prepareOwner, "sqlite3_bind_text");
    const int rc = sqlite3_step(guard.Statement());
    // No matching row is a normal result; the caller's item is left as it was.
    if (rc == SQLITE_DONE || rc == SQLITE_OK) return false;
    if (rc != SQLITE_ROW) throw MyException(SqliteErrorText(stepOwner, "sqlite3_step", handle));
    // Cleared first, so a version-only lookup does not leave the name or data of an earlier item
    // next to the new version.
    item = CacheItem();
    item.version = sqlite3_column_int(guard.Statement(), 0);
    // The flag must agree with the SQL: column 1 exists only in the query that selects data as
    // well.
    if (withNameAndData) {
        item.name = itemName;
        item.data = FromDbText(sqlite3_column_text(guard.Statement(), 1), sqlite3_column_bytes(guard.Statement(), 1));
    }
    return true;
}

}  // namespace

// ---- AppDatabases

AppDatabases::AppDatabases(const QString& profileDir, DbUserNotifier notifier)
    : mProfileDir(profileDir), mNotifier(std::move(notifier)) {}

AppDatabases::~AppDatabases() {
    CloseDatabases();
}

// Takes effect where a tracker is created; a tracker that already exists is not told.
// CloseDatabases makes the next request create a new one.
void AppDatabases::SetProfileDir(const QString& profileDir) {
    std::lock_guard<std::recursive_mutex> lock(SqliteDbMutex());
    mProfileDir = profileDir;
}

void AppDatabases::SetNotifier(DbUserNotifier notifier) {
    std::lock_guard<std::recursive_mutex> lock(SqliteDbMutex());
    mNotifier = std::move(notifier);
}

// Remembered for later trackers and passed to the current one, so it may be called before or after
// the first database is opened.
void AppDatabases::SetBusyTimeoutMs(int ms) {
    std::lock_guard<std::recursive_mutex> lock(SqliteDbMutex());
    mBusyTimeoutMs = ms;
    if (mTracker) mTracker->SetBusyTimeoutMs(ms);
}

SqliteDbRef AppDatabases::GetSqliteDbHandle(const QString& name) {
    std::lock_guard<std::recursive_mutex> lock(SqliteDbMutex());
    if (!mTracker) {
        // The login state is tested only when a tracker has to be created; an existing one goes on
        // serving requests.
        if (!mLoggedIn) {
            throw MyException(
                "GetDbHandle: No Db manager is currently present, probably no user had logged in yet");
        }
        if (mXmlCacheDbRef) {
            Logger::Instance().Log(kLogError,
                                   "GetSqliteDbHandle: No DB manager is present but the xml cache db handle is "
                                   "not NULL");
            // A reference left from an earlier tracker is dropped, so that the next cache request
            // opens the database through the new one.
            mXmlCacheDbRef.reset();
        }
        Logger::Instance().Log(kLogInfo, "GetSqliteDbHandle: Creating the db manager");
        mTracker.reset(new OpenDbHandleTracker(mProfileDir, mNotifier));
        mTracker->SetBusyTimeoutMs(mBusyTimeoutMs);
    }
    return mTracker->CreateDatabase(name);
}

// The first call opens the database, creates the table if it is missing and stores a reference;
// later calls reuse that reference while nobody else holds it. During use by another caller, a
// further request goes to the tracker and the stored reference stays in place.
SqliteDbRef AppDatabases::GetSqliteXmlCacheDbHandle() {
    std::lock_guard<std::recursive_mutex> lock(SqliteDbMutex());
    if (!mLoggedIn) throw MyException("GetSqliteXmlCacheDbHandle: Not logged in");
    if (mXmlCacheDbRef) {
        // Count 1: only we hold it. Otherwise someone is using it right now.
        if (mXmlCacheDbRef->GetRefCount() <= 1) return *mXmlCacheDbRef;
        return GetSqliteDbHandle(QString::fromLatin1(kXmlCacheDbName));
    }
    Logger::Instance().Log(kLogInfo, "GetSqliteXmlCacheDbHandle: Opening xml cache db");
    SqliteDbRef db = GetSqliteDbHandle(QString::fromLatin1(kXmlCacheDbName));
    // Done before the reference is stored: if creating the table raises, mXmlCacheDbRef stays
    // empty and the next call tries again.
    if (!SqliteTableExists(db, QStringLiteral("cachetable"))) SqliteInitCacheTable(db);
    mXmlCacheDbRef.reset(new SqliteDbRef(db));
    db.Release();
    return *mXmlCacheDbRef;
}

void AppDatabases::CloseDatabases() {
    std::lock_guard<std::recursive_mutex> lock(SqliteDbMutex());
    // The cached reference goes before the tracker it was obtained from. The login state is
    // untouched, so a later request can open the databases again.
    mXmlCacheDbRef.reset();
    mTracker.reset();
}

// ---- Cache rows

bool CacheGetItem(const SqliteDbRef& db, const QString& itemName, CacheItem& item) {
    const bool found =
        LookUp(db, "SELECT version, data FROM cachetable WHERE entryname = ?1;", itemName,
               "GetCacheItem", "cacheGetItem", item, true);
    if (!found) {
        Logger::Instance().Log(kLogDebug, "cacheGetItem: cache item with name %s not found, returning NULL",
                               LogSafeText(itemName).c_str());
    }
    return found;
}

// Fills in only the version; name and data stay empty. Unlike CacheGetItem, it logs nothing when
// the item is missing.
bool CacheGetItemVersion(const SqliteDbRef& db, const QString& itemName, CacheItem& item) {
    return LookUp(db, "SELECT version FROM cachetable WHERE entryname = ?1;", itemName, "cacheGetItemVersion",
                  "cacheGetItemVersion", item, false);
}

// Updates the row of itemName or inserts one, with the lookup and the write in a single
// transaction. On failure the transaction is rolled back and the error raised, so the old row
// stays.
void CacheUpdateItem(const SqliteDbRef& db, const QString& itemName, int version, const QString& data) {
    static const char kOwner[] = "CacheUpdateItem";
    static const char kWriteOwner[] = "cacheUpdateItem";
    // Held for the whole transaction, so that another thread taking this mutex cannot slip its own
    // statements into it on the same connection.
    std::lock_guard<std::recursive_mutex> lock(SqliteDbMutex());
    try {
        // IMMEDIATE: the write lock is taken (or waited for) here, so a second
        // writer can never leave us stuck between our read and our write.
        Run(db, "BEGIN IMMEDIATE TRANSACTION;", kOwner, "sqlite3_prepare_v2(BEGIN TRANSACTION)",
            "sqlite3_step(BEGIN TRANSACTION)");
    } catch (const std::exception& e) {
        // BEGIN has its own try block because a failure here has opened no transaction, and so
        // there is nothing to roll back.
        throw MyException((std::string("cacheUpdateItem: Error starting transaction: ") + e.what()).c_str());
    }
    sqlite3* handle = db.GetDb();
    try {
        int count = 0;
        {
            // The inner block ends the lookup's guard before the write statement is prepared.
            SqliteStatementGuard guard(db, kOwner);
            if (sqlite3_prepare_v2(handle, "SELECT COUNT(*) FROM cachetable WHERE entryname = ?1;", -1,
                                   guard.StatementField(), nullptr) != SQLITE_OK) {
                throw MyException(SqliteErrorText(kOwner, "sqlite3_prepare_v2(LOOKUP)", handle));
            }
            BindText(db, guard.Statement(), 1, itemName, kOwner, "sqlite3_bind_text(LOOKUP)");
            const int rc = sqlite3_step(guard.Statement());
            if (rc == SQLITE_ROW) {
                count = sqlite3_column_int(guard.Statement(), 0);
            } else if (rc != SQLITE_DONE && rc != SQLITE_OK) {
                throw MyException(SqliteErrorText(kOwner, "sqlite3_step(LOOKUP)", handle));
            }
        }
        {
            // A count of 0 selects INSERT and anything else UPDATE; should several rows share the
            // name, the UPDATE changes them all.
            const bool update = count != 0;
            Logger::Instance().Log(kLogInfo, update ? "Database: UPADTE" : "Database: INSERT");
            // Both statements number their parameters alike, 1 for the version, 2 for the data and
            // 3 for the name, so the same three binds serve either one.
            const char* sql = update ? "UPDATE cachetable SET version = ?1, data = ?2 WHERE entryname = ?3;"
                                     : "INSERT INTO cachetable (version, data, entryname) VALUES (?1, ?2, ?3);";
            SqliteStatementGuard guard(db, kWriteOwner);
            if (sqlite3_prepare_v2(handle, sql, -1, guard.StatementField(), nullptr) != SQLITE_OK) {
                throw MyException(SqliteErrorText(
                    kWriteOwner, update ? "sqlite3_prepare_v2(UPDATE)" : "sqlite3_prepare_v2(INSERT)", handle));
            }
            const char* bindInt = update ? "sqlite3_bind_int(UPDATE)" : "sqlite3_bind_int(INSERT)";
            const char* bindText = update ? "sqlite3_bind_text(UPDATE)" : "sqlite3_bind_text(INSERT)";
            BindInt(db, guard.Statement(), 1, version, kWriteOwner, bindInt);
            BindText(db, guard.Statement(), 2, data, kWriteOwner, bindText);
            BindText(db, guard.Statement(), 3, itemName, kWriteOwner, bindText);
            const int rc = sqlite3_step(guard.Statement());
            if (rc != SQLITE_DONE && rc != SQLITE_OK) {
                throw MyException(
                    SqliteErrorText(kWriteOwner, update ? "sqlite3_step(UPDATE)" : "sqlite3_step(INSERT)", handle));
            }
        }
        Logger::Instance().Log(kLogInfo, "Database: END TRANSACTION");
        // END is SQLite's other word for COMMIT. It stays inside the try block because a commit
        // that fails, for instance on a busy database, can leave the transaction open.
        Run(db, "END TRANSACTION;", kOwner, "sqlite3_prepare_v2(END TRANSACTION)", "sqlite3_step(END TRANSACTION)");
    } catch (const std::exception& e) {
        // SQLite rolls some failures back by itself; only an open transaction
        // needs it, and a shared connection must never be left inside one.
        if (!sqlite3_get_autocommit(handle)) {
            sqlite3_exec(handle, "ROLLBACK TRANSACTION;", nullptr, nullptr, nullptr);
            // Autocommit is off exactly while a transaction is open, so asking again shows whether
            // the rollback worked, without needing the result of sqlite3_exec.
            if (!sqlite3_get_autocommit(handle)) {
                Logger::Instance().Log(kLogError, "cacheUpdateItem: rollback failed: %s", sqlite3_errmsg(handle));
            }
        }
        // The message was composed when the error occurred, so the caller learns the original
        // cause and not the outcome of the rollback.
        throw MyException(e.what());
    }
}
