#include "core/services/Logger.h"

#include "core/app/MyException.h"

#include <QByteArray>
#include <QDateTime>

#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

const int kRotateBlock = 10240;

// Set while this thread is inside Logger::Write, so a Qt message raised there
// does not try to take the (non-recursive) mutex again.
thread_local bool tlsWriting = false;

std::atomic<bool> gSinkFailureReported{false};

// A sink failure on a thread with no handler (engine thread, Qt's hook) is
// reported once on the error stream instead of unwinding through C code.
void ReportSinkFailure(const char* what) {
    if (!gSinkFailureReported.exchange(true)) {
        fprintf(stderr, "Logger: log file failure: %s\n", what);
    }
}

}  // namespace

std::string LogSafeText(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    return LogSafeText(bytes.constData(), bytes.size());
}

// ---------------------------------------------------------------- FileLogger

FileLogger::FileLogger(const char* path, int maxSize) {
    if (path) Open(path, maxSize);
}

FileLogger::~FileLogger() { Close(); }

namespace {

// A file of its own: not a link's target, not a second name of another file,
// not a pipe or socket (whose open could wait for a reader).
bool IsOwnFile(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink == 1; }

}  // namespace

void FileLogger::Open(const char* path, int maxSize) {
    Close();
    replaced_ = false;
    // What stands at the log's name and is not a file of its own is replaced
    // by one: unlink takes the name away and never touches what it names.
    struct stat st;
    if (lstat(path, &st) == 0 && !IsOwnFile(st) && !S_ISDIR(st.st_mode) && !S_ISCHR(st.st_mode)) {
        replaced_ = unlink(path) == 0;
    }
    // An existing file is kept and appended to, a missing one created; the
    // log holds numbers and names, so it is private to the user. The open
    // follows no link, and the file is checked once open: a name swapped in
    // between is refused, never written through.
    int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0 && (fstat(fd, &st) != 0 || !(IsOwnFile(st) || S_ISCHR(st.st_mode)) ||
                    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)) {
        ::close(fd);
        fd = -1;
    }
    FILE* f = fd >= 0 ? fdopen(fd, "r+b") : nullptr;
    if (!f) {
        if (fd >= 0) ::close(fd);
        std::string msg = std::string("FileLogger::Open: Cannot open file ") + path + " for writing";
        throw MyException(msg.c_str());
    }
    fseeko(f, 0, SEEK_END);
    file_ = f;
    maxSize_ = maxSize;
    writeCounter_ = 0;
}

void FileLogger::Close() {
    if (file_) {
        Flush();
        fclose(file_);
        file_ = nullptr;
    }
}

void FileLogger::Flush() {
    if (file_) fflush(file_);
}

void FileLogger::LogString(const char* text, int length) {
    if (!file_) {
        printf("FileLogger::LogString: No log file open, cannot log\n");
        return;
    }
    if (length < 0) length = static_cast<int>(strlen(text));
    if (maxSize_ > 0) {
        ++writeCounter_;
        if (writeCounter_ > 1) {
            writeCounter_ = 0;
            CheckRotateLog();
        }
    }
    size_t written = fwrite(text, 1, static_cast<size_t>(length), file_);
    // The flush is part of the write: a full disk shows up only there.
    if (fflush(file_) != 0 || written < static_cast<size_t>(length)) {
        clearerr(file_);
        throw MyException("FileLogger:LogString: Error writing to log file");
    }
}

void FileLogger::Log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    LogV(format, args);
    va_end(args);
}

void FileLogger::LogV(const char* format, va_list args) {
    QByteArray bytes = QString::vasprintf(format, args).toUtf8();
    LogString(bytes.constData(), bytes.size());
}

