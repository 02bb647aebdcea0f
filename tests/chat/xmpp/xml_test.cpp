// Pool, tree, serialisation and the SAX parser.
#include "chat/xmpp/xmpp_stream.h"
#include "chat/xmpp/xmpp_xml.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Every parser event as text; consecutive text pieces joined.
struct Recorder {
    std::vector<std::string> events;
    // Set while the newest event is text, so that the next piece is appended to it; a tag clears
    // it.
    bool lastText = false;
    // Writes a tag as one string: an empty element a with x='1' becomes "single a [x=1] #1". The
    // count is left out when attrs is null, so a tag without a list differs from one with an empty
    // list.
    static int Tag(void* u, char* name, char** attrs, int type) {
        Recorder* r = static_cast<Recorder*>(u);
        std::string e = std::string(type == XMPP_TAG_OPEN ? "open " : type == XMPP_TAG_CLOSE ? "close " : "single ") + name;
        if (attrs) {
            int n = 0;
            // The attributes are a flat list of name and value pointers ended by a null, hence the
            // step of two.
            for (char** a = attrs; *a; a += 2, ++n) e += std::string(" [") + a[0] + "=" + a[1] + "]";
            e += " #" + std::to_string(n);
        }
        r->events.push_back(e);
        r->lastText = false;
        return 0;
    }
    // The parser may hand out one run of text in several pieces, depending on where the input was
    // cut. Joining them makes the events comparable between cuts. The length is passed on because
    // the text need not end in a zero byte.
    static int Text(void* u, char* t, size_t n) {
        Recorder* r = static_cast<Recorder*>(u);
        if (!r->lastText) r->events.push_back("text ");
        r->events.back().append(t, n);
        r->lastText = true;
        return 0;
    }
};

struct Parsed {
    int result;
    std::vector<std::string> events;
};

// Feeds doc cut at the given points.
Parsed Parse(const std::string& doc, const std::vector<size_t>& cuts = {}) {
    Recorder rec;
    xmpp_parser* p = xmpp_parser_new(nullptr, &rec, Recorder::Tag, Recorder::Text, nullptr);
    size_t at = 0;
    int r = 0;
    // The end of the document is added as a last cut, so that the rest after the given points is
    // fed too.
    std::vector<size_t> points = cuts;
    points.push_back(doc.size());
    for (size_t c : points) {
        // Skips points that are repeated, out of order or past the end. It also keeps empty pieces
        // from the feed, where a length of 0 means text up to its terminator.
        if (c <= at || c > doc.size()) continue;
        // Each piece gets a buffer of its own that is gone after the round, so a parser that kept
        // a pointer into earlier input would be caught by a memory checker.
        std::string piece = doc.substr(at, c - at);
        r = xmpp_parser_feed(p, piece.data(), piece.size());
        at = c;
        if (r) break;
    }
    xmpp_parser_free(p);
    return {r, rec.events};
}

using Events = std::vector<std::string>;

