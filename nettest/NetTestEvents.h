// Events of the network test mode. Engine event records reach the window in
// the program's own VoipEvent (core/app/VoipEvent.h).
#pragma once

#include <QEvent>

namespace NetTest {

// Event type number, taken from Qt's registry while globals are initialised.
extern const int TestCompleteEventType;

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

}  // namespace NetTest
