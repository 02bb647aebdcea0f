// What the page object `softphone` needs of the rest of the program. The
// application object implements it and installs itself with
// SetJsApiApplication; the methods' page-visible behaviour (argument tests,
// texts, conversions, result shapes) stays in ui/jsapi.
// Every operation may raise MyException or any std::exception; the page then
// sees an Error carrying its text, unless the method names its own text.
#pragma once

#include "core/services/SqliteDb.h"

#include <QList>
#include <QString>
#include <QUrl>

class BrowserWindowBase;
class QSettings;
class QWidget;

struct JsAudioDevice {
    QString name;
    int capabilities = 0;  // 1 records, 2 plays, 4 rings
};

struct JsAudioDeviceList {
    QList<JsAudioDevice> devices;
    // Positions in devices of the selected devices; -1 for none.
    int selectedInput = -1;
    int selectedOutput = -1;
    int selectedRing = -1;
};

class IJsApiApplication {
public:
    virtual ~IJsApiApplication() = default;

    // State of the application object.
    virtual QString GetUserAuthString() = 0;
    virtual QString GetUserProfileDir() = 0;
    virtual bool IsChatOnline() = 0;
    virtual bool IsVoipOnline() = 0;
    virtual bool IsAppVisible() = 0;
    virtual bool IsPortableInstall() = 0;
    virtual bool IsLoggedIn() = 0;

    // Chat and presence (the main window's chat client).
    virtual bool HasChatClient() = 0;
    virtual bool IsChatConnecting() = 0;
    // The user's common presence code and status text from the chat client.
    virtual void GetUserPresence(const QString& user, int& code, QString& status) = 0;
    // Stores the keep-alive settings and applies them to a live client.
    virtual void SetChatKeepalive(int mode, int interval, int timeout) = 0;
    // Sets the live client's presence (priority 5) and stores code and text
    // for the next client.
    virtual void SetPresence(int code, const QString& message) = 0;
    virtual void OpenChatWindow(const QString& user) = 0;

    // Calls.
    virtual bool HasAnsweredCall() = 0;
    // The round-trip time of the last network statistics; false when none.
    virtual bool GetNetstatRtt(int& rtt) = 0;
    virtual void Dial(const QString& number, const QString& name) = 0;
    virtual void Redial() = 0;
    virtual void Hangup() = 0;
    virtual bool AnswerRingingCall() = 0;
    virtual bool SendDtmf(const QString& digits) = 0;
    // Runs a console command; false when the text is none.
    virtual bool ExecuteConsoleCommand(const QString& command) = 0;

    // The program's windows and the desktop.
    virtual void ShowApp() = 0;
    virtual void HideApp() = 0;
    virtual bool OpenExternalUrl(const QUrl& url) = 0;
    virtual void ShowCriticalMessage(const QString& title, const QString& text) = 0;
    // The window of that name in the window list (exact, case-sensitive).
    virtual BrowserWindowBase* FindWindow(const QString& name) = 0;
    virtual void CreateBrowserWindow(unsigned accessMask, const QString& htmlPath, int width,
                                     int height, int x, int y, int options, const QString& name,
                                     QWidget* parent) = 0;

    // Account and settings.
    virtual bool LogIn() = 0;
    virtual void LogOut() = 0;
    virtual bool HasAccount() = 0;
    virtual QString AccountUserName() = 0;
    virtual QString AccountPassword() = 0;
    virtual void SetUserAccount(const QString& user, const QString& password) = 0;
    virtual void ChangePassword(const QString& newPassword) = 0;
    // Logs out and deletes the user's private data.
    virtual void ClearUserAccount() = 0;
    virtual bool GetAutoLoginOnAppStart() = 0;
    virtual void SetAutoLoginOnAppStart(bool enable) = 0;
    virtual bool IsPasswordStoringEnabled() = 0;
    // The account's password is kept in the store for later starts, not only
    // in memory (a keyring that refused it leaves it for this run only).
    virtual bool IsAccountPasswordStored() = 0;
    // The account has no password because the call server refused the last one.
    virtual bool IsAccountPasswordRefused() = 0;
    virtual void DisablePasswordStoring(bool disabled) = 0;
    virtual JsAudioDeviceList GetAudioDevices() = 0;
    // Selects the three devices by name and saves the audio settings.
    virtual void SetAudioDevices(const QString& input, const QString& output,
                                 const QString& ring) = 0;
    virtual bool GetProxyAutodetect() = 0;
    // Writes the proxy keys (only the autodetect key when autodetect is on)
    // and applies them.
    virtual void SetProxySettings(bool autodetect, const QString& host, int port) = 0;
    virtual void SetStartAtBoot(bool enable) = 0;
    virtual bool GetStartAtBoot() = 0;

    // "AppRegistry.conf" under its mutex.
    virtual QSettings* LockAppRegistry() = 0;
    virtual void UnlockAppRegistry(QSettings*& store) = 0;
    // The cache database ("xmlcache.db", table cachetable); raises when the
    // user is not logged in. Held for the length of one method call.
    virtual SqliteDbRef GetXmlCacheDb() = 0;
};

void SetJsApiApplication(IJsApiApplication* app);
IJsApiApplication* GetJsApiApplication();
