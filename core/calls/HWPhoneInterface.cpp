/*
 * Links one phone device object with the application in both directions. Ring, notify and upload
 * calls go straight to the device and return false while none is held. Reports from the device may
 * come on any thread, so they are posted as MyEvent objects, which event() handles later on this
 * object's own thread and passes to actions_. A probe fills device_, and Close empties it again.
 * While the phone rings, a timer repeats the Ring call with the stored caller text until StopRing.
 */
#include "core/calls/HWPhoneInterface.h"

#include "core/calls/MyEvent.h"
#include "core/calls/SoftphoneCallHistory.h"
#include "core/calls/SoftphoneContactlist.h"
#include "core/services/Logger.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QTimer>

#include <cstring>

// These numbers are handed out at run time, so they cannot be case labels; event() compares them
// in an if chain instead.
const int HWPhoneUnpluggedEventType = QEvent::registerEventType();
const int HWPhoneDialEventType = QEvent::registerEventType();
const int HWPhoneAnswerEventType = QEvent::registerEventType();
const int HWPhoneHangupEventType = QEvent::registerEventType();
const int HWPhoneIdleEventType = QEvent::registerEventType();
const int HWPhoneDtmfEventType = QEvent::registerEventType();

namespace {

void Log(LogLevel level, const char* format, const char* arg = "") {
    Logger::Instance().Log(MakeLogCode(level, LogChannelApp), format, arg);
}

// A device text as Latin-1; null, and anything too long to be an entry or a
// number, gives an empty text, which the handlers ignore.
QString DeviceText(const char* text) {
    if (!text) return QString();
    // Looks at 257 bytes at most: a text of 256 characters is kept, while a longer one counts as
    // 257 and is dropped without searching for its end.
    const size_t n = strnlen(text, HWPhoneInterface::kMaxDeviceTextLength + 1);
    if (n > static_cast<size_t>(HWPhoneInterface::kMaxDeviceTextLength)) return QString();
    return QString::fromLatin1(text, static_cast<int>(n));
}

}  // namespace

namespace {
HWPhoneDeviceFinder& DefaultFinder() {
    // Built on first use, so it is ready even if another source file sets a finder during static
    // initialisation.
    static HWPhoneDeviceFinder finder;
    return finder;
}
}  // namespace

void HWPhoneInterface::SetDefaultDeviceFinder(HWPhoneDeviceFinder finder) { DefaultFinder() = std::move(finder); }

// The default finder is copied here, so a later SetDefaultDeviceFinder does not reach an adapter
// that already exists.
HWPhoneInterface::HWPhoneInterface(QObject* parent)
    : QObject(parent),
      ringTimer_(new QTimer(this)),
      finder_(DefaultFinder() ? DefaultFinder() : HWPhoneDeviceFinder(&HWPhoneInterface::FindNoDevice)) {
    ringTimer_->setInterval(kRingIntervalMs);
    connect(ringTimer_, &QTimer::timeout, this, &HWPhoneInterface::OnRingTimerTick);
}

HWPhoneInterface::~HWPhoneInterface() {
    // The ring is stopped while the timer still exists. The timer is then deleted and its pointer
    // cleared, which is why StopRing, called once more from Close, tests the pointer. Deleting a
    // child by hand is allowed, as it takes itself off its parent's list.
    StopRing();
    ringTimer_->stop();
    delete ringTimer_;
    ringTimer_ = nullptr;
    Close();
    // Close always clears the device; a destructor must not throw.
    if (device_) Log(LogLevelError, "Could not disconnect properly from hardware phone device");
}

std::unique_ptr<IHWPhoneDevice> HWPhoneInterface::FindNoDevice(const QString&, IPhoneEventHandler*) {
    return nullptr;
}

void HWPhoneInterface::SetRingInterval(int ms) {
    if (ringTimer_) ringTimer_->setInterval(ms);
}

