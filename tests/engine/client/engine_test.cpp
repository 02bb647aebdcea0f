// The engine's call and registration operations against a scripted IAX2
// server on loopback, with the servicing driven from the test thread.
#include "engine/client/voip.h"
#include "engine/client/voip_internal.h"
#include "engine/iax2/iax_internal.h"
#include "engine/iax2/iax_session.h"
#include "engine/audio/voip_audio_driver.h"
#include "tests/engine/client/fake_server.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace enginetest;

struct Ev {
    int type = 0;
    int subtype = 0;
    int handle = 0;
    int state = 0;
    int format = 0;
    std::string text;
    std::string remote, remote_name, local, local_context, user_data;
    int id = 0, reply = 0, msgcount = 0, code = 0, is_system = 0;
    std::thread::id thread;
};

std::mutex gMutex;
std::vector<Ev> gEvents;
std::vector<voip_event_record*> gKept;  // records taken over (result 1)
bool gKeep = false;
std::vector<std::string> gLog;

int Record(voip_event_record* e) {
    Ev v;
    v.type = e->type;
    v.thread = std::this_thread::get_id();
    switch (e->type) {
    case VOIP_EVENT_TEXT:
        v.subtype = e->ev.text.subtype;
        v.handle = e->ev.text.call_handle;
        v.text = e->ev.text.message;
        break;
    case VOIP_EVENT_STATE:
        v.handle = e->ev.state.call_handle;
        v.state = e->ev.state.state;
        v.format = e->ev.state.format;
        v.remote = e->ev.state.remote;
        v.remote_name = e->ev.state.remote_name;
        v.local = e->ev.state.local;
        v.local_context = e->ev.state.local_context;
        if (e->ev.state.user_data)
            v.user_data.assign(static_cast<const char*>(e->ev.state.user_data),
                               e->ev.state.user_data_len);
        break;
    case VOIP_EVENT_REGISTRATION:
        v.id = e->ev.reg.id;
        v.reply = e->ev.reg.reply;
        v.msgcount = e->ev.reg.msgcount;
        break;
    case VOIP_EVENT_ERROR:
        v.code = e->ev.error.error_code;
        v.is_system = e->ev.error.is_system;
        v.text = e->ev.error.message ? e->ev.error.message : "";
        break;
    case VOIP_EVENT_URL:
        v.handle = e->ev.url.call_handle;
        v.text = e->ev.url.url;
        break;
    default:
        break;
    }
    std::lock_guard<std::mutex> g(gMutex);
    gEvents.push_back(v);
    if (gKeep) {
        gKept.push_back(e);
        return VOIP_EVENT_TAKEN;
    }
    return VOIP_EVENT_HANDLED;
}

void Log(unsigned level, const char* format, va_list args) {
    char buf[2048];
    vsnprintf(buf, sizeof buf, format, args);
    std::lock_guard<std::mutex> g(gMutex);
    gLog.push_back(std::to_string(level) + " " + buf);
}

// The events so far, without the audio service's level reports.
std::vector<Ev> Take() {
    std::lock_guard<std::mutex> g(gMutex);
    std::vector<Ev> out;
    for (const Ev& e : gEvents)
        if (e.type != VOIP_EVENT_LEVELS) out.push_back(e);
    gEvents.clear();
    return out;
}

std::vector<Ev> Of(const std::vector<Ev>& all, int type) {
    std::vector<Ev> out;
    for (const Ev& e : all)
        if (e.type == type) out.push_back(e);
    return out;
}

// A compact picture of the events: "S:<handle>:<state>" and "T:<text>".
std::vector<std::string> Trace(const std::vector<Ev>& all) {
    std::vector<std::string> out;
    for (const Ev& e : all) {
        if (e.type == VOIP_EVENT_STATE)
            out.push_back("S:" + std::to_string(e.handle) + ":" + std::to_string(e.state));
        else if (e.type == VOIP_EVENT_TEXT)
            out.push_back("T:" + e.text);
    }
    return out;
}

// A clock the test moves forward, so that retransmissions run out at once.
int64_t gFakeNow = 0;
int64_t FakeClock() { return gFakeNow; }

const int A = STATE_ACTIVE, O = STATE_OUTGOING, R = STATE_RINGING, C = STATE_COMPLETE,
          SEL = STATE_SELECTED, B = STATE_BUSY;

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        iax_use_jitterbuffer = 0;  // control frames arrive at once
        voip_accept_direct_calls = 1;  // the fake server rings without registering first
        voip_log_mask_set(63);
        voip_log_callback_set(&Log);
        voip_event_callback_set(&Record);
        ASSERT_EQ(voip_engine_init(VOIP_AUDIO_MODE_FILE, appearances_), 0);
        voip_callerid_set("Bob Caller", "5550100");
        server_.set_engine_port(iax_get_port());
        server_.set_pump([] { voip_process_step(); });
        Take();
        gLog.clear();
    }
    void TearDown() override {
        if (saved_period_ >= 0) {
            iax_set_time_source(nullptr);
            voip_reregister_period = saved_period_;
        }
        voip_thread_stop();
        voip_calls_hangup_all();
        while (voip_registrations) voip_registration_remove(voip_registrations->id);
        server_.Settle(20);
        voip_engine_shutdown();
        iax_shutdown();
        voip_event_callback_set(nullptr);
        voip_log_callback_set(nullptr);
        for (auto*& e : gKept) voip_event_free(&e);
        gKept.clear();
        gKeep = false;
        Take();
    }

    // Renewals every 2 s on the fake clock (TearDown puts both back), and a
    // registration the server has accepted; returns its first REGREQ.
    void UseShortRenewals() {
        saved_period_ = voip_reregister_period;
        voip_reregister_period = 2;
        gFakeNow = iax_now_us();
        iax_set_time_source(&FakeClock);
    }
    Frame RegisterAccepted(const char* user, const char* password, int* id) {
        *id = voip_registration_create(user, password, ServerHost().c_str());
        Frame f;
        EXPECT_GT(*id, 0);
        EXPECT_TRUE(server_.Wait(kIax, kRegreq, &f));
        server_.SendIax(server_.DialogOf(f), kRegack, Ies().U16(kIeRefresh, 300));
        return f;
    }
    std::string ServerHost() const { return "127.0.0.1:" + std::to_string(server_.port()); }

    std::string Dial(const std::string& number) {
        return "alice:s3cret@127.0.0.1:" + std::to_string(server_.port()) + "/" + number;
    }

    // Places a call and answers its NEW with ACCEPT; returns the handle.
    voip_call_handle PlaceAccepted(const std::string& number, Dialog** dialog, Frame* newFrame = nullptr) {
        const voip_call_handle h = voip_call_dial(Dial(number).c_str(), nullptr, 0);
        Frame f;
        EXPECT_TRUE(server_.Wait(kIax, kNew, &f));
        if (newFrame) *newFrame = f;
        *dialog = &server_.DialogOf(f);
        server_.SendIax(**dialog, kAccept, Ies().U32(kIeFormat, VOIP_FORMAT_SPEEX));
        server_.Settle();
        return h;
    }

    // The server rings the engine; returns the server's side of the call.
    Dialog& Ring(const std::string& number, const std::string& name, int format = VOIP_FORMAT_SPEEX,
                 int capability = VOIP_FORMAT_SPEEX) {
        Dialog& d = server_.NewDialog();
        server_.SendIax(d, kNew,
                        Ies().U16(kIeVersion, 2)
                            .Str(kIeCalledNumber, "5550100")
                            .Str(kIeCalledContext, "from-server")
                            .Str(kIeCallingNumber, number)
                            .Str(kIeCallingName, name)
                            .U32(kIeFormat, format)
                            .U32(kIeCapability, capability));
        return d;
    }

    int appearances_ = 3;
    int saved_period_ = -1;
    int reg_id_ = -1;
    FakeServer server_;
};