TEST(XmlParser, EdgeCasesWholeAndAtEveryByteBoundary) {
    struct Case {
        const char* doc;
        int result;
        Events events;
    };
    // Each row gives the result and the events up to the point of refusal. An unknown reference
    // becomes a question mark if it is short, as the seven letters of "unknown"; one of eight
    // letters is refused. Numeric references are limited by their value and not by their number of
    // digits.
    const std::vector<Case> cases = {
        {"<a x='1' y=\"2\"/>", 0, {"single a [x=1] [y=2] #2"}},
        {"<a>x&lt;y&gt;z</a>", 0, {"open a", "text x<y>z", "close a"}},
        {"<a>&#65;&#x263A;&#x1F600;&unknown;</a>", 0, {"open a", "text A\xE2\x98\xBA\xF0\x9F\x98\x80?", "close a"}},
        {"<a>&abcdefgh;</a>", XMPP_NET_BADXML, {"open a"}},
        {"<a>&#0;</a>", XMPP_NET_BADXML, {"open a"}},
        {"<a>&#xD800;</a>", XMPP_NET_BADXML, {"open a"}},
        // references up to U+10FFFF, with any number of leading zeros
        {"<a>&#x10FFFF;&#1114111;&#x000000263A;&#0000065;</a>", 0,
         {"open a", "text \xF4\x8F\xBF\xBF\xF4\x8F\xBF\xBF\xE2\x98\xBA" "A", "close a"}},
        {"<a>&#65;&#x00;</a>", XMPP_NET_BADXML, {"open a", "text A"}},
        {"<a v='&#x0001F600;&#00000000000000038;'/>", 0, {"single a [v=\xF0\x9F\x98\x80&] #1"}},
        {"<a>&#x110000;</a>", XMPP_NET_BADXML, {"open a"}},
        {"<a>&#1114112;</a>", XMPP_NET_BADXML, {"open a"}},
        {"<a>&#x1000000000;</a>", XMPP_NET_BADXML, {"open a"}},
        {"<a>&#0x41;</a>", XMPP_NET_BADXML, {"open a"}},
        {"<a>&#;</a>", XMPP_NET_BADXML, {"open a"}},
        // attribute values are entity-decoded, so names with & and ' survive
        {"<i name='Tom &amp; Jerry' r=\"Bob&apos;s &#x263A;\"/>", 0,
         {"single i [name=Tom & Jerry] [r=Bob's \xE2\x98\xBA] #2"}},
        {"<a b ='1'/>", 0, {"single a [b =1] #1"}},
        {"<a b= '1'/>", XMPP_NET_BADXML, {}},
        {"<a b='1'c='2'/>", 0, {"single a [b=1] [c=2] #2"}},
        {"</a/>", XMPP_NET_BADXML, {}},
        {"<a><!-- one - two --><b/></a>", 0, {"open a", "single b", "close a"}},
        {"<a><!-- x -- y --></a>", XMPP_NET_BADXML, {"open a"}},
        {"<?xml version='1.0'?><!DOCTYPE a><a/>", 0, {"single a"}},
        // a document type is skipped to its first '>', never expanded
        {"<!DOCTYPE x [<!ENTITY e 'aaaa'>]><m>&e;</m>", 0, {"text ]>", "open m", "text ?", "close m"}},
        {"<a><![CDATA[x]y]]z]]]></a>", 0, {"open a", "text x]y]]z]", "close a"}},
        {"<a>\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80</a>", 0, {"open a", "text \xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", "close a"}},
        {"<a>\xC0\x80</a>", XMPP_NET_BADXML, {"open a"}},
        {"<a>\x80</a>", XMPP_NET_BADXML, {"open a"}},
        {"<a>\xFF</a>", XMPP_NET_BADXML, {"open a"}},
        {"<a>\xE9t\xE9</a>", XMPP_NET_BADXML, {"open a"}},       // Latin-1
        {"<a>\xED\xA0\x80</a>", XMPP_NET_BADXML, {"open a"}},    // surrogate
        {"<a>\xF4\x90\x80\x80</a>", XMPP_NET_BADXML, {"open a"}},// above U+10FFFF
        {"<a>\xE0\x80\x80</a>", XMPP_NET_BADXML, {"open a"}},    // overlong
        {"< a/>", XMPP_NET_BADXML, {}},
        {"<a <b/>", XMPP_NET_BADXML, {}},
    };
    for (const Case& c : cases) {
        std::string doc = c.doc;
        Parsed whole = Parse(doc);
        EXPECT_EQ(whole.result, c.result) << doc;
        EXPECT_EQ(whole.events, c.events) << doc;
        // Cutting once at each inner position puts the boundary inside each tag, reference and
        // multi-byte character in turn.
        for (size_t cut = 1; cut < doc.size(); ++cut) {
            Parsed split = Parse(doc, {cut});
            ASSERT_EQ(split.result, c.result) << doc << " cut at " << cut;
            // A refused document may have handed out text before the bad byte.
            if (c.result == 0) {
                ASSERT_EQ(split.events, c.events) << doc << " cut at " << cut;
            }
        }
        // Now a cut at each position at once, so the parser sees single bytes and must keep its
        // whole state between feeds.
        std::vector<size_t> every;
        for (size_t i = 1; i < doc.size(); ++i) every.push_back(i);
        Parsed bytes = Parse(doc, every);
        if (c.result == 0) {
            EXPECT_EQ(bytes.events, c.events) << doc << " byte by byte";
        }
        EXPECT_EQ(bytes.result, c.result) << doc << " byte by byte";
    }
}

