// The bridge from the engine's threads to the GUI thread, registration and
// its replies, engine errors, dialling with the account, and the parts of
// start-up and shut-down that bring the engine up and down.
#include "core/app/SoftphoneApp.h"

#include "core/app/CommandLine.h"
#include "core/app/MessageBox.h"
#include "core/app/MyException.h"
#include "core/app/OfflineReasons.h"
#include "core/app/SettingsKeys.h"
#include "core/app/ToneBuffer.h"
#include "core/app/VoipEvent.h"
#include "core/calls/CallHandler.h"
#include "core/services/Logger.h"
#include "engine/client/voip.h"

#include <openssl/crypto.h>

#include <QDir>
#include <QSettings>
#include <QSplashScreen>
#include <QTimer>
#include <QUrl>

namespace {
QString Tr(const char* text) { return QCoreApplication::translate("SoftphoneApp", text); }

// The engine splits a dial string by its own rules (the host follows the
// last "@" before the last "/", so the secret may hold both). A string is sent only
// when those rules give back exactly the parts it was built from: anything
// else would send the call, or the answer to the password challenge,
// somewhere else.
enum class DialCheck { Ok, BadNumber, BadCredentials, BadHost };

DialCheck CheckDialString(const QByteArray& dial, const QByteArray& user, const QByteArray& password,
                          const QByteArray& host, const QByteArray& number) {
    // A NUL would end the C text early; other control bytes have no place in any part.
    auto clean = [](const QByteArray& b) {
        for (char c : b)
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
        return true;
    };
    if (!clean(number)) return DialCheck::BadNumber;
    if (!clean(user) || !clean(password)) return DialCheck::BadCredentials;
    iax_dial_parts hostOnly;
    iax_dial_string_parse(host.constData(), &hostOnly);
    if (!clean(host) || hostOnly.user[0] || hostOnly.number[0] || hostOnly.context[0]) return DialCheck::BadHost;
    // The number on its own first: what it does there is its own fault.
    iax_dial_parts numberOnly;
    iax_dial_string_parse(("h/" + number).constData(), &numberOnly);
    if (number != numberOnly.number || numberOnly.context[0]) return DialCheck::BadNumber;
    // Anything else that comes back changed was moved by the credentials.
    iax_dial_parts parts;
    iax_dial_string_parse(dial.constData(), &parts);
    const bool kept = user == parts.user && password == parts.secret && qstrcmp(parts.host, hostOnly.host) == 0 &&
                      parts.port == hostOnly.port && number == parts.number && !parts.context[0];
    OPENSSL_cleanse(parts.secret, sizeof parts.secret);
    return kept ? DialCheck::Ok : DialCheck::BadCredentials;
}

// Clears a buffer that held the password when it goes out of scope, so no
// freed copy of it is left on the heap (the engine keeps its own).
class WipedOnExit {
public:
    explicit WipedOnExit(QByteArray& bytes) : mBytes(bytes) {}
    ~WipedOnExit() {
        if (!mBytes.isEmpty()) OPENSSL_cleanse(mBytes.data(), static_cast<size_t>(mBytes.size()));
    }
    WipedOnExit(const WipedOnExit&) = delete;
    WipedOnExit& operator=(const WipedOnExit&) = delete;

private:
    QByteArray& mBytes;
};

// "user:password@host/number", built in place: the partial strings of a
// chain of "+" would each hold the password and be freed unwiped.
void BuildDialString(QByteArray* dial, const QByteArray& user, const QByteArray& password, const QByteArray& host,
                     const QByteArray& number) {
    dial->reserve(user.size() + password.size() + host.size() + number.size() + 3);
    dial->append(user).append(':').append(password).append('@').append(host).append('/').append(number);
}

int gHostLookupTimeoutMs = 8000;
int gRegistrationReplyWaitMs = 2500;

void Wipe(QByteArray& bytes) {
    if (!bytes.isEmpty()) OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
}

const char* LookupFailure(HostLookup::Result result) {
    switch (result) {
        case HostLookup::Result::TimedOut:
            return "no answer from the resolver in time";
        case HostLookup::Result::NoIPv4:
            return "no IPv4 address (IPv6 only)";
        default:
            return "not found";
    }
}
}  // namespace

void SoftphoneApp::SetHostLookupTimeout(int ms) { gHostLookupTimeoutMs = ms; }
void SoftphoneApp::SetRegistrationReplyWait(int ms) { gRegistrationReplyWaitMs = ms; }

