#!/usr/bin/env python3
"""Seeded lossy, jittery, reordering and duplicating UDP relay for the tests.

The client sends to the relay's port; the relay forwards to --upstream from a
socket of its own and sends the answers back to the client's last address.
Every decision comes from a random generator seeded per direction and drawn
the same number of times for every datagram, so a run is replayed exactly by
its seed as long as the same datagrams pass in each direction.

  udp_relay.py --upstream 127.0.0.2:PORT [--listen 127.0.0.1] --seed 7
               [--loss PCT] [--loss-by order|frame]
               [--delay MS] [--jitter MS] [--reorder PCT] [--dup PCT]
               [--dirs c2s,s2c] [--drop c2s:1,4] [--drop-match s2c:IAX:ACCEPT:1]
               [--client HOST:PORT] [--log FILE] [--timeout S] [--swap-window MS]
               [--spell DIR:SECONDS:MS[:AT]] [--log-payload] [--dup-gap MS]
               [--pause DIR:AT:SECONDS] [--forge DIR:AFTER_MS:COUNT:GAP_MS:AHEAD_MS]
               [--forge-at DIR:AT:COUNT:GAP_MS:AHEAD_MS]

--loss-by frame decides each loss from the frame itself instead of from the
datagram's place in the stream, so timing that adds or moves a PING or a
retransmission changes nothing else: a full frame is known by its type,
subclass and how many such frames came before it (a retransmission is the
frame it repeats), an ACK by the frame of the other direction it answers
(same call and timestamp), a mini frame by its place among mini frames; the
n-th copy of the same frame is lost or not by the seed alone.
Directions: c2s (client to server) and s2c. --drop gives datagram numbers
(from 1) to lose; --drop-match loses the first COUNT full frames of a frame
type and subclass name (IAX2 aware, e.g. IAX:NEW, CONTROL:ANSWER, VOICE:*).
--outage START:SECONDS loses everything, both ways, from START seconds
after the relay started for SECONDS (repeatable).
--swap-window MS acts like a server that handles datagrams arriving together
on several threads: a mini voice frame that arrives within MS of the one
before it leaves first, and the two are re-stamped in forwarding order (each
takes the other's timestamp), so the far end plays them swapped. Datagrams
further apart pass in order (held up to MS while waiting for a partner).
--spell DIR:SECONDS:MS[:AT] acts like a queue on the path that is slow for a
while and then drains in order: from the direction's first voice datagram on
(or from AT seconds after it: the path gets slower amid the stream), for
SECONDS, every datagram of that direction is held MS; each one leaves at
max(its arrival + its delay, the previous one's departure), so the held ones
leave in order, in a burst, once the spell is over. The moment the queue has
emptied is logged as {"ev": "drained"}.
--pause DIR:AT:SECONDS acts like a far end whose voice pauses (silence
suppression, hold): from AT seconds after the direction's first voice
datagram on, for SECONDS, its mini voice frames are lost (fate "pause"); the
end of the pause is logged as {"ev": "resumed"}.
--forge DIR:AFTER_MS:COUNT:GAP_MS:AHEAD_MS sends COUNT forged mini frames,
GAP_MS apart, from AFTER_MS after the pause began, as one on the path would:
the source call number of the direction's mini frames, a timestamp AHEAD_MS
ahead of that direction's stream (its last mini frame's timestamp plus the
time since it passed) and the last payload's length of u-law silence. They
go out of the socket the direction forwards through, logged as
{"ev": "forged"}.
--forge-at DIR:AT:COUNT:GAP_MS:AHEAD_MS sends such forged mini frames amid
the stream: COUNT of them GAP_MS apart from AT seconds after the direction's
first voice datagram, each stamped AHEAD_MS ahead of the stream at the
moment it leaves, past any queue of --spell.
--dup-gap MS: a duplicated datagram's copy leaves MS after it (default 1).
--log-payload adds each voice datagram's payload (hex) to its record; every
voice record has its timestamp ("ts", 16 bits for a mini frame).
The first line on standard output is {"ev":"listen","port":N,"upstream_port":M,
"mono0":T} (T: the relay's time 0 on the monotonic clock, in seconds; the "t"
of every record counts from it). Each datagram is logged as one JSON line with
its fate ("out": when it left, when it passed).
"""

import argparse
import heapq
import json
import os
import random
import select
import signal
import socket
import struct
import sys
import time

SO_TIMESTAMPNS = getattr(socket, 'SO_TIMESTAMPNS', 35)  # Linux value
_STAMP_SPACE = socket.CMSG_SPACE(16)


