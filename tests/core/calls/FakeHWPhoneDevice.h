// A scripted hardware phone driver for the adapter's tests: it records what
// it is asked, in order, and answers with a settable result.
#pragma once

#include "core/calls/IHWPhoneDevice.h"

#include <string>
#include <vector>

// Everything the adapter asked of the device, in order.
struct DeviceLog {
    std::vector<std::string> calls;
    std::vector<std::string> phonebook;
    // Tells a terminated array from one that merely has the right count.
    bool phonebookNullTerminated = false;
    std::vector<HWPhoneCallRecord> outgoing, incoming;
    bool outgoingNull = false, incomingNull = false;
    bool deleted = false;
};

class FakeDevice : public IHWPhoneDevice {
public:
    explicit FakeDevice(DeviceLog* log) : log_(log) {}
    // Writes into the log while being destroyed, so the DeviceLog must outlive the device.
    ~FakeDevice() override { log_->deleted = true; }

    // What every bool call returns. The call is logged even when this is false, and the void calls
    // log but drop it.
    bool result = true;

    bool Ring(const char* text) override { return Note("Ring " + std::string(text)); }
    bool StopRing() override { return Note("StopRing"); }
    bool NotifyCallAnswered() override { return Note("Answered"); }
    bool NotifyCallEnded() override { return Note("Ended"); }
    void Close() override { Note("Close"); }
    void PrepareClose() override { Note("PrepareClose"); }
    void SetPhonebook(const char* const* entries, int count) override {
        Note("SetPhonebook");
        log_->phonebook.assign(entries, entries + count);
        // Reads one element past the count, so the caller's array needs count + 1 pointers. For an
        // empty phone book that is entries[0], so entries itself may not be null.
        log_->phonebookNullTerminated = entries[count] == nullptr;
    }
    void SetOutgoingCalls(const HWPhoneCallRecord* records, int count) override {
        Note("SetOutgoingCalls");
        log_->outgoingNull = records == nullptr;
        // Replaces the former list, so the log shows the last upload only. A null pointer with
        // count 0 is an empty range and leaves the list empty.
        log_->outgoing.assign(records, records + count);
    }
    void SetIncomingCalls(const HWPhoneCallRecord* records, int count) override {
        Note("SetIncomingCalls");
        log_->incomingNull = records == nullptr;
        log_->incoming.assign(records, records + count);
    }

private:
    bool Note(const std::string& call) {
        log_->calls.push_back(call);
        return result;
    }
    DeviceLog* log_;
};
