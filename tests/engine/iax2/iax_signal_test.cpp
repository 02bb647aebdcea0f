// Signalling: MD5 answers, dial strings and NEW, registration, AUTHREQ,
// the ACCEPT codec check, QUELCH, a whole call between two layer instances,
// and the server-directed transfer.
#include "tests/engine/iax2/iax_layer_fixture.h"

#include <algorithm>

using namespace iaxtest;

namespace {

// Walks a run of information elements laid out as id byte, length byte, data, and returns the ids
// in wire order with duplicates kept, so a comparison checks order as well as presence. For the
// bytes 6, 2, x, x, 19, 2, y, y the index goes 0, 4, 8 and the result is 6, 19. The loop needs two
// readable bytes before it takes an id; data cut short at the end ends the walk but still leaves
// its id in the result.
std::vector<int> IeIds(const std::vector<unsigned char>& p) {
    std::vector<int> ids;
    for (size_t i = 0; i + 2 <= p.size(); i += 2 + p[i + 1]) ids.push_back(p[i]);
    return ids;
}
// Searches the raw payload bytes, not the decoded elements, so text is found wherever it sits,
// even inside an element the decoder does not know. An empty text counts as found in a non-empty
// payload, so pass a real string when the expected answer is false.
bool Contains(const std::vector<unsigned char>& bytes, const std::string& text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}
// Turns an absent element, which decodes to a null pointer, into a printable string. Building a
// std::string straight from null is undefined behaviour; this way a missing element shows up as an
// ordinary mismatch against "(null)".
std::string Str(const char* p) { return p ? p : "(null)"; }

// Adds a dialling helper to the layer fixture for the tests that start from an outgoing call. The
// transfer and two-end fixtures below derive from it too.
class SignalTest : public LayerTest {
protected:
    // A dialled session to `far`, its NEW received and acknowledged.
    iax_session_record* Dial(FarEnd& far, const std::string& user_secret, int capability = IAX_FORMAT_ULAW,
                             int format = IAX_FORMAT_ULAW) {
        // The checks in this helper are EXPECT rather than ASSERT because googletest's ASSERT
        // macros return without a value and cannot be used in a function that returns a pointer.
        // After a failure the caller still gets the session, so look at the first failure
        // reported.
        Aim(far);
        iax_session_record* s = iax_session_new();
        std::string dial = user_secret + far.host_port() + "/100";
        EXPECT_GT(iax_dial_new(s, "555", "Alice", dial.c_str(), nullptr, 0, format, capability), 0);
        Frame f;
        EXPECT_TRUE(far.RecvIax(IAX_COMMAND_NEW, &f));
        far.Ack(f);
        DrainEvents();
        return s;
    }
};

// The response is the lower-case hex MD5 of the challenge followed directly by the secret. The
// rows split known inputs at different points: "ab" and "c" must give the digest of "abc", so a
// separator or the reverse order would fail. The last row's digest is the one the REGAUTH and
// AUTHREQ tests below expect for the challenge "314159265" and the secret "secret".
TEST(Md5Test, KnownDigests) {
    struct Case {
        const char* challenge;
        const char* secret;
        const char* hex;
    } cases[] = {
        {"", "", "d41d8cd98f00b204e9800998ecf8427e"},
        {"ab", "c", "900150983cd24fb0d6963f7d28e17f72"},
        {"message ", "digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"314159265", "secret", "9228305525870364029497cdc62157c9"},
    };
    for (const auto& c : cases) {
        // 32 hex digits and the terminating NUL.
        char out[33];
        iax_md5_response(c.challenge, c.secret, out);
        EXPECT_STREQ(out, c.hex) << c.challenge << c.secret;
    }
    // The first four bytes probe the formatting: values below 0x10 must keep their leading zero
    // (0x0f becomes "0f", not "f"), and 0xa0 and 0xff must come out as two digits each, with no
    // sign extension.
    const unsigned char d[16] = {0x00, 0x0f, 0xa0, 0xff, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    char out[33];
    iax_md5_hex(d, out);
    EXPECT_STREQ(out, "000fa0ff0102030405060708090a0b0c");
}

// Pins how a dial string of the form user:secret@host:port/number@context is cut up. Parts that
// are missing come back as empty strings and a missing port as 4569, so a caller need not tell
// absent from empty.
TEST(DialStringTest, Parts) {
    struct Case {
        const char* dial;
        const char* user;
        const char* secret;
        const char* host;
        int port;
        const char* number;
        const char* context;
    } cases[] = {
        {"alice:s3cret@example.test:4570/123@ctx", "alice", "s3cret", "example.test", 4570, "123", "ctx"},
        {"example.test/", "", "", "example.test", 4569, "", ""},
        {"example.test", "", "", "example.test", 4569, "", ""},
        {"bob@example.test/55", "bob", "", "example.test", 4569, "55", ""},
        {"example.test/12@ctx", "", "", "example.test", 4569, "12", "ctx"},
        // Separators inside the secret stay in the secret.
        {"alice:pa/ss@example.test/123", "alice", "pa/ss", "example.test", 4569, "123", ""},
        {"alice:p@ss@example.test/9", "alice", "p@ss", "example.test", 4569, "9", ""},
        {"alice:p@s/s@example.test/9", "alice", "p@s/s", "example.test", 4569, "9", ""},
        {"alice:a/b@c/d@example.test:4570/9@ctx", "alice", "a/b@c/d", "example.test", 4570, "9", "ctx"},
        {"alice:@/@/@example.test/9", "alice", "@/@/", "example.test", 4569, "9", ""},
        {"alice:s@example.test/1/2", "alice", "s", "example.test", 4569, "1/2", ""},
    };
    for (const auto& c : cases) {
        iax_dial_parts p;
        ASSERT_EQ(iax_dial_string_parse(c.dial, &p), 0) << c.dial;
        EXPECT_STREQ(p.user, c.user) << c.dial;
        EXPECT_STREQ(p.secret, c.secret) << c.dial;
        EXPECT_STREQ(p.host, c.host) << c.dial;
        EXPECT_EQ(p.port, c.port) << c.dial;
        EXPECT_STREQ(p.number, c.number) << c.dial;
        EXPECT_STREQ(p.context, c.context) << c.dial;
    }
    iax_dial_parts p;
    EXPECT_EQ(iax_dial_string_parse(nullptr, &p), -1);
}

// Checks a NEW element by element, then the optional parts left out, then dial strings that are
// refused. The secret must stay out of the frame but be kept in the session, because a later
// AUTHREQ is answered from there.
TEST_F(SignalTest, NewCarriesTheDialledParts) {
    FarEnd far;
    Aim(far);
    iax_session_record* s = iax_session_new();
    std::string dial = "alice:s3cret@" + far.host_port() + "/123@ctx";
    ASSERT_GT(iax_dial_new(s, "555", "Alice", dial.c_str(), nullptr, 0, IAX_FORMAT_SPEEX, 526), 0);
    Frame f;
    ASSERT_TRUE(far.RecvIax(IAX_COMMAND_NEW, &f));
    ASSERT_TRUE(f.ies_ok);
    // The whole list is compared in order, so an element added to NEW or moved within it fails
    // here. The called number goes out twice, as CALLED_NUMBER and as DNID.
    EXPECT_EQ(IeIds(f.payload), (std::vector<int>{IAX_IE_VERSION, IAX_IE_CALLING_NUMBER, IAX_IE_CALLING_NAME,
                                                  IAX_IE_FORMAT, IAX_IE_CAPABILITY, IAX_IE_USERNAME,
                                                  IAX_IE_CALLED_NUMBER, IAX_IE_DNID, IAX_IE_CALLED_CONTEXT}));
    EXPECT_EQ(f.ies.version, 2);
    EXPECT_EQ(Str(f.ies.calling_number), "555");
    EXPECT_EQ(Str(f.ies.calling_name), "Alice");
    EXPECT_EQ(f.ies.format, static_cast<unsigned>(IAX_FORMAT_SPEEX));
    EXPECT_EQ(f.ies.capability, 526u);
    EXPECT_EQ(Str(f.ies.username), "alice");
    EXPECT_EQ(Str(f.ies.called_number), "123");
    EXPECT_EQ(Str(f.ies.dnid), "123");
    EXPECT_EQ(Str(f.ies.called_context), "ctx");
    EXPECT_EQ(f.ies.password, nullptr);
    // Looks through the raw payload as well, since the null password above only shows that the
    // decoder found no password element.
    EXPECT_FALSE(Contains(f.payload, "s3cret"));
    // The far side's call number is not known until it answers, so a NEW is addressed to call
    // number 0.
    EXPECT_EQ(f.h.dcallno, 0);
    EXPECT_STREQ(s->secret, "s3cret");  // kept for a later AUTHREQ
    EXPECT_EQ(s->capability, 526);

    // A dial string ending in "/" dials no number.
    iax_session_record* s2 = iax_session_new();
    // With null caller number and name and no dialled number, those elements are left out
    // altogether instead of being sent empty; only version, format and capability remain.
    std::string bare = far.host_port() + "/";
    ASSERT_GT(iax_dial_new(s2, nullptr, nullptr, bare.c_str(), nullptr, 0, 4, 4), 0);
    ASSERT_TRUE(far.RecvIax(IAX_COMMAND_NEW, &f));
    EXPECT_EQ(IeIds(f.payload), (std::vector<int>{IAX_IE_VERSION, IAX_IE_FORMAT, IAX_IE_CAPABILITY}));

    iax_session_record* s3 = iax_session_new();
    EXPECT_EQ(iax_dial_new(s3, nullptr, nullptr, nullptr, nullptr, 0, 4, 4), -1);
    EXPECT_TRUE(Logged("IAXENGINE: ERROR: No IAX URL provided\n"));
    // A port of 0 is refused like a missing dial string. The Quiet check below then covers both
    // failed dials: neither may have put a frame on the wire.
    EXPECT_EQ(iax_dial_new(s3, nullptr, nullptr, "127.0.0.1:0/1", nullptr, 0, 4, 4), -1);
    EXPECT_TRUE(far.Quiet());
}

// Walks a registration through its exchange: a REGREQ without proof, the server's REGAUTH with a
// challenge, a second REGREQ with the digest, and the REGACK. The layer handles the challenge
// itself, so the holder of the session sees just the final result as an event.
TEST_F(SignalTest, RegistrationAnswersRegauthWithMd5) {
    voip_log_mask_set(0x1FF);  // frame dumps too: the secret must not show
    FarEnd server;
    Aim(server);
    iax_session_record* s = iax_session_new();
    ASSERT_GT(iax_register(s, server.host_port().c_str(), "alice", "secret", 300), 0);
    Frame f;
    ASSERT_TRUE(server.RecvIax(IAX_COMMAND_REGREQ, &f));
    EXPECT_EQ(IeIds(f.payload), (std::vector<int>{IAX_IE_USERNAME, IAX_IE_REFRESH}));
    EXPECT_EQ(Str(f.ies.username), "alice");
    EXPECT_EQ(f.ies.refresh, 300);

    // The challenge and the secret are the pair from the last row of KnownDigests, so the digest
    // expected below can be checked against that test.
    server.Send(IAX_FRAME_IAX, IAX_COMMAND_REGAUTH,
                Ies({{IAX_IE_AUTHMETHODS, Be16(IAX_AUTH_MD5)}, {IAX_IE_CHALLENGE, "314159265"}, {IAX_IE_USERNAME, "alice"}}));
    EXPECT_TRUE(DrainEvents().empty());
    ASSERT_TRUE(server.RecvIax(IAX_COMMAND_REGREQ, &f));
    EXPECT_EQ(IeIds(f.payload), (std::vector<int>{IAX_IE_USERNAME, IAX_IE_REFRESH, IAX_IE_MD5_RESULT}));
    EXPECT_EQ(Str(f.ies.md5_result), "9228305525870364029497cdc62157c9");
    EXPECT_EQ(f.ies.password, nullptr);
    EXPECT_FALSE(Contains(f.payload, "secret"));

    // The REGACK yields an event carrying the message count, and the session must stay in the list
    // afterwards: a registration is not over once it is accepted. Elements are read from the event
    // before it is released.
    server.Send(IAX_FRAME_IAX, IAX_COMMAND_REGACK, Ies({{IAX_IE_MSGCOUNT, Be16(2)}, {IAX_IE_REFRESH, Be16(300)}}));
    iax_event_record* ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->etype, iax_ev_reg_ack);
    EXPECT_EQ(ev->session, s);
    EXPECT_EQ(ev->ies.msgcount, 2);
    iax_event_release(ev);
    EXPECT_TRUE(iax_session_in_list(s));
    // Searches everything logged so far, including the frame dumps turned on at the top. New log
    // text on this path must not contain the word "secret", or this check fails for the wrong
    // reason.
    EXPECT_EQ(AllLogs().find("secret"), std::string::npos) << AllLogs();

    // 99999 does not fit a 16-bit port, so the host string is refused with -1 and an error that
    // repeats it.
    EXPECT_EQ(iax_register(s, "127.0.0.1:99999", "alice", "secret", 300), -1);
    EXPECT_TRUE(Logged("IAXENGINE: ERROR: iax_register: Invalid hostname: 127.0.0.1:99999\n"));
}

// A digest needs both the MD5 method and a challenge. Each row takes away one of them: plaintext
// or RSA with a challenge, then MD5 without one. The layer still sends a REGREQ in answer, but
// with user name and refresh alone, and an offer of plaintext must not make it send the secret.
TEST_F(SignalTest, RegauthWithoutMd5OrChallengeSendsNoDigest) {
    struct Case {
        int methods;
        bool challenge;
    } cases[] = {{IAX_AUTH_PLAINTEXT, true}, {IAX_AUTH_MD5, false}, {IAX_AUTH_RSA, true}};
    for (const auto& c : cases) {
        // The second argument of FarEnd is the far end's call number. Adding the method value
        // gives each row its own number.
        FarEnd server("127.0.0.1", static_cast<uint16_t>(3000 + c.methods));
        Aim(server);
        iax_session_record* s = iax_session_new();
        ASSERT_GT(iax_register(s, server.host_port().c_str(), "alice", "secret", 60), 0);
        Frame f;
        ASSERT_TRUE(server.RecvIax(IAX_COMMAND_REGREQ, &f));
        std::vector<std::pair<int, std::string>> ies = {{IAX_IE_AUTHMETHODS, Be16(static_cast<uint16_t>(c.methods))}};
        if (c.challenge) ies.push_back({IAX_IE_CHALLENGE, "1234"});
        server.Send(IAX_FRAME_IAX, IAX_COMMAND_REGAUTH, Ies(ies));
        DrainEvents();
        ASSERT_TRUE(server.RecvIax(IAX_COMMAND_REGREQ, &f)) << c.methods;
        EXPECT_EQ(IeIds(f.payload), (std::vector<int>{IAX_IE_USERNAME, IAX_IE_REFRESH})) << c.methods;
        EXPECT_FALSE(Contains(f.payload, "secret"));
        // Ends each row with a refusal, which also checks that a REGREJ reaches the holder as a
        // reject event.
        server.Send(IAX_FRAME_IAX, IAX_COMMAND_REGREJ, Ies({{IAX_IE_CAUSE, "Registration Refused"}}));
        iax_event_record* ev = NextEvent();
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(ev->etype, iax_ev_reg_reject);
        iax_event_release(ev);
    }
}

// A POKE takes its destination from the registration session but is sent on a session of its own.
// The source call number is therefore that of ka, and the PONG must be matched to ka and not to
// the registration.
TEST_F(SignalTest, PokeGoesToTheRegistrationServer) {
    FarEnd server;
    Aim(server);
    iax_session_record* reg = iax_session_new();
    ASSERT_GT(iax_register(reg, server.host_port().c_str(), "alice", "secret", 60), 0);
    Frame f;
    ASSERT_TRUE(server.RecvIax(IAX_COMMAND_REGREQ, &f));
    iax_session_record* ka = iax_session_new();
    ASSERT_GT(iax_send_poke(reg, ka), 0);
    ASSERT_TRUE(server.RecvIax(IAX_COMMAND_POKE, &f));
    EXPECT_EQ(f.h.scallno, ka->callno);
    EXPECT_EQ(f.h.dcallno, 0);
    // The server's PONG is an event of the keep-alive session.
    server.peer = ka->callno;
    // The server answers from a new call number with the POKE's own timestamp, sequence number 0
    // and ISeqno 1, which acknowledges the POKE as our frame 0.
    server.callno = 4444;
    server.Send(IAX_FRAME_IAX, IAX_COMMAND_PONG, {}, f.h.ts, 0, 1);
    iax_event_record* ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->etype, iax_ev_pong);
    EXPECT_EQ(ev->session, ka);
    iax_event_release(ev);

    // Once one of the two sessions has been destroyed, the poke must be refused with -1 and a
    // warning.
    iax_session_destroy(ka);
    EXPECT_EQ(iax_send_poke(reg, ka), -1);
    EXPECT_TRUE(Logged("IAXENGINE: WARNING: iax_send_poke: At least one of the specified sessions is not valid\n"));
}

// The layer answers an AUTHREQ itself when its user name equals the one dialled. For another name,
// or none, it sends nothing and hands the decision up as an auth_request event.
TEST_F(SignalTest, AuthreqIsAnsweredOnlyForTheSessionsUser) {
    struct Case {
        const char* username;  // null: none in the AUTHREQ
        bool answered;
    } cases[] = {{"alice", true}, {"bob", false}, {nullptr, false}};
    uint16_t n = 0;
    for (const auto& c : cases) {
        FarEnd far("127.0.0.1", static_cast<uint16_t>(4000 + n++));
        iax_session_record* s = Dial(far, "alice:secret@");
        // Offers MD5 and plaintext together: the answer must use MD5 and leave the password
        // element out.
        std::vector<std::pair<int, std::string>> ies = {{IAX_IE_AUTHMETHODS, Be16(IAX_AUTH_MD5 | IAX_AUTH_PLAINTEXT)},
                                                        {IAX_IE_CHALLENGE, "314159265"}};
        if (c.username) ies.push_back({IAX_IE_USERNAME, c.username});
        far.Send(IAX_FRAME_IAX, IAX_COMMAND_AUTHREQ, Ies(ies));
        Frame f;
        if (c.answered) {
            EXPECT_TRUE(DrainEvents().empty());
            ASSERT_TRUE(far.RecvIax(IAX_COMMAND_AUTHREP, &f));
            EXPECT_EQ(Str(f.ies.md5_result), "9228305525870364029497cdc62157c9");
            EXPECT_EQ(f.ies.password, nullptr);
        } else {
            iax_event_record* ev = NextEvent();
            ASSERT_NE(ev, nullptr);
            EXPECT_EQ(ev->etype, iax_ev_auth_request);
            EXPECT_EQ(ev->session, s);
            iax_event_release(ev);
            EXPECT_FALSE(far.RecvIax(IAX_COMMAND_AUTHREP, &f, 30));
        }
    }
}

// A session that is closing or ended answers no challenge, so it keeps no
// secret, though its holder keeps the record: the secret is wiped when the
// call ends by either side or the registration is dropped. A frame already
// built with the digest still goes again while it waits for its ACK.
TEST_F(SignalTest, EndedSessionsKeepNoSecret) {
    // Checks every byte of the array, not just the first. Clearing one byte of "secret" would make
    // it read as an empty string while "ecret" stayed in memory.
    auto wiped = [](const iax_session_record* s) {
        return std::all_of(std::begin(s->secret), std::end(s->secret), [](char c) { return c == 0; });
    };
    const auto authreq = Ies({{IAX_IE_AUTHMETHODS, Be16(IAX_AUTH_MD5)},
                              {IAX_IE_CHALLENGE, "314159265"},
                              {IAX_IE_USERNAME, "alice"}});
    enum class End { Destroyed, FarHangup, OurHangup, Registration };
    uint16_t n = 0;
    // Destroyed, FarHangup and Registration end the session in one step. OurHangup has a closing
    // phase between sending the HANGUP and getting its ACK, so its branch checks the wipe twice:
    // on entering that phase and after it.
    for (End end : {End::Destroyed, End::FarHangup, End::OurHangup, End::Registration}) {
        SCOPED_TRACE(static_cast<int>(end));
        FarEnd far("127.0.0.1", static_cast<uint16_t>(4100 + n++));
        iax_session_record* s = nullptr;
        Frame f;
        int unacked = 0;  // the far end's ISeqno that acknowledges none of our answers
        if (end == End::Registration) {
            Aim(far);
            s = iax_session_new();
            ASSERT_GT(iax_register(s, far.host_port().c_str(), "alice", "secret", 60), 0);
            ASSERT_TRUE(far.RecvIax(IAX_COMMAND_REGREQ, &f));
        } else {
            s = Dial(far, "alice:secret@");
            // Taken before the AUTHREP arrives, so a later frame that carries this number does not
            // confirm the AUTHREP and it stays queued for retransmission.
            unacked = far.iseqno;
            // Answered, and left unacknowledged.
            far.Send(IAX_FRAME_IAX, IAX_COMMAND_AUTHREQ, authreq);
            EXPECT_TRUE(DrainEvents().empty());
            ASSERT_TRUE(far.RecvIax(IAX_COMMAND_AUTHREP, &f));
        }
        // The hold keeps the record readable after the session has ended; without it the checks on
        // secret and ended below would touch a freed record. It is matched by the release at the
        // end of the loop.
        iax_session_hold(s);
        // Shows that the secret is still there just before the end. Otherwise the wipe check below
        // could pass on a session that never stored one.
        ASSERT_STREQ(s->secret, "secret");
        switch (end) {
        case End::Destroyed:
        case End::Registration:
            iax_session_destroy(s);
            break;
        case End::FarHangup: {
            far.Send(IAX_FRAME_IAX, IAX_COMMAND_HANGUP, Ies({{IAX_IE_CAUSE, "bye"}}));
            iax_event_record* ev = NextEvent();
            ASSERT_NE(ev, nullptr);
            EXPECT_EQ(ev->etype, iax_ev_hangup);
            iax_event_release(ev);
            break;
        }
        case End::OurHangup:
            iax_send_hangup(s, nullptr);
            ASSERT_TRUE(far.RecvIax(IAX_COMMAND_HANGUP, &f));
            EXPECT_TRUE(wiped(s));  // closing: waits for the ACK, answers nothing
            // A second challenge during the closing phase must get no new AUTHREP. The old ISeqno
            // matters: a current one would acknowledge the first AUTHREP, and the retransmission
            // expected below would not come.
            far.Send(IAX_FRAME_IAX, IAX_COMMAND_AUTHREQ, authreq, 0, -1, unacked);
            DrainEvents();
            EXPECT_FALSE(far.RecvIax(IAX_COMMAND_AUTHREP, &f, 30));
            // After the wait the queued AUTHREP goes out again with its digest, although the
            // secret is gone: the frame is resent as built, not computed anew. The HANGUP is
            // resent as well, and acknowledging it is what lets the session end.
            RunFor(150);
            ASSERT_TRUE(far.RecvIax(IAX_COMMAND_AUTHREP, &f));
            EXPECT_TRUE(f.h.retransmission);
            EXPECT_EQ(Str(f.ies.md5_result), "9228305525870364029497cdc62157c9");
            ASSERT_TRUE(far.RecvIax(IAX_COMMAND_HANGUP, &f));
            far.Ack(f);
            DrainEvents();
            break;
        }
        EXPECT_EQ(s->ended, 1);
        EXPECT_TRUE(wiped(s));
        iax_session_release(s);
    }
    // After all four ways of ending, no session may be left in the list.
    EXPECT_EQ(iax_session_count(), 0);
}

// A REGAUTH belongs to a registration. On a call session it must be dropped with no event and no
// REGREQ; an answer would give out the digest of "chosen" followed by the secret.
TEST_F(SignalTest, RegauthOnACallSessionIsNotAnswered) {
    FarEnd far;
    Dial(far, "alice:secret@");
    far.Send(IAX_FRAME_IAX, IAX_COMMAND_REGAUTH,
             Ies({{IAX_IE_AUTHMETHODS, Be16(IAX_AUTH_MD5)}, {IAX_IE_CHALLENGE, "chosen"}}));
    EXPECT_TRUE(DrainEvents().empty());
    Frame f;
    EXPECT_FALSE(far.RecvIax(IAX_COMMAND_REGREQ, &f, 30));
}

// An ACCEPT may name a format other than the one asked for, provided it is in the capability we
// sent: here ULAW was asked and GSM is taken. A format outside the capability ends the call on our
// side.
TEST_F(SignalTest, AcceptNeedsAFormatOfTheCapability) {
    FarEnd good("127.0.0.1", 501);
    iax_session_record* s = Dial(good, "", IAX_FORMAT_ULAW | IAX_FORMAT_GSM);
    good.Send(IAX_FRAME_IAX, IAX_COMMAND_ACCEPT, Ies({{IAX_IE_FORMAT, Be32(IAX_FORMAT_GSM)}}));
    iax_event_record* ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->etype, iax_ev_accept);
    EXPECT_EQ(ev->ies.format, static_cast<unsigned>(IAX_FORMAT_GSM));
    iax_event_release(ev);
    EXPECT_TRUE(iax_session_in_list(s));