TEST_F(EngineTest, OutgoingCallThroughRingingAnswerAndHangup) {
    const std::string blob("call-7\0x", 8);
    const voip_call_handle h =
        voip_call_dial(Dial("5551234").c_str(), blob.data(), static_cast<int>(blob.size()));
    ASSERT_NE(h, VOIP_NO_CALL);
    EXPECT_EQ(h & 0xffff, 0);
    EXPECT_EQ(voip_call_selected(), h);

    std::vector<Ev> ev = Take();
    ASSERT_EQ(Trace(ev), (std::vector<std::string>{"S:" + std::to_string(h) + ":" +
                                                    std::to_string(A | O | SEL)}));
    const Ev& first = ev[0];
    EXPECT_EQ(first.remote, "5551234");
    // The secret stays out of the event; the rest of the dial string is kept.
    EXPECT_EQ(first.remote_name, "alice@127.0.0.1:" + std::to_string(server_.port()) + "/5551234");
    EXPECT_EQ(first.local, "Bob Caller");
    EXPECT_EQ(first.local_context, "default");
    EXPECT_EQ(first.user_data, blob);
    EXPECT_EQ(first.format, 0);

    Frame f;
    ASSERT_TRUE(server_.Wait(kIax, kNew, &f));
    EXPECT_EQ(f.Text(kIeCalledNumber), "5551234");
    EXPECT_EQ(f.Text(kIeUsername), "alice");
    EXPECT_EQ(f.Text(kIeCallingNumber), "5550100");
    EXPECT_EQ(f.Text(kIeCallingName), "Bob Caller");
    EXPECT_EQ(f.Number(kIeFormat), 512u);
    EXPECT_EQ(f.Number(kIeCapability), 526u);
    EXPECT_FALSE(f.Has(kIePassword));
    Dialog& d = server_.DialogOf(f);

    server_.SendIax(d, kAccept, Ies().U32(kIeFormat, VOIP_FORMAT_SPEEX));
    server_.Settle();
    server_.Send(d, kControl, kRinging);
    server_.Settle();
    server_.Send(d, kControl, kAnswer);
    server_.Settle();
    ev = Take();
    const std::string hs = std::to_string(h);
    EXPECT_EQ(Trace(ev), (std::vector<std::string>{
                             "T:Call 0 accepted",
                             "S:" + hs + ":" + std::to_string(A | O | SEL | R),
                             "T:Call 0 ringing",
                             "S:" + hs + ":" + std::to_string(A | O | SEL | C),
                             "T:Call 0 answered",
                         }));
    for (const Ev& e : Of(ev, VOIP_EVENT_STATE)) {
        EXPECT_EQ(e.format, VOIP_FORMAT_SPEEX);
        EXPECT_EQ(e.user_data, blob);
    }

    voip_call_hangup_selected();
    ASSERT_TRUE(server_.Wait(kIax, kHangup, &f));
    EXPECT_EQ(f.Text(kIeCause), "Dumped Call");
    ev = Take();
    EXPECT_EQ(Trace(ev), (std::vector<std::string>{"T:Hanging up call 0", "S:" + hs + ":0"}));
    EXPECT_EQ(Of(ev, VOIP_EVENT_STATE)[0].user_data, blob);
    EXPECT_EQ(voip_call_selected(), VOIP_NO_CALL);

    // The ended call's handle is ignored from now on.
    voip_call_hangup(h);
    voip_answer_call(h);
    EXPECT_EQ(voip_call_reject(h), 0);
    EXPECT_TRUE(Take().empty());
}

TEST_F(EngineTest, FarEndBusyRejectAndHangupEndOutgoingCalls) {
    Dialog* d = nullptr;
    voip_call_handle h = PlaceAccepted("100", &d);
    Take();
    server_.Send(*d, kControl, kRinging);
    server_.Settle();
    server_.Send(*d, kControl, kBusy);
    server_.Settle();
    std::vector<Ev> st = Of(Take(), VOIP_EVENT_STATE);
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[1].state, A | O | SEL | B);  // ringing gone, busy set
    voip_call_hangup(h);
    server_.Settle();
    Take();

    struct Case {
        int subclass;
        const char* text;
    } cases[] = {{kReject, "Call rejected by remote"}, {kHangup, "Call disconnected by remote"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        h = PlaceAccepted("200", &d);
        Take();
        server_.SendIax(*d, c.subclass, Ies().Str(kIeCause, "No such number"));
        server_.Settle();
        EXPECT_EQ(Trace(Take()), (std::vector<std::string>{std::string("T:") + c.text,
                                                            "S:" + std::to_string(h) + ":0"}));
        EXPECT_EQ(voip_call_selected(), VOIP_NO_CALL);
        EXPECT_EQ(voip_calls[h & 0xffff].state, 0);
    }
}

TEST_F(EngineTest, IncomingCallIsAcceptedAndSelectingItAnswers) {
    Dialog& d = Ring("5550001", "Carol");
    Frame f;
    ASSERT_TRUE(server_.Wait(kIax, kAccept, &f));
    EXPECT_EQ(f.Number(kIeFormat), 512u);
    ASSERT_TRUE(server_.Wait(kControl, kRinging, nullptr));

    std::vector<Ev> ev = Take();
    const std::vector<Ev> st = Of(ev, VOIP_EVENT_STATE);
    ASSERT_EQ(st.size(), 1u);
    const voip_call_handle h = st[0].handle;
    const std::string hs = std::to_string(h);
    EXPECT_EQ(Trace(ev), (std::vector<std::string>{"T:Call from (5550001)",
                                                    "S:" + hs + ":" + std::to_string(A | R),
                                                    "T:Incoming call on line 0"}));
    EXPECT_EQ(st[0].remote, "5550001");
    EXPECT_EQ(st[0].remote_name, "Carol");
    EXPECT_EQ(st[0].local, "5550100");
    EXPECT_EQ(st[0].local_context, "from-server");
    EXPECT_EQ(st[0].format, VOIP_FORMAT_SPEEX);
    EXPECT_EQ(voip_call_selected(), VOIP_NO_CALL);  // ringing, not selected

    // Selecting it answers it: the answer's own re-selection first drops the
    // selection, so the first event is complete without selected.
    ASSERT_EQ(voip_call_select(0), 0);
    EXPECT_EQ(Trace(Take()), (std::vector<std::string>{
                                 "S:" + hs + ":" + std::to_string(A | C),
                                 "S:" + hs + ":" + std::to_string(A | C | SEL),
                                 "S:" + hs + ":" + std::to_string(A | C | SEL),
                             }));
    ASSERT_TRUE(server_.Wait(kControl, kAnswer, nullptr));
    server_.Settle();
    EXPECT_EQ(server_.Count(kControl, kAnswer), 1);

    // Answering again only writes the error line.
    voip_answer_call(h);
    EXPECT_TRUE(Take().empty());
    ASSERT_FALSE(gLog.empty());
    EXPECT_EQ(gLog.back(),
              "2 IAXENGINE: ERROR: voip_answer_call: specified call (0) is not in the necessary "
              "state (actual state is " + std::to_string(A | C | SEL) + ")\n");

    server_.SendIax(d, kHangup, Ies().Str(kIeCause, "Normal clearing"));
    server_.Settle();
    EXPECT_EQ(Trace(Take()),
              (std::vector<std::string>{"T:Call disconnected by remote", "S:" + hs + ":0"}));
}

TEST_F(EngineTest, IncomingCallRejected) {
    Ring("5550002", "Dave");
    ASSERT_TRUE(server_.Wait(kControl, kRinging, nullptr));
    const voip_call_handle h = Of(Take(), VOIP_EVENT_STATE)[0].handle;
    EXPECT_EQ(voip_call_reject(h), 0);
    Frame f;
    ASSERT_TRUE(server_.Wait(kIax, kReject, &f));
    EXPECT_EQ(f.Text(kIeCause), "Call rejected manually.");
    EXPECT_EQ(Trace(Take()), (std::vector<std::string>{"S:" + std::to_string(h) + ":0"}));
    // The slot is free again and takes the next call with a new generation.
    Ring("5550003", "Erin");
    ASSERT_TRUE(server_.Wait(kControl, kRinging, nullptr));
    const voip_call_handle h2 = Of(Take(), VOIP_EVENT_STATE)[0].handle;
    EXPECT_EQ(h2 & 0xffff, 0);
    EXPECT_NE(h2, h);
}

