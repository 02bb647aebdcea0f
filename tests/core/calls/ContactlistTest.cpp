/*
 * Loads contact list XML from strings, files and page texts, and checks the resulting list, the
 * exception texts and the stored file. Small helpers build the documents from the inside out, and
 * LoadError turns a raised MyException into text that tables of cases can compare. One rule runs
 * through the tests: a failed load or write raises and leaves the earlier contacts untouched.
 * Several tests therefore load a known list first and compare its names after each failure. The
 * last test covers the shortened phonebook entries and the numbers found through them.
 */
#include "core/calls/SoftphoneContactlist.h"

#include "core/app/MyException.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

using zvtest::ReadFile;
using zvtest::TempDir;
using zvtest::WriteFile;

namespace {

// These helpers paste their argument in unescaped, so a test can place references, comments, CDATA
// or broken markup anywhere in a document.
std::string Contact(const std::string& inner) { return "<contact>" + inner + "</contact>"; }
std::string Named(const std::string& name) { return Contact("<name>" + name + "</name>"); }
// The declaration goes in front of the root element; by default there is none.
std::string Doc(const std::string& groups, const std::string& decl = "") {
    return decl + "<softphone><list_contact>" + groups + "</list_contact></softphone>";
}
std::string Group(const std::string& contacts) { return "<group name=\"g\">" + contacts + "</group>"; }

// The names in list order, so a comparison also checks the sorting.
std::vector<std::string> Names(const SoftphoneContactlist& list) {
    std::vector<std::string> out;
    for (const auto& c : list.Entries()) out.push_back(c.name.toStdString());
    return out;
}

// The exception text of a load, or "" when it loaded.
std::string LoadError(SoftphoneContactlist& list, const std::string& xml) {
    // Only MyException is turned into text; any other exception escapes and fails the test.
    try {
        list.LoadFromString(QByteArray::fromStdString(xml));
    } catch (const MyException& e) {
        return e.what();
    }
    return "";
}

const std::string kParseError =
    "SoftphoneContactlist::LoadFromString: Error parsing XML string. Error at line: ";

}  // namespace

TEST(Contactlist, ParsesGroupsIntoOneListSortedWithoutCase) {
    SoftphoneContactlist list;
    // Two groups with other elements beside them: contacts from both must end up in one list, and
    // the unknown elements must be passed over.
    const std::string xml = Doc(
        Group(Named("bob") + Contact("<name>carol</name><cellular>0170</cellular><extra>x</extra>")) +
        "<other/>" +
        Group(Named("Alice") +
              Contact("<username>u</username><home_phone>1</home_phone>"
                      "<cellular>2</cellular><business_phone>3</business_phone>") +  // no name
              Named("") + Contact("<name><b>bold</b></name>") +  // no text first: dropped
              Contact("<name><![CDATA[Dave & Co]]></name>") + Named("ALICE")) +
        "<group/>");
    ASSERT_EQ(LoadError(list, xml), "");
    const std::vector<std::string> names = Names(list);
    // Bob, carol, Alice, Dave & Co and ALICE remain. The contact without a name, the one with an
    // empty name and the one whose name starts with an element are dropped.
    ASSERT_EQ(names.size(), 5u);
    // Alice and ALICE are equal without case, so their order is left open; the exact check starts
    // at index 2 and the two in front are compared without case.
    EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()),
              (std::vector<std::string>{"bob", "carol", "Dave & Co"}));
    EXPECT_EQ(QString::fromStdString(names[0]).compare("alice", Qt::CaseInsensitive), 0);
    EXPECT_EQ(QString::fromStdString(names[1]).compare("alice", Qt::CaseInsensitive), 0);

    const ContactEntry& bob = list.Entries()[2];  // only a name: four empty fields
    EXPECT_TRUE(bob.username.isEmpty() && bob.home_phone.isEmpty() && bob.cellular.isEmpty() &&
                bob.business_phone.isEmpty());
    // The unknown element next to it does not disturb the fields that are known.
    EXPECT_EQ(list.Entries()[3].cellular, "0170");

    // Only the first list_contact counts.
    ASSERT_EQ(LoadError(list, "<softphone><list_contact>" + Group(Named("one")) +
                                  "</list_contact><list_contact>" + Group(Named("two")) +
                                  "</list_contact></softphone>"),
              "");
    EXPECT_EQ(Names(list), std::vector<std::string>{"one"});
}