    FarEnd bad("127.0.0.1", 502);
    iax_session_record* s2 = Dial(bad, "", IAX_FORMAT_ULAW);
    bad.Send(IAX_FRAME_IAX, IAX_COMMAND_ACCEPT, Ies({{IAX_IE_FORMAT, Be32(IAX_FORMAT_SPEEX)}}));
    ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->etype, iax_ev_reject);
    // The event is a reject although the far end sent an ACCEPT; the subclass keeps the command
    // that caused it. The session is already out of the list when the event is delivered, so s2 is
    // just compared here, not read.
    EXPECT_EQ(ev->subclass, IAX_COMMAND_ACCEPT);  // the engine tells this refusal apart
    EXPECT_EQ(ev->session, s2);
    EXPECT_FALSE(iax_session_in_list(s2));
    iax_event_release(ev);
    Frame f;
    ASSERT_TRUE(bad.RecvIax(IAX_COMMAND_REJECT, &f));
    EXPECT_EQ(Str(f.ies.cause), "Unable to negotiate codec");
    bad.Ack(f);
    DrainEvents();
    // Only the accepted call is left; the refused one is gone once its REJECT has been
    // acknowledged.
    EXPECT_EQ(iax_session_count(), 1);
}

// A call has one format: an ACCEPT naming several, or formats the call never
// offered, is narrowed to one offered format (the one the NEW asked for when
// it is among them), which the session keeps as the call's format (mini
// frames that overtake the first full voice frame are read in it).
TEST_F(SignalTest, AcceptWithSeveralFormatsIsNarrowedToOneOffered) {
    const unsigned G = IAX_FORMAT_GSM, U = IAX_FORMAT_ULAW, S = IAX_FORMAT_SPEEX, I = IAX_FORMAT_ILBC;
    struct Case {
        unsigned asked, capability, accepted, expected;
    } cases[] = {
        {U, U | G | S, G | U | S, U},
        {U, U | G | S, G | S, G},      // not the one asked for: the lowest offered
        {S, G | S, S | I, S},          // iLBC was never offered
        {S, S, 0xFFFFFFFFu, S},
        {G, G, G, G},
    };
    // Counts call numbers for the far ends, one per row, despite the name: FarEnd's second
    // argument is a call number, not a UDP port.
    unsigned short port = 520;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.accepted);
        FarEnd far("127.0.0.1", port++);
        iax_session_record* s = Dial(far, "", static_cast<int>(c.capability), static_cast<int>(c.asked));
        far.Send(IAX_FRAME_IAX, IAX_COMMAND_ACCEPT, Ies({{IAX_IE_FORMAT, Be32(c.accepted)}}));
        iax_event_record* ev = NextEvent();
        ASSERT_NE(ev, nullptr);
        EXPECT_EQ(ev->etype, iax_ev_accept);
        // Both copies must be narrowed: the format in the event is what the holder acts on,
        // callformat is what the session goes by. Changing just one would let the two disagree
        // about the codec.
        EXPECT_EQ(ev->ies.format, c.expected);
        EXPECT_EQ(s->callformat, static_cast<int>(c.expected));
        iax_event_release(ev);
        iax_session_destroy(s);
        DrainEvents();
    }
}

