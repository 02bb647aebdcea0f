// Where a far end's voice stream is: the offset of its frames' stamps from
// our clock (stamp less arrival, ms), as most of its recent voice shows it.
// A minority of frames (forged ones, stale copies, a lone frame far ahead)
// cannot move it; a stream that steps (a far clock stepped, a path that got
// slower, a stall) moves it once most of its latest voice (0.6 s or so)
// shows the step. Plain data, valid when zeroed.
#pragma once

struct StreamEstimate {
    struct Sample {
        long at;      // arrival, our clock
        long offset;  // stamp - arrival
        long weight;  // voice it counts for
        long length;  // voice it carries
    };
    Sample samples[64];
    int next;
    int count;
    long lengths[32];  // of the latest frames near the estimate, copies and all
    int lengthNext;
    int lengthCount;
    long own;  // the stream's own length, 0 while not known
    long offset;  // the estimate
    int known;
    long home;  // where the stream was before its last jump
    int homeKnown;
};

void streamEstimateReset(StreamEstimate* e);
// A voice frame of `length` ms stamped ts arrived at `now`. True when the
// estimate jumped.
bool streamEstimateNote(StreamEstimate* e, long now, long ts, long length);
// The estimate, when there is one.
bool streamEstimateOffset(const StreamEstimate* e, long* offset);
// Whether a frame stamped ts arriving at now lies where the stream is.
bool streamEstimateAt(const StreamEstimate* e, long now, long ts);
// The length the stream's own frames come in, -1 when not known: the one most
// of its latest frames carry, kept while no length has most of them.
long streamEstimateLength(const StreamEstimate* e);
