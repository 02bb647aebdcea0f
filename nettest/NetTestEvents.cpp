/*
 * Registers the event type used to announce a finished network test.
 */
#include "nettest/NetTestEvents.h"

namespace NetTest {

const int TestCompleteEventType = QEvent::registerEventType();

}  // namespace NetTest
