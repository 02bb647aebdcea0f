#include "core/app/SoftphoneApp.h"

#include "core/app/AppEventTypes.h"
#include "core/app/Autostart.h"
#include "core/app/MessageBox.h"
#include "core/app/MyException.h"
#include "core/app/OfflineReasons.h"
#include "core/app/OsInfo.h"
#include "core/app/PlaceholderMainWindow.h"
#include "core/app/SettingsKeys.h"
#include "core/app/ToneBuffer.h"
#include "core/calls/CallHandler.h"
#include "core/services/Logger.h"
#include "engine/client/voip.h"

#include <QAction>
#include <QFile>
#include <QIcon>
#include <QPixmap>
#include <QSplashScreen>
#include <QUrl>
#include <QWidget>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

SoftphoneApp* gApp = nullptr;
int gAppState = 1;

void LogApp(uint32_t level, const char* text) { Logger::Instance().Log(MakeLogCode(level, LogChannelApp), "%s", text); }

namespace {

const char kAppName[] = "Zorvelin Zurareviv";
QString Tr(const char* text) { return QCoreApplication::translate("SoftphoneApp", text); }

QString gProgramDir;
SoftphoneApp::MainWindowFactory gMainWindowFactory = nullptr;

// Settings files may hold anything: keep the appearance count sane.
int ClampCallCount(int n) { return n < 1 ? 1 : (n > 64 ? 64 : n); }

}  // namespace

void SoftphoneApp::SetProgramDir(const QString& dir) { gProgramDir = dir; }
void SoftphoneApp::SetMainWindowFactory(MainWindowFactory factory) { gMainWindowFactory = factory; }

void SoftphoneApp::OnVoipLogMessage(unsigned level, const char* format, va_list args) {
    LoggerLogEngineMessage(level, format, args);
}

SoftphoneApp::SoftphoneApp(int& argc, char** argv)
    : QObject(nullptr),
      mQtApp(argc, argv),
      mTrayIcon(&mQtApp),
      mOutgoingHistory(QString(), 10, false),
      mIncomingHistory(QString(), 10, false),
      mRetryTimer([this] { ReRegister(); }),
      mStores(gProgramDir.isEmpty() ? QCoreApplication::applicationDirPath() : gProgramDir) {
    gAppState = 1;
    mHostLookup.SetFoundListener([this](const QString& host, const QString& address) { OnHostFound(host, address); });
    CreateWebInterface();
}

SoftphoneApp::~SoftphoneApp() {
    // A run that never reached the shut-down sequence still leaves the
    // engine, its thread and the sound device in order.
    StopWebInterface();
    if (mThreadStarted) voip_thread_stop();
    if (mEngineStarted) voip_engine_shutdown();
    voip_event_callback_set(nullptr);
    mTrayIcon.hide();
    delete mRingTone;
    delete mRingbackTone;
    delete mBusyTone;
    delete mThirdTone;
    delete mCallHandler;
    delete mSplash;
    delete mMainWindow;
}

// ---------------------------------------------------------------- initialisation

