// The page object's way into the application: the application object and
// the main frame behind IJsApiApplication.
#pragma once

#include "ui/jsapi/IJsApiApplication.h"

class MyFrame;

// Keeps no state but the frame pointer: answers are fetched anew on each call, so they follow
// log-ins, log-outs and a chat client that comes and goes. Many methods throw MyException when the
// application object is gone, and callers must be ready for that.
class AppJsApi : public IJsApiApplication {
public:
    // The frame must outlive this object; its pointer is used without a null test.
    explicit AppJsApi(MyFrame* frame) : mFrame(frame) {}

    // No password: page script never reads it (a server that needs it gets
    // it from the program, not from a page).
    QString GetUserAuthString() override;
    QString GetUserProfileDir() override;
    bool IsChatOnline() override;
    bool IsVoipOnline() override;
    bool IsAppVisible() override;
    bool IsPortableInstall() override;
    bool IsLoggedIn() override;
    // Chat (AppJsApiChat.cpp).
    bool HasChatClient() override;
    bool IsChatConnecting() override;
    // Both outputs are reset first: code is -1 and status empty when there is no chat client.
    void GetUserPresence(const QString& user, int& code, QString& status) override;
    void SetChatKeepalive(int mode, int interval, int timeout) override;
    void SetPresence(int code, const QString& message) override;
    void OpenChatWindow(const QString& user) override;
    bool HasAnsweredCall() override;
    bool GetNetstatRtt(int& rtt) override;
    void Dial(const QString& number, const QString& name) override;
    void Redial() override;
    void Hangup() override;
    bool AnswerRingingCall() override;
    bool SendDtmf(const QString& digits) override;
    bool ExecuteConsoleCommand(const QString& command) override;
    void ShowApp() override;
    void HideApp() override;
    // False when no opener is found or its process does not start.
    bool OpenExternalUrl(const QUrl& url) override;
    void ShowCriticalMessage(const QString& title, const QString& text) override;
    BrowserWindowBase* FindWindow(const QString& name) override;
    // Throws for a page outside the page folder, and narrows the access mask to the opener's when
    // the parent is a browser window.
    void CreateBrowserWindow(unsigned, const QString&, int, int, int, int, int, const QString&, QWidget*) override;
    bool LogIn() override;
    void LogOut() override;
    bool HasAccount() override;
    QString AccountUserName() override;
    QString AccountPassword() override;
    void SetUserAccount(const QString& user, const QString& password) override;
    void ChangePassword(const QString& newPassword) override;
    void ClearUserAccount() override;
    bool GetAutoLoginOnAppStart() override;
    void SetAutoLoginOnAppStart(bool enable) override;
    bool IsPasswordStoringEnabled() override;
    bool IsAccountPasswordStored() override;
    bool IsAccountPasswordRefused() override;
    // Mind the sense: true forgets the stored password and ends automatic log-in, false stores the
    // password again.
    void DisablePasswordStoring(bool disabled) override;
    // The selected fields are positions in the returned list, -1 for a device not in it.
    JsAudioDeviceList GetAudioDevices() override;
    void SetAudioDevices(const QString& input, const QString& output, const QString& ring) override;
    bool GetProxyAutodetect() override;
    void SetProxySettings(bool autodetect, const QString& host, int port) override;
    void SetStartAtBoot(bool enable) override;
    bool GetStartAtBoot() override;
    QSettings* LockAppRegistry() override;
    void UnlockAppRegistry(QSettings*& store) override;
    SqliteDbRef GetXmlCacheDb() override;

private:
    // Not owned: this class does not delete it.
    MyFrame* mFrame;
};
