// The softphone's application object: owns the Qt application, the engine's
// life, the main window, the call handler, the registration and its retry,
// the call histories, the contact list, the tones, the tray icon, the 500 ms
// application timer and the user account.
#pragma once

#include "core/app/AppWindows.h"
#include "core/app/MyQtApp.h"
#include "core/app/SettingsStores.h"
#include "core/calls/HWPhoneInterface.h"
#include "core/calls/RegistrationRetryTimer.h"
#include "core/calls/SoftphoneCallHistory.h"
#include "core/calls/SoftphoneContactlist.h"
#include "core/webif/IHttpServerApp.h"
#include "core/services/CacheDatabase.h"
#include "core/services/HostLookup.h"
#include "engine/client/voip.h"

#include <QDir>
#include <QFileInfoList>
#include <QList>
#include <QMenu>
#include <QObject>
#include <QPair>
#include <QString>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>

class CallHandler;
namespace HTTPServerNs {
class HTTPServer;
}
class QSplashScreen;
class ToneBuffer;

struct UserAccount {
    QString label;
    QString userName;
    QString password;  // in memory only; stored protected
    QString callHost;  // host[:port] of the call server
    int registrationId = -1;

    bool IsEmpty() const { return userName.isEmpty() || callHost.isEmpty(); }
};

// 1 starting, 2 running, 3 shutting down.
extern int gAppState;

// One line of text on the application's log channel.
void LogApp(uint32_t level, const char* text);

class SoftphoneApp : public QObject, public HTTPServerNs::IHttpServerApp {
    Q_OBJECT
public:
    static constexpr const char* kVersion = "4.0.1119";

    SoftphoneApp(int& argc, char** argv);
    ~SoftphoneApp() override;

    // The engine's log callback: engine messages go to the log on the engine
    // channel, without an added line end.
    static void OnVoipLogMessage(unsigned level, const char* format, va_list args);
    // The engine's event callback: any thread; posts the record to gApp.
    static int OnVoipEvent(voip_event_record* record);

    bool Init();

    // Account.
    void LoadUserAccount();
    // The account from the main store with this password; the stored one is
    // not read (no keyring asked).
    void LoadUserAccountWith(const QString& password);
    bool SetUserAccount(const QString& user, const QString& password);
    bool ChangePassword(const QString& password);
    bool LogIn();
    void LogOut(bool deleteData);
    bool HasUserAccount() const { return !mAccount.IsEmpty(); }
    bool IsLoggedIn() const { return mLoggedIn; }
    QString GetUserAuthString() const;
    const UserAccount& Account() const { return mAccount; }

    // Online state.
    void SetIaxOnline(bool online, bool notifyPages);
    void SetChatOnline(bool online, bool notifyPages);
    void ReportIaxOfflineError(int code, int backendCode, const QString& message);
    void ReportChatOfflineError(int code, int backendCode, const QString& message);
    // A chat connect or log-in that failed for a reason the user must see
    // (the server's name not found, a refused certificate or password): the
    // pages hear it although chat was not online.
    void ReportChatConnectError(int code, int backendCode, const QString& message);
    // The chat server took the log-in and bound this address: the account
    // is the one it names (chat user names are case-blind), for the name the
    // program keeps and for the last account's data.
    void OnChatLogInAccepted(const QString& boundJid);
    // Why chat is offline, a sentence for the tray's tool tip; empty: none known.
    void SetChatOfflineReason(const QString& sentence);
    // What keeps voice offline until the user acts (empty: nothing known).
    void SetVoiceOfflineReason(const QString& sentence);
    bool IsIaxOnline() const { return mVoiceOnline; }
    bool IsChatOnline() const { return mChatOnline; }
    void UpdateTrayIcon();
    void ShowStatusMessage(const char* text);
    void RaiseMainWindow() override;
    void SetStartAtBoot(bool enable);
    bool GetStartAtBoot() const;

