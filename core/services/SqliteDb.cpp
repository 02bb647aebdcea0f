/*
 * Runs the life of SQLite connections from opening to closing. CreateDatabase opens a file, wraps
 * the handle in a record, lists it in the tracker and returns the first SqliteDbRef; copies raise
 * the record's count and Release lowers it. When the count reaches zero, the record goes back
 * through OnDbReferenceRelease to CloseDatabase, which takes it off the list and closes the
 * handle. A tracker that is destroyed first detaches records still held, and the last reference
 * then frees them. The cache table helpers take the shared mutex first, then fetch the handle,
 * then let a SqliteStatementGuard own the statement they prepare.
 */
#include "core/services/SqliteDb.h"

#include "core/app/MyException.h"
#include "core/services/Logger.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QMetaObject>

#include <sqlite3.h>

#include <exception>

namespace {

const LogCode kLogError = MakeLogCode(LogLevelError, LogChannelApp);
const LogCode kLogWarning = MakeLogCode(LogLevelWarning, LogChannelApp);
const LogCode kLogInfo = MakeLogCode(LogLevelInfo, LogChannelApp);
const LogCode kLogDebug = MakeLogCode(LogLevelDebug, LogChannelApp);

// The text goes in as an argument of "%s", so a percent sign in a path or an SQLite message is not
// read as a format directive.
void LogText(LogCode code, const QString& text) {
    Logger::Instance().Log(code, "%s", text.toUtf8().constData());
}

// Runs f on the GUI thread's event loop when there is one, so a box or the
// shut-down never runs beneath a caller that still holds a database lock.
void Deliver(std::function<void()> f) {
    if (QCoreApplication::instance()) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(f), Qt::QueuedConnection);
    } else {
        // Without an application object there is no event loop to post to, so f runs at once,
        // still inside the caller.
        f();
    }
}

// A NUL is refused because sqlite3_open takes a C string and would see only the part of the name
// before it. "cache.db" passes, while "../x" fails on its slash.
bool IsPlainFileName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(QLatin1Char('/')) && !name.contains(QChar(0));
}

}  // namespace

// There is no IF NOT EXISTS, so running this on a database that already has the table is an error.
// SQLite does not enforce the 30 in VARCHAR(30); the primary key does keep entry names unique.
const char kCacheTableCreateSql[] =
    "CREATE TABLE cachetable ('entryname' VARCHAR(30) PRIMARY KEY, 'version' INTEGER, 'data' "
    "VARCHAR);";

// The mutex must be recursive because one thread takes it several times in a single chain: Release
// holds it while OnDbReferenceRelease locks it again, and the statement helpers hold it while
// their guard's destructor does. Being a function-local static, it is built on first use.
std::recursive_mutex& SqliteDbMutex() {
    static std::recursive_mutex mutex;
    return mutex;
}

// sqlite3_errmsg describes the latest failed call on the connection, so call this before anything
// else uses db. A null db gives the "closed" text instead.
QString SqliteErrorText(const char* owner, const char* call, sqlite3* db) {
    return QString::asprintf("%s:%s failed with error %s", owner, call,
                             db ? sqlite3_errmsg(db) : "database connection is closed");
}

// An empty reference already raises inside GetDb; the check here covers a reference whose
// connection its tracker has closed.
sqlite3* SqliteOpenHandle(const SqliteDbRef& db, const char* owner, const char* call) {
    sqlite3* handle = db.GetDb();
    if (!handle) throw MyException(SqliteErrorText(owner, call, nullptr));
    return handle;
}

// ---- SqliteDbRef

SqliteDbRef::SqliteDbRef(SqliteDbRefData* data) {
    if (!data) {
        throw MyException(
            "initial assignment constructor: NULL refData pointer provided, this should never "
            "happen, something is wrong");
    }
    std::lock_guard<std::recursive_mutex> lock(SqliteDbMutex());
    data_ = data;
    // A fresh record starts with refCount 0, so the reference made in CreateDatabase brings it to
    // 1.
    ++data_->refCount;
}

SqliteDbRef::SqliteDbRef(const SqliteDbRef& other) {
    std::lock_guard<std::recursive_mutex> lock(SqliteDbMutex());
    data_ = other.data_;
    if (data_) ++data_->refCount;
}

