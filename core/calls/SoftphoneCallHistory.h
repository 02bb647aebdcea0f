// A short list of calls, newest first, kept in a file of the profile directory.
#pragma once

#include <QDateTime>
#include <QString>

#include <vector>

struct CallHistoryEntry {
    QString number;
    QString name;    // may be empty
    QDateTime date;  // local time
};

// File: one line per entry, newest first, "number|name|dd-MM-yyyy hh:mm:ss",
// as UTF-16LE code units without a byte order mark; lines end with LF, and a
// CR before the LF is accepted on reading.
class SoftphoneCallHistory {
public:
    static constexpr const char* kOutgoingFileName = "outgoingHistory.lst";
    static constexpr const char* kIncomingFileName = "incomingHistory.lst";
    static constexpr const char* kDateFormat = "dd-MM-yyyy hh:mm:ss";
    // Larger files are refused by Load: with the usual limit a file stays at
    // a few kilobytes.
    static constexpr qint64 kMaxFileBytes = 4 * 1024 * 1024;

    explicit SoftphoneCallHistory(const QString& path = QString(), int limit = 10,
                                  bool load = true);
    // Saves the list when a file is set.
    ~SoftphoneCallHistory();
    SoftphoneCallHistory(const SoftphoneCallHistory&) = delete;
    SoftphoneCallHistory& operator=(const SoftphoneCallHistory&) = delete;

    // An empty path detaches the list from any file (nothing is saved then).
    void SetFile(const QString& path, bool load);
    const QString& File() const { return path_; }
    // The file's path in a profile directory, e.g. PathIn(dir, kOutgoingFileName).
    static QString PathIn(const QString& profileDir, const char* fileName);

    // Folds a repeat of the newest entry (same number and name) into it;
    // otherwise drops the oldest entry at the limit and puts the new one first.
    void Add(const CallHistoryEntry& entry);
    void Clear() { entries_.clear(); }
    // Writes the whole file through a temporary file, mode 0600.
    bool Save();
    // Replaces the list with the file's entries; false (and an empty list)
    // when the file is missing, empty, too large or unreadable.
    bool Load();

    const std::vector<CallHistoryEntry>& Entries() const { return entries_; }
    int Limit() const { return limit_; }

    // The file's bytes for a list, and the list for a file's bytes (at most
    // limit entries). Parse never fails: bad lines are skipped.
    static QByteArray Serialize(const std::vector<CallHistoryEntry>& entries);
    static std::vector<CallHistoryEntry> Parse(const QByteArray& bytes, int limit);

private:
    QString path_;
    int limit_;
    std::vector<CallHistoryEntry> entries_;  // [0] the newest
};
