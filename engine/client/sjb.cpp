#include "engine/client/sjb.h"

#include <limits.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

namespace {

// How far interpolation and silence steps may lead the wall clock since the
// last frame played. The output level normally holds the lead near the
// output threshold; this only matters when the level never rises (audio
// stopped), where it keeps sjbGet from stepping forever.
constexpr long kStepLeadLimit = 1000;

// Signalling (a hang-up, a text, a transfer) waits for the playout to reach
// its timestamp, so that it follows the voice sent before it, but never
// longer than this after it arrived: the playout is the voice's clock, which
// frames that are not the far end's (forged ones, stale copies) can move
// back, and an output that stalls can stop.
constexpr long kEventWait = 100;

// The most voice one honest datagram carries: a standard server passes GSM
// and iLBC on framed up to 300 ms.
constexpr long kStreamFrameVoiceMax = 300;

// A playout this much later than the stream needs is moved on (Settle); less
// is the shrinking rule's to give back, a frame at a time.
constexpr long kSettle = 100;

// A stream that had comfort noise this recently will have it again soon: a
// skip of spare delay waits for it, and takes silence instead of speech.
constexpr long kSilenceWait = 5000;

// How long the stream's latest arrivals count towards what the jitter needs:
// a path whose delay or jitter comes back every few seconds (a busy uplink,
// Wi-Fi) needs it again in the next burst.
constexpr long kLateSeconds = 16;

long MonotonicMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::atomic<sjbClockFunc> gClock{&MonotonicMs};

long Now(const SyncedJb* jb) { return gClock.load()() - jb->createTime; }

void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Say(const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    size_t n = strlen(line);
    printf("SJB: %s%s", line, (n && line[n - 1] == '\n') ? "" : "\n");
}

[[noreturn]] void Fatal(const char* what) {
    fprintf(stderr, "SJB: SJB FATAL ERROR: %s\n", what);
    exit(EXIT_FAILURE);
}

bool IsVoice(int kind) { return kind == SJB_VOICE || kind == SJB_VOICE2; }
bool IsVoiceOrSilence(int kind) { return IsVoice(kind) || kind == SJB_SILENCE; }

// The newest and the oldest queued voice or comfort noise. The buffer's
// length is the voice's: an event waits by its own rule (kEventWait), and one
// stamped far from the stream would make the buffer refuse voice.
const SyncedJbNode* NewestVoice(const SyncedJb* jb) {
    const SyncedJbNode* n = jb->newest;
    while (n && !IsVoiceOrSilence(n->kind)) n = n->older;
    return n;
}
const SyncedJbNode* OldestVoice(const SyncedJb* jb) {
    const SyncedJbNode* n = jb->oldest;
    while (n && !IsVoiceOrSilence(n->kind)) n = n->newer;
    return n;
}

// The start of the buffer: the earlier of the oldest queued frame and the
// playout point, the end of the frame last played (that frame has gone to
// the output already). False when there is neither.
bool BufferStart(const SyncedJb* jb, long* start) {
    bool known = false;
    if (const SyncedJbNode* oldest = OldestVoice(jb)) {
        *start = oldest->ts;
        known = true;
    }
    if (jb->lastPlayedTs != -1 && (!known || jb->lastPlayedTs + jb->lastPlayedLen < *start)) {
        *start = jb->lastPlayedTs + jb->lastPlayedLen;
        known = true;
    }
    return known;
}

// Audio held from the start of the buffer on.
long SignedLength(const SyncedJb* jb) {
    const SyncedJbNode* newest = NewestVoice(jb);
    if (!newest) return 0;
    long end = newest->ts + newest->length;
    if (jb->lastPutVoiceTs != -1 && jb->lastPutVoiceTs + jb->lastPutVoiceLen > end)
        end = jb->lastPutVoiceTs + jb->lastPutVoiceLen;
    long start = 0;
    BufferStart(jb, &start);
    return end - start;
}

long Length(const SyncedJb* jb) {
    long l = SignedLength(jb);
    return l < 0 ? 0 : l;
}

long Jitter(const SyncedJb* jb) { return jb->upperAvg - jb->lowerAvg; }

// Audio queued ahead of the playout point (initial fill only).
long PlayoutLength(const SyncedJb* jb) {
    const SyncedJbNode* newest = NewestVoice(jb);
    if (!newest) return 0;
    long start = OldestVoice(jb)->ts;
    if (jb->lastPlayedTs != -1) {
        long played = jb->lastPlayedTs + jb->lastPlayedLen + jb->tolerance;
        if (played < start) start = played;
    }
    long l = newest->ts + newest->length - start;
    return l < 0 ? 0 : l;
}

long NextVoiceTs(const SyncedJb* jb) {
    for (const SyncedJbNode* n = jb->oldest; n; n = n->newer)
        if (IsVoiceOrSilence(n->kind)) return n->ts;
    return -1;
}

void UpdateShrinking(SyncedJb* jb, long length) {
    if (Jitter(jb) < length) {
        if (!(jb->flags & SJB_FLAG_SHRINKING)) jb->shrinkStart = jb->lastPlayedTs;
        jb->flags |= SJB_FLAG_SHRINKING;
    } else {
        jb->flags &= ~SJB_FLAG_SHRINKING;
    }
}

// Audio the current playout step took before its latest frame. When the
// output takes a whole device block in one pass, the frames after the first
// leave the buffer ahead of the wall clock; counting them as still held keeps
// the block size out of the jitter estimate, which is about arrival times.
long StepLead(SyncedJb* jb) {
    if (jb->lastPlayedTs == -1) {
        jb->stepTime = -1;
        return 0;
    }
    long now = Now(jb);
    long lead = jb->lastPlayedTs - jb->stepBase;
    if (jb->stepTime == -1 || now - jb->stepTime >= jb->tolerance || lead < 0 ||
        lead > jb->maxLength) {
        jb->stepBase = jb->lastPlayedTs;
        lead = 0;
    }
    jb->stepTime = now;
    return lead;
}

// Integer division rounding up, for either sign.
long DivUp(long n, long d) { return n >= 0 ? (n + d - 1) / d : -(-n / d); }

void UpdateLowerAvg(SyncedJb* jb) {
    long s = SignedLength(jb) + StepLead(jb);
    // Rounded up, towards the sample: rounding down would leave the average
    // stuck up to avgFactor - 1 ms below a steady length, read as jitter.
    if (s < jb->lowerAvg)
        jb->lowerAvg = s;
    else
        jb->lowerAvg = DivUp(s + jb->lowerAvg * (jb->avgFactor - 1), jb->avgFactor);
    UpdateShrinking(jb, s);
}

SyncedJbNode* NewNode() {
    SyncedJbNode* n = static_cast<SyncedJbNode*>(calloc(1, sizeof(SyncedJbNode)));
    if (!n) Fatal("Could not allocate node, out of memory");
    return n;
}

void ToPool(SyncedJb* jb, SyncedJbNode* n) {
    n->frame = nullptr;
    n->newer = nullptr;
    n->older = jb->pool;
    jb->pool = n;
}

// Adds up to `count` nodes without passing SJB_MAX_NODES; false when none could be added.
bool Grow(SyncedJb* jb, int count) {
    if (count > SJB_MAX_NODES - jb->nodesAllocated) count = SJB_MAX_NODES - jb->nodesAllocated;
    if (count <= 0) return false;
    for (int i = 0; i < count; ++i) {
        ToPool(jb, NewNode());
        ++jb->nodesAllocated;
    }
    return true;
}

// Takes a queued node out of the queue.
void Unlink(SyncedJb* jb, SyncedJbNode* n) {
    if (n->older)
        n->older->newer = n->newer;
    else
        jb->oldest = n->newer;
    if (n->newer)
        n->newer->older = n->older;
    else
        jb->newest = n->older;
    n->newer = n->older = nullptr;
    --jb->queued;
    if (n->kind == SJB_EVENT) --jb->events;
}

SyncedJbNode* TakeOldest(SyncedJb* jb) {
    SyncedJbNode* n = jb->oldest;
    if (n) Unlink(jb, n);
    return n;
}

// The oldest event that has waited its longest, or null.
SyncedJbNode* OverdueEvent(SyncedJb* jb, long now) {
    if (!jb->events) return nullptr;
    for (SyncedJbNode* n = jb->oldest; n; n = n->newer)
        if (n->kind == SJB_EVENT && now - n->arrived >= kEventWait) return n;
    return nullptr;
}

constexpr int kSpans = static_cast<int>(sizeof(SyncedJb::played) / sizeof(SyncedJb::played[0]));

// A voice frame has gone to the output, or was skipped in its place: it
// extends the span it follows, or starts one.
void NotePlayed(SyncedJb* jb, long ts, long length) {
    const long step = length > 0 ? length : 1;
    SyncedJb::Span& last = jb->played[(jb->playedNext + kSpans - 1) % kSpans];
    if (ts == last.to && step == last.step) {
        last.to += step;
        return;
    }
    jb->played[jb->playedNext] = {ts, ts + step, step};
    jb->playedNext = (jb->playedNext + 1) % kSpans;
}

// What was played from ts on was not the stream's (the playout returns to
// the stream it left): the stream's own frames there play.
void ForgetPlayedFrom(SyncedJb* jb, long ts) {
    for (SyncedJb::Span& p : jb->played) {
        if (p.from >= ts)
            p = {LONG_MIN, LONG_MIN, 1};
        else if (p.to > ts)
            p.to = ts;
    }
}

// Whether voice at this timestamp was played (or skipped): a copy (the path
// duplicated it, someone sent it again, or a move back brought the playout
// to it again) plays once, or the buffer grows by a frame with each copy.
bool WasPlayed(const SyncedJb* jb, long ts) {
    for (const SyncedJb::Span& p : jb->played)
        if (p.from <= ts && ts < p.to && (ts - p.from) % p.step == 0) return true;
    return false;
}

// The queued voice frame with this timestamp, or null.
SyncedJbNode* QueuedVoice(SyncedJb* jb, long ts) {
    for (SyncedJbNode* n = jb->newest; n && n->ts >= ts; n = n->older)
        if (n->ts == ts && IsVoice(n->kind)) return n;
    return nullptr;
}

void Release(SyncedJb* jb, void* frame) {
    if (jb->freeFunc && frame) jb->freeFunc(frame);
}

// Whether voice was played or is queued anywhere in [from, to).
bool VoiceSeenIn(const SyncedJb* jb, long from, long to) {
    for (const SyncedJb::Span& p : jb->played)
        if (p.from < to && from < p.to) return true;
    for (const SyncedJbNode* n = jb->newest; n && n->ts + kStreamFrameVoiceMax > from; n = n->older)
        if (IsVoice(n->kind) && n->ts < to && from < n->ts + n->length) return true;
    return false;
}

// Drops the queued voice frames longer than `own` that cover ts.
void DropLongerCovering(SyncedJb* jb, long ts, long own) {
    SyncedJbNode* n = jb->newest;
    while (n && n->ts + kStreamFrameVoiceMax > ts) {
        SyncedJbNode* older = n->older;
        if (IsVoice(n->kind) && n->length > own && n->ts <= ts && ts < n->ts + n->length) {
            Unlink(jb, n);
            ++jb->dropped;
            Release(jb, n->frame);
            ToPool(jb, n);
        }
        n = older;
    }
}

void SetPlayed(SyncedJb* jb, long ts, long length, long now) {
    jb->lastPlayedTs = ts;
    jb->lastPlayedLen = length;
    jb->lastDeliveryTime = now;
    jb->anchorTime = now;
    jb->anchorTs = ts + length;
}

// How far beyond the start of the buffer a voice frame begins: the voice
// that plays before it. 0 when there is nothing to measure from yet.
long AheadOfPlayout(const SyncedJb* jb, long ts) {
    long start = 0;
    return BufferStart(jb, &start) ? ts - start : 0;
}

// Whether a voice frame at ts comes too late to be played: older than the
// playout, or, once the playout has run past the newest voice received,
// older by more than the jitter allows.
bool IsLate(const SyncedJb* jb, long ts) {
    if (jb->lastPutVoiceTs + jb->tolerance < jb->lastPlayedTs) {
        long allowed = Jitter(jb) < jb->maxLength ? Jitter(jb) : jb->maxLength;
        return jb->lastPlayedTs - ts > allowed;
    }
    return ts < jb->lastPlayedTs;
}

// Whether a voice frame at ts follows the newest voice put, in order.
bool ContinuesTheStream(const SyncedJb* jb, long ts) {
    return jb->lastPutVoiceTs != -1 && ts >= jb->lastPutVoiceTs &&
           ts <= jb->lastPutVoiceTs + jb->lastPutVoiceLen + jb->tolerance;
}

// How far ahead of where the stream arrives now a frame of `length` ms may
// be stamped and still be there: the newest frame of a backlog read at once
// waited up to a datagram's time, and draws the estimate so far behind the
// fresh frames after it.
long StreamBandAhead(const SyncedJb* jb, long length) { return std::max(length, jb->tolerance); }

// What a voice frame asks of the buffer, against the most it may hold. A
// frame of the stream where it arrives now measures the playout behind the
// stream, however much voice the frames carry (StreamBandAhead); one stamped
// further ahead (`early` ms ahead of where the stream arrives now: sent
// early, or not the stream's) its place in the buffer and one playout step
// beyond. Without the stream: where the frame would end.
long Reach(const SyncedJb* jb, long length, long ahead, bool stream, long lead, long early) {
    if (!stream) return ahead + length;
    if (early > StreamBandAhead(jb, length)) return ahead + std::min(length, jb->frameLength);
    return -lead;
}

// Moves the playout to the voice frame at ts, which is played next: the
// voice and silence queued on the far side of it (older ones when the
// playout moves forward, newer ones when it moves back) go.
void MovePlayout(SyncedJb* jb, long ts, bool forward, long now) {
    // Moved back, the playout forgets what it played from there on: that
    // was not the stream's (forged frames, or stamps the stream had not
    // reached), and the stream's own frames there play.
    if (!forward) ForgetPlayedFrom(jb, ts);
    SyncedJbNode* n = jb->oldest;
    while (n) {
        SyncedJbNode* newer = n->newer;
        if (IsVoiceOrSilence(n->kind) && (forward ? n->ts < ts : n->ts > ts)) {
            Unlink(jb, n);
            if (IsVoice(n->kind)) ++jb->dropped;
            Release(jb, n->frame);
            ToPool(jb, n);
        }
        n = newer;
    }
    if (forward ? jb->lastPutVoiceTs < ts : jb->lastPutVoiceTs > ts) jb->lastPutVoiceTs = -1;
    jb->flags &= ~(SJB_FLAG_IN_SILENCE | SJB_FLAG_SHRINKING);
    jb->shrinkStart = -1;
    jb->stepTime = -1;
    jb->anchorTime = -1;
    jb->spareSince = -1;
    jb->owed = 0;
    if (jb->lastPlayedTs != -1) SetPlayed(jb, ts - jb->frameLength, jb->frameLength, now);
}

// The playout has fallen behind the voice that arrives by more than the
// buffer may hold, for a whole run: what is queued is older than anything
// the far end now sends, and waiting for it would keep the call that far
// behind (new voice refused, the shrinking rule giving back one frame per
// shrink delay).
void CatchUp(SyncedJb* jb, long ts, long behind, long now) {
    MovePlayout(jb, ts, true, now);
    Say("sjbPut: Playout %ld ms behind the voice arriving, moved on to it", behind);
}

// The voice that arrives has been late for a whole run: the playout has run
// ahead of the stream (moved there by frames that were not the stream's, or
// the path got slower by more than the allowance), and would drop every
// frame the far end sends from now on.
void Recover(SyncedJb* jb, long ts, long now) {
    long ahead = jb->lastPlayedTs + jb->lastPlayedLen - ts;
    MovePlayout(jb, ts, false, now);
    Say("sjbPut: Playout %ld ms ahead of the voice arriving, moved back to it", ahead);
}

constexpr int kLates = static_cast<int>(sizeof(SyncedJb::late) / sizeof(SyncedJb::late[0]));
static_assert(kLateSeconds <= kLates, "a slot for each second");

void ForgetLate(SyncedJb* jb) {
    for (SyncedJb::Late& l : jb->late) l = {LONG_MIN, LONG_MIN, LONG_MIN};
}

// A frame of the stream arrived `late` ms after its stamp (our clock less
// the far end's; only differences matter).
void NoteLate(SyncedJb* jb, long now, long late) {
    const long second = now / 1000;
    SyncedJb::Late& l = jb->late[second % kLates];
    if (l.second != second) l = {second, LONG_MIN, LONG_MIN};
    if (late > l.first) {
        l.next = l.first;
        l.first = late;
    } else if (late > l.next) {
        l.next = late;
    }
}

// The second latest arrival of the last seconds: one frame late by itself
// (the oldest of a backlog read at once after our machine stalled, the
// first of a queue that drained) shows nothing the path needs; a burst of
// jitter or a spike of delay holds back more than one. LONG_MIN when none.
long Latest(const SyncedJb* jb, long now) {
    long first = LONG_MIN, next = LONG_MIN;
    auto add = [&](long v) {
        if (v > first) {
            next = first;
            first = v;
        } else if (v > next) {
            next = v;
        }
    };
    for (const SyncedJb::Late& l : jb->late)
        if (l.second != LONG_MIN && now / 1000 - l.second < kLateSeconds) {
            add(l.first);
            add(l.next);
        }
    return next;
}

// Every frame of the stream has waited longer to play than the jitter needs
// (the spread of the waits over a shrink delay), by kSettle or more: a stall,
// a loss or a queue that drained left the playout that far behind the
// stream, and the wait only keeps the call later. The playout moves on by
// the nearest whole count of the stream's frames in that wait, their slots
// not concealed; the frame that arrives may be one of them. True when it is
// (it has been released).
bool Settle(SyncedJb* jb, void* frame, long ts, long length, long wait, long own, long now) {
    const long late = now - ts;
    NoteLate(jb, now, late);
    if (jb->spareSince == -1) {
        jb->spareSince = now;
        jb->spareMin = jb->spareMax = wait;
    }
    jb->spareMin = std::min(jb->spareMin, wait);
    jb->spareMax = std::max(jb->spareMax, wait);
    if (now - jb->spareSince < jb->shrinkDelay) return false;
    // What the path's last seconds needed beyond this frame.
    const long latest = Latest(jb, now);
    const long needed = latest == LONG_MIN ? 0 : std::max(0L, latest - late);
    // One concealment step stays: the playout puts it back whenever a frame
    // comes just too late.
    const long spare = jb->spareMin - (jb->spareMax - jb->spareMin) - needed - jb->frameLength;
    jb->spareSince = -1;
    jb->owed = 0;
    long start = 0;
    if (spare < kSettle || !BufferStart(jb, &start)) return false;
    if (jb->silenceAt != -1 && now - jb->silenceAt < kSilenceWait) {
        jb->owed = spare;
        return false;
    }
    const long skip = (spare + own / 2) / own * own;
    long to = start;
    for (const SyncedJbNode* n = jb->oldest; n && n->ts <= start + skip; n = n->newer)
        if (IsVoice(n->kind)) to = n->ts;
    const bool skipped = ts + length <= start + skip;
    if (ts <= start + skip) to = std::max(to, skipped ? ts + length : ts);
    if (to <= start) return false;
    MovePlayout(jb, to, true, now);
    Say("sjbPut: Settle: Skipping %ld ms the jitter does not need", to - start);
    if (skipped) {
        Release(jb, frame);
        ++jb->dropped;
    }
    return skipped;
}

// Hands a node's frame out and returns the node to the pool.
int Deliver(SyncedJb* jb, SyncedJbNode* n, void** frame, long* length) {
    if (IsVoice(n->kind)) NotePlayed(jb, n->ts, n->length);
    *frame = n->frame;
    *length = n->length;
    ToPool(jb, n);
    UpdateLowerAvg(jb);
    return SJB_FRAME;
}

}  // namespace

