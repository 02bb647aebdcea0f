/*
 * Turns IAX2 information elements from bytes into values and back, and prints frames for the log.
 * An element is an id byte, a length byte and up to 255 bytes of data, laid end to end with no
 * padding. The parser walks a payload once and fills a struct whose texts point into that payload;
 * the add functions funnel into one bounds-checked append. The frame dump decodes the header, then
 * hands an IAX frame's payload to the element dump, which picks a renderer from the table. Parsing
 * overwrites id bytes, so a received payload has to be dumped before it is parsed.
 */
#include "engine/iax2/iax_ie.h"

#include "engine/client/voip_log.h"
#include "engine/iax2/iax_frame.h"
#include "engine/iax2/iax_output.h"
#include "engine/text/LogSafeText.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Renderers. Each writes at most maxlen bytes including the NUL and never
// reads past `length` bytes of the element.

void RenderText(char* out, int maxlen, const unsigned char* value, int length) {
    // Received payloads are dumped before parsing, so the text is not
    // terminated yet: copy at most the element's own bytes. The peer's text
    // goes through the log's filter (it never grows: one '?' per byte at most).
    int n = length < maxlen - 1 ? length : maxlen - 1;
    // An embedded NUL ends the shown text, so bytes after it are not printed. The n > 0 guard
    // keeps a negative count from turning into a huge size_t.
    const void* nul = memchr(value, 0, static_cast<size_t>(n > 0 ? n : 0));
    if (nul) n = static_cast<int>(static_cast<const unsigned char*>(nul) - value);
    const std::string shown = LogSafeText(reinterpret_cast<const char*>(value), n > 0 ? n : 0);
    memcpy(out, shown.data(), shown.size());
    out[shown.size()] = '\0';
}

// Secrets and the digest that allows an offline guess of them stay out of the log.
void RenderMasked(char* out, int maxlen, const unsigned char*, int) {
    // The mask is eight asterisks whatever the element holds, so not even the length of the secret
    // shows.
    snprintf(out, static_cast<size_t>(maxlen), "%s", "********");
}

// The width is checked before the read, because iax_get_be32 takes four bytes unconditionally. A
// wrong width prints a notice in place of the value; RenderShort and RenderByte follow the same
// pattern.
void RenderInt(char* out, int maxlen, const unsigned char* value, int length) {
    if (length == 4)
        snprintf(out, static_cast<size_t>(maxlen), "%lu",
                 static_cast<unsigned long>(iax_get_be32(value)));
    else
        snprintf(out, static_cast<size_t>(maxlen), "%s", "Invalid INT");
}

void RenderShort(char* out, int maxlen, const unsigned char* value, int length) {
    if (length == 2)
        snprintf(out, static_cast<size_t>(maxlen), "%d", static_cast<int>(iax_get_be16(value)));
    else
        snprintf(out, static_cast<size_t>(maxlen), "%s", "Invalid SHORT");
}

void RenderByte(char* out, int maxlen, const unsigned char* value, int length) {
    if (length == 1)
        snprintf(out, static_cast<size_t>(maxlen), "%d", static_cast<int>(value[0]));
    else
        snprintf(out, static_cast<size_t>(maxlen), "%s", "Invalid BYTE");
}

// The 16 bytes are laid out like a sockaddr_in: the port at bytes 2-3 and the address at bytes
// 4-7, both in network order. The family in bytes 0-1 is not looked at. Port bytes 0x11 0xD9 print
// as 17 * 256 + 217 = 4569.
void RenderAddress(char* out, int maxlen, const unsigned char* value, int length) {
    if (length != IAX_APPARENT_ADDR_LEN) {
        snprintf(out, static_cast<size_t>(maxlen), "%s", "Invalid Address");
        return;
    }
    char addr[INET_ADDRSTRLEN];
    snprintf(addr, sizeof addr, "%u.%u.%u.%u", value[4], value[5], value[6], value[7]);
    snprintf(out, static_cast<size_t>(maxlen), "IPV4 %s:%d", addr,
             static_cast<int>(iax_get_be16(value + 2)));
}