// While quelched, sending voice is not an error: the call returns 0 and puts nothing on the wire.
// After UNQUELCH the same call returns a positive value again. One GSM frame is 33 bytes for 160
// samples.
TEST_F(SignalTest, QuelchedSessionSendsNoVoice) {
    FarEnd far;
    iax_session_record* s = SessionTo(far);
    const unsigned char voice[33] = {0};
    far.Send(IAX_FRAME_IAX, IAX_COMMAND_QUELCH);
    iax_event_record* ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->etype, iax_ev_quelch);
    iax_event_release(ev);
    // Removes what the layer sent in reply to the QUELCH, so that the Quiet check below speaks of
    // the voice frame alone.
    far.Drain();
    EXPECT_EQ(iax_send_voice_frame(s, IAX_FORMAT_GSM, voice, 33, 160), 0);
    EXPECT_TRUE(far.Quiet());
    far.Send(IAX_FRAME_IAX, IAX_COMMAND_UNQUELCH);
    ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->etype, iax_ev_unquelch);
    iax_event_release(ev);
    far.Drain();
    EXPECT_GT(iax_send_voice_frame(s, IAX_FORMAT_GSM, voice, 33, 160), 0);
    Frame f;
    ASSERT_TRUE(far.Recv(&f));
    EXPECT_TRUE(f.Is(IAX_FRAME_VOICE, IAX_FORMAT_GSM));
}

