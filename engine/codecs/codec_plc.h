// Packet-loss concealment through spandsp, shared by the GSM and G.711
// adapters.
#pragma once

#include <cstdint>
#include <spandsp/telephony.h>
#include <spandsp/plc.h>

#include <algorithm>

// Conceals n samples into out. At the first lost sample spandsp 0.0.6 puts
// its circular history in order with a memcpy between overlapping ranges;
// doing that rotation here first (the same order, with a safe move) leaves
// it nothing to move.
inline void codec_plc_fillin(plc_state_t* plc, short* out, int n) {
    if (n <= 0) return;
    if (plc->missing_samples == 0 && plc->buf_ptr > 0 && plc->buf_ptr < PLC_HISTORY_LEN) {
        std::rotate(plc->history, plc->history + plc->buf_ptr, plc->history + PLC_HISTORY_LEN);
        plc->buf_ptr = 0;
    }
    plc_fillin(plc, out, n);
}