void RenderSamplingRate(char* out, int maxlen, const unsigned char* value, int length) {
    if (length != 2) {
        snprintf(out, static_cast<size_t>(maxlen), "%s", "Invalid SHORT");
        return;
    }
    // Indexed by bit number, so the order must match the IAX_RATE_ bits. Each name carries its own
    // leading comma, which makes joining them plain concatenation.
    static const char* const kRates[] = {",8khz", ",11.025khz", ",16khz",
                                         ",22.05khz", ",44.1khz", ",48khz"};
    unsigned bits = iax_get_be16(value);
    // All six names together take 44 characters, well inside the buffer. Bits above 5 have no name
    // and are passed over; a mask with only such bits prints as none specified.
    char text[128] = "";
    for (unsigned i = 0; i < sizeof kRates / sizeof kRates[0]; ++i)
        if (bits & (1u << i)) strncat(text, kRates[i], sizeof text - strlen(text) - 1);
    // text + 1 drops the comma before the first name: bits 0x0005 build ",8khz,16khz" and print
    // "8khz,16khz".
    if (!text[0])
        snprintf(out, static_cast<size_t>(maxlen), "%s", "None specified!\n");
    else
        snprintf(out, static_cast<size_t>(maxlen), "%s", text + 1);
}

// Declared apart from its definition because GCC does not accept the attribute on the definition
// itself. The 0 says there is no variable argument list to check, as for vprintf. A format that
// uses one number ignores b.
void Append(char* out, int maxlen, const char* format, int a, int b = 0)
    __attribute__((format(printf, 3, 0)));
void Append(char* out, int maxlen, const char* format, int a, int b) {
    // Finds the end of the text by strlen, so out must already hold a terminated string;
    // RenderProvisioning ensures that with its first snprintf. A full buffer is left as it is, and
    // a line that fits only partly is cut, still terminated.
    size_t used = strlen(out);
    if (used + 1 >= static_cast<size_t>(maxlen)) return;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    snprintf(out + used, static_cast<size_t>(maxlen) - used, format, a, b);
#pragma GCC diagnostic pop
}

// Provisioning data is a nested list in the same id, length, data layout. No nested id is
// interpreted: each one is listed by number and its data skipped. The leading newline puts the
// list below the element's own name.
void RenderProvisioning(char* out, int maxlen, const unsigned char* value, int length) {
    snprintf(out, static_cast<size_t>(maxlen), "%s", "\n");
    int pos = 0;
    while (length - pos > 2) {
        int ie = value[pos];
        int ielen = value[pos + 1];
        // Stops before stepping past the enclosing element. With 5 bytes left and a nested length
        // of 4, 6 bytes are needed, so the mismatch is reported and the walk ends.
        if (ielen + 2 > length - pos) {
            Append(out, maxlen,
                   "Total Prov IE length of %d bytes exceeds remaining prov frame length of %d bytes\n",
                   ielen + 2, length - pos);
            return;
        }
        Append(out, maxlen, "       Unknown Prov IE %03d  : Present\n", ie);
        pos += ielen + 2;
    }
}

// This helper and ComplainExpected differ only in wording. Both just log: the parser leaves the
// field at its earlier value and goes on to the next element.
void ComplainWidth(const char* what, int expected, int found) {
    iax_error("Expecting %s to be %d bytes long but was %d\n", what, expected, found);
}

void ComplainExpected(const char* what, int expected, int found) {
    iax_error("Expected %s to be %d bytes long but was %d\n", what, expected, found);
}

}  // namespace