TEST(XmlParser, ManyAttributesEndWithNullAndAreCapped) {
    // Tries two neighbouring small counts and the largest one allowed. The recorder walks the list
    // up to its null, so a right count also shows that the list was ended properly.
    for (int n : {12, 13, static_cast<int>(XMPP_MAX_ATTRIBUTES)}) {
        std::string doc = "<a";
        for (int i = 0; i < n; ++i) doc += " k" + std::to_string(i) + "='" + std::to_string(i) + "'";
        doc += "/>";
        Parsed p = Parse(doc);
        ASSERT_EQ(p.result, 0) << n;
        ASSERT_EQ(p.events.size(), 1u);
        // For 12 attributes this looks for "[k11=11] #12": the last pair is whole and the total is
        // right.
        EXPECT_NE(p.events[0].find("[k" + std::to_string(n - 1) + "=" + std::to_string(n - 1) + "] #" + std::to_string(n)),
                  std::string::npos);
    }
    std::string doc = "<a";
    // The comparison includes the limit, which gives one attribute more than is allowed.
    for (int i = 0; i <= XMPP_MAX_ATTRIBUTES; ++i) doc += " k" + std::to_string(i) + "='v'";
    doc += "/>";
    EXPECT_EQ(Parse(doc).result, XMPP_NET_BADXML);
    // One huge value is refused too, with a reason.
    Recorder rec;
    xmpp_parser* p = xmpp_parser_new(nullptr, &rec, Recorder::Tag, Recorder::Text, nullptr);
    // The value alone is ten bytes over the limit for a whole tag, so the refusal does not depend
    // on how the rest is counted.
    std::string big = "<a v='" + std::string(XMPP_MAX_TAG_BYTES + 10, 'x') + "'/>";
    EXPECT_EQ(xmpp_parser_feed(p, big.data(), big.size()), XMPP_NET_BADXML);
    EXPECT_NE(std::string(xmpp_parser_error(p)).find("tag too large"), std::string::npos);
    xmpp_parser_free(p);
}

TEST(XmlParser, HookResultStopsTheFeedAndClearStartsANewDocument) {
    // tags counts calls of the tag hook, deletes those of the delete hook. The parser is stored
    // here so that the hook can clear it from inside a feed.
    struct Ctx { int tags = 0; int deletes = 0; xmpp_parser* p = nullptr; bool clear = false; };
    Ctx ctx;
    auto tag = [](void* u, char*, char**, int) -> int {
        Ctx* c = static_cast<Ctx*>(u);
        ++c->tags;
        if (c->clear) xmpp_parser_clear(c->p);
        // Any value other than 0 would do; the point is that the feed hands back exactly what the
        // hook returned.
        return c->tags == 2 ? 107 : 0;
    };
    auto del = [](void* u) { ++static_cast<Ctx*>(u)->deletes; };
    xmpp_parser* p = xmpp_parser_new(nullptr, &ctx, tag, nullptr, del);
    ctx.p = p;
    // With length 0 the text is read up to its terminator. The hook stops the feed at b, so c is
    // not reported and the count stays at 2.
    EXPECT_EQ(xmpp_parser_feed(p, "<a/><b/><c/>", 0), 107);
    EXPECT_EQ(ctx.tags, 2);
    // Clearing from inside a hook: the feed stops without touching the rest.
    ctx.tags = 0;
    ctx.clear = true;
    // The hook clears the parser on x and returns 0. The feed must then leave y alone and still
    // report success, and the clear has called the delete hook once.
    EXPECT_EQ(xmpp_parser_feed(p, "<x/><y/>", 0), 0);
    EXPECT_EQ(ctx.tags, 1);
    EXPECT_EQ(ctx.deletes, 1);
    ctx.clear = false;
    // Starting from 10 keeps the hook away from its special second call, so this checks just that
    // a cleared parser takes a new document.
    ctx.tags = 10;
    EXPECT_EQ(xmpp_parser_feed(p, "<z/>", 0), 0);
    EXPECT_EQ(ctx.tags, 11);
    EXPECT_EQ(xmpp_parser_feed(p, nullptr, 5), 0);
    xmpp_parser_clear(p);
    // All nine bytes are passed by length, including the zero byte after x, which is not allowed
    // in XML.
    EXPECT_EQ(xmpp_parser_feed(p, "<a>x\0</a>", 9), XMPP_NET_BADXML);
    xmpp_parser_free(p);
    // One call for the clear inside the hook, one for the clear above and one for freeing the
    // parser.
    EXPECT_EQ(ctx.deletes, 3);
}

