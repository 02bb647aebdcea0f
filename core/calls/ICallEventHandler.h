// What the call handler tells the main window about calls.
#pragma once

struct CallDescriptor;

// Implemented by the main window; no virtual destructor, it is never deleted
// through this interface.
class ICallEventHandler {
public:
    virtual void OnRingOut(CallDescriptor* call) = 0;
    virtual void OnRingIn(CallDescriptor* call) = 0;
    virtual void OnCallAnswered(CallDescriptor* call) = 0;
    virtual void OnCallDisconnected(CallDescriptor* call) = 0;
    virtual void OnNewCall(CallDescriptor* call) = 0;
    virtual void OnBusy(CallDescriptor* call) = 0;

protected:
    ~ICallEventHandler() = default;
};