void sjbSetClock(sjbClockFunc clock) { gClock = clock ? clock : &MonotonicMs; }

SyncedJb* sjbCreate(long initialFill, long maxLength, int initialNodes,
                    const std::atomic<int>* outputLevel, long outputThreshold, long avgFactor,
                    long shrinkDelay, long tolerance, long frameLength, sjbFreeFunc freeFunc,
                    long inactiveMin, int nodeGrowth) {
    SyncedJb* jb = static_cast<SyncedJb*>(calloc(1, sizeof(SyncedJb)));
    if (!jb) Fatal("Could not allocate SyncedJb structure");
    jb->frameLength = frameLength;
    jb->initialFill = initialFill;
    jb->maxLength = maxLength;
    jb->avgFactor = avgFactor > 0 ? avgFactor : 1;
    jb->shrinkDelay = shrinkDelay;
    jb->outputLevel = outputLevel;
    jb->outputThreshold = outputThreshold;
    jb->freeFunc = freeFunc;
    jb->nodeGrowth = nodeGrowth > 0 ? nodeGrowth : 1;
    jb->lastPutVoiceTs = -1;
    jb->firstVoiceTime = -1;
    jb->lastPlayedTs = -1;
    jb->lastDeliveryTime = -1;
    jb->tolerance = tolerance;
    jb->shrinkStart = -1;
    jb->fillTarget = initialFill;
    jb->fillTimeLimit = 3 * initialFill;
    jb->inactiveMin = inactiveMin;
    jb->anchorTime = -1;
    jb->stepTime = -1;
    jb->spareSince = -1;
    jb->silenceAt = -1;
    ForgetLate(jb);
    for (SyncedJb::Span& p : jb->played) p = {LONG_MIN, LONG_MIN, 1};
    jb->createTime = gClock.load()();
    if (initialNodes > 0 && !Grow(jb, initialNodes)) Fatal("Could not allocate memory for nodes");
    return jb;
}

