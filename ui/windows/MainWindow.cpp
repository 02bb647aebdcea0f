#include "ui/windows/MainWindow.h"

#include "core/app/AppEventTypes.h"
#include "core/app/ChildProcess.h"
#include "core/app/MyException.h"
#include "core/app/SettingsKeys.h"
#include "core/app/SoftphoneApp.h"
#include "core/app/ToneBuffer.h"
#include "core/calls/CallHandler.h"
#include "core/services/Logger.h"
#include "core/webif/ConsoleCommands.h"
#include "engine/client/voip.h"
#include "ui/jsapi/JsLiteral.h"
#include "ui/windows/MyFrame.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QPointer>
#include <QProcess>
#include <QSettings>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {
const LogCode kInfo = MakeLogCode(LogLevelInfo, LogChannelApp);
const LogCode kWarn = MakeLogCode(LogLevelWarning, LogChannelApp);

// Beside the main store, never in the profile: the profile's files go with
// the user's private data while an update program may still hold the lock.
const char kUpdateLockName[] = "/update_client.lock";
// The update program's output, that of its last run.
const char kUpdateLogName[] = "/update_client.log";

// Two bytes of the lock file. The running update program holds a record
// lock on the first: a lock of its process, which its own children do not
// inherit and which goes when it ends, a crash included. A start holds an
// open-file lock on the second from its check until the update program
// has the first, so two starts never both pass.
const off_t kRunByte = 0;
const off_t kStartByte = 1;

struct flock ByteLock(short type, off_t byte) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = byte;
    l.l_len = 1;
    return l;
}

// Opens the lock file (mode 0600) and claims the start without waiting.
// -1 when an update program runs or another start is under way (*holder:
// the running one's process when known) or when the file cannot be used
// (*error). The descriptor is closed on exec.
int TakeUpdateLock(const QString& path, QString* error, long long* holder) {
    const int fd = childprocess::OpenPrivateFile(path, O_RDWR | O_CREAT, error);
    if (fd < 0) return -1;
    struct flock start = ByteLock(F_WRLCK, kStartByte);
    struct flock run = ByteLock(F_WRLCK, kRunByte);
    if (fcntl(fd, F_OFD_SETLK, &start) != 0) {
        if (errno != EAGAIN && errno != EACCES) *error = QString::fromLocal8Bit(strerror(errno));
    } else if (fcntl(fd, F_GETLK, &run) != 0) {
        *error = QString::fromLocal8Bit(strerror(errno));
    } else if (run.l_type == F_UNLCK) {
        return fd;
    } else if (run.l_pid > 0) {
        *holder = run.l_pid;
    }
    close(fd);
    return -1;
}

// The update program in a session of its own: a Ctrl+C or a hang-up in the
// program's terminal reaches the program's process group, not it. Its
// input is the null device, its output the update log; of the program's
// descriptors it keeps only the lock's, on which it takes the run lock
// before its exec, once no other descriptor of the file is left: held for
// as long as it runs, never by what it leaves running, dropped by the
// kernel when it ends. Never a stale lock, never a gap after the start's
// check.
class UpdaterProcess : public QProcess {
public:
    UpdaterProcess(int lockFd, int logFd, int nullFd) : mLockFd(lockFd), mLogFd(logFd), mNullFd(nullFd) {}
    ~UpdaterProcess() override { CloseDescriptors(); }
    // Once it is started: the child has its copies. No descriptor of the
    // lock file may stay here, as a later start's child would close it at
    // its exec, and a process's record locks go with any of its
    // descriptors of the file.
    void CloseDescriptors() {
        for (int* fd : {&mLockFd, &mLogFd, &mNullFd}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
    }

protected:
    // Between fork and exec: async-signal-safe calls only.
    void setupChildProcess() override {
        setsid();
        childprocess::PrepareChild(mNullFd, mLogFd, mLogFd, mLockFd);
        // The lock is the process's: any other descriptor of the file that
        // the exec closes (one this program inherited, one it opened
        // close-on-exec) would drop it. None is left when it is taken.
        childprocess::CloseOtherDescriptorsOfFile(mLockFd);
        struct flock run = ByteLock(F_WRLCK, kRunByte);
        if (fcntl(mLockFd, F_SETLK, &run) != 0) _exit(kNoLock);
        struct flock start = ByteLock(F_UNLCK, kStartByte);
        fcntl(mLockFd, F_OFD_SETLK, &start);
    }

private:
    static const int kNoLock = 125;
    int mLockFd;
    int mLogFd;
    int mNullFd;
};

// Update programs the program left running when it quit during the wait:
// killing one while it writes could leave a broken install, so each runs to
// its end on its own. Kept here, never deleted while they run.
std::vector<UpdaterProcess*>& LeftUpdaters() {
    static std::vector<UpdaterProcess*> left;
    return left;
}

// Numbers and names go to the page as string literals (JsCallText), so a
// quote or a "<" in a caller's name stays text.
const char kUpdateContactlistFactory[] =
    "function (call, W, E) { return function () {"
    " if (arguments.length !== 1 || typeof arguments[0] !== 'string')"
    " E('setContactlist: Incorrect argument(s) passed: this function accepts 1 string argument');"
    " return call([arguments[0]]); }; }";
}  // namespace

