/*
 * Builds event records on the heap and passes each one to a single application callback. The
 * posting helpers allocate a zeroed record, fill in its type and fields, and hand it to
 * voip_event_post, which calls the callback and decides from its result whether to log, free or
 * let go of the record. Data of variable length sits behind the record in the same allocation, so
 * one free releases both. A failed allocation ends the process, so the helpers use the record
 * without a null check.
 */
#include "engine/client/voip_events.h"

#include "engine/client/voip.h"
#include "engine/client/voip_log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Atomic because the callback may be replaced on one thread while another posts an event.
std::atomic<voip_event_callback> gCallback{nullptr};

[[noreturn]] void OutOfMemory(const char* what) {
    voip_log(VOIP_LOG_ERROR, "IAXENGINE: ERROR: CRITICAL ERROR: %s\n", what);
    std::abort();
}

// Copies at most dst_size - 1 bytes of a possibly unterminated source.
void CopyBounded(char* dst, size_t dst_size, const char* src, size_t src_len) {
    // dst_size must be at least 1, as the terminator is written in any case. With dst_size 4 and
    // the five bytes "hello", n stops at 3 and dst holds "hel". A null source gives an empty
    // string.
    size_t n = 0;
    if (src) {
        while (n < src_len && n + 1 < dst_size && src[n] != '\0') ++n;
        memcpy(dst, src, n);
    }
    dst[n] = '\0';
}

void CopyText(char* dst, size_t dst_size, const char* src) {
    CopyBounded(dst, dst_size, src, src ? strlen(src) : 0);
}

void PostTextV(int subtype, const char* format, va_list args) {
    voip_event_record* e = voipEventAlloc();
    e->type = VOIP_EVENT_TEXT;
    e->ev.text.subtype = subtype;
    e->ev.text.call_handle = VOIP_NO_CALL;
    // Longer messages are cut to 255 bytes plus the terminator.
    vsnprintf(e->ev.text.message, sizeof e->ev.text.message, format, args);
    voip_event_post(e);
}

}  // namespace

// Null removes the callback; events then count as not handled, so text and errors go to the log.
void voip_event_callback_set(voip_event_callback callback) { gCallback = callback; }

void voip_event_free(voip_event_record** event) {
    if (!event) return;
    free(*event);
    *event = nullptr;
}

voip_event_record* voipEventAlloc(void) {
    auto* e = static_cast<voip_event_record*>(calloc(1, sizeof(voip_event_record)));
    if (!e)
        OutOfMemory(
            "voipEventAlloc: Could not allocate event structure, possibly out of memory, "
            "terminating");
    return e;
}

// The extra n bytes are zeroed as well, and voip_event_extension finds them directly after the
// record. A negative n counts as 0.
voip_event_record* voipEventAllocExtended(int n) {
    if (n < 0) n = 0;
    auto* e = static_cast<voip_event_record*>(calloc(1, sizeof(voip_event_record) + n));
    if (!e)
        OutOfMemory(
            "voipEventAllocExtended: Could not allocate event structure, possibly out of "
            "memory, terminating");
    e->ext_len = n;
    return e;
}

void voip_event_post(voip_event_record* e) {
    if (!e) return;
    // Loaded once, so that the pointer tested is the pointer called.
    voip_event_callback cb = gCallback.load();
    int result = cb ? cb(e) : VOIP_EVENT_NOT_HANDLED;
    if (result == VOIP_EVENT_NOT_HANDLED) {
        if (e->type == VOIP_EVENT_TEXT) {
            voip_log(VOIP_LOG_INFO, "IAXENGINE: %s\n", e->ev.text.message);
        } else if (e->type == VOIP_EVENT_ERROR) {
            const voip_event_kind_error& err = e->ev.error;
            voip_log(VOIP_LOG_ERROR,
                     "IAXENGINE: ERROR: Error event received but not handled. Error type %d, "
                     "error code: %d (%s error code), message: %s\n",
                     err.error_type, err.error_code, err.is_system ? "system" : "engine",
                     err.message ? err.message : "");
        }
    }
    // With other results the record belongs to the receiver, which may already have freed it, so
    // it must not be touched after the callback. The logging above reads it only when it was not
    // handled.
    if (result == VOIP_EVENT_NOT_HANDLED || result == VOIP_EVENT_HANDLED) free(e);
}