TEST(Contactlist, BadDocumentsRaiseAndLeaveTheListAsItWas) {
    struct Case {
        const char* what;
        std::string xml;
        std::string error;  // a prefix of the exception text
    };
    std::string deepUnclosed;
    // Elements opened 300000 deep and never closed: this must end in a parse error, not in an
    // exhausted stack.
    for (int i = 0; i < 300000; ++i) deepUnclosed += "<a>";
    // Some cases give the whole message and others stop after the line number or even before it,
    // where the parser's own wording does not matter.
    const std::vector<Case> cases = {
        {"wrong root", "<Softphone><list_contact/></Softphone>",
         "Contactlist parse error: root node has incorrect tag"},
        {"no list", "<softphone><contacts/></softphone>",
         "Contactlist parse error: could not find contactlist node"},
        {"no root", "<?xml version=\"1.0\"?><!-- nothing -->",
         "Contactlist parse error: could not find document root node"},
        {"empty", "", kParseError + "0, Error message from parser:\n\tError document empty"},
        {"truncated", Doc(Group(Named("x"))).substr(0, 40), kParseError + "1, Error message from parser:\n\t"},
        {"broken on line 3", "<softphone>\n<list_contact>\n<group></grop>\n</list_contact></softphone>",
         kParseError + "3, "},
        {"internal entities",
         "<?xml version=\"1.0\"?><!DOCTYPE softphone [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>" +
             Doc(Group(Named("&b;&b;&b;"))),
         "Contactlist parse error: could not find document root node"},
        {"external entity", "<!DOCTYPE softphone SYSTEM \"file:///etc/passwd\"><softphone>&xxe;</softphone>",
         "Contactlist parse error: could not find contactlist node"},  // stays text
        {"unknown entity as text", Doc(Group(Named("&nope;"))).substr(0, 11) + "<list_contact>", kParseError},
        {"too large", Doc(Group(Named("x") + std::string(SoftphoneContactlist::kMaxXmlBytes, ' '))),
         kParseError + "0, Error message from parser:\n\tDocument too large"},
        {"nested 300000 deep", deepUnclosed, kParseError},
        {"nul byte", std::string("<softphone><list_contact>\0</list_contact></softphone>", 52), kParseError},
    };
    SoftphoneContactlist list;
    // Loaded once and kept for all cases, so each failure is tested against the same two contacts.
    ASSERT_EQ(LoadError(list, Doc(Group(Named("keep") + Named("me")))), "");
    for (const Case& c : cases) {
        const std::string error = LoadError(list, c.xml);
        // The error is cut to the length of the expected prefix. If the load succeeds, the error
        // is empty and cannot match.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.what << ": " << error;
        EXPECT_EQ(Names(list), (std::vector<std::string>{"keep", "me"})) << c.what;
    }
}