// Searched linearly, so the order sets only which row is found first and, for an id with several
// rows, the order of its dump lines. The declared size must equal the number of rows: spare rows
// would be zero-filled, and iax_ie_name(0) would then match one and return a null name.
const iax_ie_row iax_ie_table[IAX_IE_TABLE_ROWS] = {
    {IAX_IE_CALLED_NUMBER, "CALLED NUMBER", RenderText},
    {IAX_IE_CALLING_NUMBER, "CALLING NUMBER", RenderText},
    {IAX_IE_CALLING_ANI, "ANI", RenderText},
    {IAX_IE_CALLING_NAME, "CALLING NAME", RenderText},
    {IAX_IE_CALLED_CONTEXT, "CALLED CONTEXT", RenderText},
    {IAX_IE_USERNAME, "USERNAME", RenderText},
    {IAX_IE_PASSWORD, "PASSWORD", RenderMasked},
    {IAX_IE_CAPABILITY, "CAPABILITY", RenderInt},
    {IAX_IE_FORMAT, "FORMAT", RenderInt},
    {IAX_IE_LANGUAGE, "LANGUAGE", RenderText},
    {IAX_IE_CODEC_PREFS, "CODEC_PREFS", RenderText},
    {IAX_IE_VERSION, "VERSION", RenderShort},
    {IAX_IE_ADSICPE, "ADSICPE", RenderShort},
    {IAX_IE_DNID, "DNID", RenderText},
    {IAX_IE_AUTHMETHODS, "AUTHMETHODS", RenderShort},
    {IAX_IE_CHALLENGE, "CHALLENGE", RenderText},
    {IAX_IE_MD5_RESULT, "MD5 RESULT", RenderMasked},
    {IAX_IE_RSA_RESULT, "RSA RESULT", RenderText},
    {IAX_IE_APPARENT_ADDR, "APPARENT ADDRESS", RenderAddress},
    {IAX_IE_REFRESH, "REFRESH", RenderShort},
    {IAX_IE_DPSTATUS, "DIALPLAN STATUS", RenderShort},
    {IAX_IE_CALLNO, "CALL NUMBER", RenderShort},
    {IAX_IE_CAUSE, "CAUSE", RenderText},
    {IAX_IE_IAX_UNKNOWN, "UNKNOWN IAX CMD", RenderByte},
    {IAX_IE_MSGCOUNT, "MESSAGE COUNT", RenderShort},
    {IAX_IE_AUTOANSWER, "AUTO ANSWER REQ", nullptr},
    {IAX_IE_TRANSFERID, "TRANSFER ID", RenderInt},
    {IAX_IE_RDNIS, "REFERRING DNIS", RenderText},
    {IAX_IE_PROVISIONING, "PROVISIONING", RenderProvisioning},
    {IAX_IE_AESPROVISIONING, "AES PROVISIONG", nullptr},
    {IAX_IE_DATETIME, "DATE TIME", RenderInt},
    {IAX_IE_DEVICETYPE, "DEVICE TYPE", RenderText},
    {IAX_IE_SERVICEIDENT, "SERVICE IDENT", RenderText},
    {IAX_IE_FIRMWAREVER, "FIRMWARE VER", RenderShort},
    {IAX_IE_FWBLOCKDESC, "FW BLOCK DESC", RenderInt},
    {IAX_IE_FWBLOCKDATA, "FW BLOCK DATA", nullptr},
    {IAX_IE_PROVVER, "PROVISIONG VER", RenderInt},
    {IAX_IE_CALLINGPRES, "CALLING PRESNTN", RenderByte},
    {IAX_IE_CALLINGTON, "CALLING TYPEOFNUM", RenderByte},
    {IAX_IE_CALLINGTNS, "CALLING TRANSITNET", RenderShort},
    {IAX_IE_SAMPLINGRATE, "SAMPLINGRATE", RenderSamplingRate},
    {IAX_IE_CODEC_PREFS, "CODEC_PREFS", RenderText},
    {IAX_IE_RR_JITTER, "RR_JITTER", RenderInt},
    {IAX_IE_RR_LOSS, "RR_LOSS", RenderInt},
    {IAX_IE_RR_PKTS, "RR_PKTS", RenderInt},
    {IAX_IE_RR_DELAY, "RR_DELAY", RenderShort},
    {IAX_IE_RR_DROPPED, "RR_DROPPED", RenderInt},
    {IAX_IE_RR_OOO, "RR_OOO", RenderInt},
};

