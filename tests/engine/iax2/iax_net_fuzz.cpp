// Fuzz target: sequences of datagrams into the reception, against a call, a
// registration and a keep-alive session, with the scheduler and the jitter
// buffers run in between.
//
// Input: records of [flags][length, 2 bytes big-endian][datagram]. Flags bit 0:
// the datagram comes from the transfer-peer address instead of the server;
// bit 1: the clock moves on 700 ms before it.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/client/sjb.h"
#include "engine/client/voip_log.h"
#include "engine/iax2/iax_internal.h"
#include "engine/iax2/iax_session.h"
#include "engine/iax2/iax_signal.h"

namespace {

int64_t gNow = 0;
int64_t Now() { return gNow; }
long NowMs() { return static_cast<long>(gNow / 1000); }
void Quiet(unsigned, const char*, va_list) {}
ssize_t NoSend(int, const void*, size_t len, int, const sockaddr*, socklen_t) { return static_cast<ssize_t>(len); }

sockaddr_in Addr(const char* ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    return a;
}

// Call numbers are drawn at random; the corpus names the sessions by the
// numbers given here.
void Renumber(iax_session_record* s, int callno) {
    unsigned char* used = iax_ctx->used_callnos;
    used[s->callno >> 3] = static_cast<unsigned char>(used[s->callno >> 3] & ~(1u << (s->callno & 7)));
    s->callno = static_cast<unsigned short>(callno);
    used[callno >> 3] = static_cast<unsigned char>(used[callno >> 3] | (1u << (callno & 7)));
}

void Drain(int* events) {
    while (iax_event_record* ev = iax_event_get()) {
        ++*events;
        iax_event_release(ev);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        iax_set_time_source(&Now);
        sjbSetClock(&NowMs);
        voip_log_callback_set(&Quiet);
        voip_log_mask_set(0x1FF);  // the dumps read the frames too
        return true;
    }();
    (void)once;
    gNow = 5000000;
    iax_use_jitterbuffer = 1;

    iax_context* ctx = iax_context_new();
    iax_context_use(ctx);
    iax_set_networking(&NoSend, nullptr);
    const sockaddr_in server = Addr("127.0.0.2", 4569);
    const sockaddr_in peer = Addr("127.0.0.3", 4569);

    // The call is 1, the registration 2, the keep-alive 3.
    iax_session_record* call = iax_session_new();
    Renumber(call, 1);
    call->peeraddr = server;
    call->peercallno = 2;
    call->capability = 4 | 512;
    strcpy(call->username, "alice");
    strcpy(call->secret, "secret");
    iax_session_hold(call);
    iax_session_record* reg = iax_session_new();
    Renumber(reg, 2);
    reg->peeraddr = server;
    reg->peercallno = 3;
    reg->registration = 1;
    strcpy(reg->username, "alice");
    strcpy(reg->secret, "secret");
    iax_session_hold(reg);
    iax_session_record* ka = iax_session_new();
    Renumber(ka, 3);
    ka->peeraddr = server;
    iax_session_hold(ka);

    int openers = 0, events = 0;
    size_t pos = 0;
    while (pos + 3 <= size) {
        uint8_t flags = data[pos];
        size_t len = (static_cast<size_t>(data[pos + 1]) << 8) | data[pos + 2];
        pos += 3;
        if (len > size - pos) len = size - pos;
        unsigned char* dg = static_cast<unsigned char*>(malloc(len ? len : 1));
        if (len) memcpy(dg, data + pos, len);
        pos += len;
        if (flags & 2) gNow += 700000;
        if (len >= 12 && (dg[0] & 0x80) && (dg[2] & 0x7F) == 0 && dg[3] == 0 && dg[10] == 6) openers++;
        const sockaddr_in* from = (flags & 1) ? &peer : &server;
        if (iax_event_record* ev = iax_net_process(dg, static_cast<int>(len), from)) {
            ++events;
            iax_event_release(ev);
        }
        free(dg);
        Drain(&events);
        // Only a NEW or a POKE opens a session, so their count bounds the rest.
        if (iax_session_count() > 3 + openers) abort();
    }
    for (int i = 0; i < 40; i++) {
        gNow += 500000;
        Drain(&events);
    }
    iax_session_destroy(call);
    iax_session_release(call);
    iax_session_destroy(reg);
    iax_session_release(reg);
    iax_session_destroy(ka);
    iax_session_release(ka);
    iax_context_free(ctx);
    iax_context_use(nullptr);
    return 0;
}
