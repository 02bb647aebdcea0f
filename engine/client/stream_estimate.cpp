#include "engine/client/stream_estimate.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {

constexpr int kSamples = static_cast<int>(sizeof(StreamEstimate::samples) / sizeof(StreamEstimate::samples[0]));
constexpr int kLengths = static_cast<int>(sizeof(StreamEstimate::lengths) / sizeof(StreamEstimate::lengths[0]));

// The voice the estimate is read from: the newest frames carrying this much,
// and three frames at least (two of 300 ms arrive over 300 ms only, too
// short a time to show a stream). Short enough that it leaves the frames of
// a queue that drained at once within a few frames of the stream after it.
constexpr long kWindow = 600;
constexpr int kWindowFrames = 3;
// Frames this close to the estimate are the stream (jitter, a frame's own
// spread); a move further is a jump.
constexpr long kNear = 120;
// A jump needs the window's voice near its median to have arrived over at
// least this long: a burst of frames (a flood, a queue that drains) shows no
// stream.
constexpr long kSpan = 400;
// Nothing near the estimate for this long is a stream gone quiet; as much
// voice of another, over about as long, then takes the estimate (less, and
// the late frames of a short hold-up on the path would move the playout
// there and back).
constexpr long kQuiet = 200;

struct Window {
    int idx[kSamples];
    int n = 0;
    long total = 0;
};

Window Read(const StreamEstimate* e, long voice = kWindow, int frames = kWindowFrames) {
    Window w;
    for (int i = 0; i < e->count && (w.total < voice || w.n < frames); ++i) {
        int k = (e->next - 1 - i + 2 * kSamples) % kSamples;
        w.idx[w.n++] = k;
        w.total += e->samples[k].weight;
    }
    return w;
}

long Median(const StreamEstimate* e, Window w) {
    std::sort(w.idx, w.idx + w.n,
              [&](int a, int b) { return e->samples[a].offset < e->samples[b].offset; });
    long half = 0;
    for (int i = 0; i < w.n; ++i) {
        half += e->samples[w.idx[i]].weight;
        if (2 * half >= w.total) return e->samples[w.idx[i]].offset;
    }
    return e->samples[w.idx[w.n - 1]].offset;
}

// Voice of the window near `offset`, and over how long it arrived.
long Support(const StreamEstimate* e, const Window& w, long offset, long* span, long since = LONG_MIN,
             long near = kNear) {
    long sum = 0, first = 0, last = 0;
    bool any = false;
    for (int i = 0; i < w.n; ++i) {
        const StreamEstimate::Sample& s = e->samples[w.idx[i]];
        if (labs(s.offset - offset) > near || s.at < since) continue;
        sum += s.weight;
        if (!any || s.at < first) first = s.at;
        if (!any || s.at > last) last = s.at;
        any = true;
    }
    if (span) *span = any ? last - first : 0;
    return sum;
}

// The length most of the latest frames near the estimate carry, -1 when none
// has most: a forger sending as many frames as the far end, of another
// length, changes nothing.
long MostFramesLength(const StreamEstimate* e) {
    long best = -1;
    int bestCount = 0;
    for (int i = 0; i < e->lengthCount; ++i) {
        int count = 0;
        for (int j = 0; j < e->lengthCount; ++j) count += e->lengths[j] == e->lengths[i];
        if (count > bestCount) {
            bestCount = count;
            best = e->lengths[i];
        }
    }
    return 2 * bestCount > e->lengthCount ? best : -1;
}

// The end of the newest stamp the samples of w near `offset` carried.
long StreamEnd(const StreamEstimate* e, const Window& w, long offset) {
    long end = LONG_MIN;
    for (int i = 0; i < w.n; ++i) {
        const StreamEstimate::Sample& s = e->samples[w.idx[i]];
        if (labs(s.offset - offset) <= kNear) end = std::max(end, s.at + s.offset + s.length);
    }
    return end;
}

}  // namespace

void streamEstimateReset(StreamEstimate* e) { *e = StreamEstimate{}; }

