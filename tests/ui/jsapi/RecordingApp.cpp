/*
 * Implements the recording application's less simple answers: those that throw on request, lock
 * the registry or open the cache. Actions append a line to the shared call list, and the error
 * fields a test sets turn a call into an exception. Whether a failing call still leaves its line
 * depends on the method, so a test must know which comes first.
 */
#include "tests/ui/jsapi/RecordingApp.h"

#include "core/app/MyException.h"


RecordingApp::RecordingApp(const QString& dir) {
    // Gives the plain bool and int fields their first values; they have no initialisers of their
    // own.
    Reset();
    registryPath = dir + "/AppRegistry.conf";
    registry.reset(new QSettings(registryPath, QSettings::IniFormat));
    databases.SetProfileDir(dir);
}

RecordingApp::~RecordingApp() = default;

// The program's form: the password never goes to a page.
QString RecordingApp::GetUserAuthString() {
    return account ? "&user=" + user + "&version=4.0.1119" : QString();
}

void RecordingApp::GetUserPresence(const QString& u, int& code, QString& status) {
    // Recorded before the throw, so a failing lookup still shows in the list, while code and
    // status stay as the caller had them.
    calls << "GetUserPresence(" + u + ")";
    if (presenceThrows) throw std::runtime_error("roster gone");
    code = presenceCode;
    status = presenceStatus;
}

void RecordingApp::SetChatKeepalive(int mode, int interval, int timeout) {
    calls << QString("SetChatKeepalive(%1|%2|%3)").arg(mode).arg(interval).arg(timeout);
}

void RecordingApp::SetPresence(int code, const QString& message) {
    // Throws before recording: a refused presence leaves no line in the list.
    if (!setPresenceError.empty()) throw MyException(setPresenceError.c_str());
    calls << QString("SetPresence(%1|%2)").arg(code).arg(message);
}

void RecordingApp::CreateBrowserWindow(unsigned mask, const QString& path, int w, int h, int x,
                                       int y, int options, const QString& name, QWidget*) {
    if (!createError.empty()) throw MyException(createError.c_str());
    // The mask is written in hex without a prefix, so 255 appears as "ff". The parent widget is
    // not recorded.
    calls << QString("CreateWindow(%1|%2|%3|%4|%5|%6|%7|%8)")
                 .arg(mask, 0, 16)
                 .arg(path)
                 .arg(w)
                 .arg(h)
                 .arg(x)
                 .arg(y)
                 .arg(options)
                 .arg(name);
}

void RecordingApp::LogOut() {
    // Recorded before the throw, so the attempt shows even when it fails.
    calls << "LogOut()";
    if (!logOutError.empty()) throw MyException(logOutError.c_str());
}

void RecordingApp::ClearUserAccount() {
    calls << "ClearUserAccount()";
    if (!clearError.empty()) throw MyException(clearError.c_str());
}

QSettings* RecordingApp::LockAppRegistry() {
    // The lock stays held after the return. The mutex is not recursive, so a second call on the
    // same thread before UnlockAppRegistry would block for good.
    registryMutex.lock();
    return registry.get();
}

void RecordingApp::UnlockAppRegistry(QSettings*& store) {
    // Clears the caller's pointer while the lock is still held; the store itself stays owned by
    // this object.
    store = nullptr;
    registryMutex.unlock();
}

SqliteDbRef RecordingApp::GetXmlCacheDb() {
    // Passed on at each call, so a test can change cacheAvailable between two calls and the next
    // one follows it.
    databases.SetLoggedIn(cacheAvailable);
    return databases.GetSqliteXmlCacheDbHandle();
}