def receive(sock):
    """One datagram with its kernel arrival time in seconds."""
    data, anc, _, addr = sock.recvmsg(65536, _STAMP_SPACE)
    for level, kind, raw in anc:
        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(raw) >= 16:
            sec, nsec = struct.unpack('qq', raw[:16])
            return data, sec + nsec / 1e9, addr
    return data, time.time(), addr


TYPES = {1: 'DTMF', 2: 'VOICE', 3: 'VIDEO', 4: 'CONTROL', 5: 'NULL', 6: 'IAX',
         7: 'TEXT', 8: 'IMAGE', 9: 'HTML', 10: 'CNG'}
IAX = {1: 'NEW', 2: 'PING', 3: 'PONG', 4: 'ACK', 5: 'HANGUP', 6: 'REJECT', 7: 'ACCEPT',
       8: 'AUTHREQ', 9: 'AUTHREP', 10: 'INVAL', 11: 'LAGRQ', 12: 'LAGRP', 13: 'REGREQ',
       14: 'REGAUTH', 15: 'REGACK', 16: 'REGREJ', 17: 'REGREL', 18: 'VNAK', 22: 'TXREQ',
       23: 'TXCNT', 24: 'TXACC', 25: 'TXREADY', 26: 'TXREL', 27: 'TXREJ', 30: 'POKE'}
CONTROL = {1: 'HANGUP', 2: 'RING', 3: 'RINGING', 4: 'ANSWER', 5: 'BUSY', 8: 'CONGESTION'}


def describe(data):
    """(type, subclass, oseq, retransmitted) of a full frame; ('MINI', ...) otherwise."""
    if len(data) >= 12 and data[0] & 0x80:
        ftype, csub = data[10], data[11]
        sub = (1 << (csub & 0x1F)) if csub & 0x80 else csub
        tname = TYPES.get(ftype, str(ftype))
        if ftype == 6:
            sname = IAX.get(sub, str(sub))
        elif ftype == 4:
            sname = CONTROL.get(sub, str(sub))
        else:
            sname = str(sub)
        return tname, sname, data[8], bool(data[2] & 0x80)
    return 'MINI', '', None, False


