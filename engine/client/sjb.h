// "SJB", the per-session jitter buffer: keeps received frames in timestamp
// order, holds voice back until it is due, drops late voice, estimates the
// jitter with two running averages, shrinks itself when it holds more than the
// jitter needs, and paces playout by the audio waiting in the output.
// All times in ms.
#pragma once

#include <atomic>

#include "engine/client/stream_estimate.h"

// Node kinds.
enum {
    SJB_VOICE = 1,
    SJB_VOICE2 = 2,  // counted as voice by the length checks; not produced
    SJB_EVENT = 3,
    SJB_SILENCE = 4,
};

// sjbGet results.
enum {
    SJB_NOTHING = 0,
    SJB_INTERPOLATE = 1,
    SJB_FRAME = 2,
    SJB_SILENCE_STEP = 3,
};

// Flags.
enum {
    SJB_FLAG_IN_SILENCE = 1,
    SJB_FLAG_SHRINKING = 2,
};

// Never more nodes than this in one buffer.
enum { SJB_MAX_NODES = 1000 };

typedef void (*sjbFreeFunc)(void* frame);
// A millisecond clock; only differences matter.
typedef long (*sjbClockFunc)(void);

struct SyncedJbNode {
    long ts;
    long length;  // ms of audio; 0 for events and comfort noise
    int kind;
    void* frame;
    long arrived;  // now-based time it was put
    SyncedJbNode* newer;
    SyncedJbNode* older;
};

struct SyncedJbStats {
    long jitter;
    long length;  // signed
    long dropped;
    long outOfOrder;
    long lastPutVoiceTs;
    long lastPlayedTs;
    long shrinkStart;
    int nodes;  // queued
    int flags;
};

struct SyncedJb {
    SyncedJbNode* pool;    // free nodes
    SyncedJbNode* newest;  // the queue runs newest -> oldest
    SyncedJbNode* oldest;
    int nodesAllocated;
    long frameLength;
    long initialFill;
    long maxLength;
    long avgFactor;
    long lowerAvg;
    long upperAvg;
    long shrinkDelay;
    const std::atomic<int>* outputLevel;
    long outputThreshold;
    sjbFreeFunc freeFunc;
    int nodeGrowth;
    long lastPutVoiceTs;  // -1 none
    long lastPutVoiceLen;
    long firstVoiceTime;  // now-based, -1 none
    long lastPlayedTs;    // -1 none
    long lastPlayedLen;
    long lastDeliveryTime;  // now-based, -1 none
    long tolerance;
    long shrinkStart;  // timestamp, -1 none
    long dropLength;
    long fillTarget;
    long fillTimeLimit;
    long outOfOrder;
    long dropped;
    int flags;
    int active;
    long inactiveMin;
    long createTime;
    // Guard against playout running away from the wall clock when the
    // output level never rises (audio stopped): interpolation and silence
    // steps may lead the clock by at most maxLength since this anchor.
    long anchorTime;  // now-based, -1 none
    long anchorTs;
    int queued;  // nodes in the queue
    // The playout step under way: the output takes several frames in one
    // pass (a device block), and the ones taken after the first are ahead of
    // the wall clock. stepTime is when the playout last moved (now-based, -1
    // none), stepBase the last played timestamp at the step's first frame.
    long stepTime;
    long stepBase;
    // Where the far end's stream arrives, from most of its recent voice:
    // the playout moves (catches up, or back) only to that stream.
    StreamEstimate stream;
    // The least and the most voice the stream's frames found waiting before
    // them (queued, and in the output) since spareSince (now-based, -1 none).
    long spareMin, spareMax;
    long spareSince;
    // Spare delay a skip takes from the next comfort noise rather than from
    // speech (0 none), and when the playout last stepped through comfort
    // noise (now-based, -1 never).
    long owed;
    long silenceAt;
    // How late against its stamp the stream's frames arrived, the two latest
    // of each second, over the last seconds: delay the path's bursts and
    // spikes needed lately is not spare.
    struct Late {
        long second;  // now-based, LONG_MIN none
        long first, next;
    } late[16];
    int events;          // queued nodes of kind SJB_EVENT
    // The spans of timestamps whose voice was played (or skipped by the
    // shrinking rule) last, frames that follow each other making one span,
    // so that a copy arriving after its frame has gone is known however late.
    struct Span {
        long from, to, step;  // frames of `step` ms from `from` on, before `to`
    } played[64];
    int playedNext;
};

// The 12 parameters in order. outputLevel may be null (never gated).
SyncedJb* sjbCreate(long initialFill, long maxLength, int initialNodes,
                    const std::atomic<int>* outputLevel, long outputThreshold,
                    long avgFactor, long shrinkDelay, long tolerance, long frameLength,
                    sjbFreeFunc freeFunc, long inactiveMin, int nodeGrowth);
void sjbDestroy(SyncedJb* jb);
// 1 queued, 0 not queued (the frame has been released with the free function).
int sjbPut(SyncedJb* jb, void* frame, int kind, long ts, long length);
// SJB_NOTHING, SJB_INTERPOLATE (length = frame length), SJB_FRAME (frame and
// its length), SJB_SILENCE_STEP (length = frame length).
int sjbGet(SyncedJb* jb, void** frame, long* length);
void sjbSetActive(SyncedJb* jb, int active);
// The playout's step for a frame that is missing or a silence step: the
// audio one concealed frame of the stream's codec plays (10 to 60 ms; other
// values are ignored).
void sjbSetFrameLength(SyncedJb* jb, long frameLength);
int sjbGetStats(SyncedJb* jb, SyncedJbStats* stats);

// Process-wide clock for every buffer (null restores the monotonic clock).
void sjbSetClock(sjbClockFunc clock);