void sjbDestroy(SyncedJb* jb) {
    if (!jb) return;
    while (SyncedJbNode* n = jb->pool) {
        jb->pool = n->older;
        free(n);
    }
    while (SyncedJbNode* n = TakeOldest(jb)) {
        Release(jb, n->frame);
        free(n);
    }
    free(jb);
}

int sjbPut(SyncedJb* jb, void* frame, int kind, long ts, long length) {
    bool voice = IsVoice(kind);
    bool late = false;
    long own = -1;
    const bool playing = jb->lastPlayedTs != -1;
    if (voice) {
        // No datagram of a real stream carries more voice than this; a
        // forger's payload can be seconds long.
        if (length > kStreamFrameVoiceMax) {
            Release(jb, frame);
            ++jb->dropped;
            return 0;
        }
        // Every frame tells where it arrives against its stamp; one at a
        // stamp seen already counts for the voice it adds there.
        const long now = Now(jb);
        streamEstimateNote(&jb->stream, now, ts, length);
        // Voice outside what the playout can take moves it only to where
        // most of the stream's recent voice says the stream is; comfort noise
        // carries no voice and says nothing of where the stream is.
        long offset = 0;
        const bool known = streamEstimateOffset(&jb->stream, &offset);
        const bool stream = known && streamEstimateAt(&jb->stream, now, ts);
        // Where the playout is against where the stream arrives now.
        const long lead = jb->lastPlayedTs + jb->lastPlayedLen - (now + offset);
        late = IsLate(jb, ts);
        const long ahead = late ? 0 : AheadOfPlayout(jb, ts);
        // A frame longer than the stream's own is taken only where it fits
        // as it is: never late, never beyond what the buffer may hold, only
        // where no voice was seen, and it moves nothing.
        own = streamEstimateLength(&jb->stream);
        const long early = ts - now - offset;
        const long reach = Reach(jb, length, ahead, stream, lead, early);
        if (own > 0 && length > own) {
            if (late || (playing ? reach : ahead + length) > jb->maxLength || VoiceSeenIn(jb, ts, ts + length)) {
                Release(jb, frame);
                ++jb->dropped;
                return 0;
            }
        } else if (late) {
            if (stream && jb->lastPlayedTs != -1 && lead > jb->tolerance + jb->frameLength) {
                Recover(jb, ts, now);
                late = false;
            }
        } else if (playing && reach > jb->maxLength) {
            // Caught up to where the stream arrives now, not to the older
            // frames of a backlog read at once (a stall of our machine): the
            // buffer then holds no more than the stream's jitter needs.
            if (stream && early >= -jb->tolerance && early <= StreamBandAhead(jb, length)) {
                CatchUp(jb, ts, -lead, now);
            } else if (!(ContinuesTheStream(jb, ts) &&
                         (stream || !known || (early > 0 && ahead <= jb->maxLength)))) {
                // Refused like voice that would make the buffer overlong:
                // queued, it would do just that, and the stream's own frames
                // would be refused until the playout reached it. The frame
                // after the newest one queued (a queue on the path that
                // drains) is queued as any other when it lies where the
                // stream is, and when it arrives sooner after its stamp than
                // the stream did, with the playout no further behind it than
                // the buffer may hold: the path got faster (a spike of delay
                // ended) before the estimate could follow, and refused, it
                // would leave the frames after it out of sequence too. One
                // arriving later than the stream did is of a backlog read at
                // once, which the playout catches up past.
                Release(jb, frame);
                return 0;
            }
        } else if (stream && playing) {
            // What waits before it in the output counts as well.
            long wait = ahead;
            if (jb->active && jb->outputLevel) wait += jb->outputLevel->load() - jb->outputThreshold;
            if (Settle(jb, frame, ts, length, wait, own > 0 ? own : jb->frameLength, now)) return 0;
        }
        // A copy (the path duplicated it, someone sent it again, or a move
        // back brought the playout to it again) plays once. Only after the
        // decision on a move: the stream's own frame at a stamp a forged one
        // played brings the playout back to the stream.
        if (WasPlayed(jb, ts)) {
            Release(jb, frame);
            ++jb->dropped;
            return 0;
        }
        if (SyncedJbNode* n = QueuedVoice(jb, ts)) {
            // Of two frames at one stamp the later takes the queued one's
            // place when it is as long (a copy the path made is the same
            // voice, and a frame stamped ahead of the stream by someone else
            // arrives before the far end's), or when it is of the stream's
            // own length and the queued one is not. One of another length
            // never replaces the stream's.
            const bool replace = n->length == length || (length == own && n->length != own);
            if (replace) {
                Release(jb, n->frame);
                n->frame = frame;
                n->length = length;
                if (jb->lastPutVoiceTs == ts) jb->lastPutVoiceLen = length;
            } else {
                Release(jb, frame);
            }
            ++jb->dropped;
            return replace;
        }
    }
    // Before it plays, the buffer holds no more than its maximum length;
    // once playing, the measure above.
    if (voice && !playing && Length(jb) > jb->maxLength) {
        Release(jb, frame);
        return 0;
    }
    if (!jb->pool && !Grow(jb, jb->nodeGrowth)) {
        // Every node is in use: refuse the frame like a late one.
        Release(jb, frame);
        ++jb->dropped;
        return 0;
    }
    if (late) {
        Release(jb, frame);
        ++jb->dropped;
        return 0;
    }
    // A frame of the stream's length at a stamp a queued longer one covers
    // is the stream's: the longer one goes.
    if (voice && own > 0 && length == own) DropLongerCovering(jb, ts, own);

    SyncedJbNode* node = jb->pool;
    jb->pool = node->older;
    node->ts = ts;
    node->length = length;
    node->kind = kind;
    node->frame = frame;
    node->arrived = Now(jb);
    node->newer = node->older = nullptr;
    if (!jb->newest) {
        jb->newest = jb->oldest = node;
    } else if (ts >= jb->newest->ts) {
        node->older = jb->newest;
        jb->newest->newer = node;
        jb->newest = node;
    } else if (ts <= jb->oldest->ts) {
        node->newer = jb->oldest;
        jb->oldest->older = node;
        jb->oldest = node;
    } else {
        SyncedJbNode* n = jb->newest->older;
        while (n->ts > ts) n = n->older;  // stops: the oldest's ts is below ts
        node->older = n;
        node->newer = n->newer;
        n->newer->older = node;
        n->newer = node;
        ++jb->outOfOrder;
    }
    ++jb->queued;
    if (kind == SJB_EVENT) ++jb->events;

    if (IsVoiceOrSilence(kind)) {
        jb->lastPutVoiceTs = ts;
        jb->lastPutVoiceLen = length;
        if (jb->firstVoiceTime == -1) jb->firstVoiceTime = Now(jb);
    }
    long l = Length(jb);
    if (l > jb->upperAvg)
        jb->upperAvg = l;
    else
        jb->upperAvg = (l + jb->upperAvg * (jb->avgFactor - 1)) / jb->avgFactor;
    UpdateShrinking(jb, l);
    return 1;
}