TEST_F(EngineTest, IncomingFormatNegotiation) {
    struct Case {
        int preferred, allowed, format, capability, expected;
    } cases[] = {
        // FORMAT within the allowed formats.
        {512, 512, 512, 512 | 2, 512},
        {512, 2 | 4 | 8 | 512, 2, 2 | 4, 2},
        // Otherwise the preference order within CAPABILITY and the allowed set.
        {512, 4 | 2, 1024, 1024 | 4 | 2, 4},
        // Nothing in common.
        {512, 512, 2, 2 | 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        voip_formats_set(c.preferred, c.allowed);
        Ring("1", "n", c.format, c.capability);
        Frame f;
        if (c.expected) {
            ASSERT_TRUE(server_.Wait(kIax, kAccept, &f));
            EXPECT_EQ(f.Number(kIeFormat), static_cast<uint32_t>(c.expected));
            const std::vector<Ev> st = Of(Take(), VOIP_EVENT_STATE);
            ASSERT_EQ(st.size(), 1u);
            EXPECT_EQ(st[0].format, c.expected);
            voip_call_reject(st[0].handle);
        } else {
            ASSERT_TRUE(server_.Wait(kIax, kReject, &f));
            EXPECT_EQ(f.Text(kIeCause), "Could not negotiate common codec");
            EXPECT_TRUE(Of(Take(), VOIP_EVENT_STATE).empty());
        }
        server_.Settle(20);
        server_.Forget();
        Take();
    }
}

// A call only ever gets a format the engine has a codec for. The application
// may ask for one without a codec here (IMA ADPCM; iLBC too in a build without
// libilbc): it is left out of what the NEW offers and of what an incoming call
// may choose. An ACCEPT naming several formats gives the call one of them, and
// its voice is played; an ACCEPT of a format never offered ends the call with
// an error the application sees.
TEST_F(EngineTest, CallFormatIsOneTheEngineCanCode) {
#if defined(ZV_HAVE_ILBC)
    const int I = VOIP_FORMAT_ADPCM;  // before GSM in the order an incoming call is given
#else
    const int I = VOIP_FORMAT_ILBC;
#endif
    const int U = VOIP_FORMAT_ULAW, G = VOIP_FORMAT_GSM, S = VOIP_FORMAT_SPEEX;
    voip_formats_set(I, I | U | G);
    EXPECT_EQ(voip_preferred_format, U);
    EXPECT_EQ(voip_allowed_formats, U | G);
    voip_formats_set(S | G, S | G);  // a set as the preferred format: one of it
    EXPECT_EQ(voip_preferred_format, G);

    voip_formats_set(I, I | U | G);
    const voip_call_handle h = voip_call_dial(Dial("71").c_str(), nullptr, 0);
    Frame f;
    ASSERT_TRUE(server_.Wait(kIax, kNew, &f));
    EXPECT_EQ(f.Number(kIeFormat), static_cast<uint32_t>(U));
    EXPECT_EQ(f.Number(kIeCapability), static_cast<uint32_t>(U | G));
    Take();
    Dialog& d = server_.DialogOf(f);
    server_.SendIax(d, kAccept, Ies().U32(kIeFormat, G | U | I));
    server_.Settle();
    server_.Send(d, kControl, kAnswer);
    server_.Settle();
    EXPECT_EQ(voip_calls[h & 0xffff].format, U);
    std::string err;
    {
        zvtest::FdCapture cap(2);
        for (int i = 0; i < 5; ++i) server_.Send(d, kVoice, U, std::vector<uint8_t>(160, 0xff));
        server_.Settle();
        err = cap.Stop();
    }
    std::vector<Ev> ev = Take();
    for (const Ev& e : Of(ev, VOIP_EVENT_STATE)) EXPECT_EQ(e.format, U);
    for (const Ev& e : ev) EXPECT_EQ(e.text.find("Error decoding"), std::string::npos) << e.text;
    EXPECT_EQ(err.find("not supported"), std::string::npos) << err;
    voip_call_hangup(h);
    server_.Settle();
    Take();

    // Incoming: the format asked for and offered by the caller is still not chosen.
    Ring("72", "Hal", I, I | G);
    ASSERT_TRUE(server_.Wait(kIax, kAccept, &f));
    EXPECT_EQ(f.Number(kIeFormat), static_cast<uint32_t>(G));
    const std::vector<Ev> st = Of(Take(), VOIP_EVENT_STATE);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].format, G);
    voip_call_reject(st[0].handle);
    server_.Settle(20);
    server_.Forget();
    Take();

    // An ACCEPT of nothing that was offered: refused on the wire, and said so.
    const voip_call_handle h2 = voip_call_dial(Dial("73").c_str(), nullptr, 0);
    ASSERT_TRUE(server_.Wait(kIax, kNew, &f));
    Take();
    server_.SendIax(server_.DialogOf(f), kAccept, Ies().U32(kIeFormat, I));
    ASSERT_TRUE(server_.Wait(kIax, kReject, &f));
    EXPECT_EQ(f.Text(kIeCause), "Unable to negotiate codec");
    server_.Settle();
    ev = Take();
    EXPECT_EQ(Trace(ev), (std::vector<std::string>{
                             "T:Call 0: the far end accepted with format " + std::to_string(I) +
                                 ", which was not offered",
                             "T:Call rejected by remote", "S:" + std::to_string(h2) + ":0"}));
}

// Where the engine has iLBC, it is offered and chosen like any other codec:
// preferred in a dialled call's NEW, and taken by an incoming call that asks
// for it.
TEST_F(EngineTest, IlbcIsOfferedAndChosenWhereBuilt) {
#if !defined(ZV_HAVE_ILBC)
    GTEST_SKIP() << "built without libilbc: iLBC is left out of the engine";
#else
    const int I = VOIP_FORMAT_ILBC, G = VOIP_FORMAT_GSM;
    voip_formats_set(I, I | G);
    EXPECT_EQ(voip_preferred_format, I);
    EXPECT_EQ(voip_allowed_formats, I | G);
    const voip_call_handle h = voip_call_dial(Dial("74").c_str(), nullptr, 0);
    Frame f;
    ASSERT_TRUE(server_.Wait(kIax, kNew, &f));
    EXPECT_EQ(f.Number(kIeFormat), static_cast<uint32_t>(I));
    EXPECT_EQ(f.Number(kIeCapability), static_cast<uint32_t>(I | G));
    voip_call_hangup(h);
    server_.Settle();
    server_.Forget();
    Take();

    Ring("75", "Ila", I, I | G);
    ASSERT_TRUE(server_.Wait(kIax, kAccept, &f));
    EXPECT_EQ(f.Number(kIeFormat), static_cast<uint32_t>(I));
    const std::vector<Ev> st = Of(Take(), VOIP_EVENT_STATE);
    ASSERT_EQ(st.size(), 1u);
    EXPECT_EQ(st[0].format, I);
    voip_call_reject(st[0].handle);
    server_.Settle(20);
#endif
}