SoftphoneApp::PendingDial::~PendingDial() {
    Wipe(password);
    Wipe(user);
}

int SoftphoneApp::OnVoipEvent(voip_event_record* record) {
    SoftphoneApp* app = gApp;
    if (!app) return VOIP_EVENT_NOT_HANDLED;  // the engine frees it
    QCoreApplication::postEvent(app, new VoipEvent(record));
    return VOIP_EVENT_TAKEN;
}

bool SoftphoneApp::event(QEvent* e) {
    if (e->type() == static_cast<QEvent::Type>(VoipEventType)) {
        VoipEvent* ve = static_cast<VoipEvent*>(e);
        // Events still queued once the engine is down are only freed.
        if (mEngineStarted && ve->Record()) DispatchVoipEvent(ve->Record());
        ve->FreeRecord();
        return true;
    }
    if (e->type() == static_cast<QEvent::Type>(StartupEventType)) {
        Startup();
        return true;
    }
    return QObject::event(e);
}

int SoftphoneApp::DispatchVoipEvent(voip_event_record* record) {
    switch (record->type) {
    case VOIP_EVENT_TEXT:
        return OnIaxTextEvent(record->ev.text);
    case VOIP_EVENT_LEVELS:  // OnIaxLevelsEvent
    case VOIP_EVENT_URL:
        return 1;
    case VOIP_EVENT_STATE:
        return mCallHandler && mCallHandler->HandleCallStateEvent(&record->ev.state) ? 1 : 0;
    case VOIP_EVENT_NETSTAT:
        mNetstat = record->ev.netstat;
        mNetstatValid = true;
        return mMainWindow && mMainWindow->OnNetstat(&record->ev.netstat) ? 1 : 0;
    case VOIP_EVENT_REGISTRATION:
        return HandleIAXRegEvent(record);
    case VOIP_EVENT_ERROR:
        return HandleIaxErrorEvent(record);
    default:
        return 0;
    }
}

int SoftphoneApp::HandleIAXRegEvent(voip_event_record* record) {
    const voip_event_kind_registration& reg = record->ev.reg;
    if (reg.id != mAccount.registrationId) {
        Logger::Instance().Log(MakeLogCode(LogLevelWarning, LogChannelApp),
                               "HandleIAXRegEvent: Registration event received for an unknown registration");
        return 1;
    }
    mRegistrationReplyWait = 0;
    switch (reg.reply) {
    case VOIP_REGISTRATION_ACCEPTED:
        NotePasswordRefused(false);
        mSilenceTold = false;
        if (OnLogInAccepted(mAccount.userName, false) && mMainWindow) mMainWindow->ReloadAccount();
        SetIaxOnline(true, true);
        mRetryTimer.Reset();
        break;
    case VOIP_REGISTRATION_REJECTED:
        // The engine has dropped the registration itself. A refusal is an
        // answer: the pages hear of the first one since the log-in even
        // while offline, and of one that ends an online spell.
        if (mVoiceOnline || !mRejectionTold) {
            LogApp(LogLevelWarning, "HandleIAXRegEvent: The server refused the registration");
            if (mVoiceOnline) ReportIaxOfflineError(101, 0, Tr("Registration rejected"));
            else NotifyOfflineError(QStringLiteral("onIaxOfflineError"), 101, 0, Tr("Registration rejected"));
            mRejectionTold = true;
        }
        NotePasswordRefused(true);
        mRetryTimer.ArmIfIdle(-1, 300);
        break;
    case VOIP_REGISTRATION_TIMEOUT:
        ReportIaxOfflineError(100, 0, Tr("Registration reply timeout"));
        RegistrationUnanswered();
        ReRegister();
        break;
    default:
        ShowStatusMessage("Unknown registration event");
        break;
    }
    return 1;
}

