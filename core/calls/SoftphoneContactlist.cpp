/*
 * Turns contact XML into a list sorted by name and derives phone-book keys and texts from that
 * list. Input bytes are converted to UTF-8, measured for nesting, parsed with TinyXML on a
 * separate thread and collected into entries; the loaders assign entries_ only once all of this
 * has succeeded. The phone-book methods compute their keys afresh from entries_ at each call, so a
 * key found in one list may belong to another contact after the next load.
 */
#include "core/calls/SoftphoneContactlist.h"

#include "core/app/MyException.h"
#include "core/calls/HWPhoneInterface.h"

#include <QDir>
#include <QSet>
#include <QFile>
#include <QSaveFile>
#include <QTextCodec>

#include <pthread.h>
#include <tinyxml.h>

#include <algorithm>
#include <exception>
#include <string>

namespace {

// Reads only the first child of the first element with this tag. A missing element, an empty one,
// or one that starts with a comment or a nested element gives an empty string; "ab<!--x-->cd"
// gives "ab".
QString TextOf(const TiXmlElement* parent, const char* tag) {
    const TiXmlElement* e = parent->FirstChildElement(tag);
    if (!e) return QString();
    const TiXmlNode* first = e->FirstChild();
    const TiXmlText* text = first ? first->ToText() : nullptr;
    return text ? QString::fromUtf8(text->Value()) : QString();
}

// Visits contacts directly inside the groups of the first list_contact; a group nested in another
// group is not entered. A wrong or missing root or a missing list_contact raises, while a list
// without groups is valid and gives no entries.
std::vector<ContactEntry> Collect(const TiXmlDocument& document) {
    const TiXmlElement* root = document.RootElement();
    if (!root) throw MyException("Contactlist parse error: could not find document root node");
    if (std::string(root->Value()) != "softphone")
        throw MyException("Contactlist parse error: root node has incorrect tag");
    const TiXmlElement* list = root->FirstChildElement("list_contact");
    if (!list) throw MyException("Contactlist parse error: could not find contactlist node");

    std::vector<ContactEntry> entries;
    for (const TiXmlElement* group = list->FirstChildElement("group"); group;
         group = group->NextSiblingElement("group")) {
        for (const TiXmlElement* contact = group->FirstChildElement("contact"); contact;
             contact = contact->NextSiblingElement("contact")) {
            ContactEntry entry;
            entry.name = TextOf(contact, "name");
            // A contact without a name is dropped even when it has numbers, because the name is
            // what its phone-book key is made from.
            if (entry.name.isEmpty()) continue;
            entry.username = TextOf(contact, "username");
            entry.home_phone = TextOf(contact, "home_phone");
            entry.cellular = TextOf(contact, "cellular");
            entry.business_phone = TextOf(contact, "business_phone");
            entries.push_back(std::move(entry));
        }
    }
    // Stable, so contacts with the same name keep their document order. That order decides which
    // of them gets the plain key and which gets "~2" in PhonebookKeys.
    std::stable_sort(entries.begin(), entries.end(), [](const ContactEntry& a, const ContactEntry& b) {
        return QString::compare(a.name, b.name, Qt::CaseInsensitive) < 0;
    });
    return entries;
}

// The parser descends once per nested element, walks up to the document
// from every element it starts and frees its tree recursively: deep nesting
// costs stack and quadratic time. NestingDepth follows the parser's own
// grammar without descending, reusing its readers for everything but
// elements, and gives the depth the parser would reach.
struct XmlReader : TiXmlBase {
    using TiXmlBase::IsAlpha;
    using TiXmlBase::ReadName;
    using TiXmlBase::SkipWhiteSpace;
    using TiXmlBase::StringEqual;
};

constexpr TiXmlEncoding kUtf8 = TIXML_ENCODING_UTF8;

enum class XmlNodeKind { Declaration, Comment, CData, Unknown, Element };

// The order of the tests matters: "<!" is also the start of a comment and of a CDATA section, so
// it is tried after both. Only the declaration is matched without regard to case.
XmlNodeKind Identify(const char* p) {
    if (XmlReader::StringEqual(p, "<?xml", true, kUtf8)) return XmlNodeKind::Declaration;
    if (XmlReader::StringEqual(p, "<!--", false, kUtf8)) return XmlNodeKind::Comment;
    if (XmlReader::StringEqual(p, "<![CDATA[", false, kUtf8)) return XmlNodeKind::CData;
    if (XmlReader::StringEqual(p, "<!", false, kUtf8)) return XmlNodeKind::Unknown;
    // At the end of the text p[1] is the terminating zero, which gives Unknown, as does "<5" or a
    // stray "</".
    const unsigned char next = static_cast<unsigned char>(p[1]);
    if (next && (XmlReader::IsAlpha(next, kUtf8) || next == '_')) return XmlNodeKind::Element;
    return XmlNodeKind::Unknown;
}

// Reads a node that holds no elements; null where the parser stops.
const char* SkipLeaf(XmlNodeKind kind, const char* p) {
    // TinyXML's own node classes find the end of the node, so this scan and the real parse agree
    // on where the next one starts; the node itself is discarded. Elements do not arrive here,
    // since both callers branch on them first.
    switch (kind) {
        case XmlNodeKind::Declaration: { TiXmlDeclaration n; return n.Parse(p, nullptr, kUtf8); }
        case XmlNodeKind::Comment: { TiXmlComment n; return n.Parse(p, nullptr, kUtf8); }
        case XmlNodeKind::CData: { TiXmlText n(""); n.SetCDATA(true); return n.Parse(p, nullptr, kUtf8); }
        default: { TiXmlUnknown n; return n.Parse(p, nullptr, kUtf8); }
    }
}

// One element and everything in it, from its '<'; null where the parser
// stops. Tracks the deepest nesting in *deepest.
const char* SkipElement(const char* p, size_t* deepest) {
    // This stack of expected end tags replaces recursion, and its size is the current depth. For
    // "<a><b/><c><d>x</d></c></a>" it grows to 1 at a, stays there for b, and reaches 2 at c and 3
    // at d, so *deepest becomes 3.
    std::vector<std::string> endTags;
    for (;;) {
        // A start tag.
        p = XmlReader::SkipWhiteSpace(p, kUtf8);
        if (!p || *p != '<') return nullptr;
        std::string name;
        p = XmlReader::ReadName(XmlReader::SkipWhiteSpace(p + 1, kUtf8), &name, kUtf8);
        if (!p || !*p) return nullptr;
        bool content = false;
        for (;;) {
            p = XmlReader::SkipWhiteSpace(p, kUtf8);
            if (!p || !*p) return nullptr;
            if (*p == '/') {
                // A slash inside a start tag is accepted only as part of "/>".
                if (p[1] != '>') return nullptr;
                p += 2;
                break;
            }
            if (*p == '>') {
                ++p;
                content = true;
                break;
            }
            TiXmlAttribute attribute;
            p = attribute.Parse(p, nullptr, kUtf8);
            if (!p || !*p) return nullptr;
        }
        // A self-closing element has no content and pushes nothing, so scanning goes on in the
        // content of its parent, or ends if it has none.
        if (content) {
            endTags.push_back("</" + name);
            *deepest = std::max(*deepest, endTags.size());
        }
        // The content of the innermost open element, up to a child element
        // (next round) or its end tag.
        bool child = false;
        // One round handles content up to an end tag. After a pop the next round continues with
        // the parent's content, so a run such as "</d></c></a>" is closed without leaving this
        // loop.
        while (!endTags.empty() && !child) {
            p = XmlReader::SkipWhiteSpace(p, kUtf8);
            while (p && *p) {
                if (*p != '<') {
                    TiXmlText text("");
                    p = text.Parse(p, nullptr, kUtf8);
                } else if (XmlReader::StringEqual(p, "</", false, kUtf8)) {
                    break;
                } else {
                    const XmlNodeKind kind = Identify(p);
                    if (kind == XmlNodeKind::Element) {
                        child = true;
                        break;
                    }
                    p = SkipLeaf(kind, p);
                }
                if (p) p = XmlReader::SkipWhiteSpace(p, kUtf8);
            }
            if (child) break;
            // This is a prefix comparison: "</a" also matches the start of "</ab>". The check for
            // '>' below rejects that case, while still allowing spaces as in "</a >".
            if (!p || !*p || !XmlReader::StringEqual(p, endTags.back().c_str(), false, kUtf8)) return nullptr;
            p = XmlReader::SkipWhiteSpace(p + endTags.back().size(), kUtf8);
            if (!p || *p != '>') return nullptr;
            ++p;
            endTags.pop_back();
        }
        if (endTags.empty() && !child) return p;
    }
}

// All top-level nodes share one maximum. The scan ends at the end of the text, at a node that
// cannot be read or at anything that is not a '<', and returns the depth seen so far.
size_t NestingDepth(const char* p) {
    size_t deepest = 0;
    p = XmlReader::SkipWhiteSpace(p, kUtf8);
    while (p && *p == '<') {
        const XmlNodeKind kind = Identify(p);
        p = kind == XmlNodeKind::Element ? SkipElement(p, &deepest) : SkipLeaf(kind, p);
        if (p) p = XmlReader::SkipWhiteSpace(p, kUtf8);
    }
    return deepest;
}

// The parse runs on a thread whose stack has room for as many levels as the
// text has '<', should the depth check above ever fall short.
struct ParseJob {
    // Borrowed from the caller, who must keep the buffer alive until the thread has been joined.
    const char* text = nullptr;
    bool parseError = false;
    int errorRow = 0;
    std::string errorDesc;
    std::vector<ContactEntry> entries;
    // Holds an exception from the worker, such as the MyException that Collect raises for a wrong
    // root, to be raised again in the calling thread.
    std::exception_ptr failure;
};

// An exception must not leave a thread's start function, so everything is caught and stored in the
// job. The document is local to the try block, which means its recursive freeing also takes place
// on this thread's enlarged stack.
void* RunParse(void* arg) {
    ParseJob* job = static_cast<ParseJob*>(arg);
    try {
        TiXmlDocument document;
        document.Parse(job->text, nullptr, TIXML_ENCODING_UTF8);
        if (document.Error()) {
            job->parseError = true;
            job->errorRow = document.ErrorRow();
            job->errorDesc = document.ErrorDesc() ? document.ErrorDesc() : "";
        } else {
            job->entries = Collect(document);
        }
    } catch (...) {
        job->failure = std::current_exception();
    }
    return nullptr;
}

constexpr size_t kStackBase = 256 * 1024;
constexpr size_t kStackPerLevel = 1024;  // measured: about 250 bytes

// Whether the text's XML declaration names an encoding other than UTF-8.
bool DeclaresOtherEncoding(const QByteArray& bytes) {
    // The declaration counts only at the very first byte. Without a closing "?>" the searched part
    // is empty and the answer is false.
    if (!bytes.startsWith("<?xml")) return false;
    const int end = bytes.indexOf("?>");
    const QByteArray decl = bytes.left(end < 0 ? 0 : end);
    const int at = decl.indexOf("encoding");
    if (at < 0) return false;
    int i = at + 8;
    while (i < decl.size() && (decl[i] == ' ' || decl[i] == '=' || decl[i] == '\t')) ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\'')) return false;
    const int close = decl.indexOf(decl[i], i + 1);
    // For <?xml version="1.0" encoding="ISO-8859-1"?> the quotes are at 29 and 40, so ten
    // characters from 30 are taken and "iso-8859-1" gives true.
    const QByteArray name = decl.mid(i + 1, close < 0 ? -1 : close - i - 1).toLower();
    return name != "utf-8" && name != "utf8";
}