bool SoftphoneApp::Init() {
    // The main store stays open across most steps; a failing step closes it.
    QSettings* store = nullptr;
    struct StoreCloser {
        QSettings*& store;
        ~StoreCloser() { CloseSettings(store); }
    } closer{store};
    try {
        QApplication::setQuitOnLastWindowClosed(true);
        connect(&mQtApp, &QCoreApplication::aboutToQuit, this, &SoftphoneApp::OnAboutToQuit);

        store = OpenSettings();
        const bool allowMulti = SettingsKeys::ReadBool(*store, SettingsKeys::kAllowMultiInstance);
        CloseSettings(store);

        if (mQtApp.isRunning() && !allowMulti) {
            if (!mQtApp.sendMessage(QStringLiteral("activate"), 5000)) {
                ShowCriticalBox(Tr("Startup Error"), QLatin1String(kAppName) + QLatin1Char(' ') + Tr("is already running"));
            } else {
                // Whoever started this one (a terminal, ./run.sh) learns why nothing opened.
                const QString line = QLatin1String(kAppName) + QLatin1Char(' ') +
                                     Tr("is already running; brought its window to the front.");
                fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
            }
            return false;
        }

        const QString programDir = mStores.ProgramDir();
        if (chdir(QFile::encodeName(programDir).constData()) != 0) {
            throw MyException(QString::asprintf("Init: Error setting working directory: %s", strerror(errno)));
        }
        mStores.ReadBootConfig();
        mPortable = mStores.IsPortable();

        mStores.SetAppProfileRootDir();
        mAppDataDir = mStores.AppDataDir();
        NoteQuitAtOnce();
        // PlatformAppInit: nothing on this platform.

        const QString profile = mAppDataDir.canonicalPath();
        mOutgoingHistory.SetFile(profile + QStringLiteral("/outgoingHistory.lst"), true);
        mIncomingHistory.SetFile(profile + QStringLiteral("/incomingHistory.lst"), true);

        mStores.OpenAppRegistry();
        store = OpenSettings();

        Logger& log = Logger::Instance();
        const bool replaced =
            log.Open(QFile::encodeName(profile + QStringLiteral("/Zorvelin.log")).constData(), 200000);
        LogApp(LogLevelInfo, "\n========================= Startup =============================");
        if (replaced)
            LogApp(LogLevelWarning, "Init: Zorvelin.log was not a file of its own (a link, another file's second "
                                    "name, a pipe or a socket); a new file takes its place, and what it named was "
                                    "left as it was");
        log.Log(MakeLogCode(LogLevelInfo, LogChannelApp), "Starting %s version %s (%s install) on %s", "Zorvelin",
                kVersion, mPortable ? "portable" : "normal", OsInfo::description.toUtf8().constData());
        log.InstallQtMessageHandler();

        mSplash = nullptr;
        if (SettingsKeys::ReadBool(*store, SettingsKeys::kShowSplashScreen)) ShowSplash();
        mFadeGui = SettingsKeys::ReadBool(*store, SettingsKeys::kFadeGUI) && OsInfo::fadeSupported;

        mCallCount = ClampCallCount(SettingsKeys::ReadInt(*store, SettingsKeys::kNCalls));
        delete mCallHandler;
        mCallHandler = new CallHandler(nullptr, mCallCount);
        mCallHandler->SetTones(&mRingTone, &mRingbackTone);

        voip_reregister_period = SettingsKeys::ReadInt(*store, SettingsKeys::kIAXReregisterPeriod);
        voip_register_refresh = SettingsKeys::ReadInt(*store, SettingsKeys::kIAXRegisterTimeout);
        voip_audio_rate = SettingsKeys::ReadInt(*store, SettingsKeys::kAudioSamplerate) == 16000 ? 16000 : 8000;
        log.Log(MakeLogCode(LogLevelInfo, LogChannelApp), "IAX config: using %s (%d Hz)",
                voip_audio_rate == 16000 ? "WIDEBAND" : "NARROWBAND", voip_audio_rate);

        mRingTone = new ToneBuffer;
        mRingTone->Synthesize(kRingToneSpec, voip_audio_rate);
        mRingbackTone = new ToneBuffer;
        mRingbackTone->Synthesize(kRingbackToneSpec, voip_audio_rate);
        mThirdTone = new ToneBuffer;
        mThirdTone->Synthesize(kThirdToneSpec, voip_audio_rate);
        mBusyTone = new ToneBuffer;
        mBusyTone->Synthesize(kBusyToneSpec, voip_audio_rate);

        iax_use_jitterbuffer = SettingsKeys::ReadInt(*store, SettingsKeys::kUseJitterbuffer);
        LogApp(LogLevelInfo, iax_use_jitterbuffer ? "IAX ocnfiguration: jitterbuffer enabled"
                                                  : "IAX ocnfiguration: jitterbuffer disabled");

        if (voip_engine_init(1, mCallCount) != 0) throw MyException(Tr("Could not start the VoIP engine"));
        mEngineStarted = true;

        CreateTrayMenu();
        ApplyProxySettings();

        // Frame mode 2 follows it; the window frames come with the page windows.
        mNativeWindowMgr = SettingsKeys::ReadBool(*store, SettingsKeys::kEnableNativeWindowMgr);

        mMainWindow = gMainWindowFactory ? gMainWindowFactory(this) : new PlaceholderMainWindow;
        AddWindow(QStringLiteral("main"), mMainWindow);
        mCallHandler->SetEventHandler(mMainWindow ? mMainWindow->CallEventHandler() : nullptr);

        LoadUserAccount();
        UpdateTrayIcon();
        CloseSettings(store);

        connect(&mAppTimer, &QTimer::timeout, this, &SoftphoneApp::OnTimerTick);
        mAppTimer.start(500);
        QCoreApplication::postEvent(this, new QEvent(static_cast<QEvent::Type>(StartupEventType)));
        connect(&mQtApp, &QtSingleApplication::messageReceived, this, &SoftphoneApp::OnSingleAppInstanceMsgReceived);
        return true;
    } catch (const std::exception& e) {
        ShowCriticalBox(QLatin1String(kAppName) + QLatin1Char(' ') + Tr("initialization error"),
                        Tr("An error occurred during %1 initialziation. Error message:\n%2\nPlease record the text of "
                           "the error message, since it may not have been logged at this point, and contact the "
                           "support for solving the problem\nPlease excuse us for the inconvenience")
                            .arg(QLatin1String(kAppName), QString::fromUtf8(e.what())));
        Logger::Instance().Log(MakeLogCode(LogLevelFatal, LogChannelApp),
                               "CRITICAL: An exception occurred during app initialization: Message: %s\nTerminating",
                               e.what());
    } catch (...) {
        ShowCriticalBox(QLatin1String(kAppName) + QLatin1Char(' ') + Tr("initialization error"),
                        Tr("An unspecified error occurred during %1 initialziation.\nPlease contact the support for "
                           "solving the problem\nPlease excuse us for the inconvenience")
                            .arg(QLatin1String(kAppName)));
        LogApp(LogLevelFatal, "CRITICAL: Unrecognized exception during app initialization. Terminating");
    }
    return false;
}