int SoftphoneApp::OnIaxTextEvent(const voip_event_kind_text& text) {
    if (text.subtype != voip_text_error && text.subtype != voip_text_fatal) return 1;
    const QByteArray message(text.message, static_cast<int>(qstrnlen(text.message, sizeof text.message)));
    QString shown;
    if (message.startsWith("Can't start audio") || message.startsWith("engine audio: Can't open Audio Device"))
        shown = Tr("No sound device could be opened: nothing can be heard or sent in this call. "
                   "Check the sound devices in Settings.");
    else if (message.startsWith("ERROR reading audio"))
        shown = Tr("The sound device stopped working: nothing can be sent in this call. "
                   "Check the sound devices in Settings.");
    if (shown.isEmpty()) return 1;
    // The engine repeats these while the device stays away; the user hears
    // of it once for each call.
    const int32_t call = voip_call_selected();
    if (mAudioProblemShown && mAudioProblemCall == call) return 1;
    mAudioProblemShown = true;
    mAudioProblemCall = call;
    Logger::Instance().Log(MakeLogCode(LogLevelWarning, LogChannelApp), "OnIaxTextEvent: %s",
                           message.trimmed().constData());
    if (mMainWindow) mMainWindow->OnAudioProblem(shown);
    return 1;
}

int SoftphoneApp::HandleIaxErrorEvent(voip_event_record* record) {
    const voip_event_kind_error& err = record->ev.error;
    mRetryTimer.ArmIfIdle(-1, 300);
    auto text = [&](const QString& fallback) {
        return err.message ? QString::fromLatin1(err.message) : fallback;
    };
    if (err.error_type == VOIP_ERROR_NETWORK) {
        if (err.is_system) ReportIaxOfflineError(2, err.error_code, text(Tr("IAX: system network error")));
        else if (err.error_code == VOIP_ERROR_CODE_NETWORK_TIMEOUT) ReportIaxOfflineError(1, 0, text(Tr("IAX: network timeout")));
        else ReportIaxOfflineError(2, 0, text(Tr("IAX: network error")));
    } else {
        ReportIaxOfflineError(1000, err.is_system ? err.error_code : 0, text(QStringLiteral("General error")));
    }
    return 1;
}

bool SoftphoneApp::StartRegistration() {
    StopRegistration();
    if (!HasUserAccount()) return false;
    const QString server = RegistrationServerHost();
    // A name is looked up off this thread, and the engine is given the
    // address: each registration asks again, so a server that moves is
    // followed, and a resolver that never answers stops neither the window
    // nor the engine (whose lock a look-up inside it would hold).
    const QString name = HostLookup::NameIn(server);
    if (name.isEmpty()) return CreateRegistration(server, server);
    mRegistrationLookup =
        mHostLookup.Start(name, gHostLookupTimeoutMs, [this, server, name](HostLookup::Result result,
                                                                          const QString& address) {
            mRegistrationLookup = 0;
            // A call through the server is up, so its address still works:
            // a resolver silent now is no reason to say the name is not found.
            const QString known = mHostLookup.LastAddress(name);
            if (result == HostLookup::Result::TimedOut && !known.isEmpty() && mCallHandler && mCallHandler->AnyInUse() &&
                name == HostLookup::NameIn(mAccount.callHost)) {
                LogApp(LogLevelWarning, "StartRegistration: no answer for the server's name in time; registering "
                                        "at the address its call is up with");
                CreateRegistration(HostLookup::WithAddress(server, known), server);
                return;
            }
            if (result != HostLookup::Result::Found) {
                Logger::Instance().Log(MakeLogCode(LogLevelError, LogChannelApp),
                                       "StartRegistration: The server name '%s' could not be looked up: %s",
                                       name.toUtf8().constData(), LookupFailure(result));
                RegistrationNotCreated(server, result);
                mRegistrationNameMissing = server;
                return;
            }
            CreateRegistration(HostLookup::WithAddress(server, address), server);
        });
    return true;
}

void SoftphoneApp::OnHostFound(const QString& host, const QString& address) {
    // Waiting for the retry would leave voice offline, and the name said not
    // to be found, beside a call through that very server.
    const QString server = mRegistrationNameMissing;
    if (server.isEmpty() || host != HostLookup::NameIn(server)) return;
    mRegistrationNameMissing.clear();
    LogApp(LogLevelInfo, "StartRegistration: the server's name was found by another look-up; registering again");
    CreateRegistration(HostLookup::WithAddress(server, address), server);
}

