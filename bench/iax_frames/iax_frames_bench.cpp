/*
 * Times the IAX2 frame code and the jitter buffer with Google Benchmark, without sockets or real
 * audio. BuildNew supplies the same NEW frame to the build, parse and dump benchmarks, so their
 * figures refer to one message. The jitter buffer benchmarks run on a simulated clock that moves
 * 20 per frame, matching the timestamps they feed in. Output function, log mask and clock are set
 * outside any single object, so the benchmarks that change them set them again before returning.
 */
#include "engine/client/sjb.h"
#include "engine/client/voip_log.h"
#include "engine/iax2/iax_frame.h"
#include "engine/iax2/iax_ie.h"
#include "engine/iax2/iax_output.h"

#include <benchmark/benchmark.h>
#include <netinet/in.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

size_t gSink;
// Takes the dumped text without doing any I/O, which keeps terminal or file speed out of the dump
// timing.
void Sink(const char* line) { gSink += strlen(line); }

// A NEW as the engine sends it: header plus nine elements.
int BuildNew(unsigned char* out, uint32_t ts) {
    // The elements are collected first because the result depends on their total length. In IAX2
    // each one is a type byte, a length byte and its data, so "alice" takes 7 bytes and the nine
    // together 85; with the 12-byte full header the frame is 97 bytes.
    iax_ie_buffer b;
    b.length = 0;
    iax_ie_add_short(&b, IAX_IE_VERSION, 2);
    iax_ie_add_int(&b, IAX_IE_FORMAT, IAX_FORMAT_SPEEX);
    iax_ie_add_int(&b, IAX_IE_CAPABILITY, IAX_FORMAT_SPEEX);
    iax_ie_add_string(&b, IAX_IE_USERNAME, "alice");
    iax_ie_add_string(&b, IAX_IE_CALLING_NUMBER, "000000");
    iax_ie_add_string(&b, IAX_IE_CALLING_NAME, "Not Available");
    iax_ie_add_string(&b, IAX_IE_CALLED_NUMBER, "0049301234567");
    iax_ie_add_string(&b, IAX_IE_DNID, "0049301234567");
    iax_ie_add_string(&b, IAX_IE_CALLED_CONTEXT, "default");
    iax_full_header h{1234, 0, false, ts, 0, 0, IAX_FRAME_IAX, iax_compress_subclass(IAX_COMMAND_NEW)};
    iax_full_header_write(out, &h);
    memcpy(out + IAX_FULL_HEADER_LEN, b.data, static_cast<size_t>(b.length));
    return IAX_FULL_HEADER_LEN + b.length;
}

