/*
 * Keeps a list of calls, newest first and limited in length, and stores it as UTF-16 little-endian
 * text with one number|name|date line per call. Add and Parse both go through AddTo, so the limit
 * and the merging of repeats hold for loaded entries too. Once a path is set, the destructor saves
 * the list.
 */
#include "core/calls/SoftphoneCallHistory.h"

#include <QDir>
#include <QFile>
#include <QFileDevice>
#include <QSaveFile>
#include <QStringList>
#include <QtEndian>

namespace {

void AddTo(std::vector<CallHistoryEntry>& entries, int limit, const CallHistoryEntry& entry) {
    // Only the newest entry is compared: calling the same number and name twice in a row updates
    // the date, while a call to someone else in between makes a new entry.
    if (!entries.empty() && entries.front().number == entry.number &&
        entries.front().name == entry.name) {
        entries.front().date = entry.date;
        return;
    }
    while (!entries.empty() && static_cast<int>(entries.size()) >= limit) entries.pop_back();
    entries.insert(entries.begin(), entry);
}

// A field that held a line break would split its entry and let the rest read
// as a line of its own (a caller's name arrives from the far end).
QString OneLine(const QString& field) {
    QString s = field;
    s.replace(QLatin1Char('\r'), QLatin1Char(' '));
    s.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return s;
}

const QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;

}  // namespace

SoftphoneCallHistory::SoftphoneCallHistory(const QString& path, int limit, bool load)
    : limit_(limit) {
    if (!path.isEmpty()) SetFile(path, load);
}

SoftphoneCallHistory::~SoftphoneCallHistory() {
    if (!path_.isEmpty()) Save();
}

// Without load the entries in memory stay as they are, and the next Save replaces the file's
// contents with them.
void SoftphoneCallHistory::SetFile(const QString& path, bool load) {
    path_ = path;
    if (load) Load();
}

QString SoftphoneCallHistory::PathIn(const QString& profileDir, const char* fileName) {
    return QDir(profileDir).filePath(QString::fromLatin1(fileName));
}

void SoftphoneCallHistory::Add(const CallHistoryEntry& entry) {
    AddTo(entries_, limit_, entry);
}

QByteArray SoftphoneCallHistory::Serialize(const std::vector<CallHistoryEntry>& entries) {
    QString text;
    for (const CallHistoryEntry& e : entries) {
        text += OneLine(e.number);
        text += QLatin1Char('|');
        text += OneLine(e.name);
        text += QLatin1Char('|');
        text += e.date.toString(QLatin1String(kDateFormat));
        text += QLatin1Char('\n');
    }
    // Two bytes for each UTF-16 unit, low byte first: "A" becomes 41 00 in hex. No byte order mark
    // is written.
    QByteArray bytes(text.size() * 2, Qt::Uninitialized);
    for (int i = 0; i < text.size(); ++i)
        qToLittleEndian<quint16>(text.at(i).unicode(), bytes.data() + 2 * i);
    return bytes;
}

std::vector<CallHistoryEntry> SoftphoneCallHistory::Parse(const QByteArray& bytes, int limit) {
    const int units = bytes.size() / 2;  // an odd last byte is ignored
    QString text(units, Qt::Uninitialized);
    for (int i = 0; i < units; ++i)
        text[i] = QChar(qFromLittleEndian<quint16>(bytes.constData() + 2 * i));

    std::vector<CallHistoryEntry> good;
    const QLatin1String format(kDateFormat);
    for (QString line : text.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
        const QStringList parts = line.split(QLatin1Char('|'), Qt::KeepEmptyParts);
        // This also drops the empty piece after the last line break.
        if (parts.size() != 3) continue;
        const QDateTime date = QDateTime::fromString(parts[2], format);
        if (!date.isValid()) continue;
        good.push_back(CallHistoryEntry{parts[0], parts[1], date});
    }

    // Oldest first through Add, so the list ends up in file order and a file
    // longer than the limit keeps its first lines.
    std::vector<CallHistoryEntry> entries;
    for (auto it = good.rbegin(); it != good.rend(); ++it) AddTo(entries, limit, *it);
    return entries;
}

bool SoftphoneCallHistory::Save() {
    if (path_.isEmpty()) return false;
    const QByteArray bytes = Serialize(entries_);
    // Writes to a temporary file that takes the real name only on commit; a return before that
    // discards it.
    QSaveFile file(path_);
    if (!file.open(QIODevice::WriteOnly)) return false;
    // Set before the write, so the call data is not readable by other users while it is being
    // written.
    file.setPermissions(kOwnerOnly);
    // Nothing replaces the old file unless every byte was written.
    if (file.write(bytes) != bytes.size() || !file.commit()) return false;
    QFile::setPermissions(path_, kOwnerOnly);
    return true;
}

bool SoftphoneCallHistory::Load() {
    // Cleared first, so a load that fails leaves an empty list rather than the old entries.
    entries_.clear();
    if (path_.isEmpty()) return false;
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly)) return false;
    const qint64 size = file.size();
    // Checked before reading, so an oversized file is never brought into memory. An empty file
    // also counts as not loaded.
    if (size <= 0 || size > kMaxFileBytes) return false;
    const QByteArray bytes = file.read(size);
    if (bytes.size() < size) return false;
    entries_ = Parse(bytes, limit_);
    return true;
}
