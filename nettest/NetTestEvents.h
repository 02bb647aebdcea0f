// Events of the network test mode.
#pragma once

#include <QEvent>

struct voip_event_record;

namespace NetTest {

// Event type numbers, taken from Qt's registry while globals are initialised.
extern const int TestCompleteEventType;
extern const int IaxTestEventType;

// Test numbers, also the completion event's payload.
enum { kHttpTest = 1, kHttpsTest = 2, kIaxTest = 3, kJabberTest = 4 };

// A test has finished.
class TestCompleteEvent : public QEvent {
public:
    explicit TestCompleteEvent(int test) : QEvent(static_cast<QEvent::Type>(TestCompleteEventType)), mTest(test) {}
    int Test() const { return mTest; }

private:
    int mTest;
};

// Carries one engine event record from the engine's thread to the window. The
// record belongs to the event until the window takes it; an event dropped
// unhandled frees it.
class VoipEvent : public QEvent {
public:
    explicit VoipEvent(voip_event_record* record);
    ~VoipEvent() override;
    voip_event_record* Take();

private:
    voip_event_record* mRecord;
};

}  // namespace NetTest