TEST(XmlTree, BuildSearchAndSerialise) {
    xmpp_node* m = xmpp_node_new("message");
    ASSERT_TRUE(m);
    xmpp_set_attrib(m, "to", "bob@example.test");
    xmpp_set_attrib(m, "id", "a'b\"c&d");
    xmpp_node* body = xmpp_add_child(m, "body");
    // Text and attribute values go into the tree as they are; escaping happens when the tree is
    // written, so a caller must not escape them first.
    xmpp_add_text(body, "1 < 2", 0);
    xmpp_add_text(body, " & 3 > 2", 0);
    EXPECT_EQ(xmpp_first_child(body), body->last_child);  // merged into one text node
    xmpp_add_child(m, "empty");
    char* s = xmpp_node_to_string(nullptr, m);
    // Attributes come out in the order they were set, and an element without children is written
    // in its short form.
    EXPECT_STREQ(s, "<message to='bob@example.test' id='a&apos;b&quot;c&amp;d'><body>1 &lt; 2 &amp; 3 &gt; 2</body><empty/></message>");
    xmpp_mem_free(s);
    EXPECT_STREQ(xmpp_find_child_text(m, "body"), "1 < 2 & 3 > 2");
    EXPECT_STREQ(xmpp_get_attrib(m, "to"), "bob@example.test");
    // Names are compared with case, so Body does not find body.
    EXPECT_EQ(xmpp_find_child(m, "Body"), nullptr);
    EXPECT_EQ(xmpp_get_attrib(body->first_child, "x"), nullptr);
    // For a text node the name call returns its text, while asking it for an attribute gives null.
    EXPECT_STREQ(xmpp_node_name(body->first_child), "1 < 2 & 3 > 2");
    EXPECT_EQ(xmpp_node_text(m), nullptr);
    // text node alone: a plain copy
    char* t = xmpp_node_to_string(xmpp_node_pool(m), body->first_child);
    EXPECT_STREQ(t, "1 < 2 & 3 > 2");
    // A null value removes the attribute, and the others must keep theirs.
    EXPECT_EQ(xmpp_set_attrib(m, "to", nullptr), nullptr);
    EXPECT_EQ(xmpp_get_attrib(m, "to"), nullptr);
    EXPECT_STREQ(xmpp_get_attrib(m, "id"), "a'b\"c&d");
    xmpp_set_attrib(m, "id", "2");
    EXPECT_STREQ(xmpp_get_attrib(m, "id"), "2");
    xmpp_node_delete(m);
    // Lookups and additions on a null node give null, so calls can be chained without a check at
    // each step.
    EXPECT_EQ(xmpp_get_attrib(nullptr, "x"), nullptr);
    EXPECT_EQ(xmpp_add_child(nullptr, "x"), nullptr);
    EXPECT_EQ(xmpp_str_compare(nullptr, "a"), -1);
    EXPECT_EQ(xmpp_str_length(nullptr), 0u);
}

TEST(XmlPool, GrowsInDoublingBlocksAndAppendsInPlace) {
    // Very small starting sizes make the pool grow early.
    xmpp_pool* pool = xmpp_pool_new(10, 10);
    size_t first = xmpp_pool_total(pool);
    char* a = xmpp_pool_strdup(pool, "abc", 0);
    // The text abc is still the newest in its block, so def can go right behind it and the pointer
    // stays the same.
    char* b = xmpp_pool_strcat(pool, a, 3, "def", 3);
    EXPECT_EQ(a, b);  // newest text of its block: extended where it is
    EXPECT_STREQ(b, "abcdef");
    // This takes the place right behind abcdef, so appending there again would overwrite x. The
    // next call has to copy instead.
    char* other = xmpp_pool_strdup(pool, "x", 0);
    char* c = xmpp_pool_strcat(pool, b, 0, "g", 0);
    EXPECT_NE(c, b);  // no longer the newest: copied
    EXPECT_STREQ(c, "abcdefg");
    EXPECT_STREQ(other, "x");
    // Counts block allocations by difference, since the counter also holds those made before.
    unsigned long before = xmpp_mem_alloc_count();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(xmpp_pool_alloc(pool, 24));
    // 24000 bytes of records from doubling blocks: about log2(24000/32) allocations
    EXPECT_LE(xmpp_mem_alloc_count() - before, 12u);
    EXPECT_GT(xmpp_pool_total(pool), first);
    void* p = xmpp_pool_alloc(pool, 3);
    // Even a request for three bytes is placed on a multiple of 8, so a record can be put there.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    xmpp_pool_delete(pool);
}

