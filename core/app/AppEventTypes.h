// Qt event type numbers of the application object's own events, taken from
// Qt's registry before main runs.
#pragma once

extern const int VoipEventType;     // carries one engine event to the application
extern const int StartupEventType;  // runs the start-up sequence from the event loop
