// IAX2 information elements: ids, the element table, the in-place parser,
// the builder and the level-256 frame and element dump.
#pragma once

#include <cstdint>

struct sockaddr_in;

// Element ids.
enum {
    IAX_IE_CALLED_NUMBER = 1,
    IAX_IE_CALLING_NUMBER = 2,
    IAX_IE_CALLING_ANI = 3,
    IAX_IE_CALLING_NAME = 4,
    IAX_IE_CALLED_CONTEXT = 5,
    IAX_IE_USERNAME = 6,
    IAX_IE_PASSWORD = 7,
    IAX_IE_CAPABILITY = 8,
    IAX_IE_FORMAT = 9,
    IAX_IE_LANGUAGE = 10,
    IAX_IE_VERSION = 11,
    IAX_IE_ADSICPE = 12,
    IAX_IE_DNID = 13,
    IAX_IE_AUTHMETHODS = 14,
    IAX_IE_CHALLENGE = 15,
    IAX_IE_MD5_RESULT = 16,
    IAX_IE_RSA_RESULT = 17,
    IAX_IE_APPARENT_ADDR = 18,
    IAX_IE_REFRESH = 19,
    IAX_IE_DPSTATUS = 20,
    IAX_IE_CALLNO = 21,
    IAX_IE_CAUSE = 22,
    IAX_IE_IAX_UNKNOWN = 23,
    IAX_IE_MSGCOUNT = 24,
    IAX_IE_AUTOANSWER = 25,
    IAX_IE_MUSICONHOLD = 26,
    IAX_IE_TRANSFERID = 27,
    IAX_IE_RDNIS = 28,
    IAX_IE_PROVISIONING = 29,
    IAX_IE_AESPROVISIONING = 30,
    IAX_IE_DATETIME = 31,
    IAX_IE_DEVICETYPE = 32,
    IAX_IE_SERVICEIDENT = 33,
    IAX_IE_FIRMWAREVER = 34,
    IAX_IE_FWBLOCKDESC = 35,
    IAX_IE_FWBLOCKDATA = 36,
    IAX_IE_PROVVER = 37,
    IAX_IE_CALLINGPRES = 38,
    IAX_IE_CALLINGTON = 39,
    IAX_IE_CALLINGTNS = 40,
    IAX_IE_SAMPLINGRATE = 41,
    IAX_IE_CAUSECODE = 42,
    IAX_IE_CODEC_PREFS = 45,
    IAX_IE_RR_JITTER = 46,
    IAX_IE_RR_LOSS = 47,
    IAX_IE_RR_PKTS = 48,
    IAX_IE_RR_DELAY = 49,
    IAX_IE_RR_DROPPED = 50,
    IAX_IE_RR_OOO = 51,
};

// AUTHMETHODS bits.
enum {
    IAX_AUTH_PLAINTEXT = 1,
    IAX_AUTH_MD5 = 2,
    IAX_AUTH_RSA = 4,
};

// SAMPLINGRATE bits.
enum {
    IAX_RATE_8KHZ = 1 << 0,
    IAX_RATE_11KHZ = 1 << 1,
    IAX_RATE_16KHZ = 1 << 2,
    IAX_RATE_22KHZ = 1 << 3,
    IAX_RATE_44KHZ = 1 << 4,
    IAX_RATE_48KHZ = 1 << 5,
};

enum {
    IAX_IE_TABLE_ROWS = 48,
    IAX_IE_BUFFER_SIZE = 1024,
    IAX_APPARENT_ADDR_LEN = 16,
};

// Renders an element's value into output (at most maxlen bytes with the NUL).
typedef void (*iax_ie_render)(char* output, int maxlen, const unsigned char* value, int length);

struct iax_ie_row {
    int ie;
    const char* name;
    iax_ie_render render;  // null: "%d bytes" or "Present"
};

// The element table, in dump order (CODEC_PREFS stands in it twice).
extern const iax_ie_row iax_ie_table[IAX_IE_TABLE_ROWS];

// The parser's output. Text pointers point into the parsed payload and are
// NUL-terminated there; absent texts are null, absent numbers 0 unless noted.
struct iax_ie_values {
    char* called_number;
    char* calling_number;
    char* calling_ani;
    char* calling_name;
    int calling_ton;   // -1 when absent
    int calling_tns;   // -1 when absent
    int calling_pres;  // -1 when absent
    char* called_context;
    char* username;
    char* password;
    unsigned int capability;
    unsigned int format;
    char* codec_prefs;
    char* language;
    int version;
    int adsicpe;
    char* dnid;
    char* rdnis;
    int authmethods;
    char* challenge;
    char* md5_result;
    char* rsa_result;
    const unsigned char* apparent_addr;  // exactly 16 bytes when set
    unsigned short refresh;
    unsigned short dpstatus;
    unsigned short callno;
    char* cause;
    unsigned char causecode;
    unsigned char iax_unknown;
    int msgcount;  // -1 when absent
    int autoanswer;
    int musiconhold;
    unsigned int transferid;
    unsigned int datetime;
    char* devicetype;
    char* serviceident;
    int firmwarever;  // -1 when absent
    unsigned int fwdesc;
    unsigned char* fwdata;
    unsigned char fwdatalen;
    unsigned int provver;
    int samprate;  // 1 (8 kHz) when absent
    int provverpres;
    unsigned int rr_jitter;
    unsigned int rr_loss;
    unsigned int rr_pkts;
    unsigned short rr_delay;
    unsigned int rr_dropped;
    unsigned int rr_ooo;
};

// The builder: zero it before use; `length` is the payload length to send.
struct iax_ie_buffer {
    unsigned char data[IAX_IE_BUFFER_SIZE];
    int length;
};

// Parses an IAX frame's payload in place: 0, or -1 when the elements are
// malformed. Texts are terminated where they stand, so data[length] must be
// one writable spare byte (every received frame is stored with one).
int iax_ie_parse(iax_ie_values* out, unsigned char* data, int length);

// Append one element: 0, or -1 (with an error line) when it does not fit or
// its data is longer than 255 bytes.
int iax_ie_add(iax_ie_buffer* buf, int ie, const void* data, int length);
int iax_ie_add_int(iax_ie_buffer* buf, int ie, uint32_t value);
int iax_ie_add_short(iax_ie_buffer* buf, int ie, uint16_t value);
int iax_ie_add_string(iax_ie_buffer* buf, int ie, const char* text);

// First matching name of the table, or "Unknown IE".
const char* iax_ie_name(int ie);

// A sent frame as the dump needs it: the 12-byte header followed by the
// payload, and the retransmissions left.
struct iax_dump_sent {
    const unsigned char* header;
    int retries;
};

enum {
    IAX_DUMP_TX = 0,
    IAX_DUMP_RX = 1,
};

// Dumps one full frame through the output hook when the engine log mask has
// level 256. Give `sent` for a frame going out or `received` (the 12-byte
// header followed by the payload) for one that came in; `datalen` is the
// payload length after the header; `peer` the far end.
void iax_frame_dump(const iax_dump_sent* sent, const unsigned char* received, int rx,
                    const struct sockaddr_in* peer, int datalen);

// The element dump of one payload (part of the frame dump).
void iax_ie_dump(const unsigned char* data, int length);
