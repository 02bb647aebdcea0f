#!/usr/bin/env python3
"""Scripted IAX2 peer for the engine tests (Python 3 standard library only).

It plays the server side (and, on a second address, the far end of a
transfer): full and mini frames, information elements, sequence numbers with
ACK, retransmission of its own reliable frames, MD5 challenge authentication.

Usage:
  iax_peer.py --bind main=127.0.0.2 [--bind alt=127.0.0.3] --scenario NAME
              [-o key=value ...] [--client HOST:PORT] [--log FILE] [--timeout S]
  iax_peer.py --bind main=127.0.0.2 --script steps.json ...

The first line on standard output is {"ev":"listen","ports":{"main":N,...}}.
Every frame received or sent is logged as one JSON line (to --log, else
stdout), followed by step, check and end records. Exit status: 0 when the
scenario ran to its end, 1 when a step failed, 3 on the overall time-out.
"""

import argparse
import hashlib
import json
import os
import select
import signal
import socket
import struct
import sys
import time

# ---------------------------------------------------------------- wire format

FRAME_TYPES = {1: 'DTMF', 2: 'VOICE', 3: 'VIDEO', 4: 'CONTROL', 5: 'NULL',
               6: 'IAX', 7: 'TEXT', 8: 'IMAGE', 9: 'HTML', 10: 'CNG'}
FRAME_TYPE_NO = {v: k for k, v in FRAME_TYPES.items()}

IAX_CMDS = {1: 'NEW', 2: 'PING', 3: 'PONG', 4: 'ACK', 5: 'HANGUP', 6: 'REJECT',
            7: 'ACCEPT', 8: 'AUTHREQ', 9: 'AUTHREP', 10: 'INVAL', 11: 'LAGRQ',
            12: 'LAGRP', 13: 'REGREQ', 14: 'REGAUTH', 15: 'REGACK', 16: 'REGREJ',
            17: 'REGREL', 18: 'VNAK', 19: 'DPREQ', 20: 'DPREP', 21: 'DIAL',
            22: 'TXREQ', 23: 'TXCNT', 24: 'TXACC', 25: 'TXREADY', 26: 'TXREL',
            27: 'TXREJ', 28: 'QUELCH', 29: 'UNQUELCH', 30: 'POKE', 31: 'PAGE',
            32: 'MWI', 33: 'UNSUPPORT', 34: 'TRANSFER', 35: 'PROVISION',
            36: 'FWDOWNL', 37: 'FWDATA'}
IAX_CMD_NO = {v: k for k, v in IAX_CMDS.items()}

CONTROLS = {1: 'HANGUP', 2: 'RING', 3: 'RINGING', 4: 'ANSWER', 5: 'BUSY',
            6: 'TAKEOFFHOOK', 7: 'OFFHOOK', 8: 'CONGESTION'}
CONTROL_NO = {v: k for k, v in CONTROLS.items()}

HTML_SUBS = {1: 'URL', 16: 'LDCOMPLETE', 18: 'LINKURL', 19: 'UNLINK', 20: 'LINKREJECT'}
HTML_SUB_NO = {v: k for k, v in HTML_SUBS.items()}

# Frames that neither side counts in its sequence numbers.
NOT_COUNTED = {'ACK', 'INVAL', 'TXCNT', 'TXACC', 'VNAK'}
# Frames whose OSeqno is not checked on arrival.
SEQ_EXEMPT = {'ACK', 'INVAL', 'TXCNT', 'TXACC', 'TXREADY', 'TXREL', 'VNAK'}

# id: (name, encoding)
IES = {
    1: ('CALLED NUMBER', 'str'), 2: ('CALLING NUMBER', 'str'), 3: ('ANI', 'str'),
    4: ('CALLING NAME', 'str'), 5: ('CALLED CONTEXT', 'str'), 6: ('USERNAME', 'str'),
    7: ('PASSWORD', 'str'), 8: ('CAPABILITY', 'u32'), 9: ('FORMAT', 'u32'),
    10: ('LANGUAGE', 'str'), 11: ('VERSION', 'u16'), 12: ('ADSICPE', 'u16'),
    13: ('DNID', 'str'), 14: ('AUTHMETHODS', 'u16'), 15: ('CHALLENGE', 'str'),
    16: ('MD5 RESULT', 'str'), 17: ('RSA RESULT', 'str'),
    18: ('APPARENT ADDRESS', 'addr'), 19: ('REFRESH', 'u16'),
    20: ('DIALPLAN STATUS', 'u16'), 21: ('CALL NUMBER', 'u16'), 22: ('CAUSE', 'str'),
    23: ('UNKNOWN IAX CMD', 'u8'), 24: ('MESSAGE COUNT', 'u16'),
    25: ('AUTO ANSWER REQ', 'flag'), 26: ('MUSIC ON HOLD', 'flag'),
    27: ('TRANSFER ID', 'u32'), 28: ('REFERRING DNIS', 'str'),
    29: ('PROVISIONING', 'raw'), 30: ('AES PROVISIONING', 'raw'),
    31: ('DATE TIME', 'u32'), 32: ('DEVICE TYPE', 'str'), 33: ('SERVICE IDENT', 'str'),
    34: ('FIRMWARE VER', 'u16'), 35: ('FW BLOCK DESC', 'u32'), 36: ('FW BLOCK DATA', 'raw'),
    37: ('PROVISIONING VER', 'u32'), 38: ('CALLING PRESNTN', 'u8'),
    39: ('CALLING TYPEOFNUM', 'u8'), 40: ('CALLING TRANSITNET', 'u16'),
    41: ('SAMPLINGRATE', 'u16'), 42: ('CAUSE CODE', 'u8'), 45: ('CODEC_PREFS', 'str'),
    46: ('RR_JITTER', 'u32'), 47: ('RR_LOSS', 'u32'), 48: ('RR_PKTS', 'u32'),
    49: ('RR_DELAY', 'u16'), 50: ('RR_DROPPED', 'u32'), 51: ('RR_OOO', 'u32'),
}
IE_NO = {v[0]: k for k, v in IES.items()}
WIDTH = {'u8': 1, 'u16': 2, 'u32': 4, 'addr': 16}

FORMAT_ULAW = 4
FORMAT_GSM = 2
FORMAT_SPEEX = 512


def compress_subclass(value):
    if value < 0x80:
        return value
    if value & (value - 1) == 0 and value < (1 << 31):
        return 0x80 | (value.bit_length() - 1)
    raise ValueError('subclass %d cannot be sent' % value)


def uncompress_subclass(byte):
    if byte & 0x80:
        return 1 << (byte & 0x1F)
    return byte


def encode_addr(text):
    host, port = text.rsplit(':', 1)
    # The family is written the way BSD sockets store it in memory (little-endian AF_INET).
    return b'\x02\x00' + struct.pack('>H', int(port)) + socket.inet_aton(host) + b'\x00' * 8


