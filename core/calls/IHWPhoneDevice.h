// The hardware phone's driver as the adapter sees it. No driver is part of
// this build; a device object is created only by a probe that finds one.
#pragma once

#include <cstdint>
#include <string>

// One call of a call list shown on the handset.
struct HWPhoneCallRecord {
    std::string text;  // the number, or the contact's phone-book text
    int16_t year = 0;  // minus 2000
    uint8_t month = 0;
    uint8_t day = 0;
    uint8_t hour = 0;
    uint8_t minute = 0;
    uint8_t second = 0;
    uint8_t flag = 1;
};

class IHWPhoneDevice {
public:
    virtual ~IHWPhoneDevice() = default;

    virtual bool Ring(const char* callerText) = 0;
    virtual bool StopRing() = 0;
    virtual bool NotifyCallAnswered() = 0;
    virtual bool NotifyCallEnded() = 0;
    virtual void Close() = 0;
    virtual void PrepareClose() = 0;
    // entries[count] is null. The strings live until the call returns.
    virtual void SetPhonebook(const char* const* entries, int count) = 0;
    // Null and 0 for an empty list; the records live until the call returns.
    virtual void SetOutgoingCalls(const HWPhoneCallRecord* records, int count) = 0;
    virtual void SetIncomingCalls(const HWPhoneCallRecord* records, int count) = 0;
};
