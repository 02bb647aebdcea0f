// Lock-free byte ring for one writer thread and one reader thread.
//
// The size is a power of two; the two indices run freely and are masked on
// use, so "readable" is write - read and the ring can be filled completely.
// Writer-side calls: write, writable. Reader-side calls: read, discard,
// flush, readable. When both sides of a ring are touched from one thread
// under a common lock (as the audio driver does), any mix is fine.
#pragma once

#include <atomic>
#include <cstddef>

struct voip_ring {
    unsigned char* data = nullptr;
    size_t size = 0;  // power of two
    size_t mask = 0;
    std::atomic<size_t> write_index{0};
    std::atomic<size_t> read_index{0};
};

// Allocates size bytes. Returns 0, or -1 when size is not a power of two or
// allocation fails.
int voip_ring_init(voip_ring* ring, size_t size);
void voip_ring_free(voip_ring* ring);

size_t voip_ring_readable(const voip_ring* ring);
size_t voip_ring_writable(const voip_ring* ring);

// Copies as much as fits (write) or is there (read); returns the byte count.
size_t voip_ring_write(voip_ring* ring, const void* data, size_t bytes);
size_t voip_ring_read(voip_ring* ring, void* data, size_t bytes);

// Drops up to bytes from the read side; returns the count dropped.
size_t voip_ring_discard(voip_ring* ring, size_t bytes);

// Empties the ring from the reader's side.
void voip_ring_flush(voip_ring* ring);