MainWindow::MainWindow(QWidget* parent, CallHandler* callHandler)
    : BrowserWindowBase(0x8fffffff, parent, QStringLiteral("main")), mCallHandler(callHandler) {
    connect(this, &QWebView::loadFinished, this, [this](bool ok) { mLastLoadOk = ok; });
}

MainWindow::~MainWindow() { DestroyChat(); }

// ---------------------------------------------------------------- page calls

void MainWindow::RunPage(const QString& script) { ExecuteJsInMainFrame(script); }

void MainWindow::CallPage(const char* function, const QString& number, const QString& name) {
    RunPage(JsCallText(QString::fromLatin1(function), {number, name}));
}

void MainWindow::CallPage(const char* function, const CallDescriptor* call) {
    CallPage(function, call->remote, call->remoteName);
}

namespace {
// An incoming call not answered: its card has Answer and Reject.
bool RingsIn(const CallDescriptor* call) { return call->inUse && !call->outgoing && !call->answered; }

// How a call ended, for the page's Recent.
QString HowItEnded(const CallDescriptor* call) {
    if (call->outgoing) return QStringLiteral("out");
    if (call->answered) return QStringLiteral("in");
    return QLatin1String(call->rejected ? "declined" : "missed");
}
}  // namespace

CallDescriptor* MainWindow::ShownCall() {
    if (!mCallHandler || !mCallHandler->IsValidHandle(mShownCall)) return nullptr;
    CallDescriptor* call = mCallHandler->GetCallByHandle(mShownCall);
    return call->inUse ? call : nullptr;
}

// With several lines a call can ring in during another (call waiting): the
// caller's card comes first, as the user has to answer or reject it; the
// other call goes on behind it and comes back when it ends.
CallDescriptor* MainWindow::CardCall(const CallDescriptor* ended) {
    if (!mCallHandler) return nullptr;
    CallDescriptor* shown = ShownCall();
    if (shown == ended) shown = nullptr;
    if (shown && RingsIn(shown)) return shown;
    CallDescriptor* up = nullptr;
    CallDescriptor* any = nullptr;
    for (int i = 0; i < mCallHandler->Count(); ++i) {
        CallDescriptor* c = mCallHandler->At(i);
        if (c == ended || !c->inUse) continue;
        if (RingsIn(c)) return c;
        if (!up && c->answered) up = c;
        if (!any) any = c;
    }
    return shown ? shown : up ? up : any;
}

void MainWindow::ShowCall(CallDescriptor* call) {
    mShownCall = call->Handle();
    if (RingsIn(call)) {
        // Never selected here: the engine answers a ringing call it selects.
        mDisplayMode = RingingIn;
        CallPage("onRingIn", call);
        return;
    }
    if (call->outgoing && call->busy) {
        ShowBusy(call);
        return;
    }
    // Its voice, its DTMF and its timer are the selected call's.
    voip_call_resume(call->Handle());
    if (call->answered) {
        mDisplayMode = InCall;
        RunPage(JsCallText(QStringLiteral("onCallResumed"), {call->remote, call->remoteName, !call->outgoing, true}));
        UpdateCallTimer();
    } else if (call->toneOn) {
        mDisplayMode = RingingOut;
        CallPage("onRingOut", call);
    } else {
        mDisplayMode = Dialling;
        RunPage(JsCallText(QStringLiteral("onCallResumed"), {call->remote, call->remoteName, false, false}));
    }
}