TEST(Contactlist, NestingIsBoundedWhereverTheMarkupHidesIt) {
    // Writes all the opening texts first and then as many closing ones, so nest("<a>", "</a>", 2)
    // gives <a><a></a></a>.
    auto nest = [](const std::string& open, const std::string& close, int levels) {
        std::string s;
        for (int i = 0; i < levels; ++i) s += open;
        for (int i = 0; i < levels; ++i) s += close;
        return s;
    };
    const size_t limit = SoftphoneContactlist::kMaxNestingDepth;
    // The four levels already used are softphone, list_contact, group and contact. The name
    // element is closed before the nested part starts and takes none.
    const int inList = static_cast<int>(limit) - 4;  // the levels left inside a contact
    struct Case {
        const char* what;
        std::string inner;  // inside a contact
        bool loads;
    };
    // Empty elements close themselves, so even 200000 in a row stay at one level. The later cases
    // put "/>" or "</a>" where it closes nothing, such as in attribute values, comments or CDATA.
    // A depth count that took those for real ends would stay near zero and let 100000 levels
    // through.
    const std::vector<Case> cases = {
        {"at the limit", nest("<a>", "</a>", inList), true},
        {"one past it", nest("<a>", "</a>", inList + 1), false},
        {"empty elements do not nest", nest("<a/>", "", 200000), true},
        {"'/>' in attribute values", nest("<a x='/>' y=\"/>\">", "</a>", 100000), false},
        {"end tags in comments", nest("<a><!-- </a> -->", "</a>", 100000), false},
        {"end tags in CDATA", nest("<a><![CDATA[</a>]]>", "</a>", 100000), false},
        {"end tags in a declaration", nest("<a><?xml version='</a>'?>", "</a>", 100000), false},
        {"end tags in unknown markup", nest("<a><!x </a>", "</a>", 100000), false},
        {"end tags in text references", nest("<a>&#60;/a&#62;", "</a>", 100000), false},
    };
    for (const Case& c : cases) {
        SoftphoneContactlist list;
        const std::string error = LoadError(list, Doc(Group(Contact("<name>deep</name>" + c.inner))));
        if (c.loads) {
            EXPECT_EQ(error, "") << c.what;
            EXPECT_EQ(Names(list), std::vector<std::string>{"deep"}) << c.what;
        } else {
            // The whole message is compared, which shows that the depth limit raised the error and
            // not some other parse failure.
            EXPECT_EQ(error, kParseError + "0, Error message from parser:\n\tDocument nested too deeply") << c.what;
        }
    }
}

TEST(Contactlist, CharactersAndReferences) {
    struct Case {
        const char* what;
        std::string xml;
        QString name;
    };
    const std::string utf8Decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
    const std::string latinDecl = "<?xml version='1.0' encoding='ISO-8859-1'?>";
    // Without a declaration, bytes that form valid UTF-8 are read as UTF-8, while the single byte
    // E9 does not and is read as Latin-1. A Latin-1 declaration decides the other way: C3 A9 then
    // gives two characters instead of one. Numeric references name a code point and do not depend
    // on the encoding.
    const std::vector<Case> cases = {
        {"predefined entities", Doc(Group(Named("Tom &amp; Jerry &lt;&gt;&quot;&apos;"))),
         QString::fromUtf8("Tom & Jerry <>\"'")},
        {"&#233; without declaration", Doc(Group(Named("Ren&#233;"))), QString::fromUtf8("Ren\u00e9")},
        {"&#233; with UTF-8 declaration", Doc(Group(Named("Ren&#233;")), utf8Decl), QString::fromUtf8("Ren\u00e9")},
        {"&#1046; and &#x1F600;", Doc(Group(Named("&#1046;&#x1F600;"))), QString::fromUtf8("\u0416\U0001F600")},
        {"raw UTF-8", Doc(Group(Named("\xD0\x96\xE5\xBC\xA0"))), QString::fromUtf8("\u0416\u5f20")},
        {"raw Latin-1", Doc(Group(Named("Ren\xE9"))), QString::fromUtf8("Ren\u00e9")},
        {"declared Latin-1", Doc(Group(Named("\xC3\xA9")), latinDecl), QString::fromUtf8("\u00c3\u00a9")},
        {"UTF-8 byte order mark", "\xEF\xBB\xBF" + Doc(Group(Named("\xC3\xA9"))), QString::fromUtf8("\u00e9")},
    };
    for (const Case& c : cases) {
        SoftphoneContactlist list;
        ASSERT_EQ(LoadError(list, c.xml), "") << c.what;
        ASSERT_EQ(list.Entries().size(), 1u) << c.what;
        EXPECT_EQ(list.Entries()[0].name, c.name) << c.what;
    }
    // Out-of-range and odd references give some text, never a crash.
    for (const char* ref : {"&#0;", "&#x110000;", "&#xD800;", "&#99999999999999999999;", "&#;", "&#x;", "&#12"}) {
        SoftphoneContactlist list;
        // The result is ignored on purpose: both a loaded list and a MyException are accepted
        // here.
        LoadError(list, Doc(Group(Named(std::string("a") + ref + "b"))));
    }
}