def encode_ies(ies):
    """ies: list of (name or id, value) in order; value None means an empty IE."""
    out = bytearray()
    for key, value in ies:
        ie_id = key if isinstance(key, int) else IE_NO[key]
        enc = IES.get(ie_id, ('?', 'raw'))[1]
        if isinstance(value, (bytes, bytearray)):
            data = bytes(value)
        elif value is None or enc == 'flag':
            data = b''
        elif enc == 'str':
            data = str(value).encode('latin-1')
        elif enc == 'u32':
            data = struct.pack('>I', int(value) & 0xFFFFFFFF)
        elif enc == 'u16':
            data = struct.pack('>H', int(value) & 0xFFFF)
        elif enc == 'u8':
            data = struct.pack('>B', int(value) & 0xFF)
        elif enc == 'addr':
            data = encode_addr(value)
        else:
            data = bytes.fromhex(value) if isinstance(value, str) else b''
        if len(data) > 255:
            raise ValueError('IE %s too long' % key)
        out += bytes([ie_id, len(data)]) + data
    return bytes(out)


def decode_ies(payload):
    """Returns (dict name -> value, ordered id list, error text or None)."""
    ies, order, pos = {}, [], 0
    while pos + 2 <= len(payload):
        ie_id, length = payload[pos], payload[pos + 1]
        pos += 2
        if pos + length > len(payload):
            return ies, order, 'IE %d length %d exceeds payload' % (ie_id, length)
        data = payload[pos:pos + length]
        pos += length
        order.append(ie_id)
        name, enc = IES.get(ie_id, ('IE %d' % ie_id, 'raw'))
        if enc in WIDTH and len(data) != WIDTH[enc]:
            value = 'bad:' + data.hex()
        elif enc == 'str':
            value = data.decode('latin-1')
        elif enc in ('u8', 'u16', 'u32'):
            value = int.from_bytes(data, 'big')
        elif enc == 'addr':
            value = '%s:%d' % (socket.inet_ntoa(data[4:8]), struct.unpack('>H', data[2:4])[0])
        elif enc == 'flag':
            value = True if not data else 'bad:' + data.hex()
        else:
            value = data.hex()
        if name in ies:  # a repeated IE keeps every value
            prev = ies[name]
            ies[name] = (prev if isinstance(prev, list) else [prev]) + [value]
        else:
            ies[name] = value
    if pos != len(payload):
        return ies, order, 'stray byte after IEs'
    return ies, order, None


def parse_datagram(data):
    """Returns a frame dict, or None for a datagram that is no IAX2 frame."""
    if len(data) < 4:
        return None
    first = struct.unpack('>H', data[0:2])[0]
    if first & 0x8000:
        if len(data) < 12:
            return None
        scall, dword, ts, oseq, iseq, ftype, csub = struct.unpack('>HHIBBBB', data[:12])
        f = {'kind': 'full', 'scall': scall & 0x7FFF, 'dcall': dword & 0x7FFF,
             'r': bool(dword & 0x8000), 'ts': ts, 'oseq': oseq, 'iseq': iseq,
             'typeno': ftype, 'type': FRAME_TYPES.get(ftype, str(ftype)),
             'subno': uncompress_subclass(csub), 'csub': csub, 'payload': data[12:]}
        f['sub'] = subclass_name(ftype, f['subno'])
        if ftype == 6:
            f['ies'], f['ie_order'], err = decode_ies(f['payload'])
            if err:
                f['malformed'] = err
        return f
    scall, ts16 = struct.unpack('>HH', data[:4])
    if scall == 0:
        return {'kind': 'meta', 'payload': data}
    return {'kind': 'mini', 'scall': scall, 'ts': ts16, 'payload': data[4:],
            'type': 'VOICE', 'sub': None}


def subclass_name(ftype, sub):
    if ftype == 6:
        return IAX_CMDS.get(sub, str(sub))
    if ftype == 4:
        return CONTROLS.get(sub, str(sub))
    if ftype == 1:
        return chr(sub) if 32 <= sub < 127 else str(sub)
    if ftype == 9:
        return HTML_SUBS.get(sub, str(sub))
    return sub


def type_number(name):
    return name if isinstance(name, int) else FRAME_TYPE_NO[name]


def subclass_number(ftype, sub):
    if isinstance(sub, int):
        return sub
    if ftype == 6:
        return IAX_CMD_NO[sub]
    if ftype == 4:
        return CONTROL_NO[sub]
    if ftype == 1:
        return ord(sub)
    if ftype == 9:
        return HTML_SUB_NO[sub]
    return int(sub)


def md5_response(challenge, secret):
    # The server keeps the secret as UTF-8 text (ASCII secrets: the same bytes).
    return hashlib.md5((challenge + secret).encode('utf-8')).hexdigest()


def same_text(ie_value, text):
    """A string IE (decoded byte for byte) against a UTF-8 option value."""
    return isinstance(ie_value, str) and ie_value.encode('latin-1') == text.encode('utf-8')


def seq_after(a, b):
    """True when 8-bit sequence number a lies after b (within half the circle)."""
    return 0 < ((a - b) & 0xFF) < 128


# ---------------------------------------------------------------- the peer

class ScenarioError(Exception):
    pass


class Leg:
    """One IAX2 call leg: a pair of call numbers on one of our sockets."""

    def __init__(self, peer, name, sock, addr, local, remote):
        self.peer, self.name, self.sock, self.addr = peer, name, sock, addr
        self.local, self.remote = local, remote
        self.oseq = self.iseq = 0
        self.t0 = time.monotonic()
        self.last_ts = 0
        self.pending = {}          # oseq -> [datagram, due, retries left, interval, sub]
        self.sent = {}             # oseq -> the last full frame sent with it
        self.tx_voice_fmt = None
        self.rx_voice_fmt = None
        self.auto_ack = True
        self.auto_answer = True    # PING/LAGRQ/POKE answered by the peer itself
        self.timeouts = 0

    def now_ms(self):
        return int((time.monotonic() - self.t0) * 1000)

    def next_ts(self):
        ts = max(self.now_ms(), self.last_ts + 1, 1)
        self.last_ts = ts
        return ts

    def reset_time(self):
        self.t0 = time.monotonic()
        self.last_ts = 0
        self.tx_voice_fmt = None


