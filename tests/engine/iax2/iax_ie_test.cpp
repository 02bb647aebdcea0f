// Element parser, builder, subclass compression and the level-256 dump.
#include "engine/client/voip_log.h"
#include "engine/iax2/iax_frame.h"
#include "engine/iax2/iax_ie.h"
#include "engine/iax2/iax_output.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The capture functions below append the engine's text to these strings, and the tests compare the
// whole text, newlines included. The engine takes plain function pointers, so the strings live at
// file level and outlast a single test. They only grow until someone clears them: the fixture does
// so before each of its tests, and a test that runs several cases must clear between them.
std::string gOut;
std::string gErr;
std::string gLog;

void CaptureOut(const char* line) { gOut += line; }
void CaptureErr(const char* line) { gErr += line; }
// The level is put in front of the text, so one comparison checks both: a message logged at level
// 32 is stored as "32:" and then its text. vsnprintf stops at the buffer size, so a line of 2048
// characters or more would be stored cut short.
void CaptureLog(unsigned level, const char* format, va_list args) {
    char line[2048];
    vsnprintf(line, sizeof line, format, args);
    gLog += std::to_string(level) + ":" + line;
}

// Sets up the hooks for tests that look at parser complaints or dump output. The hooks and the log
// mask are global to the engine, so TearDown puts them back even when an assertion ends the test
// early. Plain TEST cases don't get this and must set what they use themselves.
class IaxIe : public ::testing::Test {
protected:
    void SetUp() override {
        gOut.clear();
        gErr.clear();
        gLog.clear();
        // The extra bit switches the frame dump on. With 63 alone iax_frame_dump prints nothing,
        // which the end of DumpOfSentFramesAndHeaderFields checks.
        voip_log_mask_set(63 | VOIP_LOG_IAX);
        iax_set_output(&CaptureOut);
        iax_set_error(&CaptureErr);
    }
    void TearDown() override {
        voip_log_callback_set(nullptr);
        iax_set_output(nullptr);
        iax_set_error(nullptr);
        voip_log_mask_set(63);
    }
};

using Bytes = std::vector<unsigned char>;

// Builds one element as it travels: id byte, length byte, data. The length must fit a byte, so
// data may be at most 255 bytes long. A bare string literal is converted up to its first NUL, so
// "\x02\x00" becomes one byte of data; callers that need zero bytes inside pass std::string with
// an explicit count.
Bytes Ie(int id, const std::string& data) {
    Bytes b(data.size() + 2);
    b[0] = static_cast<unsigned char>(id);
    b[1] = static_cast<unsigned char>(data.size());
    std::copy(data.begin(), data.end(), b.begin() + 2);
    return b;
}

// Joins elements with nothing in between, so the parser can find the next one only through the
// length byte of the one before. Loose Bytes may be mixed in to make a broken tail.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Parses a copy that has exactly one spare byte after the payload, as received
// frames are stored.
struct Parsed {
    // The texts in ies point into this buffer, so it must live as long as they are read and must
    // not grow after the parse. A copied Parsed would have pointers into the buffer of the one it
    // was copied from.
    Bytes storage;
    iax_ie_values ies;
    int result;
    explicit Parsed(const Bytes& payload) : storage(payload) {
        // The byte is added before the parse because push_back may move the buffer. It is not
        // zero, so a test can tell whether the parser wrote its terminator there. The length
        // handed to the parser leaves it out.
        storage.push_back(0xEE);
        result = iax_ie_parse(&ies, storage.data(), static_cast<int>(payload.size()));
    }
};

// Takes the port in host order and stores it in network order, as sockaddr_in requires, so the
// dump should print the same number that went in.
sockaddr_in Peer(const char* ip, int port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return sa;
}