// Two layer instances in one process: a call from A to B and back.
class TwoEndsTest : public SignalTest {
protected:
    // The socket call takes no context argument and works on the current one, so b_ is made
    // current around it and ctx_ is restored afterwards. Port 0 lets the system choose a free
    // port; the returned one is kept for the dial string.
    void SetUp() override {
        SignalTest::SetUp();
        b_ = iax_context_new();
        iax_context_use(b_);
        port_b_ = iax_socket_init_at("127.0.0.1", 0);
        iax_context_use(ctx_);
    }
    void TearDown() override {
        iax_context_free(b_);
        SignalTest::TearDown();
    }
    // The next event of one end (the other end is left alone meanwhile).
    iax_event_record* On(iax_context* c, int timeout_ms = 1000) {
        iax_context_use(c);
        iax_event_record* ev = NextEvent(timeout_ms);
        return ev;
    }
    // Returns null after recording a failure when no event came, and the event even when its type
    // is wrong. Callers that go on to read it need their own ASSERT.
    iax_event_record* Expect(iax_context* c, int kind) {
        iax_event_record* ev = On(c);
        EXPECT_NE(ev, nullptr) << "waiting for " << kind;
        if (ev) {
            EXPECT_EQ(ev->etype, kind);
        }
        return ev;
    }
    iax_context* b_ = nullptr;
    int port_b_ = 0;
};