void MainWindow::OnNewCall(CallDescriptor* call) {
    if (!call->outgoing) return;
    if (gApp) call->remoteName = gApp->LastDialledName();
    // A call placed from here is the card's (no dial goes out beside a call).
    if (!ShownCall()) mShownCall = call->Handle();
}

void MainWindow::OnRingOut(CallDescriptor* call) {
    if (CardCall(nullptr) != call) return;
    if (mDisplayMode == RingingOut && mShownCall == call->Handle()) return;
    mShownCall = call->Handle();
    mDisplayMode = RingingOut;
    CallPage("onRingOut", call);
}

void MainWindow::OnRingIn(CallDescriptor* call) {
    if (gApp) {
        SoftphoneCallHistory& history = gApp->IncomingHistory();
        history.Add({call->remote, call->remoteName, QDateTime::currentDateTime()});
        history.Save();
        gApp->UploadIncomingCallsToHWPhone();
    }
    // A dial still waiting for the call server's name would go out behind
    // this call's card, or find the line taken: it ends as Hang up ends it,
    // its number back in the field, and the user dials again once this call
    // is dealt with.
    const bool cancelled = gApp && gApp->HasPendingDial();
    if (cancelled) {
        Logger::Instance().Log(kInfo, "%s", "Dial: a call came in while a dial waited for the call server's address");
        gApp->CancelPendingDial();
    }
    // Behind another caller's card it rings on, and comes to the card
    // when that call is dealt with.
    if (CardCall(nullptr) == call && !(mDisplayMode == RingingIn && mShownCall == call->Handle())) {
        mShownCall = call->Handle();
        mDisplayMode = RingingIn;
        CallPage("onRingIn", call);
    }
    if (cancelled) OnDialNotPlaced(QCoreApplication::translate("MainWindow", "Call cancelled: a call came in."));
}

void MainWindow::OnCallAnswered(CallDescriptor* call) {
    CallDescriptor* card = CardCall(nullptr);
    if (card != call) {
        // Answered on the card while another call rings in: that caller's
        // card comes first.
        if (card && mShownCall == call->Handle()) ShowCall(card);
        return;
    }
    if (mDisplayMode == InCall && mShownCall == call->Handle()) return;
    mShownCall = call->Handle();
    mDisplayMode = InCall;
    CallPage("onCallAnswered", call);
}

void MainWindow::OnCallDisconnected(CallDescriptor* call) {
    // While the program goes down the calls left are only recorded, never shown.
    const bool shutDown = gAppState >= 3 || (mCallHandler && mCallHandler->IsShutDown());
    if (call && call->Handle() != mShownCall && (ShownCall() || shutDown)) {
        // A call behind the card: the card stays as it is.
        RunPage(JsCallText(QStringLiteral("onOtherCallEnded"), {call->remote, call->remoteName, HowItEnded(call)}));
        return;
    }
    CallDescriptor* next = shutDown ? nullptr : CardCall(call);
    if (!next && mDisplayMode == Idle) return;
    mShownCall = VOIP_NO_CALL;
    mDisplayMode = Idle;
    mWaitingDial = 0;  // the card is gone: a dial placed later is shown anew
    RunPage(QStringLiteral("onCallDisconnected();"));
    ShowStatusMessage(QStringLiteral("Disconnected"), StatusGeneral);
    // The page comes back to the call left.
    if (next) ShowCall(next);
}

void MainWindow::OnBusy(CallDescriptor* call) {
    if (CardCall(nullptr) != call) return;  // its card shows when the card comes to it
    ShowBusy(call);
}

void MainWindow::ShowBusy(CallDescriptor* call) {
    mShownCall = call->Handle();
    mDisplayMode = Dialling;
    mBusyCall = call->Handle();
    CallPage("onBusy", call);
    if (gApp && gApp->BusyTone()) gApp->BusyTone()->Play(0);
}

// ---------------------------------------------------------------- status line and ticks

void MainWindow::ShowStatusMessage(const QString& input, int displayBit) {
    if (!(displayBit & mStatusDisplayMask)) return;
    QString text = input;
    if (text.size() > 26) text = text.left(26) + QStringLiteral("...");
    text.replace(QLatin1Char('\''), QLatin1Char(' '));
    text.replace(QLatin1Char('<'), QStringLiteral("&lt;"));
    text.replace(QLatin1Char('>'), QStringLiteral("&gt;"));
    mStatusCountdown = 20;
    if (mDisplayMode == NotInitialised) {
        Logger::Instance().Log(kInfo,
                               "MainWindow: Received status message before initializing display mode, message: %s",
                               LogSafeText(text).c_str());
        return;
    }
    RunPage(JsCallText(QStringLiteral("displayStatusMsg"), {text}));
}