// Puts a full header in front of the payload. The dump is told the payload length alone, so
// callers pass payload.size() and not the size of the returned frame.
Bytes Frame(const iax_full_header& h, const Bytes& payload) {
    Bytes f(IAX_FULL_HEADER_LEN);
    iax_full_header_write(f.data(), &h);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Checks both directions for each case: values below 128 travel unchanged, and a larger power of
// two travels as 0x80 plus its bit number.
TEST(IaxSubclass, CompressionTable) {
    struct Case {
        int subclass;
        unsigned char byte;
    };
    // 512 is 1 << 9 and becomes 0x80 | 9 = 0x89; 128 is 1 << 7 and becomes 0x87. 127 is the last
    // value sent as it is, and 1 << 30 is the highest power of two a positive int can hold.
    const Case cases[] = {{0, 0},         {1, 1},          {127, 127},      {128, 0x87},
                          {512, 0x89},    {1024, 0x8A},    {1 << 30, 0x9E}, {'#', '#'}};
    for (const Case& c : cases) {
        EXPECT_EQ(c.byte, iax_compress_subclass(c.subclass)) << c.subclass;
        EXPECT_EQ(static_cast<uint32_t>(c.subclass), iax_uncompress_subclass(c.byte)) << c.subclass;
    }
    // Bit 31 is reachable from the wire; no signed shift.
    EXPECT_EQ(0x80000000u, iax_uncompress_subclass(0x9F));
    // 0xFF is the sender's -1, "no subclass", not another way to write bit 31.
    EXPECT_EQ(static_cast<uint32_t>(IAX_SUBCLASS_NONE), iax_uncompress_subclass(0xFF));
    EXPECT_EQ(-1, static_cast<int>(iax_uncompress_subclass(0xFF)));
    // Bit number 0 is accepted on reading although the sender never writes it: 1 is below 128 and
    // goes out as plain 1. That is why this pair is not in the table, which checks both ways.
    EXPECT_EQ(1u, iax_uncompress_subclass(0x80));
}

// A value of 128 or more needs exactly one bit set. 768 is 512 + 256, 129 is 128 + 1 and 3 << 20
// has two bits, so none has a single bit number to send. Negative values are refused as well, even
// INT_MIN with its single bit.
TEST(IaxSubclass, UncompressibleIsLoggedAndSentAsZero) {
    gLog.clear();
    // This test runs without the fixture, so it clears the log, sets the mask and removes its
    // callback itself. The complaints come at level 32, which mask 63 lets through.
    voip_log_mask_set(63);
    voip_log_callback_set(&CaptureLog);
    for (int bad : {768, 129, -1, INT_MIN, 3 << 20}) EXPECT_EQ(0, iax_compress_subclass(bad)) << bad;
    voip_log_callback_set(nullptr);
    EXPECT_EQ("32:IAXENGINE: Can't compress subclass 768\n\n"
              "32:IAXENGINE: Can't compress subclass 129\n\n"
              "32:IAXENGINE: Can't compress subclass -1\n\n"
              "32:IAXENGINE: Can't compress subclass -2147483648\n\n"
              "32:IAXENGINE: Can't compress subclass 3145728\n\n",
              gLog);
}

// Pins the wire layout byte by byte and then reads it back, so a writer and a reader that share
// the same mistake would still fail.
TEST(IaxHeader, FullAndMiniLayout) {
    iax_full_header h{0x1234, 0x7FFF, true, 0xA1B2C3D4u, 7, 9, IAX_FRAME_VOICE, 0x89};
    unsigned char b[IAX_FULL_HEADER_LEN];
    iax_full_header_write(b, &h);
    // The top bit of each call number carries a flag. 0x1234 goes out as 0x92 0x34 because the
    // full-frame bit is set, and 0x7FFF with the retransmission bit becomes 0xFF 0xFF. The
    // timestamp is big-endian, and the subclass byte is written as given, already compressed.
    const unsigned char want[] = {0x92, 0x34, 0xFF, 0xFF, 0xA1, 0xB2, 0xC3, 0xD4, 7, 9, 2, 0x89};
    EXPECT_EQ(0, memcmp(b, want, sizeof want));
    iax_full_header r{};
    ASSERT_EQ(0, iax_full_header_read(b, sizeof b, &r));
    EXPECT_EQ(0x1234, r.scallno);
    EXPECT_EQ(0x7FFF, r.dcallno);
    EXPECT_TRUE(r.retransmission);
    EXPECT_EQ(0xA1B2C3D4u, r.ts);
    EXPECT_EQ(0x89, r.csub);
    // The header is twelve bytes, so eleven is the longest input that must still be refused.
    EXPECT_EQ(-1, iax_full_header_read(b, 11, &r));

    // A mini header is a call number with the top bit clear and a 16-bit timestamp, both
    // big-endian. That clear bit is how the readers tell the two kinds apart.
    iax_mini_header m{0x0102, 0xFFFE};
    unsigned char mb[IAX_MINI_HEADER_LEN];
    iax_mini_header_write(mb, &m);
    const unsigned char mwant[] = {0x01, 0x02, 0xFF, 0xFE};
    EXPECT_EQ(0, memcmp(mb, mwant, sizeof mwant));
    iax_mini_header mr{};
    ASSERT_EQ(0, iax_mini_header_read(mb, 4, &mr));
    EXPECT_EQ(0x0102, mr.callno);
    EXPECT_EQ(0xFFFE, mr.ts);
    // Each reader refuses the other kind and short input.
    EXPECT_EQ(-1, iax_mini_header_read(b, sizeof b, &mr));
    EXPECT_EQ(-1, iax_full_header_read(mb, 4, &r));
    EXPECT_EQ(-1, iax_mini_header_read(mb, 3, &mr));
}

// Pins what a caller sees for elements that never arrived. Fields where 0 could be a real value
// start at -1, so absent and zero stay distinct.
TEST_F(IaxIe, ParserDefaultsWhenEmpty) {
    Parsed p(Bytes{});
    EXPECT_EQ(0, p.result);
    EXPECT_EQ(-1, p.ies.calling_ton);
    EXPECT_EQ(-1, p.ies.calling_tns);
    EXPECT_EQ(-1, p.ies.calling_pres);
    EXPECT_EQ(-1, p.ies.msgcount);
    EXPECT_EQ(-1, p.ies.firmwarever);
    // The default equals the 8 kHz bit, so a peer that sends no sampling rate reads as 8 kHz.
    EXPECT_EQ(1, p.ies.samprate);
    EXPECT_EQ(nullptr, p.ies.username);
    EXPECT_EQ(nullptr, p.ies.apparent_addr);
    EXPECT_EQ(0u, p.ies.format);
    // With an empty payload the storage holds nothing but the spare byte, so index 0 is the former
    // 0xEE.
    EXPECT_EQ(0, p.storage[0]) << "the spare byte is the terminator";
}

// Sends values through the builder and back through the parser. Several values use the top bit of
// their field, such as 0x80000200 and 0xFFFF, to catch sign extension or a field that is too
// narrow.
TEST_F(IaxIe, NumbersOfEveryWidth) {
    iax_ie_buffer b{};
    iax_ie_add_int(&b, IAX_IE_CAPABILITY, 0x20E);
    iax_ie_add_int(&b, IAX_IE_FORMAT, 0x80000200u);
    iax_ie_add_short(&b, IAX_IE_VERSION, 2);
    iax_ie_add_short(&b, IAX_IE_ADSICPE, 0xFFFF);
    iax_ie_add_short(&b, IAX_IE_AUTHMETHODS, IAX_AUTH_MD5 | IAX_AUTH_PLAINTEXT);
    iax_ie_add_short(&b, IAX_IE_REFRESH, 310);
    iax_ie_add_short(&b, IAX_IE_DPSTATUS, 5);
    iax_ie_add_short(&b, IAX_IE_CALLNO, 0x7FFF);
    // This one variable is the source of every single-byte element here and is overwritten between
    // calls. The different values expected below hold only because the builder copies the byte at
    // once.
    unsigned char one = 13;
    iax_ie_add(&b, IAX_IE_IAX_UNKNOWN, &one, 1);
    iax_ie_add_short(&b, IAX_IE_MSGCOUNT, 3);
    // An element without data carries its meaning by being there: the parser turns it into a 1.
    iax_ie_add(&b, IAX_IE_AUTOANSWER, nullptr, 0);
    iax_ie_add(&b, IAX_IE_MUSICONHOLD, nullptr, 0);
    iax_ie_add_int(&b, IAX_IE_TRANSFERID, 0xDEADBEEFu);
    iax_ie_add_int(&b, IAX_IE_DATETIME, 0x12345678u);
    iax_ie_add_short(&b, IAX_IE_FIRMWAREVER, 9);
    iax_ie_add_int(&b, IAX_IE_FWBLOCKDESC, 77);
    iax_ie_add(&b, IAX_IE_FWBLOCKDATA, "\x01\x02\x03", 3);
    iax_ie_add_int(&b, IAX_IE_PROVVER, 0);
    one = 0x21;
    iax_ie_add(&b, IAX_IE_CALLINGPRES, &one, 1);
    one = 0x11;
    iax_ie_add(&b, IAX_IE_CALLINGTON, &one, 1);
    iax_ie_add_short(&b, IAX_IE_CALLINGTNS, 0x0102);
    iax_ie_add_short(&b, IAX_IE_SAMPLINGRATE, IAX_RATE_16KHZ | IAX_RATE_8KHZ);
    one = 34;
    iax_ie_add(&b, IAX_IE_CAUSECODE, &one, 1);
    iax_ie_add_int(&b, IAX_IE_RR_JITTER, 11);
    // Bits in the top byte and in the low bytes together show that the parser hands over the whole
    // 32-bit word without splitting it.
    iax_ie_add_int(&b, IAX_IE_RR_LOSS, (5u << 24) | 17);
    iax_ie_add_int(&b, IAX_IE_RR_PKTS, 1000);
    iax_ie_add_short(&b, IAX_IE_RR_DELAY, 40);
    iax_ie_add_int(&b, IAX_IE_RR_DROPPED, 2);
    iax_ie_add_int(&b, IAX_IE_RR_OOO, 1);

    // Only the first b.length bytes of the builder's buffer are payload; the rest was never filled
    // in.
    Parsed p(Bytes(b.data, b.data + b.length));
    ASSERT_EQ(0, p.result);
    EXPECT_EQ("", gErr);
    EXPECT_EQ("", gOut);
    const iax_ie_values& v = p.ies;
    EXPECT_EQ(0x20Eu, v.capability);
    EXPECT_EQ(0x80000200u, v.format);
    EXPECT_EQ(2, v.version);
    EXPECT_EQ(0xFFFF, v.adsicpe);
    EXPECT_EQ(3, v.authmethods);
    EXPECT_EQ(310, v.refresh);
    EXPECT_EQ(5, v.dpstatus);
    EXPECT_EQ(0x7FFF, v.callno);
    EXPECT_EQ(13, v.iax_unknown);
    EXPECT_EQ(3, v.msgcount);
    EXPECT_EQ(1, v.autoanswer);
    EXPECT_EQ(1, v.musiconhold);
    EXPECT_EQ(0xDEADBEEFu, v.transferid);
    EXPECT_EQ(0x12345678u, v.datetime);
    EXPECT_EQ(9, v.firmwarever);
    EXPECT_EQ(77u, v.fwdesc);
    ASSERT_NE(nullptr, v.fwdata);
    EXPECT_EQ(3, v.fwdatalen);
    EXPECT_EQ(0x02, v.fwdata[1]);
    EXPECT_EQ(1, v.provverpres) << "a version of 0 is still present";
    EXPECT_EQ(0u, v.provver);
    EXPECT_EQ(0x21, v.calling_pres);
    EXPECT_EQ(0x11, v.calling_ton);
    EXPECT_EQ(0x0102, v.calling_tns);
    // 5 is the 16 kHz bit (4) together with the 8 kHz bit (1), so this also proves that the
    // default of 1 was replaced and not merely kept.
    EXPECT_EQ(5, v.samprate);
    EXPECT_EQ(34, v.causecode);
    EXPECT_EQ(11u, v.rr_jitter);
    EXPECT_EQ((5u << 24) | 17, v.rr_loss);
    EXPECT_EQ(1000u, v.rr_pkts);
    EXPECT_EQ(40, v.rr_delay);
    EXPECT_EQ(2u, v.rr_dropped);
    EXPECT_EQ(1u, v.rr_ooo);
}

// The terminator of one text lands on the id byte of the next element. "alice" fills bytes 2 to 6,
// so its NUL goes to byte 7, where CALLING_NAME began. The parser must therefore have read that id
// first, and a parsed buffer can't be parsed a second time.
TEST_F(IaxIe, TextsAreTerminatedInPlace) {
    // No NUL anywhere in the payload: every text ends where the next element begins.
    Bytes payload = Cat({Ie(IAX_IE_USERNAME, "alice"), Ie(IAX_IE_CALLING_NAME, "Bob B"),
                         Ie(IAX_IE_CALLED_CONTEXT, ""), Ie(IAX_IE_CHALLENGE, "314159265")});
    Parsed p(payload);
    ASSERT_EQ(0, p.result);
    EXPECT_STREQ("alice", p.ies.username);
    EXPECT_STREQ("Bob B", p.ies.calling_name);
    EXPECT_STREQ("", p.ies.called_context);
    EXPECT_STREQ("314159265", p.ies.challenge);
    // Every text lies inside the payload plus its spare byte.
    for (const char* t : {p.ies.username, p.ies.calling_name, p.ies.called_context, p.ies.challenge}) {
        const unsigned char* u = reinterpret_cast<const unsigned char*>(t);
        EXPECT_GE(u, p.storage.data());
        // The bound is inclusive because the last text has no following element: its NUL sits at
        // index payload.size(), which is the spare byte.
        EXPECT_LE(u + strlen(t), p.storage.data() + payload.size());
    }

    // Raw numbers in place of the constants pin the ids used on the wire, so changing a constant
    // by accident fails here. Every text is different, so two swapped fields would show, and 45
    // between 10 and 13 shows that elements need not come in id order.
    Bytes all = Cat({Ie(1, "100"), Ie(2, "200"), Ie(3, "300"), Ie(4, "nm"), Ie(5, "ctx"),
                     Ie(6, "u"), Ie(7, "pw"), Ie(10, "en"), Ie(45, "DC"), Ie(13, "555"),
                     Ie(15, "ch"), Ie(16, "0123456789abcdef0123456789abcdef"), Ie(17, "rsa"),
                     Ie(22, "Normal clearing"), Ie(28, "rd"), Ie(32, "dev"), Ie(33, "svc")});
    Parsed q(all);
    ASSERT_EQ(0, q.result);
    const iax_ie_values& v = q.ies;
    EXPECT_STREQ("100", v.called_number);
    EXPECT_STREQ("200", v.calling_number);
    EXPECT_STREQ("300", v.calling_ani);
    EXPECT_STREQ("nm", v.calling_name);
    EXPECT_STREQ("ctx", v.called_context);
    EXPECT_STREQ("u", v.username);
    EXPECT_STREQ("pw", v.password);
    EXPECT_STREQ("en", v.language);
    EXPECT_STREQ("DC", v.codec_prefs);
    EXPECT_STREQ("555", v.dnid);
    EXPECT_STREQ("ch", v.challenge);
    EXPECT_STREQ("0123456789abcdef0123456789abcdef", v.md5_result);
    EXPECT_STREQ("rsa", v.rsa_result);
    EXPECT_STREQ("Normal clearing", v.cause);
    EXPECT_STREQ("rd", v.rdnis);
    EXPECT_STREQ("dev", v.devicetype);
    EXPECT_STREQ("svc", v.serviceident);
}

// A known element with the wrong length costs one complaint and nothing else: the parse still
// succeeds, the field keeps its default and the elements around it are stored.
TEST_F(IaxIe, WrongWidthsAreIgnoredWithTheirComplaint) {
    struct Case {
        int id;
        int len;
        const char* line;
    };
    // The ids are raw wire numbers, and len is how many filler bytes the element gets. The texts
    // are compared exactly, including the mix of "Expecting" and "Expected", so rewording a
    // message in the parser means changing its row here.
    const Case cases[] = {
        {8, 2, "Expecting capability to be 4 bytes long but was 2\n"},
        {9, 5, "Expecting format to be 4 bytes long but was 5\n"},
        {11, 3, "Expecting version to be 2 bytes long but was 3\n"},
        {12, 1, "Expecting adsicpe to be 2 bytes long but was 1\n"},
        {14, 4, "Expecting authmethods to be 2 bytes long but was 4\n"},
        {18, 2, "Expected apparent address to be 16 bytes long but was 2\n"},
        {18, 17, "Expected apparent address to be 16 bytes long but was 17\n"},
        {19, 0, "Expecting refresh to be 2 bytes long but was 0\n"},
        {20, 3, "Expecting dpstatus to be 2 bytes long but was 3\n"},
        {21, 4, "Expecting callno to be 2 bytes long but was 4\n"},
        {23, 2, "Expected single byte Unknown command, but was 2 long\n"},
        {24, 1, "Expecting msgcount to be 2 bytes long but was 1\n"},
        {27, 2, "Expecting transferid to be 4 bytes long but was 2\n"},
        {31, 8, "Expecting date/time to be 4 bytes long but was 8\n"},
        {34, 4, "Expecting firmwarever to be 2 bytes long but was 4\n"},
        {35, 3, "Expected block desc to be 4 bytes long but was 3\n"},
        {37, 2, "Expected provisioning version to be 4 bytes long but was 2\n"},
        {38, 0, "Expected single byte callingpres, but was 0 long\n"},
        {39, 2, "Expected single byte callington, but was 2 long\n"},
        {40, 1, "Expecting callingtns to be 2 bytes long but was 1\n"},
        {41, 4, "Expecting samplingrate to be 2 bytes long but was 4\n"},
        {42, 2, "Expecting causecode to be single byte but was 2\n"},
        {46, 2, "Expected jitter rr to be 4 bytes long but was 2\n"},
        {47, 3, "Expected loss rr to be 4 bytes long but was 3\n"},
        {48, 5, "Expected packets rr to be 4 bytes long but was 5\n"},
        {49, 4, "Expected delay rr to be 2 bytes long but was 4\n"},
        {50, 2, "Expected dropped rr to be 4 bytes long but was 2\n"},
        {51, 1, "Expected ooo rr to be 4 bytes long but was 1\n"},
    };
    for (const Case& c : cases) {
        // The error hook appends, so without this each case would also see the complaints of the
        // cases before it.
        gErr.clear();
        // The bad element sits between two good ones: parsing goes on past it.
        Bytes payload = Cat({Ie(IAX_IE_USERNAME, "x"), Ie(c.id, std::string(c.len, '\x7F')),
                             Ie(IAX_IE_CALLED_NUMBER, "42")});
        Parsed p(payload);
        EXPECT_EQ(0, p.result) << c.id;
        EXPECT_EQ(c.line, gErr) << c.id;
        EXPECT_STREQ("x", p.ies.username);
        // This text is found only if the parser stepped over the bad element by the length it
        // declared, not by the length it expected.
        EXPECT_STREQ("42", p.ies.called_number) << c.id;
        const iax_ie_values& v = p.ies;
        // Nothing was stored from the bad element.
        EXPECT_EQ(0u, v.capability | v.format | v.transferid | v.datetime | v.fwdesc | v.provver |
                          v.rr_jitter | v.rr_loss | v.rr_pkts | v.rr_dropped | v.rr_ooo);
        // Fields that start at 0 can be checked together: the filler is 0x7F, so a byte stored
        // from the bad element would leave bits set in the OR. Fields with another default are
        // compared one by one below.
        EXPECT_EQ(0, v.version | v.adsicpe | v.authmethods | v.refresh | v.dpstatus | v.callno |
                         v.iax_unknown | v.causecode | v.rr_delay | v.provverpres);
        EXPECT_EQ(nullptr, v.apparent_addr);
        EXPECT_EQ(-1, v.msgcount);
        EXPECT_EQ(-1, v.firmwarever);
        EXPECT_EQ(-1, v.calling_pres);
        EXPECT_EQ(-1, v.calling_ton);
        EXPECT_EQ(-1, v.calling_tns);
        EXPECT_EQ(1, v.samprate);
    }
}

// The element is a 16-byte socket address. The port sits at offset 2 and the IPv4 address at
// offset 4, both big-endian: 0x11D7 is 4567 and 7F 00 00 03 is 127.0.0.3.
TEST_F(IaxIe, ApparentAddressOfSixteenBytes) {
    // The explicit count keeps the zero bytes inside the literal, and eight more zeros bring it to
    // the required 16.
    std::string addr("\x02\x00\x11\xD7\x7F\x00\x00\x03", 8);
    addr.append(8, '\0');
    Parsed p(Ie(IAX_IE_APPARENT_ADDR, addr));
    ASSERT_EQ(0, p.result);
    ASSERT_NE(nullptr, p.ies.apparent_addr);
    EXPECT_EQ(4567, iax_get_be16(p.ies.apparent_addr + 2));
    EXPECT_EQ(0x7F000003u, iax_get_be32(p.ies.apparent_addr + 4));
    EXPECT_EQ("", gErr);

    // A short one as the last element: it must not be kept, or a reader of
    // bytes 2-7 would run past the frame.
    gErr.clear();
    Parsed q(Cat({Ie(IAX_IE_TRANSFERID, std::string("\0\0\0\1", 4)), Ie(IAX_IE_APPARENT_ADDR, "\x02")}));
    EXPECT_EQ(0, q.result);
    EXPECT_EQ(nullptr, q.ies.apparent_addr);
    // The element before the refused one keeps its value.
    EXPECT_EQ(1u, q.ies.transferid);
    EXPECT_EQ("Expected apparent address to be 16 bytes long but was 1\n", gErr);
}

// Here the element structure itself is broken, so the parser can't find the next element and gives
// up with -1. One leftover byte can't hold both an id and a length, and {USERNAME, 5, 'a', 'b'}
// claims five bytes where two remain.
TEST_F(IaxIe, MalformedPayloads) {
    struct Case {
        Bytes payload;
        const char* err;
    };
    const Case cases[] = {
        {Cat({Ie(IAX_IE_USERNAME, "alice"), Bytes{0x06}}),
         "Invalid information element contents, strange boundary\n"},
        {Bytes{0x01}, "Invalid information element contents, strange boundary\n"},
        {Bytes{IAX_IE_USERNAME, 5, 'a', 'b'}, "Information element length exceeds message size\n"},
        {Cat({Ie(IAX_IE_USERNAME, "u"), Bytes{IAX_IE_CAUSE, 255}}),
         "Information element length exceeds message size\n"},
    };
    for (const Case& c : cases) {
        gErr.clear();
        Parsed p(c.payload);
        EXPECT_EQ(-1, p.result);
        EXPECT_EQ(c.err, gErr);
        // The spare byte is never touched on failure paths beyond the payload.
        EXPECT_EQ(0xEE, p.storage.back());
        // What was read before the error stays in place and is terminated, even though the result
        // is -1. Two payloads hold no complete username, so the pointer may be null. The size
        // picks the expected text: the "alice" payload has 8 bytes and the "u" payload has 5.
        if (p.ies.username) {
            EXPECT_STREQ(c.payload.size() > 7 ? "alice" : "u", p.ies.username);
        }
    }
}

// An id the parser has no field for is not an error: the line goes to the output hook, the error
// hook stays silent and the result is 0. Ids 29 and 30 do have a name in the table, so a named
// element can still be one the parser ignores.
TEST_F(IaxIe, UnknownIdsAreSkippedWithAnOutputLine) {
    Bytes payload = Cat({Ie(29, std::string("\x01\x00", 2)), Ie(30, "k"), Ie(43, ""), Ie(44, "zz"), Ie(52, "a"),
                         Ie(200, ""), Ie(0, "q"), Ie(IAX_IE_USERNAME, "ok")});
    Parsed p(payload);
    ASSERT_EQ(0, p.result);
    EXPECT_STREQ("ok", p.ies.username);
    EXPECT_EQ("Ignoring unknown information element 'PROVISIONING' (29) of length 2\n"
              "Ignoring unknown information element 'AES PROVISIONG' (30) of length 1\n"
              "Ignoring unknown information element 'Unknown IE' (43) of length 0\n"
              "Ignoring unknown information element 'Unknown IE' (44) of length 2\n"
              "Ignoring unknown information element 'Unknown IE' (52) of length 1\n"
              "Ignoring unknown information element 'Unknown IE' (200) of length 0\n"
              "Ignoring unknown information element 'Unknown IE' (0) of length 1\n",
              gOut);
    EXPECT_EQ("", gErr);
}

// Fixes the contents and order of the table that supplies element names. The table and the parser
// cover different sets: 42 has no name here, yet the parser reads it as the cause code.
TEST(IaxIeTable, NamesAndOrder) {
    EXPECT_EQ(48, IAX_IE_TABLE_ROWS);
    EXPECT_STREQ("CALLED NUMBER", iax_ie_name(1));
    EXPECT_STREQ("CODEC_PREFS", iax_ie_name(45));
    EXPECT_STREQ("AES PROVISIONG", iax_ie_name(30));
    EXPECT_STREQ("CALLING TYPEOFNUM", iax_ie_name(39));
    EXPECT_STREQ("RR_OOO", iax_ie_name(51));
    for (int id : {0, 26, 42, 43, 44, 52, 255}) EXPECT_STREQ("Unknown IE", iax_ie_name(id)) << id;
    int prefs = 0;
    for (int i = 0; i < IAX_IE_TABLE_ROWS; ++i)
        if (iax_ie_table[i].ie == IAX_IE_CODEC_PREFS) ++prefs;
    // CODEC_PREFS has two rows on purpose as far as this test goes. The dump prints one line per
    // matching row, so removing the duplicate would also change the output expected in
    // DumpOfAReceivedNew.
    EXPECT_EQ(2, prefs);
    // Row 10 is the first CODEC_PREFS and row 41 the second, each checked along with the row
    // before it, so an inserted or moved row shows up here.
    EXPECT_EQ(IAX_IE_LANGUAGE, iax_ie_table[9].ie);
    EXPECT_EQ(IAX_IE_CODEC_PREFS, iax_ie_table[10].ie);
    EXPECT_EQ(IAX_IE_SAMPLINGRATE, iax_ie_table[40].ie);
    EXPECT_EQ(IAX_IE_CODEC_PREFS, iax_ie_table[41].ie);
}

// Checks the builder at its edges: the last element that fits, the first that doesn't, and the
// longest one the format can express. A refused element must leave both length and data as they
// were.
TEST_F(IaxIe, BuilderSpaceAndLimits) {
    iax_ie_buffer b{};
    std::string s255(255, 's');
    // Leave exactly 257 bytes free: the 255-byte string fits.
    b.length = IAX_IE_BUFFER_SIZE - 257;
    EXPECT_EQ(0, iax_ie_add_string(&b, IAX_IE_CALLING_NAME, s255.c_str()));
    EXPECT_EQ(IAX_IE_BUFFER_SIZE, b.length);
    // The element takes 257 bytes: its id, its length byte and 255 characters. It therefore starts
    // 257 bytes before the end, with the length byte right after the id.
    EXPECT_EQ(IAX_IE_CALLING_NAME, b.data[IAX_IE_BUFFER_SIZE - 257]);
    EXPECT_EQ(255, b.data[IAX_IE_BUFFER_SIZE - 256]);
    EXPECT_EQ("", gErr);
    // With 256 free it does not, and nothing is written.
    b.length = IAX_IE_BUFFER_SIZE - 256;
    // A marker where the id byte would go, to prove that the refusal comes before the first write.
    b.data[b.length] = 0xAB;
    EXPECT_EQ(-1, iax_ie_add_string(&b, IAX_IE_CALLING_NAME, s255.c_str()));
    EXPECT_EQ(IAX_IE_BUFFER_SIZE - 256, b.length);
    EXPECT_EQ(0xAB, b.data[b.length]);
    EXPECT_EQ("Out of space for ie 'CALLING NAME' (4), need 257 have 256\n", gErr);
    gErr.clear();
    b.length = IAX_IE_BUFFER_SIZE;
    // Even an element without data needs two bytes, for its id and its length.
    EXPECT_EQ(-1, iax_ie_add(&b, IAX_IE_AUTOANSWER, nullptr, 0));
    EXPECT_EQ("Out of space for ie 'AUTO ANSWER REQ' (25), need 2 have 0\n", gErr);

    // An element longer than its length byte can say is refused outright.
    gErr.clear();
    iax_ie_buffer c{};
    std::string s256(256, 'x');
    EXPECT_EQ(-1, iax_ie_add_string(&c, IAX_IE_CAUSE, s256.c_str()));
    EXPECT_EQ(0, c.length);
    EXPECT_EQ("Information element 'CAUSE' (22) too long: 256 bytes\n", gErr);

    // Integers are big-endian, strings travel without their NUL.
    iax_ie_buffer d{};
    iax_ie_add_int(&d, IAX_IE_FORMAT, 0x01020304u);
    iax_ie_add_short(&d, IAX_IE_REFRESH, 0x0506);
    iax_ie_add_string(&d, IAX_IE_USERNAME, "ab");
    // Read as elements: 9, 4 and the four bytes of 0x01020304; 19, 2 and 5, 6 for 0x0506; 6, 2 and
    // "ab". The length of 2 for the string shows that its NUL is not counted.
    const unsigned char want[] = {9, 4, 1, 2, 3, 4, 19, 2, 5, 6, 6, 2, 'a', 'b'};
    ASSERT_EQ(static_cast<int>(sizeof want), d.length);
    EXPECT_EQ(0, memcmp(want, d.data, sizeof want));
}

// ---- the dump --------------------------------------------------------------

TEST_F(IaxIe, DumpOfAReceivedNew) {
    // "\0\2" needs its explicit count, or the conversion would stop at once and give an empty
    // element. CODEC_PREFS appears once here but twice in the dump, because it has two table rows.
    // CALLING TYPEOFNUM is cut to the 15 characters of the name column.
    Bytes payload = Cat({Ie(IAX_IE_VERSION, std::string("\0\2", 2)), Ie(IAX_IE_CALLED_NUMBER, "123"),
                         Ie(IAX_IE_CODEC_PREFS, "DC"), Ie(IAX_IE_CALLINGTON, "\x11"),
                         Ie(IAX_IE_FORMAT, std::string("\0\0\2\0", 4)),
                         Ie(IAX_IE_AUTOANSWER, "")});
    Bytes f = Frame({1234, 0, false, 3, 0, 0, IAX_FRAME_IAX, IAX_COMMAND_NEW}, payload);
    sockaddr_in peer = Peer("127.0.0.1", 4569);
    iax_frame_dump(nullptr, f.data(), IAX_DUMP_RX, &peer, static_cast<int>(payload.size()));
    EXPECT_EQ("Rx-Frame Retry[ No] -- OSeqno: 000 ISeqno: 000 Type: IAX     Subclass: NEW    \n"
              "   Timestamp: 00003ms  SCall: 01234  DCall: 00000 [127.0.0.1:4569]\n"
              "   VERSION         : 2\n"
              "   CALLED NUMBER   : 123\n"
              "   CODEC_PREFS     : DC\n"
              "   CODEC_PREFS     : DC\n"
              "   CALLING TYPEOFN : 17\n"
              "   FORMAT          : 512\n"
              "\n",
              gOut)
        << "a trailing element without data is not dumped";
}

TEST_F(IaxIe, DumpOfSentFramesAndHeaderFields) {
    Bytes payload = Cat({Ie(IAX_IE_USERNAME, "alice"), Ie(IAX_IE_REFRESH, std::string("\x01\x36", 2))});
    Bytes f = Frame({7, 0x7FFF, false, 123456, 255, 9, IAX_FRAME_IAX, IAX_COMMAND_REGREQ}, payload);
    // A sent frame is passed through this record, with the frame argument left null. Its second
    // member is the number shown as Retry[007]; a received frame shows only Yes or No there.
    iax_dump_sent tx{f.data(), 7};
    // The other numbers probe field widths: 123456 is wider than the five digits the timestamp is
    // padded to and must not be cut, and 0x0136 in the payload is 310.
    sockaddr_in peer = Peer("10.1.2.3", 4570);
    iax_frame_dump(&tx, nullptr, IAX_DUMP_TX, &peer, static_cast<int>(payload.size()));
    EXPECT_EQ("Tx-Frame Retry[007] -- OSeqno: 255 ISeqno: 009 Type: IAX     Subclass: REGREQ \n"
              "   Timestamp: 123456ms  SCall: 00007  DCall: 32767 [10.1.2.3:4570]\n"
              "   USERNAME        : alice\n"
              "   REFRESH         : 310\n"
              "\n",
              gOut);

    // A sent frame without the F bit (a mini frame) is not dumped.
    gOut.clear();
    // The first byte is below 0x80, so the full-frame bit is clear. The four bytes after the
    // header are plain data, which would print as nonsense if they were walked as elements.
    unsigned char mini[8] = {0x00, 0x07, 0x00, 0x14, 1, 2, 3, 4};
    iax_dump_sent m{mini, -1};
    iax_frame_dump(&m, nullptr, IAX_DUMP_TX, &peer, 4);
    EXPECT_EQ("", gOut);

    // Without level 256 in the mask nothing is dumped.
    voip_log_mask_set(63);
    iax_frame_dump(&tx, nullptr, IAX_DUMP_TX, &peer, static_cast<int>(payload.size()));
    EXPECT_EQ("", gOut);
}

// Runs the two header lines over frame types and subclasses with and without a name. The frames
// have no payload, so no element lines and no closing blank line follow.
TEST_F(IaxIe, DumpTypeAndSubclassNames) {
    struct Case {
        uint8_t type, csub;
        bool retrans;
        const char* line1;
    };
    // A type or subclass without a name shows its number and a question mark, as in (9?), even
    // where the code has a constant for it. The voice subclass is the raw wire byte: 0x89 prints
    // as 137, not as the 512 it stands for. A DTMF digit prints as the character.
    const Case cases[] = {
        {IAX_FRAME_CONTROL, IAX_CONTROL_CONGESTION, false,
         "Rx-Frame Retry[ No] -- OSeqno: 001 ISeqno: 002 Type: CONTROL Subclass: (8?)\n"},
        {IAX_FRAME_CONTROL, IAX_CONTROL_TAKEOFFHOOK, true,
         "Rx-Frame Retry[Yes] -- OSeqno: 001 ISeqno: 002 Type: CONTROL Subclass: TKOFFHK \n"},
        {IAX_FRAME_CONTROL, 0, false,
         "Rx-Frame Retry[ No] -- OSeqno: 001 ISeqno: 002 Type: CONTROL Subclass: (0?)\n"},
        {IAX_FRAME_HTML, IAX_HTML_URL, false,
         "Rx-Frame Retry[ No] -- OSeqno: 001 ISeqno: 002 Type: (9?) Subclass: 1\n"},
        {IAX_FRAME_CNG, 40, false,
         "Rx-Frame Retry[ No] -- OSeqno: 001 ISeqno: 002 Type: (10?) Subclass: 40\n"},
        {IAX_FRAME_DTMF, '#', false,
         "Rx-Frame Retry[ No] -- OSeqno: 001 ISeqno: 002 Type: DTMF    Subclass: #\n"},
        {IAX_FRAME_VOICE, 0x89, false,
         "Rx-Frame Retry[ No] -- OSeqno: 001 ISeqno: 002 Type: VOICE   Subclass: 137\n"},
        {IAX_FRAME_IMAGE, 3, false,
         "Rx-Frame Retry[ No] -- OSeqno: 001 ISeqno: 002 Type: IMAGE   Subclass: 3\n"},
        {0, 0, false, "Rx-Frame Retry[ No] -- OSeqno: 001 ISeqno: 002 Type: (0?) Subclass: 0\n"},
        {IAX_FRAME_IAX, IAX_COMMAND_UNQUELCH, false,
         "Rx-Frame Retry[ No] -- OSeqno: 001 ISeqno: 002 Type: IAX     Subclass: UNQULCH\n"},
        {IAX_FRAME_IAX, IAX_COMMAND_POKE, false,
         "Rx-Frame Retry[ No] -- OSeqno: 001 ISeqno: 002 Type: IAX     Subclass: POKE\n"},
        {IAX_FRAME_IAX, IAX_COMMAND_FWDATA, false,
         "Rx-Frame Retry[ No] -- OSeqno: 001 ISeqno: 002 Type: IAX     Subclass: FWDATA\n"},
        {IAX_FRAME_IAX, 38, false,
         "Rx-Frame Retry[ No] -- OSeqno: 001 ISeqno: 002 Type: IAX     Subclass: (38?)\n"},
        {IAX_FRAME_IAX, 0, false,
         "Rx-Frame Retry[ No] -- OSeqno: 001 ISeqno: 002 Type: IAX     Subclass: (0?)\n"},
        {200, 5, false, "Rx-Frame Retry[ No] -- OSeqno: 001 ISeqno: 002 Type: (200?) Subclass: 5\n"},
    };
    sockaddr_in peer = Peer("192.168.0.10", 4569);
    for (const Case& c : cases) {
        gOut.clear();
        // 65536 needs more than 16 bits, which shows that the full 32-bit timestamp is printed.
        // 32767 is the largest call number that fits beside the flag bit.
        Bytes f = Frame({32767, 1, c.retrans, 65536, 1, 2, c.type, c.csub}, {});
        iax_frame_dump(nullptr, f.data(), IAX_DUMP_RX, &peer, 0);
        EXPECT_EQ(std::string(c.line1) +
                      "   Timestamp: 65536ms  SCall: 32767  DCall: 00001 [192.168.0.10:4569]\n",
                  gOut);
    }
}

// Puts good and bad data through the renderers in a single walk, so it also shows that an invalid
// value costs only its own line. The MD5 result and the password must appear as stars, while the
// challenge is printed in full.
TEST_F(IaxIe, ElementRenderers) {
    // 0x11D9 is port 4569 and C0 A8 01 02 is 192.168.1.2.
    std::string addr("\x02\x00\x11\xD9\xC0\xA8\x01\x02", 8);
    addr.append(8, '\0');
    // The provisioning data is a list of elements inside an element. Its third entry claims 9
    // bytes plus its 2-byte head, 11 in all, with 3 left, so the inner walk stops there and the
    // outer one goes on with CAUSE. That text ends at its NUL and prints as "a". MUSICONHOLD has
    // no table row and therefore shows as unknown 026. In the sampling rates, 0x3F sets six bits
    // and lists six rates.
    Bytes payload = Cat({
        Ie(IAX_IE_CHALLENGE, "314159265"),
        Ie(IAX_IE_MD5_RESULT, "922911fad9559a4d532733170f6f2fb2"),
        Ie(IAX_IE_PASSWORD, "secret"),
        Ie(IAX_IE_APPARENT_ADDR, addr),
        Ie(IAX_IE_APPARENT_ADDR, "\x02\x00"),
        Ie(IAX_IE_CAPABILITY, "\x01"),
        Ie(IAX_IE_REFRESH, "\x01"),
        Ie(IAX_IE_CALLINGPRES, "\x01\x02"),
        Ie(IAX_IE_IAX_UNKNOWN, "\xFF"),
        Ie(IAX_IE_DATETIME, "\xFF\xFF\xFF\xFF"),
        Ie(IAX_IE_SAMPLINGRATE, std::string("\0\x3F", 2)),
        Ie(IAX_IE_SAMPLINGRATE, std::string("\0\x04", 2)),
        Ie(IAX_IE_SAMPLINGRATE, std::string("\0\0", 2)),
        Ie(IAX_IE_SAMPLINGRATE, "\x01"),
        Ie(IAX_IE_FWBLOCKDATA, "abc"),
        Ie(IAX_IE_AESPROVISIONING, ""),
        Ie(IAX_IE_PROVISIONING, std::string("\x01\x01x\x02\x00\x03\x09\x00", 8)),
        Ie(IAX_IE_CAUSE, std::string("a\0b", 3)),
        Ie(IAX_IE_MUSICONHOLD, ""),
        Ie(44, "zz"),
        Ie(IAX_IE_MSGCOUNT, std::string("\0\5", 2)),
    });
    Bytes f = Frame({1, 2, false, 0, 0, 0, IAX_FRAME_IAX, IAX_COMMAND_REGAUTH}, payload);
    sockaddr_in peer = Peer("127.0.0.1", 4569);
    iax_frame_dump(nullptr, f.data(), IAX_DUMP_RX, &peer, static_cast<int>(payload.size()));
    EXPECT_EQ("Rx-Frame Retry[ No] -- OSeqno: 000 ISeqno: 000 Type: IAX     Subclass: REGAUTH\n"
              "   Timestamp: 00000ms  SCall: 00001  DCall: 00002 [127.0.0.1:4569]\n"
              "   CHALLENGE       : 314159265\n"
              "   MD5 RESULT      : ********\n"
              "   PASSWORD        : ********\n"
              "   APPARENT ADDRES : IPV4 192.168.1.2:4569\n"
              "   APPARENT ADDRES : Invalid Address\n"
              "   CAPABILITY      : Invalid INT\n"
              "   REFRESH         : Invalid SHORT\n"
              "   CALLING PRESNTN : Invalid BYTE\n"
              "   UNKNOWN IAX CMD : 255\n"
              "   DATE TIME       : 4294967295\n"
              "   SAMPLINGRATE    : 8khz,11.025khz,16khz,22.05khz,44.1khz,48khz\n"
              "   SAMPLINGRATE    : 16khz\n"
              "   SAMPLINGRATE    : None specified!\n\n"
              "   SAMPLINGRATE    : Invalid SHORT\n"
              "   FW BLOCK DATA   : 3 bytes\n"
              "   AES PROVISIONG  : Present\n"
              "   PROVISIONING    : \n"
              "       Unknown Prov IE 001  : Present\n"
              "       Unknown Prov IE 002  : Present\n"
              "Total Prov IE length of 11 bytes exceeds remaining prov frame length of 3 bytes\n\n"
              "   CAUSE           : a\n"
              "   Unknown IE 026  : Present\n"
              "   Unknown IE 044  : Present\n"
              "   MESSAGE COUNT   : 5\n"
              "\n",
              gOut);
}

// A peer's text in a frame dump stays on its line: controls, line breaks, a
// bidirectional override and bytes that are not UTF-8 show as '?'.
TEST_F(IaxIe, DumpShowsAPeersTextOnItsOwnLine) {
    // One '?' stands for one character, not one byte: the three-byte override E2 80 AE gives a
    // single mark and the stray FF another. The line break inside the name would otherwise start a
    // second line that looks like a real USERNAME element. The valid two-byte letter C3 AB passes
    // through unchanged, and the tab after it does not.
    const Bytes payload = Cat({Ie(IAX_IE_CALLING_NAME, "Eve\x1B[2J\x07\r\n   USERNAME        : forged\xE2\x80\xAE\xFF"),
                               Ie(IAX_IE_CAUSE, "Zo\xC3\xAB\tbusy")});
    std::vector<unsigned char> exact(payload);
    iax_ie_dump(exact.data(), static_cast<int>(exact.size()));
    EXPECT_EQ("   CALLING NAME    : Eve?[2J???   USERNAME        : forged??\n"
              "   CAUSE           : Zo\xC3\xAB?busy\n\n",
              gOut);
}

TEST_F(IaxIe, DumpNeverReadsPastTheElementOrFrame) {
    // The dump runs on received bytes before parsing: no NUL anywhere. Each
    // payload sits in a buffer of its exact size so an over-read shows up
    // under the address sanitizer.
    Bytes payload = Ie(IAX_IE_CALLING_NAME, std::string(255, 'N'));
    std::vector<unsigned char> exact(payload);
    // 255 is the longest text a length byte allows, and all of it must be printed without a
    // terminator to stop at.
    iax_ie_dump(exact.data(), static_cast<int>(exact.size()));
    EXPECT_EQ("   CALLING NAME    : " + std::string(255, 'N') + "\n\n", gOut);

    struct Case {
        Bytes payload;
        const char* out;
    };
    // Username 9 claims 9 + 2 = 11 bytes where 4 remain; that complaint ends the dump without the
    // closing blank line. A lone byte prints nothing at all when it is the whole payload, but
    // after a good element the dump closes normally. An element with no data at the very end gets
    // no line, only the blank one.
    const Case cases[] = {
        {Bytes{IAX_IE_USERNAME, 9, 'a', 'b'},
         "Total IE length of 11 bytes exceeds remaining frame length of 4 bytes\n"},
        {Cat({Ie(IAX_IE_USERNAME, "u"), Bytes{IAX_IE_CAUSE, 200, 'x'}}),
         "   USERNAME        : u\n"
         "Total IE length of 202 bytes exceeds remaining frame length of 3 bytes\n"},
        {Bytes{IAX_IE_USERNAME}, ""},
        {Bytes{IAX_IE_USERNAME, 0}, "\n"},
        {Cat({Ie(IAX_IE_USERNAME, "u"), Bytes{IAX_IE_CAUSE}}), "   USERNAME        : u\n\n"},
    };
    for (const Case& c : cases) {
        gOut.clear();
        std::vector<unsigned char> buf(c.payload);
        iax_ie_dump(buf.data(), static_cast<int>(buf.size()));
        EXPECT_EQ(c.out, gOut);
    }
}

}  // namespace