// Builds a tree with the stream's own builder from text.
struct TreeSink {
    std::vector<std::string> texts;
    static int Hook(void* u, int type, xmpp_node* n) {
        if (n) {
            // Other node types are deleted without being recorded, so texts holds only complete
            // top-level elements.
            if (type == XMPP_NODE_STANZA) {
                char* s = xmpp_node_to_string(nullptr, n);
                static_cast<TreeSink*>(u)->texts.push_back(s);
                xmpp_mem_free(s);
            }
            xmpp_node_delete(n);
        }
        return 0;
    }
};

// The document needs no stream header: a top-level element goes straight to the hook as a stanza.
// piece must be at least 1, or the loop would not advance. Ten bytes in pieces of 4 are fed as 4,
// 4 and 2.
std::vector<std::string> BuildAndWrite(const std::string& doc, size_t piece) {
    TreeSink sink;
    xmpp_parser* p = xmpp_stream_create("jabber:client", &sink, TreeSink::Hook);
    for (size_t at = 0; at < doc.size(); at += piece) {
        size_t n = std::min(piece, doc.size() - at);
        EXPECT_EQ(xmpp_parser_feed(p, doc.data() + at, n), 0);
    }
    xmpp_parser_free(p);
    return sink.texts;
}

TEST(XmlTree, WrittenAndParsedAgainIsTheSameTree) {
    // Written just as the serialiser writes them, with single quotes, short empty elements and the
    // same escapes, because the output is compared byte for byte.
    const std::string stanzas[] = {
        "<message to='b&apos;ob@x' type='chat'><body>\xD0\x9F\xD1\x80\xD0\xB8 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80 &lt;&amp;&gt; &quot;q&quot;</body></message>",
        "<iq type='result' id='r1'><query xmlns='jabber:iq:roster'><item jid='t@x' name='Tom &amp; Jerry' subscription='both'/><item jid='u@x'/></query></iq>",
        "<presence><show>away</show><status/></presence>",
    };
    for (const std::string& s : stanzas) {
        std::vector<std::string> once = BuildAndWrite(s, s.size());
        ASSERT_EQ(once.size(), 1u) << s;
        EXPECT_EQ(once[0], s);
        // Pieces of one to seven bytes cut references and multi-byte characters at varying places.
        for (size_t piece = 1; piece < 8; ++piece) EXPECT_EQ(BuildAndWrite(s, piece), once) << piece;
        EXPECT_EQ(BuildAndWrite(once[0], once[0].size()), once);
    }
}

TEST(XmlParser, RandomInputNeverCrashesAndStaysBounded) {
    // A fixed seed repeats the same documents on each run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    // Mostly markup characters, so that many inputs get some way into the parser. The two bytes of
    // C3 A9 are drawn separately, which also gives broken UTF-8.
    const std::string alphabet = "<>/='\"&;!?-[]CDATa b\n\xC3\xA9#x10";
    for (int round = 0; round < 3000; ++round) {
        std::string doc;
        size_t len = rng() % 200;
        for (size_t i = 0; i < len; ++i) doc += alphabet[rng() % alphabet.size()];
        Parsed a = Parse(doc);
        // The points run from 0 to len and may be equal; Parse skips those that would give an
        // empty piece.
        std::vector<size_t> cuts{rng() % (len + 1), rng() % (len + 1)};
        std::sort(cuts.begin(), cuts.end());
        Parsed b = Parse(doc, cuts);
        // A feed cut anywhere ends as the whole one does, with the same events when accepted.
        ASSERT_EQ(b.result, a.result) << doc;
        EXPECT_TRUE(a.result == 0 || a.result == XMPP_NET_BADXML) << a.result << " " << doc;
        if (a.result == 0) {
            EXPECT_EQ(b.events, a.events) << doc;
        }
        // Nothing expands: what the hooks get is never more than what came in.
        size_t text = 0;
        // The five characters taken off are the recorder's own "text " prefix. A reference such as
        // &lt; takes four bytes in and gives one out, so the total must stay within the input
        // length.
        for (const std::string& e : a.events)
            if (e.rfind("text ", 0) == 0) text += e.size() - 5;
        EXPECT_LE(a.events.size(), len) << doc;
        EXPECT_LE(text, len) << doc;
    }
}

}  // namespace
