// The hardware phone adapter: rings the handset with the caller, gives it the
// phone book and the call lists, and turns its keys into dial, answer,
// hang-up and DTMF on the GUI thread. Without a device (the probe of this
// build never finds one) every operation does nothing and returns false.
#pragma once

#include "core/calls/IHWPhoneDevice.h"
#include "core/calls/IPhoneEventHandler.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class QTimer;
class SoftphoneCallHistory;
class SoftphoneContactlist;

extern const int HWPhoneUnpluggedEventType;
extern const int HWPhoneDialEventType;
extern const int HWPhoneAnswerEventType;
extern const int HWPhoneHangupEventType;
extern const int HWPhoneIdleEventType;
extern const int HWPhoneDtmfEventType;

// What the handset's keys do, carried out on the GUI thread by the
// application (status line with display bit 1, dialling through the main
// window).
class IHWPhoneActions {
public:
    virtual void ShowStatusMessage(const QString& text) = 0;
    virtual bool DialPhonebookEntry(const QString& entry) = 0;
    // An empty number and name answer the call that rings in.
    virtual bool Dial(const QString& number, const QString& name) = 0;
    virtual bool Hangup() = 0;
    virtual bool SendDtmf(const QString& digits) = 0;

protected:
    virtual ~IHWPhoneActions() = default;
};

// Finds a connected device of a model and makes its driver object, handing
// it the handler for its events; null when there is none.
using HWPhoneDeviceFinder =
    std::function<std::unique_ptr<IHWPhoneDevice>(const QString& model, IPhoneEventHandler* handler)>;

class HWPhoneInterface : public QObject, public IPhoneEventHandler {
    Q_OBJECT

public:
    static constexpr const char* kModelName = "Halvenor 4012";
    static constexpr const char* kDeviceName = "Halvenor 4012 Dect";
    static constexpr int kRingIntervalMs = 4000;
    static constexpr int kMaxPhonebookEntries = 128;
    // Longer texts from the device are dropped: no entry or number is near it.
    static constexpr int kMaxDeviceTextLength = 256;

    explicit HWPhoneInterface(QObject* parent = nullptr);
    ~HWPhoneInterface() override;
    HWPhoneInterface(const HWPhoneInterface&) = delete;
    HWPhoneInterface& operator=(const HWPhoneInterface&) = delete;

    // This build carries no driver: the default finder finds nothing.
    static std::unique_ptr<IHWPhoneDevice> FindNoDevice(const QString& model, IPhoneEventHandler* handler);
    void SetDeviceFinder(HWPhoneDeviceFinder finder) { finder_ = std::move(finder); }
    // The finder adapters made from now on start with (null: FindNoDevice);
    // lets a test put a device behind the application's own adapter.
    static void SetDefaultDeviceFinder(HWPhoneDeviceFinder finder);
    void SetActions(IHWPhoneActions* actions) { actions_ = actions; }
    void SetRingInterval(int ms);

    bool ProbeDevice(const QString& model);
    // Start-up's probe for the Halvenor 4012, logging its outcome.
    bool ProbeAtStartup();
    QString GetDeviceName() const;
    bool IsConnected() const { return device_ != nullptr; }
    bool IsRinging() const { return ringing_; }

    bool StartRing(const QString& callerText);
    bool StopRing();
    bool NotifyCallAnswered();
    bool NotifyCallEnded();
    bool UploadPhonebook(const QStringList& entries);
    bool UploadOutgoingCalls(const SoftphoneCallHistory& history, const SoftphoneContactlist& contacts);
    bool UploadIncomingCalls(const SoftphoneCallHistory& history, const SoftphoneContactlist& contacts);
    void Close();

    // IPhoneEventHandler: any thread; each posts an event to this object.
    bool OnUnplugged() override;
    bool OnDial(const char* entry) override;
    bool OnAnswer() override;
    bool OnHangup() override;
    bool OnIdle() override;
    bool OnDtmf(const char* digits) override;

    bool event(QEvent* e) override;

protected slots:
    void OnRingTimerTick();

private:
    bool Post(int type, const char* text = nullptr);
    static std::vector<HWPhoneCallRecord> CallRecords(const SoftphoneCallHistory& history,
                                                      const SoftphoneContactlist& contacts);

    std::unique_ptr<IHWPhoneDevice> device_;
    bool ringing_ = false;
    QString callerText_;
    QTimer* ringTimer_;
    HWPhoneDeviceFinder finder_;
    IHWPhoneActions* actions_ = nullptr;
};