    // Engine events and registration.
    bool event(QEvent* event) override;
    int DispatchVoipEvent(voip_event_record* record);
    int HandleIAXRegEvent(voip_event_record* record);
    int HandleIaxErrorEvent(voip_event_record* record);
    // The engine's texts: a sound device that cannot be opened or read is
    // told to the main page once per call; the rest is only for the log.
    int OnIaxTextEvent(const voip_event_kind_text& text);
    bool StartRegistration();
    bool StopRegistration();
    bool ReRegister();
    // False when no call was placed; the main window is told why, unless
    // nothing was given to dial. With a call server named by a host name,
    // true means the call goes out once the name is found (looked up off
    // this thread): onPlaced runs when the engine has placed it, and the
    // main window is told when it could not. A later dial takes the place
    // of a dial still waiting for its address; a hang-up or a log-out stops
    // it (CancelPendingDial), and the main window is told.
    bool DialWithAccount(const QString& number, const void* userData, int length,
                         std::function<void()> onPlaced = {});
    bool DialWithCredentials(const QString& number, const QString& user, const QString& password,
                             const void* userData, int length, std::function<void()> onPlaced = {});
    void CancelPendingDial();
    bool HasPendingDial() const { return mPendingDial != nullptr; }
    // Logs and tells the main window why a dial placed no call.
    void ReportDialNotPlaced(const char* logText, const QString& sentence, bool numberAtFault = false);
    bool IsRegistrationLookupRunning() const { return mRegistrationLookup != 0; }
    // How long a look-up of a server's name may take (8 s; tests shorten it).
    static void SetHostLookupTimeout(int ms);
    // How long a registration may go unanswered before its server is said
    // not to answer (2.5 s; tests that are about something else lengthen it).
    static void SetRegistrationReplyWait(int ms);

    // Call control for the local web interface (and other callers outside
    // the pages): handed to the main window on the GUI thread; a refused
    // dial is answered with the reason the page shows.
    HTTPServerNs::DialAnswer Dial(const QString& number, const QString& name) override;
    HTTPServerNs::DialAnswer DialAsUser(const QString& number, const QString& name, const QString& user,
                                        const QString& password) override;
    void Hangup() override;
    void SendDtmf(const QString& digits) override;
    bool IsVoiceOnline() const override { return mVoiceOnline; }
    QString GetUserCredit() override;
    // The local web interface; null when it is not running.
    HTTPServerNs::HTTPServer* WebInterface() const { return mHttpServer; }
    // The port the web interface listens on (53419; 0 lets the system
    // choose). Set before construction.
    static void SetWebInterfacePort(uint16_t port);

    // Audio devices by name (the engine's own choice stays for a name that
    // matches no device), and the last network statistics of a call.
    void SetAudioDevices(const QString& input, const QString& output, const QString& ring);
    void SaveAudioSettings();
    const QString& InputDevice() const { return mInputDevice; }
    const QString& OutputDevice() const { return mOutputDevice; }
    const QString& RingDevice() const { return mRingDevice; }
    bool GetNetstat(voip_event_kind_netstat& netstat) const {
        if (mNetstatValid) netstat = mNetstat;
        return mNetstatValid;
    }

    // Start-up (run from the start-up event) and shut-down (about to quit).
    void Startup();
    void ConfigureEngine();
    void Shutdown();
    // A quit signal two seconds or more after the quit began ends the
    // program at once, the private data removed first when password storing
    // is off: the thread that does it is started at start-up, what it
    // removes noted once the profile is known, and the shut-down's start
    // begins the two seconds when no quit signal did.
    static void StartQuitWatcher();
    void NoteQuitAtOnce();
    void ArmQuitAtOnce();
    // The event loop until it ends: its exit code, 3 after a critical error,
    // which still runs the shut-down sequence.
    int RunEventLoop();
    // The user's private data: the stored login and the profile's files;
    // withHeld: also the last account's data set aside for another user name
    // (the quit with password storing off; a log-out leaves it to its account).
    void DeleteUserPrivateData(bool withHeld = false);
    void ClearUserLoginRegistry();
    void DeletePrivateFiles(bool withHeld = false);
    // The user whose data is set aside while another user name is tried;
    // empty: none.
    QString HeldAccountUser() const;