class Peer:
    def __init__(self, binds, log_file, client=None, retry_first=0.25, retries=6):
        self.socks = {}
        self.addrs = {}
        for name, host in binds:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind((host, 0))
            s.setblocking(False)
            self.socks[name] = s
            self.addrs[name] = s.getsockname()
        self.log_file = log_file
        self.t_start = time.monotonic()
        self.legs = []
        self.inbox = []            # received frames the script has not taken yet
        self.next_callno = {name: 1000 * (i + 1) + 1 for i, name in enumerate(self.socks)}
        self.client = client
        self.retry_first, self.retries = retry_first, retries
        self.deadline = None
        self.history = []          # (time, frame, flags) of every received full frame
        self.listen_only = False   # log and nothing else (no ACK, no answers)
        self.vnak = False          # answer a frame ahead of its turn with VNAK
        self.acked_wait = 5.0      # default limit of wait_acked, seconds

    # -- logging
    def log(self, rec):
        rec = dict(rec)
        rec['t'] = round(time.monotonic() - self.t_start, 4)
        self.log_file.write(json.dumps(rec, sort_keys=True) + '\n')
        self.log_file.flush()

    def log_frame(self, direction, sockname, addr, f, leg, extra=None):
        rec = {'dir': direction, 'sock': sockname, 'peer': '%s:%d' % addr,
               'leg': leg.name if leg else None, 'kind': f['kind']}
        for k in ('scall', 'dcall', 'r', 'ts', 'oseq', 'iseq', 'type', 'typeno', 'sub',
                  'subno', 'csub', 'ies', 'ie_order', 'malformed'):
            if k in f:
                rec[k] = f[k]
        payload = f.get('payload', b'')
        rec['len'] = len(payload)
        if f.get('type') in ('VOICE', 'CNG', 'IMAGE') or f['kind'] == 'mini':
            rec['head'] = payload[:8].hex()
        elif f.get('type') in ('TEXT', 'HTML'):
            rec['text'] = payload.rstrip(b'\x00').decode('latin-1')
        if extra:
            rec.update(extra)
        self.log(rec)

    def step(self, what, **kw):
        kw['ev'] = 'step'
        kw['what'] = what
        self.log(kw)

    def check(self, cond, what, **kw):
        kw.update(ev='check', what=what, ok=bool(cond))
        self.log(kw)
        if not cond:
            raise ScenarioError('check failed: %s %s' % (what, json.dumps(kw, default=str)))

    # -- legs
    def alloc_callno(self, sockname):
        n = self.next_callno[sockname]
        self.next_callno[sockname] += 1
        return n

    def new_leg(self, name=None, sock='main', addr=None, remote=0, local=None):
        addr = addr or self.client
        if addr is None:
            raise ScenarioError('no address for new leg (give --client)')
        local = local or self.alloc_callno(sock)
        leg = Leg(self, name or 'L%d' % local, sock, addr, local, remote)
        self.legs.append(leg)
        return leg

    def find_leg(self, sockname, addr, f):
        if f['kind'] == 'full' and f['dcall']:
            for leg in self.legs:
                if leg.sock == sockname and leg.local == f['dcall']:
                    if leg.remote == 0:
                        leg.remote = f['scall']
                    return leg
            return None
        for leg in self.legs:
            if leg.sock == sockname and leg.addr == addr and leg.remote == f['scall']:
                return leg
        return None

    # -- sending
    def send_full(self, leg, ftype, sub, ies=None, payload=b'', reliable=None, ts=None,
                  oseq=None, iseq=None, count=None, dest=None, retry=True):
        ftype = type_number(ftype)
        subno = subclass_number(ftype, sub)
        if reliable is None:
            # ACK, INVAL and VNAK are not counted, so nothing acknowledges them
            reliable = not (ftype == 6 and IAX_CMDS.get(subno) in ('ACK', 'INVAL', 'VNAK'))
        if ies is not None:
            payload = encode_ies(ies)
        if ts is None:
            ts = leg.next_ts()
        name = subclass_name(ftype, subno)
        counted = not (ftype == 6 and name in NOT_COUNTED) if count is None else count
        o = leg.oseq if oseq is None else oseq
        i = leg.iseq if iseq is None else iseq
        hdr = struct.pack('>HHIBBBB', 0x8000 | leg.local, leg.remote & 0x7FFF,
                          ts & 0xFFFFFFFF, o & 0xFF, i & 0xFF, ftype, compress_subclass(subno))
        data = hdr + payload
        dest = dest or leg.addr
        self.socks[leg.sock].sendto(data, dest)
        f = parse_datagram(data)
        self.log_frame('tx', leg.sock, dest, f, leg)
        if counted:
            leg.sent[o & 0xFF] = data
        if counted and oseq is None:
            leg.oseq = (leg.oseq + 1) & 0xFF
        if reliable and retry:
            leg.pending[o & 0xFF] = [bytearray(data), time.monotonic() + self.retry_first,
                                     self.retries, self.retry_first, name, dest]
        if ftype == 2:
            leg.tx_voice_fmt = subno
        return f

    def send_iax(self, leg, cmd, ies=(), **kw):
        return self.send_full(leg, 6, cmd, ies=list(ies), **kw)

    def send_ack(self, leg, f):
        self.send_full(leg, 6, 'ACK', ies=[], reliable=False, ts=f['ts'])

    def resend(self, leg, oseq):
        """Sends the frame once sent with `oseq` again, marked as a retransmission."""
        data = bytearray(leg.sent[oseq & 0xFF])
        data[2] |= 0x80
        self.socks[leg.sock].sendto(bytes(data), leg.addr)
        f = parse_datagram(bytes(data))
        self.log_frame('tx', leg.sock, leg.addr, f, leg, {'resent': True})
        return f

    def send_mini(self, leg, ts, payload):
        data = struct.pack('>HH', leg.local & 0x7FFF, ts & 0xFFFF) + payload
        self.socks[leg.sock].sendto(data, leg.addr)
        self.log_frame('tx', leg.sock, leg.addr, parse_datagram(data), leg)

    def send_voice(self, leg, fmt, payload, ts=None, full=None):
        """Full frame when the format or the 65536-ms epoch changes, else mini."""
        if ts is None:
            ts = leg.next_ts()
        leg.last_ts = max(leg.last_ts, ts)
        if full is None:
            full = leg.tx_voice_fmt != fmt or (ts >> 16) != (getattr(leg, 'last_voice_ts', 0) >> 16)
        leg.last_voice_ts = ts
        if full:
            self.send_full(leg, 2, fmt, payload=payload, ts=ts)
        else:
            self.send_mini(leg, ts, payload)

    # -- receiving
    def handle_datagram(self, sockname, data, addr):
        f = parse_datagram(data)
        if f is None or f['kind'] == 'meta':
            self.log({'dir': 'rx', 'sock': sockname, 'peer': '%s:%d' % addr,
                      'kind': 'short' if f is None else 'meta', 'len': len(data),
                      'hex': data[:32].hex()})
            return
        leg = self.find_leg(sockname, addr, f)
        created = False
        if leg is None and f['kind'] == 'full' and f['dcall'] == 0 and not self.listen_only:
            leg = self.new_leg(sock=sockname, addr=addr, remote=f['scall'])
            created = True
        extra = {}
        if leg is not None and leg.addr != addr:
            extra['from_other'] = True
        if leg is None or self.listen_only:
            self.log_frame('rx', sockname, addr, f, leg, extra)
            if leg is None:
                return
            f['leg'] = leg
            f['from'] = addr
            self.inbox.append(f)
            return
        if created:
            extra['new_leg'] = True
        f['leg'] = leg
        f['from'] = addr
        if f['kind'] == 'mini':
            f['fmt'] = leg.rx_voice_fmt
            self.log_frame('rx', sockname, addr, f, leg, extra)
            self.inbox.append(f)
            return
        # acknowledgement of our own frames by the ISeqno they carry
        for o in list(leg.pending):
            if seq_after(f['iseq'], o):
                del leg.pending[o]
        name = f['sub'] if f['type'] == 'IAX' else None
        counted = not (name in NOT_COUNTED)
        if name in SEQ_EXEMPT:
            if name not in NOT_COUNTED and f['oseq'] != leg.iseq:
                extra['seq_gap'] = True
            if counted:
                leg.iseq = (f['oseq'] + 1) & 0xFF
        elif f['oseq'] == leg.iseq:
            leg.iseq = (leg.iseq + 1) & 0xFF
        elif seq_after(leg.iseq, f['oseq']):
            extra['dup'] = True
        else:
            extra['ahead'] = True
        self.log_frame('rx', sockname, addr, f, leg, extra)
        self.history.append((time.monotonic(), f, extra))
        if name == 'VNAK':
            for p in leg.pending.values():
                p[1] = time.monotonic()
        if extra.get('ahead'):
            if self.vnak:
                self.send_full(leg, 6, 'VNAK', ies=[], reliable=False)
            return
        if name != 'ACK' and leg.auto_ack:
            self.send_ack(leg, f)
        if extra.get('dup'):
            return
        if f['type'] == 'VOICE':
            leg.rx_voice_fmt = f['subno']
        if leg.auto_answer and name in ('PING', 'POKE'):
            self.send_iax(leg, 'PONG', ts=f['ts'])
        elif leg.auto_answer and name == 'LAGRQ':
            self.send_iax(leg, 'LAGRP', ts=f['ts'])
        self.inbox.append(f)

    def retransmit(self):
        now = time.monotonic()
        for leg in self.legs:
            for o, p in list(leg.pending.items()):
                if p[1] > now:
                    continue
                if p[2] <= 0:
                    del leg.pending[o]
                    leg.timeouts += 1
                    self.log({'ev': 'timeout', 'leg': leg.name, 'oseq': o, 'sub': p[4]})
                    continue
                p[2] -= 1
                p[3] = min(p[3] * 2, 2.0)
                p[1] = now + p[3]
                p[0][2] |= 0x80
                self.socks[leg.sock].sendto(bytes(p[0]), p[5])
                self.log_frame('tx', leg.sock, p[5], parse_datagram(bytes(p[0])), leg,
                               {'retry': self.retries - p[2]})

    def pump(self, until):
        """Serve the network and the retransmission timers until time `until`."""
        while True:
            now = time.monotonic()
            if self.deadline is not None and now > self.deadline:
                raise TimeoutError('overall peer time-out')
            if now >= until:
                return
            wait = until - now
            for leg in self.legs:
                for p in leg.pending.values():
                    wait = min(wait, max(0.0, p[1] - now))
            r, _, _ = select.select(list(self.socks.values()), [], [], wait)
            for name, s in self.socks.items():
                if s in r:
                    while True:
                        try:
                            data, addr = s.recvfrom(65536)
                        except BlockingIOError:
                            break
                        self.handle_datagram(name, data, addr)
            self.retransmit()

    # -- script primitives
    def sleep(self, seconds):
        self.pump(time.monotonic() + seconds)

    def take(self, match):
        for i, f in enumerate(self.inbox):
            if match(f):
                return self.inbox.pop(i)
        return None

    def expect(self, what, leg=None, sock=None, ftype=None, sub=None, kind='full',
               timeout=5.0, pred=None, new=False):
        def match(f):
            if kind and f['kind'] != kind:
                return False
            if leg is not None and f['leg'] is not leg:
                return False
            if sock is not None and f['leg'].sock != sock:
                return False
            if ftype is not None and f['type'] != ftype:
                return False
            if sub is not None and f['sub'] != sub:
                return False
            if new and f['dcall'] != 0:
                return False
            return pred(f) if pred else True
        end = time.monotonic() + timeout
        while True:
            f = self.take(match)
            if f is not None:
                self.step('got ' + what, leg=f['leg'].name)
                return f
            if time.monotonic() >= end:
                raise ScenarioError('timed out waiting for ' + what)
            self.pump(min(end, time.monotonic() + 0.05))

    def expect_none(self, what, duration, **kw):
        try:
            f = self.expect(what, timeout=duration, **kw)
        except ScenarioError:
            return
        raise ScenarioError('unexpected %s (%s %s)' % (what, f['type'], f['sub']))

    def wait_acked(self, leg, timeout=None):
        end = time.monotonic() + (self.acked_wait if timeout is None else timeout)
        while leg.pending:
            if time.monotonic() >= end:
                raise ScenarioError('frames of leg %s not acknowledged: %s' %
                                    (leg.name, sorted(p[4] for p in leg.pending.values())))
            self.pump(min(end, time.monotonic() + 0.02))

    def voice_out(self, leg, fmt, count, size=160, interval=0.02):
        """Sends `count` voice frames (full first, then mini) with a counting pattern."""
        base = leg.next_ts()
        for n in range(count):
            payload = bytes(((n * 7 + k) & 0xFF) for k in range(size))
            self.send_voice(leg, fmt, payload, ts=base + 20 * n)
            self.sleep(interval)
        leg.last_ts = max(leg.last_ts, base + 20 * count)

    def finish(self, linger):
        """Keep acknowledging for a moment so the far end's last frames are settled."""
        self.sleep(linger)