bool streamEstimateNote(StreamEstimate* e, long now, long ts, long length) {
    // A frame counts for the voice it adds to the stream it lies in: stamps
    // that frames near its offset carried already count once. A stream can
    // then count no more voice than our clock runs, however long or many
    // the frames that claim its place (copies, floods, long payloads), and
    // a forged stream at another offset no more than the far end's.
    const long offset = ts - now;
    const long end = StreamEnd(e, Read(e), offset);
    // The stream's own frame length: the one most of its latest frames come
    // in, counted by frames that carry voice (a forger's long payloads count
    // once each).
    if (length > 0 && e->known && labs(offset - e->offset) <= kNear) {
        e->lengths[e->lengthNext] = length;
        e->lengthNext = (e->lengthNext + 1) % kLengths;
        if (e->lengthCount < kLengths) ++e->lengthCount;
        const long most = MostFramesLength(e);
        if (most > 0) e->own = most;
    }
    const long from = std::max(ts, end);
    long weight = ts + std::max(length, 0L) - from;
    if (weight <= 0) return false;
    e->samples[e->next] = {now, offset, weight, length};
    e->next = (e->next + 1) % kSamples;
    if (e->count < kSamples) ++e->count;

    const Window w = Read(e);
    const long m = Median(e, w);
    long span = 0;
    Support(e, w, m, &span);
    const bool stream = span >= kSpan;
    if (!e->known) {
        if (!stream) return false;
        e->offset = m;
        e->known = 1;
        return false;
    }
    // What arrived lately near the estimate, near where it was before its
    // last jump, and near the window's median.
    const long since = now - kSpan;
    const long recent = Support(e, w, e->offset, nullptr, since);
    // The stream before the last jump: voice there as strong as the stream's
    // brings the estimate back (a forged stream that took it while the far
    // end was silent loses it when the far end speaks again).
    if (e->homeKnown) {
        const long atHome = Support(e, w, e->home, nullptr, now - kQuiet);
        if (atHome > 0 && atHome >= Support(e, w, e->offset, nullptr, now - kQuiet)) {
            e->offset = e->home;
            e->homeKnown = 0;
            return true;
        }
    }
    // Where the stream the estimate follows has gone quiet (a path that got
    // slower, a stall, a far clock that stepped leave such a gap), a stream
    // at the newest frame's offset with kQuiet of voice over about as long
    // takes it; the one it left is home, and wins it back as soon as it
    // speaks. Its stamps must go on from the stream's (late copies of what
    // the stream carried are no stream), it is read over a band of kQuiet
    // (a queue that drains spreads its offsets), and its voice covers most
    // of the time it arrived over (frames sparser than that are no stream).
    long quietSpan = 0;
    const long taking = Support(e, w, offset, &quietSpan, LONG_MIN, kQuiet);
    const bool quiet = labs(offset - e->offset) > kNear && Support(e, w, e->offset, nullptr, now - kQuiet) == 0 &&
                       ts >= StreamEnd(e, Read(e, LONG_MAX, 0), e->offset) && taking >= kQuiet && 4 * quietSpan >= 3 * kQuiet &&
                       2 * taking >= quietSpan;
    // Near the stream it follows, the estimate follows its newest voice
    // when that came over a while (a queue on the path that drains moves the
    // stream's offset as fast as our clock runs); a burst (a queue let go at
    // once, a flood) shows no stream, and the window's median holds.
    const Window latest = Read(e, kQuiet, 0);
    long newest = m;
    {
        long first = LONG_MAX, last = LONG_MIN;
        for (int i = 0; i < latest.n; ++i) {
            first = std::min(first, e->samples[latest.idx[i]].at);
            last = std::max(last, e->samples[latest.idx[i]].at);
        }
        if (4 * (last - first) >= kQuiet) newest = Median(e, latest);
    }
    if (!quiet && labs(newest - e->offset) <= kNear) {
        e->offset = newest;
        return false;
    }
    // Otherwise the window's median must show a stream, and the one the
    // estimate follows have been less than half as strong lately: frames
    // alongside the stream, however many, move nothing.
    if (!quiet && (!stream || 2 * recent >= Support(e, w, m, nullptr, since))) return false;
    e->home = e->offset;
    e->homeKnown = 1;
    e->offset = quiet ? offset : m;
    return true;
}

bool streamEstimateOffset(const StreamEstimate* e, long* offset) {
    if (!e->known) return false;
    *offset = e->offset;
    return true;
}

bool streamEstimateAt(const StreamEstimate* e, long now, long ts) {
    return e->known && labs(ts - now - e->offset) <= kNear;
}

long streamEstimateLength(const StreamEstimate* e) { return e->own > 0 ? e->own : -1; }