    // Settings stores.
    QSettings* OpenSettings() { return mStores.OpenSettings(); }
    static void CloseSettings(QSettings*& store) { SettingsStores::CloseSettings(store); }
    QSettings* LockAppRegistry() { return mStores.LockAppRegistry(); }
    void UnlockAppRegistry(QSettings*& store) { mStores.UnlockAppRegistry(store); }
    bool IsPasswordStoringEnabled() { return mStores.IsPasswordStoringEnabled(); }
    // Stores the password protected. Where the secret store cannot take it
    // (none reachable, locked, the prompt refused) the stored password is
    // emptied and false is returned: the caller keeps the password for this
    // run only. Password storing and auto-login stay as the user set them.
    bool StorePasswordOrKeepForRun(QSettings& store, const QString& password);
    // The account's password is in the store (protected), not only in memory.
    bool IsAccountPasswordStored();
    // The account has no password because the call server refused the last
    // one, which a log-out, the quit or the next start then forgot.
    bool IsAccountPasswordRefused();
    void ApplyProxySettings() { mStores.ApplyProxySettings(); }
    SettingsStores& Stores() { return mStores; }

    // The call server (host[:port]) the account calls through and the
    // registration server; settings with a build default.
    QString CallServerHost();
    QString RegistrationServerHost();

    // Windows.
    void AddWindow(const QString& name, IAppPageWindow* window);
    void RemoveWindow(IAppPageWindow* window);
    IAppMainWindow* MainWindowSeam() const { return mMainWindow; }
    // The main window that initialisation creates; the default is a plain
    // placeholder frame. Set before Init.
    using MainWindowFactory = IAppMainWindow* (*)(SoftphoneApp* app);
    static void SetMainWindowFactory(MainWindowFactory factory);
    // Where the program's files are (default: the program's directory). Set
    // before construction.
    static void SetProgramDir(const QString& dir);

    // The user's databases and the hardware phone (SoftphoneAppPeriphery.cpp).
    void StartupPeriphery();
    void OpenUserDatabases();
    // The failure's text, empty when the databases closed (it is logged too).
    QString CloseUserDatabases();
    void ShutdownHWPhone();
    AppDatabases& Databases() { return mDatabases; }
    HWPhoneInterface& HWPhone() { return mHWPhone; }
    void UploadPhonebookToHWPhone();
    void UploadOutgoingCallsToHWPhone();
    void UploadIncomingCallsToHWPhone();
    // The first window of the list with exactly that name, or null.
    IAppPageWindow* FindWindow(const QString& name) const;
    // The console's "server": the call host in memory only.
    void SetAccountCallHost(const QString& host) { mAccount.callHost = host; }
    bool FadeGui() const { return mFadeGui; }
    // "/Prefs/EnableNativeWindowMgr" as initialisation read it.
    bool NativeWindowMgrEnabled() const { return mNativeWindowMgr; }

    // Chat: what a new chat client is made with, the application tick's
    // period (faster while a chat login completes) and the window list.
    static constexpr int kOnlinePresence = 2;  // a new account's presence, without text
    int Presence() const { return mPresence; }
    const QString& StatusMessage() const { return mStatusMessage; }
    void SetPresenceState(int code, const QString& status) {
        mPresence = code;
        mStatusMessage = status;
    }
    void GetKeepalive(int& mode, int& interval, int& timeout) const {
        mode = mKeepaliveMode;
        interval = mKeepaliveInterval;
        timeout = mKeepaliveTimeout;
    }
    void SetKeepalive(int mode, int interval, int timeout) {
        mKeepaliveMode = mode;
        mKeepaliveInterval = interval;
        mKeepaliveTimeout = timeout;
    }
    int TimerPeriod() const { return mAppTimer.interval(); }
    void SetTimerPeriod(int ms) { mAppTimer.setInterval(ms); }
    const QList<QPair<QString, IAppPageWindow*>>& Windows() const { return mWindows; }