void SoftphoneApp::ShowSplash() {
    QPixmap image(QStringLiteral("htmlUI/StartupSplash.png"));
    if (image.isNull()) return;
    mSplash = new QSplashScreen(image);
    mSplash->show();
}

void SoftphoneApp::CreateTrayMenu() {
    QAction* exitAction = mTrayMenu.addAction(Tr("E&xit"));
    connect(exitAction, &QAction::triggered, &mQtApp, &QCoreApplication::quit, Qt::QueuedConnection);
    mTrayIcon.setContextMenu(&mTrayMenu);
    connect(&mTrayIcon, &QSystemTrayIcon::activated, this, &SoftphoneApp::OnTrayIconActivated);
}

// ---------------------------------------------------------------- account

QString SoftphoneApp::CallServerHost() {
    QSettings* store = OpenSettings();
    QString host = SettingsKeys::ReadText(*store, SettingsKeys::kCallServer).trimmed();
    CloseSettings(store);
    return host;
}

QString SoftphoneApp::RegistrationServerHost() {
    QSettings* store = OpenSettings();
    const QString host = SettingsKeys::RegistrationServer(*store);
    CloseSettings(store);
    return host;
}

void SoftphoneApp::LoadUserAccount() {
    QSettings* store = OpenSettings();
    QString password;
    if (SettingsKeys::ReadBool(*store, SettingsKeys::kAccountPasswordRefused)) {
        // The call server refused it in a run that ended before anything
        // forgot it (killed, the machine's power gone): not offered again.
        store->setValue(QLatin1String(SettingsKeys::kAccountPassword), QString(QLatin1String("")));
    } else try {
        password = SettingsStores::LoadStoredPassword(*store);
    } catch (const MyException& e) {
        // A stored password that cannot be read (no Secret Service, another
        // key): the user gives it again.
        Logger::Instance().Log(MakeLogCode(LogLevelWarning, LogChannelApp),
                               "LoadUserAccount: The stored password cannot be read: %s", e.what());
    }
    CloseSettings(store);
    LoadUserAccountWith(password);
}

void SoftphoneApp::LoadUserAccountWith(const QString& password) {
    QSettings* store = OpenSettings();
    mAccount.label = QStringLiteral("Default");
    mAccount.userName = SettingsKeys::ReadText(*store, SettingsKeys::kAccountUsername);
    CloseSettings(store);
    mAccount.password = password;
    mAccount.callHost = CallServerHost();
}