# ---------------------------------------------------------------- scenarios

class Opts(dict):
    def s(self, key, default=None):
        return self.get(key, default)

    def i(self, key, default=None):
        v = self.get(key)
        return default if v is None else int(v, 0)

    def b(self, key, default=False):
        v = self.get(key)
        return default if v is None else v.lower() in ('1', 'yes', 'true', 'on')


def pick_format(new_frame, allowed):
    """The ACCEPT's format: the NEW's FORMAT when allowed, else the lowest common bit."""
    ies = new_frame['ies']
    fmt = ies.get('FORMAT', 0) if isinstance(ies.get('FORMAT'), int) else 0
    cap = ies.get('CAPABILITY', 0) if isinstance(ies.get('CAPABILITY'), int) else 0
    if fmt & allowed and fmt & (fmt - 1) == 0:
        return fmt
    common = cap & allowed
    return common & -common


def authenticate(p, leg, o, request_frame, reply_name):
    """Sends AUTHREQ/REGAUTH with an MD5 challenge and checks the answer."""
    user = o.s('user', 'alice')
    challenge = o.s('challenge', '314159265')
    methods = o.i('authmethods', 2)
    ies = [('USERNAME', request_frame['ies'].get('USERNAME', user) if o.b('echo_user', True)
            else o.s('auth_user', user)), ('AUTHMETHODS', methods)]
    if not o.b('no_challenge'):
        ies.append(('CHALLENGE', challenge))
    p.send_iax(leg, 'AUTHREQ' if reply_name == 'AUTHREP' else 'REGAUTH', ies)
    answer = p.expect(reply_name, leg=leg, ftype='IAX', sub=reply_name,
                      timeout=o.i('auth_timeout', 5))
    got = answer['ies'].get('MD5 RESULT')
    want = md5_response(challenge, o.s('secret', 'secret'))
    p.log({'ev': 'auth', 'leg': leg.name, 'got': got, 'want': want, 'ok': got == want,
           'password_ie': 'PASSWORD' in answer['ies']})
    return answer, got == want


def refuse_other_user(p, o, first):
    """As a real server refuses a name it has no account for: REGAUTH, then
    REGREJ to the answer (a client that gave up meanwhile gets nothing)."""
    leg = first['leg']
    leg.name = 'other'
    p.log({'ev': 'other', 'user': first['ies'].get('USERNAME')})
    try:
        authenticate(p, leg, o, first, 'REGREQ')
        p.send_iax(leg, 'REGREJ', [('CAUSE', 'Registration Refused')])
        p.wait_acked(leg)
    except ScenarioError:
        pass


