// IAX2 datagram layout: the 12-byte full frame header, the 4-byte mini frame
// header, frame types, subclasses and media format bits. All multi-byte
// numbers on the wire are big-endian.
#pragma once

#include <cstdint>

enum {
    IAX_FULL_HEADER_LEN = 12,
    IAX_MINI_HEADER_LEN = 4,
};

// Top bit of bytes 0-1 (full frame) and of bytes 2-3 (retransmission).
enum : uint16_t {
    IAX_FLAG_FULL = 0x8000,
    IAX_FLAG_RETRANS = 0x8000,
    IAX_CALLNO_MASK = 0x7FFF,
};

// Frame types (byte 10 of a full frame).
enum {
    IAX_FRAME_DTMF = 1,
    IAX_FRAME_VOICE = 2,
    IAX_FRAME_VIDEO = 3,
    IAX_FRAME_CONTROL = 4,
    IAX_FRAME_NULL = 5,
    IAX_FRAME_IAX = 6,
    IAX_FRAME_TEXT = 7,
    IAX_FRAME_IMAGE = 8,
    IAX_FRAME_HTML = 9,
    IAX_FRAME_CNG = 10,
};

// CONTROL subclasses.
enum {
    IAX_CONTROL_HANGUP = 1,
    IAX_CONTROL_RING = 2,
    IAX_CONTROL_RINGING = 3,
    IAX_CONTROL_ANSWER = 4,
    IAX_CONTROL_BUSY = 5,
    IAX_CONTROL_TAKEOFFHOOK = 6,
    IAX_CONTROL_OFFHOOK = 7,
    IAX_CONTROL_CONGESTION = 8,
};

// IAX command subclasses.
enum {
    IAX_COMMAND_NEW = 1,
    IAX_COMMAND_PING = 2,
    IAX_COMMAND_PONG = 3,
    IAX_COMMAND_ACK = 4,
    IAX_COMMAND_HANGUP = 5,
    IAX_COMMAND_REJECT = 6,
    IAX_COMMAND_ACCEPT = 7,
    IAX_COMMAND_AUTHREQ = 8,
    IAX_COMMAND_AUTHREP = 9,
    IAX_COMMAND_INVAL = 10,
    IAX_COMMAND_LAGRQ = 11,
    IAX_COMMAND_LAGRP = 12,
    IAX_COMMAND_REGREQ = 13,
    IAX_COMMAND_REGAUTH = 14,
    IAX_COMMAND_REGACK = 15,
    IAX_COMMAND_REGREJ = 16,
    IAX_COMMAND_REGREL = 17,
    IAX_COMMAND_VNAK = 18,
    IAX_COMMAND_DPREQ = 19,
    IAX_COMMAND_DPREP = 20,
    IAX_COMMAND_DIAL = 21,
    IAX_COMMAND_TXREQ = 22,
    IAX_COMMAND_TXCNT = 23,
    IAX_COMMAND_TXACC = 24,
    IAX_COMMAND_TXREADY = 25,
    IAX_COMMAND_TXREL = 26,
    IAX_COMMAND_TXREJ = 27,
    IAX_COMMAND_QUELCH = 28,
    IAX_COMMAND_UNQUELCH = 29,
    IAX_COMMAND_POKE = 30,
    IAX_COMMAND_PAGE = 31,
    IAX_COMMAND_MWI = 32,
    IAX_COMMAND_UNSUPPORTED = 33,
    IAX_COMMAND_TRANSFER = 34,
    IAX_COMMAND_PROVISION = 35,
    IAX_COMMAND_FWDOWNL = 36,
    IAX_COMMAND_FWDATA = 37,
};

// HTML subclasses.
enum {
    IAX_HTML_URL = 1,
    IAX_HTML_LDCOMPLETE = 16,
    IAX_HTML_LINKURL = 18,
    IAX_HTML_UNLINK = 19,
    IAX_HTML_LINKREJECT = 20,
};

// Media format bits (FORMAT, CAPABILITY, voice subclass).
enum {
    IAX_FORMAT_G723_1 = 1,
    IAX_FORMAT_GSM = 2,
    IAX_FORMAT_ULAW = 4,
    IAX_FORMAT_ALAW = 8,
    IAX_FORMAT_G726 = 16,
    IAX_FORMAT_ADPCM = 32,
    IAX_FORMAT_SLINEAR = 64,
    IAX_FORMAT_LPC10 = 128,
    IAX_FORMAT_G729A = 256,
    IAX_FORMAT_SPEEX = 512,
    IAX_FORMAT_ILBC = 1024,
};

// Big-endian access. Unsigned arithmetic throughout: no signed shifts.
inline uint16_t iax_get_be16(const unsigned char* p) {
    return static_cast<uint16_t>((static_cast<unsigned>(p[0]) << 8) | p[1]);
}
inline uint32_t iax_get_be32(const unsigned char* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}
inline void iax_put_be16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
inline void iax_put_be32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

// A full frame header in host order. Call numbers are the 15-bit values;
// the F bit is implied, the R bit is `retransmission`.
struct iax_full_header {
    uint16_t scallno;
    uint16_t dcallno;
    bool retransmission;
    uint32_t ts;
    uint8_t oseqno;
    uint8_t iseqno;
    uint8_t type;
    uint8_t csub;  // subclass as it travels (compressed)
};

// A mini frame header in host order.
struct iax_mini_header {
    uint16_t callno;  // 15 bits
    uint16_t ts;      // low 16 bits of the timestamp
};

// Writes the 12 header bytes (F bit set) at out.
void iax_full_header_write(unsigned char* out, const iax_full_header* h);
// Reads a full frame header: 0, or -1 when fewer than 12 bytes are given or
// the F bit is clear.
int iax_full_header_read(const unsigned char* data, int length, iax_full_header* out);

// Writes the 4 header bytes (F bit clear) at out.
void iax_mini_header_write(unsigned char* out, const iax_mini_header* h);
// Reads a mini frame header: 0, or -1 when fewer than 4 bytes are given or
// the F bit is set.
int iax_mini_header_read(const unsigned char* data, int length, iax_mini_header* out);

// Subclass as it travels: below 128 as it is, a single bit 7..30 as
// 0x80 | its index; anything else is logged (level 32) and sent as 0.
unsigned char iax_compress_subclass(int subclass);
// The reverse: a byte with bit 7 set stands for 1 << (its low 5 bits).
// Unsigned, since 0x9F stands for bit 31. 0xFF is no power of two but the
// sender's "no subclass" (-1): IAX_SUBCLASS_NONE.
enum : uint32_t { IAX_SUBCLASS_NONE = 0xFFFFFFFFu };
uint32_t iax_uncompress_subclass(unsigned char csub);