bool SoftphoneApp::StorePasswordOrKeepForRun(QSettings& store, const QString& password) {
    try {
        SettingsStores::SaveStoredPassword(store, password);
        return true;
    } catch (const MyException& e) {
        Logger::Instance().Log(MakeLogCode(LogLevelWarning, LogChannelApp),
                               "The password cannot be remembered, it is kept until the program ends: %s",
                               e.what());
    }
    // Whatever was stored before is not this password. The user's choices
    // (password storing, auto-login) stay as they are: the keyring may take
    // the password on a later log-in.
    store.setValue(QLatin1String(SettingsKeys::kAccountPassword), QString(QLatin1String("")));
    store.sync();
    return false;
}

bool SoftphoneApp::SetUserAccount(const QString& user, const QString& password) {
    if (user.isEmpty()) throw MyException(Tr("SetUserAccount: Empty username specified for new user"));
    LogOutTo(false, user != mAccount.userName ? &user : nullptr);
    const bool storing = IsPasswordStoringEnabled();
    QSettings* store = OpenSettings();
    try {
        if (storing) StorePasswordOrKeepForRun(*store, password);
        else store->setValue(QLatin1String(SettingsKeys::kAccountPassword), QString(QLatin1String("")));
    } catch (...) {
        CloseSettings(store);
        throw;
    }
    store->setValue(QLatin1String(SettingsKeys::kAccountUsername), user);
    store->remove(QLatin1String(SettingsKeys::kAccountPasswordRefused));
    if (store->value(QLatin1String(SettingsKeys::kAccountHost), QString(QLatin1String(""))).isNull()) {
        store->setValue(QLatin1String(SettingsKeys::kAccountHost), CallServerHost());
    }
    store->sync();
    CloseSettings(store);
    // The password just given, not read back: that would ask the keyring again.
    LoadUserAccountWith(password);
    return mMainWindow ? mMainWindow->OnUserChanged() : true;
}

bool SoftphoneApp::ChangePassword(const QString& password) {
    // With password storing off the log-out removes the stored user name:
    // the user stays the same, so it is kept in memory for the new log-in.
    const QString user = mAccount.userName;
    const QString lastNumber = mLastDialledNumber, lastName = mLastDialledName;
    const int presence = mPresence;
    const QString status = mStatusMessage;
    LogOut(false);
    QSettings* store = OpenSettings();
    store->remove(QLatin1String(SettingsKeys::kAccountPasswordRefused));
    if (IsPasswordStoringEnabled()) {
        try {
            StorePasswordOrKeepForRun(*store, password);
        } catch (...) {
            CloseSettings(store);
            throw;
        }
        store->sync();
        CloseSettings(store);
        LoadUserAccountWith(password);
    } else {
        CloseSettings(store);
    }
    if (mAccount.userName.isEmpty()) mAccount.userName = user;
    // Redial still calls the same user's last number, and the user's
    // presence goes out again.
    if (mAccount.userName == user) {
        SetLastDialled(lastNumber, lastName);
        SetPresenceState(presence, status);
    }
    mAccount.password = password;
    return LogIn();
}

bool SoftphoneApp::IsAccountPasswordStored() {
    if (mAccount.password.isEmpty() || !IsPasswordStoringEnabled()) return false;
    QSettings* store = OpenSettings();
    const bool stored = !SettingsKeys::ReadText(*store, SettingsKeys::kAccountPassword).isEmpty();
    CloseSettings(store);
    return stored;
}

bool SoftphoneApp::IsAccountPasswordRefused() {
    if (!mAccount.password.isEmpty()) return false;
    QSettings* store = OpenSettings();
    const bool refused = SettingsKeys::ReadBool(*store, SettingsKeys::kAccountPasswordRefused);
    CloseSettings(store);
    return refused;
}

void SoftphoneApp::ForgetRefusedPassword(const char* logLine) {
    mPasswordRefused = false;
    LogApp(LogLevelInfo, logLine);
    mAccount.password.clear();
    QSettings* store = OpenSettings();
    store->setValue(QLatin1String(SettingsKeys::kAccountPassword), QString(QLatin1String("")));
    store->setValue(QLatin1String(SettingsKeys::kAccountPasswordRefused), 1);
    CloseSettings(store);
}