bool SoftphoneApp::CreateRegistration(const QString& server, const QString& shownServer) {
    // The server answers the MD5 challenge over the secret's UTF-8 bytes, as
    // it has them in its own (UTF-8) configuration.
    mAccount.registrationId = voip_registration_create(mAccount.userName.toUtf8().constData(),
                                                       mAccount.password.toUtf8().constData(),
                                                       server.toUtf8().constData());
    if (mAccount.registrationId < 0) {
        RegistrationNotCreated(shownServer);
        return false;
    }
    // A server that answers does so at once; one that has let the request
    // be sent four times unanswered is said not to answer (the engine gives
    // the request up only after some 17 s).
    const int serial = ++mRegistrationSerial;
    mRegistrationReplyWait = serial;
    mRegistrationShown = shownServer.section(QLatin1Char(':'), 0, 0);
    QTimer::singleShot(gRegistrationReplyWaitMs, this, [this, serial] {
        if (mRegistrationReplyWait == serial) RegistrationUnanswered();
    });
    return true;
}

QString SoftphoneApp::RegistrationServerSetting() {
    QSettings* store = OpenSettings();
    const char* key = SettingsKeys::RegistrationServerKey(*store);
    CloseSettings(store);
    return QString::fromLatin1(key).mid(1);
}

void SoftphoneApp::RegistrationUnanswered() {
    mRegistrationReplyWait = 0;
    if (!mLoggedIn || mVoiceOnline || mSilenceTold) return;
    mSilenceTold = true;
    Logger::Instance().Log(MakeLogCode(LogLevelWarning, LogChannelApp),
                           "Registration: the server %s does not answer", mRegistrationShown.toUtf8().constData());
    NotifyOfflineError(QStringLiteral("onIaxOfflineError"), offline::kServerSilent, 0,
                       RegistrationServerSetting() + QLatin1Char(' ') + mRegistrationShown);
}

void SoftphoneApp::RegistrationNotCreated(const QString& server, HostLookup::Result lookup) {
    // No reply will come for a registration that does not exist: say so
    // and let the retry timer try again (the name may resolve later).
    Logger::Instance().Log(MakeLogCode(LogLevelError, LogChannelApp),
                           "StartRegistration: The registration with the server '%s' could not be created",
                           server.toUtf8().constData());
    ShowStatusMessage("Could not register with the server");
    // A setting that can never register, or a name that cannot be looked up,
    // is said once per log-in, as a refusal is; the retries stay, to take a
    // corrected setting or a network that comes back.
    const bool nameFailed = lookup != HostLookup::Result::Found;
    if ((nameFailed || !HostLookup::IsHostWithPort(server)) && !mBadServerTold) {
        mBadServerTold = true;
        const QString setting = RegistrationServerSetting();
        const int code = !nameFailed                             ? offline::kBadServerSetting
                         : lookup == HostLookup::Result::NoIPv4 ? offline::kServerNoIPv4
                                                                 : offline::kServerNotFound;
        const QString message = nameFailed ? setting + QLatin1Char(' ') + HostLookup::NameIn(server) : setting;
        // After the log-in has returned to the page that asked for it.
        QTimer::singleShot(0, this, [this, code, message] {
            if (mLoggedIn && mAccount.registrationId < 0)
                NotifyOfflineError(QStringLiteral("onIaxOfflineError"), code, 0, message);
        });
    }
    mRetryTimer.ArmIfIdle(-1, 300);
}

bool SoftphoneApp::StopRegistration() {
    if (mRegistrationLookup) {
        mHostLookup.Cancel(mRegistrationLookup);
        mRegistrationLookup = 0;
    }
    mRegistrationNameMissing.clear();
    if (mAccount.registrationId < 0) return false;
    mRegistrationReplyWait = 0;
    voip_registration_remove(mAccount.registrationId);
    mAccount.registrationId = -1;
    mRetryTimer.Reset();
    SetIaxOnline(false, true);
    return true;
}

bool SoftphoneApp::ReRegister() {
    if (mAccount.registrationId >= 0) {
        voip_registration_remove(mAccount.registrationId);
        mAccount.registrationId = -1;
    }
    return StartRegistration();
}

// ---------------------------------------------------------------- dialling

static void StripDialNumber(QString& number) {
    for (const char* c : {"\t", " ", "(", ")", ".", ","}) number.remove(QLatin1String(c), Qt::CaseSensitive);
}

static const char kNothingToDialLog[] = "Dial: nothing to dial once blanks and punctuation are taken out";

static QString NothingToDialSentence() {
    return Tr("The call was not placed: the number is empty once blanks, brackets, points and commas are taken out.");
}