    MyQtApp& QtApp() { return mQtApp; }
    CallHandler* GetCallHandler() { return mCallHandler; }
    RegistrationRetryTimer& RetryTimer() { return mRetryTimer; }
    QSystemTrayIcon& TrayIcon() { return mTrayIcon; }
    SoftphoneCallHistory& OutgoingHistory() { return mOutgoingHistory; }
    SoftphoneCallHistory& IncomingHistory() { return mIncomingHistory; }
    SoftphoneContactlist& Contactlist() { return mContactlist; }
    const QDir& AppDataDir() const { return mAppDataDir; }
    int CallCount() const { return mCallCount; }
    ToneBuffer* RingTone() const { return mRingTone; }
    ToneBuffer* RingbackTone() const { return mRingbackTone; }
    ToneBuffer* BusyTone() const { return mBusyTone; }
    // The last call handed to the engine, for redial and the next call's name.
    const QString& LastDialledNumber() const { return mLastDialledNumber; }
    const QString& LastDialledName() const { return mLastDialledName; }
    void SetLastDialled(const QString& number, const QString& name) {
        mLastDialledNumber = number;
        mLastDialledName = name;
    }
    // "htmlUI/gui.conf" "/MainWindow/GuiLoadUrl" as an absolute URL.
    QString MainPageUrl() const;

public slots:
    void OnTimerTick();
    void OnAppExit();
    void OnAboutToQuit();
    void OnTrayIconActivated(QSystemTrayIcon::ActivationReason reason);

protected slots:
    void OnSingleAppInstanceMsgReceived(const QString& message);

private:
    void CreateWebInterface();
    void StartWebInterface();
    void StopWebInterface();
    void CreateTrayMenu();
    void ShowSplash();
    void NotifyPages(const char* format, bool online);
    void ReportOfflineError(bool voice, int code, int backendCode, const QString& message);
    void NotifyOfflineError(const QString& function, int code, int backendCode, const QString& message);
    void ToggleAppVisible();
    void ShowApp();
    QString DialFailureSentence(int failure) const;
    // The answer to a dial of the local web interface, with the reason of a refusal.
    HTTPServerNs::DialAnswer AnswerDial(const QString& number, const std::function<bool()>& dial);
    // A dial waiting for the call server's address; its texts are wiped when it goes.
    struct PendingDial {
        QByteArray user, password, number, userData;
        QString host;  // the call server setting, host[:port]
        int length = 0;
        int ticket = 0;
        std::function<void()> onPlaced;
        ~PendingDial();
    };
    // Hands the dial string to the engine; onPlaced when it placed the call.
    bool PlaceDial(const QByteArray& dial, const void* userData, int length, const std::function<void()>& onPlaced);
    void OnDialLookupDone(HostLookup::Result result, const QString& address);
    void DropPendingDial();  // nobody told
    bool CreateRegistration(const QString& server, const QString& shownServer);
    // Another look-up found the address of a name: a registration whose own
    // look-up of it failed registers with it at once.
    void OnHostFound(const QString& host, const QString& address);
    // The password the call server refused goes from memory and the store;
    // the user name stays.
    void ForgetRefusedPassword(const char* logLine);
    // The call server's refusal of the password noted in the store at once
    // (or its end, when it took the password after all): however this run
    // ends, the next start does not offer a refused password.
    void NotePasswordRefused(bool refused);
    // The chat server's spelling of the user name becomes the account's.
    void TakeUserName(const QString& name);
    // lookup: how the name's look-up ended (Found: there was none, or the
    // engine refused what it was given).
    void RegistrationNotCreated(const QString& server, HostLookup::Result lookup = HostLookup::Result::Found);
    // The registration has had no reply for a while: the pages are told once
    // per log-in (and after each acceptance) that its server does not answer.
    void RegistrationUnanswered();
    // The setting that names the registration server, as the sentences give it.
    QString RegistrationServerSetting();
    // LogOut; nextUser: the user name logging in next, when it is another.
    void LogOutTo(bool deleteData, const QString* nextUser);
    // The last account's data, while another user name is tried
    // (SoftphoneAppPrivateData.cpp): set aside, brought back, or removed
    // once a server accepts the other (OnLogInAccepted).
    // False when there was nothing to set aside.
    bool HoldAccountData(const QString& user);
    void RestoreAccountData();
    void DiscardProfileData();  // the profile's data but the log and what is set aside
    // A server took the log-in as this name, compared as it compares names
    // (foldsCase: the chat server's): the last account's data comes back when
    // the name is that account's, else it goes. True when it came back.
    bool OnLogInAccepted(const QString& name, bool foldsCase);
    // The last account's data back during the log-in a server took as it.
    void BringAccountDataBack();
    void ForgetSessionData();  // the session's data in memory and the page registry
    QString SafeProfilePath() const;  // the profile's path, empty when it is not safe to empty
    QFileInfoList ProfileEntries(const QString& path, bool withHeld);
    void RemoveProfileEntries(const QString& path, bool withHeld, QString& errors);

