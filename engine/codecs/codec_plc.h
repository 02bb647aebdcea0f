// Packet-loss concealment through spandsp, shared by the GSM and G.711
// adapters.
#pragma once

#include <cstdint>
#include <spandsp/telephony.h>
#include <spandsp/plc.h>

#include <algorithm>
#include <cstring>

// Conceals n samples (at most one 160-sample frame) into out. Two quirks of
// spandsp 0.0.6 are kept away from the caller:
// - at the first lost sample it writes its cross-fade (up to a quarter pitch
//   period, 30 samples) whatever n is, so it writes into a scratch frame;
// - it puts its circular history in order with a memcpy between overlapping
//   ranges; doing that rotation here first (the same order, with a safe move)
//   leaves it nothing to move.
inline void codec_plc_fillin(plc_state_t* plc, short* out, int n) {
    short scratch[160 + PLC_PITCH_OVERLAP_MAX];
    if (n <= 0) return;
    if (n > 160) n = 160;
    if (plc->missing_samples == 0 && plc->buf_ptr > 0 && plc->buf_ptr < PLC_HISTORY_LEN) {
        std::rotate(plc->history, plc->history + plc->buf_ptr, plc->history + PLC_HISTORY_LEN);
        plc->buf_ptr = 0;
    }
    plc_fillin(plc, scratch, n);
    std::memcpy(out, scratch, sizeof(short) * static_cast<size_t>(n));
}
