/*
 * Packs and unpacks IAX2 full and mini frame headers, with big-endian multi-byte fields, and
 * squeezes a subclass number into one byte and back. IAX_FLAG_FULL in the first word tells the two
 * header kinds apart, so each reader rejects the other kind with -1. The writers check no length:
 * out must have room for the whole header.
 */
#include "engine/iax2/iax_frame.h"

#include "engine/client/voip_log.h"

void iax_full_header_write(unsigned char* out, const iax_full_header* h) {
    iax_put_be16(out, static_cast<uint16_t>(IAX_FLAG_FULL | (h->scallno & IAX_CALLNO_MASK)));
    iax_put_be16(out + 2, static_cast<uint16_t>((h->retransmission ? IAX_FLAG_RETRANS : 0) |
                                                (h->dcallno & IAX_CALLNO_MASK)));
    iax_put_be32(out + 4, h->ts);
    out[8] = h->oseqno;
    out[9] = h->iseqno;
    out[10] = h->type;
    out[11] = h->csub;
}

int iax_full_header_read(const unsigned char* data, int length, iax_full_header* out) {
    if (!data || length < IAX_FULL_HEADER_LEN) return -1;
    uint16_t w0 = iax_get_be16(data);
    if (!(w0 & IAX_FLAG_FULL)) return -1;
    uint16_t w1 = iax_get_be16(data + 2);
    out->scallno = w0 & IAX_CALLNO_MASK;
    out->dcallno = w1 & IAX_CALLNO_MASK;
    out->retransmission = (w1 & IAX_FLAG_RETRANS) != 0;
    out->ts = iax_get_be32(data + 4);
    out->oseqno = data[8];
    out->iseqno = data[9];
    out->type = data[10];
    out->csub = data[11];
    return 0;
}

void iax_mini_header_write(unsigned char* out, const iax_mini_header* h) {
    iax_put_be16(out, h->callno & IAX_CALLNO_MASK);
    iax_put_be16(out + 2, h->ts);
}

int iax_mini_header_read(const unsigned char* data, int length, iax_mini_header* out) {
    if (!data || length < IAX_MINI_HEADER_LEN) return -1;
    uint16_t w0 = iax_get_be16(data);
    if (w0 & IAX_FLAG_FULL) return -1;
    // The full flag is known to be clear here, so the word is the call number itself.
    out->callno = w0;
    out->ts = iax_get_be16(data + 2);
    return 0;
}

// Values below 128 go as they are, and a larger power of two goes as 0x80 plus its exponent: 256
// becomes 0x88, and iax_uncompress_subclass shifts 1 by 8 to get it back. Others, such as 129 or
// -1, are logged and returned as 0, the same byte as subclass 0.
unsigned char iax_compress_subclass(int subclass) {
    if (subclass >= 0 && subclass < 128) return static_cast<unsigned char>(subclass);
    if (subclass > 0) {
        uint32_t v = static_cast<uint32_t>(subclass);
        if ((v & (v - 1)) == 0) {
            unsigned bit = 0;
            while (!(v & 1u)) {
                v >>= 1;
                ++bit;
            }
            if (bit >= 7 && bit <= 30) return static_cast<unsigned char>(0x80u | bit);
        }
    }
    voip_log(VOIP_LOG_DEBUG, "IAXENGINE: Can't compress subclass %d\n\n", subclass);
    return 0;
}

uint32_t iax_uncompress_subclass(unsigned char csub) {
    // Has to be caught first, or the next line would read 0xFF as bit 31.
    if (csub == 0xFFu) return IAX_SUBCLASS_NONE;
    if (csub & 0x80u) return 1u << (csub & 0x1Fu);
    return csub;
}
