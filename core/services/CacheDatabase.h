// The logged-in user's databases as the application holds them (the tracker
// and the one shared connection to "xmlcache.db"), and the rows of the pages'
// cache table "cachetable" (entryname, version, data).
//
// Item names and data reach SQL only as bound parameters; texts are stored as
// UTF-8 and read back as UTF-8 (bytes that are not valid UTF-8, as older
// files may hold, are read as Latin-1).
#pragma once

#include "core/services/SqliteDb.h"

#include <QString>

#include <atomic>
#include <memory>

class AppDatabases {
public:
    // profileDir: the user's profile directory; databases live in its "db" folder.
    explicit AppDatabases(const QString& profileDir = QString(), DbUserNotifier notifier = {});
    // Closes everything (CloseDatabases).
    ~AppDatabases();
    AppDatabases(const AppDatabases&) = delete;
    AppDatabases& operator=(const AppDatabases&) = delete;

    void SetProfileDir(const QString& profileDir);
    void SetLoggedIn(bool loggedIn) { mLoggedIn = loggedIn; }
    // Used by trackers created from now on.
    void SetNotifier(DbUserNotifier notifier);
    bool IsLoggedIn() const { return mLoggedIn; }

    // A new connection to the named database of the "db" folder; creates the
    // tracker on the first request after log-in. Raises MyException
    // "GetDbHandle: No Db manager is currently present, probably no user had
    // logged in yet" when logged out, or the tracker's opening errors.
    SqliteDbRef GetSqliteDbHandle(const QString& name);
    // "xmlcache.db" with the table "cachetable" present: the shared connection
    // while nobody else holds it, otherwise a separate one that closes with its
    // last reference. Raises MyException "GetSqliteXmlCacheDbHandle: Not logged
    // in", or the opening and table errors.
    SqliteDbRef GetSqliteXmlCacheDbHandle();
    // Log-out and shut-down: drops the shared reference, then the tracker,
    // which closes whatever is still open.
    void CloseDatabases();

    // For tests: the tracker (null before the first request) and the busy
    // timeout of connections opened from now on.
    OpenDbHandleTracker* Tracker() { return mTracker.get(); }
    void SetBusyTimeoutMs(int ms);

private:
    QString mProfileDir;
    DbUserNotifier mNotifier;
    std::atomic<bool> mLoggedIn{false};
    int mBusyTimeoutMs = kDbBusyTimeoutMs;
    std::unique_ptr<OpenDbHandleTracker> mTracker;  // guarded by SqliteDbMutex
    std::unique_ptr<SqliteDbRef> mXmlCacheDbRef;    // guarded by SqliteDbMutex
};

// A row of the cache as pages see it; age is always 2.
struct CacheItem {
    QString name;
    int version = 0;
    QString data;
    int age = 2;
};

// Reads the row of that name into item (name, version, data). Returns false,
// after the debug line "cacheGetItem: cache item with name %s not found,
// returning NULL", when there is none. Raises MyException
// "GetCacheItem:sqlite3_prepare_v2 failed with error %s" or
// "cacheGetItem:sqlite3_step failed with error %s" (the page method puts
// "cacheGetItem: " before the text).
bool CacheGetItem(const SqliteDbRef& db, const QString& itemName, CacheItem& item);

// Reads the version of that row into item; name and data are left empty.
// Returns false (no log line) when there is none. Raises MyException
// "cacheGetItemVersion:sqlite3_prepare_v2 failed with error %s" or
// "cacheGetItemVersion:sqlite3_step failed with error %s" (the page shows it
// alone).
bool CacheGetItemVersion(const SqliteDbRef& db, const QString& itemName, CacheItem& item);

// Inserts or updates the row inside one transaction, logging "Database:
// UPADTE" or "Database: INSERT", then "Database: END TRANSACTION". A failure
// rolls the transaction back (the row is fully written or unchanged) and
// raises MyException with the text the page shows as it is:
// "cacheUpdateItem: Error starting transaction: CacheUpdateItem:sqlite3_step(BEGIN
// TRANSACTION) failed with error %s" (or sqlite3_prepare_v2(BEGIN TRANSACTION)),
// else "CacheUpdateItem:sqlite3_prepare_v2(LOOKUP) failed with error %s",
// "cacheUpdateItem:sqlite3_step(UPDATE) failed with error %s" and their kin.
// (Getting the connection is the caller's: "cacheUpdateItem: Error getting
// database connection: %s".)
void CacheUpdateItem(const SqliteDbRef& db, const QString& itemName, int version, const QString& data);