TEST_F(EngineTest, SeveralAppearancesWithSelection) {
    // Two calls ring; answering the second moves the selection to it.
    Ring("111", "First");
    ASSERT_TRUE(server_.Wait(kControl, kRinging, nullptr));
    Ring("222", "Second");
    ASSERT_TRUE(server_.Wait(kControl, kRinging, nullptr));
    std::vector<Ev> st = Of(Take(), VOIP_EVENT_STATE);
    ASSERT_EQ(st.size(), 2u);
    const voip_call_handle h0 = st[0].handle, h1 = st[1].handle;
    EXPECT_EQ(h0 & 0xffff, 0);
    EXPECT_EQ(h1 & 0xffff, 1);
    EXPECT_EQ(st[1].remote, "222");  // each event carries its own appearance's texts

    voip_answer_call(h0);
    Take();
    EXPECT_EQ(voip_call_selected(), h0);
    voip_answer_call(h1);
    const std::string s0 = std::to_string(h0), s1 = std::to_string(h1);
    EXPECT_EQ(Trace(Take()), (std::vector<std::string>{
                                 "S:" + s0 + ":" + std::to_string(A | C),  // deselected
                                 "S:" + s1 + ":" + std::to_string(A | C | SEL),
                                 "S:" + s1 + ":" + std::to_string(A | C | SEL),
                             }));
    EXPECT_EQ(voip_call_selected(), h1);

    // An outgoing call takes the last free slot; then every slot is in use.
    const voip_call_handle h2 = voip_call_dial(Dial("333").c_str(), nullptr, 0);
    EXPECT_EQ(h2 & 0xffff, 2);
    EXPECT_EQ(voip_call_dial_failure(), VOIP_DIAL_PLACED);
    ASSERT_TRUE(server_.Wait(kIax, kNew, nullptr));
    Take();
    EXPECT_EQ(voip_call_dial(Dial("444").c_str(), nullptr, 0), VOIP_NO_CALL);
    EXPECT_EQ(voip_call_dial_failure(), VOIP_DIAL_NO_APPEARANCE);
    EXPECT_EQ(Trace(Take()), (std::vector<std::string>{"T:No free call appearances"}));

    Ring("555", "Fourth");
    Frame f;
    ASSERT_TRUE(server_.Wait(kIax, kReject, &f));
    EXPECT_EQ(f.Text(kIeCause), "Too many calls, we're busy!");
    EXPECT_EQ(Trace(Take()), (std::vector<std::string>{"T:Incoming Call, but no appearances"}));

    // Deselect, then out of range.
    EXPECT_EQ(voip_call_select(-1), 0);
    EXPECT_EQ(voip_call_selected(), VOIP_NO_CALL);
    EXPECT_EQ(Trace(Take()), (std::vector<std::string>{"S:" + std::to_string(h2) + ":" +
                                                        std::to_string(A | O)}));
    EXPECT_EQ(voip_call_select(3), -1);
    EXPECT_EQ(Trace(Take()),
              (std::vector<std::string>{"T:Error: tried to select out_of_range call 3"}));

    // Hanging up all ends the three calls, whatever their generations.
    voip_calls_hangup_all();
    EXPECT_EQ(Of(Take(), VOIP_EVENT_STATE).size(), 3u);
    server_.Settle();
    EXPECT_EQ(server_.Count(kIax, kHangup), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(voip_calls[i].state, 0);
}

// The call a page comes back to is selected only while it is up: one the
// engine has ended meanwhile, its news not yet handled, stays free (selecting
// it would mark it and post news of it), and a caller still ringing is not
// answered.
TEST_F(EngineTest, ResumeSelectsOnlyACallStillUp) {
    Ring("111", "First");
    ASSERT_TRUE(server_.Wait(kControl, kRinging, nullptr));
    Ring("222", "Second");
    ASSERT_TRUE(server_.Wait(kControl, kRinging, nullptr));
    const std::vector<Ev> st = Of(Take(), VOIP_EVENT_STATE);
    ASSERT_EQ(st.size(), 2u);
    const voip_call_handle h0 = st[0].handle, h1 = st[1].handle;
    const std::string s0 = std::to_string(h0), s1 = std::to_string(h1);

    EXPECT_EQ(voip_call_resume(h1), -1);
    EXPECT_EQ(voip_calls[1].state, A | R);
    EXPECT_EQ(voip_call_selected(), VOIP_NO_CALL);
    voip_answer_call(h0);
    voip_answer_call(h1);
    Take();
    EXPECT_EQ(voip_call_resume(h0), 0);
    EXPECT_EQ(voip_call_selected(), h0);
    EXPECT_EQ(Trace(Take()), (std::vector<std::string>{"S:" + s1 + ":" + std::to_string(A | C),
                                                        "S:" + s0 + ":" + std::to_string(A | C | SEL)}));
    EXPECT_EQ(voip_call_resume(h0), 0);  // selected already: no news
    EXPECT_TRUE(Trace(Take()).empty());

    voip_call_hangup(h1);
    Take();
    voip_call_hangup(h0);
    Take();
    for (voip_call_handle h : {h0, h1}) EXPECT_EQ(voip_call_resume(h), -1);
    EXPECT_EQ(voip_calls[0].state, 0);
    EXPECT_EQ(voip_calls[1].state, 0);
    EXPECT_EQ(voip_call_selected(), VOIP_NO_CALL);
    EXPECT_TRUE(Trace(Take()).empty());
    server_.Settle();
}

TEST_F(EngineTest, DialReusesTheSelectedFreeAppearanceAndRefusesStaleHandles) {
    Dialog* d = nullptr;
    const voip_call_handle first = PlaceAccepted("1", &d);  // slot 0
    ASSERT_EQ(first & 0xffff, 0);
    voip_call_select(2);  // a free slot becomes the selected one
    const voip_call_handle second = voip_call_dial(Dial("2").c_str(), nullptr, 0);
    EXPECT_EQ(second & 0xffff, 2);
    // With the selected call active, the first free slot is taken.
    const voip_call_handle third = voip_call_dial(Dial("3").c_str(), nullptr, 0);
    EXPECT_EQ(third & 0xffff, 1);

    voip_call_hangup(first);
    const voip_call_handle again = voip_call_dial(Dial("4").c_str(), nullptr, 0);
    ASSERT_EQ(again & 0xffff, 0);
    ASSERT_NE(again, first);
    Take();
    // The old handle names nothing now.
    voip_call_hangup(first);
    voip_call_reject(first);
    EXPECT_TRUE(Take().empty());
    EXPECT_EQ(voip_calls[0].state & STATE_ACTIVE, STATE_ACTIVE);
    for (voip_call_handle bad : {VOIP_NO_CALL, 0x8000, 7, -1}) voip_call_hangup(bad);
    EXPECT_TRUE(Take().empty());

    // Generations now differ between the slots; all three calls still end.
    ASSERT_NE(voip_calls[0].generation, voip_calls[1].generation);
    voip_calls_hangup_all();
    const std::vector<Ev> ended = Of(Take(), VOIP_EVENT_STATE);
    ASSERT_EQ(ended.size(), 3u);
    for (const Ev& e : ended) EXPECT_EQ(e.state, 0);
    EXPECT_EQ(ended[0].handle, again);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(voip_calls[i].state, 0);
}

TEST_F(EngineTest, FailedDialIsNotReportedAsPlaced) {
    const int sessions = iax_session_count();
    const struct {
        const char* dial;
        int why;
    } cases[] = {
        {"alice:s3cret@no-such-host.invalid/123", VOIP_DIAL_HOST_UNKNOWN},
        {"", VOIP_DIAL_BAD_STRING},
        {"alice:s3cret@127.0.0.1:0/123", VOIP_DIAL_BAD_STRING},
        {"alice:s3cret@127.0.0.1:70000/123", VOIP_DIAL_BAD_STRING},
        {nullptr, VOIP_DIAL_BAD_STRING},
    };
    for (const auto& c : cases) {
        const char* dial = c.dial;
        SCOPED_TRACE(dial ? dial : "(none)");
        EXPECT_EQ(voip_call_dial(dial, "x", 1), VOIP_NO_CALL);
        EXPECT_EQ(voip_call_dial_failure(), c.why);
        std::vector<Ev> ev = Take();
        EXPECT_TRUE(Of(ev, VOIP_EVENT_STATE).empty());
        ASSERT_EQ(Of(ev, VOIP_EVENT_TEXT).size(), 1u);
        EXPECT_EQ(Of(ev, VOIP_EVENT_TEXT)[0].subtype, voip_text_error);
        EXPECT_EQ(voip_calls[0].state, 0);
        EXPECT_EQ(voip_calls[0].generation, 0);
        EXPECT_EQ(voip_call_selected(), VOIP_NO_CALL);
    }
    EXPECT_EQ(iax_session_count(), sessions);
    for (const std::string& line : gLog) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(EngineTest, PasswordStaysOutOfEventsAndFrameDumps) {
    voip_log_mask_set(0x13F);
    Dialog* d = nullptr;
    PlaceAccepted("77", &d);
    server_.Send(*d, kControl, kAnswer);
    server_.Settle();
    voip_call_hangup_selected();
    server_.Settle();
    for (const Ev& e : Take()) {
        EXPECT_EQ(e.remote_name.find("s3cret"), std::string::npos);
        EXPECT_EQ(e.text.find("s3cret"), std::string::npos);
    }

    // "@" and "/" inside the secret, in either order: the call's fields come
    // from the split the dial uses, so the number is the one sent and no
    // piece of the secret is left in them.
    const std::string port = std::to_string(server_.port());
    for (const char* secret : {"s3cret/x", "p@ss/w0rd", "a/b@c/d@:e", "erin@secret/2"}) {
        SCOPED_TRACE(secret);
        const std::string dial = "alice:" + std::string(secret) + "@127.0.0.1:" + port + "/123";
        voip_call_dial(dial.c_str(), nullptr, 0);
        Frame f;
        ASSERT_TRUE(server_.Wait(kIax, kNew, &f));
        EXPECT_EQ(f.Text(kIeCalledNumber), "123");
        EXPECT_EQ(f.Text(kIeUsername), "alice");
        const std::vector<Ev> st = Of(Take(), VOIP_EVENT_STATE);
        ASSERT_EQ(st.size(), 1u);
        EXPECT_EQ(st[0].remote, "123");
        EXPECT_EQ(st[0].remote_name, "alice@127.0.0.1:" + port + "/123");
        voip_call_hangup_selected();
        Take();
    }

    // Without a user part nothing is cut.
    const std::string plain = "127.0.0.1:" + port + "/55@ctx";
    voip_call_dial(plain.c_str(), nullptr, 0);
    const std::vector<Ev> st2 = Of(Take(), VOIP_EVENT_STATE);
    ASSERT_EQ(st2.size(), 1u);
    EXPECT_EQ(st2[0].remote_name, plain);
    EXPECT_EQ(st2[0].remote, "55@ctx");
    ASSERT_FALSE(gLog.empty());
    for (const std::string& line : gLog) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(EngineTest, DtmfTextAndUrlBothWays) {
    Dialog* d = nullptr;
    const voip_call_handle h = PlaceAccepted("9", &d);
    server_.Send(*d, kControl, kAnswer);
    server_.Settle();
    Take();

    voip_dtmf_send('5');
    voip_dtmf_send('#');
    Frame f;
    ASSERT_TRUE(server_.Wait(kDtmf, '5', &f));
    ASSERT_TRUE(server_.Wait(kDtmf, '#', &f));

    server_.Send(*d, kDtmf, '7');
    server_.SendText(*d, kText, 0, "hello there");
    server_.SendText(*d, kHtml, 1, "http://example.test/info");
    server_.Settle();
    const std::vector<Ev> ev = Take();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].text, "Unknown event: 5 for call 0");
    EXPECT_EQ(ev[1].subtype, voip_text_received);
    EXPECT_EQ(ev[1].handle, h);
    EXPECT_EQ(ev[1].text, "hello there");
    EXPECT_EQ(ev[2].type, VOIP_EVENT_URL);
    EXPECT_EQ(ev[2].handle, h);
    EXPECT_EQ(ev[2].text, "http://example.test/info");

    // No DTMF leaves without a selected call.
    voip_call_select(-1);
    voip_dtmf_send('1');
    server_.Settle();
    EXPECT_EQ(server_.Count(kDtmf, '1'), 0);
}

TEST_F(EngineTest, StateEventKeepsItsUserDataAfterTheCallEnds) {
    // A receiver that holds the records (as the application does, across
    // threads) reads each record's user data after the engine freed its own.
    gKeep = true;
    const std::string blob = "descriptor-42";
    const voip_call_handle h =
        voip_call_dial(Dial("42").c_str(), blob.data(), static_cast<int>(blob.size()));
    ASSERT_TRUE(server_.Wait(kIax, kNew, nullptr));
    voip_call_hangup(h);
    EXPECT_EQ(voip_calls[0].user_data, nullptr);
    std::vector<voip_event_record*> states;
    for (voip_event_record* e : gKept)
        if (e->type == VOIP_EVENT_STATE) states.push_back(e);
    ASSERT_EQ(states.size(), 2u);
    for (voip_event_record* e : states) {
        ASSERT_NE(e->ev.state.user_data, nullptr);
        EXPECT_EQ(std::string(static_cast<char*>(e->ev.state.user_data), e->ev.state.user_data_len),
                  blob);
    }
    EXPECT_EQ(states[1]->ev.state.state, 0);
}

TEST_F(EngineTest, RegistrationAcceptedRejectedAndUnresolvable) {
    voip_log_mask_set(0x13F);  // frame dumps too: the secret must not show
    const std::string host = "127.0.0.1:" + std::to_string(server_.port());

    // Accepted, with a message count.
    reg_id_ = voip_registration_create("alice", "s3cret", host.c_str());
    ASSERT_GT(reg_id_, 0);
    Frame f;
    ASSERT_TRUE(server_.Wait(kIax, kRegreq, &f));
    EXPECT_EQ(f.Text(kIeUsername), "alice");
    EXPECT_EQ(f.Number(kIeRefresh), 300u);
    EXPECT_FALSE(f.Has(kIePassword));
    server_.SendIax(server_.DialogOf(f),
                    kRegack, Ies().Str(kIeUsername, "alice").U16(kIeRefresh, 300).U16(kIeMsgCount, 3));
    server_.Settle();
    std::vector<Ev> reg = Of(Take(), VOIP_EVENT_REGISTRATION);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].id, reg_id_);
    EXPECT_EQ(reg[0].reply, 18);
    EXPECT_EQ(reg[0].msgcount, 3);
    EXPECT_EQ(voip_registration_remove(reg_id_), 1);
    EXPECT_EQ(voip_registration_remove(reg_id_), 0);

    // Rejected: the engine drops the registration itself.
    const int id2 = voip_registration_create("alice", "wrong", host.c_str());
    ASSERT_EQ(id2, reg_id_ + 1);  // ids count up
    ASSERT_TRUE(server_.Wait(kIax, kRegreq, &f));
    server_.SendIax(server_.DialogOf(f), kRegrej, Ies().Str(kIeCause, "Registration Refused"));
    server_.Settle();
    reg = Of(Take(), VOIP_EVENT_REGISTRATION);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].id, id2);
    EXPECT_EQ(reg[0].reply, 30);
    EXPECT_EQ(reg[0].msgcount, -1);
    EXPECT_EQ(voip_registration_remove(id2), 0);

    // An unresolvable host gives a negative result and the log lines.
    EXPECT_LT(voip_registration_create("alice", "s3cret", "no-such-host.invalid"), 0);
    bool initial = false;
    for (const std::string& l : gLog)
        initial |= l == "2 IAXENGINE: ERROR: voip_register: Error performing initial registration "
                        "to peer\n";
    EXPECT_TRUE(initial);
    for (const std::string& l : gLog) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
}

