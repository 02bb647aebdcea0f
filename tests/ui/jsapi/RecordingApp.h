// A stand-in for the application object behind `softphone`: records every
// operation that reaches it and answers from fields the test sets. The page
// registry is a real INI store and the cache a real SQLite file.
#pragma once

#include "core/services/CacheDatabase.h"
#include "ui/jsapi/IJsApiApplication.h"

#include <QMap>
#include <QMutex>
#include <QSettings>
#include <QStringList>

#include <memory>
#include <stdexcept>

// Spells a flag as it appears in the recorded lines, such as "SetStartAtBoot(true)".
inline QString B(bool b) { return b ? "true" : "false"; }

// Actions append their name and arguments to the call list, while plain queries return a field and
// leave no trace. The two sides are not linked: SetAutoLoginOnAppStart(false) adds
// "SetAutoLogin(false)", yet GetAutoLoginOnAppStart still gives the value the test set. A test
// that needs the new state must set the field itself.
class RecordingApp : public IJsApiApplication {
public:
    explicit RecordingApp(const QString& dir);
    ~RecordingApp() override;

    QStringList calls;  // "Dial(123|Bob)" and the like, in order
    // Joins the lines with ';' and empties the list, so each take covers what happened since the
    // last one. After Redial() and Hangup() it gives "Redial();Hangup()", and a second take right
    // away gives an empty string.
    QString TakeCalls() {
        const QString s = calls.join(';');
        calls.clear();
        return s;
    }

    // Answers; Reset() restores them.
    bool chatOnline, voipOnline, appVisible, portable, loggedIn;
    bool chatClient, chatConnecting, answeredCall, netstat;
    int rtt, presenceCode;
    QString presenceStatus;
    // Makes GetUserPresence throw a std::runtime_error, unlike the error strings below, which are
    // thrown as MyException.
    bool presenceThrows;
    // Return values of AnswerRingingCall, SendDtmf, ExecuteConsoleCommand and OpenExternalUrl. The
    // call is recorded whichever value is set.
    bool answer, dtmf, console, openUrl;
    // Without an account the user name, password and auth string come back empty and LogIn()
    // returns false, whatever user and password hold.
    bool account;
    QString user, password;
    // An empty string means the operation succeeds; any other text becomes the message of the
    // exception thrown.
    std::string logOutError, clearError, setPresenceError, createError;
    bool autoLogin, passwordStoring, proxyAutodetect, startAtBoot;
    JsAudioDeviceList devices;
    // Windows that FindWindow can give by name. The pointers are not owned, so the test must keep
    // each window alive while it is listed.
    QMap<QString, BrowserWindowBase*> windows;
    bool cacheAvailable;
    // Leaves the windows map, the registry file and the databases as they are; a test that needs
    // those fresh must clear them or use another folder.
    void Reset() {
        chatOnline = false, voipOnline = true, appVisible = true, portable = false, loggedIn = true;
        chatClient = false, chatConnecting = false, answeredCall = false, netstat = false;
        rtt = 0, presenceCode = 2;
        presenceStatus = "here";
        presenceThrows = false;
        answer = true, dtmf = true, console = false, openUrl = true;
        account = true;
        user = "alice", password = "secret";
        logOutError.clear(), clearError.clear(), setPresenceError.clear(), createError.clear();
        autoLogin = true, passwordStoring = true, proxyAutodetect = true, startAtBoot = false;
        devices = JsAudioDeviceList();
        cacheAvailable = true;
        calls.clear();
    }