// Runs a whole call with real frames between the two contexts: NEW, ACCEPT, ringing, answer,
// voice, digit, text and hangup. Each send must be made with the sender's context current, as the
// session pointer alone does not select it.
TEST_F(TwoEndsTest, CallSetUpMediaAndHangup) {
    iax_session_record* a = iax_session_new();
    iax_session_hold(a);
    std::string dial = "127.0.0.1:" + std::to_string(port_b_) + "/100";
    ASSERT_GT(iax_dial_new(a, "555", "Alice", dial.c_str(), nullptr, 0, IAX_FORMAT_ULAW,
                           IAX_FORMAT_ULAW | IAX_FORMAT_GSM),
              0);

    iax_event_record* ev = Expect(b_, iax_ev_connect);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(Str(ev->ies.called_number), "100");
    EXPECT_EQ(Str(ev->ies.calling_name), "Alice");
    // B's session is created by the incoming NEW and reaches the test through the connect event.
    // Its capability must be the caller's mask from the NEW. The pointer is copied out before the
    // event is released and the session is then held for the rest of the test.
    iax_session_record* b = ev->session;
    EXPECT_EQ(b->capability, IAX_FORMAT_ULAW | IAX_FORMAT_GSM);
    iax_event_release(ev);
    iax_session_hold(b);
    iax_send_accept(b, IAX_FORMAT_ULAW);
    iax_send_ringing(b);

    ev = Expect(ctx_, iax_ev_accept);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->ies.format, static_cast<unsigned>(IAX_FORMAT_ULAW));
    iax_event_release(ev);
    iax_event_release(Expect(ctx_, iax_ev_ringing));

    // Waiting on ctx_ made it current, so B has to be selected again before it answers.
    iax_context_use(b_);
    iax_send_answer(b);
    iax_event_release(Expect(ctx_, iax_ev_answer));

    // Voice both ways; the second frame of a format goes as a mini frame.
    const unsigned char voice[160] = {1, 2, 3};
    for (int i = 0; i < 3; i++) {
        // 20 ms is the length of 160 samples at 8 kHz, so the clock keeps pace with the voice. The
        // wait on b_ at the end of each round leaves B current, which is why ctx_ is selected
        // again here.
        Advance(20);
        iax_context_use(ctx_);
        ASSERT_GT(iax_send_voice_frame(a, IAX_FORMAT_ULAW, voice, 160, 160), 0);
        ev = Expect(b_, iax_ev_voice);
        ASSERT_NE(ev, nullptr);
        // A mini frame has no format field, so for the second and third frames the receiver has to
        // supply ULAW from what it already knows of the call.
        EXPECT_EQ(ev->subclass, IAX_FORMAT_ULAW);
        EXPECT_EQ(ev->datalen, 160);
        EXPECT_EQ(ev->data[2], 3);
        iax_event_release(ev);
    }
    // The top bit of an IAX2 frame's first byte marks a full frame, so frames without it are
    // minis. Of the three voice frames the first is full, which leaves 2.
    int minis = 0;
    for (const auto& sent : SentLog()) minis += !(sent.bytes[0] & 0x80);
    EXPECT_EQ(minis, 2);

    iax_context_use(b_);
    iax_send_dtmf_digit(b, '#');
    iax_send_text(b, "hi there");
    ev = Expect(ctx_, iax_ev_dtmf);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->subclass, '#');
    iax_event_release(ev);
    ev = Expect(ctx_, iax_ev_text);
    ASSERT_NE(ev, nullptr);
    EXPECT_STREQ(reinterpret_cast<char*>(ev->data), "hi there");
    iax_event_release(ev);

    // A hangs up; B is told; A's session ends once B has acknowledged.
    iax_context_use(ctx_);
    iax_send_hangup(a, "Dumped Call");
    ev = Expect(b_, iax_ev_hangup);
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(Str(ev->ies.cause), "Dumped Call");
    iax_event_release(ev);
    // B is still current from the wait above, so the count that follows is B's.
    iax_session_release(b);
    EXPECT_EQ(iax_session_count(), 0);
    iax_context_use(ctx_);
    // Waiting on A lets it read B's ACK. That must end A's session without an event, since A asked
    // for the hangup itself.
    EXPECT_EQ(On(ctx_, 100), nullptr);
    EXPECT_EQ(iax_session_count(), 0);
    iax_session_release(a);
}