class Direction:
    def __init__(self, name, seed, args):
        self.name = name
        self.rng = random.Random('%s/%d' % (name, seed))
        active = name in args.dirs
        self.loss = args.loss if active else 0.0
        self.dup = args.dup if active else 0.0
        self.reorder = args.reorder if active else 0.0
        self.jitter = args.jitter if active else 0.0
        self.delay = args.delay if active else 0.0
        self.count = 0
        self.drop = set()
        self.drop_match = []       # [type, sub, remaining]
        self.held = None           # a datagram waiting to be overtaken
        self.pending = None        # --swap-window: (data, sock, dest, arrived)
        self.swapped = 0
        self.held_at = 0.0
        # --loss-by frame
        self.originals = {}        # (type, sub, oseq, call, ts) -> identity
        self.ordinals = {}         # (type, sub) -> frames seen
        self.by_stamp = {}         # (call, ts) -> identity, for the other side's ACKs
        self.copies = {}           # identity -> copies seen
        self.minis = 0
        self.spell = None          # --spell: (seconds, delay s, from s after the first voice)
        self.spell_from = None     # the first voice datagram's arrival
        self.last_out = 0.0        # departure of the latest datagram queued
        self.drained = False
        self.pause = None          # --pause: (after first voice s, seconds)
        self.forge = None          # --forge: (after ms, count, gap ms, ahead ms)
        self.voice_from = None     # the first mini frame's arrival
        self.pause_from = None     # when the pause began
        self.resumed = False
        self.last_mini = None      # (data, arrival) of the latest mini frame passed
        self.forge_at = None       # --forge-at: (at s, count, gap ms, ahead ms)
        self.forge_sent = 0
        self.stream = None         # (data, arrival, socket, destination) of the latest mini frame

    def identity(self, data, other):
        """What a datagram is, independent of when it passes."""
        if len(data) >= 12 and data[0] & 0x80:
            ftype, sub, oseq, _ = describe(data)
            ts = struct.unpack('>I', data[4:8])[0]
            if ftype == 'IAX' and sub == 'ACK':
                dcall = ((data[2] << 8) | data[3]) & 0x7FFF
                acked = other.by_stamp.get((dcall, ts))
                return ('ACK', acked) if acked else ('ACK', 'iseq', data[9])
            scall = ((data[0] << 8) | data[1]) & 0x7FFF
            frame = (ftype, sub, oseq, scall, ts)
            if frame not in self.originals:
                n = self.ordinals.get((ftype, sub), 0) + 1
                self.ordinals[(ftype, sub)] = n
                self.originals[frame] = (ftype, sub, n)
                self.by_stamp[(scall, ts)] = (ftype, sub, n)
            return self.originals[frame]
        self.minis += 1
        return ('MINI', self.minis)

    def frame_draw(self, data, other, seed):
        ident = self.identity(data, other)
        copy = self.copies.get(ident, 0)
        self.copies[ident] = copy + 1
        return random.Random(repr((self.name, seed, ident, copy))).random(), ident


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--listen', default='127.0.0.1')
    ap.add_argument('--upstream', required=True)
    ap.add_argument('--upstream-bind', default='127.0.0.1')
    ap.add_argument('--client')
    ap.add_argument('--seed', type=int, default=1)
    ap.add_argument('--loss', type=float, default=0.0, help='percent')
    ap.add_argument('--loss-by', choices=('order', 'frame'), default='order')
    ap.add_argument('--dup', type=float, default=0.0, help='percent')
    ap.add_argument('--dup-gap', type=float, default=1.0, help='ms')
    ap.add_argument('--reorder', type=float, default=0.0, help='percent')
    ap.add_argument('--jitter', type=float, default=0.0, help='ms, uniform 0..J added')
    ap.add_argument('--delay', type=float, default=0.0, help='ms, fixed one-way delay')
    ap.add_argument('--dirs', default='c2s,s2c')
    ap.add_argument('--drop', action='append', default=[])
    ap.add_argument('--drop-match', action='append', default=[])
    ap.add_argument('--outage', action='append', default=[], metavar='START:SECONDS')
    ap.add_argument('--log')
    ap.add_argument('--timeout', type=float, default=60.0)
    ap.add_argument('--swap-window', type=float, default=0.0, help='ms')
    ap.add_argument('--spell', action='append', default=[], metavar='DIR:SECONDS:MS[:AT]')
    ap.add_argument('--pause', action='append', default=[], metavar='DIR:AT:SECONDS')
    ap.add_argument('--forge', action='append', default=[], metavar='DIR:AFTER_MS:COUNT:GAP_MS:AHEAD_MS')
    ap.add_argument('--forge-at', action='append', default=[], metavar='DIR:AT:COUNT:GAP_MS:AHEAD_MS')
    ap.add_argument('--log-payload', action='store_true')
    args = ap.parse_args()
    args.dirs = set(args.dirs.split(','))

    host, port = args.upstream.rsplit(':', 1)
    upstream = (host, int(port))
    front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    front.bind((args.listen, 0))
    back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    back.bind((args.upstream_bind, 0))
    for s in (front, back):
        s.setblocking(False)
        # The kernel's arrival stamp, not the time we got round to reading:
        # a relay descheduled under load must not take datagrams that
        # queued up meanwhile for ones that arrived together.
        s.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    client = None
    if args.client:
        h, p = args.client.rsplit(':', 1)
        client = (h, int(p))

    dirs = {'c2s': Direction('c2s', args.seed, args), 's2c': Direction('s2c', args.seed, args)}
    for rule in args.drop:
        d, _, nums = rule.partition(':')
        dirs[d].drop.update(int(n) for n in nums.split(',') if n)
    for rule in args.drop_match:
        d, t, s, c = rule.split(':')
        dirs[d].drop_match.append([t, s, int(c)])

    for rule in args.spell:
        d, secs, ms, *at = rule.split(':')
        dirs[d].spell = (float(secs), float(ms) / 1000.0, float(at[0]) if at else 0.0)

    for rule in args.pause:
        d, at, secs = rule.split(':')
        dirs[d].pause = (float(at), float(secs))
    for rule in args.forge:
        d, after, count, gap, ahead = rule.split(':')
        dirs[d].forge = (float(after), int(count), float(gap), float(ahead))
    for rule in args.forge_at:
        d, at, count, gap, ahead = rule.split(':')
        dirs[d].forge_at = (float(at), int(count), float(gap), float(ahead))

    outages = [tuple(float(x) for x in o.split(':', 1)) for o in args.outage]
    log = open(args.log, 'w') if args.log else sys.stdout
    t0 = time.monotonic()
    sys.stdout.write(json.dumps({'ev': 'listen', 'port': front.getsockname()[1],
                                 'upstream_port': back.getsockname()[1], 'mono0': t0}) + '\n')
    sys.stdout.flush()
    signal.signal(signal.SIGTERM, lambda *_: os._exit(2))

    queue = []      # (due, order, socket, data, destination)
    order = 0

    def emit(rec):
        rec['t'] = round(time.monotonic() - t0, 4)
        log.write(json.dumps(rec, sort_keys=True) + '\n')
        log.flush()

    def schedule(due, sock, data, dest):
        nonlocal order
        order += 1
        heapq.heappush(queue, (due, order, sock, data, dest))

    def forward(d, data, sock, dest):
        d.count += 1
        # Always the same four draws per datagram, whatever its fate.
        r_loss, r_dup, r_reorder, r_jit = (d.rng.random(), d.rng.random(),
                                           d.rng.random(), d.rng.random())
        ftype, sub, oseq, retry = describe(data)
        rec = {'dir': d.name, 'n': d.count, 'len': len(data), 'type': ftype, 'sub': sub,
               'oseq': oseq, 'r': retry}
        voice = ftype == 'MINI' or ftype == 'VOICE'
        if voice and len(data) >= (4 if ftype == 'MINI' else 12):
            # a mini frame carries the low 16 bits of the stream's timestamp
            rec['ts'] = struct.unpack('>H', data[2:4])[0] if ftype == 'MINI' else struct.unpack('>I', data[4:8])[0]
        if args.log_payload and voice:
            rec['payload'] = data[4 if ftype == 'MINI' else 12:].hex()
        if args.loss_by == 'frame':
            other = dirs['s2c' if d.name == 'c2s' else 'c2s']
            r_loss, ident = d.frame_draw(data, other, args.seed)
            rec['id'] = ident
            if ident[0] == 'ACK' and ident[1][0] != 'iseq':
                rec['acks'] = '%s:%s' % ident[1][:2]
        fate = None
        if d.count in d.drop:
            fate = 'drop'
        else:
            for m in d.drop_match:
                if m[2] > 0 and m[0] == ftype and m[1] in (sub, '*'):
                    m[2] -= 1
                    fate = 'drop'
                    break
        if fate is None:
            since = time.monotonic() - t0
            for start, length in outages:
                if start <= since < start + length:
                    fate = 'outage'
        if fate is None and d.pause is not None and ftype == 'MINI':
            fate = paused(d, data, sock, dest)
        if fate is None and r_loss * 100.0 < d.loss:
            fate = 'loss'
        now = time.monotonic()
        if fate is None:
            delay = (d.delay + r_jit * d.jitter) / 1000.0
            if d.spell is not None:
                if d.spell_from is None and voice:
                    d.spell_from = now + d.spell[2]
                if d.spell_from is not None and d.spell_from <= now < d.spell_from + d.spell[0]:
                    delay += d.spell[1]
                # first in, first out
                if now + delay < d.last_out:
                    delay = d.last_out - now
                elif d.spell_from is not None and now >= d.spell_from + d.spell[0] and not d.drained:
                    d.drained = True
                    emit({'dir': d.name, 'ev': 'drained', 'at': round(max(d.last_out, now) - t0, 4)})
                d.last_out = now + delay
            rec['delay_ms'] = round(delay * 1000, 1)
            rec['out'] = round(now + delay - t0, 4)
            if r_reorder * 100.0 < d.reorder and d.held is None:
                # held back until the next datagram of this direction has gone
                d.held = (sock, data, dest, delay)
                d.held_at = now
                fate = 'held'
            else:
                schedule(now + delay, sock, data, dest)
                fate = 'pass'
                if d.held is not None:
                    hs, hd, hdst, hdelay = d.held
                    d.held = None
                    schedule(max(now + delay, now + hdelay) + 0.0005, hs, hd, hdst)
                    rec['released_held'] = True
            if r_dup * 100.0 < d.dup:
                schedule(now + delay + args.dup_gap / 1000.0, sock, data, dest)
                rec['dup'] = True
        rec['fate'] = fate
        emit(rec)
        if ftype == 'MINI' and len(data) > 4:
            if d.voice_from is None:
                d.voice_from = now
            d.stream = (data, now, sock, dest)

    def paused(d, data, sock, dest):
        """--pause and --forge: 'pause' when the mini frame falls in the pause."""
        now = time.monotonic()
        if d.voice_from is None:
            d.voice_from = now
        start = d.voice_from + d.pause[0]
        if now < start or d.resumed:
            d.last_mini = (data, now)
            return None
        if now < start + d.pause[1]:
            if d.pause_from is None:
                d.pause_from = now
                if d.forge is not None and d.last_mini is not None:
                    after, count, gap, ahead = d.forge
                    last, seen = d.last_mini
                    last_ts = (last[2] << 8) | last[3]
                    for k in range(count):
                        due = now + (after + k * gap) / 1000.0
                        ts = int(last_ts + (due - seen) * 1000 + ahead) & 0xFFFF
                        frame = last[:2] + bytes([ts >> 8, ts & 0xFF]) + b'\xff' * (len(last) - 4)
                        schedule(due, sock, frame, dest)
                        emit({'dir': d.name, 'ev': 'forged', 'at': round(due - t0, 4), 'ts': ts,
                              'len': len(frame)})
            return 'pause'
        d.resumed = True
        emit({'dir': d.name, 'ev': 'resumed', 'at': round(now - t0, 4)})
        d.last_mini = (data, now)
        return None

    window = args.swap_window / 1000.0

    def is_mini(data):
        return len(data) > 4 and not data[0] & 0x80 and (data[0] or data[1])

    def arrive(d, data, sock, dest, at):
        """The --swap-window stage in front of forward(); at: kernel arrival."""
        if window <= 0 or d.name not in args.dirs:
            forward(d, data, sock, dest)
            return
        now = at
        mini = is_mini(data)
        if d.pending is not None:
            pdata, psock, pdest, pat, _ = d.pending
            d.pending = None
            if mini and now - pat <= window:
                # the later one finishes first; stamps follow forwarding order
                first = data[:2] + pdata[2:4] + data[4:]
                second = pdata[:2] + data[2:4] + pdata[4:]
                d.swapped += 1
                emit({'dir': d.name, 'ev': 'swap', 'gap_ms': round((now - pat) * 1000, 2),
                      'swapped': d.swapped})
                forward(d, first, sock, dest)
                forward(d, second, psock, pdest)
                return
            forward(d, pdata, psock, pdest)
        if mini:
            d.pending = (data, sock, dest, now, time.monotonic())
        else:
            forward(d, data, sock, dest)

    deadline = t0 + args.timeout
    while time.monotonic() < deadline:
        now = time.monotonic()
        wait = 0.05
        if queue:
            wait = max(0.0, min(wait, queue[0][0] - now))
        for d in dirs.values():
            if d.pending is not None:
                wait = max(0.0, min(wait, d.pending[4] + window - now))
            if d.forge_at is not None and d.voice_from is not None and d.forge_sent < d.forge_at[1]:
                due = d.voice_from + d.forge_at[0] + d.forge_sent * d.forge_at[2] / 1000.0
                wait = max(0.0, min(wait, due - now))
        r, _, _ = select.select([front, back], [], [], wait)
        if front in r:
            while True:
                try:
                    data, at, addr = receive(front)
                except BlockingIOError:
                    break
                client = addr
                arrive(dirs['c2s'], data, back, upstream, at)
        if back in r:
            while True:
                try:
                    data, at, addr = receive(back)
                except BlockingIOError:
                    break
                if client is None:
                    emit({'dir': 's2c', 'fate': 'no-client', 'len': len(data)})
                    continue
                arrive(dirs['s2c'], data, front, client, at)
        now = time.monotonic()
        for d in dirs.values():
            if d.pending is not None and now - d.pending[4] > window:
                pdata, psock, pdest, _, _ = d.pending
                d.pending = None
                forward(d, pdata, psock, pdest)
        while queue and queue[0][0] <= now:
            _, _, sock, data, dest = heapq.heappop(queue)
            try:
                sock.sendto(data, dest)
            except OSError as e:
                emit({'ev': 'send-error', 'error': str(e)})
        for d in dirs.values():
            if d.forge_at is None or d.voice_from is None or d.stream is None:
                continue
            at, count, gap, ahead = d.forge_at
            while d.forge_sent < count and now >= d.voice_from + at + d.forge_sent * gap / 1000.0:
                last, seen, fsock, fdest = d.stream
                ts = int(((last[2] << 8) | last[3]) + (now - seen) * 1000 + ahead) & 0xFFFF
                frame = last[:2] + bytes([ts >> 8, ts & 0xFF]) + b'\xff' * (len(last) - 4)
                d.forge_sent += 1
                try:
                    fsock.sendto(frame, fdest)
                except OSError as e:
                    emit({'ev': 'send-error', 'error': str(e)})
                emit({'dir': d.name, 'ev': 'forged', 'at': round(now - t0, 4), 'ts': ts, 'len': len(frame)})
        # release a held datagram after 200 ms when no later one overtook it
        for d in dirs.values():
            if d.held is not None and now - d.held_at > 0.2:
                hs, hd, hdst, _ = d.held
                schedule(now, hs, hd, hdst)
                d.held = None
                emit({'dir': d.name, 'ev': 'held-timeout'})
    emit({'ev': 'end', 'swapped': {d.name: d.swapped for d in dirs.values()}})
    log.flush()
    os._exit(0)


if __name__ == '__main__':
    main()