    QString GetUserAuthString() override;
    // A fixed text, not the folder given to the constructor. The escaped pair is one character, so
    // the value reads /home/u\profile with both kinds of slash.
    QString GetUserProfileDir() override { return "/home/u\\profile"; }
    bool IsChatOnline() override { return chatOnline; }
    bool IsVoipOnline() override { return voipOnline; }
    bool IsAppVisible() override { return appVisible; }
    bool IsPortableInstall() override { return portable; }
    bool IsLoggedIn() override { return loggedIn; }
    bool HasChatClient() override { return chatClient; }
    bool IsChatConnecting() override { return chatConnecting; }
    void GetUserPresence(const QString& u, int& code, QString& status) override;
    void SetChatKeepalive(int mode, int interval, int timeout) override;
    void SetPresence(int code, const QString& message) override;
    void OpenChatWindow(const QString& u) override { calls << "OpenChatWindow(" + u + ")"; }
    bool HasAnsweredCall() override { return answeredCall; }
    bool GetNetstatRtt(int& r) override {
        // Written even when the method returns false, so a caller that ignores the result still
        // sees the field's value.
        r = rtt;
        return netstat;
    }
    void Dial(const QString& number, const QString& name) override {
        calls << "Dial(" + number + "|" + name + ")";
    }
    void Redial() override { calls << "Redial()"; }
    void Hangup() override { calls << "Hangup()"; }
    bool AnswerRingingCall() override {
        calls << "AnswerRingingCall()";
        return answer;
    }
    bool SendDtmf(const QString& d) override {
        calls << "SendDtmf(" + d + ")";
        return dtmf;
    }
    bool ExecuteConsoleCommand(const QString& c) override {
        calls << "Console(" + c + ")";
        return console;
    }
    void ShowApp() override { calls << "ShowApp()"; }
    void HideApp() override { calls << "HideApp()"; }
    bool OpenExternalUrl(const QUrl& url) override {
        // toString gives the readable form of the URL, with most percent-encoding decoded, so the
        // recorded text can differ from what the page passed.
        calls << "OpenExternalUrl(" + url.toString() + ")";
        return openUrl;
    }
    void ShowCriticalMessage(const QString& title, const QString& text) override {
        calls << "Critical(" + title + "|" + text + ")";
    }
    // value() gives a null pointer for a name that is not in the map.
    BrowserWindowBase* FindWindow(const QString& name) override { return windows.value(name); }
    void CreateBrowserWindow(unsigned mask, const QString& path, int w, int h, int x, int y,
                             int options, const QString& name, QWidget* parent) override;
    // Succeeds exactly when there is an account, and does not change loggedIn.
    bool LogIn() override {
        calls << "LogIn()";
        return account;
    }
    void LogOut() override;
    bool HasAccount() override { return account; }
    QString AccountUserName() override { return account ? user : QString(); }
    QString AccountPassword() override { return account ? password : QString(); }
    void SetUserAccount(const QString& u, const QString& p) override {
        // The password is recorded in plain text so that a test can compare it; user, password and
        // account keep their values.
        calls << "SetUserAccount(" + u + "|" + p + ")";
    }
    void ChangePassword(const QString& p) override { calls << "ChangePassword(" + p + ")"; }
    void ClearUserAccount() override;
    bool GetAutoLoginOnAppStart() override { return autoLogin; }
    void SetAutoLoginOnAppStart(bool e) override {
        calls << QString("SetAutoLogin(%1)").arg(B(e));
    }
    bool IsPasswordStoringEnabled() override { return passwordStoring; }
    // Needs all three: with the defaults it is true, and emptying password or clearing either flag
    // makes it false.
    bool IsAccountPasswordStored() override { return account && passwordStoring && !password.isEmpty(); }
    bool IsAccountPasswordRefused() override { return false; }
    void DisablePasswordStoring(bool d) override {
        calls << QString("DisablePasswordStoring(%1)").arg(B(d));
    }
    JsAudioDeviceList GetAudioDevices() override { return devices; }
    void SetAudioDevices(const QString& i, const QString& o, const QString& r) override {
        calls << "SetAudioDevices(" + i + "|" + o + "|" + r + ")";
    }
    bool GetProxyAutodetect() override { return proxyAutodetect; }
    void SetProxySettings(bool a, const QString& host, int port) override {
        // SetProxySettings(false, "proxy.test", 8080) is recorded as
        // "SetProxy(false|proxy.test|8080)".
        calls << QString("SetProxy(%1|%2|%3)").arg(B(a)).arg(host).arg(port);
    }
    void SetStartAtBoot(bool e) override { calls << QString("SetStartAtBoot(%1)").arg(B(e)); }
    bool GetStartAtBoot() override { return startAtBoot; }
    QSettings* LockAppRegistry() override;
    void UnlockAppRegistry(QSettings*& store) override;
    SqliteDbRef GetXmlCacheDb() override;

    QString registryPath;
    // Owns the store; LockAppRegistry lends out the bare pointer, which must not be deleted by the
    // caller.
    std::unique_ptr<QSettings> registry;
    // Held from LockAppRegistry to UnlockAppRegistry, so the two calls must come in pairs and on
    // the same thread.
    QMutex registryMutex;
    // The application's databases under dir + "/db", logged in while cacheAvailable.
    AppDatabases databases;
};