// Never returns null, so callers can pass the result straight to %s. The parser also knows ids
// without a row here, such as IAX_IE_CAUSECODE, and these give the fallback name.
const char* iax_ie_name(int ie) {
    for (const iax_ie_row& row : iax_ie_table)
        if (row.ie == ie) return row.name;
    return "Unknown IE";
}

// On -1 the struct still holds what was read before the fault. An element that is merely unknown
// or of the wrong width does not fail the parse. When an id repeats, the last well-formed one
// wins.
int iax_ie_parse(iax_ie_values* ies, unsigned char* data, int datalen) {
    memset(ies, 0, sizeof *ies);
    // Zero is a valid value for these fields and wire values are unsigned, so -1 cannot be
    // confused with something the peer sent.
    ies->calling_ton = -1;
    ies->calling_tns = -1;
    ies->calling_pres = -1;
    ies->msgcount = -1;
    ies->firmwarever = -1;
    ies->samprate = IAX_RATE_8KHZ;
    // A null payload is fine only when it is also empty; all fields then keep their defaults.
    if (!data) return datalen > 0 ? -1 : 0;
    if (datalen < 0) datalen = 0;

    unsigned char* p = data;
    int len = datalen;
    while (len >= 2) {
        // The id and length are copied out first because the id byte is zeroed further down, once
        // the element has been handled.
        int ie = p[0];
        int ielen = p[1];
        // Checked before any data is touched, so each case below may read ielen bytes from v. An
        // element of exactly len bytes passes.
        if (ielen + 2 > len) {
            p[0] = 0;  // still terminate the previous element
            iax_error("Information element length exceeds message size\n");
            return -1;
        }
        unsigned char* v = p + 2;
        char* text = reinterpret_cast<char*>(v);
        switch (ie) {
        // The text cases store just the pointer; the terminator arrives when the following id byte
        // is zeroed. In 01 03 '1' '0' '1' 06 01 'a', the 06 at offset 5 becomes 0 and ends "101".
        // An empty element yields an empty string, while an absent one stays null.
        case IAX_IE_CALLED_NUMBER: ies->called_number = text; break;
        case IAX_IE_CALLING_NUMBER: ies->calling_number = text; break;
        case IAX_IE_CALLING_ANI: ies->calling_ani = text; break;
        case IAX_IE_CALLING_NAME: ies->calling_name = text; break;
        case IAX_IE_CALLED_CONTEXT: ies->called_context = text; break;
        case IAX_IE_USERNAME: ies->username = text; break;
        case IAX_IE_PASSWORD: ies->password = text; break;
        case IAX_IE_LANGUAGE: ies->language = text; break;
        case IAX_IE_CODEC_PREFS: ies->codec_prefs = text; break;
        case IAX_IE_DNID: ies->dnid = text; break;
        case IAX_IE_CHALLENGE: ies->challenge = text; break;
        case IAX_IE_MD5_RESULT: ies->md5_result = text; break;
        case IAX_IE_RSA_RESULT: ies->rsa_result = text; break;
        case IAX_IE_CAUSE: ies->cause = text; break;
        case IAX_IE_RDNIS: ies->rdnis = text; break;
        case IAX_IE_DEVICETYPE: ies->devicetype = text; break;
        case IAX_IE_SERVICEIDENT: ies->serviceident = text; break;
        // Numeric cases insist on the exact width, since the big-endian readers take a fixed
        // number of bytes and would otherwise run into the next element.
        case IAX_IE_CAPABILITY:
            if (ielen != 4) ComplainWidth("capability", 4, ielen);
            else ies->capability = iax_get_be32(v);
            break;
        case IAX_IE_FORMAT:
            if (ielen != 4) ComplainWidth("format", 4, ielen);
            else ies->format = iax_get_be32(v);
            break;
        case IAX_IE_VERSION:
            if (ielen != 2) ComplainWidth("version", 2, ielen);
            else ies->version = iax_get_be16(v);
            break;
        case IAX_IE_ADSICPE:
            if (ielen != 2) ComplainWidth("adsicpe", 2, ielen);
            else ies->adsicpe = iax_get_be16(v);
            break;
        case IAX_IE_AUTHMETHODS:
            if (ielen != 2) ComplainWidth("authmethods", 2, ielen);
            else ies->authmethods = iax_get_be16(v);
            break;
        case IAX_IE_APPARENT_ADDR:
            // Readers take the port and address from bytes 2-7: anything
            // but the full 16 bytes would be read past.
            if (ielen != IAX_APPARENT_ADDR_LEN)
                ComplainExpected("apparent address", IAX_APPARENT_ADDR_LEN, ielen);
            else ies->apparent_addr = v;
            break;
        case IAX_IE_REFRESH:
            if (ielen != 2) ComplainWidth("refresh", 2, ielen);
            else ies->refresh = iax_get_be16(v);
            break;
        case IAX_IE_DPSTATUS:
            if (ielen != 2) ComplainWidth("dpstatus", 2, ielen);
            else ies->dpstatus = iax_get_be16(v);
            break;
        case IAX_IE_CALLNO:
            if (ielen != 2) ComplainWidth("callno", 2, ielen);
            else ies->callno = iax_get_be16(v);
            break;
        case IAX_IE_IAX_UNKNOWN:
            if (ielen != 1) iax_error("Expected single byte Unknown command, but was %d long\n", ielen);
            else ies->iax_unknown = v[0];
            break;
        case IAX_IE_MSGCOUNT:
            if (ielen != 2) ComplainWidth("msgcount", 2, ielen);
            else ies->msgcount = iax_get_be16(v);
            break;
        // For this flag and the next, presence alone counts; their length and data are ignored.
        case IAX_IE_AUTOANSWER: ies->autoanswer = 1; break;
        case IAX_IE_MUSICONHOLD: ies->musiconhold = 1; break;
        case IAX_IE_TRANSFERID:
            if (ielen != 4) ComplainWidth("transferid", 4, ielen);
            else ies->transferid = iax_get_be32(v);
            break;
        case IAX_IE_DATETIME:
            if (ielen != 4) ComplainWidth("date/time", 4, ielen);
            else ies->datetime = iax_get_be32(v);
            break;
        case IAX_IE_FIRMWAREVER:
            if (ielen != 2) ComplainWidth("firmwarever", 2, ielen);
            else ies->firmwarever = iax_get_be16(v);
            break;
        case IAX_IE_FWBLOCKDESC:
            if (ielen != 4) ComplainExpected("block desc", 4, ielen);
            else ies->fwdesc = iax_get_be32(v);
            break;
        case IAX_IE_FWBLOCKDATA:
            // Binary data, so the length is kept beside the pointer. It comes from a single wire
            // byte and always fits the unsigned char. The pointer refers to the payload and is
            // valid only as long as that buffer.
            ies->fwdata = v;
            ies->fwdatalen = static_cast<unsigned char>(ielen);
            break;
        case IAX_IE_PROVVER:
            if (ielen != 4) {
                ComplainExpected("provisioning version", 4, ielen);
            } else {
                // The extra flag tells a provisioning version of 0 apart from no version at all.
                ies->provverpres = 1;
                ies->provver = iax_get_be32(v);
            }
            break;
        case IAX_IE_CALLINGPRES:
            if (ielen != 1) iax_error("Expected single byte callingpres, but was %d long\n", ielen);
            else ies->calling_pres = v[0];
            break;
        case IAX_IE_CALLINGTON:
            if (ielen != 1) iax_error("Expected single byte callington, but was %d long\n", ielen);
            else ies->calling_ton = v[0];
            break;
        case IAX_IE_CALLINGTNS:
            if (ielen != 2) ComplainWidth("callingtns", 2, ielen);
            else ies->calling_tns = iax_get_be16(v);
            break;
        case IAX_IE_SAMPLINGRATE:
            if (ielen != 2) ComplainWidth("samplingrate", 2, ielen);
            else ies->samprate = iax_get_be16(v);
            break;
        case IAX_IE_CAUSECODE:
            if (ielen != 1) iax_error("Expecting causecode to be single byte but was %d\n", ielen);
            else ies->causecode = v[0];
            break;
        case IAX_IE_RR_JITTER:
            if (ielen != 4) ComplainExpected("jitter rr", 4, ielen);
            else ies->rr_jitter = iax_get_be32(v);
            break;
        case IAX_IE_RR_LOSS:
            if (ielen != 4) ComplainExpected("loss rr", 4, ielen);
            else ies->rr_loss = iax_get_be32(v);
            break;
        case IAX_IE_RR_PKTS:
            if (ielen != 4) ComplainExpected("packets rr", 4, ielen);
            else ies->rr_pkts = iax_get_be32(v);
            break;
        case IAX_IE_RR_DELAY:
            if (ielen != 2) ComplainExpected("delay rr", 2, ielen);
            else ies->rr_delay = iax_get_be16(v);
            break;
        case IAX_IE_RR_DROPPED:
            if (ielen != 4) ComplainExpected("dropped rr", 4, ielen);
            else ies->rr_dropped = iax_get_be32(v);
            break;
        case IAX_IE_RR_OOO:
            if (ielen != 4) ComplainExpected("ooo rr", 4, ielen);
            else ies->rr_ooo = iax_get_be32(v);
            break;
        default:
            // Ids that have a table row but no case above, such as IAX_IE_PROVISIONING, also end
            // here and are logged by name.
            iax_output("Ignoring unknown information element '%s' (%d) of length %d\n",
                       iax_ie_name(ie), ie, ielen);
            break;
        }
        // Zeroing this id byte ends the previous element's text in place.
        p[0] = 0;
        // The length check above keeps len from going negative, and each round consumes at least
        // the two header bytes, so the loop ends.
        len -= ielen + 2;
        p += ielen + 2;
    }
    // Ends the last element: the spare byte after the payload, or the stray
    // byte of a malformed one.
    *p = 0;
    // One leftover byte cannot hold an id and a length. A 5-byte payload whose first element takes
    // 4 leaves len at 1 and fails; a payload that ends on an element boundary leaves 0.
    if (len == 1) {
        iax_error("Invalid information element contents, strange boundary\n");
        return -1;
    }
    return 0;
}

