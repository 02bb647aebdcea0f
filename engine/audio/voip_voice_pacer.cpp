#include "engine/audio/voip_voice_pacer.h"

#include <algorithm>
#include <cstring>

void VoicePacer::Reset() {
    count_ = 0;
    next_us_ = -1;
    last_us_ = -1;
    dropped_ = 0;
    push_first_ = push_count_ = 0;
    pos_in_ = pos_out_ = 0;
    waited_us_ = 0;
    sent_ = 0;
}

void VoicePacer::Configure(int frame, int rate, int max_backlog_ms) {
    frame = std::max(1, std::min(frame, kCapacity / 2));
    if (frame != frame_) {
        pos_out_ += count_;
        count_ = 0;
        frame_ = frame;
    }
    rate_ = rate >= 1000 ? rate : 8000;
    // At least two frames, so one device block of two frames always fits.
    long limit = static_cast<long>(max_backlog_ms) * rate_ / 1000;
    limit = std::max<long>(limit, 2L * frame_);
    limit = limit / frame_ * frame_;
    limit_ = static_cast<int>(std::min<long>(limit, kCapacity / frame_ * frame_));
}

void VoicePacer::DropOldest(int samples) {
    samples = std::min(samples, count_);
    memmove(buf_, buf_ + samples, static_cast<size_t>(count_ - samples) * sizeof(short));
    count_ -= samples;
    dropped_ += samples;
    pos_out_ += samples;
}

void VoicePacer::Push(const short* samples, int count, long long now_us) {
    if (frame_ <= 0 || count <= 0) return;
    if (push_count_ == kPushes) {  // the oldest entry's samples count as later
        push_first_ = (push_first_ + 1) % kPushes;
        --push_count_;
    }
    pos_in_ += count;
    const int slot = (push_first_ + push_count_++) % kPushes;
    push_end_[slot] = pos_in_;
    push_us_[slot] = now_us;
    if (count > limit_) {  // more than the limit at once: only its newest part
        dropped_ += count - limit_;
        pos_out_ += count - limit_;
        samples += count - limit_;
        count = limit_;
    }
    if (count_ + count > limit_) {
        const int excess = count_ + count - limit_;
        DropOldest((excess + frame_ - 1) / frame_ * frame_);
    }
    memcpy(buf_ + count_, samples, static_cast<size_t>(count) * sizeof(short));
    count_ += count;
}

const short* VoicePacer::Next(long long now_us) {
    if (frame_ <= 0 || count_ < frame_) return nullptr;
    const long long frame_us = static_cast<long long>(frame_) * 1000000 / rate_;
    // A pass that comes late keeps the pace (the next frame may follow one
    // pass later), but after a pause the pace starts afresh with at most one
    // frame of credit: frames never leave faster to catch up.
    // Two frames are never closer than half a frame duration.
    if (next_us_ < 0) next_us_ = now_us;
    if (next_us_ < now_us - frame_us) next_us_ = now_us - frame_us;
    if (now_us < next_us_ || (last_us_ >= 0 && now_us - last_us_ < frame_us / 2)) return nullptr;
    next_us_ += frame_us;
    last_us_ = now_us;
    while (push_count_ > 0 && push_end_[push_first_] <= pos_out_) {
        push_first_ = (push_first_ + 1) % kPushes;
        --push_count_;
    }
    if (push_count_ > 0) waited_us_ += now_us - push_us_[push_first_];
    ++sent_;
    pos_out_ += frame_;
    memcpy(out_, buf_, static_cast<size_t>(frame_) * sizeof(short));
    count_ -= frame_;
    memmove(buf_, buf_ + frame_, static_cast<size_t>(count_) * sizeof(short));
    return out_;
}
