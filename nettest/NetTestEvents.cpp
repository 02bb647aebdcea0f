#include "nettest/NetTestEvents.h"

#include "engine/client/voip_events.h"

namespace NetTest {

const int TestCompleteEventType = QEvent::registerEventType();
const int IaxTestEventType = QEvent::registerEventType();

VoipEvent::VoipEvent(voip_event_record* record)
    : QEvent(static_cast<QEvent::Type>(IaxTestEventType)), mRecord(record) {}

VoipEvent::~VoipEvent() {
    if (mRecord) voip_event_free(&mRecord);
}

voip_event_record* VoipEvent::Take() {
    voip_event_record* r = mRecord;
    mRecord = nullptr;
    return r;
}

}  // namespace NetTest
