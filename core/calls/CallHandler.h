// Call descriptors, one per engine call appearance, kept up to date from the
// engine's call-state events; tones started and stopped, the main window told.
#pragma once

#include "core/calls/ICallEventHandler.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <ctime>

struct voip_event_kind_state;
class HWPhoneInterface;
class ToneBuffer;

struct CallDescriptor {
    bool inUse = false;
    bool answered = false;
    bool outgoing = false;
    bool toneOn = false;     // ring (incoming) or ringback (outgoing) playing
    bool busy = false;       // the far end said it is busy
    bool rejected = false;   // the user turned this incoming call down
    int16_t callNo = -1;     // appearance index of the handle
    int16_t uniqueId = 0;    // generation of the handle
    QString remote;
    QString remoteName;
    time_t startTime = 0;
    time_t endTime = 0;

    int32_t Handle() const {
        return (static_cast<int32_t>(static_cast<uint16_t>(uniqueId)) << 16) | static_cast<uint16_t>(callNo);
    }
};

class CallDescriptorList {
public:
    CallDescriptorList() = default;
    ~CallDescriptorList();
    CallDescriptorList(const CallDescriptorList&) = delete;
    CallDescriptorList& operator=(const CallDescriptorList&) = delete;

    // Once only; raises DerivedException<MyException>.
    void Allocate(int count);
    // Raises DerivedException<MyException> for an index out of range.
    CallDescriptor* operator[](int index);
    int Count() const { return mLast + 1; }

private:
    CallDescriptor* mCalls = nullptr;
    int mLast = -1;
};

// The tones the handler plays; null entries (deleted at shut-down) are skipped.
struct CallTones {
    ToneBuffer** ring = nullptr;
    ToneBuffer** ringback = nullptr;
};

class CallHandler {
public:
    CallHandler(ICallEventHandler* handler, int count);
    void SetEventHandler(ICallEventHandler* handler) { mHandler = handler; }
    // Where the handler finds the ring and ringback tones (the application's members).
    void SetTones(ToneBuffer** ring, ToneBuffer** ringback) { mTones = CallTones{ring, ringback}; }
    // The hardware phone rung and told of answered and ended calls; null for none.
    void SetHardwarePhone(HWPhoneInterface* phone) { mPhone = phone; }

    bool HandleCallStateEvent(const voip_event_kind_state* event);
    // Raises DerivedException<MyException> when no descriptor has this handle.
    CallDescriptor* GetCallByHandle(int32_t handle);
    bool IsValidHandle(int32_t handle);
    void FinalizeAllCalls();
    bool IsShutDown() const { return mShutdown; }
    int Count() const { return mCalls.Count(); }
    CallDescriptor* At(int index) { return mCalls[index]; }
    // Some appearance holds a call (in any state).
    bool AnyInUse();
    // Some appearance holds a call placed from here or answered: not one
    // that only rings in.
    bool AnyUp();

    static QString CallStateToString(int state);

private:
    ToneBuffer* ToneOf(const CallDescriptor* call) const;
    static int ToneChannel(const CallDescriptor* call);
    void StartTone(CallDescriptor* call);
    void StopTone(CallDescriptor* call);
    void FreeCall(CallDescriptor* call);
    // One line in the log (and the terminal) for each turn a call takes.
    // format: "%s" for the far end, a second "%s" for detail.
    static void LogCall(const char* format, const CallDescriptor* call, const QByteArray& detail = QByteArray());

    CallDescriptorList mCalls;
    ICallEventHandler* mHandler;
    CallTones mTones;
    HWPhoneInterface* mPhone = nullptr;
    bool mShutdown = false;
};