bool SoftphoneApp::DialWithAccount(const QString& number, const void* userData, int length,
                                   std::function<void()> onPlaced) {
    if (number.isEmpty()) return false;
    QString stripped = number;
    StripDialNumber(stripped);
    if (stripped.isEmpty()) {
        ReportDialNotPlaced(kNothingToDialLog, NothingToDialSentence(), true);
        return false;
    }
    if (mAccount.IsEmpty()) {
        ShowCriticalBox(QStringLiteral("Zorvelin Zurareviv"),
                        QStringLiteral("Cannot dial the requested number, you do not have an user account"));
        return false;
    }
    return DialWithCredentials(stripped, mAccount.userName, mAccount.password, userData, length,
                               std::move(onPlaced));
}

bool SoftphoneApp::DialWithCredentials(const QString& number, const QString& user, const QString& password,
                                       const void* userData, int length, std::function<void()> onPlaced) {
    if (number.isEmpty() || user.isEmpty()) return false;
    QString stripped = number;
    StripDialNumber(stripped);
    if (stripped.isEmpty()) {
        ReportDialNotPlaced(kNothingToDialLog, NothingToDialSentence(), true);
        return false;
    }
    const QByteArray userBytes = user.toUtf8();
    QByteArray passwordBytes = password.toUtf8();
    const WipedOnExit wipePassword(passwordBytes);
    const QByteArray hostBytes = mAccount.callHost.toUtf8();
    const QByteArray numberBytes = stripped.toUtf8();
    QByteArray dial;
    const WipedOnExit wipeDial(dial);
    BuildDialString(&dial, userBytes, passwordBytes, hostBytes, numberBytes);
    switch (CheckDialString(dial, userBytes, passwordBytes, hostBytes, numberBytes)) {
        case DialCheck::Ok:
            break;
        case DialCheck::BadNumber:
            ReportDialNotPlaced("Dial: refused a number that would change the call's destination",
                                Tr("The call was not placed: the number holds characters (such as @) that would "
                                   "send it somewhere else."),
                                true);
            return false;
        case DialCheck::BadCredentials:
            ReportDialNotPlaced("Dial: refused credentials that would change the call's destination",
                                Tr("The call was not placed: this user name and password cannot be sent with a "
                                   "call without changing where it goes (too long, a \":\" or \"/\" in the user name, "
                                   "or an \"@\" in it with a \"/\" in the password)."),
                                // Given with the dial (a web page's), not the account's.
                                user != mAccount.userName || password != mAccount.password);
            return false;
        case DialCheck::BadHost:
            ReportDialNotPlaced("Dial: refused a call server name that is not a plain host",
                                Tr("The call was not placed: the call server setting is not a plain host name."));
            return false;
    }
    // The main page shows one call: a call placed beside one that is up or
    // rings would take the page from it, and that call would go on unseen.
    // So with any number of lines a dial waits until none is, as with one.
    if (mCallHandler && mCallHandler->AnyInUse()) {
        const QString sentence =
            !mCallHandler->AnyUp() ? Tr("A call is ringing: answer or reject it first.")
            : mCallCount > 1       ? Tr("A call is under way: hang it up first.")
                                   : DialFailureSentence(VOIP_DIAL_NO_APPEARANCE);
        ReportDialNotPlaced("Dial: refused: another call is up or ringing", sentence);
        return false;
    }
    // Only one dial waits for an address: the newest is the one wanted.
    if (mPendingDial) {
        LogApp(LogLevelInfo, "Dial: a dial still waiting for the call server's address is dropped for a new one");
        DropPendingDial();
    }
    const QString name = HostLookup::NameIn(mAccount.callHost);
    if (name.isEmpty()) return PlaceDial(dial, userData, length, onPlaced);
    // The name is looked up off this thread; the call goes out when it is found.
    auto pending = std::make_unique<PendingDial>();
    pending->user = userBytes;
    pending->password = passwordBytes;
    pending->number = numberBytes;
    if (userData && length > 0) pending->userData = QByteArray(static_cast<const char*>(userData), length);
    pending->length = length;
    pending->host = mAccount.callHost;
    pending->onPlaced = std::move(onPlaced);
    mPendingDial = std::move(pending);
    mPendingDial->ticket = mHostLookup.Start(
        name, gHostLookupTimeoutMs,
        [this](HostLookup::Result result, const QString& address) { OnDialLookupDone(result, address); });
    return true;
}

void SoftphoneApp::CancelPendingDial() {
    if (!mPendingDial) return;
    LogApp(LogLevelInfo, "Dial: a dial waiting for the call server's address was stopped; no call was placed");
    DropPendingDial();
    if (mMainWindow) mMainWindow->OnPendingDialStopped();
}