void MainWindow::OnAudioProblem(const QString& text) {
    RunPage(JsCallText(QStringLiteral("onAudioProblem"), {text}));
}

void MainWindow::OnDialNotPlaced(const QString& sentence) {
    // Not a newer dial refused while the shown one still waits.
    if (mWaitingDial && gApp && !gApp->HasPendingDial()) OnPendingDialStopped();
    RunPage(JsCallText(QStringLiteral("onDialFailed"), {sentence}));
}

void MainWindow::OnPendingDialStopped() {
    if (!mWaitingDial) return;
    mWaitingDial = 0;
    if (mDisplayMode == Dialling) OnCallDisconnected(nullptr);
}

bool MainWindow::OnNetstat(const voip_event_kind_netstat* netstat) {
    if (netstat && (mStatusDisplayMask & StatusNetstat))
        ShowStatusMessage(QString::asprintf("Netstat: rtt= %d", netstat->rtt), StatusNetstat);
    return true;
}

QString MainWindow::FormatCallTime(long seconds) {
    if (seconds < 0) seconds = 0;
    return QString::asprintf("%3ld:%2.2ld", seconds / 60, seconds % 60);
}

void MainWindow::UpdateCallTimer() {
    if (mDisplayMode != InCall || !mCallHandler) return;
    const voip_call_handle handle = voip_call_selected();
    // A handle the handler no longer knows (its call just ended) is no
    // reason to end the program: there is simply no timer to show.
    if ((handle & 0x8000) || !mCallHandler->IsValidHandle(handle)) return;
    CallDescriptor* call = mCallHandler->GetCallByHandle(handle);
    if (!call || !call->answered) return;
    RunPage(JsCallText(QStringLiteral("onCallTimerTick"),
                       {FormatCallTime(static_cast<long>(time(nullptr) - call->startTime))}));
}

void MainWindow::OnAppTimerTick() {
    if (++mTickCount % 2 == 0) UpdateCallTimer();
    if (mStatusCountdown >= 0) {
        if (mStatusCountdown == 0 && mDisplayMode != NotInitialised)
            RunPage(QStringLiteral("displayStatusMsg('');"));
        --mStatusCountdown;
    }
    PollChat();
}

// ---------------------------------------------------------------- contact list

void MainWindow::OnMainWindowStarted() {
    if (LoadLocalContactlist()) Logger::Instance().Log(kInfo, "%s", "Local contactlist found and loaded");
    RunPage(QStringLiteral("fetchContactlist();"));
}

void MainWindow::ReloadAccount() { RunPage(QStringLiteral("reloadAccount();")); }