bool HWPhoneInterface::ProbeDevice(const QString& model) {
    // The old device is therefore gone even if the new probe finds nothing.
    Close();  // a second probe must not leak the first device
    if (!finder_) return false;
    device_ = finder_(model, this);
    return device_ != nullptr;
}

bool HWPhoneInterface::ProbeAtStartup() {
    if (ProbeDevice(QString::fromLatin1(kModelName))) {
        const QByteArray name = GetDeviceName().toUtf8();
        Log(LogLevelInfo, "Startup: Successfully connected to device %s", name.constData());
        return true;
    }
    Log(LogLevelInfo, "Startup: Could not connect to hardware phone, probe failed");
    return false;
}

QString HWPhoneInterface::GetDeviceName() const {
    return device_ ? QString::fromLatin1(kDeviceName) : QString();
}

// A second call during a ring returns true but keeps the first caller's text and the running
// timer.
bool HWPhoneInterface::StartRing(const QString& callerText) {
    if (!device_) return false;
    if (ringing_) return true;
    const bool result = device_->Ring(callerText.toLatin1().constData());
    // Set even if the device refused the first Ring, so the timer tries again at the next
    // interval.
    ringing_ = true;
    callerText_ = callerText;
    ringTimer_->start();
    return result;
}

void HWPhoneInterface::OnRingTimerTick() {
    // The Latin-1 bytes are a temporary that lasts only to the end of this statement, so the
    // pointer is good just for the duration of the call.
    if (device_ && ringing_) device_->Ring(callerText_.toLatin1().constData());
}

bool HWPhoneInterface::StopRing() {
    if (!device_) return false;
    if (!ringing_) return true;
    // The timer goes first so that no repeat follows the stop. ringing_ is cleared below whatever
    // the device answers.
    if (ringTimer_) ringTimer_->stop();
    const bool result = device_->StopRing();
    ringing_ = false;
    return result;
}

bool HWPhoneInterface::NotifyCallAnswered() {
    return device_ ? device_->NotifyCallAnswered() : false;
}

bool HWPhoneInterface::NotifyCallEnded() {
    return device_ ? device_->NotifyCallEnded() : false;
}

bool HWPhoneInterface::UploadPhonebook(const QStringList& entries) {
    if (!device_) return false;
    // Entries past the limit are left out: of 200 entries, 128 are sent, and the array has 129
    // slots with the closing null, which count does not include.
    const int count = std::min<int>(entries.size(), kMaxPhonebookEntries);
    // Owns the bytes that array points into, so it has to outlive the SetPhonebook call.
    std::vector<QByteArray> texts;
    texts.reserve(static_cast<size_t>(count));
    std::vector<const char*> array;
    array.reserve(static_cast<size_t>(count) + 1);
    for (int i = 0; i < count; ++i) {
        texts.push_back(entries.at(i).toLatin1());
        array.push_back(texts.back().constData());
    }
    array.push_back(nullptr);
    device_->SetPhonebook(array.data(), count);
    return true;
}

// Builds one record for each history entry, in the history's order. The text is the contact's
// phone book text if the number has one, otherwise the number itself.
std::vector<HWPhoneCallRecord> HWPhoneInterface::CallRecords(const SoftphoneCallHistory& history,
                                                             const SoftphoneContactlist& contacts) {
    std::vector<HWPhoneCallRecord> records;
    records.reserve(history.Entries().size());
    for (const CallHistoryEntry& entry : history.Entries()) {
        HWPhoneCallRecord r;
        const QString tagged = contacts.PhonebookTextForNumber(entry.number);
        r.text = (tagged.isEmpty() ? entry.number : tagged).toLatin1().toStdString();
        const QDate d = entry.date.date();
        const QTime t = entry.date.time();
        // 2024 is sent as 24.
        r.year = static_cast<int16_t>(d.year() - 2000);
        r.month = static_cast<uint8_t>(d.month());
        r.day = static_cast<uint8_t>(d.day());
        r.hour = static_cast<uint8_t>(t.hour());
        r.minute = static_cast<uint8_t>(t.minute());
        r.second = static_cast<uint8_t>(t.second());
        r.flag = 1;
        records.push_back(std::move(r));
    }
    return records;
}