void SoftphoneApp::DropPendingDial() {
    if (!mPendingDial) return;
    mHostLookup.Cancel(mPendingDial->ticket);
    mPendingDial.reset();
}

void SoftphoneApp::OnDialLookupDone(HostLookup::Result result, const QString& address) {
    std::unique_ptr<PendingDial> pending = std::move(mPendingDial);
    if (!pending) return;
    if (result != HostLookup::Result::Found) {
        const QByteArray log = "Dial: the engine placed no call (reason " + QByteArray::number(VOIP_DIAL_HOST_UNKNOWN) +
                               "): the call server's name could not be looked up: " + LookupFailure(result);
        ReportDialNotPlaced(log.constData(),
                            offline::ServerNameSentence(pending->host.section(QLatin1Char(':'), 0, 0),
                                                        offline::CallServerSetting(), result == HostLookup::Result::NoIPv4));
        return;
    }
    const QByteArray host = HostLookup::WithAddress(pending->host, address).toUtf8();
    QByteArray dial;
    const WipedOnExit wipeDial(dial);
    BuildDialString(&dial, pending->user, pending->password, host, pending->number);
    const void* userData = pending->userData.isEmpty() ? nullptr : pending->userData.constData();
    PlaceDial(dial, userData, pending->length, pending->onPlaced);
}

bool SoftphoneApp::PlaceDial(const QByteArray& dial, const void* userData, int length,
                             const std::function<void()>& onPlaced) {
    if (voip_call_dial(dial.constData(), userData, length) == VOIP_NO_CALL) {
        const int failure = voip_call_dial_failure();
        const QByteArray log = "Dial: the engine placed no call (reason " + QByteArray::number(failure) + ")";
        ReportDialNotPlaced(log.constData(), DialFailureSentence(failure));
        return false;
    }
    if (onPlaced) onPlaced();
    return true;
}

QString SoftphoneApp::DialFailureSentence(int failure) const {
    const QString setting = offline::CallServerSetting();
    switch (failure) {
        case VOIP_DIAL_NO_APPEARANCE:
            return mCallCount > 1 ? Tr("Every line already holds a call: hang one up first.")
                                  : Tr("A call already holds the line: hang up first.");
        case VOIP_DIAL_HOST_UNKNOWN:
            return offline::ServerNameSentence(mAccount.callHost.section(QLatin1Char(':'), 0, 0), setting, false);
        case VOIP_DIAL_BAD_STRING:
            return Tr("The call was not placed: the %1 setting is not a host name with a port from 1 to 65535.")
                .arg(setting);
        case VOIP_DIAL_SEND_FAILED:
            return Tr("The call could not be sent to the call server: check that this computer is online.");
        case VOIP_DIAL_NO_SESSION:
            return Tr("The call was not placed: the voice engine has no room for another call. "
                      "Try again in a moment.");
        case VOIP_DIAL_NOT_STARTED:
            return Tr("The call was not placed: the voice engine is not running. Restart Zorvelin Zurareviv.");
        default:
            return Tr("The call was not placed.");
    }
}

void SoftphoneApp::ReportDialNotPlaced(const char* logText, const QString& sentence, bool numberAtFault) {
    LogApp(LogLevelWarning, logText);
    mDialRefusal.numberAtFault = numberAtFault;
    mDialRefusal.reason = sentence;
    if (mMainWindow) mMainWindow->OnDialNotPlaced(sentence);
}

// ---------------------------------------------------------------- engine up and down