bool MainWindow::LoadLocalContactlist() {
    if (!gApp) return false;
    try {
        gApp->Contactlist().Clear();
        gApp->Contactlist().LoadLocal(gApp->AppDataDir().canonicalPath());
        gApp->UploadPhonebookToHWPhone();
        gApp->UploadOutgoingCallsToHWPhone();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool MainWindow::SetContactlistFromXML(const QString& xml, QString* error) {
    if (!gApp) {
        if (error) *error = QStringLiteral("the application is not available");
        return false;
    }
    try {
        gApp->Contactlist().SetFromPage(xml, gApp->AppDataDir().canonicalPath());
        gApp->UploadPhonebookToHWPhone();
        gApp->UploadOutgoingCallsToHWPhone();
    } catch (const std::exception& e) {
        Logger::Instance().Log(kWarn, "SetContactlistFromXML: %s, contactlist not written", e.what());
        if (error) *error = QString::fromUtf8(e.what());
        return false;
    }
    return true;
}

void MainWindow::OnUserChanged() {
    if (gApp) {
        gApp->Contactlist().Clear();
        gApp->UploadPhonebookToHWPhone();
    }
    RunPage(QStringLiteral("fetchContactlist();"));
}

// The frame's own rule, as for the title bar's close.
bool MainWindow::CloseWindow() {
    if (auto* frame = dynamic_cast<MyFrame*>(parentWidget())) frame->CloseApp();
    else if (QWidget* parent = parentWidget()) parent->hide();
    return true;
}

void MainWindow::RegisterAdditionalJsFunctions(std::vector<JsExtraMethod>& methods) {
    methods.push_back({QStringLiteral("notifyLogoutComplete"), QLatin1String(kJsNoArgMethodFactory),
                       [this](const QVariantList&) {
                           mLogoutComplete = true;
                           return QVariant();
                       }});
    methods.push_back({QStringLiteral("updateContactlist"), QLatin1String(kUpdateContactlistFactory),
                       [this](const QVariantList& args) {
                           QString error;
                           if (!SetContactlistFromXML(args.value(0).toString(), &error))
                               throw MyException(QStringLiteral("setContactlist: Exception while setting contactlist: ") +
                                                 error);
                           return QVariant();
                       }});
    methods.push_back({QStringLiteral("getDisplayMode"), QLatin1String(kJsNoArgMethodFactory),
                       [this](const QVariantList&) { return QVariant(mDisplayMode); }});
    methods.push_back({QStringLiteral("startUpdater"), QLatin1String(kJsNoArgMethodFactory),
                       [this](const QVariantList&) {
                           StartUpdater();
                           return QVariant();
                       }});
    RegisterChatJsFunctions(methods);
}

void MainWindow::StartUpdater() {
    static const char kFailed[] = "startUpdater: error starting updater application";
    QString url;
    QString programDir = QCoreApplication::applicationDirPath();
    QString lockDir = programDir;
    if (gApp) {
        QSettings* store = gApp->OpenSettings();
        url = SettingsKeys::ReadText(*store, SettingsKeys::kUpdateUrl);
        SoftphoneApp::CloseSettings(store);
        programDir = gApp->Stores().ProgramDir();
        lockDir = QFileInfo(gApp->Stores().MainStorePath()).absolutePath();
    }
    if (url.isEmpty()) url = QString::fromUtf8(SettingsKeys::kDefaultUpdateUrl);
    if (url.isEmpty()) {
        Logger::Instance().Log(kWarn, "%s", "javascript: startUpdater: Could not find an update url, exiting with fail");
        throw MyException(kFailed);
    }
    // One at a time, whichever start of the program began it: the page's
    // call waits in the loop below, and a run left by a quit goes on.
    QString lockError;
    long long holder = 0;
    const QString lockPath = lockDir + QLatin1String(kUpdateLockName);
    const int lock = TakeUpdateLock(lockPath, &lockError, &holder);
    if (lock < 0) {
        if (lockError.isEmpty() && holder > 0)
            Logger::Instance().Log(kWarn, "javascript: startUpdater: an update program is already running (process "
                                          "%lld); no second one is started", holder);
        else if (lockError.isEmpty())
            Logger::Instance().Log(kWarn, "%s", "javascript: startUpdater: an update program is already running; no "
                                                "second one is started");
        else
            Logger::Instance().Log(kWarn, "javascript: startUpdater: the update lock '%s' cannot be taken: %s",
                                   lockPath.toUtf8().constData(), lockError.toUtf8().constData());
        throw MyException(kFailed);
    }
    // Emptied only once the start is ours: a refused start leaves the
    // running one's output.
    QString fileError;
    const QString logPath = lockDir + QLatin1String(kUpdateLogName);
    const int log = childprocess::OpenPrivateFile(logPath, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, &fileError);
    const int null = log < 0 ? -1 : childprocess::OpenNullDevice(&fileError);
    if (log < 0 || null < 0) {
        Logger::Instance().Log(kWarn, "javascript: startUpdater: the update log '%s' cannot be opened: %s",
                               logPath.toUtf8().constData(), fileError.toUtf8().constData());
        ::close(lock);
        if (log >= 0) ::close(log);
        throw MyException(kFailed);
    }
    // An absolute path and an argument list: no shell, no search path, and
    // the address stays one argument whatever it holds. No parent and no
    // owner on the stack: a quit during the wait must not kill it.
    std::unique_ptr<UpdaterProcess> process(new UpdaterProcess(lock, log, null));
    process->setProgram(programDir + QStringLiteral("/tools/update_client"));
    process->setArguments({url});
    // Its standard streams are set in the child, none of them Qt's pipes.
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    process->setInputChannelMode(QProcess::ForwardedInputChannel);
    QEventLoop loop;
    connect(process.get(), QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), &loop, &QEventLoop::quit);
    connect(process.get(), &QProcess::errorOccurred, &loop, [&loop](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) loop.quit();
    });
    Logger::Instance().Log(kInfo, "javascript: startUpdater: running %s",
                           process->program().toUtf8().constData());
    process->start();
    process->CloseDescriptors();
    // Calls, pages and the web interface are served while it runs.
    if (process->state() != QProcess::NotRunning) loop.exec();
    if (process->error() == QProcess::FailedToStart) {
        Logger::Instance().Log(kWarn, "javascript: startUpdater: the update program could not be started: %s",
                               process->errorString().toUtf8().constData());
        throw MyException(kFailed);
    }
    if (process->state() != QProcess::NotRunning) {
        // Only a quit ends the wait early.
        Logger::Instance().Log(kWarn, "%s",
                               "javascript: startUpdater: the program is quitting; the update program is left "
                               "running to its end");
        UpdaterProcess* left = process.release();
        LeftUpdaters().push_back(left);
        connect(left, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), left,
                [left](int code, QProcess::ExitStatus status) {
                    Logger::Instance().Log(kInfo, "javascript: startUpdater: the update program left running has "
                                                  "ended (exit code %d)",
                                           status == QProcess::NormalExit ? code : -1);
                    auto& all = LeftUpdaters();
                    all.erase(std::remove(all.begin(), all.end(), left), all.end());
                    left->deleteLater();
                });
        return;
    }
    if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0) {
        Logger::Instance().Log(kWarn, "javascript: startUpdater: the update program failed (exit code %d)",
                               process->exitStatus() == QProcess::NormalExit ? process->exitCode() : -1);
        throw MyException(kFailed);
    }
}

