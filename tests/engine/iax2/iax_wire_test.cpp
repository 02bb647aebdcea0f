// Frames built by the IAX2 layer, decoded by tshark as the independent reader
// of the wire format. The test writes its own pcap (raw IPv4/UDP on a port
// that is not 4569, so the decoder is chosen with -d).
#include "engine/iax2/iax_frame.h"
#include "engine/iax2/iax_ie.h"
#include "engine/iax2/iax_output.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The generated UDP headers use this as destination port and the tshark command lines map the same
// number to the iax2 decoder, so both sides must keep reading it from here.
constexpr int kServerPort = 4599;

// One datagram with the values tshark should report for it. A field left out of expect is not
// checked for that frame, so each entry lists just what matters to it.
struct WireFrame {
    std::string name;
    // Becomes the UDP source port. Frames with different ports look like separate conversations to
    // the decoder; frames meant to belong to one call must share a port.
    int clientPort;
    Bytes datagram;
    std::map<std::string, std::string> expect;  // tshark field -> value (all occurrences, comma-joined)
};

// Error callback that drops its message. The test installs it while the frames are built and
// clears it straight afterwards.
void Silence(const char*) {}

// Builds a full frame: header first, then the payload unchanged. Callers pass the plain subclass,
// such as 512 for Speex, and the compressed one-byte form is worked out here.
Bytes Full(uint16_t scall, uint16_t dcall, uint32_t ts, uint8_t oseq, uint8_t iseq, uint8_t type,
           int subclass, const Bytes& payload = {}, bool retrans = false) {
    // The initialiser is positional and follows the struct's member order, where the
    // retransmission flag comes third although it is the last parameter here.
    iax_full_header h{scall, dcall, retrans, ts, oseq, iseq, type, iax_compress_subclass(subclass)};
    // The vector must already have the header's full size, because the header writer fills memory
    // through a raw pointer and does not grow it.
    Bytes f(IAX_FULL_HEADER_LEN);
    iax_full_header_write(f.data(), &h);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Builds a mini frame, whose header holds just a call number and a 16-bit timestamp. Type,
// subclass, destination call and sequence numbers have no place in it, so the decoder must know
// the call from an earlier full frame.
Bytes Mini(uint16_t callno, uint16_t ts, const Bytes& payload) {
    iax_mini_header h{callno, ts};
    Bytes f(IAX_MINI_HEADER_LEN);
    iax_mini_header_write(f.data(), &h);
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Copies just the length bytes in use, not the whole buffer behind them.
Bytes Payload(const iax_ie_buffer& b) { return Bytes(b.data, b.data + b.length); }

// The string's bytes go in without a terminating NUL, so the end of the datagram marks the end of
// the text.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Builds the value of an apparent-address element: family in bytes 0-1, port in 2-3, IPv4 address
// in 4-7, both of the latter big-endian. The remaining bytes stay zero.
Bytes AppAddr(uint16_t port, uint32_t ip) {
    // Family as the decoder reads it (little-endian), then port and address.
    Bytes a(IAX_APPARENT_ADDR_LEN, 0);
    a[0] = 2;
    iax_put_be16(a.data() + 2, port);
    iax_put_be32(a.data() + 4, ip);
    return a;
}

// ---- pcap ---------------------------------------------------------------

void Put16(std::string& s, uint16_t v) { s.append(reinterpret_cast<const char*>(&v), 2); }
// Like Put16, appends the value in host byte order. A pcap reader learns that order from the magic
// number, so every pcap header field has to go through these two helpers, while the packet bytes
// use the big-endian ones.
void Put32(std::string& s, uint32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); }

// Produces a complete capture in memory: one file header, then for each frame a record header, a
// synthetic IPv4/UDP header and the datagram. Records keep the order of the vector, which the test
// relies on when it matches tshark's rows to frames by index.
std::string Pcap(const std::vector<WireFrame>& frames) {
    std::string out;
    Put32(out, 0xA1B2C3D4u);  // host order, microseconds
    // Pcap format version 2.4, major number first.
    Put16(out, 2);
    Put16(out, 4);
    // Time zone offset and timestamp accuracy, both conventionally zero.
    Put32(out, 0);
    Put32(out, 0);
    // Snapshot length, the largest packet size a reader should expect.
    Put32(out, 65535);
    Put32(out, 101);  // raw IP
    uint32_t usec = 0;
    for (const WireFrame& f : frames) {
        // 20 bytes of IPv4 header followed by 8 of UDP header. Fields not set below stay zero,
        // including the UDP checksum, which over IPv4 means that none was computed.
        unsigned char ip[28] = {0};
        size_t total = sizeof ip + f.datagram.size();
        // Version 4 and a header length of five 32-bit words, that is 20 bytes without options.
        ip[0] = 0x45;
        // The IP length field has 16 bits, so headers and datagram together must stay below 65536
        // bytes.
        iax_put_be16(ip + 2, static_cast<uint16_t>(total));
        ip[8] = 64;
        // Protocol 17 is UDP; without it the port mapping given to tshark would not apply.
        ip[9] = 17;
        iax_put_be32(ip + 12, 0x7F000001u);
        iax_put_be32(ip + 16, 0x7F000001u);
        // The header checksum is computed once the other IP fields are set and while its own bytes
        // 10-11 are still zero. For a 12-byte datagram the ten words add up to 0x1833B, folding
        // the carry gives 0x833C, and the complement stored is 0x7CC3.
        uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2) sum += iax_get_be16(ip + i);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        iax_put_be16(ip + 10, static_cast<uint16_t>(~sum));
        iax_put_be16(ip + 20, static_cast<uint16_t>(f.clientPort));
        iax_put_be16(ip + 22, kServerPort);
        // The UDP length counts its own 8-byte header as well as the data.
        iax_put_be16(ip + 24, static_cast<uint16_t>(8 + f.datagram.size()));
        // Frames are spaced 20 ms apart. The split into seconds and microseconds below handles the
        // carry: the first frame is stamped 1700000000.020000 and the fiftieth 1700000001.000000.
        usec += 20000;
        Put32(out, 1700000000u + usec / 1000000);
        Put32(out, usec % 1000000);
        // Captured length and original length are equal, so the reader does not treat the packet
        // as cut short.
        Put32(out, static_cast<uint32_t>(total));
        Put32(out, static_cast<uint32_t>(total));
        out.append(reinterpret_cast<const char*>(ip), sizeof ip);
        out.append(reinterpret_cast<const char*>(f.datagram.data()), f.datagram.size());
    }
    return out;
}