TEST_F(EngineTest, RegistrationTimeoutKeepsTheRegistration) {
    const std::string host = "127.0.0.1:" + std::to_string(server_.port());
    gFakeNow = iax_now_us();
    iax_set_time_source(&FakeClock);
    reg_id_ = voip_registration_create("alice", "s3cret", host.c_str());
    ASSERT_GT(reg_id_, 0);
    std::vector<Ev> reg;
    for (int i = 0; i < 400 && reg.empty(); ++i) {
        gFakeNow += 250000;
        voip_iax_events_process();  // the server stays silent
        reg = Of(Take(), VOIP_EVENT_REGISTRATION);
    }
    iax_set_time_source(nullptr);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].id, reg_id_);
    EXPECT_EQ(reg[0].reply, 6);
    EXPECT_EQ(reg[0].msgcount, -1);
    EXPECT_EQ(voip_registration_remove(reg_id_), 1);
}

TEST_F(EngineTest, EventsFromTheProcessingThreadAndTheCallerBothArrive) {
    server_.set_pump(nullptr);  // the engine's own thread services the socket
    ASSERT_EQ(voip_thread_start(), 0);
    Ring("5550009", "Frank");
    ASSERT_TRUE(server_.Wait(kControl, kRinging, nullptr));
    voip_call_handle h = VOIP_NO_CALL;
    for (int i = 0; i < 300 && h == VOIP_NO_CALL; ++i) {
        for (const Ev& e : Take())
            if (e.type == VOIP_EVENT_STATE) {
                EXPECT_NE(e.thread, std::this_thread::get_id());
                h = e.handle;
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_NE(h, VOIP_NO_CALL);
    voip_answer_call(h);  // selects it (one event), then its own event
    const std::vector<Ev> st = Of(Take(), VOIP_EVENT_STATE);
    ASSERT_EQ(st.size(), 2u);
    for (const Ev& e : st) EXPECT_EQ(e.thread, std::this_thread::get_id());
    ASSERT_TRUE(server_.Wait(kControl, kAnswer, nullptr));
    EXPECT_EQ(voip_thread_stop(), 0);
    EXPECT_EQ(voip_thread_stop(), 0);  // no thread left: still fine
}

class OneAppearanceTest : public EngineTest {
protected:
    OneAppearanceTest() { appearances_ = 0; }
};

TEST_F(OneAppearanceTest, CountBelowOneGivesOneAppearance) {
    EXPECT_EQ(voip_calls_count, 1);
    EXPECT_STREQ(voip_calls[0].callerid_number, "5550100");
    EXPECT_EQ(voip_call_select(1), -1);
}

}  // namespace

namespace {

TEST_F(EngineTest, CallWithoutAcknowledgementTimesOut) {
    gFakeNow = iax_now_us();
    iax_set_time_source(&FakeClock);
    const voip_call_handle h = voip_call_dial(Dial("31").c_str(), nullptr, 0);
    ASSERT_NE(h, VOIP_NO_CALL);
    Take();
    std::vector<Ev> ev;
    for (int i = 0; i < 400 && Of(ev, VOIP_EVENT_ERROR).empty(); ++i) {
        gFakeNow += 250000;
        voip_iax_events_process();  // the server never answers
        for (const Ev& e : Take()) ev.push_back(e);
    }
    iax_set_time_source(nullptr);
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].text, "Call 0 timed out.");
    EXPECT_EQ(ev[1].type, VOIP_EVENT_STATE);
    EXPECT_EQ(ev[1].handle, h);
    EXPECT_EQ(ev[1].state, 0);
    EXPECT_EQ(ev[2].type, VOIP_EVENT_ERROR);
    EXPECT_EQ(ev[2].code, 1);
    EXPECT_EQ(ev[2].is_system, 0);
    EXPECT_EQ(ev[2].text, "Network timeout");
    EXPECT_EQ(voip_call_selected(), VOIP_NO_CALL);
}

