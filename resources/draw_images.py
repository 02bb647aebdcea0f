#!/usr/bin/env python3
"""Draws the compiled-in images (status icons, window banner, tray icons).

Standard library only; run from anywhere, writes into resources/rc/.
The pictures are simple vector shapes rasterised with 4x4 supersampling.
"""

import math
import os
import struct
import zlib

HERE = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'rc')
SS = 4  # supersampling per axis


def raster(w, h, shade):
    """shade(x, y) -> (r, g, b, a) in 0..255 for a point in pixel units."""
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    r, g, b, a = shade(x + (sx + 0.5) / SS, y + (sy + 0.5) / SS)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SS * SS
            a = acc[3] / n
            if a > 0:
                row.append((round(acc[0] / acc[3]), round(acc[1] / acc[3]),
                            round(acc[2] / acc[3]), round(a)))
            else:
                row.append((0, 0, 0, 0))
        rows.append(row)
    return rows


def write_png(path, rows):
    h, w = len(rows), len(rows[0])
    raw = b''.join(b'\0' + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        return (struct.pack('>I', len(data)) + kind + data +
                struct.pack('>I', zlib.crc32(kind + data) & 0xffffffff))
    png = (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, h, 8, 6, 0, 0, 0)) +
           chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))
    with open(path, 'wb') as f:
        f.write(png)


def lzw_gif(indices, min_size):
    """GIF LZW data that resets the table before the code size would grow."""
    clear, eoi = 1 << min_size, (1 << min_size) + 1
    size = min_size + 1
    limit = (1 << size) - 2 - eoi  # literal codes between two clears
    codes, n = [clear], 0
    for i in indices:
        if n == limit:
            codes.append(clear)
            n = 0
        codes.append(i)
        n += 1
    codes.append(eoi)
    bits, nbits, out = 0, 0, bytearray()
    for c in codes:
        bits |= c << nbits
        nbits += size
        while nbits >= 8:
            out.append(bits & 0xff)
            bits >>= 8
            nbits -= 8
    if nbits:
        out.append(bits & 0xff)
    blocks = bytearray([min_size])
    for k in range(0, len(out), 255):
        part = out[k:k + 255]
        blocks += bytes([len(part)]) + part
    return bytes(blocks + b'\0')


def write_gif(path, frames, palette, delay_cs):
    """frames: lists of rows of palette indices; index 0 is transparent."""
    h, w = len(frames[0]), len(frames[0][0])
    pal = list(palette) + [(0, 0, 0)] * (16 - len(palette))
    out = bytearray(b'GIF89a' + struct.pack('<HHBBB', w, h, 0xf3, 0, 0))
    for rgb in pal:
        out += bytes(rgb)
    out += b'\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00'
    for fr in frames:
        out += b'\x21\xf9\x04' + struct.pack('<BHBB', 0x09, delay_cs, 0, 0)
        out += b'\x2c' + struct.pack('<HHHHB', 0, 0, w, h, 0)
        out += lzw_gif([i for row in fr for i in row], 4)
    out += b'\x3b'
    with open(path, 'wb') as f:
        f.write(out)


def disc(cx, cy, r, x, y):
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def seg_dist(x, y, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - ax - t * dx, y - ay - t * dy)


def badge(fill, mark):
    """A round badge of colour fill with a white mark(x, y) -> bool on it."""
    def shade(x, y):
        if not disc(16, 16, 14.5, x, y):
            return (0, 0, 0, 0)
        if mark(x, y):
            return (255, 255, 255, 255)
        if not disc(16, 16, 13, x, y):
            return tuple(int(c * 0.7) for c in fill) + (255,)
        return fill + (255,)
    return shade


def cross(x, y):
    return seg_dist(x, y, 10, 10, 22, 22) < 2.2 or seg_dist(x, y, 22, 10, 10, 22) < 2.2


def question(x, y):
    r = math.hypot(x - 16, y - 12.5)
    ang = math.atan2(y - 12.5, x - 16)
    arc = abs(r - 4.5) < 1.8 and not (0.2 < ang < 2.2)
    return arc or seg_dist(x, y, 17.2, 16.8, 16, 19.5) < 1.8 or disc(16, 24, 1.9, x, y)


