// The user's contacts: parsed from the XML the main page hands over, sorted by
// name without regard to case, and kept as "contactlist.xml" in the profile
// directory so they are there at the next start before the page fetches them.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>

#include <vector>

class HWPhoneInterface;
class TiXmlDocument;

struct ContactEntry {
    QString name;  // never empty in the list
    QString username;
    QString home_phone;
    QString cellular;
    QString business_phone;
};

// The XML: <softphone><list_contact><group><contact><name>... with the
// elements name, username, home_phone, cellular and business_phone.
//
// Every loading operation either replaces the whole list or, when it raises
// MyException, leaves the list as it was.
class SoftphoneContactlist : public QObject {
public:
    static constexpr const char* kFileName = "contactlist.xml";
    // Larger texts are refused before parsing; a real list is far smaller.
    static constexpr int kMaxXmlBytes = 4 * 1024 * 1024;
    // So are texts nested deeper than this (a list needs five levels).
    static constexpr size_t kMaxNestingDepth = 64;
    // Phone-book keys are the name cut to this many characters, plus "<X>".
    static constexpr int kPhonebookKeyLength = 17;

    explicit SoftphoneContactlist(QObject* parent = nullptr);

    // The text as 8-bit bytes: UTF-8, or Latin-1 when the text is not valid
    // UTF-8, or when it declares another encoding and has no character
    // beyond Latin-1 read as UTF-8.
    void LoadFromString(const QByteArray& xml);
    // A page's text: stored and parsed as Latin-1 when its declaration says
    // so and every character fits, else as UTF-8.
    void LoadFromString(const QString& xml);
    void LoadFromFile(const QString& path);
    // A document parsed as UTF-8 (as LoadFromString parses).
    void ParseDocument(const TiXmlDocument& document);
    void Clear() { entries_.clear(); }

    // The page's list: parses it and writes its bytes to "contactlist.xml" in
    // the profile directory (through a temporary file, mode 0600). Raises when
    // either fails; then neither the list nor the file has changed.
    void SetFromPage(const QString& xml, const QString& profileDir);
    // Loads "contactlist.xml" from the profile directory (LoadFromFile).
    void LoadLocal(const QString& profileDir);
    static QString FilePath(const QString& profileDir);

    // The phone-book texts: per contact, the key followed by "<I>", "<H>",
    // "<M>" and "<B>" for its non-empty user name and numbers.
    QStringList PhonebookEntries() const;
    // The number a phone-book text stands for, or empty.
    QString GetNumberForEntry(const QString& entry) const;
    // The phone-book text of the first contact number equal to a number (user
    // name, home, cellular, business per contact), or empty.
    QString PhonebookTextForNumber(const QString& number) const;
    // Hands the phone book to the hardware phone; its result, false without one.
    bool UpdatePhonebook(HWPhoneInterface* phone) const;
    // Each contact's key: the name cut to 17 characters. A key already taken
    // by an earlier contact ends in "~2", "~3", ... instead, so that no two
    // contacts share one and an entry always dials its own contact.
    std::vector<QString> PhonebookKeys() const;

    const std::vector<ContactEntry>& Entries() const { return entries_; }

private:
    std::vector<ContactEntry> entries_;
};