void SoftphoneApp::Startup() {
    LogApp(LogLevelInfo, "Startup: Startup initiated");
    StartupPeriphery();
    LogApp(LogLevelInfo, "Startup: Staring engine...");
    ConfigureEngine();
    QSettings* store = OpenSettings();
    const QString ring = SettingsKeys::ReadText(*store, SettingsKeys::kRingDevice);
    const QString output = SettingsKeys::ReadText(*store, SettingsKeys::kOutputDevice);
    const QString input = SettingsKeys::ReadText(*store, SettingsKeys::kInputDevice);
    CloseSettings(store);
    SetAudioDevices(input, output, ring);
    voip_silence_threshold_set(-99.0);
    voip_event_callback_set(&SoftphoneApp::OnVoipEvent);
    voip_callerid_set(" ", " ");
    if (voip_thread_start() == 0) {
        mThreadStarted = true;
        LogApp(LogLevelInfo, "Startup: engine started");
    } else {
        LogApp(LogLevelError, "Startup: The engine's processing thread could not be started");
        ShowStatusMessage("The voice engine could not be started");
    }
    LogApp(LogLevelInfo, "Startup: Initiating GUI loading...");
    bool pageLoaded = true;
    if (mMainWindow) {
        const QString url = MainPageUrl();
        LogApp(LogLevelInfo, "Startup: Waiting for main window to load...");
        try {
            pageLoaded = mMainWindow->LoadMainPage(url, -1);
        } catch (const DerivedException<MyException>&) {
            // The fatal kind ends the program through the event loop's
            // handler; carrying on would leave it running with no window.
            throw;
        } catch (const std::exception& e) {
            Logger::Instance().Log(MakeLogCode(LogLevelError, LogChannelApp), "Startup: %s", e.what());
            pageLoaded = false;
        }
        if (pageLoaded) LogApp(LogLevelInfo, "Startup: Main window loaded");
    }
    if (mSplash) {
        mSplash->close();
        delete mSplash;
        mSplash = nullptr;
    }
    mAppTimer.start(500);
    if (mMainWindow && pageLoaded) mMainWindow->OnMainWindowStarted();
    // A quit while the page loaded has already run the shut-down.
    if (gAppState > 2) return;
    StartWebInterface();
    gAppState = 2;
    if (pageLoaded && mThreadStarted) LogApp(LogLevelInfo, "Startup: Startup complete");
    else LogApp(LogLevelError, "Startup: Startup incomplete, see the errors above");
}

void SoftphoneApp::ConfigureEngine() {
    voip_formats_set(VOIP_FORMAT_SPEEX, VOIP_FORMAT_SPEEX);
    voip_speex_config speex;
    voip_speex_config_get(&speex);
    speex.changed = VOIP_SPEEX_DECODE_ENHANCE;
    speex.decode_enhance = 1;
    voip_speex_config_set(&speex, VOIP_SPEEX_APPLY_RECREATE);
    voip_preprocessor_config pp{};
    pp.agc_type = 0;
    pp.agc_level = 18000;
    pp.max_gain = 4.0f;
    pp.target_top = 18000;
    pp.target_bottom = 18000;
    pp.mask = VOIP_PP_AGC_TYPE | VOIP_PP_TARGET_BOTTOM | VOIP_PP_AGC_LEVEL | VOIP_PP_TARGET_TOP | VOIP_PP_MAX_GAIN;
    voip_preprocessor_config_set(&pp, VOIP_PP_RECREATE);
}

void SoftphoneApp::SetAudioDevices(const QString& input, const QString& output, const QString& ring) {
    voip_audio_device_entry* entries = nullptr;
    int count = 0, in = -1, out = -1, rg = -1;
    voip_audio_devices_list(&entries, &count, &in, &out, &rg);
    for (int i = 0; entries && i < count; ++i) {
        const QString name = QString::fromLatin1(entries[i].name ? entries[i].name : "").trimmed();
        const int caps = entries[i].capabilities;
        if ((caps & VOIP_AUDIO_CAP_INPUT) && name == input) in = entries[i].device_id;
        if ((caps & VOIP_AUDIO_CAP_OUTPUT) && name == output) out = entries[i].device_id;
        if ((caps & VOIP_AUDIO_CAP_RING) && name == ring) rg = entries[i].device_id;
    }
    voip_audio_devices_choose(in, out, rg);
    mInputDevice = input;
    mOutputDevice = output;
    mRingDevice = ring;
    Logger::Instance().Log(MakeLogCode(LogLevelInfo, LogChannelApp), "Setting audio devices to: in: %s; out: %s; ring: %s",
                           LogSafeText(input).c_str(), LogSafeText(output).c_str(), LogSafeText(ring).c_str());
}

void SoftphoneApp::SaveAudioSettings() {
    // The ring-on-speaker choice is not the page's to change here: kept.
    QSettings* store = OpenSettings();
    const bool ringOnSpeaker = SettingsKeys::ReadBool(*store, SettingsKeys::kRingOnSpeaker);
    CloseSettings(store);
    mStores.SaveAudioSettings(mInputDevice, mOutputDevice, mRingDevice, ringOnSpeaker);
}

