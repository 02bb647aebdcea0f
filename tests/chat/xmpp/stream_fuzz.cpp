// Arbitrary bytes through the stream's parser and tree builder, fed whole and
// split at points taken from the input: both must agree, and every element
// handed out must serialise and parse back to the same text.
#include "chat/xmpp/xmpp_stream.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Sink {
    std::vector<std::string> nodes;
    static int Hook(void* u, int type, xmpp_node* n) {
        std::string t = std::to_string(type);
        if (n) {
            char* s = xmpp_node_to_string(nullptr, n);
            if (!s) abort();
            t += s;
            xmpp_mem_free(s);
            xmpp_node_delete(n);
        }
        static_cast<Sink*>(u)->nodes.push_back(t);
        return 0;
    }
};

int Feed(const uint8_t* data, size_t size, const std::vector<size_t>& cuts, Sink* sink) {
    xmpp_parser* p = xmpp_stream_create("jabber:client", sink, Sink::Hook);
    size_t at = 0;
    int r = 0;
    for (size_t c : cuts) {
        if (c <= at || c > size) continue;
        r = xmpp_parser_feed(p, reinterpret_cast<const char*>(data) + at, c - at);
        at = c;
        if (r) break;
    }
    if (!r && at < size) r = xmpp_parser_feed(p, reinterpret_cast<const char*>(data) + at, size - at);
    xmpp_parser_free(p);
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 1 << 20) return 0;
    unsigned seed = data[0] | (static_cast<unsigned>(data[1]) << 8);
    data += 2;
    size -= 2;
    // A zero byte ends a chunk for the feed's "length 0" form: never pass one as a length.
    if (size == 0) return 0;
    Sink whole, split;
    int a = Feed(data, size, {}, &whole);
    std::vector<size_t> cuts;
    for (size_t at = 1 + seed % 7; at < size; at += 1 + (seed = seed * 1103515245u + 12345u) % 97) cuts.push_back(at);
    int b = Feed(data, size, cuts, &split);
    if (a != b || whole.nodes != split.nodes) abort();
    for (const std::string& n : whole.nodes) {
        if (n[0] != '1') continue;  // stanzas
        std::string text = n.substr(1);
        Sink again;
        if (Feed(reinterpret_cast<const uint8_t*>(text.data()), text.size(), {}, &again) != 0) abort();
        if (again.nodes.size() != 1 || again.nodes[0] != n) abort();
    }
    return 0;
}