// Nothing is written until every check has passed, and length moves last, so a failed add leaves
// the buffer as it was and earlier elements can still be sent.
int iax_ie_add(iax_ie_buffer* buf, int ie, const void* data, int datalen) {
    int used = buf->length;
    // A length outside the buffer counts as no space at all, so even an empty element, which needs
    // 2 bytes, is refused instead of being written out of bounds.
    int space = (used >= 0 && used <= IAX_IE_BUFFER_SIZE) ? IAX_IE_BUFFER_SIZE - used : 0;
    if (datalen > 0 && !data) {
        iax_error("Information element '%s' (%d) has no data\n", iax_ie_name(ie), ie);
        return -1;
    }
    if (datalen < 0 || datalen > 255) {
        // The length byte would wrap and the peer would misread every
        // element after this one.
        iax_error("Information element '%s' (%d) too long: %d bytes\n", iax_ie_name(ie), ie, datalen);
        return -1;
    }
    // The 2 covers the id and length bytes. At 1022 used bytes an empty element still fits
    // exactly; one byte of data is refused.
    if (datalen + 2 > space) {
        iax_error("Out of space for ie '%s' (%d), need %d have %d\n", iax_ie_name(ie), ie,
                  datalen + 2, space);
        return -1;
    }
    buf->data[used] = static_cast<unsigned char>(ie);
    buf->data[used + 1] = static_cast<unsigned char>(datalen);
    if (datalen > 0) memcpy(buf->data + used + 2, data, static_cast<size_t>(datalen));
    buf->length = used + 2 + datalen;
    return 0;
}

