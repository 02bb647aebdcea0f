// Voice played through the IAX2 receive layer and its jitter buffer, row by
// row: a scripted far end (codec, packing, talk spurts, a far clock that
// drifts or steps, LAGRQ/PING), a scripted path (delay, loss, bursts,
// jitter, reordering, duplicates, a path that gets slower, a queue that
// fills and drains) and a forger at the far end's address, all on the fake
// clock. Datagrams go straight through the layer's receive hook (no socket
// wait), so hours of call take seconds. The output takes 10 ms of audio per
// 10 ms pass, as the engine's thread and the sound device do.
//
// Usage: bench_engine_playout [--quick] [FILTER...]
//   FILTER   run only rows whose name contains one of these substrings
//   --quick  4 h rows run 20 min, the 5-minute step rows 60 s
// Columns: the share of the far end's voice played over the row's window,
// the share after its event, how long after the event voice played again,
// the median delay from a datagram's arrival to its first sample playing
// (from 5 s after the event, if any), the two older engines' figures where
// measured, and for forged rows the delay of TEXT/DTMF/HANGUP against the
// clean call.
#include "tests/engine/iax2/iax_layer_fixture.h"

#include "engine/codecs/codec_adapter.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <random>
#include <unordered_map>

using namespace iaxtest;

namespace {

struct Codec {
    const char* name;
    int format;
    long frame_ms;
    std::vector<unsigned char> frame;  // one codec frame
};

Codec Ulaw() { return {"u-law", IAX_FORMAT_ULAW, 20, std::vector<unsigned char>(160, 0x55)}; }
Codec Gsm() { return {"GSM", IAX_FORMAT_GSM, 20, std::vector<unsigned char>(33, 0x55)}; }
Codec Ilbc() { return {"iLBC 30 ms", IAX_FORMAT_ILBC, 30, std::vector<unsigned char>(50, 0x55)}; }
Codec Ilbc20() { return {"iLBC 20 ms", IAX_FORMAT_ILBC, 20, std::vector<unsigned char>(38, 0x55)}; }
// Real Speex frames from the engine's encoder (a tone), empty without one.
Codec Speex() {
    Codec c{"Speex", IAX_FORMAT_SPEEX, 20, {}};
    voip_codec_adapter* a = codec_adapter_speex_new(8000);
    if (!a) return c;
    std::vector<short> pcm(a->minimum_frame > 0 ? static_cast<size_t>(a->minimum_frame) : 160);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<short>(8000 * std::sin(static_cast<double>(i) * 0.3));
    unsigned char out[400];
    int inlen = static_cast<int>(pcm.size()), outlen = sizeof out;
    if (a->encode(a, &inlen, pcm.data(), &outlen, out) == 0 && outlen < static_cast<int>(sizeof out))
        c.frame.assign(out, out + (sizeof out - static_cast<size_t>(outlen)));
    codec_adapter_destroy(a);
    return c;
}

enum ForgeKind { kMini, kLagrq, kText, kVoice };
struct Forge {
    int64_t at;      // ms into the call it arrives
    int64_t offset;  // its stamp against the stream's own at that moment
    int bytes;
    ForgeKind kind = kMini;
};

// The far end's codec and packing from `at` on.
struct Phase {
    int64_t at;
    Codec codec;
    int per;
};

struct Row {
    std::string name;
    Codec codec = Ulaw();
    int per = 1;  // codec frames a datagram
    std::vector<Phase> phases;                // later codecs or packings
    long talk_on = 0, talk_every = 0;        // spurts (0: talks throughout)
    bool cng = false;                        // a comfort noise frame begins each pause between spurts
    int64_t quiet_at = -1, quiet_ms = 0;     // one silence
    double loss = 0, dup = 0, reorder = 0;   // per datagram
    int64_t lose_at = -1;                    // the datagram carrying this moment is lost
    unsigned seed = 0;                       // of the path's randomness (0: the row's call number)
    int64_t burst_every = 0, burst_ms = 0;   // loss bursts
    int jitter = 0;                          // extra delay, uniform 0..jitter ms
    int64_t jitter_every = 0, jitter_on = 0; // the jitter only jitter_on ms in every jitter_every (0: throughout)
    int64_t jitter_until = -1;               // and none from then on
    int64_t spike_every = 0, spike_ms = 0, spike_delay = 0;  // the path spike_delay slower spike_ms in every spike_every
    int64_t spike_until = -1;                                 // and no spike from then on
    int64_t slower_at = -1, slower_ms = 0;   // the path from then on
    int64_t stall_at = -1, stall_ms = 0;     // our machine reads nothing
    int64_t queue_at = -1, queue_ms = 0;     // the path holds, then drains at twice the rate
    double ppm = 0;
    bool lagrq = true;                       // LAGRQ every 10 s, PING every 10 s between
    std::vector<std::pair<int64_t, int64_t>> steps;  // the far clock steps forward: when, by how much
    uint32_t t0 = 1000;                      // the far end's first stamp
    std::vector<Forge> forged;
    int64_t until = 30000;
    int64_t from = 1000, to = -1;            // the window of the share (to -1: until)
    int64_t event_at = -1;                   // "after" from event_at + 5 s; back time from event_at
    int64_t after_from = -1;                 // "after" from here instead
    int64_t sig_at = -1;                     // TEXT then DTMF from here; HANGUP at the end
    int64_t hour = 0;                        // a line per this many ms as well
};

// The older engines' figures, measured with this bench built against each
// (commits 04a27dc and 0014768): share, after (-1 none), delay (-1 none).
struct Old {
    double share, after;
    long delay;
};
struct OldPair {
    Old at04a27dc, at0014768;
};
const std::map<std::string, OldPair>& OldFigures() {
    static const std::map<std::string, OldPair> m = {
        {"x12 u-law, one datagram lost at 10 s",
         {{0.0, -1, -1}, {100.0, -1, 80}}},
        {"x12 u-law, loss 5%, seed 1",
         {{26.9, -1, 80}, {73.9, -1, 80}}},
        {"x12 u-law, loss 5%, seed 2",
         {{56.3, -1, 80}, {85.7, -1, 80}}},
        {"x12 u-law, loss 5%, seed 3",
         {{0.0, -1, -1}, {66.4, -1, 80}}},
        {"x12 GSM, loss 5%",
         {{26.9, -1, 80}, {73.9, -1, 80}}},
        {"x8 iLBC 30 ms, loss 5%",
         {{26.9, -1, 90}, {73.1, -1, 90}}},
        {"x11 u-law, loss 5%",
         {{24.4, -1, 80}, {80.2, -1, 80}}},
        {"x12 u-law, jitter 60 ms, loss 5%",
         {{11.8, -1, 109}, {73.1, -1, 100}}},
        {"x6 GSM, jitter 60 ms, loss 5%",
         {{93.3, -1, 110}, {93.3, -1, 110}}},
        {"x12 u-law, talks 2.4 s, pauses 1.2 s without comfort noise",
         {{6.3, -1, 80}, {89.9, -1, 80}}},
        {"packing x1 -> x6 at 10 s -> x12 at 20 s -> x1 at 30 s: the x12 part",
         {{2.4, -1, 80}, {100.0, -1, 80}}},
        {"x6 iLBC 30 ms, loss 5%, stall 2 s at 10 s, 2 min",
         {{92.3, 93.3, 70}, {91.5, 92.3, 70}}},
        {"x8 u-law, loss 20%, stall 2 s at 10 s",
         {{27.8, 0.0, -1}, {71.7, 73.1, 80}}},
        {"x8 Speex, loss 5%, queue 1.5 s at 10 s, drains in order",
         {{87.2, 94.6, 220}, {85.6, 95.7, 80}}},
        {"x4 iLBC 20 ms, loss 10%",
         {{32.4, -1, 160}, {84.2, -1, 130}}},
        {"x4 u-law, loss 10%",
         {{86.1, -1, 80}, {86.1, -1, 80}}},
        {"x8 u-law, stall 400 ms at 10 s (delay after)",
         {{98.9, 97.8, 380}, {95.6, 100.0, 80}}},
        {"far clock +30 s at 11 s and at 13 s, no frame in sequence between",
         {{11.2, 0.0, -1}, {97.5, 99.9, 80}}},
        {"far clock +30 s at 11 s and at 13 s, no LAGRQ, stamps wrap 2.5 s after",
         {{11.2, 0.0, -1}, {94.1, 99.9, 80}}},
        {"clean GSM x15 (300 ms a datagram)",
         {{0.0, -1, -1}, {100.0, -1, 80}}},
        {"clean iLBC 30 ms x10 (300 ms a datagram)",
         {{0.0, -1, -1}, {100.0, -1, 90}}},
        {"x12 u-law, path 150 ms slower for 1 s every 5 s",
         {{99.5, -1, 220}, {99.5, -1, 220}}},
        {"x15 u-law, path 150 ms slower for 1 s every 5 s",
         {{0.0, -1, -1}, {100.0, -1, 220}}},
        {"x6 u-law, path 200 ms slower for 1 s every 5 s",
         {{28.7, -1, 80}, {96.1, -1, 160}}},
        {"x10 u-law, path 200 ms slower for 1 s every 5 s",
         {{26.5, -1, 80}, {96.3, -1, 80}}},
        {"x8 u-law, path 150 ms slower for 1 s every 3 s, 0-20 ms jitter",
         {{56.5, -1, 87}, {84.6, -1, 222}}},
        {"x12 u-law, path 150 ms slower for 1 s every 3 s",
         {{99.5, -1, 220}, {99.5, -1, 220}}},
        {"x1 u-law, 500 ms bursts of 0-150 ms jitter every 2 s",
         {{94.9, -1, 190}, {94.9, -1, 190}}},
        {"x3 u-law, 500 ms bursts of 0-150 ms jitter every 2 s",
         {{97.0, -1, 210}, {97.0, -1, 210}}},
        {"x12 u-law, 10 s of 0-150 ms jitter in every 20 s",
         {{100.0, -1, 230}, {100.0, -1, 230}}},
        {"x8 u-law, talks 4 s in 5 s, path 150 ms slower at 10-11 s (delay from 30 s)",
         {{8.0, 0.0, -1}, {94.5, 100.0, 80}}},
        {"x8 u-law, talks 4 s in 5 s with comfort noise, path 150 ms slower at 10-11 s (delay from 30 s)",
         {{8.0, 0.0, -1}, {94.5, 100.0, 80}}},
        {"x3 u-law, 10 s of 0-150 ms jitter, then calm: the first 5 s of calm",
         {{98.8, -1, 170}, {98.8, -1, 170}}},
        {"x12 u-law, 10 s of 0-150 ms jitter, then calm: the first 5 s of calm",
         {{100.0, -1, 230}, {100.0, -1, 230}}},
    };
    return m;
}

struct Result {
    double share = 0, after = -1;
    int64_t back = -2;
    long delay = -1;  // median ms from a datagram's arrival to its first sample playing
    long sig[3] = {-1, -1, -1};  // TEXT, DTMF, HANGUP delays (ms)
    std::vector<double> hours;
};

// ---- the simulated network: datagrams the layer reads when they are due ----

struct Net {
    std::multimap<int64_t, std::vector<unsigned char>> due;  // by arrival (fake ms)
    sockaddr_in from{};
    FarEnd* far = nullptr;
    int64_t ack_delay = 30;
};
Net* gNet = nullptr;

ssize_t NetRecv(int, void* data, size_t len, int, sockaddr* from, socklen_t* fromlen) {
    if (!gNet || gNet->due.empty() || gNet->due.begin()->first > FakeNowMs()) {
        errno = EAGAIN;
        return -1;
    }
    auto it = gNet->due.begin();
    const size_t n = std::min(len, it->second.size());
    memcpy(data, it->second.data(), n);
    gNet->due.erase(it);
    memcpy(from, &gNet->from, sizeof gNet->from);
    *fromlen = sizeof gNet->from;
    return static_cast<ssize_t>(n);
}

// What the layer sends: the far end learns its sequence and acknowledges.
ssize_t NetSend(int, const void* data, size_t len, int, const sockaddr*, socklen_t) {
    if (!gNet || !gNet->far) return static_cast<ssize_t>(len);
    Frame f = Decode(static_cast<const unsigned char*>(data), len);
    if (!f.full) return static_cast<ssize_t>(len);
    FarEnd& far = *gNet->far;
    if (!far.peer) far.peer = f.h.scallno;
    const bool uncounted = f.h.type == IAX_FRAME_IAX &&
                           (f.sub == IAX_COMMAND_ACK || f.sub == IAX_COMMAND_VNAK || f.sub == IAX_COMMAND_INVAL ||
                            f.sub == IAX_COMMAND_TXCNT || f.sub == IAX_COMMAND_TXACC);
    if (uncounted) return static_cast<ssize_t>(len);
    if (f.h.oseqno == far.iseqno) far.iseqno++;
    gNet->due.emplace(FakeNowMs() + gNet->ack_delay,
                      far.Full(IAX_FRAME_IAX, IAX_COMMAND_ACK, {}, f.h.ts, f.h.iseqno, far.iseqno));
    return static_cast<ssize_t>(len);
}

std::atomic<int> gLevel{0};

// ---- one call ------------------------------------------------------------------

Result RunRow(const Row& r, uint16_t callno) {
    iax_context* ctx = iax_context_new();
    iax_context_use(ctx);
    iax_socket_init_at("127.0.0.1", 0);
    iax_set_networking(&NetSend, &NetRecv);
    iax_set_jb_output_level(&gLevel);
    gLevel = 0;

    FarEnd far("127.0.0.1", callno);
    Net net;
    net.from = far.addr;
    net.far = &far;
    gNet = &net;
    iax_session_record* s = iax_session_new();
    s->peeraddr = far.addr;
    s->peercallno = far.callno;
    // The call's format, as its ACCEPT gave it: minis play when the first
    // full voice frame is lost.
    s->callformat = r.codec.format;
    far.peer = s->callno;
    sjbSetActive(s->jb, 1);

    std::mt19937 rng(r.seed ? r.seed : callno);
    std::uniform_real_distribution<double> uni(0, 1);
    const uint32_t t0 = r.t0;
    const int64_t start = FakeNowMs();
    auto now = [&] { return FakeNowMs() - start; };
    auto far_ts = [&](int64_t t) {
        int64_t stepped = 0;
        for (const auto& st : r.steps) stepped += t >= st.first ? st.second : 0;
        return static_cast<uint32_t>(t0 + static_cast<int64_t>(std::llround(static_cast<double>(t) * (1 + r.ppm / 1e6))) +
                                     stepped);
    };
    // The path: when a datagram sent at t arrives.
    int64_t last_leave = 0;
    auto leaves = [&](int64_t t, bool in_order) {
        int64_t d = 30 + (r.slower_at >= 0 && t >= r.slower_at ? r.slower_ms : 0);
        if (r.spike_every && t >= r.spike_every && t % r.spike_every < r.spike_ms && (r.spike_until < 0 || t < r.spike_until))
            d += r.spike_delay;
        const bool jittery = (!r.jitter_every || t % r.jitter_every < r.jitter_on) && (r.jitter_until < 0 || t < r.jitter_until);
        if (r.jitter && jittery) d += static_cast<int64_t>(uni(rng) * r.jitter);
        if (r.reorder > 0 && uni(rng) < r.reorder) d += 45;
        int64_t at = t + d;
        if (r.queue_at >= 0 && t >= r.queue_at) {
            const int64_t drained = r.queue_at + r.queue_ms + (t - r.queue_at) / 2;
            at = std::max(at, drained);
        }
        if (in_order) at = std::max(at, last_leave);
        last_leave = std::max(last_leave, at);
        return at;
    };
    auto lost = [&](int64_t t) {
        if (r.loss > 0 && uni(rng) < r.loss) return true;
        return r.burst_every > 0 && t > 1000 && t % r.burst_every < r.burst_ms;
    };
    auto put = [&](int64_t at, std::vector<unsigned char> bytes) { net.due.emplace(start + at, std::move(bytes)); };
    // When it arrives, -1 lost.
    auto send = [&](int64_t t, std::vector<unsigned char> bytes) -> int64_t {
        if (lost(t)) return -1;
        const bool in_order = !r.jitter && r.reorder <= 0;
        const int64_t at = leaves(t, in_order);
        if (r.dup > 0 && uni(rng) < r.dup) put(at + 10, bytes);
        put(at, std::move(bytes));
        return at;
    };

    struct Played {
        int64_t sent;
        long voice;
        bool played;
        int64_t arrived = -1;
        long delay = -1;  // from arriving to its first sample playing
    };
    std::vector<Played> out;
    std::unordered_map<uint32_t, size_t> by_ts;
    int64_t next_at = 0;  // the next datagram's first sample (ms into the call)
    int last_format = 0;
    uint32_t last_ts = 0;
    size_t next_forged = 0;
    std::vector<Forge> forged = r.forged;
    std::sort(forged.begin(), forged.end(), [](const Forge& a, const Forge& b) { return a.at < b.at; });
    int64_t sig_sent[3] = {-1, -1, -1};
    Result res;
    bool hung = false;
    const int64_t hangup_at = r.sig_at >= 0 ? r.until : -1;
    const int64_t end = r.sig_at >= 0 ? r.until + 3000 : r.until;
    auto sent_sig = [&](int i, int64_t t) { sig_sent[i] = leaves(t, true); };

    while (now() < end && !hung) {
        const int64_t t = now();
        // The far end: a datagram when its last frame's samples are in.
        for (;;) {
            const Codec* codec = &r.codec;
            int per = r.per;
            for (const Phase& ph : r.phases)
                if (next_at >= ph.at) {
                    codec = &ph.codec;
                    per = ph.per;
                }
            const Codec& c = *codec;
            const int64_t dur = c.frame_ms * per;
            if (next_at + dur > t || next_at >= r.until) break;
            const int64_t first = next_at;
            next_at += dur;
            if (r.talk_every && first % r.talk_every >= r.talk_on) {
                if (r.cng && (first - dur) % r.talk_every < r.talk_on)
                    send(next_at, far.Full(IAX_FRAME_CNG, 40, {}, far_ts(first)));
                continue;
            }
            if (r.quiet_at >= 0 && first >= r.quiet_at && first < r.quiet_at + r.quiet_ms) continue;
            std::vector<unsigned char> payload;
            for (int i = 0; i < per; ++i) payload.insert(payload.end(), c.frame.begin(), c.frame.end());
            const uint32_t ts = far_ts(first);
            by_ts[ts] = out.size();
            out.push_back({first, static_cast<long>(dur), false});
            if (r.lose_at >= first && r.lose_at < first + dur) continue;
            const bool full = c.format != last_format || (ts >> 16) != (last_ts >> 16);
            last_format = c.format;
            last_ts = ts;
            if (full) {
                out.back().arrived = send(first + dur, far.Full(IAX_FRAME_VOICE, c.format, payload, ts));
            } else {
                std::vector<unsigned char> b(4);
                iax_mini_header mh{far.callno, static_cast<uint16_t>(ts)};
                iax_mini_header_write(b.data(), &mh);
                b.insert(b.end(), payload.begin(), payload.end());
                out.back().arrived = send(first + dur, b);
            }
        }
        if (r.lagrq && t > 0 && t % 10000 == 0 && t < r.until) send(t, far.Full(IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, {}, far_ts(t)));
        if (r.lagrq && t > 0 && t % 10000 == 5000 && t < r.until) send(t, far.Full(IAX_FRAME_IAX, IAX_COMMAND_PING, {}, far_ts(t)));
        if (r.sig_at >= 0 && t == r.sig_at) {
            sent_sig(0, t);
            put(sig_sent[0], far.Full(IAX_FRAME_TEXT, 0, {'r', 'e', 'a', 'l'}, far_ts(t)));
        }
        if (r.sig_at >= 0 && t == r.sig_at + 300) {
            sent_sig(1, t);
            put(sig_sent[1], far.Full(IAX_FRAME_DTMF, '5', {}, far_ts(t)));
        }
        if (hangup_at >= 0 && t == hangup_at) {
            sent_sig(2, t);
            put(sig_sent[2], far.Full(IAX_FRAME_IAX, IAX_COMMAND_HANGUP, {}, far_ts(t)));
        }
        // The forger, at the far end's address.
        for (; next_forged < forged.size() && forged[next_forged].at <= t; ++next_forged) {
            const Forge& f = forged[next_forged];
            const uint32_t ts = static_cast<uint32_t>(static_cast<int64_t>(far_ts(f.at)) + f.offset);
            const std::vector<unsigned char> body(static_cast<size_t>(f.bytes), 0x33);
            switch (f.kind) {
            case kMini: {
                std::vector<unsigned char> b(4);
                iax_mini_header mh{far.callno, static_cast<uint16_t>(ts)};
                iax_mini_header_write(b.data(), &mh);
                b.insert(b.end(), body.begin(), body.end());
                put(t, b);
                break;
            }
            // In sequence: the number the layer expects next, which the far
            // end's own next frame carries too.
            case kLagrq: put(t, far.Full(IAX_FRAME_IAX, IAX_COMMAND_LAGRQ, {}, ts, far.oseqno)); break;
            case kText: put(t, far.Full(IAX_FRAME_TEXT, 0, {'f'}, ts, far.oseqno)); break;
            case kVoice:
                put(t, far.Full(IAX_FRAME_VOICE, last_format ? last_format : r.codec.format, body, ts, far.oseqno));
                break;
            }
        }
        Advance(10);
        gLevel = std::max(0, gLevel - 10);
        if (r.stall_at >= 0 && t >= r.stall_at && t < r.stall_at + r.stall_ms) continue;
        while (iax_event_record* ev = iax_event_get()) {
            const unsigned char first = ev->datalen > 0 ? ev->data[0] : 0;
            if (ev->etype == iax_ev_voice) {
                if (ev->datalen > 0 && first != 0x33) {
                    auto it = by_ts.find(ev->ts);
                    if (it != by_ts.end() && !out[it->second].played) {
                        Played& p = out[it->second];
                        p.played = true;
                        if (p.arrived >= 0) p.delay = static_cast<long>(now() + gLevel - p.arrived);
                    }
                }
                gLevel += ev->datalen ? iax_frame_duration(ev) : ev->code;
            }
            if (ev->etype == iax_ev_cng) gLevel += ev->code;
            const long at = static_cast<long>(now());
            if (ev->etype == iax_ev_text && first == 'r' && res.sig[0] < 0) res.sig[0] = at - static_cast<long>(sig_sent[0]);
            if (ev->etype == iax_ev_dtmf && res.sig[1] < 0) res.sig[1] = at - static_cast<long>(sig_sent[1]);
            if (ev->etype == iax_ev_hangup) {
                res.sig[2] = at - static_cast<long>(sig_sent[2]);
                hung = true;
            }
            iax_event_release(ev);
        }
    }
    auto share = [&](int64_t from, int64_t to) {
        long sent = 0, played = 0;
        for (const Played& p : out)
            if (p.sent >= from && p.sent < to) {
                sent += p.voice;
                played += p.played ? p.voice : 0;
            }
        return sent ? 100.0 * static_cast<double>(played) / static_cast<double>(sent) : -1;
    };
    const int64_t to = r.to >= 0 ? r.to : r.until;
    res.share = share(r.from, to);
    const int64_t after_from = r.after_from >= 0 ? r.after_from : r.event_at + 5000;
    {
        std::vector<long> d;
        for (const Played& p : out)
            if (p.delay >= 0 && p.sent >= (r.event_at >= 0 ? after_from : r.from) && p.sent < to) d.push_back(p.delay);
        if (!d.empty()) {
            std::nth_element(d.begin(), d.begin() + static_cast<long>(d.size() / 2), d.end());
            res.delay = d[d.size() / 2];
        }
    }
    if (r.event_at >= 0) {
        res.after = share(after_from, to);
        res.back = -1;
        for (const Played& p : out)
            if (p.sent >= r.event_at && p.played) {
                res.back = p.sent - r.event_at;
                break;
            }
    }
    if (r.hour > 0)
        for (int64_t h = 0; h < to; h += r.hour) res.hours.push_back(share(std::max(h, r.from), std::min(h + r.hour, to)));
    if (iax_session_in_list(s)) iax_session_destroy(s);
    gNet = nullptr;
    iax_set_jb_output_level(nullptr);
    iax_context_free(ctx);
    iax_context_use(nullptr);
    return res;
}

// ---- the rows ------------------------------------------------------------------

// The name of a row's h-th window of `every` ms.
std::string WindowName(int64_t every, size_t h, bool quick) {
    const int64_t n = static_cast<int64_t>(h);
    if (every < 60000) return ", " + std::to_string(n * every / 1000) + "-" + std::to_string((n + 1) * every / 1000) + " s";
    return (quick ? ", 5 min " : ", hour ") + std::to_string(h + 1);
}

std::vector<Forge> Sparse(int64_t from, int64_t until, int64_t offset, int bytes) {
    std::vector<Forge> f;
    for (int i = 0; i < 15; ++i) f.push_back({from + 20 * i, offset, bytes});
    for (int64_t t = from + 300; t < until; t += 150) f.push_back({t, offset, bytes});
    return f;
}

std::vector<Row> Rows(bool quick) {
    std::vector<Row> rows;
    auto add = [&](Row r) { rows.push_back(std::move(r)); };
    const Codec speex = Speex();
    std::vector<Codec> codecs = {Ulaw(), Gsm(), Ilbc()};
    if (!speex.frame.empty()) codecs.push_back(speex);
    // Clean path.
    for (const Codec& c : codecs)
        for (int per : {1, 2, 3, 4, 6}) {
            Row r;
            r.name = std::string("clean ") + c.name + " x" + std::to_string(per);
            r.codec = c;
            r.per = per;
            add(r);
        }
    {
        Row r;
        r.name = "clean u-law x12 (240 ms a datagram)";
        r.per = 12;
        add(r);
        r = Row();
        r.name = "clean codec change u-law->GSM at 15 s";
        r.phases = {{15000, Gsm(), 1}};
        r.event_at = 15000;
        add(r);
        r = Row();
        r.name = "clean packing change x1->x3 at 15 s";
        r.phases = {{15000, Ulaw(), 3}};
        r.event_at = 15000;
        add(r);
    }
    // Impairments, alone and with the path 1 s / 2 s slower at 10 s.
    struct Imp {
        const char* name;
        double loss, dup, reorder;
        int64_t burst;
        int jitter;
    } imps[] = {{"loss 5%", 0.05, 0, 0, 0, 0},   {"loss 10%", 0.10, 0, 0, 0, 0}, {"loss 20%", 0.20, 0, 0, 0, 0},
                {"200 ms bursts", 0, 0, 0, 200, 0}, {"jitter 80 ms", 0, 0, 0, 0, 80}, {"reordering", 0, 0, 0.1, 0, 0},
                {"duplicates 10%", 0, 0.1, 0, 0, 0}};
    for (const Imp& i : imps)
        for (int64_t slower : {0, 1000, 2000}) {
            Row r;
            r.name = std::string(i.name) + (slower ? ", path " + std::to_string(slower / 1000) + " s slower at 10 s" : "");
            r.loss = i.loss;
            r.dup = i.dup;
            r.reorder = i.reorder;
            r.burst_every = i.burst ? 2000 : 0;
            r.burst_ms = i.burst;
            r.jitter = i.jitter;
            if (slower) {
                r.slower_at = 10000;
                r.slower_ms = slower;
                r.event_at = 10000;
            }
            add(r);
        }
    for (int64_t stall : {400, 1000, 2000}) {
        Row r;
        r.name = "stall " + std::to_string(stall) + " ms at 10 s";
        r.stall_at = 10000;
        r.stall_ms = stall;
        r.event_at = 10000;
        add(r);
    }
    {
        Row r;
        r.name = "queue 1.5 s at 10 s, drains in order";
        r.queue_at = 10000;
        r.queue_ms = 1500;
        r.event_at = 10000;
        add(r);
    }
    // Hours at a drifting far clock.
    for (double ppm : {500.0, -500.0})
        for (bool lagrq : {true, false}) {
            Row r;
            r.name = std::string("4 h ") + (ppm > 0 ? "+500" : "-500") + " ppm" + (lagrq ? ", LAGRQ 10 s" : ", no LAGRQ");
            r.ppm = ppm;
            r.lagrq = lagrq;
            r.until = quick ? 20 * 60000 : 4 * 3600000LL;
            r.hour = quick ? 5 * 60000 : 3600000;
            add(r);
        }
    for (int64_t min : {3, 10}) {
        Row r;
        r.name = "silence " + std::to_string(min) + " min then voice";
        r.quiet_at = 10000;
        r.quiet_ms = min * 60000;
        r.until = 10000 + min * 60000 + 30000;
        r.event_at = r.after_from = r.quiet_at + r.quiet_ms;
        add(r);
    }
    // Packed frames, the path 1 s slower at 10 s.
    for (const Codec& c : {Ulaw(), Gsm(), Ilbc()})
        for (bool spurts : {false, true}) {
            Row r;
            r.name = std::string("x3 ") + c.name + ", path 1 s slower at 10 s" + (spurts ? ", 200 ms every 1.2 s" : "");
            r.codec = c;
            r.per = 3;
            r.slower_at = 10000;
            r.slower_ms = 1000;
            r.event_at = 10000;
            if (spurts) {
                r.talk_on = 200;
                r.talk_every = 1200;
            }
            add(r);
        }
    // A far clock stepped forward.
    for (int64_t step : {2600, 5000}) {
        Row r;
        r.name = "far clock +" + std::to_string(step) + " ms at 15 s";
        r.steps = {{15000, step}};
        r.until = quick ? 60000 : 300000;
        r.event_at = 15000;
        add(r);
    }
    // Long datagrams (a standard server passes GSM and iLBC on framed up to
    // 300 ms) through loss, pauses, stalls and a queue that drains. Their
    // seeds are fixed: a row's randomness does not follow its place.
    {
        auto packed = [](std::string name, const Codec& c, int per, double loss) {
            Row r;
            r.name = std::move(name);
            r.codec = c;
            r.per = per;
            r.loss = loss;
            r.seed = 1;
            return r;
        };
        Row r;
        r.name = "x12 u-law, one datagram lost at 10 s";
        r.per = 12;
        r.lose_at = 10000;
        r.from = 10000;
        r.to = 29000;
        add(r);
        for (unsigned seed : {1u, 2u, 3u}) {
            r = packed("x12 u-law, loss 5%, seed " + std::to_string(seed), Ulaw(), 12, 0.05);
            r.seed = seed;
            add(r);
        }
        struct Packed {
            Codec codec;
            int per;
        } lossy[] = {{Gsm(), 12}, {Ilbc(), 8}, {Ulaw(), 11}};
        for (const Packed& p : lossy)
            add(packed("x" + std::to_string(p.per) + " " + p.codec.name + ", loss 5%", p.codec, p.per, 0.05));
        for (const Packed& p : {Packed{Ulaw(), 12}, Packed{Gsm(), 6}}) {
            r = packed("x" + std::to_string(p.per) + " " + p.codec.name + ", jitter 60 ms, loss 5%", p.codec, p.per,
                       0.05);
            r.jitter = 60;
            add(r);
        }
        r = Row();
        r.name = "x12 u-law, talks 2.4 s, pauses 1.2 s without comfort noise";
        r.per = 12;
        r.talk_on = 2400;
        r.talk_every = 3600;
        add(r);
        r = Row();
        r.name = "packing x1 -> x6 at 10 s -> x12 at 20 s -> x1 at 30 s: the x12 part";
        r.phases = {{10000, Ulaw(), 6}, {20000, Ulaw(), 12}, {30000, Ulaw(), 1}};
        r.from = 20000;
        r.to = 30000;
        r.until = 40000;
        add(r);
        r = packed("x6 iLBC 30 ms, loss 5%, stall 2 s at 10 s, 2 min", Ilbc(), 6, 0.05);
        r.stall_at = r.event_at = 10000;
        r.stall_ms = 2000;
        r.until = 120000;
        add(r);
        r = packed("x8 u-law, loss 20%, stall 2 s at 10 s", Ulaw(), 8, 0.20);
        r.stall_at = r.event_at = 10000;
        r.stall_ms = 2000;
        add(r);
        if (!speex.frame.empty()) {
            r = packed("x8 Speex, loss 5%, queue 1.5 s at 10 s, drains in order", speex, 8, 0.05);
            r.queue_at = r.event_at = 10000;
            r.queue_ms = 1500;
            add(r);
        }
        for (const Codec& c : {Ilbc20(), Ulaw()}) add(packed(std::string("x4 ") + c.name + ", loss 10%", c, 4, 0.10));
        r = Row();
        r.name = "x8 u-law, stall 400 ms at 10 s (delay after)";
        r.per = 8;
        r.stall_at = r.event_at = 10000;
        r.stall_ms = 400;
        add(r);
        r = Row();
        r.name = "far clock +30 s at 11 s and at 13 s, no frame in sequence between";
        r.steps = {{11000, 30000}, {13000, 30000}};
        r.event_at = 13000;
        r.until = 90000;
        add(r);
        // The same with stamps that wrap (a full voice frame, in sequence)
        // 10.5 s into the call and again 2.5 s after the second step, and no
        // LAGRQ or PING.
        r.name = "far clock +30 s at 11 s and at 13 s, no LAGRQ, stamps wrap 2.5 s after";
        r.t0 = 55036;
        r.lagrq = false;
        add(r);
        for (const Codec& c : {Gsm(), Ilbc()}) {
            r = Row();
            r.per = c.frame_ms == 20 ? 15 : 10;
            r.name = "clean " + std::string(c.name) + " x" + std::to_string(r.per) + " (300 ms a datagram)";
            r.codec = c;
            add(r);
        }
    }
    // A path whose delay or jitter comes and goes: delay the last bursts
    // needed is not spare in the calm between them. The path `delay` ms
    // slower for 1 s in every `every` ms:
    auto spikes = [](int per, int64_t delay, int64_t every) {
        Row r;
        r.name = "x" + std::to_string(per) + " u-law, path " + std::to_string(delay) + " ms slower for 1 s every " +
                 std::to_string(every / 1000) + " s";
        r.per = per;
        r.spike_every = every;
        r.spike_ms = 1000;
        r.spike_delay = delay;
        r.until = 51000;
        return r;
    };
    for (int per : {12, 15}) add(spikes(per, 150, 5000));
    // Spikes as long as the buffer may hold: once one ends, the datagrams in
    // sequence that come sooner play while the estimate of where the stream
    // arrives follows (the last second is left for the last ones to play).
    for (int per : {6, 10}) {
        Row r = spikes(per, 200, 5000);
        r.to = 50000;
        add(r);
    }
    {
        Row r = spikes(8, 150, 3000);
        r.name += ", 0-20 ms jitter";
        r.jitter = 20;
        r.seed = 1;
        r.to = 50000;
        add(r);
    }
    add(spikes(12, 150, 3000));
    for (int per : {1, 3}) {
        Row r;
        r.name = "x" + std::to_string(per) + " u-law, 500 ms bursts of 0-150 ms jitter every 2 s";
        r.per = per;
        r.jitter = 150;
        r.jitter_every = 2000;
        r.jitter_on = 500;
        r.seed = 1;
        r.until = 21000;
        add(r);
    }
    {
        Row r;
        r.name = "x12 u-law, 10 s of 0-150 ms jitter in every 20 s";
        r.per = 12;
        r.jitter = 150;
        r.jitter_every = 20000;
        r.jitter_on = 10000;
        r.seed = 1;
        r.to = 80000;
        r.until = 81000;
        r.hour = 10000;
        add(r);
    }
    // One spike, then a steady path: its delay is kept for the seconds the
    // like of it may come back in, then given back (in the pauses' comfort
    // noise, where the far end sends it).
    for (bool cng : {false, true}) {
        Row r;
        r.name = std::string("x8 u-law, talks 4 s in 5 s") + (cng ? " with comfort noise" : "") +
                 ", path 150 ms slower at 10-11 s (delay from 30 s)";
        r.per = 8;
        r.talk_on = 4000;
        r.talk_every = 5000;
        r.cng = cng;
        r.spike_every = 10000;
        r.spike_until = 11000;
        r.spike_ms = 1000;
        r.spike_delay = 150;
        r.from = 12000;
        r.event_at = 10000;
        r.after_from = 30000;
        r.until = 45000;
        add(r);
    }
    for (int per : {3, 12}) {
        Row r;
        r.name = "x" + std::to_string(per) + " u-law, 10 s of 0-150 ms jitter, then calm: the first 5 s of calm";
        r.per = per;
        r.jitter = 150;
        r.jitter_until = 10000;
        r.seed = 1;
        r.from = 10000;
        r.to = 15000;
        r.until = 20000;
        add(r);
    }
    // Forged rows, each with signalling, beside the clean call.
    auto forged = [&](std::string name, std::vector<Forge> f, int64_t sig_at) {
        Row r;
        r.name = "forged: " + name;
        r.forged = std::move(f);
        r.sig_at = sig_at;
        return r;
    };
    {
        Row r = forged("none (clean, signalling)", {}, 12000);
        add(r);
    }
    add(forged("one 32000-byte mini at 5 s", {{5000, 20, 32000}}, 5500));
    {
        std::vector<Forge> f;
        for (int64_t t = 5000; t < 10000; t += 20) f.push_back({t, -30, 1600});
        add(forged("1600-byte same-stamp copies 5-10 s", f, 7000));
    }
    for (int64_t offset : {-500, 300}) {
        Row r;
        std::vector<Forge> f;
        for (int64_t t = 5000; t < 8000; t += 150) f.push_back({t, offset, 160});
        r = forged("sparse minis every 150 ms at " + std::to_string(offset) + " ms in a 4-8 s pause", f, 6000);
        r.quiet_at = 4000;
        r.quiet_ms = 4000;
        r.event_at = r.after_from = 8000;
        add(r);
    }
    {
        std::vector<Forge> f;
        for (int i = 0; i < 15; ++i) f.push_back({6000 + 200 * i, -1500, 160});
        Row r = forged("x3, 15 minis in a 4-10 s pause", f, 12000);
        r.per = 3;
        r.quiet_at = 4000;
        r.quiet_ms = 6000;
        r.event_at = r.after_from = 10000;
        add(r);
    }
    for (ForgeKind k : {kLagrq, kVoice})
        for (int64_t ahead : {52000LL, 600000LL, 0x40000000LL, 0x80000000LL}) {
            char name[96];
            snprintf(name, sizeof name, "3 %s in sequence %lld ms ahead", k == kLagrq ? "LAGRQ" : "voice",
                     static_cast<long long>(ahead));
            std::vector<Forge> f;
            for (int i = 0; i < 3; ++i) f.push_back({5000 + 20 * i, ahead, 160, k});
            add(forged(name, f, 8000));
        }
    for (int64_t off : {60000, -60000}) {
        std::vector<Forge> f;
        for (int64_t t = 5000; t < 15000; t += 20) f.push_back({t, off, 0, (t / 20) % 2 ? kLagrq : kText});
        add(forged("flood LAGRQ/TEXT in sequence at " + std::to_string(off) + " ms, 5-15 s", f, 10000));
    }
    struct After {
        const char* name;
        bool stall;
        int64_t offset;
    } afters[] = {{"2 s stall at 8 s, minis at the stream's stamps", true, 0},
                  {"2 s stall at 8 s, minis where the left stream would be", true, -2000},
                  {"path 1 s slower at 8 s, minis at the stream's stamps", false, 0},
                  {"path 1 s slower at 8 s, minis where the left stream would be", false, 1000}};
    // The honest move of an After row, and the window its share is read over.
    auto after = [&](const After& a, std::string name, std::vector<Forge> f) {
        Row r = forged(std::move(name), std::move(f), 18000);
        if (a.stall) {
            r.stall_at = 8000;
            r.stall_ms = 2000;
        } else {
            r.slower_at = 8000;
            r.slower_ms = 1000;
        }
        r.from = 12000;
        r.to = 25000;
        r.until = 27000;
        return r;
    };
    for (const After& a : afters) add(after(a, a.name, Sparse(12000, 26000, a.offset, 160)));
    // The same after an honest move, the far end talking 1 s in every 2 s,
    // and a forged mini or three where the left stream would be in each pause.
    for (const After& a : afters)
        for (int per_pause : {1, 3}) {
            std::vector<Forge> f;
            for (int64_t t = 12000; t < 26000; t += 2000)
                for (int i = 0; i < per_pause; ++i) f.push_back({t + 1300 + 150 * i, a.offset, 160});
            Row r = after(a, std::string(a.name) + ", talk 1 s in 2, " + std::to_string(per_pause) + " in each pause",
                          std::move(f));
            r.talk_on = 1000;
            r.talk_every = 2000;
            add(r);
        }
    // Forged minis as dense as the stream (or twice as dense) during speech,
    // at a fixed offset from it, or walking away from it a little at a time;
    // "after": once the forger stopped at 8 s.
    auto dense = [&](std::string name, std::vector<Forge> f) {
        Row r = forged("160-byte minis " + name + ", 2-8 s", std::move(f), 5000);
        r.from = 2000;
        r.until = 14000;
        r.event_at = r.after_from = 8000;
        add(r);
    };
    for (int every : {20, 10})
        for (int64_t offset : {-300LL, -100LL, -60LL, 20LL, 60LL, 100LL, 150LL, 250LL, 500LL}) {
            std::vector<Forge> f;
            for (int64_t t = 2000; t < 8000; t += every) f.push_back({t, offset, 160});
            dense("every " + std::to_string(every) + " ms at " + std::to_string(offset) + " ms", std::move(f));
        }
    for (int every : {20, 10})
        for (int64_t rate : {-4LL, -2LL, 2LL, 4LL, 8LL}) {  // ms of offset per 100 ms
            std::vector<Forge> f;
            for (int64_t t = 2000; t < 8000; t += every) f.push_back({t, (t - 2000) * rate / 100, 160});
            dense("every " + std::to_string(every) + " ms walking " + std::to_string(rate * 10) + " ms/s", std::move(f));
        }
    for (int every : {240, 20}) {
        std::vector<Forge> f;
        const int bytes = every == 240 ? 960 : 4;
        for (int64_t t = 2000; t < 8000; t += every) f.push_back({t + 30, -30, bytes});
        Row r = forged(std::to_string(bytes) + "-byte minis 20 ms before real stamps every " + std::to_string(every) + " ms",
                       f, 5000);
        r.from = 2000;
        r.to = 8000;
        r.until = 10000;
        add(r);
    }
    (void)speex;
    return rows;
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = false;
    std::vector<std::string> filters;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--quick")
            quick = true;
        else
            filters.push_back(argv[i]);
    }
    // ZV_BENCH_LOG=1: the layer's log lines of each row to stderr, and the
    // buffer's to stdout.
    const bool log = getenv("ZV_BENCH_LOG") != nullptr;
    // The table goes to our own stream; the engine's own prints to stdout go
    // nowhere unless asked for.
    fflush(stdout);
    FILE* table = fdopen(dup(1), "w");
    if (!log && !freopen("/dev/null", "w", stdout)) return 1;
    iax_set_time_source(&FakeNow);
    sjbSetClock(&FakeNowMs);
    voip_log_callback_set(&LogSink);
    voip_log_mask_set(log ? 63 : 0);
    iax_use_jitterbuffer = 1;
    if (Speex().frame.empty()) fprintf(table, "# no Speex encoder in this build: Speex rows left out\n");
    long clean_sig[3] = {-1, -1, -1};
    uint16_t callno = 2000;
    fprintf(table, "%-100s %7s %7s %7s %8s  %-36s %s\n", "row", "share%", "after%", "back ms", "delay ms",
            "04a27dc and 0014768 share/after/delay", "signalling TEXT/DTMF/HANGUP ms (vs clean)");
    for (const Row& r : Rows(quick)) {
        const bool wanted = filters.empty() || std::any_of(filters.begin(), filters.end(), [&](const std::string& f) {
                                return r.name.find(f) != std::string::npos;
                            });
        const bool clean_sig_row = r.sig_at >= 0 && r.forged.empty();
        if (!wanted && !(clean_sig_row && clean_sig[0] < 0)) continue;
        Logs().clear();
        if (log) fprintf(stderr, "ROW %s\n", r.name.c_str());
        const Result res = RunRow(r, callno++);
        if (log)
            for (const std::string& l : Logs()) fputs(l.c_str(), stderr);
        if (clean_sig_row) std::copy(res.sig, res.sig + 3, clean_sig);
        if (!wanted) continue;
        char after[32] = "-", back[32] = "-", delay[32] = "-", old[80] = "";
        if (res.after >= 0) snprintf(after, sizeof after, "%.1f", res.after);
        if (res.back >= -1) snprintf(back, sizeof back, "%lld", static_cast<long long>(res.back));
        if (res.delay >= 0) snprintf(delay, sizeof delay, "%ld", res.delay);
        const auto o = OldFigures().find(r.name);
        if (o != OldFigures().end()) {
            std::string both;
            for (const Old* f : {&o->second.at04a27dc, &o->second.at0014768}) {
                char sh[32], a[32] = "-", d[32] = "-", one[112];
                snprintf(sh, sizeof sh, "%.1f", f->share);
                if (f->after >= 0) snprintf(a, sizeof a, "%.1f", f->after);
                if (f->delay >= 0) snprintf(d, sizeof d, "%ld", f->delay);
                snprintf(one, sizeof one, "%s/%s/%s", sh, a, d);
                snprintf(sh, sizeof sh, "%-18.18s", one);
                both += sh;
            }
            snprintf(old, sizeof old, "%s", both.c_str());
        }
        std::string sig;
        if (r.sig_at >= 0) {
            char b[128];
            snprintf(b, sizeof b, "%ld/%ld/%ld (%+ld/%+ld/%+ld)", res.sig[0], res.sig[1], res.sig[2],
                     res.sig[0] - clean_sig[0], res.sig[1] - clean_sig[1], res.sig[2] - clean_sig[2]);
            sig = b;
        }
        fprintf(table, "%-100s %7.1f %7s %7s %8s  %-36s %s\n", r.name.c_str(), res.share, after, back, delay, old,
                sig.c_str());
        for (size_t h = 0; h < res.hours.size(); ++h)
            fprintf(table, "%-100s %7.1f\n", ("  " + r.name + WindowName(r.hour, h, quick)).c_str(), res.hours[h]);
        fflush(table);
    }
    return 0;
}