def scenario_register(p, o):
    """REGREQ -> REGAUTH -> REGREQ(MD5) -> REGACK or REGREJ, `count` times.
    others=reject: a REGREQ for another user name is refused and not counted."""
    n = 0
    while n < o.i('count', 1):
        first = p.expect('REGREQ', ftype='IAX', sub='REGREQ', new=True,
                         timeout=o.i('wait', 10))
        if o.s('others') == 'reject' and not same_text(first['ies'].get('USERNAME'), o.s('user', 'alice')):
            refuse_other_user(p, o, first)
            continue
        n += 1
        leg = first['leg']
        leg.name = 'reg%d' % n
        p.check(same_text(first['ies'].get('USERNAME'), o.s('user', 'alice')), 'username',
                got=first['ies'].get('USERNAME'))
        p.check('MD5 RESULT' not in first['ies'] and 'PASSWORD' not in first['ies'],
                'first REGREQ carries no secret')
        if o.s('mode') == 'ignore':
            continue
        if o.b('follow_newest'):
            # As a real server: a client that gave a registration up and began
            # another (its first REGREQ queued behind the old one's retry) is
            # served on the new call numbers.
            while True:
                p.send_iax(leg, 'REGAUTH', [('USERNAME', first['ies'].get('USERNAME', '')),
                                            ('AUTHMETHODS', o.i('authmethods', 2)),
                                            ('CHALLENGE', o.s('challenge', '314159265'))])
                got = p.expect('REGREQ (MD5) or a newer REGREQ', ftype='IAX', sub='REGREQ',
                               timeout=o.i('auth_timeout', 5),
                               pred=lambda f, leg=leg: f['leg'] is leg or f['dcall'] == 0)
                if got['leg'] is leg:
                    break
                p.log({'ev': 'abandoned', 'leg': leg.name})
                first, leg = got, got['leg']
                leg.name = 'reg%d' % (n + 1)
            answer = got
            md5 = answer['ies'].get('MD5 RESULT')
            want = md5_response(o.s('challenge', '314159265'), o.s('secret', 'secret'))
            p.log({'ev': 'auth', 'leg': leg.name, 'got': md5, 'want': want, 'ok': md5 == want,
                   'password_ie': 'PASSWORD' in answer['ies']})
            ok = md5 == want
        else:
            answer, ok = authenticate(p, leg, o, first, 'REGREQ')
        if o.i('authmethods', 2) & 2 == 0:
            ok = False
        if ok and o.s('mode', 'accept') == 'accept':
            refresh = o.i('refresh', first['ies'].get('REFRESH', 60))
            ies = [('USERNAME', first['ies'].get('USERNAME', '')), ('REFRESH', refresh),
                   ('APPARENT ADDRESS', '%s:%d' % first['from'])]
            if o.get('msgcount') is not None:
                ies.append(('MESSAGE COUNT', o.i('msgcount')))
            p.send_iax(leg, 'REGACK', ies)
        else:
            p.send_iax(leg, 'REGREJ', [('CAUSE', o.s('cause', 'Registration Refused'))])
        p.wait_acked(leg)
        if o.s('then'):
            # the server ends the registration's call numbers afterwards (HANGUP or INVAL)
            p.sleep(0.2)
            p.send_iax(leg, o.s('then').upper(), [('CAUSE', 'gone')] if o.s('then') == 'hangup' else [])
            p.wait_acked(leg)
    p.finish(o.i('linger_ms', 300) / 1000.0)


def scenario_silent(p, o):
    """Logs whatever arrives and never answers (not even with ACK)."""
    p.listen_only = True
    p.sleep(o.i('duration_ms', 3000) / 1000.0)


def call_media(p, leg, o, fmt):
    """Voice both ways, DTMF, TEXT and URL on an answered call."""
    n = o.i('voice', 0)
    if n:
        p.voice_out(leg, fmt, n, size=o.i('voice_size', 160))
        if o.b('expect_voice', True):
            full = p.expect('client voice (full)', leg=leg, ftype='VOICE', timeout=5)
            p.check(full['subno'] == fmt, 'client voice format', got=full['subno'])
            p.expect('client voice (mini)', leg=leg, kind='mini', timeout=5)
    if o.s('dtmf_in'):
        for d in o.s('dtmf_in'):
            p.expect('DTMF ' + d, leg=leg, ftype='DTMF', sub=d, timeout=o.i('dtmf_wait', 5))
    if o.s('dtmf_out'):
        for d in o.s('dtmf_out'):
            p.send_full(leg, 'DTMF', d)
    if o.s('text'):
        p.send_full(leg, 'TEXT', 0, payload=o.s('text').encode('latin-1'))
    if o.s('url'):
        p.send_full(leg, 'HTML', 'URL', payload=o.s('url').encode('latin-1'))
    if o.b('ping'):
        p.send_iax(leg, 'PING')
        pong = p.expect('PONG', leg=leg, ftype='IAX', sub='PONG', timeout=5)
        p.log({'ev': 'pong', 'ts': pong['ts']})
    if o.b('lagrq'):
        sent = p.send_iax(leg, 'LAGRQ')
        lagrp = p.expect('LAGRP', leg=leg, ftype='IAX', sub='LAGRP', timeout=5)
        p.check(lagrp['ts'] == sent['ts'], 'LAGRP echoes the LAGRQ timestamp',
                sent=sent['ts'], got=lagrp['ts'])
    if o.get('lagrp_ts') is not None:
        p.send_iax(leg, 'LAGRP', ts=o.i('lagrp_ts'))
    if o.b('wait_client_ping'):
        p.expect('client PING', leg=leg, ftype='IAX', sub='PING', timeout=6)
    if o.b('poke_call'):
        # a POKE that matches the call's own session must not end the call
        sent = p.send_iax(leg, 'POKE')
        pong = p.expect('PONG to POKE on the call', leg=leg, ftype='IAX', sub='PONG', timeout=5)
        p.check(pong['ts'] == sent['ts'], 'PONG echoes the POKE timestamp')
        p.send_full(leg, 'DTMF', '9')
    if o.b('regauth'):
        # a REGAUTH on a call session must not be answered with a digest
        p.send_iax(leg, 'REGAUTH', [('USERNAME', o.s('user', 'alice')), ('AUTHMETHODS', 2),
                                    ('CHALLENGE', 'oracle')])
        p.expect_none('REGREQ on the call', 1.0, leg=leg, ftype='IAX', sub='REGREQ')
        p.log({'ev': 'regauth_unanswered'})
    if o.b('quelch'):
        p.send_iax(leg, 'QUELCH')
        p.sleep(o.i('quelch_ms', 500) / 1000.0)
        p.send_iax(leg, 'UNQUELCH')
    p.wait_acked(leg)


def end_call(p, leg, o, default):
    end = o.s('end', default)
    if end == 'client-hangup':
        hup = p.expect('client HANGUP', leg=leg, ftype='IAX', sub='HANGUP',
                       timeout=o.i('hangup_wait', 10))
        p.log({'ev': 'hangup', 'cause': hup['ies'].get('CAUSE')})
        # a final HANGUP goes once: no retransmission may follow
        p.expect_none('HANGUP retransmission', 0.6, leg=leg, ftype='IAX', sub='HANGUP')
    elif end == 'server-hangup':
        p.send_iax(leg, 'HANGUP', [('CAUSE', o.s('cause', 'Normal clearing'))])
        p.wait_acked(leg)
    elif end == 'none':
        pass