// Each PONG echoes the timestamp of our PING: its age is a round-trip sample,
// averaged into the rtt as (2 rtt + sample) / 3 from the first 50 ms. An echo
// from our future is no sample. The clock stands still (1 s into the call),
// so the samples are exact.
TEST_F(EngineTest, PongGivesNetworkStatistics) {
    Dialog* d = nullptr;
    const voip_call_handle h = PlaceAccepted("5", &d);
    Take();
    gFakeNow = iax_now_us() + 1000000;
    iax_set_time_source(&FakeClock);
    const uint32_t now = iax_session_peek_ts(voip_calls[h & 0xffff].session);
    ASSERT_GE(now, 1000u);
    const auto pong = Ies().U32(46, 12).U32(47, (3u << 24) | 17).U32(48, 900).U16(49, 40).U32(50, 2).U32(51, 1);
    struct {
        int64_t age;  // ms before now that the echoed PING left
        int rtt;
    } samples[] = {{80, 60}, {-1000, 60}, {120, 80}, {20, 60}};
    gKeep = true;  // look at the records themselves
    for (const auto& c : samples) {
        SCOPED_TRACE(c.age);
        for (auto*& e : gKept) voip_event_free(&e);
        gKept.clear();
        server_.SendAt(*d, kIax, kPong, pong.bytes, static_cast<uint32_t>(static_cast<int64_t>(now) - c.age));
        server_.Settle();
        voip_event_record* stat = nullptr;
        for (voip_event_record* e : gKept)
            if (e->type == VOIP_EVENT_NETSTAT) stat = e;
        ASSERT_NE(stat, nullptr);
        EXPECT_EQ(stat->ev.netstat.rtt, c.rtt);
    }
    iax_set_time_source(nullptr);
    voip_event_record* stat = nullptr;
    for (voip_event_record* e : gKept)
        if (e->type == VOIP_EVENT_NETSTAT) stat = e;
    ASSERT_NE(stat, nullptr);
    const voip_event_kind_netstat& n = stat->ev.netstat;
    EXPECT_EQ(n.call_handle, h);
    EXPECT_EQ(n.local.losspct, 0);
    EXPECT_EQ(n.local.losscnt, 0);
    EXPECT_EQ(n.local.packets, 0);
    EXPECT_EQ(n.remote.jitter, 12);
    EXPECT_EQ(n.remote.losspct, 3);
    EXPECT_EQ(n.remote.losscnt, 17);
    EXPECT_EQ(n.remote.packets, 900);
    EXPECT_EQ(n.remote.delay, 40);
    EXPECT_EQ(n.remote.dropped, 2);
    EXPECT_EQ(n.remote.ooo, 1);
}

TEST_F(EngineTest, EarlyAudioEndsRingingOfOutgoingCallsOnly) {
    const std::vector<uint8_t> voice(160, 0xff);  // 20 ms of u-law silence

    // Outgoing: the far end rings, then sends audio: one progress report.
    Dialog* d = nullptr;
    const voip_call_handle out = PlaceAccepted("61", &d);
    server_.Send(*d, kControl, kRinging);
    server_.Settle();
    Take();
    server_.Send(*d, kVoice, VOIP_FORMAT_ULAW, voice);
    server_.Send(*d, kVoice, VOIP_FORMAT_ULAW, voice);
    server_.Settle();
    EXPECT_EQ(Trace(Take()), (std::vector<std::string>{
                                 "S:" + std::to_string(out) + ":" + std::to_string(A | O | SEL),
                                 "T:Call 0 progress"}));
    voip_call_hangup(out);
    server_.Settle();
    Take();

    // Incoming: audio before the answer leaves the call ringing and answerable.
    Dialog& in = Ring("62", "Gina", VOIP_FORMAT_ULAW, VOIP_FORMAT_ULAW);
    ASSERT_TRUE(server_.Wait(kControl, kRinging, nullptr));
    const voip_call_handle h = Of(Take(), VOIP_EVENT_STATE)[0].handle;
    server_.Send(in, kVoice, VOIP_FORMAT_ULAW, voice);
    server_.Settle();
    EXPECT_TRUE(Take().empty());
    voip_answer_call(h);
    ASSERT_TRUE(server_.Wait(kControl, kAnswer, nullptr));
    EXPECT_EQ(voip_calls[h & 0xffff].state, A | C | SEL);
}

}  // namespace

namespace {

TEST_F(EngineTest, RegistrationIsRenewedAndKeptAliveOnFreshSessions) {
    const int interval = voip_nat_keepalive_interval;
    UseShortRenewals();
    voip_nat_keepalive_interval = 1000000;
    const Frame first = RegisterAccepted("alice", "s3cret", &reg_id_);
    Frame poke, renewed;
    server_.Settle();

    voip_refresh_registrations();  // nothing due yet
    gFakeNow += 1500000;
    voip_refresh_registrations();
    ASSERT_TRUE(server_.Wait(kIax, kPoke, &poke));
    EXPECT_EQ(poke.dcall, 0);
    EXPECT_NE(poke.scall, first.scall);

    gFakeNow += 1000000;  // past the renewal period
    voip_refresh_registrations();
    ASSERT_TRUE(server_.Wait(kIax, kRegreq, &renewed));
    EXPECT_EQ(renewed.dcall, 0);
    EXPECT_NE(renewed.scall, first.scall);
    EXPECT_EQ(renewed.Text(kIeUsername), "alice");
    voip_nat_keepalive_interval = interval;

    EXPECT_EQ(server_.Count(kIax, kRegreq), 2);
    EXPECT_EQ(server_.Count(kIax, kPoke), 1);
    bool logged = false;
    for (const std::string& l : gLog)
        logged |= l.rfind("8 IAXENGINE: voip_refresh_registrations: sending POKE for session ", 0) == 0;
    EXPECT_TRUE(logged);
}

}  // namespace

