/*
 * Moves bytes between one writer and one reader without a lock. Each side advances only its own
 * index, and the difference of the two is the fill level. The indices are never reduced to the
 * buffer size, so an empty ring (difference 0) and a full one (difference size) stay distinct.
 * voip_ring_init must succeed before data is moved, and neither it nor voip_ring_free may run
 * while the other side is active.
 */
#include "engine/audio/voip_ring.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

int voip_ring_init(voip_ring* ring, size_t size) {
    // Masking works only for powers of two: 12 & 11 is 8, so 12 is refused.
    if (size == 0 || (size & (size - 1)) != 0) return -1;
    // Releases an earlier buffer, so a ring can be initialised again.
    voip_ring_free(ring);
    ring->data = static_cast<unsigned char*>(std::malloc(size));
    if (!ring->data) return -1;
    ring->size = size;
    ring->mask = size - 1;
    ring->write_index.store(0, std::memory_order_relaxed);
    ring->read_index.store(0, std::memory_order_relaxed);
    return 0;
}

void voip_ring_free(voip_ring* ring) {
    std::free(ring->data);
    ring->data = nullptr;
    ring->size = 0;
    ring->mask = 0;
    ring->write_index.store(0, std::memory_order_relaxed);
    ring->read_index.store(0, std::memory_order_relaxed);
}

size_t voip_ring_readable(const voip_ring* ring) {
    // Unsigned subtraction stays right even after an index wraps around.
    return ring->write_index.load(std::memory_order_acquire) -
           ring->read_index.load(std::memory_order_acquire);
}

size_t voip_ring_writable(const voip_ring* ring) { return ring->size - voip_ring_readable(ring); }

size_t voip_ring_write(voip_ring* ring, const void* data, size_t bytes) {
    const size_t w = ring->write_index.load(std::memory_order_relaxed);
    const size_t r = ring->read_index.load(std::memory_order_acquire);
    bytes = std::min(bytes, ring->size - (w - r));
    if (bytes == 0) return 0;
    const size_t at = w & ring->mask;
    // With size 8, position 6 and 5 bytes, 2 go to the end and 3 to the start.
    const size_t first = std::min(bytes, ring->size - at);
    const unsigned char* src = static_cast<const unsigned char*>(data);
    std::memcpy(ring->data + at, src, first);
    std::memcpy(ring->data, src + first, bytes - first);
    // Stored after the copy with release order, so a reader that sees the new index also sees the
    // bytes.
    ring->write_index.store(w + bytes, std::memory_order_release);
    return bytes;
}

size_t voip_ring_read(voip_ring* ring, void* data, size_t bytes) {
    const size_t r = ring->read_index.load(std::memory_order_relaxed);
    const size_t w = ring->write_index.load(std::memory_order_acquire);
    bytes = std::min(bytes, w - r);
    if (bytes == 0) return 0;
    const size_t at = r & ring->mask;
    const size_t first = std::min(bytes, ring->size - at);
    unsigned char* dst = static_cast<unsigned char*>(data);
    std::memcpy(dst, ring->data + at, first);
    std::memcpy(dst + first, ring->data, bytes - first);
    // Only now may the writer reuse this space.
    ring->read_index.store(r + bytes, std::memory_order_release);
    return bytes;
}

size_t voip_ring_discard(voip_ring* ring, size_t bytes) {
    const size_t r = ring->read_index.load(std::memory_order_relaxed);
    const size_t w = ring->write_index.load(std::memory_order_acquire);
    bytes = std::min(bytes, w - r);
    ring->read_index.store(r + bytes, std::memory_order_release);
    return bytes;
}

void voip_ring_flush(voip_ring* ring) {
    ring->read_index.store(ring->write_index.load(std::memory_order_acquire),
                           std::memory_order_release);
}