def hourglass(x, y):
    if abs(y - 8.5) < 1.2 and 9 < x < 23 or abs(y - 23.5) < 1.2 and 9 < x < 23:
        return True
    half = abs(y - 16) / 7.0
    return 8.5 < y < 23.5 and abs(x - 16) <= 1 + 5.5 * half and abs(x - 16) >= -1 + 5.5 * half


def tick_shade(x, y):
    # 30 x 32: a green tick without a badge
    d = min(seg_dist(x, y, 4, 17, 12, 25), seg_dist(x, y, 12, 25, 27, 7))
    if d < 3.2:
        g = 150 if d < 2.4 else 110
        return (40, g + 30, 50, 255)
    return (0, 0, 0, 0)


def globe(x, y):
    if not disc(16, 16, 14, x, y):
        return (0, 0, 0, 0)
    if not disc(16, 16, 12.8, x, y):
        return (20, 70, 140, 255)
    lines = (abs(y - 16) < 0.7 or abs(x - 16) < 0.7 or abs(math.hypot((x - 16) * 2.2, y - 16) - 13) < 1.2
             or abs(y - 10) < 0.6 or abs(y - 22) < 0.6)
    return (235, 245, 255, 255) if lines else (50, 120, 200, 255)


def phone_badge(left, right):
    """Tray icon: a handset on a disc whose halves are coloured left / right."""
    def shade(x, y):
        if not disc(16, 16, 15, x, y):
            return (0, 0, 0, 0)
        if seg_dist(x, y, 10, 11, 22, 21) < 2.6 or disc(10, 11, 4, x, y) or disc(22, 21, 4, x, y):
            if seg_dist(x, y, 10, 11, 22, 21) < 2.6 and not (disc(10, 11, 4, x, y) or disc(22, 21, 4, x, y)):
                return (255, 255, 255, 255)
            return (250, 250, 250, 255)
        c = left if x < 16 else right
        if not disc(16, 16, 13.6, x, y):
            c = tuple(int(v * 0.7) for v in c)
        return c + (255,)
    return shade


def spinner_frames(n):
    palette = [(255, 255, 255)] + [(int(60 + 180 * k / 7),) * 3 for k in range(8)]
    frames = []
    for f in range(n):
        fr = []
        for y in range(32):
            row = []
            for x in range(32):
                idx = 0
                for k in range(8):
                    ang = 2 * math.pi * k / 8
                    cx, cy = 16 + 10 * math.cos(ang), 16 + 10 * math.sin(ang)
                    if disc(cx, cy, 3.2, x + 0.5, y + 0.5):
                        age = (f - k) % 8
                        idx = 1 + age
                row.append(idx)
            fr.append(row)
        frames.append(fr)
    return frames, palette


def main():
    os.makedirs(HERE, exist_ok=True)
    red, grey, blue = (200, 40, 40), (140, 140, 150), (60, 110, 200)
    write_png(os.path.join(HERE, 'netTestStatusFailed.png'), raster(32, 32, badge(red, cross)))
    write_png(os.path.join(HERE, 'netTestStatusUnknown.png'), raster(32, 32, badge(grey, question)))
    write_png(os.path.join(HERE, 'netTestStatusWait.png'), raster(32, 32, badge(blue, hourglass)))
    write_png(os.path.join(HERE, 'netTestStatusOk.png'), raster(30, 32, tick_shade))
    write_png(os.path.join(HERE, 'netTestWindowImg.png'), raster(32, 32, globe))
    green, off, amber = (40, 160, 60), (130, 130, 130), (230, 150, 30)
    write_png(os.path.join(HERE, 'tray_online.png'), raster(32, 32, phone_badge(green, green)))
    write_png(os.path.join(HERE, 'tray_offline.png'), raster(32, 32, phone_badge(off, off)))
    write_png(os.path.join(HERE, 'tray_half_online.png'), raster(32, 32, phone_badge(green, amber)))
    frames, palette = spinner_frames(8)
    write_gif(os.path.join(HERE, 'netTestStatusAnimatedWait.gif'), frames, palette, 10)


if __name__ == '__main__':
    main()
