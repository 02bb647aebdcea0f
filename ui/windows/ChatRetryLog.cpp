/*
 * Thins out repeated connection failures in the log. Starting either writes a try's first line or
 * holds it back, Failed compares the whole try with the last written one and then counts or writes
 * it, and Ended flushes what is pending. The two start flags carry the decision from Starting to
 * whichever of the others settles the try.
 */
#include "ui/windows/ChatRetryLog.h"

#include <QElapsedTimer>

namespace {
qint64 SteadyMs() {
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}
}  // namespace

ChatRetryLog::ChatRetryLog() : clock_(&SteadyMs) {}

void ChatRetryLog::SetClock(Clock clock, qint64 intervalMs) {
    clock_ = clock ? std::move(clock) : Clock(&SteadyMs);
    intervalMs_ = intervalMs;
}

void ChatRetryLog::Write(const Line& line) { Logger::Instance().Log(line.code, "%s", line.text.c_str()); }

void ChatRetryLog::WriteSkipped() {
    if (skipped_ > 0)
        Logger::Instance().Log(MakeLogCode(LogLevelInfo, LogChannelApp),
                               "CHAT: %d more reconnect tries since the last one logged, each failed the same way",
                               skipped_);
    skipped_ = 0;
}

void ChatRetryLog::Starting(bool reconnect, const Line& line) {
    // Ended clears failure_, so the check below cannot hold this line back.
    if (!reconnect) Ended();
    start_ = line;
    startHeld_ = startWritten_ = false;
    // With a failure written at 1000 and an interval of 60000, a reconnect at 60999 is held and
    // one at 61000 is written.
    if (!failure_.empty() && clock_() - writtenAt_ < intervalMs_) {
        // Written with the outcome if that is news, else dropped.
        startHeld_ = true;
        return;
    }
    WriteSkipped();
    Write(line);
    startWritten_ = true;
}

void ChatRetryLog::Failed(const std::vector<Line>& lines) {
    // A try is the same as the last written one when it began and ended alike
    // (the first reconnect after a failed connect is news).
    std::string failure = startHeld_ || startWritten_ ? start_.text + '\n' : std::string();
    // The line break after each text keeps "ab", "c" from matching "a", "bc".
    for (const Line& l : lines) failure += l.text + '\n';
    if (!startWritten_ && startHeld_ && failure == failure_) {
        ++skipped_;
        startHeld_ = false;
        return;
    }
    WriteSkipped();
    if (startHeld_) Write(start_);
    for (const Line& l : lines) Write(l);
    startHeld_ = startWritten_ = false;
    start_ = Line{};
    failure_ = failure;
    writtenAt_ = clock_();
}

void ChatRetryLog::Ended() {
    WriteSkipped();
    if (startHeld_) Write(start_);
    startHeld_ = startWritten_ = false;
    start_ = Line{};
    failure_.clear();
}