    MyQtApp mQtApp;
    QSystemTrayIcon mTrayIcon;
    QMenu mTrayMenu;
    QList<QPair<QString, IAppPageWindow*>> mWindows;
    SoftphoneContactlist mContactlist;
    SoftphoneCallHistory mOutgoingHistory;
    SoftphoneCallHistory mIncomingHistory;
    QDir mAppDataDir;
    UserAccount mAccount;
    bool mVoiceOnline = false;
    bool mChatOnline = false;
    QString mChatOfflineReason;
    QString mVoiceOfflineReason;
    bool mFadeGui = false;
    bool mFrameVisible = false;
    bool mNativeWindowMgr = true;
    CallHandler* mCallHandler = nullptr;
    RegistrationRetryTimer mRetryTimer;
    IAppMainWindow* mMainWindow = nullptr;  // the main frame's controller (owned)
    QTimer mAppTimer;
    QSplashScreen* mSplash = nullptr;
    ToneBuffer* mRingTone = nullptr;
    ToneBuffer* mRingbackTone = nullptr;
    ToneBuffer* mThirdTone = nullptr;
    ToneBuffer* mBusyTone = nullptr;
    QString mInputDevice, mOutputDevice, mRingDevice;
    int mCallCount = 1;
    QString mLastDialledNumber, mLastDialledName;
    bool mPortable = false;
    int mPresence = kOnlinePresence;
    QString mStatusMessage;
    int mKeepaliveMode = 2, mKeepaliveInterval = 120, mKeepaliveTimeout = 60;
    voip_event_kind_netstat mNetstat{};
    bool mNetstatValid = false;
    bool mAudioProblemShown = false;  // for the selected call mAudioProblemCall
    int32_t mAudioProblemCall = 0;
    bool mLoggedIn = false;
    // The pages were told of a rejected registration since the last log-in.
    bool mRejectionTold = false;
    // The call server refused the account's password and has not taken it
    // since: the log-out forgets it.
    bool mPasswordRefused = false;
    // The pages were told that the registration server setting is unusable.
    bool mBadServerTold = false;
    // The pages were told that the registration server does not answer.
    bool mSilenceTold = false;
    int mRegistrationSerial = 0;
    int mRegistrationReplyWait = 0;  // the serial of the registration still unanswered; 0: none
    QString mRegistrationShown;      // its server's host, as the sentences name it
    bool mEngineStarted = false;  // voip_engine_init succeeded, not yet shut down
    bool mThreadStarted = false;
    HTTPServerNs::HTTPServer* mHttpServer = nullptr;  // owned
    SettingsStores mStores;
    AppDatabases mDatabases;
    HWPhoneInterface mHWPhone;
    HostLookup mHostLookup;
    int mRegistrationLookup = 0;  // the ticket of the registration server's look-up; 0: none
    // The registration server setting whose name the registration's own
    // look-up did not find; empty: none.
    QString mRegistrationNameMissing;
    std::unique_ptr<PendingDial> mPendingDial;
    HTTPServerNs::DialAnswer mDialRefusal;  // why the last dial was refused
};

// The one application object; null outside the softphone mode's event loop.
extern SoftphoneApp* gApp;