int iax_ie_add_int(iax_ie_buffer* buf, int ie, uint32_t value) {
    unsigned char v[4];
    iax_put_be32(v, value);
    return iax_ie_add(buf, ie, v, 4);
}

int iax_ie_add_short(iax_ie_buffer* buf, int ie, uint16_t value) {
    unsigned char v[2];
    iax_put_be16(v, value);
    return iax_ie_add(buf, ie, v, 2);
}

// Sends the characters without their NUL, since the length byte marks the end. A null text becomes
// an empty element.
int iax_ie_add_string(iax_ie_buffer* buf, int ie, const char* text) {
    if (!text) text = "";
    size_t n = strlen(text);
    // The clamp keeps the conversion to int from wrapping a huge length into a small valid one. It
    // does not shorten the text: anything over 255 is passed on too long and refused by
    // iax_ie_add.
    return iax_ie_add(buf, ie, text, n > 65535 ? 65535 : static_cast<int>(n));
}

// Reads the payload without changing it and does not consult the log mask; iax_frame_dump does
// that before calling here.
void iax_ie_dump(const unsigned char* data, int len) {
    if (!data || len < 2) return;
    // Shared by all renderers and overwritten for each row. Ordinary values fit easily, but a
    // nested provisioning list can exceed it: after the newline, 26 lines of 38 characters fit and
    // the next is cut.
    char value[1024];
    while (len > 2) {
        int ie = data[0];
        int ielen = data[1];
        if (ielen + 2 > len) {
            iax_output("Total IE length of %d bytes exceeds remaining frame length of %d bytes\n",
                       ielen + 2, len);
            return;
        }
        bool found = false;
        // Does not stop at the first match, so an id with two rows, such as IAX_IE_CODEC_PREFS, is
        // printed twice.
        for (const iax_ie_row& row : iax_ie_table) {
            if (row.ie != ie) continue;
            found = true;
            if (row.render)
                row.render(value, sizeof value, data + 2, ielen);
            else if (ielen)
                snprintf(value, sizeof value, "%d bytes", ielen);
            else
                snprintf(value, sizeof value, "%s", "Present");
            // Names are padded or cut to 15 columns to line up the colons: CALLING TRANSITNET
            // appears as CALLING TRANSIT.
            iax_output("   %-15.15s : %s\n", row.name, value);
        }
        if (!found) iax_output("   Unknown IE %03d  : Present\n", ie);
        len -= ielen + 2;
        data += ielen + 2;
    }
    iax_output("\n");
}