TEST(Contactlist, KeptInTheProfileDirectoryAcrossARestart) {
    TempDir dir;
    const QString profile = QString::fromStdString(dir.path());
    const std::string file = SoftphoneContactlist::FilePath(profile).toStdString();
    // The comment after the root holds a Cyrillic letter and belongs to no contact. It reaches the
    // file only if the page's text itself is stored.
    const QString page = QString::fromStdString(Doc(Group(Named("bob") + Named("Alice")))) +
                         QString::fromUtf8("<!-- \u0416 -->");
    {
        SoftphoneContactlist list;
        list.SetFromPage(page, profile);
        EXPECT_EQ(Names(list), (std::vector<std::string>{"Alice", "bob"}));
    }
    // The file keeps the page's own order, with bob first, although the list in memory is sorted.
    EXPECT_EQ(ReadFile(file), page.toUtf8().toStdString());
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    // Contacts are private data, so the file is readable and writable by its owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    SoftphoneContactlist restarted;
    // A separate object that knows only the profile directory, so the names must come from the
    // file.
    restarted.LoadLocal(profile);
    EXPECT_EQ(Names(restarted), (std::vector<std::string>{"Alice", "bob"}));

    // A bad list from the page changes neither the store nor the file.
    for (const char* bad : {"<softphone><list_contact>", "<Softphone><list_contact/></Softphone>"}) {
        // The first text is broken XML, the second is well formed with the wrong root. Both must
        // be refused before the file is opened for writing, or the good copy would be lost.
        EXPECT_THROW(restarted.SetFromPage(QString::fromLatin1(bad), profile), MyException) << bad;
        EXPECT_EQ(Names(restarted), (std::vector<std::string>{"Alice", "bob"}));
        EXPECT_EQ(ReadFile(file), page.toUtf8().toStdString());
    }
    // Nor does a file that cannot be written.
    WriteFile(dir.file("plain"), "x");
    try {
        // The document is valid, but its profile directory is a plain file, so nothing can be
        // created below it.
        restarted.SetFromPage(QString::fromStdString(Doc(Group(Named("new")))),
                              QString::fromStdString(dir.file("plain")));
        ADD_FAILURE() << "no exception";
    } catch (const MyException& e) {
        EXPECT_STREQ(e.what(), "SoftphoneContactlist::SetFromPage: Cannot open local contactlist file for "
                               "writing, contactlist not written");
    }
    // The new contacts may replace the old ones only after the file has been written, so that
    // memory and disk do not drift apart.
    EXPECT_EQ(Names(restarted), (std::vector<std::string>{"Alice", "bob"}));
}

TEST(Contactlist, PageTextsKeepTheirCharactersAcrossARestart) {
    struct Case {
        const char* what;
        QString page;
        std::string fileBytes;
        QString name;
    };
    const QString rene = QString::fromUtf8("Ren\u00e9");
    const QString zhenya = QString::fromUtf8("\u0416\u0435\u043d\u044f \U0001F600");
    const std::string latin1Decl = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
    // The '@' marks where the name goes. A page that declares Latin-1 is stored in Latin-1 if all
    // its characters fit, so the accented letter becomes the one byte E9. Without a declaration
    // the file is UTF-8. Characters too wide for a declared Latin-1 also lead to UTF-8, with the
    // declaration left as it was, and the reload must still give the right name.
    const std::vector<Case> cases = {
        {"declared Latin-1", QString::fromStdString(latin1Decl) + QString::fromStdString(Doc(Group(Named("@")))).replace("@", rene),
         latin1Decl + Doc(Group(Named("Ren\xE9"))), rene},
        {"no declaration", QString::fromStdString(Doc(Group(Named("@")))).replace("@", zhenya),
         Doc(Group(Named(zhenya.toUtf8().toStdString()))), zhenya},
        {"declared Latin-1, wider characters", QString::fromStdString(latin1Decl + Doc(Group(Named("@")))).replace("@", zhenya),
         latin1Decl + Doc(Group(Named(zhenya.toUtf8().toStdString()))), zhenya},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const QString profile = QString::fromStdString(dir.path());
        SoftphoneContactlist list;
        list.SetFromPage(c.page, profile);
        ASSERT_EQ(list.Entries().size(), 1u) << c.what;
        EXPECT_EQ(list.Entries()[0].name, c.name) << c.what;
        EXPECT_EQ(ReadFile(SoftphoneContactlist::FilePath(profile).toStdString()), c.fileBytes) << c.what;
        // The first list took its names from the page's text; this one has only the stored bytes
        // to go by.
        SoftphoneContactlist restarted;
        restarted.LoadLocal(profile);
        ASSERT_EQ(restarted.Entries().size(), 1u) << c.what;
        EXPECT_EQ(restarted.Entries()[0].name, c.name) << c.what;
    }
}