void SoftphoneApp::NotePasswordRefused(bool refused) {
    if (refused == mPasswordRefused) return;
    mPasswordRefused = refused;
    QSettings* store = OpenSettings();
    if (refused) store->setValue(QLatin1String(SettingsKeys::kAccountPasswordRefused), 1);
    else store->remove(QLatin1String(SettingsKeys::kAccountPasswordRefused));
    CloseSettings(store);
}

void SoftphoneApp::OnChatLogInAccepted(const QString& boundJid) {
    // The bound address's user part, "alice" of "alice@example.net/Zorvelin".
    const int at = boundJid.indexOf(QLatin1Char('@')), slash = boundJid.indexOf(QLatin1Char('/'));
    const QString bound = at > 0 && (slash < 0 || at < slash) ? boundJid.left(at) : QString();
    // The name as the chat server spells it ("alice" for the typed "Alice")
    // is the account's own, unless the call server took the name as typed.
    // One the server did not merely fold the case of is not taken for it.
    const QString name = bound.toCaseFolded() == mAccount.userName.toCaseFolded() ? bound : mAccount.userName;
    const bool renamed = name != mAccount.userName && !mVoiceOnline;
    if (renamed) TakeUserName(name);
    const bool back = OnLogInAccepted(name, true);
    if ((renamed || back) && mMainWindow) mMainWindow->ReloadAccount();
}

void SoftphoneApp::TakeUserName(const QString& name) {
    LogApp(LogLevelInfo, "LogIn: the chat server took the user name in another case; the account's own spelling is "
                         "kept");
    mAccount.userName = name;
    QSettings* store = OpenSettings();
    store->setValue(QLatin1String(SettingsKeys::kAccountUsername), name);
    CloseSettings(store);
    // The call server refused the name as typed, not this one: it is asked
    // with this one at once.
    NotePasswordRefused(false);
    mRejectionTold = false;
    SetVoiceOfflineReason(QString());
    if (mLoggedIn) StartRegistration();
}

bool SoftphoneApp::LogIn() {
    if (!HasUserAccount()) return false;
    if (mLoggedIn) return true;
    mLoggedIn = true;
    mRejectionTold = false;
    mPasswordRefused = false;
    mBadServerTold = false;
    mSilenceTold = false;
    SetVoiceOfflineReason(QString());
    OpenUserDatabases();
    StartRegistration();
    if (mMainWindow) mMainWindow->InitReinitJabberClient();
    return true;
}

// The session ends: calls, databases, the contact list, registration and
// chat. With password storing off (or when asked) the user's private data
// goes too.
void SoftphoneApp::LogOut(bool deleteData) { LogOutTo(deleteData, nullptr); }

void SoftphoneApp::LogOutTo(bool deleteData, const QString* nextUser) {
    QString errors;
    const QString leaving = mAccount.userName;
    const bool endsSession = mLoggedIn;
    CancelPendingDial();
    if (mLoggedIn) {
        LogApp(LogLevelInfo, "LogOut: Dropping all calls...");
        if (mEngineStarted) voip_calls_hangup_all();
        const QString dbError = CloseUserDatabases();
        if (!dbError.isEmpty()) errors += Tr("Error closing databases: %1\n").arg(dbError);
        mContactlist.Clear();
        StopRegistration();
        mLoggedIn = false;
        SetVoiceOfflineReason(QString());
    }
    // Not offered again: the next log-in asks for the password.
    if (mPasswordRefused) ForgetRefusedPassword("LogOut: The password the call server refused is forgotten");
    // Also a client left from a log-in that another login took over.
    try {
        if (mMainWindow) mMainWindow->DeleteJabberClient();
    } catch (...) {
        LogApp(LogLevelError, "App::LogOut: EXCEPTION DURING JABBER CLIENT DELETE");
    }
    // With storing off a session's data goes with it; a form sent after the
    // log-out (another user name) ends no session, and what the last
    // account kept stays its own, also when this account is forgotten.
    if ((!IsPasswordStoringEnabled() || deleteData) && (!nextUser || endsSession)) {
        try {
            DeleteUserPrivateData();
        } catch (const std::exception& e) {
            errors += Tr("Error deleting user's private data: %1\n").arg(QString::fromUtf8(e.what()));
        }
        LoadUserAccount();
        if (HasUserAccount())
            errors += Tr("LogOut: Security check: User account should have been deleted but it seems that account "
                         "data is still present");
    }
    // Another user name: nothing of this account is shown under it, and
    // nothing is deleted before a server accepts it. The data of the last
    // account a server accepted is set aside (unless it already is), and
    // comes back when that account logs in again.
    const QString held = nextUser ? HeldAccountUser() : QString();
    bool setAside = false;
    if (nextUser && held.isEmpty() && !leaving.isEmpty()) {
        try {
            setAside = HoldAccountData(leaving);
        } catch (const std::exception& e) {
            errors += Tr("Error setting the last account's data aside: %1\n").arg(QString::fromUtf8(e.what()));
        }
    }
    if (nextUser && !setAside && errors.isEmpty()) {
        // What is left is of an account no server accepted since.
        try {
            DiscardProfileData();
            if (!held.isEmpty() && held == *nextUser) RestoreAccountData();
        } catch (const std::exception& e) {
            errors += Tr("Error deleting user's private data: %1\n").arg(QString::fromUtf8(e.what()));
        }
    }
    if (!errors.isEmpty()) throw MyException(errors);
}