// Server at 127.0.0.2 moves the media path to a peer at 127.0.0.3.
class TransferTest : public SignalTest {
protected:
    // peer_callno -1: no CALLNO element.
    std::vector<unsigned char> Txreq(const FarEnd& peer, int peer_callno, uint32_t id, int addr_len = 16) {
        std::string a(16, '\0');
        a[0] = 2;  // family, not read
        a.replace(2, 2, std::string(reinterpret_cast<const char*>(&peer.addr.sin_port), 2));
        a.replace(4, 4, std::string(reinterpret_cast<const char*>(&peer.addr.sin_addr), 4));
        std::vector<std::pair<int, std::string>> ies = {{IAX_IE_APPARENT_ADDR, a.substr(0, static_cast<size_t>(addr_len))}};
        if (peer_callno >= 0) ies.push_back({IAX_IE_CALLNO, Be16(static_cast<uint16_t>(peer_callno))});
        ies.push_back({IAX_IE_TRANSFERID, Be32(id)});
        return Ies(ies);
    }
};

// Follows a transfer through its states: TXREQ from the server starts it, a TXCNT and TXACC in
// each direction prove the path to the peer, TXREADY reports that to the server, and TXREL moves
// the call. Until the TXREL the server remains the session's peer.
TEST_F(TransferTest, MediaMovesToTheTransferPeer) {
    FarEnd server("127.0.0.2", 600);
    FarEnd peer("127.0.0.3", 777);
    iax_session_record* s = SessionTo(server);
    Aim(peer);
    iax_session_hold(s);
    iax_jitterbuffer_activate(s, 1);
    const unsigned char voice[160] = {0};
    // Voice is sent before the transfer so that the session has a current send format. The TXREQ
    // must reset it to -1, otherwise the first voice to the new peer could go as a mini frame,
    // which the peer could not interpret.
    Advance(1000);
    iax_send_voice_frame(s, IAX_FORMAT_ULAW, voice, 160, 160);
    Frame f;
    ASSERT_TRUE(server.Recv(&f));
    server.Ack(f);

    server.Send(IAX_FRAME_IAX, IAX_COMMAND_TXREQ, Txreq(peer, 777, 0x1234));
    EXPECT_TRUE(DrainEvents().empty());
    EXPECT_EQ(s->transferring, IAX_TRANSFER_BEGIN);
    EXPECT_EQ(s->svoiceformat, -1);
    // The TXCNT already uses the call number from the TXREQ's CALLNO element, 777. Its ISeqno is 0
    // because nothing has been received from this peer yet.
    ASSERT_TRUE(peer.RecvIax(IAX_COMMAND_TXCNT, &f));
    EXPECT_EQ(f.h.dcallno, 777);
    EXPECT_EQ(f.h.scallno, s->callno);
    EXPECT_EQ(f.h.iseqno, 0);
    EXPECT_EQ(f.ies.transferid, 0x1234u);

    // The peer's own TXCNT comes from its address; we answer TXACC.
    peer.peer = s->callno;
    peer.Send(IAX_FRAME_IAX, IAX_COMMAND_TXCNT, Ies({{IAX_IE_TRANSFERID, Be32(0x1234)}}), 0, 0, 0);
    EXPECT_TRUE(DrainEvents().empty());
    ASSERT_TRUE(peer.RecvIax(IAX_COMMAND_TXACC, &f));
    EXPECT_EQ(f.ies.transferid, 0x1234u);

    // The peer accepts ours: TXREADY to the server, retransmissions stop.
    peer.Send(IAX_FRAME_IAX, IAX_COMMAND_TXACC, Ies({{IAX_IE_TRANSFERID, Be32(0x1234)}}), 0, 0, 0);
    EXPECT_TRUE(DrainEvents().empty());
    EXPECT_EQ(s->transferring, IAX_TRANSFER_ACCEPTED);
    ASSERT_TRUE(server.RecvIax(IAX_COMMAND_TXREADY, &f));
    EXPECT_EQ(f.ies.callno, s->callno);
    server.Ack(f);

    // TXREL: acknowledged with its own timestamp, then the session moves.
    server.Send(IAX_FRAME_IAX, IAX_COMMAND_TXREL, Ies({{IAX_IE_CALLNO, Be16(777)}}), 0x01020304);
    iax_event_record* ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->etype, iax_ev_transfer);
    iax_event_release(ev);
    ASSERT_TRUE(server.RecvIax(IAX_COMMAND_ACK, &f));
    EXPECT_EQ(f.h.ts, 0x01020304u);
    // Address, port and call number have to change together, and both sequence counters restart at
    // 0 because the peer has seen none of the numbers used with the server. The jitter buffer must
    // still be active after the move.
    EXPECT_EQ(s->peercallno, 777);
    EXPECT_EQ(s->peeraddr.sin_addr.s_addr, peer.addr.sin_addr.s_addr);
    EXPECT_EQ(s->peeraddr.sin_port, peer.addr.sin_port);
    EXPECT_EQ(s->transferring, IAX_TRANSFER_NONE);
    EXPECT_EQ(s->pingtime, 30);
    EXPECT_EQ(s->oseqno, 0);
    EXPECT_EQ(s->iseqno, 0);
    EXPECT_EQ(s->jb->active, 1);

    // Voice now goes to the peer, as a full frame with fresh numbers.
    peer.Drain();
    server.Drain();
    iax_send_voice_frame(s, IAX_FORMAT_ULAW, voice, 160, 160);
    ASSERT_TRUE(peer.Recv(&f));
    EXPECT_TRUE(f.Is(IAX_FRAME_VOICE, IAX_FORMAT_ULAW));
    EXPECT_EQ(f.h.oseqno, 0);
    // The clock had passed 1000 before the first voice frame, so a stamp of 3 shows that
    // timestamps start over with the move.
    EXPECT_EQ(f.h.ts, 3u);
    EXPECT_EQ(f.h.dcallno, 777);
    peer.Ack(f);
    DrainEvents();
    // Long enough for periodic traffic to come up; none of it may still go to the server.
    RunFor(3000);
    EXPECT_TRUE(server.Quiet());
    iax_session_release(s);
}