bool HWPhoneInterface::UploadOutgoingCalls(const SoftphoneCallHistory& history,
                                           const SoftphoneContactlist& contacts) {
    if (!device_) return false;
    const std::vector<HWPhoneCallRecord> records = CallRecords(history, contacts);
    // data() of an empty vector need not be null, but the device interface asks for null with a
    // count of 0.
    device_->SetOutgoingCalls(records.empty() ? nullptr : records.data(), static_cast<int>(records.size()));
    return true;
}

bool HWPhoneInterface::UploadIncomingCalls(const SoftphoneCallHistory& history,
                                           const SoftphoneContactlist& contacts) {
    if (!device_) return false;
    const std::vector<HWPhoneCallRecord> records = CallRecords(history, contacts);
    device_->SetIncomingCalls(records.empty() ? nullptr : records.data(), static_cast<int>(records.size()));
    return true;
}

void HWPhoneInterface::Close() {
    if (!device_) return;
    // StopRing needs the device, so it comes before the device is shut and deleted. A second Close
    // returns at once.
    StopRing();
    device_->PrepareClose();
    device_->Close();
    device_.reset();
}

bool HWPhoneInterface::Post(int type, const char* text) {
    MyEvent* e = new MyEvent(type);
    // The text is copied before this returns, so the device may reuse its buffer. The event queue
    // takes ownership of the event, and true means only that it was queued.
    e->text = DeviceText(text);
    QCoreApplication::postEvent(this, e);
    return true;
}

bool HWPhoneInterface::OnUnplugged() { return Post(HWPhoneUnpluggedEventType); }
bool HWPhoneInterface::OnDial(const char* entry) { return Post(HWPhoneDialEventType, entry); }
bool HWPhoneInterface::OnAnswer() { return Post(HWPhoneAnswerEventType); }
bool HWPhoneInterface::OnHangup() { return Post(HWPhoneHangupEventType); }
bool HWPhoneInterface::OnIdle() { return Post(HWPhoneIdleEventType); }
bool HWPhoneInterface::OnDtmf(const char* digits) { return Post(HWPhoneDtmfEventType, digits); }

bool HWPhoneInterface::event(QEvent* e) {
    const int type = e->type();
    // Only the dial and DTMF types read the text. The cast must stay behind this test, since Qt's
    // own events also arrive here and are not MyEvent objects.
    const QString text = (type == HWPhoneDialEventType || type == HWPhoneDtmfEventType)
                             ? static_cast<MyEvent*>(e)->text
                             : QString();
    if (type == HWPhoneUnpluggedEventType) {
        // A repeated report finds no device and shows no second message. Closing from the posted
        // event, rather than in OnUnplugged, keeps the device from being deleted inside its own
        // callback.
        if (device_) {
            Close();
            if (actions_) actions_->ShowStatusMessage(QStringLiteral("Halvenor 4012 unplugged"));
        }
    } else if (type == HWPhoneDialEventType) {
        // A dial text beginning " %" would run a console command: not from the handset.
        if (!text.isEmpty() && !text.startsWith(QLatin1String(" %")) && actions_)
            actions_->DialPhonebookEntry(text);
    } else if (type == HWPhoneAnswerEventType) {
        if (actions_) actions_->Dial(QString(), QString());
    } else if (type == HWPhoneHangupEventType) {
        if (actions_) actions_->Hangup();
    } else if (type == HWPhoneIdleEventType) {
    } else if (type == HWPhoneDtmfEventType) {
        if (!text.isEmpty() && actions_) actions_->SendDtmf(text);
    } else {
        // Other events of ours are not handled here; Qt's own (deferred
        // deletes, queued calls) still reach QObject.
        return type < QEvent::User && QObject::event(e);
    }
    return true;
}