QString SoftphoneApp::GetUserAuthString() const {
    if (mAccount.IsEmpty()) return QString();
    // Encoded, so that "&", "#" or "=" in a password keep the query intact.
    return QStringLiteral("&user=") + QString::fromLatin1(QUrl::toPercentEncoding(mAccount.userName)) +
           QStringLiteral("&pass=") + QString::fromLatin1(QUrl::toPercentEncoding(mAccount.password)) +
           QStringLiteral("&version=") + QLatin1String(kVersion);
}

// ---------------------------------------------------------------- online state and tray

void SoftphoneApp::UpdateTrayIcon() {
    QString tip = QString::asprintf("%s\nVoice: %s\nChat:  %s", kAppName, mVoiceOnline ? "Online" : "Offline",
                                    mChatOnline ? "Online" : "Offline");
    // Offline for a known reason: the reason, with what to do, below; the
    // call server's and chat's in one sentence, as the status line has them.
    const QString reason = offline::Combined(mVoiceOnline ? QString() : mVoiceOfflineReason,
                                             mChatOnline ? QString() : mChatOfflineReason);
    if (!reason.isEmpty()) tip += QLatin1Char('\n') + reason;
    mTrayIcon.setToolTip(tip);
    const char* icon = mVoiceOnline && mChatOnline  ? ":/tray_online.png"
                       : mVoiceOnline || mChatOnline ? ":/tray_half_online.png"
                                                     : ":/tray_offline.png";
    mTrayIcon.setIcon(QIcon(QLatin1String(icon)));
    mTrayIcon.setProperty("zvIconPath", QLatin1String(icon));
    mTrayIcon.show();
}

void SoftphoneApp::NotifyPages(const char* format, bool online) {
    const QString script = QString::asprintf(format, online ? 1 : 0);
    const auto windows = mWindows;  // a page may open or close windows
    for (const auto& w : windows) {
        if (w.second && (w.second->NotificationFlags() & 1)) w.second->ExecuteJsInMainFrame(script);
    }
}

void SoftphoneApp::SetIaxOnline(bool online, bool notifyPages) {
    if (online) mVoiceOfflineReason.clear();
    if (online == mVoiceOnline) return;
    mVoiceOnline = online;
    UpdateTrayIcon();
    if (notifyPages) NotifyPages("onIaxOnlineStateChange(%d);", online);
}

void SoftphoneApp::SetChatOnline(bool online, bool notifyPages) {
    if (online == mChatOnline) return;
    mChatOnline = online;
    UpdateTrayIcon();
    if (notifyPages) NotifyPages("onChatOnlineStateChange(%d);", online);
}

void SoftphoneApp::SetChatOfflineReason(const QString& sentence) {
    if (sentence == mChatOfflineReason) return;
    mChatOfflineReason = sentence;
    UpdateTrayIcon();
}

void SoftphoneApp::SetVoiceOfflineReason(const QString& sentence) {
    if (sentence == mVoiceOfflineReason) return;
    mVoiceOfflineReason = sentence;
    UpdateTrayIcon();
}