// The document's text as UTF-8 for the parser. It is taken as Latin-1 when
// it is not valid UTF-8, or when its declaration names another encoding and
// its UTF-8 reading has no character beyond Latin-1 (a page's text with
// wider characters is kept as UTF-8 whatever it declares).
QByteArray AsUtf8(const QByteArray& bytes) {
    QTextCodec::ConverterState state;
    // 106 is the registered MIB number of UTF-8. The state counts malformed bytes in invalidChars
    // and a sequence cut off at the end in remainingChars; either one rules out UTF-8.
    const QString utf8 = QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    bool latin1 = state.invalidChars > 0 || state.remainingChars > 0;
    if (!latin1 && DeclaresOtherEncoding(bytes)) {
        latin1 = true;
        // This undoes PageBytes: a page declared as Latin-1 with the text "Ã©" is stored as the
        // bytes C3 A9, which are also valid UTF-8 for "é". Only the declaration tells that two
        // characters were meant.
        for (QChar c : utf8) latin1 = latin1 && c.unicode() <= 0xFF;
    }
    return latin1 ? QString::fromLatin1(bytes).toUtf8() : bytes;
}

// A page's text as the bytes that are parsed and stored: Latin-1 when its
// declaration says so and it fits, otherwise UTF-8.
QByteArray PageBytes(const QString& xml) {
    // The declaration, including its "?>", has to lie within the first 200 characters to be
    // noticed.
    if (DeclaresOtherEncoding(xml.left(200).toLatin1())) {
        bool fits = true;
        for (QChar c : xml) fits = fits && c.unicode() <= 0xFF;
        if (fits) return xml.toLatin1();
    }
    return xml.toUtf8();
}

