// Process-wide logging: a front end with a threshold per channel, in front of
// a size-limited log file.
#pragma once

#include "engine/text/LogSafeText.h"

#include <mutex>
#include <QtGlobal>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

class QString;

// Level in bits 0-7, channel in bits 8-15, flags in bits 16-31.
typedef uint32_t LogCode;

enum LogLevel : uint32_t {
    LogLevelFatal = 0x20,
    LogLevelError = 0x40,
    LogLevelWarning = 0x60,
    LogLevelInfo = 0x80,
    LogLevelDebug = 0xC0,
};

enum LogChannel : uint32_t {
    LogChannelApp = 0,
    LogChannelQt = 1,
    LogChannelResource = 2,
    LogChannelJavaScript = 3,
    LogChannelFileDeletion = 4,
    LogChannelEngine = 10,
};

enum LogFlag : uint32_t {
    LogFlagNoBackEnd = 2,    // standard output only
    LogFlagNoNewline = 4,    // no "\r\n" appended
    LogFlagNoTimestamp = 8,  // the file line has no timestamp prefix
};

constexpr LogCode MakeLogCode(uint32_t level, uint32_t channel, uint32_t flags = 0) {
    return (level & 0xFF) | ((channel & 0xFF) << 8) | ((flags & 0xFFFF) << 16);
}

#define ZV_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))

// The log sink.
class ILogger {
public:
    virtual void LogString(const char* text, int length) = 0;
    virtual void Log(const char* format, ...) ZV_PRINTF(2, 3) = 0;
    virtual void LogV(const char* format, va_list args) = 0;
    virtual void Flush() = 0;
    virtual void Clear() = 0;
    virtual bool IsOpen() = 0;
    virtual ~ILogger() = default;
};

// The file sink: appends to one file and keeps it below its maximum size by
// cutting away the older half.
class FileLogger : public ILogger {
public:
    explicit FileLogger(const char* path = nullptr, int maxSize = -1);
    ~FileLogger() override;
    FileLogger(const FileLogger&) = delete;
    FileLogger& operator=(const FileLogger&) = delete;

    // Raises MyException when it cannot open a file of its own at path.
    void Open(const char* path, int maxSize);
    void Close();
    bool CheckRotateLog();
    // The last Open found a link, a second name of another file, a pipe or a
    // socket at the path and put a new file in its place.
    bool Replaced() const { return replaced_; }

    void LogString(const char* text, int length) override;
    void Log(const char* format, ...) override ZV_PRINTF(2, 3);
    void LogV(const char* format, va_list args) override;
    void Flush() override;
    void Clear() override;
    bool IsOpen() override { return file_ != nullptr; }

private:
    FILE* file_ = nullptr;
    int maxSize_ = -1;
    int writeCounter_ = 0;
    bool replaced_ = false;
};

class Logger {
public:
    static Logger& Instance();

    void Log(LogCode code, const char* format, ...) ZV_PRINTF(3, 4);
    void LogV(LogCode code, const char* format, va_list args);

    // Opens (or reopens) the log file; raises MyException when it cannot.
    // True when something that was not a file of its own stood at the path
    // and was replaced (see FileLogger::Replaced).
    bool Open(const char* path, int maxSize);
    void InstallQtMessageHandler();
    // Empties the log file under the writers' mutex.
    void Clear();

    void SetLevel(unsigned char channel, unsigned char level);
    void SetLevels(unsigned char first, unsigned char last, unsigned char level);
    unsigned char Threshold(unsigned char channel) const {
        return thresholds_[channel].load(std::memory_order_relaxed);
    }
    bool Passes(LogCode code) const {
        return (code & 0xFF) < thresholds_[(code >> 8) & 0xFF].load(std::memory_order_relaxed);
    }

    ILogger* GetBackEnd() { return backEnd_; }

    static void QtMessageHandler(QtMsgType type, const QMessageLogContext& context,
                                 const QString& message);

private:
    Logger();
    ~Logger() = delete;  // lives until the process ends; see Instance()
    void Write(const QString& text, uint32_t flags);
    void ShutDown();

    ILogger* backEnd_;
    bool qtHandlerInstalled_ = false;
    // Read without the lock on every log call; atomics keep that race-free.
    std::atomic<unsigned char> thresholds_[256];
    std::mutex mutex_;  // serialises writing, opening and the Qt handler
};

// The filter for outside text (engine/text/LogSafeText.h) for text held as a
// QString (a page's, a request's), taken as UTF-8.
std::string LogSafeText(const QString& text);

// Writes one engine log message on the engine channel with the level its
// engine level maps to; sink failures are contained here.
void LoggerLogEngineMessage(unsigned level, const char* format, va_list args);