namespace {

// Indexed by frame type, so entries must stay in the order of the IAX_FRAME_ values. It ends at
// IMAGE (8); an HTML frame (9) prints as "(9?)".
const char* const kTypeNames[] = {"(0?)", "DTMF   ", "VOICE  ", "VIDEO  ", "CONTROL",
                                  "NULL   ", "IAX    ", "TEXT   ", "IMAGE  "};

// Indexed by command subclass, from 0 up to IAX_COMMAND_FWDATA at 37. A new command needs its name
// at the matching position.
const char* const kIaxNames[] = {
    "(0?)",    "NEW    ", "PING   ", "PONG   ", "ACK    ", "HANGUP ", "REJECT ", "ACCEPT ",
    "AUTHREQ", "AUTHREP", "INVAL  ", "LAGRQ  ", "LAGRP  ", "REGREQ ", "REGAUTH", "REGACK ",
    "REGREJ ", "REGREL ", "VNAK   ", "DPREQ  ", "DPREP  ", "DIAL   ", "TXREQ  ", "TXCNT  ",
    "TXACC  ", "TXREADY", "TXREL  ", "TXREJ  ", "QUELCH ", "UNQULCH", "POKE",    "PAGE",
    "MWI",     "UNSUPPORTED", "TRANSFER", "PROVISION", "FWDOWNLD", "FWDATA"};

// Covers control subclasses 0 to 7; IAX_CONTROL_CONGESTION (8) falls through to the numeric form.
const char* const kControlNames[] = {"(0?)",    "HANGUP ", "RING   ", "RINGING",
                                     "ANSWER ", "BUSY   ", "TKOFFHK ", "OFFHOOK"};

}  // namespace