int sjbGet(SyncedJb* jb, void** frame, long* length) {
    *frame = nullptr;
    *length = 0;
    for (;;) {
        long now = Now(jb);
        if (!jb->active && Length(jb) <= jb->inactiveMin) return SJB_NOTHING;
        if (SyncedJbNode* e = OverdueEvent(jb, now)) {
            Unlink(jb, e);
            return Deliver(jb, e, frame, length);
        }
        if (jb->active && jb->outputLevel && jb->outputLevel->load() > jb->outputThreshold)
            return SJB_NOTHING;

        bool dropping = (jb->flags & SJB_FLAG_SHRINKING) &&
                        jb->lastPlayedTs >= jb->shrinkStart + jb->shrinkDelay;
        long gap = jb->tolerance + (dropping ? jb->frameLength : 0);

        SyncedJbNode* old = jb->oldest;
        if (old && !IsVoice(old->kind)) {
            bool due = jb->lastPlayedTs == -1 ||
                       old->ts - jb->lastPlayedTs <= now - jb->lastDeliveryTime;
            if (due) {
                TakeOldest(jb);
                if (old->kind == SJB_SILENCE) {
                    jb->flags |= SJB_FLAG_IN_SILENCE;
                    SetPlayed(jb, old->ts, old->length, now);
                }
                return Deliver(jb, old, frame, length);
            }
        }

        long next = NextVoiceTs(jb);
        if (jb->lastPlayedTs == -1 && next != -1 && PlayoutLength(jb) < jb->fillTarget &&
            now - jb->firstVoiceTime < jb->fillTimeLimit) {
            Say("sjbGet: Initial fill, returning nothing");
            return SJB_NOTHING;
        }

        long e = jb->lastPlayedTs + jb->lastPlayedLen;
        int step = SJB_NOTHING;
        if (jb->flags & SJB_FLAG_IN_SILENCE) {
            if ((next == -1 || next > e + gap) && jb->active)
                step = SJB_SILENCE_STEP;
            else
                jb->flags &= ~(SJB_FLAG_IN_SILENCE | SJB_FLAG_SHRINKING);
        }
        if (step == SJB_NOTHING && jb->lastPlayedTs != -1 && jb->active &&
            (next == -1 || next > e + gap))
            step = SJB_INTERPOLATE;
        if (step == SJB_SILENCE_STEP) {
            jb->silenceAt = now;
            // The spare delay goes with silence, when no voice is queued
            // within it.
            if (jb->owed > 0 && (next == -1 || next > e + jb->owed + gap)) {
                Say("sjbGet: Settle: Skipping %ld ms of comfort noise the jitter does not need", jb->owed);
                e += jb->owed;
                jb->owed = 0;
                jb->anchorTime = -1;
                jb->spareSince = -1;
            }
        }
        if (step != SJB_NOTHING) {
            long end = e + jb->frameLength + (dropping ? jb->frameLength : 0);
            if (jb->anchorTime == -1) {
                jb->anchorTime = now;
                jb->anchorTs = e;
            }
            if (end - jb->anchorTs > (now - jb->anchorTime) + kStepLeadLimit) return SJB_NOTHING;
            if (!dropping) {
                jb->lastPlayedTs = e;
            } else {
                jb->shrinkStart = e;
                jb->dropLength = jb->frameLength;
                jb->lastPlayedTs = e + jb->frameLength;
            }
            jb->lastPlayedLen = jb->frameLength;
            jb->lastDeliveryTime = now;
            *length = jb->frameLength;
            UpdateLowerAvg(jb);
            return step;
        }

        SyncedJbNode* n = TakeOldest(jb);
        if (!n) return SJB_NOTHING;
        if (!dropping) {
            if (IsVoiceOrSilence(n->kind)) SetPlayed(jb, n->ts, n->length, now);
            if (n->kind == SJB_SILENCE) jb->flags |= SJB_FLAG_IN_SILENCE;
            return Deliver(jb, n, frame, length);
        }
        if (n->ts > e + jb->tolerance) {
            jb->shrinkStart = e + 1;
            jb->dropLength = n->ts - e - 1;
            Say("sjbGet: Drop: Dropping gap with len %ld and returning the packet after it\n",
                jb->dropLength);
            if (IsVoice(n->kind)) SetPlayed(jb, n->ts, n->length, now);
            if (n->kind == SJB_SILENCE) jb->flags |= SJB_FLAG_IN_SILENCE;
            return Deliver(jb, n, frame, length);
        }
        if (IsVoice(n->kind)) {
            jb->shrinkStart = n->ts;
            jb->dropLength = n->length;
            // The dropped frame's slot counts as played, so the playout skips
            // it; otherwise the next pass fills it with an interpolation and
            // the buffer never gets shorter.
            jb->lastPlayedTs = n->ts;
            jb->lastPlayedLen = n->length;
            NotePlayed(jb, n->ts, n->length);
            Release(jb, n->frame);
            ToPool(jb, n);
            ++jb->dropped;
            Say("sjbGet: Drop: Dropping SM packet and repeating sjbGet()");
            UpdateLowerAvg(jb);
            continue;
        }
        if (n->kind == SJB_SILENCE) {
            SetPlayed(jb, n->ts, n->length, now);
            jb->flags |= SJB_FLAG_IN_SILENCE;
        }
        return Deliver(jb, n, frame, length);
    }
}