bool FileLogger::CheckRotateLog() {
    if (!file_) {
        throw MyException("FileLogger::CheckRotateLog: Trying to rotate log file when no file open");
    }
    fflush(file_);
    off_t size = ftello(file_);
    if (size <= maxSize_) return false;

    off_t cut = size - maxSize_ / 2;
    if (fseeko(file_, cut, SEEK_SET) != 0 || ftello(file_) < 0) {
        throw MyException("FileLogger: Logrotate: Error seeking position of data to move");
    }

    // The kept part starts at the first line feed at or after the cut.
    char buf[kRotateBlock];
    off_t pos = cut;
    off_t start = -1;
    for (;;) {
        size_t n = fread(buf, 1, sizeof buf, file_);
        if (n == 0) {
            if (feof(file_)) break;
            throw MyException("FileLogger: Logrotate: Error reading log file");
        }
        const void* lf = memchr(buf, '\n', n);
        if (lf) {
            start = pos + (static_cast<const char*>(lf) - buf);
            break;
        }
        pos += static_cast<off_t>(n);
    }
    if (start < 0) {
        // No line boundary in the newer half (a runaway line without line
        // ends): cut at the first character boundary instead, so the log keeps
        // working rather than failing on every second line from now on.
        clearerr(file_);
        start = cut;
        for (;;) {
            if (fseeko(file_, start, SEEK_SET) != 0) break;
            int c = fgetc(file_);
            if (c == EOF || (c & 0xC0) != 0x80) break;
            ++start;
        }
    }
    clearerr(file_);
    if (fseeko(file_, start, SEEK_SET) != 0 || ftello(file_) < 0) {
        throw MyException("FileLogger: Logrotate: Error getting offset for entries to be moved");
    }

    off_t readOffset = start;
    off_t writeOffset = 0;
    for (;;) {
        fseeko(file_, readOffset, SEEK_SET);
        size_t n = fread(buf, 1, sizeof buf, file_);
        bool atEnd = feof(file_) != 0;
        if (n == 0) {
            if (atEnd) break;
            throw MyException("FileLogger: Logrotate: Error reading log file while rotating entries");
        }
        readOffset += static_cast<off_t>(n);
        fseeko(file_, writeOffset, SEEK_SET);
        size_t m = fwrite(buf, 1, n, file_);
        if (m < n) throw MyException("FileLogger: Logrotate: Write error while rotating log");
        writeOffset += static_cast<off_t>(m);
        if (atEnd) break;
    }
    fflush(file_);
    if (ftruncate(fileno(file_), writeOffset) != 0) {
        throw MyException("FileLogger: Logrotate: Write error while rotating log");
    }
    clearerr(file_);
    fseeko(file_, 0, SEEK_END);
    return true;
}

void FileLogger::Clear() {
    if (!file_) throw MyException("FileLogger::Clear: No log file open");
    fflush(file_);
    if (fseeko(file_, 0, SEEK_SET) != 0) {
        throw MyException("FileLogger::Clear: Error seeking to beginning of file");
    }
    if (ftruncate(fileno(file_), 0) != 0) {
        throw MyException("FileLogger::Clear: Error setting file size to zero");
    }
}

// -------------------------------------------------------------------- Logger

Logger& Logger::Instance() {
    // Never destroyed: threads that log while the process exits must not meet
    // a dead object. The file is closed by ShutDown at exit instead.
    static Logger* instance = [] {
        Logger* l = new Logger();
        atexit([] { Logger::Instance().ShutDown(); });
        return l;
    }();
    return *instance;
}

Logger::Logger() : backEnd_(new FileLogger()) {
    for (auto& t : thresholds_) t = 0;
    SetLevel(LogChannelApp, 255);
    SetLevel(LogChannelQt, 255);
}

void Logger::ShutDown() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (qtHandlerInstalled_) {
        qInstallMessageHandler(nullptr);
        qtHandlerInstalled_ = false;
    }
    delete backEnd_;
    backEnd_ = new FileLogger();
}

void Logger::SetLevel(unsigned char channel, unsigned char level) {
    thresholds_[channel].store(level == 255 ? 255 : static_cast<unsigned char>(level + 1),
                               std::memory_order_relaxed);
}