def scenario_call_in(p, o):
    """The client calls us: NEW -> [AUTHREQ/AUTHREP] -> ACCEPT/REJECT -> RINGING -> ANSWER,
    `calls` times one after the other (the later ones within `next_wait` s)."""
    for n in range(o.i('calls', 1)):
        call_in(p, o, 'call' if n == 0 else 'call%d' % (n + 1),
                o.i('wait', 10) if n == 0 else o.i('next_wait', 5))


def call_in(p, o, name, wait):
    new = p.expect('NEW', ftype='IAX', sub='NEW', new=True, timeout=wait)
    leg = new['leg']
    leg.name = name
    if o.b('auth', True):
        _, ok = authenticate(p, leg, o, new, 'AUTHREP')
        if not ok:
            p.send_iax(leg, 'REJECT', [('CAUSE', 'Authentication failed')])
            p.wait_acked(leg)
            p.finish(0.3)
            return
    fmt = o.i('accept_format', pick_format(new, o.i('formats', 0xFFFF)))
    reply = o.s('reply', 'accept')
    if reply == 'reject':
        p.send_iax(leg, 'REJECT', [('CAUSE', o.s('cause', 'No such number'))])
        p.wait_acked(leg)
        p.finish(0.3)
        return
    if fmt == 0:
        p.send_iax(leg, 'REJECT', [('CAUSE', 'No common codec')])
        p.wait_acked(leg)
        return
    p.send_iax(leg, 'ACCEPT', [('FORMAT', fmt)])
    if reply == 'bad-format':
        rej = p.expect('client REJECT', leg=leg, ftype='IAX', sub='REJECT', timeout=5)
        p.log({'ev': 'reject', 'cause': rej['ies'].get('CAUSE')})
        p.finish(0.5)
        return
    if reply in ('busy', 'congestion'):
        p.send_full(leg, 'CONTROL', reply.upper())
        end_call(p, leg, o, 'client-hangup')
        p.finish(0.3)
        return
    if o.b('ring', True):
        p.send_full(leg, 'CONTROL', 'RINGING')
        p.sleep(o.i('ring_ms', 200) / 1000.0)
    if o.b('answer', True):
        p.send_full(leg, 'CONTROL', 'ANSWER')
    p.wait_acked(leg)
    if o.get('silent_after_ms') is not None:
        # the server vanishes mid-call: nothing is answered or acknowledged any more
        p.listen_only = True
        p.sleep(o.i('silent_after_ms') / 1000.0)
        return
    call_media(p, leg, o, fmt)
    end_call(p, leg, o, 'client-hangup')
    p.finish(o.i('linger_ms', 300) / 1000.0)


def scenario_call_out(p, o):
    """We call the client: NEW -> ACCEPT + RINGING -> ANSWER, REJECT or our HANGUP (give-up)."""
    leg = p.new_leg('call')
    ies = [('VERSION', 2)]
    if o.s('calling_number'):
        ies.append(('CALLING NUMBER', o.s('calling_number')))
    if o.s('calling_name'):
        ies.append(('CALLING NAME', o.s('calling_name')))
    capability = o.i('capability', FORMAT_ULAW | FORMAT_GSM | FORMAT_SPEEX)
    ies += [('FORMAT', o.i('format', FORMAT_ULAW)), ('CAPABILITY', capability),
            ('USERNAME', o.s('user', 'alice')), ('CALLED NUMBER', o.s('called', '100'))]
    p.sleep(o.i('call_after_ms', 0) / 1000.0)
    p.send_iax(leg, 'NEW', ies)
    if o.b('resend_new'):
        # as if the client's ACK had been lost: the same NEW once more
        p.wait_acked(leg)
        copy = p.resend(leg, 0)
        p.expect('ACK of the repeated NEW', leg=leg, ftype='IAX', sub='ACK', timeout=3,
                 pred=lambda f: f['ts'] == copy['ts'])
        p.log({'ev': 'new_repeated'})
    first = p.expect('ACCEPT or REJECT', leg=leg, ftype='IAX',
                     pred=lambda f: f['sub'] in ('ACCEPT', 'REJECT'), timeout=o.i('wait', 10))
    if first['sub'] == 'REJECT':
        p.log({'ev': 'rejected', 'cause': first['ies'].get('CAUSE')})
        p.check(o.s('expect', 'answer') == 'reject', 'call was rejected')
        p.expect_none('REJECT retransmission', 0.6, leg=leg, ftype='IAX', sub='REJECT')
        p.finish(0.2)
        return
    fmt = first['ies'].get('FORMAT')
    p.check(isinstance(fmt, int) and fmt & capability and fmt & (fmt - 1) == 0,
            'ACCEPT format is one bit of our capability', format=fmt)
    p.expect('RINGING', leg=leg, ftype='CONTROL', sub='RINGING', timeout=5)
    want = o.s('expect', 'answer')
    if want == 'answer':
        p.expect('ANSWER', leg=leg, ftype='CONTROL', sub='ANSWER', timeout=o.i('answer_wait', 10))
    elif want == 'reject':
        rej = p.expect('REJECT', leg=leg, ftype='IAX', sub='REJECT', timeout=o.i('answer_wait', 10))
        p.log({'ev': 'rejected', 'cause': rej['ies'].get('CAUSE')})
        p.expect_none('REJECT retransmission', 0.6, leg=leg, ftype='IAX', sub='REJECT')
        p.finish(0.2)
        return
    elif want == 'give-up':
        # the caller lets it ring, unanswered, then hangs up
        p.expect_none('ANSWER', o.i('ring_for_ms', 1000) / 1000.0, leg=leg, ftype='CONTROL', sub='ANSWER')
    call_media(p, leg, o, fmt)
    end_call(p, leg, o, 'server-hangup')
    p.finish(o.i('linger_ms', 300) / 1000.0)


def scenario_poke(p, o):
    """Answers the client's POKE (automatically), then pokes the client."""
    poke = p.expect('POKE', ftype='IAX', sub='POKE', new=True, timeout=o.i('wait', 10))
    p.wait_acked(poke['leg'])
    if o.b('poke_client', True):
        leg = p.new_leg('poke-out')
        sent = p.send_iax(leg, 'POKE')
        pong = p.expect('PONG', leg=leg, ftype='IAX', sub='PONG', timeout=5)
        p.check(pong['ts'] == sent['ts'], 'PONG echoes the POKE timestamp',
                sent=sent['ts'], got=pong['ts'])
    p.finish(o.i('linger_ms', 300) / 1000.0)