void BM_BuildNew(benchmark::State& state) {
    unsigned char out[IAX_FULL_HEADER_LEN + IAX_IE_BUFFER_SIZE];
    uint32_t ts = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(BuildNew(out, ++ts));
        // Makes the compiler treat the bytes in out as observed, so the writes are not dropped as
        // dead stores.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BuildNew);

void BM_BuildVoiceFull(benchmark::State& state) {
    unsigned char out[IAX_FULL_HEADER_LEN + 64];
    unsigned char speex[38] = {0};
    uint32_t ts = 0;
    for (auto _ : state) {
        // ts advances inside the initializer, so the first header carries 20 and each later one 20
        // more.
        iax_full_header h{1234, 77, false, ts += 20, 5, 6, IAX_FRAME_VOICE,
                          iax_compress_subclass(IAX_FORMAT_SPEEX)};
        iax_full_header_write(out, &h);
        memcpy(out + IAX_FULL_HEADER_LEN, speex, sizeof speex);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BuildVoiceFull);

void BM_ParseNew(benchmark::State& state) {
    unsigned char frame[IAX_FULL_HEADER_LEN + IAX_IE_BUFFER_SIZE + 1];
    int len = BuildNew(frame, 1);
    std::vector<unsigned char> work(static_cast<size_t>(len) + 1);
    iax_ie_values v;
    for (auto _ : state) {
        // The copy restores the frame before every pass and is therefore part of the measured
        // time.
        memcpy(work.data(), frame, static_cast<size_t>(len));  // parsing works in place
        iax_full_header h;
        iax_full_header_read(work.data(), len, &h);
        benchmark::DoNotOptimize(
            iax_ie_parse(&v, work.data() + IAX_FULL_HEADER_LEN, len - IAX_FULL_HEADER_LEN));
        benchmark::DoNotOptimize(v.username);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * len);
}
BENCHMARK(BM_ParseNew);

void BM_DumpNew(benchmark::State& state) {
    iax_set_output(&Sink);
    voip_log_mask_set(63 | VOIP_LOG_IAX);
    unsigned char frame[IAX_FULL_HEADER_LEN + IAX_IE_BUFFER_SIZE];
    int len = BuildNew(frame, 1);
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    // The length passed is that of the elements alone, without the full header.
    for (auto _ : state) iax_frame_dump(nullptr, frame, IAX_DUMP_RX, &peer, len - IAX_FULL_HEADER_LEN);
    voip_log_mask_set(63);
    iax_set_output(nullptr);
}
BENCHMARK(BM_DumpNew);

// Advanced only by the benchmark loops and not reset between runs, so a run starts at the time the
// previous one reached.
long gNow;
long FakeClock() { return gNow; }
void NoFree(void*) {}

// One voice frame in and one out per iteration, the steady state of a call.
void BM_SjbPutGet(benchmark::State& state) {
    sjbSetClock(&FakeClock);
    std::atomic<int> level{0};
    SyncedJb* jb = sjbCreate(100, 200, 30, &level, 60, 25, 700, 10, 20, &NoFree, -1, 10);
    sjbSetActive(jb, 1);
    long ts = 0;
    // Queues six frames, timestamps 0 to 100, before timing starts; the loop then continues at
    // 120. The handle is ts + 1 so that timestamp 0 does not give a null pointer. No memory stands
    // behind these handles, hence NoFree.
    for (int i = 0; i < 6; ++i, ts += 20) sjbPut(jb, reinterpret_cast<void*>(ts + 1), SJB_VOICE, ts, 20);
    int64_t frames = 0;
    for (auto _ : state) {
        gNow += 20;
        sjbPut(jb, reinterpret_cast<void*>(ts + 1), SJB_VOICE, ts, 20);
        ts += 20;
        void* frame;
        long length;
        frames += sjbGet(jb, &frame, &length) == SJB_FRAME;
    }
    // Average of gets that returned SJB_FRAME: 1.0 means every iteration delivered a frame, 0.5
    // every second one.
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames) /
                                                  static_cast<double>(state.iterations()));
    sjbDestroy(jb);
    sjbSetClock(nullptr);
}
BENCHMARK(BM_SjbPutGet);

// The same with frames arriving shuffled in groups of four.
void BM_SjbPutGetReordered(benchmark::State& state) {
    sjbSetClock(&FakeClock);
    std::atomic<int> level{0};
    SyncedJb* jb = sjbCreate(100, 200, 30, &level, 60, 25, 700, 10, 20, &NoFree, -1, 10);
    sjbSetActive(jb, 1);
    // The fixed seed gives every run the same sequence of shuffles.
    std::mt19937 rng(1);
    long ts = 0;
    for (int i = 0; i < 8; ++i, ts += 20) sjbPut(jb, reinterpret_cast<void*>(ts + 1), SJB_VOICE, ts, 20);
    long order[4] = {0, 1, 2, 3};
    for (auto _ : state) {
        std::shuffle(order, order + 4, rng);
        // With ts at 160 and order 2, 0, 3, 1, the frames arrive as 200, 160, 220, 180. Shuffling
        // stays within the group, so no frame crosses into the next one.
        for (long k : order) sjbPut(jb, reinterpret_cast<void*>(ts + k * 20 + 1), SJB_VOICE, ts + k * 20, 20);
        ts += 80;
        for (int k = 0; k < 4; ++k) {
            gNow += 20;
            void* frame;
            long length;
            benchmark::DoNotOptimize(sjbGet(jb, &frame, &length));
        }
    }
    // One iteration handles four frames, so the rate is reported per frame and compares with the
    // in-order benchmark.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 4);
    sjbDestroy(jb);
    sjbSetClock(nullptr);
}
BENCHMARK(BM_SjbPutGetReordered);

}  // namespace