SqliteDbRef& SqliteDbRef::operator=(const SqliteDbRef& other) {
    if (&other == this) return *this;
    std::lock_guard<std::recursive_mutex> lock(SqliteDbMutex());
    // Two references to the same record need no change of the count. Releasing first could drop it
    // to zero and close the connection that is about to be kept.
    if (other.data_ == data_) return *this;
    SqliteDbRefData* incoming = other.data_;
    if (incoming) ++incoming->refCount;  // before the release: other may live in our record's user
    Release();
    data_ = incoming;
    return *this;
}

SqliteDbRef::~SqliteDbRef() {
    Release();
}

void SqliteDbRef::Release() {
    std::lock_guard<std::recursive_mutex> lock(SqliteDbMutex());
    SqliteDbRefData* record = data_;
    if (!record) return;
    // Cleared before the listener is called, so this reference is already empty while the
    // connection is closed, and a second Release, such as the destructor's, does nothing.
    data_ = nullptr;
    --record->refCount;
    if (record->refCount > 0) return;
    // With a listener the tracker still lists the record and is the one to delete it. After the
    // call, record may be gone and must not be touched.
    if (record->listener) {
        record->listener->OnDbReferenceRelease(record);
    } else if (!record->handle) {
        delete record;  // its tracker closed it while we held it
    }
}

sqlite3* SqliteDbRef::GetDb() const {
    if (!data_) throw MyException(QString::asprintf("SqliteDbRef::%s: DbReference is null", "GetDb"));
    std::lock_guard<std::recursive_mutex> lock(SqliteDbMutex());
    // The lock ends on return, so a caller that goes on to use the handle must hold SqliteDbMutex
    // itself, or another thread could close the connection in between.
    return data_->handle;
}

int SqliteDbRef::GetRefCount() const {
    if (!data_) {
        throw MyException(QString::asprintf("SqliteDbRef::%s: DbReference is null", "GetRefCount"));
    }
    std::lock_guard<std::recursive_mutex> lock(SqliteDbMutex());
    return data_->refCount;
}

std::string SqliteDbRef::GetName() const {
    if (!data_) throw MyException(QString::asprintf("SqliteDbRef::%s: DbReference is null", "GetName"));
    // Read without the lock: the name is set before the record gets its first reference and does
    // not change afterwards.
    return data_->name;
}

// ---- OpenDbHandleTracker

OpenDbHandleTracker::OpenDbHandleTracker(const QString& profileDir, DbUserNotifier notifier)
    : mDbFolder(profileDir + QStringLiteral("/db/")), mNotifier(std::move(notifier)) {}

OpenDbHandleTracker::~OpenDbHandleTracker() {
    std::lock_guard<std::recursive_mutex> lock(SqliteDbMutex());
    // CloseDatabase erases the entry, which invalidates the iterator, so the loop goes on from the
    // position it returns.
    for (List::iterator it = begin(); it != end();) it = CloseDatabase(it);
}