def scenario_transfer(p, o):
    """An answered call from the client is moved to the peer on the `alt` socket."""
    if 'alt' not in p.socks:
        raise ScenarioError('transfer needs --bind alt=ADDR')
    new = p.expect('NEW', ftype='IAX', sub='NEW', new=True, timeout=o.i('wait', 10))
    leg = new['leg']
    leg.name = 'call'
    fmt = pick_format(new, 0xFFFF)
    p.send_iax(leg, 'ACCEPT', [('FORMAT', fmt)])
    p.send_full(leg, 'CONTROL', 'ANSWER')
    p.wait_acked(leg)
    n = o.i('voice', 5)
    p.voice_out(leg, fmt, n)
    p.expect('client voice before transfer', leg=leg, ftype='VOICE', timeout=5)
    p.sleep(0.1)
    # The far end the call moves to: a leg on the alt socket toward the client.
    tid = o.i('transfer_id', 4242)
    alt = p.new_leg('alt', sock='alt', addr=leg.addr, remote=leg.remote)
    alt_addr = '%s:%d' % p.addrs['alt']
    p.send_iax(leg, 'TXREQ', [('APPARENT ADDRESS', alt_addr), ('CALL NUMBER', alt.local),
                              ('TRANSFER ID', tid)])
    cnt = p.expect('client TXCNT at alt', leg=alt, ftype='IAX', sub='TXCNT', timeout=5)
    p.check(cnt['ies'].get('TRANSFER ID') == tid, 'TXCNT transfer id',
            got=cnt['ies'].get('TRANSFER ID'))
    # the alt side answers with TXACC and also connects itself (TXCNT)
    p.send_iax(alt, 'TXCNT', [('TRANSFER ID', tid)], reliable=False)
    p.expect('client TXACC at alt', leg=alt, ftype='IAX', sub='TXACC', timeout=5)
    p.send_iax(alt, 'TXACC', [('TRANSFER ID', tid)], reliable=False)
    ready = p.expect('TXREADY', leg=leg, ftype='IAX', sub='TXREADY', timeout=5)
    p.check(ready['ies'].get('CALL NUMBER') == leg.remote, 'TXREADY carries the client call number',
            got=ready['ies'].get('CALL NUMBER'))
    # From TXREL on the media path runs between the client and alt, with
    # sequence numbers and timestamps from 0: the client may use it at once.
    alt.oseq = alt.iseq = 0
    alt.reset_time()
    rel = p.send_iax(leg, 'TXREL', [('CALL NUMBER', alt.local)], reliable=False)
    ack = p.expect('ACK of TXREL', leg=leg, ftype='IAX', sub='ACK', timeout=3,
                   pred=lambda f: f['ts'] == rel['ts'])
    p.log({'ev': 'txrel_ack', 'ts': ack['ts']})
    leg.pending.clear()
    p.voice_out(alt, fmt, n)
    first = p.expect('client voice at alt', leg=alt, ftype='VOICE', timeout=5)
    p.log({'ev': 'alt_first_voice', 'oseq': first['oseq'], 'ts': first['ts']})
    p.expect('client mini voice at alt', leg=alt, kind='mini', timeout=5)
    end_call(p, alt, o, 'client-hangup')
    p.finish(o.i('linger_ms', 300) / 1000.0)


def answered_call(p, o):
    new = p.expect('NEW', ftype='IAX', sub='NEW', new=True, timeout=o.i('wait', 10))
    leg = new['leg']
    leg.name = 'call'
    fmt = pick_format(new, 0xFFFF)
    p.send_iax(leg, 'ACCEPT', [('FORMAT', fmt)])
    p.send_full(leg, 'CONTROL', 'ANSWER')
    p.wait_acked(leg)
    return leg, fmt


def scenario_ack_window(p, o):
    """Acknowledges only the first three of five DTMF frames and records which
    frames the client sends again: exactly the two others, until acknowledged."""
    new = p.expect('NEW', ftype='IAX', sub='NEW', new=True, timeout=o.i('wait', 10))
    leg = new['leg']
    leg.name = 'call'
    # from the answer on, the client's frames are acknowledged by hand only
    leg.auto_ack = False
    p.send_iax(leg, 'ACCEPT', [('FORMAT', pick_format(new, 0xFFFF))])
    p.send_full(leg, 'CONTROL', 'ANSWER')
    p.wait_acked(leg)
    digits = [p.expect('DTMF %d' % n, leg=leg, ftype='DTMF', timeout=5) for n in range(5)]
    oseqs = [d['oseq'] for d in digits]
    t_partial = time.monotonic()
    p.send_full(leg, 'IAX', 'ACK', ies=[], reliable=False, ts=digits[2]['ts'],
                iseq=(oseqs[2] + 1) & 0xFF)
    p.sleep(o.i('window_ms', 1300) / 1000.0)
    t_full = time.monotonic()
    p.send_ack(leg, digits[4])
    leg.auto_ack = True
    p.sleep(0.8)
    again = sorted({f['oseq'] for t, f, x in p.history
                    if t_partial < t < t_full and f['type'] == 'DTMF' and f['r']})
    late = sorted({f['oseq'] for t, f, x in p.history
                   if t > t_full + 0.05 and f['type'] == 'DTMF' and f['r']})
    p.log({'ev': 'ack_window', 'oseqs': oseqs, 'acked': oseqs[:3], 'resent': again,
           'resent_after_ack': late})
    end_call(p, leg, o, 'client-hangup')
    p.finish(0.3)


def scenario_seq_edges(p, o):
    """A frame ahead of its turn, then enough frames to wrap the 8-bit sequence
    numbers, then an old copy from before the wrap."""
    leg, _ = answered_call(p, o)
    # ahead: skip one OSeqno; the client must drop it and ask with VNAK
    ahead = p.send_full(leg, 'DTMF', 'A', oseq=(leg.oseq + 1) & 0xFF, reliable=False)
    vnak = p.expect('VNAK', leg=leg, ftype='IAX', sub='VNAK', timeout=3)
    p.log({'ev': 'vnak', 'sent_oseq': ahead['oseq'], 'vnak_oseq': vnak['oseq'],
           'vnak_iseq': vnak['iseq'], 'expected': leg.oseq})
    # up to and past the wrap
    target = o.i('count', 256)  # ends with the next OSeqno at 2: the copy is from before the wrap
    sent = 0
    while sent < target:
        for _ in range(min(16, target - sent)):
            p.send_full(leg, 'DTMF', '0123456789'[sent % 10])
            sent += 1
        p.wait_acked(leg)
    old = (leg.oseq - 4) & 0xFF
    copy = p.resend(leg, old)
    ack = p.expect('ACK of the old copy', leg=leg, ftype='IAX', sub='ACK', timeout=2,
                   pred=lambda f: f['ts'] == copy['ts'])
    p.expect_none('VNAK for the old copy', 0.5, leg=leg, ftype='IAX', sub='VNAK')
    p.log({'ev': 'old_copy', 'oseq': old, 'client_iseq': leg.oseq, 'acked': ack is not None,
           'sent': sent})
    end_call(p, leg, o, 'client-hangup')
    p.finish(0.3)


def scenario_stray(p, o):
    """Full frames with destination call number 0 that open no call."""
    legs = []
    for n, (ftype, sub) in enumerate([('IAX', 'PING'), ('IAX', 'ACK'), ('IAX', 'LAGRQ'),
                                      ('IAX', 'REGACK'), ('IAX', 'VNAK'), ('IAX', 'HANGUP'),
                                      ('CONTROL', 'ANSWER'), ('TEXT', 0), ('IAX', 'INVAL')]):
        leg = p.new_leg('stray%d' % n)
        legs.append(leg)
        p.send_full(leg, ftype, sub, ies=[] if ftype == 'IAX' else None, reliable=False)
    p.sleep(o.i('listen_ms', 3000) / 1000.0)
    answers = [(f['type'], f['sub']) for t, f, x in p.history if f['leg'] in legs]
    p.log({'ev': 'stray_answers', 'frames': answers})
    p.finish(0.1)


