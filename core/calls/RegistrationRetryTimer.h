// Re-registers some ticks after a failed registration, one attempt at a time.
#pragma once

#include <functional>

class RegistrationRetryTimer {
public:
    // reRegister runs the re-registration (the application's ReRegister).
    explicit RegistrationRetryTimer(std::function<void()> reRegister = nullptr);
    void SetReRegister(std::function<void()> reRegister) { mReRegister = std::move(reRegister); }

    void Reset();
    void Arm(int delaySeconds, int retries);
    void ArmIfIdle(int delaySeconds, int retries);
    // One application tick; true when it started a re-registration.
    bool Tick();

    bool armed = false;
    int retries = -1;
    int countdown = -1;
    int firstWait = -1;
    bool waiting = true;

private:
    std::function<void()> mReRegister;
};
