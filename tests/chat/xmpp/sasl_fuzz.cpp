// Arbitrary challenge texts through the Base64 decoder and the DIGEST-MD5 answer.
#include "chat/xmpp/xmpp_stanza.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 65536) return 0;
    std::string text(reinterpret_cast<const char*>(data), size);
    const char* cnonce = "0123456789abcdef0123456789abcdef";
    // As received: Base64 text of the challenge element.
    size_t n = 0;
    char* decoded = xmpp_b64_decode(text.c_str(), &n);
    if (!decoded) abort();
    if (n > (strlen(text.c_str()) + 3) / 4 * 3) abort();
    char rsp[33];
    char* a = xmpp_digest_md5_answer(decoded, "alice", "s3cr3t", "example.test", cnonce, rsp);
    if (a && !strstr(a, "response=")) abort();
    xmpp_mem_free(a);
    xmpp_mem_free(decoded);
    // And the bytes taken as an already decoded challenge.
    a = xmpp_digest_md5_answer(text.c_str(), "alice", "s3cr3t", "example.test", cnonce, nullptr);
    xmpp_mem_free(a);
    char* enc = xmpp_b64_encode(text.data(), static_cast<long>(size));
    if (size && enc) {
        char* back = xmpp_b64_decode(enc, &n);
        if (n != size || memcmp(back, text.data(), size) != 0) abort();
        xmpp_mem_free(back);
    }
    xmpp_mem_free(enc);
    return 0;
}