namespace {

TEST(EngineInitTest, NoAudioDriverMeansNoEngine) {
    // The file driver runs at 8000 Hz only.
    voip_event_callback_set(&Record);
    Take();
    voip_audio_rate = 16000;
    EXPECT_EQ(voip_engine_init(VOIP_AUDIO_MODE_FILE, 1), -1);
    voip_audio_rate = 8000;
    EXPECT_TRUE(Take().empty());  // no event for a missing driver
    EXPECT_EQ(voip_engine_init(VOIP_AUDIO_MODE_FILE, 1), 0);
    EXPECT_EQ(voip_preferred_format, 512);
    EXPECT_EQ(voip_allowed_formats, 526);
    EXPECT_STREQ(voip_calls[0].callerid_name, "Not Available");
    EXPECT_STREQ(voip_calls[0].callerid_number, "000000");
    voip_engine_shutdown();
    iax_shutdown();
    voip_event_callback_set(nullptr);
}

}  // namespace

namespace {

TEST_F(EngineTest, OnlyTheSelectedCallIsHeard) {
    zvtest::TempDir dir;
    const std::string played = dir.file("played.raw");
    voip_audio_file_output_set(played.c_str());
    const std::vector<uint8_t> loud(160, 0x00);  // u-law 0x00: the largest negative sample

    Dialog& first = Ring("71", "Hal", VOIP_FORMAT_ULAW, VOIP_FORMAT_ULAW);
    ASSERT_TRUE(server_.Wait(kControl, kRinging, nullptr));
    const voip_call_handle h = Of(Take(), VOIP_EVENT_STATE)[0].handle;
    voip_call_select(h & 0xffff);  // answers it
    ASSERT_TRUE(server_.Wait(kControl, kAnswer, nullptr));
    server_.Send(first, kVoice, VOIP_FORMAT_ULAW, loud);
    server_.Settle();
    std::string pcm = zvtest::ReadFile(played);
    ASSERT_EQ(pcm.size(), 320u);  // 160 samples
    int16_t sample;
    memcpy(&sample, pcm.data(), 2);
    EXPECT_LT(sample, -30000);

    // A second call that rings is not heard.
    Dialog& second = Ring("72", "Ivy", VOIP_FORMAT_ULAW, VOIP_FORMAT_ULAW);
    ASSERT_TRUE(server_.Wait(kControl, kRinging, nullptr));
    server_.Send(second, kVoice, VOIP_FORMAT_ULAW, loud);
    server_.Settle();
    EXPECT_EQ(zvtest::ReadFile(played).size(), 320u);
    voip_audio_file_output_set(nullptr);
}

// A program the softphone starts (a browser for a link, the updater) gets
// none of the engine's descriptors: it would keep the port after we quit.
TEST_F(EngineTest, ProgramsStartedInheritNoEngineDescriptor) {
    zvtest::TempDir dir;
    const std::string played = dir.file("played.raw");
    voip_audio_file_output_set(played.c_str());
    Dialog& call = Ring("73", "Jo", VOIP_FORMAT_ULAW, VOIP_FORMAT_ULAW);
    ASSERT_TRUE(server_.Wait(kControl, kRinging, nullptr));
    voip_call_select(Of(Take(), VOIP_EVENT_STATE)[0].handle & 0xffff);
    ASSERT_TRUE(server_.Wait(kControl, kAnswer, nullptr));
    server_.Send(call, kVoice, VOIP_FORMAT_ULAW, std::vector<uint8_t>(160, 0x00));
    server_.Settle();
    ASSERT_EQ(zvtest::ReadFile(played).size(), 320u);  // the output file is open

    // The engine's socket and its output file, as this process sees them.
    std::vector<std::pair<int, std::string>> engine{{iax_get_fd(), zvtest::DescriptorTarget(iax_get_fd())}};
    ASSERT_EQ(engine[0].second.rfind("socket:[", 0), 0u) << engine[0].second;
    char real[PATH_MAX];
    ASSERT_NE(realpath(played.c_str(), real), nullptr);
    for (const auto& d : zvtest::OwnDescriptors())
        if (d.second == real) engine.push_back(d);
    ASSERT_EQ(engine.size(), 2u);

    const auto child = zvtest::ChildDescriptors();
    ASSERT_GE(child.size(), 3u);  // its standard ones at least
    for (const auto& d : engine)
        EXPECT_EQ(std::count(child.begin(), child.end(), d), 0) << d.first << " -> " << d.second;
    voip_audio_file_output_set(nullptr);
}

}  // namespace

// Only a server we are registered with may ring the phone.
TEST_F(EngineTest, IncomingCallsOnlyFromRegistrationServers) {
    voip_accept_direct_calls = 0;
    Ring("5550001", "Mallory");
    EXPECT_FALSE(server_.Wait(kIax, kAccept, nullptr, 300));
    EXPECT_TRUE(Of(Take(), VOIP_EVENT_STATE).empty());
    bool logged = false;
    for (const auto& l : gLog) logged |= l.find("Dropping a call from 127.0.0.1") != std::string::npos;
    EXPECT_TRUE(logged);

    const std::string host = "127.0.0.1:" + std::to_string(server_.port());
    reg_id_ = voip_registration_create("alice", "s3cret", host.c_str());
    ASSERT_GT(reg_id_, 0);
    ASSERT_TRUE(server_.Wait(kIax, kRegreq, nullptr));
    Ring("555\r\n0002", "Carol\x1b[2J");  // control characters never reach logs or pages
    ASSERT_TRUE(server_.Wait(kIax, kAccept, nullptr));
    std::vector<Ev> st = Of(Take(), VOIP_EVENT_STATE);
    ASSERT_FALSE(st.empty());
    EXPECT_EQ(st[0].remote, "555  0002");
    EXPECT_EQ(st[0].remote_name, "Carol [2J");
}

namespace {

ssize_t FailingSend(int, const void*, size_t, int, const sockaddr*, socklen_t) {
    errno = ENETUNREACH;
    return -1;
}

// A renewal that cannot go out is reported as a failed registration (the
// application's retry then runs), and the registration stays to be renewed.
TEST_F(EngineTest, RenewalThatCannotGoOutIsReportedAsFailed) {
    UseShortRenewals();
    const std::string host = ServerHost();
    RegisterAccepted("alice", "s3cret", &reg_id_);
    server_.Settle();
    ASSERT_EQ(Of(Take(), VOIP_EVENT_REGISTRATION).size(), 1u);

    struct Case {
        const char* what;
        const char* host;  // null: the same server
        bool send_fails;
    } cases[] = {
        {"the server's name no longer resolves", "no-such-host.invalid", false},
        {"the request cannot be sent", nullptr, true},
    };
    for (const Case& c : cases) {
        if (c.host) snprintf(voip_registrations->host, sizeof voip_registrations->host, "%s", c.host);
        else snprintf(voip_registrations->host, sizeof voip_registrations->host, "%s", host.c_str());
        if (c.send_fails) iax_set_networking(&FailingSend, nullptr);
        gFakeNow += 2500000;  // past the renewal period
        voip_refresh_registrations();
        iax_set_networking(nullptr, nullptr);
        const std::vector<Ev> reg = Of(Take(), VOIP_EVENT_REGISTRATION);
        ASSERT_EQ(reg.size(), 1u) << c.what;
        EXPECT_EQ(reg[0].id, reg_id_) << c.what;
        EXPECT_EQ(reg[0].reply, VOIP_REGISTRATION_TIMEOUT) << c.what;
        EXPECT_EQ(reg[0].msgcount, -1) << c.what;
        ASSERT_NE(voip_registrations, nullptr) << c.what << ": the registration stays";
    }
    // Once the server can be reached again, the next renewal goes out.
    snprintf(voip_registrations->host, sizeof voip_registrations->host, "%s", host.c_str());
    gFakeNow += 2500000;
    voip_refresh_registrations();
    EXPECT_TRUE(server_.Wait(kIax, kRegreq, nullptr));
}

}  // namespace

