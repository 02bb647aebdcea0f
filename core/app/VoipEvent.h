// One engine event record on its way to the GUI thread. The receiver frees
// the record with voip_event_free after dispatch; an event that is never
// dispatched frees it when it is destroyed.
#pragma once

#include "core/app/AppEventTypes.h"
#include "engine/client/voip.h"

#include <QEvent>

class VoipEvent : public QEvent {
public:
    explicit VoipEvent(voip_event_record* record)
        : QEvent(static_cast<QEvent::Type>(VoipEventType)), mRecord(record) {}
    ~VoipEvent() override {
        if (mRecord) voip_event_free(&mRecord);
    }
    VoipEvent(const VoipEvent&) = delete;
    VoipEvent& operator=(const VoipEvent&) = delete;

    voip_event_record* Record() const { return mRecord; }
    // Frees the record now (after dispatch).
    void FreeRecord() {
        if (mRecord) voip_event_free(&mRecord);
    }

private:
    voip_event_record* mRecord;
};