// Parses a document; a parse error gives false with the parser's line and text.
bool ParseXml(const QByteArray& bytes, std::vector<ContactEntry>& entries, int& errorRow,
              std::string& errorDesc) {
    const QByteArray text = AsUtf8(bytes);
    // Checked before a thread or a tree exists: depth 64 passes and 65 is refused. Row 0 means
    // that the error has no line in the text.
    if (NestingDepth(text.constData()) > SoftphoneContactlist::kMaxNestingDepth) {
        errorRow = 0;
        errorDesc = "Document nested too deeply";
        return false;
    }
    ParseJob job;
    job.text = text.constData();
    // Counting each '<' overestimates the depth, as end tags and siblings count too. A text with
    // 10,000 of them asks for 262,144 + 10,240,000 bytes of stack.
    const size_t levels = static_cast<size_t>(text.count('<'));
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kStackBase + levels * kStackPerLevel);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, RunParse, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        errorRow = 0;
        errorDesc = "Not enough memory to parse the document";
        return false;
    }
    // The job and the text live in this function's frame, so it must not return while the thread
    // runs. The join also makes the job's fields readable without a lock.
    pthread_join(thread, nullptr);
    // Errors about the document's structure pass through here with their own message;
    // ParseFromString and ParseFromFile do not rephrase them.
    if (job.failure) std::rethrow_exception(job.failure);
    if (job.parseError) {
        errorRow = job.errorRow;
        errorDesc = job.errorDesc;
        return false;
    }
    entries = std::move(job.entries);
    return true;
}

