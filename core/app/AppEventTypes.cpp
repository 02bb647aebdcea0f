/*
 * Takes two distinct custom event numbers from Qt during static initialisation.
 */
#include "core/app/AppEventTypes.h"

#include <QEvent>

const int VoipEventType = QEvent::registerEventType();
const int StartupEventType = QEvent::registerEventType();
