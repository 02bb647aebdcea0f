// Paces captured voice onto the network: the sound device hands over audio
// in blocks of several encoder frames, and frames sent back to back arrive
// at the far end (or a server that forwards them on several threads)
// together, where they are reordered or taken for jitter. The pacer keeps
// what was captured and lets one frame leave per frame duration.
#pragma once

class VoicePacer {
public:
    // Samples held at most: the oldest whole frames beyond this are dropped,
    // so a stalled sender never builds delay without limit.
    static const int kCapacity = 4096;

    void Reset();
    // Sets the frame size (samples), the sample rate and the backlog limit
    // (ms). A change of frame size drops what is held.
    void Configure(int frame, int rate, int max_backlog_ms);
    // Samples captured (taken from the driver) at now_us, appended.
    void Push(const short* samples, int count, long long now_us);
    // The next frame when it may leave at now_us, else nullptr. The frame
    // stays valid until the next call of Next.
    const short* Next(long long now_us);

    int frame() const { return frame_; }
    int held() const { return count_; }
    long dropped() const { return dropped_; }
    // How long the frames handed out by Next had waited since their Push.
    long long waited_us() const { return waited_us_; }
    long sent() const { return sent_; }

private:
    void DropOldest(int samples);

    short buf_[kCapacity];
    short out_[kCapacity / 2];
    int count_ = 0;
    int frame_ = 0;
    int rate_ = 8000;
    int limit_ = kCapacity;
    long long next_us_ = -1;  // earliest time the next frame may leave
    long long last_us_ = -1;  // when the last frame left
    long dropped_ = 0;        // samples dropped for the backlog limit
    // When each recent Push came: the held samples' arrival times, oldest
    // first, as (stream position after the push, time).
    static const int kPushes = 64;
    long long push_end_[kPushes];
    long long push_us_[kPushes];
    int push_first_ = 0, push_count_ = 0;
    long long pos_in_ = 0;    // samples pushed so far
    long long pos_out_ = 0;   // samples sent or dropped so far
    long long waited_us_ = 0;
    long sent_ = 0;
};