void iax_frame_dump(const iax_dump_sent* sent, const unsigned char* received, int rx,
                    const struct sockaddr_in* peer, int datalen) {
    // Tested first, so with the level off a frame costs no decoding or formatting.
    if (!(static_cast<unsigned>(voip_log_mask_get()) & VOIP_LOG_IAX)) return;
    // rx selects which pointer is used, and a missing one ends the dump quietly. Past this point a
    // transmitted frame is known to have a non-null sent, which the retry count relies on.
    const unsigned char* fh = rx ? received : (sent ? sent->header : nullptr);
    if (!fh) return;
    iax_full_header h;
    // The length passed is a constant, not a measurement: the caller must supply at least 12
    // readable bytes. Only a clear F bit can make the read fail here.
    if (iax_full_header_read(fh, IAX_FULL_HEADER_LEN, &h) != 0) return;  // mini frames are not dumped

    char retries[16];
    // A received frame can show only whether its R bit is set, while a sent one shows the
    // retransmissions left. Both are at least three characters wide, hence the space in " No".
    if (rx)
        snprintf(retries, sizeof retries, "%s", h.retransmission ? "Yes" : " No");
    else
        snprintf(retries, sizeof retries, "%03d", sent->retries);

    char type[16];
    // The type comes from the wire and can be anything up to 255, so it is checked against the
    // array size before indexing. The subclass lookups below do the same.
    if (h.type < sizeof kTypeNames / sizeof kTypeNames[0])
        snprintf(type, sizeof type, "%s", kTypeNames[h.type]);
    else
        snprintf(type, sizeof type, "(%d?)", h.type);

    char subclass[32];
    if (h.type == IAX_FRAME_DTMF) {
        // For DTMF the subclass byte is the digit's character code, so it prints as a character.
        snprintf(subclass, sizeof subclass, "%c", h.csub);
    } else if (h.type == IAX_FRAME_IAX) {
        if (h.csub < sizeof kIaxNames / sizeof kIaxNames[0])
            snprintf(subclass, sizeof subclass, "%s", kIaxNames[h.csub]);
        else
            snprintf(subclass, sizeof subclass, "(%d?)", h.csub);
    } else if (h.type == IAX_FRAME_CONTROL) {
        if (h.csub < sizeof kControlNames / sizeof kControlNames[0])
            snprintf(subclass, sizeof subclass, "%s", kControlNames[h.csub]);
        else
            snprintf(subclass, sizeof subclass, "(%d?)", h.csub);
    } else {
        // The byte is shown in its compressed form. Voice in IAX_FORMAT_ULAW prints 4, but
        // IAX_FORMAT_G729A (256, bit 8) travels as 0x88 and prints 136.
        snprintf(subclass, sizeof subclass, "%d", h.csub);
    }

    iax_output("%s-Frame Retry[%s] -- OSeqno: %3.3d ISeqno: %3.3d Type: %s Subclass: %s\n",
               rx ? "Rx" : "Tx", retries, h.oseqno, h.iseqno, type, subclass);

    // Placeholder address, printed with port 0 when no peer is given.
    char addr[INET_ADDRSTRLEN] = "0.0.0.0";
    int port = 0;
    if (peer) {
        inet_ntop(AF_INET, &peer->sin_addr, addr, sizeof addr);
        port = ntohs(peer->sin_port);
    }
    iax_output("   Timestamp: %05lums  SCall: %5.5d  DCall: %5.5d [%s:%d]\n",
               static_cast<unsigned long>(h.ts), h.scallno, h.dcallno, addr, port);

    // Only IAX frames carry information elements; other payloads are not dumped. The payload must
    // directly follow the header in memory, with datalen counting just the bytes after it.
    if (h.type == IAX_FRAME_IAX && datalen > 0) iax_ie_dump(fh + IAX_FULL_HEADER_LEN, datalen);
}