TEST(Contactlist, FileErrors) {
    TempDir dir;
    WriteFile(dir.file("broken.xml"), "<softphone><list_contact>");
    WriteFile(dir.file("wrongroot.xml"), "<Softphone/>");
    // One byte over the limit. The content is all spaces, but the expected message is the general
    // load error with the path.
    WriteFile(dir.file("big.xml"), std::string(SoftphoneContactlist::kMaxXmlBytes + 1, ' '));
    SoftphoneContactlist list;
    list.LoadFromString(QByteArray::fromStdString(Doc(Group(Named("keep")))));
    const std::string prefix = "SoftphoneContactlist::LoadFromFile: Error loading xml file ";
    // A missing, broken or oversized file and a directory all give the same message with the path.
    // A file that parses but has the wrong root keeps the more exact message about its content.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir.file("missing.xml"), prefix + dir.file("missing.xml")},
        {dir.file("broken.xml"), prefix + dir.file("broken.xml")},
        {dir.file("big.xml"), prefix + dir.file("big.xml")},
        {dir.path(), prefix + dir.path()},
        {dir.file("wrongroot.xml"), "Contactlist parse error: root node has incorrect tag"},
    };
    for (const auto& c : cases) {
        try {
            list.LoadFromFile(QString::fromStdString(c.first));
            ADD_FAILURE() << c.first;
        } catch (const MyException& e) {
            EXPECT_EQ(e.what(), c.second);
        }
        // The list loaded before the loop must survive each failure, whichever stage raised it.
        EXPECT_EQ(Names(list), std::vector<std::string>{"keep"}) << c.first;
    }
}

TEST(Contactlist, PhonebookEntriesAndTheirNumbers) {
    SoftphoneContactlist list;
    list.LoadFromString(QByteArray::fromStdString(Doc(Group(
        Contact("<name>Alexander Montgomery-Smith</name><home_phone></home_phone><cellular>0171</cellular>"
                "<business_phone>0300</business_phone>") +
        Contact("<name>bob</name><username>bob77</username><business_phone>0301</business_phone>") +
        Named("nobody")))));
    // An entry is the name cut to 17 characters plus a three-character tag, 20 in all: <M> for the
    // cellular number, <B> for business and <I> for the username. Empty fields give no entry, so
    // the first contact has no home entry and "nobody" does not appear at all.
    EXPECT_EQ(list.PhonebookEntries(),
              (QStringList{"Alexander Montgom<M>", "Alexander Montgom<B>", "bob<I>", "bob<B>"}));

    // With a tag, only that field is looked up. Without one, the first filled field counts, which
    // for bob is the username and not the business number. The name must match the shortened form,
    // so the full name finds nothing. Unknown tags, a tag without a name and an empty text also
    // give an empty number.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"Alexander Montgom<M>", "0171"},
        {"Alexander Montgom<B>", "0300"},
        {"Alexander Montgom<H>", ""},
        {"Alexander Montgom", "0171"},  // the first non-empty number
        {"Alexander Montgom<X>", ""},
        {"alexander montgom<M>", ""},   // case-sensitive
        {"Alexander Montgomery-Smith<M>", ""},
        {"bob<I>", "bob77"},
        {"bob", "bob77"},
        {"nobody", ""},
        {"bob<1>", ""},
        {"<M>", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(list.GetNumberForEntry(c.first), c.second) << c.first;
}