QString SoftphoneApp::MainPageUrl() const {
    QSettings gui(QDir(mStores.ProgramDir()).filePath(QStringLiteral("htmlUI/gui.conf")), QSettings::IniFormat);
    QString page = gui.value(QStringLiteral("/MainWindow/GuiLoadUrl")).toString();
    if (page.isEmpty()) page = QStringLiteral("htmlUI/mainWindow/mainWindow.html");
    const QUrl url(page);
    if (url.scheme().isEmpty() || url.scheme().size() == 1)  // a path, not an address
        return QUrl::fromLocalFile(QDir(mStores.ProgramDir()).absoluteFilePath(page)).toString();
    return url.toString();
}

int SoftphoneApp::RunEventLoop() {
    try {
        return QApplication::exec();
    } catch (const std::exception& e) {
        // The fatal kind, raised again by the event loop's handler after
        // it was logged and shown: end with a code instead of an abort.
        fprintf(stderr, "%s: terminating after a critical error: %s\n", kProgramName, e.what());
        // The orderly end still runs: calls hung up at the server, and the
        // private data removed when password storing is off.
        try {
            Shutdown();
        } catch (const std::exception& again) {
            fprintf(stderr, "%s: shut-down after the critical error failed: %s\n", kProgramName, again.what());
        } catch (...) {
        }
        return 3;
    }
}

void SoftphoneApp::Shutdown() {
    if (gAppState > 2) {
        LogApp(LogLevelWarning, "Shutdown: WARNING: Shutdown initiated, but already shutting down, exiting");
        return;
    }
    gAppState = 3;
    ArmQuitAtOnce();
    LogApp(LogLevelInfo, "Shutdown: Shutdown initiated");
    // First, so that no web request places a call while the rest goes down.
    StopWebInterface();
    QCoreApplication::sendPostedEvents();
    mAppTimer.stop();
    LogApp(LogLevelInfo, "Shutdown: Stopping registration...");
    CancelPendingDial();
    StopRegistration();
    mHostLookup.CancelAll();
    mLoggedIn = false;
    // As the log-out would: the next start asks for the password.
    if (mPasswordRefused) ForgetRefusedPassword("Shutdown: The password the call server refused is forgotten");
    LogApp(LogLevelInfo, "Shutdown: Logging off chat...");
    if (mMainWindow) mMainWindow->DeleteJabberClient();
    LogApp(LogLevelInfo, "Shutdown: Dropping all calls...");
    if (mEngineStarted) voip_calls_hangup_all();
    LogApp(LogLevelInfo, "Shutdown: Procecssing queued gui events...");
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    ShutdownHWPhone();
    for (ToneBuffer** tone : {&mRingTone, &mRingbackTone, &mBusyTone, &mThirdTone}) {
        delete *tone;
        *tone = nullptr;
    }
    LogApp(LogLevelInfo, "Shutdown: Shutting down engine...");
    if (mThreadStarted) {
        voip_sleep_tick();
        voip_thread_stop();
        mThreadStarted = false;
    }
    if (mEngineStarted) {
        voip_engine_shutdown();
        mEngineStarted = false;
    }
    voip_event_callback_set(nullptr);
    LogApp(LogLevelInfo, "Shutdown: Finalizing all calls...");
    // The call handler itself stays until the object ends: the main page
    // still holds it and may ask it about calls.
    if (mCallHandler) mCallHandler->FinalizeAllCalls();
    if (mMainWindow) mMainWindow->OnShutdown();
    // The page registry is written out and the databases closed before the
    // profile is emptied, so nothing brings a file back afterwards.
    mStores.CloseAppRegistry();
    CloseUserDatabases();
    QString errors;
    if (!IsPasswordStoringEnabled()) {
        try {
            // Nothing of any account is kept: the last one's set aside goes too.
            DeleteUserPrivateData(true);
        } catch (const std::exception& e) {
            errors += Tr("Error deleting user private data from disk: %1\n").arg(QString::fromUtf8(e.what()));
        }
        // The histories write themselves out when the object ends.
        mOutgoingHistory.SetFile(QString(), false);
        mIncomingHistory.SetFile(QString(), false);
    }
    mTrayIcon.hide();
    if (!errors.isEmpty())
        ShowCriticalBox(Tr("Error"), Tr("One or more errors occurred during application shutdown:\n%1").arg(errors));
    LogApp(LogLevelInfo, "Shutdown: Shutdown complete");
}