SCENARIOS = {
    'ack-window': scenario_ack_window,
    'seq-edges': scenario_seq_edges,
    'stray': scenario_stray,
    'register': scenario_register,
    'silent': scenario_silent,
    'call-in': scenario_call_in,
    'call-out': scenario_call_out,
    'poke': scenario_poke,
    'transfer': scenario_transfer,
}


# ---------------------------------------------------------------- JSON scripts

def run_script(p, steps):
    """Runs a list of generic steps, each {"do": ..., ...}:

      expect       wait for a frame: type, sub, leg, sock, kind ("full"/"mini"),
                   new (destination call number 0), ies (subset to match),
                   timeout (s); "as" names the frame's leg
      expect_none  no such frame for "duration" seconds
      leg          a new leg toward the client ("as", "sock", "like": copy the
                   address and far call number of another leg)
      send         a full frame: leg, type, sub, ies [[name, value], ...], text,
                   hex or size (payload), ts, oseq, reliable
      mini         a mini voice frame: leg, ts, size
      voice        count voice frames 20 ms apart: leg, format, count, size
      acked        wait until the leg's reliable frames are acknowledged
      sleep        ms
      set          leg, auto_ack / auto_answer on or off

    Values "$NAME.local", "$NAME.remote" (call numbers of a leg) and
    "$sock.NAME" (address:port of one of our sockets) are substituted; an IE
    value {"hex": "..."} is sent as raw bytes.
    """
    legs = {}

    def value(v):
        if isinstance(v, dict) and 'hex' in v:
            return bytes.fromhex(v['hex'])
        if isinstance(v, str) and v.startswith('$'):
            head, _, attr = v[1:].partition('.')
            if head == 'sock':
                return '%s:%d' % p.addrs[attr]
            return getattr(legs[head], attr)
        return v

    for n, st in enumerate(steps):
        do = st['do']
        p.step('script', n=n, do=do)
        if do == 'expect':
            ies = st.get('ies', {})
            f = p.expect(st.get('what', 'step %d' % n), leg=legs.get(st.get('leg')),
                         sock=st.get('sock'), ftype=st.get('type'), sub=st.get('sub'),
                         kind=st.get('kind', 'full'), timeout=st.get('timeout', 5),
                         new=st.get('new', False),
                         pred=lambda f: all(f.get('ies', {}).get(k) == value(v)
                                            for k, v in ies.items()))
            if st.get('as'):
                legs[st['as']] = f['leg']
                f['leg'].name = st['as']
        elif do == 'expect_none':
            p.expect_none(st.get('what', 'step %d' % n), st.get('duration', 0.5),
                          leg=legs.get(st.get('leg')), ftype=st.get('type'), sub=st.get('sub'))
        elif do == 'leg':
            leg = p.new_leg(st['as'], sock=st.get('sock', 'main'),
                            addr=legs[st['like']].addr if st.get('like') else None,
                            remote=legs[st['like']].remote if st.get('like') else 0)
            legs[st['as']] = leg
        elif do == 'send':
            leg = legs[st['leg']]
            payload = st.get('text', '').encode('latin-1') or bytes.fromhex(st.get('hex', ''))
            if 'size' in st:
                payload = bytes((k & 0xFF) for k in range(st['size']))
            ies = [(k, value(v)) for k, v in st['ies']] if 'ies' in st else None
            p.send_full(leg, st['type'], st['sub'], ies=ies, payload=payload,
                        reliable=st.get('reliable'), ts=st.get('ts'), oseq=st.get('oseq'))
        elif do == 'mini':
            p.send_mini(legs[st['leg']], st['ts'],
                        bytes((k & 0xFF) for k in range(st.get('size', 160))))
        elif do == 'voice':
            p.voice_out(legs[st['leg']], st.get('format', FORMAT_ULAW), st.get('count', 5),
                        size=st.get('size', 160))
        elif do == 'acked':
            p.wait_acked(legs[st['leg']], st.get('timeout', 5))
        elif do == 'sleep':
            p.sleep(st.get('ms', 100) / 1000.0)
        elif do == 'set':
            leg = legs[st['leg']]
            for k in ('auto_ack', 'auto_answer'):
                if k in st:
                    setattr(leg, k, st[k])
        else:
            raise ScenarioError('unknown step %r' % do)
    p.finish(0.3)


# ---------------------------------------------------------------- main

def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--bind', action='append', default=[],
                    help='NAME=ADDR, e.g. main=127.0.0.2 (port chosen by the system)')
    ap.add_argument('--scenario', choices=sorted(SCENARIOS))
    ap.add_argument('--script', help='JSON file with a list of steps')
    ap.add_argument('-o', action='append', default=[], metavar='KEY=VALUE')
    ap.add_argument('--client', help='HOST:PORT of the client for calls we place')
    ap.add_argument('--log', help='frame log file (default stdout)')
    ap.add_argument('--timeout', type=float, default=30.0, help='overall limit in seconds')
    ap.add_argument('--retry-ms', type=int, default=250, help='first retransmission after')
    args = ap.parse_args()

    binds = [tuple(b.split('=', 1)) if '=' in b else ('main', b) for b in args.bind] \
        or [('main', '127.0.0.1')]
    opts = Opts(kv.split('=', 1) for kv in args.o)
    client = None
    if args.client:
        h, port = args.client.rsplit(':', 1)
        client = (h, int(port))
    log_file = open(args.log, 'w') if args.log else sys.stdout
    p = Peer(binds, log_file, client=client, retry_first=args.retry_ms / 1000.0)
    # server=1 behaves like the PBX on sequence numbers: full frames are
    # taken only in sequence, a later one is dropped (not acknowledged) and
    # answered with VNAK, and a VNAK from the client sends every frame of
    # ours it has not acknowledged again at once.
    p.vnak = opts.b('vnak') or opts.b('server')
    if opts.get('acked_wait') is not None:
        p.acked_wait = float(opts['acked_wait'])
    sys.stdout.write(json.dumps({'ev': 'listen',
                                 'ports': {n: a[1] for n, a in p.addrs.items()},
                                 'addrs': {n: '%s:%d' % a for n, a in p.addrs.items()}}) + '\n')
    sys.stdout.flush()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(2))
    p.deadline = time.monotonic() + args.timeout
    code = 0
    try:
        if args.script:
            with open(args.script) as fh:
                run_script(p, json.load(fh))
        elif args.scenario:
            SCENARIOS[args.scenario](p, opts)
        else:
            raise ScenarioError('give --scenario or --script')
        p.log({'ev': 'end', 'ok': True})
    except ScenarioError as e:
        p.log({'ev': 'end', 'ok': False, 'reason': str(e)})
        code = 1
    except TimeoutError as e:
        p.log({'ev': 'end', 'ok': False, 'reason': str(e)})
        code = 3
    log_file.flush()
    if log_file is not sys.stdout:
        log_file.close()
    os._exit(code)


if __name__ == '__main__':
    main()
