// Arbitrary datagrams through the frame header readers, the element parser
// and the frame and element dump.
#include "engine/client/voip_log.h"
#include "engine/iax2/iax_frame.h"
#include "engine/iax2/iax_ie.h"
#include "engine/iax2/iax_output.h"

#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

size_t gSink;
void Sink(const char* line) { gSink += strlen(line); }

// Every text the parser hands out must end inside the payload or on its spare byte.
void CheckText(const char* t, const unsigned char* buf, size_t len) {
    if (!t) return;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(t);
    if (p < buf || p > buf + len) abort();
    if (!memchr(p, 0, static_cast<size_t>(buf + len + 1 - p))) abort();
}

void Parse(const uint8_t* data, size_t len) {
    // Stored as received frames are: exactly one spare byte after the payload.
    unsigned char* buf = static_cast<unsigned char*>(malloc(len + 1));
    if (len) memcpy(buf, data, len);
    buf[len] = 0xA5;
    iax_ie_values v;
    int r = iax_ie_parse(&v, buf, static_cast<int>(len));
    if (r != 0 && r != -1) abort();
    for (const char* t : {v.called_number, v.calling_number, v.calling_ani, v.calling_name,
                          v.called_context, v.username, v.password, v.codec_prefs, v.language,
                          v.dnid, v.rdnis, v.challenge, v.md5_result, v.rsa_result, v.cause,
                          v.devicetype, v.serviceident})
        CheckText(t, buf, len);
    if (v.apparent_addr &&
        (v.apparent_addr < buf || v.apparent_addr + IAX_APPARENT_ADDR_LEN > buf + len))
        abort();
    if (v.fwdata && (v.fwdata < buf || v.fwdata + v.fwdatalen > buf + len)) abort();
    free(buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        iax_set_output(&Sink);
        iax_set_error(&Sink);
        voip_log_mask_set(VOIP_LOG_IAX);
        return true;
    }();
    (void)ready;
    if (size > 65536) return 0;
    const int len = static_cast<int>(size);

    iax_full_header fh;
    iax_mini_header mh;
    bool full = iax_full_header_read(data, len, &fh) == 0;
    bool mini = iax_mini_header_read(data, len, &mh) == 0;
    if (full && mini) abort();

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    if (full) {
        // Subclasses below 128 travel as they are, both ways.
        if (fh.csub < 0x80 &&
            (iax_uncompress_subclass(fh.csub) != fh.csub || iax_compress_subclass(fh.csub) != fh.csub))
            abort();
        // The dump gets an exact-size copy: no byte after the frame may be read.
        unsigned char* frame = static_cast<unsigned char*>(malloc(size));
        memcpy(frame, data, size);
        iax_frame_dump(nullptr, frame, IAX_DUMP_RX, &peer, len - IAX_FULL_HEADER_LEN);
        iax_dump_sent tx{frame, 3};
        iax_frame_dump(&tx, nullptr, IAX_DUMP_TX, &peer, len - IAX_FULL_HEADER_LEN);
        free(frame);
        Parse(data + IAX_FULL_HEADER_LEN, size - IAX_FULL_HEADER_LEN);
    }
    // The whole datagram as a payload too: element bytes at every offset.
    unsigned char* raw = static_cast<unsigned char*>(malloc(size ? size : 1));
    if (size) memcpy(raw, data, size);
    iax_ie_dump(raw, len);
    free(raw);
    Parse(data, size);
    return 0;
}
