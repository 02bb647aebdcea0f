// Engine events: ownership by callback result, unhandled-event logging, the
// bounds of every text, and the log mask.
#include "engine/client/voip.h"
#include "engine/client/voip_events.h"
#include "engine/client/voip_log.h"
#include "engine/iax2/iax_output.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct LogLine {
    unsigned level;
    std::string text;
};
std::vector<LogLine> gLog;

// Formats at once and keeps a std::string, because args and buf end with the call. vsnprintf cuts
// a line at 2047 characters, far above any line expected here.
void CaptureLog(unsigned level, const char* format, va_list args) {
    char buf[2048];
    vsnprintf(buf, sizeof buf, format, args);
    gLog.push_back({level, buf});
}

// The answer Callback gives for each record. SetUp does not reset it, so a test that posts events
// sets it first.
int gResult = 0;
// Raw pointers in posting order. They may be followed only after VOIP_EVENT_TAKEN; with 0 or 2 the
// engine has already freed the records, and only the count is meaningful.
std::vector<voip_event_record*> gSeen;

int Callback(voip_event_record* e) {
    gSeen.push_back(e);
    return gResult;
}

class EventsTest : public ::testing::Test {
protected:
    // Callbacks and mask are engine-wide state, so each test starts from a known setup. Mask 63
    // passes levels 2 and 8 used below, but not 256.
    void SetUp() override {
        gLog.clear();
        gSeen.clear();
        voip_log_mask_set(63);
        voip_log_callback_set(&CaptureLog);
        voip_event_callback_set(&Callback);
    }
    // Undoes what a test may have changed, such as a mask of 0, so that later tests in the same
    // process are not affected.
    void TearDown() override {
        voip_event_callback_set(nullptr);
        voip_log_callback_set(nullptr);
        voip_log_mask_set(63);
    }
};

// The order is part of the contract: tests find records by index, 0 for the status up to 6 for the
// timeout. A new post here also needs the count of 7 and expectedTypes updated.
void PostOneOfEach() {
    voip_post_status("Call %d ringing", 3);
    voip_post_levels(-10.5f, -99.0f);
    voip_post_registration(2, VOIP_REGISTRATION_ACCEPTED, 4);
    // The length, 20, counts the characters without the terminating NUL.
    voip_post_url(7, "http://example.test/", 20);
    voip_post_text_received(7, "hello", 5);
    voip_post_socket_error(111, "Error on socket read (recvfrom): Error code: 111");
    voip_post_network_timeout();
}

TEST_F(EventsTest, EveryResultSeesEachRecordOnceAndFreesAccordingly) {
    // Under LeakSanitizer a record left behind by the engine (0, 2) or by the
    // receiver (1) fails the run.
    for (int result : {0, 1, 2}) {
        SCOPED_TRACE(result);
        // Drops the previous round's pointers, which are null or already freed by now.
        gSeen.clear();
        gResult = result;
        PostOneOfEach();
        // Must be an ASSERT: the loop below runs to gSeen.size() and would index past
        // expectedTypes if more records arrived.
        ASSERT_EQ(gSeen.size(), 7u);
        const int expectedTypes[] = {VOIP_EVENT_TEXT,  VOIP_EVENT_LEVELS, VOIP_EVENT_REGISTRATION,
                                     VOIP_EVENT_URL,   VOIP_EVENT_TEXT,   VOIP_EVENT_ERROR,
                                     VOIP_EVENT_ERROR};
        // Only taken records are still alive here. For 0 and 2 the count is checked and the
        // pointers are left alone.
        if (result == VOIP_EVENT_TAKEN) {
            for (size_t i = 0; i < gSeen.size(); ++i) {
                EXPECT_EQ(gSeen[i]->type, expectedTypes[i]);
                // Takes the address of the slot, so the call can null the vector's own entry as
                // well as free the record.
                voip_event_free(&gSeen[i]);
                EXPECT_EQ(gSeen[i], nullptr);
            }
        }
    }
    // Freeing through a null pointer and a null slot are harmless.
    voip_event_record* none = nullptr;
    voip_event_free(&none);
    voip_event_free(nullptr);
}

