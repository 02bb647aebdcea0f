/*
 * Holds the global application pointer and forwards engine messages to the logger.
 */
#include "core/app/SoftphoneApp.h"

#include "core/services/Logger.h"

SoftphoneApp* gApp = nullptr;

void SoftphoneApp::OnVoipLogMessage(unsigned level, const char* format, va_list args) {
    LoggerLogEngineMessage(level, format, args);
}