// ---- the frames ---------------------------------------------------------

std::vector<WireFrame> BuildFrames() {
    std::vector<WireFrame> frames;
    int port = 5000;
    // Gives each frame its own source port, counting up from 5000, so that call state tshark keeps
    // for one frame does not colour the next. The range has to stay clear of 5900, which the voice
    // pair below uses directly.
    auto add = [&](const std::string& name, Bytes d, std::map<std::string, std::string> e) {
        frames.push_back({name, port++, std::move(d), std::move(e)});
    };

    // A call set-up as the engine sends it.
    {
        // Zero initialisation starts the buffer at length 0. The elements are expected on the wire
        // in the order they are added, which the iax2.ie_id list checks: version 11, format 9,
        // capability 8 and so on.
        iax_ie_buffer b{};
        iax_ie_add_short(&b, IAX_IE_VERSION, 2);
        iax_ie_add_int(&b, IAX_IE_FORMAT, IAX_FORMAT_SPEEX);
        // Formats are single bits, so Speex 512 and GSM 2 combine to the 514 expected below.
        iax_ie_add_int(&b, IAX_IE_CAPABILITY, IAX_FORMAT_SPEEX | IAX_FORMAT_GSM);
        iax_ie_add_string(&b, IAX_IE_USERNAME, "alice");
        iax_ie_add_string(&b, IAX_IE_CALLING_NUMBER, "000000");
        iax_ie_add_string(&b, IAX_IE_CALLING_NAME, "Not Available");
        iax_ie_add_string(&b, IAX_IE_CALLED_NUMBER, "12345");
        iax_ie_add_string(&b, IAX_IE_DNID, "12345");
        iax_ie_add_string(&b, IAX_IE_CALLED_CONTEXT, "ctx");
        // The destination call number is 0 because the other side has not yet assigned one when a
        // call is opened.
        add("new", Full(1001, 0, 3, 0, 0, IAX_FRAME_IAX, IAX_COMMAND_NEW, Payload(b)),
            {{"iax2.packet_type", "1"},
             {"iax2.src_call", "1001"},
             {"iax2.dst_call", "0"},
             {"iax2.timestamp", "3"},
             {"iax2.oseqno", "0"},
             {"iax2.iseqno", "0"},
             {"iax2.type", "6"},
             {"iax2.iax.subclass", "1"},
             {"iax2.iax.version", "2"},
             {"iax2.iax.format", "512"},
             {"iax2.iax.capability", "514"},
             {"iax2.iax.username", "alice"},
             {"iax2.iax.calling_number", "000000"},
             {"iax2.iax.calling_name", "Not Available"},
             {"iax2.iax.called_number", "12345"},
             {"iax2.iax.dnid", "12345"},
             {"iax2.iax.called_context", "ctx"},
             {"iax2.ie_id", "11,9,8,6,2,4,1,13,5"}});
    }

    // Every element the table knows, plus the two the parser alone knows.
    {
        iax_ie_buffer b{};
        std::vector<std::string> ids;
        // This helper and the four after it add one element and record its number, so the expected
        // id list follows the calls below without being kept by hand.
        auto str = [&](int id, const char* s) {
            iax_ie_add_string(&b, id, s);
            ids.push_back(std::to_string(id));
        };
        auto u32 = [&](int id, uint32_t v) {
            iax_ie_add_int(&b, id, v);
            ids.push_back(std::to_string(id));
        };
        auto u16 = [&](int id, uint16_t v) {
            iax_ie_add_short(&b, id, v);
            ids.push_back(std::to_string(id));
        };
        // The value is a parameter, so its address stays valid for the length of the call that
        // reads this one byte.
        auto u8 = [&](int id, unsigned char v) {
            iax_ie_add(&b, id, &v, 1);
            ids.push_back(std::to_string(id));
        };
        // An empty vector yields an element of length 0; its data pointer may then be null.
        auto raw = [&](int id, const Bytes& v) {
            iax_ie_add(&b, id, v.data(), static_cast<int>(v.size()));
            ids.push_back(std::to_string(id));
        };
        str(IAX_IE_CALLED_NUMBER, "100");
        str(IAX_IE_CALLING_NUMBER, "200");
        str(IAX_IE_CALLING_ANI, "300");
        str(IAX_IE_CALLING_NAME, "Carol C");
        str(IAX_IE_CALLED_CONTEXT, "default");
        str(IAX_IE_USERNAME, "bob");
        str(IAX_IE_PASSWORD, "pw");
        // 0x20E is 512 + 8 + 4 + 2, which tshark has to report as 526.
        u32(IAX_IE_CAPABILITY, 0x20E);
        u32(IAX_IE_FORMAT, IAX_FORMAT_ULAW);
        str(IAX_IE_LANGUAGE, "en");
        str(IAX_IE_CODEC_PREFS, "DC");
        u16(IAX_IE_VERSION, 2);
        u16(IAX_IE_ADSICPE, 7);
        str(IAX_IE_DNID, "555");
        u16(IAX_IE_AUTHMETHODS, IAX_AUTH_MD5);
        str(IAX_IE_CHALLENGE, "314159265");
        str(IAX_IE_MD5_RESULT, "922911fad9559a4d532733170f6f2fb2");
        str(IAX_IE_RSA_RESULT, "rsa");
        raw(IAX_IE_APPARENT_ADDR, AppAddr(4567, 0x7F000003u));
        u16(IAX_IE_REFRESH, 310);
        u16(IAX_IE_DPSTATUS, 1);
        u16(IAX_IE_CALLNO, 4321);
        str(IAX_IE_CAUSE, "Normal clearing");
        // tshark prints this field as bare hex bytes without a 0x prefix, so 13 is expected as 0d
        // and passes through Decimal unchanged.
        u8(IAX_IE_IAX_UNKNOWN, 13);
        u16(IAX_IE_MSGCOUNT, 3);
        // This element and the next carry no value; their presence is checked through the id list
        // alone.
        raw(IAX_IE_AUTOANSWER, {});
        raw(IAX_IE_MUSICONHOLD, {});
        u32(IAX_IE_TRANSFERID, 0xCAFE);
        str(IAX_IE_RDNIS, "777");
        str(IAX_IE_PROVISIONING, "prov");
        str(IAX_IE_AESPROVISIONING, "aes");
        u32(IAX_IE_DATETIME, 0x5A2B3C4Du);
        str(IAX_IE_DEVICETYPE, "dev");
        str(IAX_IE_SERVICEIDENT, "svc");
        u16(IAX_IE_FIRMWAREVER, 9);
        u32(IAX_IE_FWBLOCKDESC, 77);
        str(IAX_IE_FWBLOCKDATA, "blk");
        u32(IAX_IE_PROVVER, 5);
        u8(IAX_IE_CALLINGPRES, 0x21);
        u8(IAX_IE_CALLINGTON, 0x11);
        // The two bytes differ on purpose of the check: 0x0102 reads as 258, while swapped bytes
        // would give 513.
        u16(IAX_IE_CALLINGTNS, 0x0102);
        u16(IAX_IE_SAMPLINGRATE, IAX_RATE_8KHZ | IAX_RATE_16KHZ);
        u8(IAX_IE_CAUSECODE, 16);
        u32(IAX_IE_RR_JITTER, 11);
        // The top byte is the loss percentage and the low 24 bits the count of lost packets: 5 *
        // 16777216 + 17 = 83886097.
        u32(IAX_IE_RR_LOSS, (5u << 24) | 17);
        u32(IAX_IE_RR_PKTS, 1000);
        u16(IAX_IE_RR_DELAY, 40);
        u32(IAX_IE_RR_DROPPED, 2);
        u32(IAX_IE_RR_OOO, 1);
        std::string idList;
        // Joins with the same comma that tshark is told to put between repeated occurrences of a
        // field.
        for (const std::string& id : ids) idList += (idList.empty() ? "" : ",") + id;
        add("every-ie", Full(1002, 7, 1234567, 4, 5, IAX_FRAME_IAX, IAX_COMMAND_NEW, Payload(b)),
            {{"iax2.ie_id", idList},
             {"iax2.iax.called_number", "100"},
             {"iax2.iax.calling_number", "200"},
             {"iax2.iax.calling_ani", "300"},
             {"iax2.iax.calling_name", "Carol C"},
             {"iax2.iax.called_context", "default"},
             {"iax2.iax.username", "bob"},
             {"iax2.iax.password", "pw"},
             {"iax2.iax.capability", "526"},
             {"iax2.iax.format", "4"},
             {"iax2.iax.language", "en"},
             {"iax2.iax.codecprefs", "DC"},
             {"iax2.iax.version", "2"},
             {"iax2.iax.cpe_adsi", "7"},
             {"iax2.iax.dnid", "555"},
             {"iax2.iax.auth.methods", "2"},
             {"iax2.iax.auth.challenge", "314159265"},
             {"iax2.iax.auth.md5", "922911fad9559a4d532733170f6f2fb2"},
             {"iax2.iax.auth.rsa", "rsa"},
             {"iax2.iax.app_addr.sinport", "4567"},
             {"iax2.iax.app_addr.sinaddr", "127.0.0.3"},
             {"iax2.iax.refresh", "310"},
             {"iax2.iax.dialplan_status", "1"},
             {"iax2.iax.call_no", "4321"},
             {"iax2.iax.cause", "Normal clearing"},
             {"iax2.iax.iax_unknown", "0d"},
             {"iax2.iax.msg_count", "3"},
             {"iax2.iax.transferid", "51966"},
             {"iax2.iax.rdnis", "777"},
             {"iax2.iax.provisioning", "prov"},
             {"iax2.iax.aesprovisioning", "aes"},
             {"iax2.iax.datetime.raw", "1512782925"},
             {"iax2.iax.devicetype", "dev"},
             {"iax2.iax.serviceident", "svc"},
             {"iax2.iax.firmwarever", "9"},
             {"iax2.iax.fwblockdesc", "77"},
             {"iax2.iax.fwblockdata", "blk"},
             {"iax2.iax.provver", "5"},
             {"iax2.iax.callingpres", "33"},
             {"iax2.iax.callington", "17"},
             {"iax2.iax.callingtns", "258"},
             {"iax2.iax.samplingrate", "5"},
             {"iax2.iax.causecode", "16"},
             {"iax2.iax.rrjitter", "11"},
             {"iax2.iax.rrloss", "83886097"},
             {"iax2.iax.rrpkts", "1000"},
             {"iax2.iax.rrdelay", "40"},
             {"iax2.iax.rrdropped", "2"},
             {"iax2.iax.rrooo", "1"},
             {"iax2.timestamp", "1234567"},
             {"iax2.oseqno", "4"},
             {"iax2.iseqno", "5"}});
    }

    // Every IAX command, each with the elements it usually carries.
    for (int sub = 1; sub <= 37; ++sub) {
        iax_ie_buffer b{};
        // Type and subclass are expected for every command; the cases below add further fields for
        // the elements they attach.
        std::map<std::string, std::string> e{{"iax2.type", "6"},
                                             {"iax2.iax.subclass", std::to_string(sub)}};
        switch (sub) {
        case IAX_COMMAND_REGREQ:
            iax_ie_add_string(&b, IAX_IE_USERNAME, "alice");
            iax_ie_add_string(&b, IAX_IE_MD5_RESULT, "922911fad9559a4d532733170f6f2fb2");
            iax_ie_add_short(&b, IAX_IE_REFRESH, 310);
            e["iax2.iax.auth.md5"] = "922911fad9559a4d532733170f6f2fb2";
            e["iax2.iax.refresh"] = "310";
            break;
        case IAX_COMMAND_REGAUTH:
        case IAX_COMMAND_AUTHREQ:
            // MD5 is 2 and plaintext is 1, so the combined mask is expected as 3.
            iax_ie_add_short(&b, IAX_IE_AUTHMETHODS, IAX_AUTH_MD5 | IAX_AUTH_PLAINTEXT);
            iax_ie_add_string(&b, IAX_IE_CHALLENGE, "314159265");
            iax_ie_add_string(&b, IAX_IE_USERNAME, "alice");
            e["iax2.iax.auth.methods"] = "3";
            e["iax2.iax.auth.challenge"] = "314159265";
            break;
        case IAX_COMMAND_AUTHREP:
            iax_ie_add_string(&b, IAX_IE_MD5_RESULT, "0123456789abcdef0123456789abcdef");
            e["iax2.iax.auth.md5"] = "0123456789abcdef0123456789abcdef";
            break;
        case IAX_COMMAND_REGACK:
            iax_ie_add_string(&b, IAX_IE_USERNAME, "alice");
            iax_ie_add_short(&b, IAX_IE_REFRESH, 60);
            // The temporary vector lives until the end of this statement, so the pointer is valid
            // during the call. The 16 is the size of the whole address value, including its zero
            // tail.
            iax_ie_add(&b, IAX_IE_APPARENT_ADDR, AppAddr(4569, 0x0A000001u).data(), 16);
            iax_ie_add_short(&b, IAX_IE_MSGCOUNT, 2);
            e["iax2.iax.app_addr.sinaddr"] = "10.0.0.1";
            e["iax2.iax.msg_count"] = "2";
            break;
        case IAX_COMMAND_ACCEPT:
            iax_ie_add_int(&b, IAX_IE_FORMAT, IAX_FORMAT_GSM);
            e["iax2.iax.format"] = "2";
            break;
        case IAX_COMMAND_HANGUP:
        case IAX_COMMAND_REJECT:
        case IAX_COMMAND_REGREJ: {
            iax_ie_add_string(&b, IAX_IE_CAUSE, "Dumped Call");
            // A named variable is needed because the element is passed by address, and the braces
            // round the case keep later labels from jumping past its initialisation.
            unsigned char code = 16;
            iax_ie_add(&b, IAX_IE_CAUSECODE, &code, 1);
            e["iax2.iax.cause"] = "Dumped Call";
            e["iax2.iax.causecode"] = "16";
            break;
        }
        case IAX_COMMAND_PING:
        case IAX_COMMAND_PONG:
            iax_ie_add_int(&b, IAX_IE_RR_JITTER, 3);
            iax_ie_add_int(&b, IAX_IE_RR_LOSS, (1u << 24) | 2);
            iax_ie_add_int(&b, IAX_IE_RR_PKTS, 500);
            iax_ie_add_short(&b, IAX_IE_RR_DELAY, 60);
            iax_ie_add_int(&b, IAX_IE_RR_DROPPED, 4);
            iax_ie_add_int(&b, IAX_IE_RR_OOO, 5);
            e["iax2.iax.rrpkts"] = "500";
            e["iax2.iax.rrdelay"] = "60";
            break;
        case IAX_COMMAND_TXREQ:
            iax_ie_add(&b, IAX_IE_APPARENT_ADDR, AppAddr(4569, 0x7F000003u).data(), 16);
            iax_ie_add_short(&b, IAX_IE_CALLNO, 77);
            iax_ie_add_int(&b, IAX_IE_TRANSFERID, 99);
            e["iax2.iax.app_addr.sinport"] = "4569";
            e["iax2.iax.app_addr.sinaddr"] = "127.0.0.3";
            e["iax2.iax.call_no"] = "77";
            e["iax2.iax.transferid"] = "99";
            break;
        case IAX_COMMAND_TXCNT:
        case IAX_COMMAND_TXACC:
            iax_ie_add_int(&b, IAX_IE_TRANSFERID, 99);
            e["iax2.iax.transferid"] = "99";
            break;
        case IAX_COMMAND_TXREL:
            iax_ie_add_short(&b, IAX_IE_CALLNO, 88);
            e["iax2.iax.call_no"] = "88";
            break;
        case IAX_COMMAND_DPREQ:
        case IAX_COMMAND_DIAL:
            iax_ie_add_string(&b, IAX_IE_CALLED_NUMBER, "600");
            e["iax2.iax.called_number"] = "600";
            break;
        case IAX_COMMAND_DPREP:
            iax_ie_add_string(&b, IAX_IE_CALLED_NUMBER, "600");
            iax_ie_add_short(&b, IAX_IE_DPSTATUS, 1);
            iax_ie_add_short(&b, IAX_IE_REFRESH, 30);
            e["iax2.iax.dialplan_status"] = "1";
            break;
        case IAX_COMMAND_UNSUPPORTED: {
            unsigned char cmd = 99;
            iax_ie_add(&b, IAX_IE_IAX_UNKNOWN, &cmd, 1);
            // 99 in hex, since this field is shown as raw bytes.
            e["iax2.iax.iax_unknown"] = "63";
            break;
        }
        case IAX_COMMAND_FWDOWNL:
            iax_ie_add_string(&b, IAX_IE_DEVICETYPE, "phone");
            iax_ie_add_int(&b, IAX_IE_FWBLOCKDESC, 0);
            e["iax2.iax.devicetype"] = "phone";
            break;
        case IAX_COMMAND_FWDATA:
            iax_ie_add_int(&b, IAX_IE_FWBLOCKDESC, 1);
            iax_ie_add_string(&b, IAX_IE_FWBLOCKDATA, "data");
            e["iax2.iax.fwblockdesc"] = "1";
            break;
        case IAX_COMMAND_PROVISION:
            iax_ie_add_string(&b, IAX_IE_PROVISIONING, "cfg");
            break;
        case IAX_COMMAND_MWI:
            iax_ie_add_short(&b, IAX_IE_MSGCOUNT, 4);
            e["iax2.iax.msg_count"] = "4";
            break;
        // Commands without a case go out as a bare header, and are still checked for type and
        // subclass.
        default:
            break;
        }
        // Call number and timestamp are derived from the command, so command 5 is sent as call
        // 1105 at time 1005 and is easy to find in the capture.
        add("iax-" + std::to_string(sub),
            Full(static_cast<uint16_t>(1100 + sub), 300, 1000u + static_cast<uint32_t>(sub), 1, 1,
                 IAX_FRAME_IAX, sub, Payload(b)),
            e);
    }

    // Control frames.
    for (int sub = IAX_CONTROL_HANGUP; sub <= IAX_CONTROL_CONGESTION; ++sub)
        add("control-" + std::to_string(sub),
            Full(static_cast<uint16_t>(1200 + sub), 5, 200, 2, 3, IAX_FRAME_CONTROL, sub),
            {{"iax2.type", "4"}, {"iax2.control.subclass", std::to_string(sub)}});

    // Voice: a Speex full frame (subclass 0x89) and a mini frame of the same
    // call after it, then GSM and u-law.
    {
        Bytes speex(38, 0x1D);
        Bytes voice = Full(1300, 400, 0x00012345u, 6, 7, IAX_FRAME_VOICE, IAX_FORMAT_SPEEX, speex);
        // Byte 11 is the last of the header. The high bit says that the rest is an exponent: 0x89
        // is 0x80 plus 9, and 2 to the 9th is 512, the codec expected in the next entry.
        EXPECT_EQ(0x89, voice[11]);
        // Pushed directly instead of through add, so that this frame and the mini frame share port
        // 5900. The full frame must come first, because it is what tells the decoder about the
        // call and its codec.
        frames.push_back({"voice-speex", 5900, voice,
                          {{"iax2.type", "2"}, {"iax2.voice.codec", "512"}, {"iax2.timestamp", "74565"}}});
        // 0x2359 is 20 ms after the low 16 bits, 0x2345, of the full frame's timestamp. The field
        // is expected as the raw 9049, not as the rebuilt 74585.
        frames.push_back({"voice-mini", 5900, Mini(1300, 0x2359, speex),
                          {{"iax2.packet_type", "0"},
                           {"iax2.src_call", "1300"},
                           {"iax2.timestamp", "9049"}}});
        add("voice-gsm", Full(1301, 401, 40, 0, 0, IAX_FRAME_VOICE, IAX_FORMAT_GSM, Bytes(33, 0xD5)),
            {{"iax2.voice.codec", "2"}});
        add("voice-ilbc", Full(1302, 402, 40, 0, 0, IAX_FRAME_VOICE, IAX_FORMAT_ILBC, Bytes(50, 0x11)),
            {{"iax2.voice.codec", "1024"}});
        add("voice-ulaw", Full(1303, 403, 40, 0, 0, IAX_FRAME_VOICE, IAX_FORMAT_ULAW, Bytes(160, 0xFF)),
            {{"iax2.voice.codec", "4"}});
    }

    for (char digit : std::string("0123456789*#")) {
        std::string d(1, digit);
        // The name can become a file name when the corpus is written, so the two symbols are
        // spelled out.
        add(std::string("dtmf-") + (digit == '*' ? "star" : digit == '#' ? "hash" : d),
            Full(1400, 9, 500, 8, 8, IAX_FRAME_DTMF, digit), {{"iax2.type", "1"}, {"iax2.dtmf.subclass", d}});
    }

    // The comma in the text is harmless: Decimal splits there and joins the pieces again with a
    // comma.
    add("text", Full(1500, 10, 600, 9, 9, IAX_FRAME_TEXT, 0, Text("hello, world")),
        {{"iax2.type", "7"}, {"iax2.text.text", "hello, world"}});
    add("html-url",
        Full(1501, 11, 700, 1, 1, IAX_FRAME_HTML, IAX_HTML_URL, Text("http://example.test/page")),
        {{"iax2.type", "9"}, {"iax2.html.subclass", "1"}, {"iax2.html.url", "http://example.test/page"}});
    for (int sub : {IAX_HTML_LDCOMPLETE, IAX_HTML_LINKURL, IAX_HTML_UNLINK, IAX_HTML_LINKREJECT})
        add("html-" + std::to_string(sub), Full(1502, 12, 710, 1, 1, IAX_FRAME_HTML, sub),
            {{"iax2.type", "9"}, {"iax2.html.subclass", std::to_string(sub)}});
    add("cng", Full(1503, 13, 800, 1, 1, IAX_FRAME_CNG, 40, Bytes{0x00}), {{"iax2.type", "10"}});
    // Upper limits of the header fields. Call numbers have 15 bits because the top bit of each
    // 16-bit word is a flag, so 32767 with the retransmission bit set shows that number and flag
    // do not disturb each other.
    add("retransmitted-ack",
        Full(32767, 32767, 0xFFFFFFFFu, 255, 255, IAX_FRAME_IAX, IAX_COMMAND_ACK, {}, true),
        {{"iax2.retransmission", "1"},
         {"iax2.src_call", "32767"},
         {"iax2.dst_call", "32767"},
         {"iax2.timestamp", "4294967295"},
         {"iax2.oseqno", "255"},
         {"iax2.iseqno", "255"}});
    return frames;
}