TEST_F(EventsTest, TakenRecordsCarryTheirBodies) {
    gResult = VOIP_EVENT_TAKEN;
    PostOneOfEach();
    ASSERT_EQ(gSeen.size(), 7u);

    EXPECT_EQ(gSeen[0]->ev.text.subtype, voip_text_status);
    EXPECT_STREQ(gSeen[0]->ev.text.message, "Call 3 ringing");
    // The text sits in the record's fixed field, so no extension is allocated.
    EXPECT_EQ(gSeen[0]->ext_len, 0);

    EXPECT_FLOAT_EQ(gSeen[1]->ev.levels.input, -10.5f);
    EXPECT_FLOAT_EQ(gSeen[1]->ev.levels.output, -99.0f);

    EXPECT_EQ(gSeen[2]->ev.reg.id, 2);
    // The literal pins the value of VOIP_REGISTRATION_ACCEPTED as posted; renumbering the constant
    // fails here.
    EXPECT_EQ(gSeen[2]->ev.reg.reply, 18);
    EXPECT_EQ(gSeen[2]->ev.reg.msgcount, 4);

    EXPECT_EQ(gSeen[3]->ev.url.call_handle, 7);
    EXPECT_EQ(gSeen[3]->ev.url.subtype, voip_url_load);
    EXPECT_STREQ(gSeen[3]->ev.url.url, "http://example.test/");

    EXPECT_EQ(gSeen[4]->ev.text.subtype, voip_text_received);
    EXPECT_EQ(gSeen[4]->ev.text.call_handle, 7);
    EXPECT_STREQ(gSeen[4]->ev.text.message, "hello");

    const voip_event_kind_error& sock = gSeen[5]->ev.error;
    EXPECT_EQ(sock.error_type, 2);
    EXPECT_EQ(sock.error_code, 111);
    EXPECT_EQ(sock.is_system, 1);
    // Stops the test on null, since strlen below would be undefined on it.
    ASSERT_NE(sock.message, nullptr);
    EXPECT_STREQ(sock.message, "Error on socket read (recvfrom): Error code: 111");
    // The message lives in the record's own extension.
    EXPECT_EQ(sock.message, voip_event_extension(gSeen[5]));
    // Sized to the message: 48 characters plus the NUL give 49.
    EXPECT_EQ(gSeen[5]->ext_len, static_cast<int>(strlen(sock.message) + 1));

    const voip_event_kind_error& timeout = gSeen[6]->ev.error;
    EXPECT_EQ(timeout.error_type, 2);
    EXPECT_EQ(timeout.error_code, 1);
    EXPECT_EQ(timeout.is_system, 0);
    EXPECT_STREQ(timeout.message, "Network timeout");
    // A timeout gets a fixed extension of 100 bytes, although its text needs only 16.
    EXPECT_EQ(gSeen[6]->ext_len, 100);

    // The reference matters: with a plain copy of each pointer, gSeen would keep dangling entries.
    for (auto*& e : gSeen) voip_event_free(&e);
}

TEST_F(EventsTest, UnhandledTextsAndErrorsAreLogged) {
    // Without a callback and with a callback answering 0 alike.
    for (bool withCallback : {false, true}) {
        SCOPED_TRACE(withCallback);
        gLog.clear();
        gResult = VOIP_EVENT_NOT_HANDLED;
        voip_event_callback_set(withCallback ? &Callback : nullptr);
        voip_post_status("Call %d ringing", 3);
        voip_post_levels(0, 0);                    // not a text: nothing logged
        voip_post_registration(1, 30, -1);         // likewise
        voip_post_network_timeout();
        voip_post_socket_error(32, "Error on socket write (sendto): Error code: 32");
        voip_post_socket_error(5, nullptr);        // an error without a message

        // Six posts give four lines: the status, the timeout and the two socket errors.
        ASSERT_EQ(gLog.size(), 4u);
        // Texts are logged at level 8 and errors at level 2.
        EXPECT_EQ(gLog[0].level, 8u);
        EXPECT_EQ(gLog[0].text, "IAXENGINE: Call 3 ringing\n");
        EXPECT_EQ(gLog[1].level, 2u);
        EXPECT_EQ(gLog[1].text,
                  "IAXENGINE: ERROR: Error event received but not handled. Error type 2, error "
                  "code: 1 (engine error code), message: Network timeout\n");
        EXPECT_EQ(gLog[2].text,
                  "IAXENGINE: ERROR: Error event received but not handled. Error type 2, error "
                  "code: 32 (system error code), message: Error on socket write (sendto): "
                  "Error code: 32\n");
        // A null message prints as empty, so the space after the colon is followed directly by the
        // newline.
        EXPECT_EQ(gLog[3].text,
                  "IAXENGINE: ERROR: Error event received but not handled. Error type 2, error "
                  "code: 5 (system error code), message: \n");
    }
}

TEST_F(EventsTest, HandledRecordsAreNotLogged) {
    for (int result : {1, 2}) {
        gResult = result;
        gSeen.clear();
        voip_post_status("quiet");
        voip_post_network_timeout();
        // Both results silence the log, but only with 1 does the test own the records and have to
        // free them.
        if (result == 1)
            for (auto*& e : gSeen) voip_event_free(&e);
    }
    // gLog is not cleared between rounds, so one check covers both results.
    EXPECT_TRUE(gLog.empty());
}

TEST_F(EventsTest, TextsAreCutTo255Characters) {
    gResult = VOIP_EVENT_TAKEN;
    const std::string longText(400, 'x');
    voip_post_text(voip_text_error, "%s", longText.c_str());
    // A far-end text is not NUL-terminated and longer than the field.
    voip_post_text_received(1, longText.data(), static_cast<int>(longText.size()));
    // Bytes after an embedded NUL are not shown.
    voip_post_text_received(1, "ab\0cd", 5);
    // A null text is not read despite its length of 4; the record still arrives, with an empty
    // message.
    voip_post_text_received(1, nullptr, 4);
    ASSERT_EQ(gSeen.size(), 4u);
    EXPECT_EQ(gSeen[0]->ev.text.subtype, voip_text_error);
    EXPECT_EQ(std::string(gSeen[0]->ev.text.message), std::string(255, 'x'));
    EXPECT_EQ(std::string(gSeen[1]->ev.text.message), std::string(255, 'x'));
    EXPECT_STREQ(gSeen[2]->ev.text.message, "ab");
    EXPECT_STREQ(gSeen[3]->ev.text.message, "");
    for (auto*& e : gSeen) voip_event_free(&e);
}