void voip_post_text(int subtype, const char* format, ...) {
    va_list args;
    va_start(args, format);
    PostTextV(subtype, format, args);
    va_end(args);
}

void voip_post_status(const char* format, ...) {
    va_list args;
    va_start(args, format);
    PostTextV(voip_text_status, format, args);
    va_end(args);
}

void voip_post_error_text(const char* format, ...) {
    va_list args;
    va_start(args, format);
    PostTextV(voip_text_error, format, args);
    va_end(args);
}

void voip_post_levels(float input, float output) {
    voip_event_record* e = voipEventAlloc();
    e->type = VOIP_EVENT_LEVELS;
    e->ev.levels.input = input;
    e->ev.levels.output = output;
    voip_event_post(e);
}

void voip_post_registration(int id, int reply, int msgcount) {
    voip_event_record* e = voipEventAlloc();
    e->type = VOIP_EVENT_REGISTRATION;
    e->ev.reg.id = id;
    e->ev.reg.reply = reply;
    e->ev.reg.msgcount = msgcount;
    voip_event_post(e);
}

void voip_post_url(int call_handle, const char* url, int len) {
    voip_event_record* e = voipEventAlloc();
    e->type = VOIP_EVENT_URL;
    e->ev.url.call_handle = call_handle;
    e->ev.url.subtype = voip_url_load;
    const int room = static_cast<int>(sizeof e->ev.url.url);
    // The buffer is 256 bytes, so a URL of 255 bytes still fits and one of 256 does not.
    if (len >= room) {
        // One byte stays for the terminator.
        fprintf(stderr, "ERROR: URL too long %d > %d\n", len, room);
    } else if (url && len > 0) {
        CopyBounded(e->ev.url.url, sizeof e->ev.url.url, url, static_cast<size_t>(len));
    }
    voip_event_post(e);
}

void voip_post_text_received(int call_handle, const char* text, int len) {
    voip_event_record* e = voipEventAlloc();
    e->type = VOIP_EVENT_TEXT;
    e->ev.text.subtype = voip_text_received;
    e->ev.text.call_handle = call_handle;
    // CopyBounded stops at len, at a NUL or at 255 bytes, whichever comes first. A negative len is
    // turned into 0 before the cast, which would otherwise make it huge.
    CopyBounded(e->ev.text.message, sizeof e->ev.text.message, text,
                len > 0 ? static_cast<size_t>(len) : 0);
    voip_event_post(e);
}

void voip_post_socket_error(int sys_errno, const char* message) {
    // Counts the terminator too: "abc" needs 4 bytes, and the memcpy below brings the NUL along.
    // For a null message n is 0, and the record's message pointer stays null.
    const size_t n = message ? strlen(message) + 1 : 0;
    voip_event_record* e = n ? voipEventAllocExtended(static_cast<int>(n)) : voipEventAlloc();
    e->type = VOIP_EVENT_ERROR;
    e->ev.error.error_type = VOIP_ERROR_NETWORK;
    e->ev.error.error_code = sys_errno;
    e->ev.error.is_system = 1;
    if (n) {
        memcpy(voip_event_extension(e), message, n);
        e->ev.error.message = voip_event_extension(e);
    }
    voip_event_post(e);
}

void voip_post_network_timeout(void) {
    voip_event_record* e = voipEventAllocExtended(100);
    e->type = VOIP_EVENT_ERROR;
    e->ev.error.error_type = VOIP_ERROR_NETWORK;
    e->ev.error.error_code = VOIP_ERROR_CODE_NETWORK_TIMEOUT;
    e->ev.error.is_system = 0;
    // The text is copied into the extension rather than pointed at as a literal, so message is
    // writable and lives exactly as long as the record. Its 15 characters and terminator fit well
    // within 100 bytes.
    CopyText(voip_event_extension(e), 100, "Network timeout");
    e->ev.error.message = voip_event_extension(e);
    voip_event_post(e);
}