void Logger::SetLevels(unsigned char first, unsigned char last, unsigned char level) {
    for (int ch = first; ch <= last; ++ch) SetLevel(static_cast<unsigned char>(ch), level);
}

void Logger::Log(LogCode code, const char* format, ...) {
    if (!Passes(code)) return;
    va_list args;
    va_start(args, format);
    try {
        LogV(code, format, args);
    } catch (...) {
        va_end(args);
        throw;
    }
    va_end(args);
}

void Logger::LogV(LogCode code, const char* format, va_list args) {
    if (!Passes(code)) return;
    Write(QString::vasprintf(format, args), code >> 16);
}

void Logger::Write(const QString& line, uint32_t flags) {
    QString text = line;
    if (!(flags & LogFlagNoNewline)) text += QLatin1String("\r\n");
    if (tlsWriting) {
        // Re-entered from inside a write (a Qt message raised while logging).
        fprintf(stderr, "%s", text.toLocal8Bit().constData());
        return;
    }
    tlsWriting = true;
    struct Reset {
        ~Reset() { tlsWriting = false; }
    } reset;

    std::lock_guard<std::mutex> lock(mutex_);
    QByteArray echo = text.toLatin1();
    if (!(flags & LogFlagNoBackEnd)) {
        QByteArray bytes;
        if (!(flags & LogFlagNoTimestamp)) {
            bytes = QDateTime::currentDateTime().toString(QStringLiteral("[dd-MM-yyyy hh:mm:ss] ")).toUtf8();
        }
        bytes += text.toUtf8();
        try {
            backEnd_->LogString(bytes.constData(), bytes.size());
        } catch (...) {
            fwrite(echo.constData(), 1, static_cast<size_t>(echo.size()), stdout);
            throw;
        }
    }
    fwrite(echo.constData(), 1, static_cast<size_t>(echo.size()), stdout);
}

bool Logger::Open(const char* path, int maxSize) {
    std::lock_guard<std::mutex> lock(mutex_);
    FileLogger* file = static_cast<FileLogger*>(backEnd_);
    if (file->IsOpen()) file->Close();
    file->Open(path, maxSize);
    return file->Replaced();
}

void Logger::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    backEnd_->Clear();
}

void Logger::InstallQtMessageHandler() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (backEnd_ && backEnd_->IsOpen()) {
        qInstallMessageHandler(&Logger::QtMessageHandler);
        qtHandlerInstalled_ = true;
    }
}

void Logger::QtMessageHandler(QtMsgType type, const QMessageLogContext&, const QString& message) {
    const char* format;
    uint32_t level;
    switch (type) {
        case QtDebugMsg: format = "[QT DEBUG]: %s"; level = LogLevelDebug; break;
        case QtWarningMsg: format = "[QT WARNING]: %s"; level = LogLevelWarning; break;
        case QtCriticalMsg: format = "[QT CRITICAL]: %s"; level = LogLevelError; break;
        case QtFatalMsg: format = "[QT FATAL]: %s"; level = LogLevelFatal; break;
        default: format = "[QT LOG]: %s"; level = LogLevelInfo; break;
    }
    // Qt's and the web view's messages carry page addresses and script text.
    try {
        Instance().Log(MakeLogCode(level, LogChannelQt), format, LogSafeText(message).c_str());
    } catch (const std::exception& e) {
        ReportSinkFailure(e.what());
    }
}

// Used by the engine's log callback (see SoftphoneApp::OnVoipLogMessage).
void LoggerLogEngineMessage(unsigned level, const char* format, va_list args) {
    LogCode code;
    if (level == 256) {
        code = 0x40ADC;
    } else if (level > 32) {
        code = 0x40ADE;
    } else {
        code = 0x40A80;
    }
    try {
        Logger::Instance().LogV(code, format, args);
    } catch (const std::exception& e) {
        ReportSinkFailure(e.what());
    }
}