void MainWindow::OnShutdown() {
    for (UpdaterProcess* left : LeftUpdaters()) {
        if (left->state() != QProcess::NotRunning)
            Logger::Instance().Log(kInfo, "%s",
                                   "javascript: startUpdater: the update program goes on running after the "
                                   "program ends");
    }
}

// ---------------------------------------------------------------- call control

bool MainWindow::Dial(const QString& number, const QString& name, const QString& user, const QString& password) {
    // A page or a local web client chose these.
    Logger::Instance().Log(kInfo, "Dial: Trying to dial number %s, name %s %s", LogSafeText(number).c_str(),
                           LogSafeText(name).c_str(),
                           user.isEmpty() ? "" : LogSafeText(QStringLiteral("as user %1").arg(user)).c_str());
    if (number.isEmpty()) {
        if (mDisplayMode == RingingIn) AnswerRingingCall();
        return true;
    }
    if (number.startsWith(QLatin1String(" %"))) {
        ExecuteInternalCommand(number.mid(2));
        return false;
    }
    if (!gApp) return false;
    // The engine's word for a caller who sent no number (a Recent entry of
    // such a call) is nothing to call: the server would take it as an extension.
    if (number.trimmed() == QLatin1String(VOIP_FIELD_UNKNOWN)) {
        gApp->ReportDialNotPlaced("Dial: no number to call: the caller sent none",
                                  QCoreApplication::translate(
                                      "MainWindow", "There is no number to call: this caller did not send one."),
                                  true);
        return false;
    }
    // Whichever way the new call is asked for, a busy call shown only holds
    // the line for its signal.
    EndBusyCall();
    // A card that shows another call (a page dials nothing then, a web
    // client still may) is not taken by a dial still to be placed.
    const bool cardFree = mDisplayMode != InCall && mDisplayMode != RingingIn && mDisplayMode != RingingOut &&
                          !(mDisplayMode == Dialling && !mWaitingDial);
    const QByteArray userData = name.toLatin1();
    const int length = userData.size() + 1;  // with its terminating zero
    // Recorded only once the engine has placed it (a call server given by
    // name is looked up first, off this thread).
    const QPointer<MainWindow> self(this);
    const int dial = ++mDials;
    auto placed = [self, number, name, dial] {
        if (self) self->OnDialPlaced(number, name, dial);
    };
    const bool asked = user.isEmpty()
                           ? gApp->DialWithAccount(number, userData.constData(), length, placed)
                           : gApp->DialWithCredentials(number, user, password, userData.constData(), length, placed);
    if (!gApp->HasPendingDial()) {
        mWaitingDial = 0;
    } else if (asked) {
        // Waiting for the address: shown at once, so that it can be
        // stopped; the card says the call is not out yet.
        mWaitingDial = cardFree ? dial : 0;
        if (cardFree) {
            mDisplayMode = Dialling;
            CallPage("onDial", number, name);
        }
    }
    return asked;
}

