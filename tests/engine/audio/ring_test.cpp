// The single-reader/single-writer byte ring: wrap-around, partial transfers,
// and one writer plus one reader on two threads.
#include "engine/audio/voip_ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace {

TEST(VoipRing, RefusesSizesThatAreNotPowersOfTwo) {
    for (size_t size : {0u, 3u, 100u, 16385u}) {
        voip_ring r;
        EXPECT_EQ(voip_ring_init(&r, size), -1) << size;
        voip_ring_free(&r);
    }
    voip_ring r;
    ASSERT_EQ(voip_ring_init(&r, 16), 0);
    EXPECT_EQ(voip_ring_writable(&r), 16u);
    EXPECT_EQ(voip_ring_readable(&r), 0u);
    voip_ring_free(&r);
}

TEST(VoipRing, PartialTransfersWrapAndKeepOrder) {
    voip_ring r;
    ASSERT_EQ(voip_ring_init(&r, 8), 0);
    const unsigned char a[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(voip_ring_write(&r, a, 6), 6u);
    unsigned char out[8] = {};
    EXPECT_EQ(voip_ring_read(&r, out, 4), 4u);  // read 1..4, 5 6 left
    // Only 6 bytes of room: the write is cut and wraps round the end.
    const unsigned char b[8] = {7, 8, 9, 10, 11, 12, 13, 14};
    EXPECT_EQ(voip_ring_write(&r, b, 8), 6u);
    EXPECT_EQ(voip_ring_writable(&r), 0u);
    EXPECT_EQ(voip_ring_write(&r, b, 1), 0u);
    EXPECT_EQ(voip_ring_read(&r, out, 8), 8u);
    const unsigned char want[8] = {5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(std::vector<unsigned char>(out, out + 8), std::vector<unsigned char>(want, want + 8));
    EXPECT_EQ(voip_ring_read(&r, out, 1), 0u);

    // Discard drops from the read side, never more than is there.
    voip_ring_write(&r, a, 5);
    EXPECT_EQ(voip_ring_discard(&r, 2), 2u);
    EXPECT_EQ(voip_ring_read(&r, out, 1), 1u);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(voip_ring_discard(&r, 10), 2u);
    voip_ring_write(&r, a, 3);
    voip_ring_flush(&r);
    EXPECT_EQ(voip_ring_readable(&r), 0u);
    EXPECT_EQ(voip_ring_writable(&r), 8u);
    voip_ring_free(&r);
}

// A seeded byte sequence written in random chunks by one thread and read in
// random chunks by another arrives whole and in order.
TEST(VoipRing, OneWriterOneReaderOnTwoThreads) {
    constexpr size_t kTotal = 4 << 20;
    voip_ring r;
    ASSERT_EQ(voip_ring_init(&r, 4096), 0);
    auto byte_at = [](size_t i) { return static_cast<unsigned char>((i * 2654435761u) >> 13); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

    std::thread writer([&] {
        std::mt19937 rng(1234);
        std::vector<unsigned char> buf(1500);
        size_t sent = 0;
        while (sent < kTotal && std::chrono::steady_clock::now() < deadline) {
            const size_t want = std::min<size_t>(1 + rng() % buf.size(), kTotal - sent);
            for (size_t i = 0; i < want; ++i) buf[i] = byte_at(sent + i);
            const size_t n = voip_ring_write(&r, buf.data(), want);
            sent += n;
            if (n == 0) std::this_thread::yield();
        }
    });
    std::mt19937 rng(99);
    std::vector<unsigned char> buf(1700);
    size_t got = 0, mismatches = 0;
    while (got < kTotal && std::chrono::steady_clock::now() < deadline) {
        const size_t n = voip_ring_read(&r, buf.data(), 1 + rng() % buf.size());
        for (size_t i = 0; i < n; ++i)
            if (buf[i] != byte_at(got + i)) ++mismatches;
        got += n;
        if (n == 0) std::this_thread::yield();
    }
    writer.join();
    EXPECT_EQ(got, kTotal);
    EXPECT_EQ(mismatches, 0u);
    voip_ring_free(&r);
}

}  // namespace