// Runs a command through the shell and returns its standard output. The exit status is not
// reported, and a failed start gives an empty string, so callers must judge by the content.
std::string Shell(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Keeps empty parts and returns at least one, even for an empty string. Text that ends in the
// separator gives an empty last part, so three lines of output become four parts; the row checks
// in the test depend on this.
std::vector<std::string> Split(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : s) {
        if (c == sep) {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    parts.push_back(cur);
    return parts;
}

// tshark shows some integer fields in hex ("0x0202"): compare in decimal.
std::string Decimal(const std::string& value) {
    // Works on each comma-separated occurrence by itself, so "0x0202,7" becomes "514,7". Values
    // without the prefix are kept as text, which preserves leading zeros in numbers such as
    // "000000".
    std::string out;
    bool first = true;
    for (const std::string& v : Split(value, ',')) {
        if (!first) out += ',';
        first = false;
        // The length test keeps a lone "0x" away from stoull, which throws when it finds no
        // digits.
        if (v.size() > 2 && v[0] == '0' && v[1] == 'x')
            out += std::to_string(std::stoull(v.substr(2), nullptr, 16));
        else
            out += v;
    }
    return out;
}

TEST(IaxWire, TsharkDecodesEveryFrameWeBuild) {
    if (access("/usr/bin/tshark", X_OK) != 0) GTEST_SKIP() << "tshark not installed";
    iax_set_error(&Silence);
    std::vector<WireFrame> frames = BuildFrames();
    iax_set_error(nullptr);

    // With ZV_IAX_CORPUS_OUT set, also write each datagram as a fuzz seed.
    if (const char* dir = getenv("ZV_IAX_CORPUS_OUT"))
        for (const WireFrame& f : frames)
            zvtest::WriteFile(std::string(dir) + "/" + f.name,
                              std::string(f.datagram.begin(), f.datagram.end()));

    // Declared at function scope so that it outlives all three tshark runs that read the capture.
    zvtest::TempDir tmp;
    std::string pcap = tmp.file("frames.pcap");
    zvtest::WriteFile(pcap, Pcap(frames));

    // Collects the union of the field names expected by any frame, without duplicates, so one
    // tshark run can print them all as a single table.
    std::set<std::string> fields;
    for (const WireFrame& f : frames)
        for (const auto& kv : f.expect) fields.insert(kv.first);
    // This vector fixes the column order: the command line and the comparison loop both follow it.
    std::vector<std::string> order(fields.begin(), fields.end());
    // Each packet becomes one row, with its frame number first, columns split by a bar and
    // repeated fields joined by commas. The bar is quoted to keep the shell from taking it as a
    // pipe. A new test value must contain neither a bar nor a newline, or the columns or rows
    // would shift.
    std::string cmd = "/usr/bin/tshark -n -r '" + pcap + "' -d udp.port==" +
                      std::to_string(kServerPort) +
                      ",iax2 -T fields -E separator='|' -E occurrence=a -E aggregator=, -e frame.number";
    for (const std::string& f : order) cmd += " -e " + f;
    // Warnings on standard error are dropped.
    cmd += " 2>/dev/null";
    std::string table = Shell(cmd);

    std::vector<std::string> rows = Split(table, '\n');
    // Output ending in a newline leaves one empty extra row, hence at least and not equal. It has
    // to be a fatal check, because the loop below indexes rows by frame.
    ASSERT_GE(rows.size(), frames.size()) << table;
    for (size_t i = 0; i < frames.size(); ++i) {
        std::vector<std::string> cols = Split(rows[i], '|');
        // One column more than the requested fields, for the frame number. A mismatch must stop
        // the test before the columns are indexed.
        ASSERT_EQ(order.size() + 1, cols.size()) << rows[i];
        // tshark numbers frames from 1; this confirms that row and frame still line up.
        EXPECT_EQ(std::to_string(i + 1), cols[0]);
        for (size_t c = 0; c < order.size(); ++c) {
            auto it = frames[i].expect.find(order[c]);
            // A field that this frame does not list was requested for the sake of another one and
            // is ignored here, whatever tshark printed.
            if (it == frames[i].expect.end()) continue;
            EXPECT_EQ(it->second, Decimal(cols[c + 1])) << frames[i].name << " " << order[c];
        }
    }

    // No frame may be malformed, and the decoder must see no error.
    std::string verbose = Shell("/usr/bin/tshark -n -r '" + pcap + "' -d udp.port==" +
                                std::to_string(kServerPort) + ",iax2 -V 2>/dev/null");
    EXPECT_EQ(std::string::npos, verbose.find("Malformed")) << verbose;
    EXPECT_EQ(std::string::npos, verbose.find("Expert Info (Error")) << verbose;
    // A third run keeps just the packets that were really decoded as IAX2, which catches a frame
    // that tshark shows without complaint as some other protocol or as plain data.
    std::string decoded = Shell("/usr/bin/tshark -n -r '" + pcap + "' -d udp.port==" +
                                std::to_string(kServerPort) +
                                ",iax2 -Y iax2 -T fields -e frame.number 2>/dev/null");
    // One part is subtracted for the empty piece after the final newline.
    EXPECT_EQ(frames.size(), Split(decoded, '\n').size() - 1) << decoded;
}

}  // namespace