void sjbSetFrameLength(SyncedJb* jb, long frameLength) {
    if (!jb || frameLength < 10 || frameLength > 60) return;
    jb->frameLength = frameLength;
}

void sjbSetActive(SyncedJb* jb, int active) {
    active = active ? 1 : 0;
    if (active == jb->active) return;
    jb->active = active;
    if (!active) return;
    // Playout restarts from whatever is queued.
    jb->lastPlayedTs = -1;
    jb->lastPlayedLen = 0;
    jb->lastDeliveryTime = -1;
    jb->firstVoiceTime = NextVoiceTs(jb) != -1 ? Now(jb) : -1;
    // A comfort-noise period played while paused says nothing about now.
    jb->flags &= ~SJB_FLAG_IN_SILENCE;
    jb->anchorTime = -1;
    jb->stepTime = -1;
    jb->spareSince = -1;
    jb->owed = 0;
}

int sjbGetStats(SyncedJb* jb, SyncedJbStats* stats) {
    stats->jitter = Jitter(jb);
    stats->length = SignedLength(jb);
    stats->dropped = jb->dropped;
    stats->outOfOrder = jb->outOfOrder;
    stats->lastPutVoiceTs = jb->lastPutVoiceTs;
    stats->lastPlayedTs = jb->lastPlayedTs;
    stats->shrinkStart = jb->shrinkStart;
    stats->nodes = jb->queued;
    stats->flags = jb->flags;
    return 1;
}
