// Parse throughput of the XMPP stream (parser plus tree building, as a receive
// does it) over a login's worth of traffic in the forms prosody sends: stream
// header and features, a 300-contact roster, then presences and chat messages
// with non-ASCII text. The stream is cut into network-sized pieces.
#include "chat/xmpp/xmpp_stream.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

namespace {

// Builds the whole stream as one string, which BM_ParseStream does once before timing. The stream
// element is never closed, as on a connection that is still up.
std::string Traffic() {
    std::string s =
        "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
        "xml:lang='en' from='example.test' id='5c3a7f' version='1.0'><stream:features><bind "
        "xmlns='urn:ietf:params:xml:ns:xmpp-bind'><required/></bind><session xmlns='urn:ietf:params:xml:ns:xmpp-session'>"
        "<optional/></session></stream:features>"
        "<iq id='bind_1' type='result'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>alice@example.test/Zorvelin</jid></bind></iq>"
        "<iq to='alice@example.test/Zorvelin' id='session_2' type='result'/>"
        "<iq to='alice@example.test/Zorvelin' id='rosterquery3' type='result'><query xmlns='jabber:iq:roster' ver='42'>";
    // snprintf cuts anything longer than this buffer, which would leave broken XML, so a longer
    // template needs a larger buffer.
    char line[512];
    for (int i = 0; i < 300; ++i) {
        // Contacts divisible by 3 get "to" and the others "both"; those divisible by 7 also carry
        // the ask attribute. So contact 21 has "to" and ask, contact 7 "both" and ask. The &amp;
        // in each name gives the parser an entity to decode.
        snprintf(line, sizeof line, "<item jid='contact%03d@example.test' subscription='%s' name='Contact %d &amp; Co'%s/>", i,
                 i % 3 ? "both" : "to", i, i % 7 ? "" : " ask='subscribe'");
        s += line;
    }
    s += "</query></iq>";
    for (int i = 0; i < 1000; ++i) {
        // Odd numbers give 500 presences and even ones 500 messages. The sender wraps at 300, so
        // 301 comes from contact001 and stays within the roster.
        if (i % 2) {
            snprintf(line, sizeof line,
                     "<presence from='contact%03d@example.test/phone' to='alice@example.test/Zorvelin'><show>away</show>"
                     "<status>Back at %d</status><priority>5</priority><delay xmlns='urn:xmpp:delay' "
                     "stamp='2026-12-15T09:00:00Z' from='example.test'/></presence>\n", i % 300, i);
        } else {
            // The body mixes UTF-8 sequences of two, three and four bytes with entities, so a cut
            // between pieces can fall inside a character or an entity.
            snprintf(line, sizeof line,
                     "<message from='contact%03d@example.test/phone' to='alice@example.test/Zorvelin' type='chat' "
                     "id='m%d' xml:lang='en'><body>Message %d: \xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, "
                     "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80 &lt;tags&gt; &amp; more text</body>"
                     "<active xmlns='http://jabber.org/protocol/chatstates'/></message>", i % 300, i, i);
        }
        s += line;
    }
    return s;
}

// Passed to the parser as user data; Hook is static because a C callback has no object, and gets
// its Counter back through u.
struct Counter {
    long stanzas = 0;
    static int Hook(void* u, int type, xmpp_node* n) {
        if (type == XMPP_NODE_STANZA) ++static_cast<Counter*>(u)->stanzas;
        // The hook owns the node it is given, so nodes of every type are deleted, not just the
        // counted stanzas.
        xmpp_node_delete(n);
        return 0;
    }
};

void BM_ParseStream(benchmark::State& state) {
    const std::string traffic = Traffic();
    const size_t piece = static_cast<size_t>(state.range(0));
    long stanzas = 0;
    unsigned long allocs = 0;
    for (auto _ : state) {
        Counter c;
        // Read before the parser is created and again after it is freed, so the parser's own
        // allocations are included in the difference.
        unsigned long a0 = xmpp_mem_alloc_count();
        xmpp_parser* p = xmpp_stream_create("jabber:client", &c, Counter::Hook);
        for (size_t at = 0; at < traffic.size(); at += piece) {
            // The last piece is only what remains, so the feed never reads past the end: 10000
            // bytes in pieces of 4095 go as 4095, 4095 and 1810.
            size_t n = traffic.size() - at < piece ? traffic.size() - at : piece;
            if (xmpp_parser_feed(p, traffic.data() + at, n) != 0) state.SkipWithError("parse failed");
        }
        xmpp_parser_free(p);
        allocs += xmpp_mem_alloc_count() - a0;
        stanzas += c.stanzas;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * traffic.size()));
    // Divided by the iterations, this is the count for one pass and should not change with the
    // piece size. The allocation figure below divides two totals over all passes.
    state.counters["stanzas"] = benchmark::Counter(static_cast<double>(stanzas) / static_cast<double>(state.iterations()));
    state.counters["allocs_per_stanza"] = benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(stanzas));
    state.counters["stream_bytes"] = benchmark::Counter(static_cast<double>(traffic.size()));
}
// The argument is the piece size in bytes. At 64 every presence and message spans several feeds,
// which shows the cost of stopping and resuming mid-stanza.
BENCHMARK(BM_ParseStream)->Arg(1460)->Arg(4095)->Arg(64);

// One chat message built, serialised and freed, as a send does it.
void BM_MakeAndSerialiseMessage(benchmark::State& state) {
    unsigned long a0 = xmpp_mem_alloc_count();
    for (auto _ : state) {
        xmpp_node* m = xmpp_make_message(XMPP_SUB_CHAT, "bob@example.test/Zorvelin",
                                         "Hello \xE6\x97\xA5\xE6\x9C\xAC & <you>");
        // The text is placed in the message's own pool, so it has no free of its own and must not
        // be used once the node is deleted.
        char* s = xmpp_node_to_string(xmpp_node_pool(m), m);
        benchmark::DoNotOptimize(s);
        xmpp_node_delete(m);
    }
    // Each iteration makes one message, so dividing by the iterations gives allocations per
    // stanza.
    state.counters["allocs_per_stanza"] = benchmark::Counter(
        static_cast<double>(xmpp_mem_alloc_count() - a0) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_MakeAndSerialiseMessage);

}  // namespace