std::vector<ContactEntry> ParseFromString(const QByteArray& xml) {
    std::vector<ContactEntry> entries;
    int row = 0;
    // Preset for the size test, which skips ParseXml when it fails; otherwise ParseXml replaces
    // the text on each failure it reports by returning false.
    std::string desc = "Document too large";
    if (xml.size() > SoftphoneContactlist::kMaxXmlBytes || !ParseXml(xml, entries, row, desc)) {
        throw MyException(
            QString::asprintf("SoftphoneContactlist::LoadFromString: Error parsing XML string. Error at "
                              "line: %d, Error message from parser:\n\t%s",
                              row, desc.c_str()));
    }
    return entries;
}

std::vector<ContactEntry> ParseFromFile(const QString& path) {
    const QString error = QStringLiteral("SoftphoneContactlist::LoadFromFile: Error loading xml file ") + path;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) throw MyException(error);
    const qint64 size = file.size();
    if (size > SoftphoneContactlist::kMaxXmlBytes) throw MyException(error);
    // Asks for one byte more than the limit, so a file that has grown since size() was read is
    // still noticed as too large.
    const QByteArray bytes = file.read(SoftphoneContactlist::kMaxXmlBytes + 1);
    if (bytes.size() > SoftphoneContactlist::kMaxXmlBytes || file.error() != QFileDevice::NoError)
        throw MyException(error);
    std::vector<ContactEntry> entries;
    int row = 0;
    std::string desc;
    if (!ParseXml(bytes, entries, row, desc)) throw MyException(error);
    return entries;
}

QString PhonebookKey(const QString& name) {
    return name.left(SoftphoneContactlist::kPhonebookKeyLength);
}

}  // namespace

SoftphoneContactlist::SoftphoneContactlist(QObject* parent) : QObject(parent) {}

void SoftphoneContactlist::LoadFromString(const QByteArray& xml) {
    entries_ = ParseFromString(xml);
}

void SoftphoneContactlist::LoadFromString(const QString& xml) {
    entries_ = ParseFromString(PageBytes(xml));
}

void SoftphoneContactlist::LoadFromFile(const QString& path) {
    entries_ = ParseFromFile(path);
}

// The tree is already built, so no conversion, size or depth check applies, and Collect runs on
// the caller's thread.
void SoftphoneContactlist::ParseDocument(const TiXmlDocument& document) {
    entries_ = Collect(document);
}

QString SoftphoneContactlist::FilePath(const QString& profileDir) {
    return QDir(profileDir).filePath(QString::fromLatin1(kFileName));
}