// TXCNT, TXACC, TXREADY and TXREL skip the sequence check, so each is taken
// only in the step of a transfer where it can come and from whom it can
// come. Forged ones, even from the server's address with both call numbers
// right, change nothing: no state, no move, no ACK, no TXACC, no cancelled
// retransmission, no new jitter buffer. The genuine transfer still completes.
TEST_F(TransferTest, FramesOutOfTheirStepChangeNothing) {
    FarEnd server("127.0.0.2", 600);
    FarEnd peer("127.0.0.3", 777);
    FarEnd stranger("127.0.0.4", 0);
    iax_session_record* s = SessionTo(server);
    Aim(peer);
    Aim(stranger);
    peer.peer = stranger.peer = s->callno;
    iax_session_hold(s);
    iax_jitterbuffer_activate(s, 1);
    // Kept for its address: comparing the pointer later shows whether the jitter buffer was
    // replaced, which checking its active flag would miss.
    const SyncedJb* jb = s->jb;
    // A frame of ours the server has not acknowledged yet.
    iax_send_command(s, IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, 0, nullptr, 0, -1);
    Frame f;
    ASSERT_TRUE(server.RecvIax(IAX_COMMAND_LAGRQ, &f));

    const std::vector<unsigned char> id0 = Ies({{IAX_IE_TRANSFERID, Be32(0)}});
    const std::vector<unsigned char> id = Ies({{IAX_IE_TRANSFERID, Be32(0x1234)}});
    const std::vector<unsigned char> other_id = Ies({{IAX_IE_TRANSFERID, Be32(0x1235)}});
    const std::vector<unsigned char> callno = Ies({{IAX_IE_CALLNO, Be16(4444)}});
    struct Forged {
        const char* what;
        FarEnd* from;
        int sub;
        const std::vector<unsigned char>* ies;
    };
    // The order of the rows matters. The last TXREL follows the TXCNT with call number 0 and id 0;
    // if that TXCNT had been taken for a transfer peer's, the TXREL after it could move the call.
    const Forged outside[] = {
        {"TXREADY from the server", &server, IAX_COMMAND_TXREADY, &callno},
        {"TXREL from the server", &server, IAX_COMMAND_TXREL, &callno},
        {"TXACC from the server", &server, IAX_COMMAND_TXACC, &id},
        {"TXCNT from call number 0 of a stranger, transfer id 0", &stranger, IAX_COMMAND_TXCNT, &id0},
        {"TXREL from the server after it", &server, IAX_COMMAND_TXREL, &callno},
    };
    for (const Forged& c : outside) {
        // From the server, the frame carries the sequence number its next real frame would have,
        // so it is not refused for being out of order. ISeqno 0 acknowledges nothing of ours,
        // which is why the LAGRQ must stay queued.
        c.from->SendRaw(c.from->Full(IAX_FRAME_IAX, c.sub, *c.ies, 0, c.from == &server ? server.oseqno : 0, 0));
        EXPECT_TRUE(DrainEvents().empty()) << c.what;
        EXPECT_EQ(s->transferring, IAX_TRANSFER_NONE) << c.what;
        EXPECT_EQ(s->peeraddr.sin_addr.s_addr, server.addr.sin_addr.s_addr) << c.what;
        EXPECT_EQ(s->peercallno, 600) << c.what;
        EXPECT_EQ(s->iseqno, 0) << c.what;
        EXPECT_EQ(s->jb, jb) << c.what;
        EXPECT_TRUE(server.Quiet()) << c.what;
        EXPECT_TRUE(stranger.Quiet()) << c.what;
    }
    // Our LAGRQ is still retransmitted.
    RunFor(500);
    ASSERT_TRUE(server.RecvIax(IAX_COMMAND_LAGRQ, &f));
    EXPECT_TRUE(f.h.retransmission);
    server.Ack(f);
    server.Drain();

    // The server begins a transfer: until the transfer peer has accepted our
    // TXCNT, only its TXCNT and TXACC are taken.
    server.Send(IAX_FRAME_IAX, IAX_COMMAND_TXREQ, Txreq(peer, 777, 0x1234));
    EXPECT_TRUE(DrainEvents().empty());
    ASSERT_TRUE(peer.RecvIax(IAX_COMMAND_TXCNT, &f));
    // Both values are read again after the TXREQ, so the loop below measures the effect of the
    // out-of-step frames alone and not that of the TXREQ.
    const int iseqno = s->iseqno;
    jb = s->jb;
    // Each row has one thing wrong: the step, the transfer id (0x1235 instead of 0x1234) or the
    // sender. The stranger even knows the right id, so the id alone must not be enough.
    const Forged early[] = {
        {"TXREADY from the server before TXACC", &server, IAX_COMMAND_TXREADY, &callno},
        {"TXREL from the server before TXACC", &server, IAX_COMMAND_TXREL, &callno},
        {"TXCNT from the transfer peer for another transfer", &peer, IAX_COMMAND_TXCNT, &other_id},
        {"TXCNT from call number 0 of a stranger", &stranger, IAX_COMMAND_TXCNT, &id},
        {"TXACC from a stranger", &stranger, IAX_COMMAND_TXACC, &id},
    };
    for (const Forged& c : early) {
        c.from->SendRaw(c.from->Full(IAX_FRAME_IAX, c.sub, *c.ies, 0, c.from == &server ? server.oseqno : 0, 0));
        EXPECT_TRUE(DrainEvents().empty()) << c.what;
        EXPECT_EQ(s->transferring, IAX_TRANSFER_BEGIN) << c.what;
        EXPECT_EQ(s->transfer.sin_addr.s_addr, peer.addr.sin_addr.s_addr) << c.what;
        EXPECT_EQ(s->peeraddr.sin_addr.s_addr, server.addr.sin_addr.s_addr) << c.what;
        EXPECT_EQ(s->iseqno, iseqno) << c.what;
        EXPECT_EQ(s->jb, jb) << c.what;
        EXPECT_TRUE(server.Quiet()) << c.what;
        EXPECT_TRUE(peer.Quiet()) << c.what;
        EXPECT_TRUE(stranger.Quiet()) << c.what;
    }

    // The genuine steps: TXCNT answered, TXACC moves it on, TXREL moves the call.
    peer.Send(IAX_FRAME_IAX, IAX_COMMAND_TXCNT, id, 0, 0, 0);
    EXPECT_TRUE(DrainEvents().empty());
    ASSERT_TRUE(peer.RecvIax(IAX_COMMAND_TXACC, &f));
    peer.Send(IAX_FRAME_IAX, IAX_COMMAND_TXACC, id, 0, 0, 0);
    EXPECT_TRUE(DrainEvents().empty());
    EXPECT_EQ(s->transferring, IAX_TRANSFER_ACCEPTED);
    ASSERT_TRUE(server.RecvIax(IAX_COMMAND_TXREADY, &f));
    server.Ack(f);
    // A second TXACC, once the transfer has moved on, is not taken again.
    peer.Send(IAX_FRAME_IAX, IAX_COMMAND_TXACC, id, 0, 0, 0);
    EXPECT_TRUE(DrainEvents().empty());
    EXPECT_TRUE(server.Quiet()) << "no second TXREADY";
    server.Send(IAX_FRAME_IAX, IAX_COMMAND_TXREL, Ies({{IAX_IE_CALLNO, Be16(777)}}));
    iax_event_record* ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->etype, iax_ev_transfer);
    iax_event_release(ev);
    EXPECT_EQ(s->peeraddr.sin_addr.s_addr, peer.addr.sin_addr.s_addr);
    EXPECT_EQ(s->peercallno, 777);
    iax_session_release(s);
}

