// The controller of the main page: turns call events into page calls, keeps
// the page's display state, the status line and the call timer, and carries
// the call-control operations the page, the hardware phone and the local
// web interface reach through the application object.
#pragma once

#include "chat/client/JabberClient.h"
#include "core/calls/ICallEventHandler.h"
#include "engine/client/voip.h"
#include "ui/jsapi/BrowserWindowBase.h"
#include "ui/windows/ChatRetryLog.h"

#include <QString>
#include <QVariantList>

#include <atomic>

class CallHandler;
class ChatConnectThread;
class MyEvent;
struct CallDescriptor;
struct voip_event_kind_netstat;

class MainWindow : public BrowserWindowBase,
                   public ICallEventHandler,
                   public IIMClientToAppCallback,
                   public IPresenceListener {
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
    // Shown in the call card: the call has no working sound device.
    void OnAudioProblem(const QString& text);
    // Why a dial placed no call: the page shows the sentence (and a dial
    // shown while it waited for the call server's address leaves the card).
    void OnDialNotPlaced(const QString& sentence);
    // The dial that waited for the call server's address was stopped.
    void OnPendingDialStopped();
    void OnAppTimerTick();
    void OnMainWindowStarted();
    // The account's name or data changed during its log-in: the page reads them again.
    void ReloadAccount();
    bool LoadLocalContactlist();
    // False when the list could not be taken or stored; the cause in *error.
    bool SetContactlistFromXML(const QString& xml, QString* error = nullptr);
    void OnUserChanged() override;
    bool CloseWindow() override;
    // Runs tools/update_client beside the program with the update address as
    // its only argument, in a session of its own, and waits for it, events
    // still served; raises when there is no address, it cannot start or it
    // fails, and when an update program (of this start or an earlier one)
    // still runs. A quit during the wait leaves it running to its end.
    void StartUpdater();
    // Logs which update programs outlive the program.
    void OnShutdown();

    // Call control.
    bool Dial(const QString& number, const QString& name, const QString& user = QString(),
              const QString& password = QString());
    // The engine placed the dial: history, last dialled, the page's onDial
    // (unless the page has it already) and onDialPlaced.
    void OnDialPlaced(const QString& number, const QString& name, int dial);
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

    // Chat (MainWindowChat.cpp): the user's chat client, made or re-connected
    // off the GUI thread, polled on the application tick, deleted at log-out.
    void InitReinitJabberClient();
    void DeleteJabberCLient();
    JabberClient* GetJabberClient() const { return mJabberClient; }
    bool IsChatConnecting() const { return mCHatConnect != nullptr; }
    void OnIMClientEvent(int state, IMEventInfo* info) override;
    void OnPresenceChange(const QString& jid, const int& presence, const QString& status) override;
    // The log lines of the chat's connects (tests set its clock).
    ChatRetryLog& ChatConnectLog() { return mChatLog; }

protected:
    void RegisterAdditionalJsFunctions(std::vector<JsExtraMethod>& methods) override;
    bool event(QEvent* event) override;

private:
    void CallPage(const char* function, const CallDescriptor* call);
    void CallPage(const char* function, const QString& number, const QString& name);
    void RunPage(const QString& script);
    CallDescriptor* FindRingingIncoming();
    // The call on the page's card while it holds a call; null: none.
    CallDescriptor* ShownCall();
    // The call the card is to show, the call `ended` (null: none) left
    // out: a call ringing in keeps it, else a call ringing in takes it,
    // else the call it shows keeps it, else a call that is up, else any.
    CallDescriptor* CardCall(const CallDescriptor* ended);
    // The card turns to this call as it stands, selected in the engine
    // unless it rings in.
    void ShowCall(CallDescriptor* call);
    void ShowBusy(CallDescriptor* call);
    void EndBusyCall();
    void UpdateCallTimer();
    void PollChat();
    void OnChatConnectComplete(MyEvent* event);
    void HandleIMClientEvent(int code, IMEventInfo* info);
    void RegisterChatJsFunctions(std::vector<JsExtraMethod>& methods);
    void DestroyChat();
    JabberClient* EndConnectThread(bool askToStop);
    // Tells the pages and the tray why chat is offline, once per reason.
    void ShowChatOfflineReason(int code, int backendCode, const QString& message, const QString& sentence);
    void ClearChatOfflineReason();

    int mDisplayMode = NotInitialised;
    int32_t mShownCall = VOIP_NO_CALL;  // the handle of the call on the card
    int32_t mBusyCall = VOIP_NO_CALL;  // the handle of the last call found busy
    // The dial on the page's card while the call server's name is looked up
    // (numbered by mDials); 0: none.
    int mWaitingDial = 0;
    int mDials = 0;
    int mTickCount = 0;
    int mStatusDisplayMask = 0;
    int mStatusCountdown = 0;
    bool mLogoutComplete = false;
    bool mLastLoadOk = false;
    CallHandler* mCallHandler;
    JabberClient* mJabberClient = nullptr;       // owned
    ChatConnectThread* mCHatConnect = nullptr;   // owned; holds the client while it connects
    bool mChatPollEnabled = false;
    bool mInChatPoll = false;       // the poll is not re-entered from a nested event loop
    bool mChatDeletePending = false;  // asked for while the poll ran
    // Which client's events are current: a deleted client's queued events
    // are dropped.
    std::atomic<int> mChatGeneration{0};
    ChatRetryLog mChatLog;
    QString mChatReasonShown;  // the sentence the pages were last given
};
