// The log lines of chat's connects and reconnects. While chat keeps failing
// the same way, the reconnect's lines are written once, then at most once per
// interval, with the number of tries in between; a try that fails otherwise,
// or gets through, is written at once. So a retry every few seconds does not
// push the useful lines out of the size-limited log.
#pragma once

#include "core/services/Logger.h"

#include <QtGlobal>

#include <functional>
#include <string>
#include <vector>

class ChatRetryLog {
public:
    struct Line {
        LogCode code;
        std::string text;
    };
    using Clock = std::function<qint64()>;  // milliseconds, never going back
    static constexpr qint64 kIntervalMs = 60000;

    ChatRetryLog();
    // For tests: another clock and interval.
    void SetClock(Clock clock, qint64 intervalMs = kIntervalMs);

    // A connect begins with its line; a first connect (not a reconnect)
    // starts a new run and is always written.
    void Starting(bool reconnect, const Line& line);
    // The try failed; its lines say how (the same lines: the same failure).
    void Failed(const std::vector<Line>& lines);
    // The run is over (chat online, logged out): what was held back is told.
    void Ended();

    // Tries of the current run not written since the last written one.
    int Skipped() const { return skipped_; }

private:
    void Write(const Line& line);
    void WriteSkipped();

    Clock clock_;
    qint64 intervalMs_ = kIntervalMs;
    std::string failure_;     // how the run's last written try failed; empty: no run
    qint64 writtenAt_ = 0;    // when that was written
    int skipped_ = 0;
    bool startHeld_ = false;  // this try's first line is held back
    bool startWritten_ = false;
    Line start_{};
};
