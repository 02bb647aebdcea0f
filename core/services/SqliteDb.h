// SQLite database files of the logged-in user: reference-counted handles on
// open connections, the tracker that opens them under the profile's "db"
// folder and closes each one when its last reference goes, a guard that
// finalizes a prepared statement, and the cache table's creation.
//
// Threads: handles may be taken, copied, released and used on any thread.
// One process-wide recursive mutex (SqliteDbMutex) covers reference counts,
// the trackers' lists, opening and closing, and every statement run through
// the helpers here and in CacheDatabase.h, so two threads never use one
// connection at once and a connection is never closed under a running
// statement.
#pragma once

#include <QString>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

class IDbReferenceReleaseListener;

// The lock of every database object and operation in the process.
std::recursive_mutex& SqliteDbMutex();

// One open connection, shared by all references to it.
struct SqliteDbRefData {
    std::string name;           // full path of the file, in the file system's encoding
    sqlite3* handle = nullptr;  // null once the connection was closed under its holders
    int refCount = 0;           // guarded by SqliteDbMutex
    IDbReferenceReleaseListener* listener = nullptr;  // the tracker; null once detached
};

class SqliteDbRef {
public:
    SqliteDbRef() = default;
    // Takes a reference; a null pointer raises MyException.
    explicit SqliteDbRef(SqliteDbRefData* data);
    SqliteDbRef(const SqliteDbRef& other);
    SqliteDbRef& operator=(const SqliteDbRef& other);
    virtual ~SqliteDbRef();

    // Drops this reference (the reference is empty afterwards); the last one
    // hands the record to its listener, which closes the connection.
    void Release();
    bool IsNull() const { return data_ == nullptr; }
    // The connection; null when it was closed by its tracker while this
    // reference was still held. Raises MyException on an empty reference.
    sqlite3* GetDb() const;
    // Raises MyException "SqliteDbRef::GetRefCount: DbReference is null" on an
    // empty reference.
    int GetRefCount() const;
    // The full path; raises MyException on an empty reference.
    std::string GetName() const;

private:
    SqliteDbRefData* data_ = nullptr;
};

class IDbReferenceReleaseListener {
public:
    virtual void OnDbReferenceRelease(SqliteDbRefData* record) = 0;
    virtual ~IDbReferenceReleaseListener() = default;
};

// What the user is shown when closing goes wrong. showError gets a title and a
// text for a critical box; runShutDown runs the application's shut-down after
// a connection could not be closed. Left empty, showError posts a box to the
// GUI thread (when there is a QApplication) and runShutDown does nothing.
struct DbUserNotifier {
    std::function<void(const QString& title, const QString& text)> showError;
    std::function<void()> runShutDown;
};

// How long a statement waits for a lock another process (or a connection
// outside these helpers) holds on the file, in milliseconds.
const int kDbBusyTimeoutMs = 2000;

class OpenDbHandleTracker : private std::vector<SqliteDbRefData*>, public IDbReferenceReleaseListener {
public:
    // The database folder is profileDir + "/db/".
    explicit OpenDbHandleTracker(const QString& profileDir, DbUserNotifier notifier = {});
    // Closes every connection still open, first to last. A connection that is
    // still referenced somewhere is closed too; its holders then get "closed"
    // errors from the helpers and its record goes with their last reference.
    ~OpenDbHandleTracker() override;
    OpenDbHandleTracker(const OpenDbHandleTracker&) = delete;
    OpenDbHandleTracker& operator=(const OpenDbHandleTracker&) = delete;

    // A new connection to the file "name" in the database folder, which is
    // created (mode 0700) when missing. name must be a plain file name.
    // Raises MyException when the folder or the file cannot be opened.
    SqliteDbRef CreateDatabase(const QString& name);
    void OnDbReferenceRelease(SqliteDbRefData* record) override;

    const QString& DbFolder() const { return mDbFolder; }
    // The paths of the open connections, in opening order.
    std::vector<std::string> OpenNames() const;
    // Busy timeout given to connections opened from now on.
    void SetBusyTimeoutMs(int ms) { mBusyTimeoutMs = ms; }

private:
    using List = std::vector<SqliteDbRefData*>;
    // Closes and removes the entry; returns the position after it.
    List::iterator CloseDatabase(List::iterator pos);
    void ShowError(const QString& title, const QString& text);

    QString mDbFolder;
    DbUserNotifier mNotifier;
    int mBusyTimeoutMs = kDbBusyTimeoutMs;
};

// Finalizes its statement when it goes out of scope. It keeps a reference on
// the connection, so the connection outlives the statement.
class SqliteStatementGuard {
public:
    // raiseOnError: a failed finalize raises MyException instead of being
    // logged (never while an exception is already on its way).
    SqliteStatementGuard(const SqliteDbRef& db, const char* ownerName, bool raiseOnError = false,
                         sqlite3_stmt* statement = nullptr);
    ~SqliteStatementGuard() noexcept(false);
    SqliteStatementGuard(const SqliteStatementGuard&) = delete;
    SqliteStatementGuard& operator=(const SqliteStatementGuard&) = delete;

    sqlite3_stmt* Statement() const { return mStatement; }
    // What sqlite3_prepare_v2 fills in.
    sqlite3_stmt** StatementField() { return &mStatement; }

private:
    SqliteDbRef mDb;
    sqlite3_stmt* mStatement;
    std::string mOwnerName;
    bool mRaiseOnError;
};

// True when the database has a table of that name. Raises MyException
// "SqliteTableExists:<call> failed with error <message>".
bool SqliteTableExists(const SqliteDbRef& db, const QString& tableName);
// Creates the table "cachetable". Raises MyException
// "SqliteInitCacheTable:<call> failed with error <message>".
void SqliteInitCacheTable(const SqliteDbRef& db);

// The cache table's statement.
extern const char kCacheTableCreateSql[];

// "<owner>:<call> failed with error <SQLite's message for the connection>".
QString SqliteErrorText(const char* owner, const char* call, sqlite3* db);
// The connection of db; raises the text above with "database connection is
// closed" when its tracker has closed it. Call with SqliteDbMutex held.
sqlite3* SqliteOpenHandle(const SqliteDbRef& db, const char* owner, const char* call);
