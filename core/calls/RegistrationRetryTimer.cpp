/*
 * Counts application ticks down to a re-registration. After each attempt it pauses until ArmIfIdle
 * clears the waiting flag, keeping the retries left, or Arm starts afresh.
 */
#include "core/calls/RegistrationRetryTimer.h"

#include "core/services/Logger.h"

RegistrationRetryTimer::RegistrationRetryTimer(std::function<void()> reRegister)
    : mReRegister(std::move(reRegister)) {
    Reset();
}

void RegistrationRetryTimer::Reset() {
    armed = false;
    waiting = true;
    retries = -1;
    countdown = -1;
    firstWait = -1;
}

void RegistrationRetryTimer::Arm(int delaySeconds, int retryCount) {
    countdown = 30;
    retries = retryCount;
    // A delay of 60 gives a firstWait of 90; with the countdown of 30, 120 ticks pass and the next
    // one makes the attempt. A delay of 15 or less leaves only the countdown.
    const int wait = 2 * delaySeconds - 30;
    firstWait = wait > 0 ? wait : -1;
    armed = true;
    waiting = false;
}

void RegistrationRetryTimer::ArmIfIdle(int delaySeconds, int retryCount) {
    if (!armed) {
        Arm(delaySeconds, retryCount);
    } else {
        waiting = false;
    }
}

bool RegistrationRetryTimer::Tick() {
    if (!armed || waiting || retries < 0) return false;
    if (firstWait > 0) {
        if (firstWait-- == 1) firstWait = -1;
        return false;
    }
    if (countdown > 0) {
        --countdown;
        return false;
    }
    Logger::Instance().Log(MakeLogCode(LogLevelInfo, LogChannelApp), "Retrying previously failed registration");
    if (mReRegister) mReRegister();
    // A count of 0 still allows one attempt.
    --retries;
    countdown = retries < 0 ? -1 : 30;
    waiting = true;
    return true;
}