// A TXREQ that names no transfer peer's call number (CALLNO 0 or missing)
// leaves the transfer call number 0, which is nobody's: a TXCNT from call
// number 0 with the right transfer id, from a stranger or from the apparent
// address, is not the transfer peer's. It gets no TXACC and does not move
// where our TXCNTs go.
TEST_F(TransferTest, TxcntFromCallNumberZeroIsNoTransferPeers) {
    struct Case {
        const char* what;
        int callno;
    } cases[] = {{"CALLNO 0", 0}, {"no CALLNO", -1}};
    uint16_t server_callno = 600;
    for (const Case& c : cases) {
        FarEnd server("127.0.0.2", ++server_callno);
        FarEnd peer("127.0.0.3", 0);
        FarEnd stranger("127.0.0.4", 0);
        iax_session_record* s = SessionTo(server);
        Aim(peer);
        Aim(stranger);
        peer.peer = stranger.peer = s->callno;
        server.Send(IAX_FRAME_IAX, IAX_COMMAND_TXREQ, Txreq(peer, c.callno, 0x4321));
        EXPECT_TRUE(DrainEvents().empty()) << c.what;
        Frame f;
        ASSERT_TRUE(peer.RecvIax(IAX_COMMAND_TXCNT, &f)) << c.what;
        EXPECT_EQ(f.h.dcallno, 0) << c.what;
        const std::vector<unsigned char> id = Ies({{IAX_IE_TRANSFERID, Be32(0x4321)}});
        // The apparent address itself is tried too: coming from the right address with the right
        // id does not make up for the missing call number.
        for (FarEnd* from : {&stranger, &peer}) {
            from->Send(IAX_FRAME_IAX, IAX_COMMAND_TXCNT, id, 0, 0, 0);
            EXPECT_TRUE(DrainEvents().empty()) << c.what;
            EXPECT_EQ(s->transferring, IAX_TRANSFER_BEGIN) << c.what;
            EXPECT_EQ(s->transfer.sin_addr.s_addr, peer.addr.sin_addr.s_addr) << c.what;
            EXPECT_EQ(s->transfer.sin_port, peer.addr.sin_port) << c.what;
            EXPECT_TRUE(stranger.Quiet()) << c.what << ": no TXACC";
            EXPECT_TRUE(peer.Quiet()) << c.what << ": no TXACC";
        }
        // Our TXCNT is sent again to the apparent address only.
        SentLog().clear();
        RunFor(1000);
        int again = 0;
        for (const Sent& sent : SentLog()) {
            const Frame g = Decode(sent);
            if (!g.IsIax(IAX_COMMAND_TXCNT)) continue;
            EXPECT_EQ(sent.to.sin_addr.s_addr, peer.addr.sin_addr.s_addr) << c.what;
            again++;
        }
        // Guards the loop above, whose address check would pass without testing anything if no
        // TXCNT had been sent again.
        EXPECT_GE(again, 1) << c.what;
        iax_session_destroy(s);
    }
}

// A transfer peer that never answers must not cost the call: after the last try the layer gives
// the transfer up, tells the peer with TXREJ and keeps the session with the server.
TEST_F(TransferTest, SilentTransferPeerGetsTxrej) {
    FarEnd server("127.0.0.2", 600);
    FarEnd peer("127.0.0.3", 777);
    iax_session_record* s = SessionTo(server);
    server.Send(IAX_FRAME_IAX, IAX_COMMAND_TXREQ, Txreq(peer, 777, 99));
    DrainEvents();
    // Must cover all the retransmissions and the moment of giving up; shortening it would cut the
    // list checked below.
    RunFor(20000);
    std::vector<int> to_peer;
    for (const auto& sent : SentLog()) {
        Frame f = Decode(sent);
        if (sent.to.sin_addr.s_addr == peer.addr.sin_addr.s_addr && f.full && f.h.type == IAX_FRAME_IAX)
            to_peer.push_back(f.sub);
    }
    // TXCNT and its 7 retransmissions, then TXREJ.
    ASSERT_GE(to_peer.size(), 9u);
    // One first sending and 7 repeats make 8 TXCNTs, filling indexes 0 to 7, so the TXREJ is at
    // index 8.
    EXPECT_EQ(std::count(to_peer.begin(), to_peer.end(), IAX_COMMAND_TXCNT), 8);
    EXPECT_EQ(to_peer[8], IAX_COMMAND_TXREJ);
    EXPECT_EQ(s->transferring, IAX_TRANSFER_NONE);
    EXPECT_TRUE(iax_session_in_list(s));
}

TEST_F(TransferTest, TxreqWithoutAFullApparentAddressIsIgnored) {
    FarEnd server("127.0.0.2", 600);
    FarEnd peer("127.0.0.3", 777);
    iax_session_record* s = SessionTo(server);
    // Family, port and address take 8 bytes, so each length falls short: 2 has the family alone, 7
    // lacks the last address byte. For 0 the element is left out entirely instead of being sent
    // empty.
    for (int len : {0, 2, 7}) {
        std::vector<unsigned char> ies = len ? Txreq(peer, 777, 5, len)
                                             : Ies({{IAX_IE_CALLNO, Be16(777)}, {IAX_IE_TRANSFERID, Be32(5)}});
        server.Send(IAX_FRAME_IAX, IAX_COMMAND_TXREQ, ies);
        DrainEvents();
        EXPECT_EQ(s->transferring, IAX_TRANSFER_NONE) << len;
    }
    EXPECT_TRUE(peer.Quiet());

    // A TXREJ from the server clears a transfer under way.
    server.Send(IAX_FRAME_IAX, IAX_COMMAND_TXREQ, Txreq(peer, 777, 6));
    DrainEvents();
    ASSERT_EQ(s->transferring, IAX_TRANSFER_BEGIN);
    server.Send(IAX_FRAME_IAX, IAX_COMMAND_TXREJ);
    iax_event_record* ev = NextEvent();
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(ev->etype, iax_ev_transfer_reject);
    iax_event_release(ev);
    EXPECT_EQ(s->transferring, IAX_TRANSFER_NONE);
}

}  // namespace
