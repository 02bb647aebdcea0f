// The softphone's application object.
#pragma once

#include <cstdarg>

class SoftphoneApp {
public:
    // The engine's log callback: engine messages go to the log on the engine
    // channel, without an added line end.
    static void OnVoipLogMessage(unsigned level, const char* format, va_list args);
};

// The one application object; null outside the softphone mode's event loop.
extern SoftphoneApp* gApp;