void MainWindow::OnDialPlaced(const QString& number, const QString& name, int dial) {
    if (!gApp) return;
    gApp->SetLastDialled(number, name);
    SoftphoneCallHistory& history = gApp->OutgoingHistory();
    history.Add({number, name, QDateTime::currentDateTime()});
    history.Save();
    gApp->UploadOutgoingCallsToHWPhone();
    if (dial != mWaitingDial) {
        mDisplayMode = Dialling;
        CallPage("onDial", number, name);
    }
    mWaitingDial = 0;
    CallPage("onDialPlaced", number, name);
}

CallDescriptor* MainWindow::FindRingingIncoming() {
    if (!mCallHandler) return nullptr;
    // Answer and Reject are for the caller on the card.
    CallDescriptor* shown = ShownCall();
    if (shown && shown->toneOn && !shown->outgoing) return shown;
    for (int i = 0; i < mCallHandler->Count(); ++i) {
        CallDescriptor* c = mCallHandler->At(i);
        if (c && c->inUse && c->toneOn && !c->outgoing) return c;
    }
    return nullptr;
}

bool MainWindow::AnswerRingingCall() {
    CallDescriptor* call = FindRingingIncoming();
    if (!call) return false;
    const int index = call->callNo;
    voip_answer_call(call->Handle());
    voip_call_select(index);
    return true;
}

bool MainWindow::RejectRingingCall() {
    CallDescriptor* call = FindRingingIncoming();
    if (!call) return false;
    call->rejected = true;
    voip_call_reject(call->Handle());
    return true;
}

bool MainWindow::Hangup() {
    // The card shows a dial still waiting for the server's address: it ends there.
    const bool waitingShown = mWaitingDial && mDisplayMode == Dialling && gApp && gApp->HasPendingDial();
    if (gApp) gApp->CancelPendingDial();
    if (waitingShown) return true;
    // The call on the card, which with several lines need not be the
    // selected one.
    if (mDisplayMode == RingingIn) RejectRingingCall();
    else if (CallDescriptor* shown = ShownCall()) voip_call_hangup(shown->Handle());
    else voip_call_hangup_selected();
    return true;
}

bool MainWindow::Redial() {
    if (!gApp || gApp->LastDialledNumber().isEmpty()) return false;
    const QString number = gApp->LastDialledNumber(), name = gApp->LastDialledName();
    return Dial(number, name);
}

// A busy call still holds its line until it is hung up. Its end is handed
// to the page before the next call begins, so that the page's card follows
// the calls in their order.
void MainWindow::EndBusyCall() {
    const int32_t busy = mBusyCall;
    mBusyCall = VOIP_NO_CALL;
    if (mDisplayMode != Dialling || !mCallHandler || !mCallHandler->IsValidHandle(busy)) return;
    if (!mCallHandler->GetCallByHandle(busy)->inUse) return;
    voip_call_hangup(busy);
    QCoreApplication::sendPostedEvents(gApp, VoipEventType);
}

bool MainWindow::SendDtmf(const QString& digits) {
    for (QChar c : digits) voip_dtmf_send(c.unicode() < 256 ? static_cast<char>(c.unicode()) : 0);
    return true;
}

bool MainWindow::DialPhonebookEntry(const QString& entry) {
    const QString number = gApp ? gApp->Contactlist().GetNumberForEntry(entry) : QString();
    if (number.isEmpty()) return Dial(entry, QString());
    return Dial(number, entry);
}

bool MainWindow::HasAnsweredCall() {
    if (!mCallHandler) return false;
    for (int i = 0; i < mCallHandler->Count(); ++i) {
        CallDescriptor* c = mCallHandler->At(i);
        if (c && c->inUse && c->answered) return true;
    }
    return false;
}

bool MainWindow::ExecuteInternalCommand(const QString& command) {
    ConsoleChatSwitch chat;
    if (mJabberClient) {
        chat.isOn = [this] { return mJabberClient->IsChatDebug(); };
        chat.set = [this](bool on) { mJabberClient->SetChatDebug(on); };
    }
    return ExecuteConsoleCommand(command, mStatusDisplayMask, chat);
}
