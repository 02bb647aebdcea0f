// The controller of the main page: turns call events into page calls, keeps
// the page's display state, the status line and the call timer, and carries
// the call-control operations the page, the hardware phone and the local
// web interface reach through the application object.
#pragma once

#include "core/calls/ICallEventHandler.h"
#include "ui/jsapi/BrowserWindowBase.h"

#include <QString>
#include <QVariantList>

class CallHandler;
struct CallDescriptor;
struct voip_event_kind_netstat;

class MainWindow : public BrowserWindowBase, public ICallEventHandler {
    Q_OBJECT
public:
    enum DisplayMode { NotInitialised = 0, Idle = 1, InCall = 2, RingingIn = 3, RingingOut = 4, Dialling = 5 };
    enum StatusBits { StatusGeneral = 1, StatusNetstat = 4 };

    MainWindow(QWidget* parent, CallHandler* callHandler);
    ~MainWindow() override;

    // ICallEventHandler
    void OnRingOut(CallDescriptor* call) override;
    void OnRingIn(CallDescriptor* call) override;
    void OnCallAnswered(CallDescriptor* call) override;
    void OnCallDisconnected(CallDescriptor* call) override;
    void OnBusy(CallDescriptor* call) override;
    void OnNewCall(CallDescriptor* call) override;

    void ShowStatusMessage(const QString& text, int displayBit);
    bool OnNetstat(const voip_event_kind_netstat* netstat);
    void OnAppTimerTick();
    void OnMainWindowStarted();
    bool LoadLocalContactlist();
    bool SetContactlistFromXML(const QString& xml);
    void OnUserChanged() override;
    bool CloseWindow() override;

    // Call control.
    bool Dial(const QString& number, const QString& name, const QString& user = QString(),
              const QString& password = QString());
    bool AnswerRingingCall();
    bool RejectRingingCall();
    bool Hangup();
    bool Redial();
    bool SendDtmf(const QString& digits);
    bool DialPhonebookEntry(const QString& entry);
    bool HasAnsweredCall();
    bool ExecuteInternalCommand(const QString& command);

    int GetDisplayMode() const { return mDisplayMode; }
    int StatusDisplayMask() const { return mStatusDisplayMask; }
    void SetStatusDisplayMask(int mask) { mStatusDisplayMask = mask; }
    bool LogoutComplete() const { return mLogoutComplete; }
    // Whether the last page load succeeded.
    bool LastLoadOk() const { return mLastLoadOk; }
    // The "%3d:%2.2d" call time of a number of seconds.
    static QString FormatCallTime(long seconds);

protected:
    void RegisterAdditionalJsFunctions(std::vector<JsExtraMethod>& methods) override;

private:
    void CallPage(const char* function, const CallDescriptor* call);
    void CallPage(const char* function, const QString& number, const QString& name);
    void RunPage(const QString& script);
    CallDescriptor* FindRingingIncoming();
    void UpdateCallTimer();

    int mDisplayMode = NotInitialised;
    int mTickCount = 0;
    int mStatusDisplayMask = 0;
    int mStatusCountdown = 0;
    bool mLogoutComplete = false;
    bool mLastLoadOk = false;
    CallHandler* mCallHandler;
};