// Each successful call opens a separate connection with its own record, even for a name that is
// already open.
SqliteDbRef OpenDbHandleTracker::CreateDatabase(const QString& name) {
    // Only plain names: a "/" or ".." would reach files outside the folder.
    if (!IsPlainFileName(name)) {
        throw MyException(QString::asprintf("CreateDatabase: Invalid database name '%s'",
                                            name.toUtf8().constData()));
    }
    std::lock_guard<std::recursive_mutex> lock(SqliteDbMutex());
    if (!QDir(mDbFolder).exists()) {
        if (!QDir().mkpath(mDbFolder)) {
            throw MyException(QString::asprintf("CreateDatabase: Cannot creata database directory '%s'",
                                                mDbFolder.toUtf8().constData()));
        }
        // Applies only to a folder created just now; an existing one keeps its permissions, and so
        // do parent folders made by mkpath.
        QFile::setPermissions(mDbFolder, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    const QString path = mDbFolder + name;
    const QByteArray path8 = QFile::encodeName(path);
    sqlite3* db = nullptr;
    const int rc = sqlite3_open(path8.constData(), &db);
    if (rc != SQLITE_OK) {
        // The message belongs to the connection: read it before closing.
        const QString message = QString::fromUtf8(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        // SQLite usually hands out a connection even when opening fails, and it has to be closed
        // to free it. Closing a null pointer is a harmless no-op.
        sqlite3_close(db);
        throw MyException(QString::asprintf("GetDbHandle: Error opening database '%s', error message: %s",
                                            path.toUtf8().constData(), message.toUtf8().constData()));
    }
    // Set per connection at opening, so a later SetBusyTimeoutMs does not change connections that
    // are already open.
    sqlite3_busy_timeout(db, mBusyTimeoutMs);
    SqliteDbRefData* record = new SqliteDbRefData;
    record->name = path8.toStdString();
    record->handle = db;
    record->listener = this;
    push_back(record);
    return SqliteDbRef(record);
}

void OpenDbHandleTracker::OnDbReferenceRelease(SqliteDbRefData* record) {
    std::lock_guard<std::recursive_mutex> lock(SqliteDbMutex());
    if (record->refCount > 0) {
        Logger::Instance().Log(kLogError,
                               "OpenDbHandleTracker::OnDbReferenceRelease: Ref count is above zero, tehre "
                               "is something wrong, not freeing database");
        return;
    }
    if (record->refCount < 0) {
        Logger::Instance().Log(kLogError,
                               "OpenDbHandleTracker::OnDbReferenceRelease: Ref count is below zero, must be "
                               "zero");
    }
    for (List::iterator it = begin(); it != end(); ++it) {
        // A listed record has an open handle, and no two open connections share one, so the handle
        // identifies the entry.
        if ((*it)->handle == record->handle) {
            CloseDatabase(it);
            return;
        }
    }
    const QString text = QString::asprintf("Closing Db: Database '%s', not found in open database list",
                                           record->name.c_str());
    LogText(kLogError, text);
    ShowError(QStringLiteral("Database Handling Error"), text);
}

OpenDbHandleTracker::List::iterator OpenDbHandleTracker::CloseDatabase(List::iterator pos) {
    SqliteDbRefData* record = *pos;
    sqlite3* db = record->handle;
    // Copied because the record may be deleted below, while the messages further down still need
    // the name.
    const std::string name = record->name;
    pos = erase(pos);
    if (record->refCount > 0) {
        // Still held (log-out while another thread works on it): the holders'
        // next statements fail cleanly, and the last of them frees the record.
        Logger::Instance().Log(kLogWarning, "Closing database '%s' while it is still in use", name.c_str());
        // The null handle makes SqliteOpenHandle raise for the remaining holders. Together with
        // the null listener it sends their last Release to the branch that deletes the record.
        record->handle = nullptr;
        record->listener = nullptr;
    } else {
        delete record;
    }
    // sqlite3_close refuses with SQLITE_BUSY while prepared statements remain, so the leftovers
    // are finalized first. A guard that still points to one of them finds the null handle and does
    // not finalize it again.
    if (sqlite3_next_stmt(db, nullptr)) {
        Logger::Instance().Log(kLogWarning,
                               "Closing database '%s': there are unfinalized prepared statements associated "
                               "with the database, this should never happen",
                               name.c_str());
        while (sqlite3_stmt* stmt = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(stmt);
    }
    const int rc = sqlite3_close(db);
    if (rc == SQLITE_OK) {
        Logger::Instance().Log(kLogDebug, "successfully closed database '%s'", name.c_str());
    } else {
        const QString text = QString::asprintf("Failed to close database '%s', error code: %d", name.c_str(), rc);
        LogText(kLogError, text);
        ShowError(QStringLiteral("Database Error"), text);
        // Queued after the error box, so with an event loop the box is delivered first.
        if (mNotifier.runShutDown) Deliver(mNotifier.runShutDown);
    }
    return pos;
}

void OpenDbHandleTracker::ShowError(const QString& title, const QString& text) {
    if (mNotifier.showError) {
        // The function is copied into the queued call, which captures no pointer to the tracker;
        // the tracker may be gone by the time the call runs, as when its destructor reports a
        // failed close.
        std::function<void(const QString&, const QString&)> show = mNotifier.showError;
        Deliver([show, title, text] { show(title, text); });
        return;
    }
    // A message box needs a QApplication; a plain QCoreApplication or none at all leaves just the
    // log entry.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;  // logged already
    Deliver([title, text] { QMessageBox::critical(nullptr, title, text, QMessageBox::Ok); });
}

std::vector<std::string> OpenDbHandleTracker::OpenNames() const {
    std::lock_guard<std::recursive_mutex> lock(SqliteDbMutex());
    std::vector<std::string> names;
    for (const SqliteDbRefData* record : *this) names.push_back(record->name);
    return names;
}

// ---- SqliteStatementGuard

SqliteStatementGuard::SqliteStatementGuard(const SqliteDbRef& db, const char* ownerName, bool raiseOnError,
                                           sqlite3_stmt* statement)
    : mDb(db), mStatement(statement), mOwnerName(ownerName ? ownerName : ""), mRaiseOnError(raiseOnError) {}

SqliteStatementGuard::~SqliteStatementGuard() noexcept(false) {
    // The statement is still null when prepare failed or was never reached, and then there is
    // nothing to finalize.
    if (!mStatement || mDb.IsNull()) return;
    std::lock_guard<std::recursive_mutex> lock(SqliteDbMutex());
    sqlite3* db = mDb.GetDb();
    if (!db) return;  // closed by its tracker, which finalized the statement
    // sqlite3_finalize frees the statement even when it returns an error. That error repeats the
    // statement's last failed step, so it can show up here after the step itself was reported.
    if (sqlite3_finalize(mStatement) == SQLITE_OK) return;
    const QString text =
        QString::asprintf("%s: Error finalizing statement: %s", mOwnerName.c_str(), sqlite3_errmsg(db));
    // Throwing while another exception unwinds the stack would end the process, so in that case
    // the error is just logged.
    if (mRaiseOnError && std::uncaught_exceptions() == 0) throw MyException(text);
    LogText(kLogError, text);
}

// ---- The cache table

bool SqliteTableExists(const SqliteDbRef& db, const QString& tableName) {
    static const char kOwner[] = "SqliteTableExists";
    std::lock_guard<std::recursive_mutex> lock(SqliteDbMutex());
    sqlite3* handle = SqliteOpenHandle(db, kOwner, "sqlite3_prepare_v2");
    // Declared after the lock, so it is destroyed first and the statement is finalized while the
    // mutex is still held.
    SqliteStatementGuard guard(db, kOwner);
    if (sqlite3_prepare_v2(handle, "SELECT * FROM sqlite_master WHERE type = 'table' AND tbl_name=?1;", -1,
                           guard.StatementField(), nullptr) != SQLITE_OK) {
        throw MyException(SqliteErrorText(kOwner, "sqlite3_prepare_v2", handle));
    }
    const QByteArray name = tableName.toUtf8();
    // The name is bound, not pasted into the SQL, so quotes in it do no harm. SQLITE_TRANSIENT
    // makes SQLite take its own copy of the bytes.
    if (sqlite3_bind_text(guard.Statement(), 1, name.constData(), name.size(), SQLITE_TRANSIENT) != SQLITE_OK) {
        throw MyException(SqliteErrorText(kOwner, "sqlite3_bind_text", handle));
    }
    const int rc = sqlite3_step(guard.Statement());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE && rc != SQLITE_OK) {
        throw MyException(SqliteErrorText(kOwner, "sqlite3_step", handle));
    }
    // One step is enough: a first row means the table exists, SQLITE_DONE means there is none.
    return rc == SQLITE_ROW;
}

// Raises when the table is already there; SqliteTableExists can tell beforehand.
void SqliteInitCacheTable(const SqliteDbRef& db) {
    static const char kOwner[] = "SqliteInitCacheTable";
    Logger::Instance().Log(kLogInfo, "SqliteInitCacheTable: Initializing cache database structure");
    std::lock_guard<std::recursive_mutex> lock(SqliteDbMutex());
    sqlite3* handle = SqliteOpenHandle(db, kOwner, "sqlite3_prepare_v2");
    SqliteStatementGuard guard(db, kOwner);
    if (sqlite3_prepare_v2(handle, kCacheTableCreateSql, -1, guard.StatementField(), nullptr) != SQLITE_OK) {
        throw MyException(SqliteErrorText(kOwner, "sqlite3_prepare_v2", handle));
    }
    const int rc = sqlite3_step(guard.Statement());
    if (rc != SQLITE_DONE && rc != SQLITE_OK) {
        throw MyException(SqliteErrorText(kOwner, "sqlite3_step", handle));
    }
}