void SoftphoneContactlist::SetFromPage(const QString& xml, const QString& profileDir) {
    const QByteArray bytes = PageBytes(xml);
    // Parsing comes first, so a text that cannot be read never replaces a good file on disk.
    std::vector<ContactEntry> entries = ParseFromString(bytes);

    const QFileDevice::Permissions ownerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
    const QString path = FilePath(profileDir);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw MyException("SoftphoneContactlist::SetFromPage: Cannot open local contactlist file for "
                          "writing, contactlist not written");
    // Set while the temporary file is still empty, before any contact is written to it.
    file.setPermissions(ownerOnly);
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        file.cancelWriting();
        throw MyException("SoftphoneContactlist::SetFromPage: Cannot write contactlist to local file");
    }
    QFile::setPermissions(path, ownerOnly);
    // Last step: once the commit has succeeded nothing more can raise, so list and file change
    // together.
    entries_ = std::move(entries);
}

void SoftphoneContactlist::LoadLocal(const QString& profileDir) {
    LoadFromFile(FilePath(profileDir));
}

// The result runs parallel to entries_, one key for each index, which the lookups below rely on.
// "Reception Building A" and "Reception Building B" both cut to "Reception Buildin"; the second
// becomes "Reception Build~2".
std::vector<QString> SoftphoneContactlist::PhonebookKeys() const {
    std::vector<QString> keys;
    keys.reserve(entries_.size());
    QSet<QString> taken;
    for (const ContactEntry& c : entries_) {
        QString key = PhonebookKey(c.name);
        for (int n = 2; taken.contains(key); ++n) {
            const QString suffix = QLatin1Char('~') + QString::number(n);
            // The name is cut further as the suffix grows, to 15 characters for "~2" and 14 for
            // "~10", so the key stays within 17.
            key = c.name.left(kPhonebookKeyLength - suffix.size()) + suffix;
        }
        taken.insert(key);
        keys.push_back(key);
    }
    return keys;
}

namespace {

struct NumberTag {
    QString ContactEntry::*number;
    const char* tag;
};
// The order is also the order of preference when a number or an untagged key is looked up. The
// letters must match the switch in GetNumberForEntry.
constexpr NumberTag kNumberTags[] = {{&ContactEntry::username, "<I>"},
                                     {&ContactEntry::home_phone, "<H>"},
                                     {&ContactEntry::cellular, "<M>"},
                                     {&ContactEntry::business_phone, "<B>"}};

}  // namespace

QStringList SoftphoneContactlist::PhonebookEntries() const {
    const std::vector<QString> keys = PhonebookKeys();
    QStringList out;
    for (size_t i = 0; i < entries_.size(); ++i)
        for (const NumberTag& t : kNumberTags)
            if (!(entries_[i].*t.number).isEmpty()) out << keys[i] + QLatin1String(t.tag);
    return out;
}

QString SoftphoneContactlist::PhonebookTextForNumber(const QString& number) const {
    // Without this, an empty number would match the first contact that has any field empty.
    if (number.isEmpty()) return QString();
    // Numbers are compared as exact strings: "030 123" does not find "030123". The keys are built
    // only after a match.
    for (size_t i = 0; i < entries_.size(); ++i)
        for (const NumberTag& t : kNumberTags)
            if (entries_[i].*t.number == number) return PhonebookKeys()[i] + QLatin1String(t.tag);
    return QString();
}

bool SoftphoneContactlist::UpdatePhonebook(HWPhoneInterface* phone) const {
    return phone ? phone->UploadPhonebook(PhonebookEntries()) : false;
}

QString SoftphoneContactlist::GetNumberForEntry(const QString& entry) const {
    const int n = entry.size();
    // Only the shape of the last three characters counts. "Anna<M>" has n = 7, giving the key
    // "Anna" and the letter M, hence the cellular number.
    const bool tagged = n >= 3 && entry.at(n - 3) == QLatin1Char('<') && entry.at(n - 2).isLetter() &&
                        entry.at(n - 1) == QLatin1Char('>');
    const QString key = tagged ? entry.left(n - 3) : entry;
    const std::vector<QString> keys = PhonebookKeys();
    const auto at = std::find(keys.begin(), keys.end(), key);
    if (at == keys.end()) return QString();
    const ContactEntry& found = entries_[static_cast<size_t>(at - keys.begin())];
    // A tagged text gives exactly the field it names, even when that is empty; there is no
    // fallback to another number.
    if (tagged) {
        switch (entry.at(n - 2).unicode()) {
            case 'I': return found.username;
            case 'H': return found.home_phone;
            case 'M': return found.cellular;
            case 'B': return found.business_phone;
            default: return QString();
        }
    }
    // An untagged key gives the contact's first non-empty number in table order, starting with the
    // user name.
    for (const NumberTag& t : kNumberTags)
        if (!(found.*t.number).isEmpty()) return found.*t.number;
    return QString();
}
