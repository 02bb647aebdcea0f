// What a hardware phone reports: the device calls these from any thread.
// Texts are zero-terminated 8-bit Latin-1 strings; a null text counts as empty.
#pragma once

class IPhoneEventHandler {
public:
    virtual bool OnUnplugged() = 0;
    virtual bool OnDial(const char* entry) = 0;
    virtual bool OnAnswer() = 0;
    virtual bool OnHangup() = 0;
    virtual bool OnIdle() = 0;
    virtual bool OnDtmf(const char* digits) = 0;

protected:
    virtual ~IPhoneEventHandler() = default;
};