void SoftphoneApp::ReportOfflineError(bool voice, int code, int backendCode, const QString& message) {
    if (!(voice ? mVoiceOnline : mChatOnline)) return;
    if (voice) SetIaxOnline(false, false);
    else SetChatOnline(false, false);
    NotifyOfflineError(QLatin1String(voice ? "onIaxOfflineError" : "onChatOfflineError"), code, backendCode, message);
}

void SoftphoneApp::NotifyOfflineError(const QString& function, int code, int backendCode, const QString& message) {
    // What keeps voice offline in this session, as the main page keeps it.
    if (function == QLatin1String("onIaxOfflineError"))
        SetVoiceOfflineReason(mLoggedIn ? offline::VoiceSentence(code, message) : QString());
    // UTF-8, as the pages read it: a server's name may be in any script.
    const QByteArray text = message.toUtf8();
    const auto windows = mWindows;
    for (const auto& w : windows) {
        if (w.second && (w.second->NotificationFlags() & 1) && w.second->HasMainFrame())
            w.second->CallOfflineErrorFunction(function, code, backendCode, text);
    }
}

void SoftphoneApp::ReportIaxOfflineError(int code, int backendCode, const QString& message) {
    ReportOfflineError(true, code, backendCode, message);
}

void SoftphoneApp::ReportChatOfflineError(int code, int backendCode, const QString& message) {
    ReportOfflineError(false, code, backendCode, message);
}

void SoftphoneApp::ReportChatConnectError(int code, int backendCode, const QString& message) {
    if (mChatOnline) SetChatOnline(false, false);
    NotifyOfflineError(QStringLiteral("onChatOfflineError"), code, backendCode, message);
}

void SoftphoneApp::ShowStatusMessage(const char* text) {
    if (mMainWindow) mMainWindow->ShowStatusMessage(QString::fromUtf8(text), 1);
}

void SoftphoneApp::AddWindow(const QString& name, IAppPageWindow* window) { mWindows.append(qMakePair(name, window)); }

void SoftphoneApp::RemoveWindow(IAppPageWindow* window) {
    for (int i = mWindows.size() - 1; i >= 0; --i)
        if (mWindows[i].second == window) mWindows.removeAt(i);
}

void SoftphoneApp::ShowApp() {
    if (!mMainWindow) return;
    mMainWindow->ShowApp();
    mFrameVisible = true;
}

// What is on screen decides, so a window the user minimised comes back.
void SoftphoneApp::ToggleAppVisible() {
    if (!mMainWindow) return;
    if (mMainWindow->IsAppVisible()) {
        mMainWindow->HideApp();
        mFrameVisible = false;
    } else {
        ShowApp();
    }
}

void SoftphoneApp::RaiseMainWindow() {
    QWidget* frame = mMainWindow ? mMainWindow->Frame() : nullptr;
    if (!frame) return;
    frame->activateWindow();
    frame->raise();
}

// Start at log-in is the desktop's autostart entry; a switch that fails is
// logged there and GetStartAtBoot tells what holds.
void SoftphoneApp::SetStartAtBoot(bool enable) {
    if (enable) Autostart::Enable(QCoreApplication::applicationFilePath());
    else Autostart::Disable();
}

bool SoftphoneApp::GetStartAtBoot() const { return Autostart::IsEnabled(); }

// ---------------------------------------------------------------- slots

void SoftphoneApp::OnTimerTick() {
    mRetryTimer.Tick();
    if (mMainWindow) mMainWindow->OnAppTimerTick();
}

void SoftphoneApp::OnAppExit() { LogApp(LogLevelInfo, "OnAppExit"); }

void SoftphoneApp::OnAboutToQuit() { Shutdown(); }

void SoftphoneApp::OnTrayIconActivated(QSystemTrayIcon::ActivationReason reason) {
    if (reason == QSystemTrayIcon::DoubleClick || reason == QSystemTrayIcon::Trigger) ToggleAppVisible();
}

void SoftphoneApp::OnSingleAppInstanceMsgReceived(const QString& message) {
    Logger::Instance().Log(MakeLogCode(LogLevelInfo, LogChannelApp),
                           "Received an IPC message from anotehr instance of the application: '%s'",
                           LogSafeText(message).c_str());
    ShowApp();
    RaiseMainWindow();
}