// Unlike texts, a URL is not cut. 255 characters plus NUL fit, while 256 leave the field empty,
// yet the record is still delivered.
TEST_F(EventsTest, UrlLongerThanTheFieldIsNotCopied) {
    gResult = VOIP_EVENT_TAKEN;
    const std::string fits(255, 'u');
    const std::string tooLong(256, 'v');
    // The complaint is written to stderr, so descriptor 2 is captured before the first post.
    zvtest::FdCapture err(2);
    voip_post_url(1, fits.data(), static_cast<int>(fits.size()));
    voip_post_url(1, tooLong.data(), static_cast<int>(tooLong.size()));
    // The given length decides: 0 yields an empty URL although the string is not empty.
    voip_post_url(1, "http://a/", 0);
    const std::string stderrText = err.Stop();
    ASSERT_EQ(gSeen.size(), 3u);
    EXPECT_EQ(std::string(gSeen[0]->ev.url.url), fits);
    EXPECT_STREQ(gSeen[1]->ev.url.url, "");
    EXPECT_STREQ(gSeen[2]->ev.url.url, "");
    EXPECT_NE(stderrText.find("ERROR: URL too long 256 > 256\n"), std::string::npos);
    for (auto*& e : gSeen) voip_event_free(&e);
}

TEST_F(EventsTest, ExtendedRecordsAreZeroedAndSized) {
    // Allocated directly and never posted, so the test owns the record and frees it itself.
    voip_event_record* e = voipEventAllocExtended(64);
    EXPECT_EQ(e->ext_len, 64);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(voip_event_extension(e)[i], 0);
    voip_event_free(&e);
    e = voipEventAllocExtended(-3);  // a negative size means none
    EXPECT_EQ(e->ext_len, 0);
    voip_event_free(&e);
}

TEST_F(EventsTest, LogMaskSelectsLevelsAndRoutesTheIaxLayer) {
    struct Case {
        int mask;
        // Whether the two iax lines are expected, which depends on bit 256 of the mask.
        bool dumps;
        bool info;
    } cases[] = {{63, false, true}, {0x13F, true, true}, {256, true, false}, {0, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mask);
        gLog.clear();
        voip_log_mask_set(c.mask);
        iax_output("Tx-Frame Retry[000] -- OSeqno: 000\n");
        iax_error("Information element length exceeds message size\n");
        voip_log(VOIP_LOG_INFO, "IAXENGINE: %s\n", "info");
        // Mask 0x13F is 256 + 63, so it expects 2 + 1 = 3 lines; 63 alone expects 1, 256 alone 2,
        // and 0 none.
        size_t expected = (c.dumps ? 2 : 0) + (c.info ? 1 : 0);
        ASSERT_EQ(gLog.size(), expected);
        if (c.dumps) {
            EXPECT_EQ(gLog[0].level, 256u);
            EXPECT_EQ(gLog[0].text, "Tx-Frame Retry[000] -- OSeqno: 000\n");
            // iax_error shares level 256 with the dumps and is told apart only by its "ERROR: "
            // prefix.
            EXPECT_EQ(gLog[1].level, 256u);
            EXPECT_EQ(gLog[1].text, "ERROR: Information element length exceeds message size\n");
        }
        if (c.info) {
            // The info line is sent last, so back() finds it whether or not dumps precede it.
            EXPECT_EQ(gLog.back().text, "IAXENGINE: info\n");
        }
    }
}

TEST_F(EventsTest, WithoutLogCallbackLinesGoToTheStandardStreams) {
    voip_log_callback_set(nullptr);
    voip_log_mask_set(0x13F);
    zvtest::FdCapture out(1);
    zvtest::FdCapture err(2);
    voip_log(VOIP_LOG_ERROR, "IAXENGINE: ERROR: %d\n", 7);
    iax_output("dump line\n");
    iax_error("bad element\n");
    // Flushes while the captures are still active; buffered text could otherwise reach the streams
    // after Stop and be missed.
    fflush(stdout);
    fflush(stderr);
    // Both captures end before the checks, so that a failure report from gtest does not go into
    // captured output.
    const std::string errText = err.Stop();
    const std::string outText = out.Stop();
    // Even an error-level voip_log line goes to stdout. Only iax_error writes to stderr, and there
    // its prefix is "WARNING: " instead of "ERROR: ".
    EXPECT_EQ(outText, "IAXENGINE: ERROR: 7\ndump line\n");
    EXPECT_EQ(errText, "WARNING: bad element\n");
}

}  // namespace