namespace {

// The socket's buffer is full for the next `gBlockedSends` sends; then the
// datagrams go out again.
int gBlockedSends = 0;
ssize_t BlockingThenSend(int fd, const void* data, size_t len, int flags, const sockaddr* to,
                         socklen_t tolen) {
    if (gBlockedSends > 0) {
        --gBlockedSends;
        errno = EAGAIN;
        return -1;
    }
    return sendto(fd, data, len, flags, to, tolen);
}

// A renewal whose send would only block is queued, not failed: nothing is
// reported, and the retransmission delivers it.
TEST_F(EngineTest, RenewalWhoseSendWouldBlockGoesOutLater) {
    UseShortRenewals();
    const Frame first = RegisterAccepted("alice", "s3cret", &reg_id_);
    Frame renewed;
    server_.Settle();
    ASSERT_EQ(Of(Take(), VOIP_EVENT_REGISTRATION).size(), 1u);

    gBlockedSends = 1;
    iax_set_networking(&BlockingThenSend, nullptr);
    gFakeNow += 2500000;  // past the renewal period
    voip_refresh_registrations();
    iax_set_networking(nullptr, nullptr);
    EXPECT_EQ(gBlockedSends, 0);
    EXPECT_TRUE(Of(Take(), VOIP_EVENT_REGISTRATION).empty()) << "a queued request is no failure";

    gFakeNow += 500000;  // the first retransmission is due
    ASSERT_TRUE(server_.Wait(kIax, kRegreq, &renewed));
    EXPECT_NE(renewed.scall, first.scall);
    EXPECT_EQ(renewed.Text(kIeUsername), "alice");
    server_.SendIax(server_.DialogOf(renewed), kRegack, Ies().U16(kIeRefresh, 300));
    server_.Settle();
    const std::vector<Ev> reg = Of(Take(), VOIP_EVENT_REGISTRATION);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].reply, VOIP_REGISTRATION_ACCEPTED);
}

// Every call number is taken, and one registration has no session left: its
// renewal fails, reported once per period (not on every run), while the
// other registration is renewed in the same run.
TEST_F(EngineTest, RenewalWithoutASessionIsReportedOncePerPeriodAndOthersGoOn) {
    UseShortRenewals();
    int other = -1;
    RegisterAccepted("bob", "pw", &other);
    RegisterAccepted("alice", "s3cret", &reg_id_);  // renewed first
    Frame f;
    server_.Settle();
    ASSERT_EQ(Of(Take(), VOIP_EVENT_REGISTRATION).size(), 2u);

    std::vector<iax_session_record*> taken;
    {
        VoipLockGuard lock(voip_engine_mutex());
        voip_registration_record* r = voip_registrations;
        ASSERT_EQ(r->id, reg_id_);
        for (iax_session_record** s : {&r->reg_session, &r->keepalive_session}) {
            if (!*s) continue;
            iax_session_destroy(*s);
            iax_session_release(*s);
            *s = nullptr;
        }
        while (iax_session_record* s = iax_session_new()) taken.push_back(s);
    }
    auto renew = [&](int64_t step_us) {
        gFakeNow += step_us;
        gLog.clear();
        voip_refresh_registrations();
        int failures = 0;
        for (const std::string& l : gLog)
            failures += l == "2 IAXENGINE: ERROR: voip_refresh_registrations: Can't make new "
                             "registration session\n";
        return failures;
    };
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(renew(2500000), 1) << "round " << round;
        const std::vector<Ev> reg = Of(Take(), VOIP_EVENT_REGISTRATION);
        ASSERT_EQ(reg.size(), 1u) << "round " << round;
        EXPECT_EQ(reg[0].id, reg_id_);
        EXPECT_EQ(reg[0].reply, VOIP_REGISTRATION_TIMEOUT);
        ASSERT_TRUE(server_.Wait(kIax, kRegreq, &f)) << "round " << round << ": the other one is renewed";
        EXPECT_EQ(f.Text(kIeUsername), "bob");
        server_.SendIax(server_.DialogOf(f), kRegack, Ies().U16(kIeRefresh, 300));
        server_.Settle();
        Take();
        // The renewal runs of the rest of the period report nothing.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(renew(400000), 0) << "round " << round << " run " << i;
        EXPECT_TRUE(Of(Take(), VOIP_EVENT_REGISTRATION).empty()) << "round " << round;
    }

    // With call numbers free again the registration is renewed.
    {
        VoipLockGuard lock(voip_engine_mutex());
        for (auto it = taken.rbegin(); it != taken.rend(); ++it) iax_session_destroy(*it);
    }
    EXPECT_EQ(renew(2500000), 0);
    std::vector<std::string> users;
    for (int i = 0; i < 2 && server_.Wait(kIax, kRegreq, &f); ++i) users.push_back(f.Text(kIeUsername));
    EXPECT_EQ(users, (std::vector<std::string>{"alice", "bob"}));
    EXPECT_TRUE(Of(Take(), VOIP_EVENT_REGISTRATION).empty());
    EXPECT_EQ(voip_registration_remove(other), 1);
}

// A renewal that can make no session is tried again a second later, not a
// period later: until then no session of ours names the server, so its calls
// are refused. Once call numbers are free the next try registers, without a
// report, and the server's calls ring again.
TEST_F(EngineTest, RenewalWithoutASessionIsTriedAgainWithinASecond) {
    UseShortRenewals();
    voip_accept_direct_calls = 0;
    RegisterAccepted("alice", "s3cret", &reg_id_);
    server_.Settle();
    ASSERT_EQ(Of(Take(), VOIP_EVENT_REGISTRATION).size(), 1u);
    std::vector<iax_session_record*> taken;
    {
        VoipLockGuard lock(voip_engine_mutex());
        voip_registration_record* r = voip_registrations;
        for (iax_session_record** s : {&r->reg_session, &r->keepalive_session}) {
            if (!*s) continue;
            iax_session_destroy(*s);
            iax_session_release(*s);
            *s = nullptr;
        }
        while (iax_session_record* s = iax_session_new()) taken.push_back(s);
    }
    gFakeNow += 2500000;  // past the renewal period
    voip_refresh_registrations();
    std::vector<Ev> reg = Of(Take(), VOIP_EVENT_REGISTRATION);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].reply, VOIP_REGISTRATION_TIMEOUT);
    {
        VoipLockGuard lock(voip_engine_mutex());
        // Newest first: each is then at the head of the session list.
        for (auto it = taken.rbegin(); it != taken.rend(); ++it) iax_session_destroy(*it);
    }

    // Half a second on: not tried yet, and the server's call is refused.
    gFakeNow += 500000;
    voip_refresh_registrations();
    EXPECT_FALSE(server_.Wait(kIax, kRegreq, nullptr, 300));
    Ring("5550001", "Carol");
    EXPECT_FALSE(server_.Wait(kIax, kAccept, nullptr, 300));
    EXPECT_TRUE(Of(Take(), VOIP_EVENT_STATE).empty());

    // A second after the failure the renewal goes out.
    gFakeNow += 600000;
    voip_refresh_registrations();
    Frame f;
    ASSERT_TRUE(server_.Wait(kIax, kRegreq, &f, 1000)) << "tried again";
    EXPECT_EQ(f.Text(kIeUsername), "alice");
    EXPECT_EQ(f.dcall, 0);
    server_.SendIax(server_.DialogOf(f), kRegack, Ies().U16(kIeRefresh, 300));
    server_.Settle();
    reg = Of(Take(), VOIP_EVENT_REGISTRATION);
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].reply, VOIP_REGISTRATION_ACCEPTED);
    Ring("5550002", "Dave");
    EXPECT_TRUE(server_.Wait(kIax, kAccept, nullptr)) << "the server's calls ring again";
    // The period runs from that request: no renewal before it is over.
    gFakeNow += 1900000;
    voip_refresh_registrations();
    EXPECT_FALSE(server_.Wait(kIax, kRegreq, nullptr, 300));
}

}  // namespace
