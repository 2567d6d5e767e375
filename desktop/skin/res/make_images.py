#!/usr/bin/env python3
"""Draws the skin images of the desktop and writes skin.qrc.

Every picture is made of vector shapes (rounded rectangles, circles, rings,
arcs, strokes and polygons) rasterised here with 4 x 4 supersampling, at the
size the windows use. Run from anywhere; files land beside this script and
are committed, so a build needs nothing but this folder.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

BLUE = (0x14, 0x8A, 0xF0)
BLUE_LIGHT = (0x4C, 0xA8, 0xF5)
BLUE_DARK = (0x0E, 0x6A, 0xC0)
WHITE = (0xFF, 0xFF, 0xFF)
GREY = (0xC8, 0xC8, 0xC8)
GREY_DARK = (0x80, 0x80, 0x80)
HOVER = (0xE5, 0xF1, 0xFC)


def png(path, w, h, pixel):
    raw = bytearray()
    for y in range(h):
        raw.append(0)
        for x in range(w):
            r, g, b, a = pixel(x, y)
            raw += bytes((r, g, b, a))

    def chunk(tag, data):
        c = struct.pack(">I", len(data)) + tag + data
        return c + struct.pack(">I", zlib.crc32(tag + data) & 0xFFFFFFFF)

    data = b"\x89PNG\r\n\x1a\n"
    data += chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    data += chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    data += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(data)


def gif_frame_data(w, h, index):
    # LZW with a 2-bit minimum code size; a clear code every two pixels keeps
    # the code width at 3 bits, so no dictionary is needed.
    codes = []
    pixels = [index(x, y) for y in range(h) for x in range(w)]
    for i in range(0, len(pixels), 2):
        codes.append(4)
        codes.extend(pixels[i:i + 2])
    codes.append(5)
    out = bytearray()
    acc = 0
    bits = 0
    for c in codes:
        acc |= c << bits
        bits += 3
        while bits >= 8:
            out.append(acc & 0xFF)
            acc >>= 8
            bits -= 8
    if bits:
        out.append(acc & 0xFF)
    blocks = bytearray([2])
    for i in range(0, len(out), 255):
        part = out[i:i + 255]
        blocks.append(len(part))
        blocks += part
    blocks.append(0)
    return bytes(blocks)


def gif(path, w, h, palette, frames, delay):
    data = b"GIF89a" + struct.pack("<HHBBB", w, h, 0xF1, 0, 0)
    for c in palette:
        data += bytes(c)
    data += b"\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00"
    for index in frames:
        data += b"\x21\xF9\x04\x00" + struct.pack("<H", delay) + b"\x00\x00"
        data += b"\x2C" + struct.pack("<HHHHB", 0, 0, w, h, 0)
        data += gif_frame_data(w, h, index)
    data += b"\x3B"
    with open(path, "wb") as f:
        f.write(data)

import math

SS = 4  # samples per pixel along each axis


class Canvas:
    """RGBA picture with straight alpha; shapes are composited over it."""

    def __init__(self, w, h, color=(0, 0, 0, 0)):
        self.w, self.h = w, h
        self.px = [[list(color) for _ in range(w)] for _ in range(h)]

    def _blend(self, x, y, rgb, a):
        if a <= 0:
            return
        d = self.px[y][x]
        da = d[3] / 255.0
        oa = a + da * (1 - a)
        if oa <= 0:
            return
        for k in range(3):
            d[k] = (rgb[k] * a + d[k] * da * (1 - a)) / oa
        d[3] = oa * 255.0

    def fill(self, shape, color, alpha=1.0, box=None):
        """shape(x, y) -> bool in pixel units (pixel centres at +0.5);
        color is (r, g, b) or a function (x, y) -> (r, g, b)."""
        x0, y0, x1, y1 = box or (0, 0, self.w, self.h)
        x0, y0 = max(0, int(math.floor(x0))), max(0, int(math.floor(y0)))
        x1, y1 = min(self.w, int(math.ceil(x1))), min(self.h, int(math.ceil(y1)))
        step = 1.0 / SS
        offs = [(i + 0.5) * step for i in range(SS)]
        for y in range(y0, y1):
            for x in range(x0, x1):
                if shape is None:
                    cover = 1.0
                else:
                    hits = 0
                    for oy in offs:
                        for ox in offs:
                            if shape(x + ox, y + oy):
                                hits += 1
                    if not hits:
                        continue
                    cover = hits / float(SS * SS)
                rgb = color(x + 0.5, y + 0.5) if callable(color) else color
                self._blend(x, y, rgb, cover * alpha)

    def pixel(self, x, y):
        r, g, b, a = self.px[y][x]
        return (int(round(r)), int(round(g)), int(round(b)), int(round(a)))


# ---------------------------------------------------------------- shapes

def rrect(x0, y0, x1, y1, r):
    def inside(x, y):
        if x < x0 or x > x1 or y < y0 or y > y1:
            return False
        cx = min(max(x, x0 + r), x1 - r)
        cy = min(max(y, y0 + r), y1 - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r
    return inside


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def ring(cx, cy, r_out, r_in):
    return lambda x, y: r_in * r_in <= (x - cx) ** 2 + (y - cy) ** 2 <= r_out * r_out


def stroke(ax, ay, bx, by, width):
    """A line with round caps."""
    dx, dy = bx - ax, by - ay
    ll = dx * dx + dy * dy or 1e-9
    h = width / 2.0

    def inside(x, y):
        t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / ll))
        px, py = ax + t * dx - x, ay + t * dy - y
        return px * px + py * py <= h * h
    return inside


def polyline(points, width):
    parts = [stroke(a[0], a[1], b[0], b[1], width) for a, b in zip(points, points[1:])]
    return lambda x, y: any(p(x, y) for p in parts)


def polygon(points):
    def inside(x, y):
        c = False
        n = len(points)
        for i in range(n):
            (xa, ya), (xb, yb) = points[i], points[(i + 1) % n]
            if (ya > y) != (yb > y) and x < (xb - xa) * (y - ya) / (yb - ya) + xa:
                c = not c
        return c
    return inside


def arc(cx, cy, r, width, a0, a1):
    """Part of a ring from angle a0 to a1 (degrees, clockwise on screen from
    the positive x axis), with round ends."""
    h = width / 2.0
    ends = [(cx + r * math.cos(math.radians(a)), cy + r * math.sin(math.radians(a))) for a in (a0, a1)]

    def inside(x, y):
        d = math.hypot(x - cx, y - cy)
        if abs(d - r) <= h:
            a = math.degrees(math.atan2(y - cy, x - cx)) % 360
            lo, hi = a0 % 360, (a0 % 360) + (a1 - a0)
            if lo <= a <= hi or lo <= a + 360 <= hi:
                return True
        return any((x - ex) ** 2 + (y - ey) ** 2 <= h * h for ex, ey in ends)
    return inside


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def minus(a, b):
    return lambda x, y: a(x, y) and not b(x, y)


def vgrad(y0, c0, y1, c1):
    def color(x, y):
        t = min(1.0, max(0.0, (y - y0) / float(y1 - y0 or 1)))
        return tuple(c0[k] + (c1[k] - c0[k]) * t for k in range(3))
    return color


# ---------------------------------------------------------------- palette

BLUE = (0x14, 0x8A, 0xF0)
BLUE_LIGHT = (0x3C, 0xA0, 0xF5)
BLUE_DARK = (0x0E, 0x6A, 0xC0)
BLUE_TOP = (0x2A, 0x9A, 0xF7)
BLUE_BOTTOM = (0x10, 0x78, 0xDE)
WHITE = (0xFF, 0xFF, 0xFF)
GREY = (0xC8, 0xC8, 0xC8)
GREY_MID = (0xA0, 0xA0, 0xA0)
GREY_DARK = (0x80, 0x80, 0x80)
TEXT_GREY = (0x66, 0x66, 0x66)
HOVER = (0xE5, 0xF1, 0xFC)
GREEN = (0x2E, 0xB8, 0x5C)
ORANGE = (0xF5, 0x9B, 0x23)


# ---------------------------------------------------------------- marks

def sync_mark(c, cx, cy, r, width, color, alpha=1.0):
    """Two arrows chasing each other round a circle: the product's mark."""
    head = width * 1.9
    for start in (200, 20):
        c.fill(arc(cx, cy, r, width, start, start + 125), color, alpha)
        a = math.radians(start + 125)
        ex, ey = cx + r * math.cos(a), cy + r * math.sin(a)
        tx, ty = -math.sin(a), math.cos(a)          # along the turn
        nx, ny = math.cos(a), math.sin(a)           # outwards
        tip = (ex + tx * head, ey + ty * head)
        c.fill(polygon([tip, (ex + nx * head * 0.9, ey + ny * head * 0.9),
                        (ex - nx * head * 0.9, ey - ny * head * 0.9)]), color, alpha)


def folder_shape(x0, y0, x1, y1):
    w, h = x1 - x0, y1 - y0
    tab = polygon([(x0, y0 + h * 0.12), (x0 + w * 0.38, y0 + h * 0.12),
                   (x0 + w * 0.48, y0 + h * 0.26), (x0, y0 + h * 0.26)])
    body = rrect(x0, y0 + h * 0.22, x1, y1, max(1.0, w * 0.06))
    tab_round = rrect(x0, y0, x0 + w * 0.42, y0 + h * 0.34, max(1.0, w * 0.06))
    return union(body, tab, tab_round)


def app_icon(size, back_top, back_bottom, badge=None):
    c = Canvas(size, size)
    r = size * 0.22
    c.fill(rrect(0.5, 0.5, size - 0.5, size - 0.5, r), vgrad(0, back_top, size, back_bottom))
    sync_mark(c, size / 2.0, size / 2.0, size * 0.27, size * 0.09, WHITE)
    if badge:
        c.fill(circle(size * 0.78, size * 0.78, size * 0.2), WHITE)
        c.fill(circle(size * 0.78, size * 0.78, size * 0.15), badge)
    return c


def letters(c, text, x, y, h, width, color):
    """A plain geometric wordmark from strokes and rings."""
    for ch in text:
        w = h * 0.55
        if ch == "Y":
            c.fill(union(stroke(x, y, x + w / 2, y + h * 0.5, width),
                         stroke(x + w, y, x + w / 2, y + h * 0.5, width),
                         stroke(x + w / 2, y + h * 0.5, x + w / 2, y + h, width)), color)
            x += w + h * 0.18
        elif ch in "ao":
            r = h * 0.27
            c.fill(ring(x + r, y + h - r, r + width / 2, r - width / 2), color)
            if ch == "a":
                c.fill(stroke(x + 2 * r, y + h - 2 * r, x + 2 * r, y + h, width), color)
            x += 2 * r + h * 0.2
        elif ch == "l":
            c.fill(stroke(x, y, x, y + h, width), color)
            x += h * 0.22
        elif ch == "t":
            c.fill(union(stroke(x + h * 0.12, y + h * 0.08, x + h * 0.12, y + h, width),
                         stroke(x, y + h * 0.42, x + h * 0.3, y + h * 0.42, width)), color)
            x += h * 0.38
        elif ch == "r":
            r = h * 0.22
            c.fill(union(stroke(x, y + h * 0.45, x, y + h, width),
                         arc(x + r, y + h * 0.45 + r, r, width, 180, 290)), color)
            x += h * 0.36
    return x


# ---------------------------------------------------------------- pictures

def header(w, h):
    c = Canvas(w, h)
    c.fill(None, vgrad(0, BLUE_TOP, h, BLUE_BOTTOM))
    # Soft light bands across the strip.
    for i, x in enumerate(range(-40, w, 180)):
        c.fill(polygon([(x, h), (x + 60, 0), (x + 110, 0), (x + 50, h)]), WHITE,
               0.05 if i % 2 else 0.035, box=(x - 1, 0, x + 111, h))
    return c


def logo():
    c = Canvas(150, 40)
    c.fill(circle(20, 20, 19.5), WHITE, 0.18)
    sync_mark(c, 20, 20, 11, 3.6, WHITE)
    letters(c, "Yaltor", 48, 10, 20, 3.0, WHITE)
    return c


def caption_button(kind, state):
    c = Canvas(24, 24)
    if state == "hover":
        c.fill(rrect(1, 1, 23, 23, 3), WHITE, 0.22)
    elif state == "pressed":
        c.fill(rrect(1, 1, 23, 23, 3), (0, 0, 0), 0.16)
    if kind == "close":
        c.fill(union(stroke(7.5, 7.5, 16.5, 16.5, 1.8), stroke(16.5, 7.5, 7.5, 16.5, 1.8)), WHITE)
    else:
        c.fill(stroke(7, 15.5, 17, 15.5, 1.8), WHITE)
    return c


def push_button(fill, frame, w=80, h=28):
    # Square and fully opaque: the picture is stretched as a nine-grid with
    # 1-pixel margins, so its frame must be exactly one pixel everywhere.
    c = Canvas(w, h)
    c.fill(None, frame)
    c.fill(None, fill, box=(1, 1, w - 1, h - 1))
    return c


def framed_box(fill, frame, w, h, r=2):
    c = Canvas(w, h)
    c.fill(rrect(0, 0, w, h, r), frame)
    c.fill(rrect(1, 1, w - 1, h - 1, max(0.5, r - 1)), fill)
    return c


def check_box(checked, hover):
    c = Canvas(13, 13)
    if checked:
        back = BLUE_LIGHT if hover else BLUE
        c.fill(rrect(0, 0, 13, 13, 2), back)
        c.fill(polyline([(3.2, 6.8), (5.5, 9.2), (10, 3.8)], 1.7), WHITE)
    else:
        c.fill(rrect(0, 0, 13, 13, 2), BLUE if hover else GREY_MID)
        c.fill(rrect(1, 1, 12, 12, 1.5), HOVER if hover else WHITE)
    return c


def radio(checked, hover):
    c = Canvas(13, 13)
    c.fill(circle(6.5, 6.5, 6.4), BLUE if (hover or checked) else GREY_MID)
    c.fill(circle(6.5, 6.5, 5.4), HOVER if hover else WHITE)
    if checked:
        c.fill(circle(6.5, 6.5, 3.1), BLUE_LIGHT if hover else BLUE)
    return c


def tab_icon(kind, selected):
    c = Canvas(40, 40)
    alpha = 1.0 if selected else 0.78
    if kind == "sync":
        c.fill(minus(folder_shape(4, 6, 36, 34), rrect(7, 13, 33, 31, 2)), WHITE, alpha)
        sync_mark(c, 20, 22.5, 5.5, 2.0, WHITE, alpha)
    else:
        # A box with an arrow going up into it: the backup.
        c.fill(minus(rrect(5, 15, 35, 35, 3), rrect(8, 18, 32, 32, 1.5)), WHITE, alpha)
        c.fill(stroke(5, 19, 35, 19, 2.5), WHITE, alpha)
        c.fill(stroke(20, 5, 20, 27, 3), WHITE, alpha)
        c.fill(polyline([(13.5, 11.5), (20, 5), (26.5, 11.5)], 3), WHITE, alpha)
    return c


def tab_back(selected):
    c = Canvas(80, 80)
    c.fill(rrect(0, 0, 80, 80, 2), WHITE, 0.16 if selected else 0.09)
    if selected:
        c.fill(rrect(14, 76, 66, 80, 1.5), WHITE)
    return c


def gear(size, color):
    c = Canvas(size, size)
    cx = cy = size / 2.0
    teeth = [polygon([(cx + math.cos(math.radians(a + d)) * r, cy + math.sin(math.radians(a + d)) * r)
                      for d, r in ((-14, size * 0.3), (-9, size * 0.48), (9, size * 0.48), (14, size * 0.3))])
             for a in range(0, 360, 45)]
    c.fill(minus(union(circle(cx, cy, size * 0.34), *teeth), circle(cx, cy, size * 0.15)), color)
    return c


def question():
    c = Canvas(36, 36)
    c.fill(circle(18, 18, 17.5), vgrad(0, BLUE_LIGHT, 36, BLUE))
    c.fill(arc(18, 13.5, 5.2, 3.2, 180, 395), WHITE)
    c.fill(stroke(18, 19.5, 18, 21.5, 3.2), WHITE)
    c.fill(circle(18, 26.8, 2.1), WHITE)
    return c


def white_mark(w, h):
    c = Canvas(w, h)
    s = min(w, h)
    sync_mark(c, w / 2.0, h / 2.0, s * 0.3, s * 0.11, WHITE)
    return c


def indicator():
    c = Canvas(24, 24)
    sync_mark(c, 12, 12, 6.5, 2.2, GREY_DARK)
    return c


def folder_picture(size, color=(0xF7, 0xB7, 0x32), badge=None):
    c = Canvas(size, size)
    m = size * 0.06
    c.fill(folder_shape(m, m * 2, size - m, size - m * 2),
           vgrad(0, tuple(min(255, k + 25) for k in color), size, color))
    if badge == "sync":
        sync_mark(c, size * 0.5, size * 0.58, size * 0.16, size * 0.06, WHITE)
    return c


def device_picture(size, kind):
    c = Canvas(size, size)
    s = size / 40.0
    if kind == "pc":
        c.fill(rrect(4 * s, 7 * s, 36 * s, 28 * s, 2 * s), TEXT_GREY)
        c.fill(rrect(6.5 * s, 9.5 * s, 33.5 * s, 25.5 * s, 1 * s), vgrad(0, BLUE_LIGHT, size, BLUE))
        c.fill(polygon([(16 * s, 28 * s), (24 * s, 28 * s), (26 * s, 33 * s), (14 * s, 33 * s)]), TEXT_GREY)
    else:
        c.fill(rrect(12 * s, 4 * s, 28 * s, 36 * s, 3 * s), TEXT_GREY)
        c.fill(rrect(14 * s, 8 * s, 26 * s, 30 * s, 1 * s), vgrad(0, BLUE_LIGHT, size, BLUE))
        c.fill(circle(20 * s, 33 * s, 1.4 * s), WHITE)
    return c


def transfer_picture(size, up):
    c = Canvas(size, size)
    color = GREEN if up else BLUE
    c.fill(circle(size / 2.0, size / 2.0, size / 2.0 - 0.5), color)
    m = size / 2.0
    a, b = (size * 0.28, size * 0.72) if up else (size * 0.72, size * 0.28)
    c.fill(stroke(m, a + (size * 0.06 if up else -size * 0.06), m, b, size * 0.11), WHITE)
    d = size * 0.18 * (1 if up else -1)
    c.fill(polyline([(m - abs(d), a + d), (m, a), (m + abs(d), a + d)], size * 0.11), WHITE)
    return c


def sync_arrows(size, color):
    """Two arrows chasing each other round a circle: sync now."""
    c = Canvas(size, size)
    m = size / 2.0
    r = size * 0.34
    w = size * 0.12
    for a0, a1 in ((200, 330), (20, 150)):
        c.fill(arc(m, m, r, w, a0, a1), color)
        # The head at the end of each arc, pointing along it (clockwise).
        t = math.radians(a1)
        ex, ey = m + r * math.cos(t), m + r * math.sin(t)
        tx, ty = -math.sin(t), math.cos(t)
        nx, ny = math.cos(t), math.sin(t)
        k = size * 0.2
        c.fill(polygon([(ex + tx * k * 0.9, ey + ty * k * 0.9),
                        (ex + nx * k * 0.75 - tx * k * 0.2, ey + ny * k * 0.75 - ty * k * 0.2),
                        (ex - nx * k * 0.75 - tx * k * 0.2, ey - ny * k * 0.75 - ty * k * 0.2)]), color)
    return c


def backup_picture(size):
    c = Canvas(size, size)
    s = size / 40.0
    c.fill(rrect(5 * s, 9 * s, 35 * s, 35 * s, 3 * s), vgrad(0, (0x4C, 0xC2, 0x7A), size, GREEN))
    c.fill(rrect(3 * s, 5 * s, 37 * s, 12 * s, 2 * s), (0x27, 0x9E, 0x50))
    c.fill(rrect(15 * s, 17 * s, 25 * s, 20 * s, 1.5 * s), WHITE)
    return c


def top_bar(w, h):
    c = Canvas(w, h)
    c.fill(None, vgrad(0, (0xFA, 0xFB, 0xFC), h, (0xEE, 0xF1, 0xF4)))
    c.fill(None, (0xDC, 0xE0, 0xE5), box=(0, h - 1, w, h))
    return c


def dashed_frame(c, x0, y0, x1, y1, color, dash=8, gap=6, width=1.6):
    x = x0
    while x < x1:
        c.fill(stroke(x, y0, min(x + dash, x1), y0, width), color)
        c.fill(stroke(x, y1, min(x + dash, x1), y1, width), color)
        x += dash + gap
    y = y0
    while y < y1:
        c.fill(stroke(x0, y, x0, min(y + dash, y1), width), color)
        c.fill(stroke(x1, y, x1, min(y + dash, y1), width), color)
        y += dash + gap


def empty_picture(kind):
    """The picture a page shows while its list is empty."""
    c = Canvas(344, 180)
    dashed_frame(c, 60, 8, 284, 172, (0xC6, 0xD9, 0xEE))
    c.fill(circle(172, 90, 62), (0xEE, 0xF5, 0xFE))
    if kind == "sync":
        c.fill(folder_shape(122, 52, 222, 132), vgrad(52, (0xFC, 0xC9, 0x55), 132, (0xF2, 0xA9, 0x1E)))
        sync_mark(c, 172, 99, 17, 5.5, WHITE)
    else:
        c.fill(rrect(127, 70, 217, 134, 6), vgrad(70, (0x4C, 0xC2, 0x7A), 134, GREEN))
        c.fill(rrect(121, 58, 223, 76, 4), (0x27, 0x9E, 0x50))
        c.fill(stroke(172, 122, 172, 90, 7), WHITE)
        c.fill(polyline([(159, 102), (172, 89), (185, 102)], 7), WHITE)
    c.fill(circle(252, 40, 5), (0xC6, 0xD9, 0xEE))
    c.fill(circle(95, 140, 4), (0xC6, 0xD9, 0xEE))
    c.fill(circle(262, 138, 3), (0xC6, 0xD9, 0xEE))
    return c


def plain(w, h, color):
    c = Canvas(w, h)
    c.fill(None, color)
    return c


def dots(size, color):
    """The menu button of a list row: three dots."""
    c = Canvas(size, size)
    for k in (-1, 0, 1):
        c.fill(circle(size / 2.0 + k * size * 0.25, size / 2.0, size * 0.09), color)
    return c


def warning_sign(size):
    c = Canvas(size, size)
    c.fill(polygon([(size / 2.0, 1), (size - 1, size - 1.5), (1, size - 1.5)]), (0xFB, 0x04, 0x04))
    c.fill(stroke(size / 2.0, size * 0.35, size / 2.0, size * 0.62, size * 0.12), WHITE)
    c.fill(circle(size / 2.0, size * 0.78, size * 0.07), WHITE)
    return c


def check_badge(size, color=GREEN):
    c = Canvas(size, size)
    c.fill(circle(size / 2.0, size / 2.0, size / 2.0 - 0.5), color)
    c.fill(polyline([(size * 0.27, size * 0.52), (size * 0.44, size * 0.68), (size * 0.74, size * 0.34)],
                    size * 0.12), WHITE)
    return c


def plus_mark(size, color):
    c = Canvas(size, size)
    c.fill(stroke(size / 2.0, size * 0.2, size / 2.0, size * 0.8, size * 0.14), color)
    c.fill(stroke(size * 0.2, size / 2.0, size * 0.8, size / 2.0, size * 0.14), color)
    return c


def arrow_mark(size, direction, color):
    """An arrow pointing right, left, up or down."""
    c = Canvas(size, size)
    m, a, b = size / 2.0, size * 0.2, size * 0.8
    d = size * 0.22
    if direction in ("right", "left"):
        head, tail = (b, a) if direction == "right" else (a, b)
        sign = 1 if direction == "right" else -1
        c.fill(stroke(tail, m, head, m, size * 0.12), color)
        c.fill(polyline([(head - sign * d, m - d), (head, m), (head - sign * d, m + d)], size * 0.12), color)
    else:
        head, tail = (a, b) if direction == "up" else (b, a)
        sign = 1 if direction == "down" else -1
        c.fill(stroke(m, tail, m, head, size * 0.12), color)
        c.fill(polyline([(m - d, head - sign * d), (m, head), (m + d, head - sign * d)], size * 0.12), color)
    return c


def file_picture(size, color=(0x9C, 0xB4, 0xCC)):
    c = Canvas(size, size)
    s = size / 32.0
    c.fill(polygon([(7 * s, 3 * s), (19 * s, 3 * s), (26 * s, 10 * s), (26 * s, 29 * s), (7 * s, 29 * s)]),
           vgrad(0, WHITE, size, (0xE8, 0xEE, 0xF4)))
    c.fill(polyline([(7 * s, 3 * s), (19 * s, 3 * s), (26 * s, 10 * s), (26 * s, 29 * s), (7 * s, 29 * s),
                     (7 * s, 3 * s)], 1.2 * s), color)
    c.fill(polyline([(19 * s, 3 * s), (19 * s, 10 * s), (26 * s, 10 * s)], 1.2 * s), color)
    return c


def step_badge(number):
    c = Canvas(24, 24)
    c.fill(circle(12, 12, 11), BLUE)
    letters(c, str(number), 8.5, 6, 12, 2.2, WHITE)
    return c


def trash(size, color):
    """Delete: a bin with its lid."""
    c = Canvas(size, size)
    s = size / 16.0
    c.fill(rrect(2.5 * s, 3.2 * s, 13.5 * s, 4.8 * s, 0.6 * s), color)
    c.fill(rrect(6 * s, 1.5 * s, 10 * s, 3.5 * s, 0.6 * s), color)
    c.fill(minus(polygon([(3.6 * s, 5.6 * s), (12.4 * s, 5.6 * s), (11.6 * s, 14.8 * s), (4.4 * s, 14.8 * s)]),
                 union(rrect(6.1 * s, 7.2 * s, 7.1 * s, 13.2 * s, 0.4 * s),
                       rrect(8.9 * s, 7.2 * s, 9.9 * s, 13.2 * s, 0.4 * s))), color)
    return c


def share_mark(size, color):
    """Share: one point linked to two others."""
    c = Canvas(size, size)
    s = size / 16.0
    a, b, d = (4 * s, 8 * s), (12 * s, 3.5 * s), (12 * s, 12.5 * s)
    c.fill(union(stroke(a[0], a[1], b[0], b[1], 1.4 * s), stroke(a[0], a[1], d[0], d[1], 1.4 * s)), color)
    for x, y in (a, b, d):
        c.fill(circle(x, y, 2.3 * s), color)
    return c


def eye(size, color):
    """Preview: an eye."""
    c = Canvas(size, size)
    s = size / 16.0
    outline = minus(polygon([(1 * s, 8 * s), (4 * s, 4.2 * s), (8 * s, 3 * s), (12 * s, 4.2 * s), (15 * s, 8 * s),
                             (12 * s, 11.8 * s), (8 * s, 13 * s), (4 * s, 11.8 * s)]),
                    polygon([(2.8 * s, 8 * s), (5 * s, 5.5 * s), (8 * s, 4.6 * s), (11 * s, 5.5 * s),
                             (13.2 * s, 8 * s), (11 * s, 10.5 * s), (8 * s, 11.4 * s), (5 * s, 10.5 * s)]))
    c.fill(outline, color)
    c.fill(circle(8 * s, 8 * s, 2.4 * s), color)
    return c


def unlink_mark(size, color):
    """Disconnect: a chain broken in the middle."""
    c = Canvas(size, size)
    s = size / 16.0
    for x0, y0, x1, y1 in ((1.5 * s, 6 * s, 7 * s, 10 * s), (9 * s, 6 * s, 14.5 * s, 10 * s)):
        c.fill(minus(rrect(x0, y0, x1, y1, 2 * s),
                     rrect(x0 + 1.4 * s, y0 + 1.4 * s, x1 - 1.4 * s, y1 - 1.4 * s, 0.8 * s)), color)
    c.fill(union(stroke(8 * s, 1.5 * s, 8 * s, 4 * s, 1.2 * s), stroke(8 * s, 12 * s, 8 * s, 14.5 * s, 1.2 * s)),
           color)
    return c


def backup_now(size):
    """Back up now: an arrow into a box."""
    c = Canvas(size, size)
    s = size / 16.0
    c.fill(minus(rrect(1.5 * s, 8 * s, 14.5 * s, 15 * s, 1.2 * s), rrect(3 * s, 9.5 * s, 13 * s, 13.5 * s, 0.6 * s)),
           GREEN)
    c.fill(stroke(8 * s, 1.5 * s, 8 * s, 10 * s, 1.6 * s), GREEN)
    c.fill(polyline([(5 * s, 7.2 * s), (8 * s, 10.2 * s), (11 * s, 7.2 * s)], 1.6 * s), GREEN)
    return c


def blue_button(fill, w=140, h=38):
    c = Canvas(w, h)
    c.fill(None, fill)
    return c


# (type, id, painter) in drawing order; sizes are what the windows use.
IMAGES = [
    ("PNG", 128, lambda: app_icon(32, BLUE_TOP, BLUE_BOTTOM)),        # application icon
    ("PNG", 129, lambda: app_icon(32, BLUE_TOP, BLUE_BOTTOM, GREEN)),  # tray: syncing
    ("PNG", 130, lambda: app_icon(32, (0xB4, 0xB4, 0xB4), (0x8C, 0x8C, 0x8C))),  # tray: offline
    ("PNG", 131, lambda: app_icon(32, BLUE_TOP, BLUE_BOTTOM, ORANGE)),  # tray: attention
    ("PNG", 356, lambda: header(800, 33)),                            # title strip
    ("PNG", 284, lambda: header(800, 80)),                            # main window header
    ("PNG", 283, logo),
    ("PNG", 212, lambda: caption_button("close", "normal")),
    ("PNG", 213, lambda: caption_button("close", "hover")),
    ("PNG", 214, lambda: caption_button("close", "pressed")),
    ("PNG", 215, lambda: caption_button("close", "normal")),
    ("PNG", 208, lambda: caption_button("minimise", "normal")),
    ("PNG", 209, lambda: caption_button("minimise", "hover")),
    ("PNG", 210, lambda: caption_button("minimise", "pressed")),
    ("PNG", 211, lambda: caption_button("minimise", "normal")),
    ("PNG", 344, lambda: white_mark(48, 45)),                         # title strip icon
    ("PNG", 309, lambda: white_mark(16, 16)),                         # wizard title icon
    ("PNG", 318, lambda: white_mark(16, 16)),                         # update title icon
    ("PNG", 372, lambda: white_mark(36, 33)),                         # feedback title icon
    ("PNG", 373, lambda: white_mark(36, 33)),                         # settings title icon
    ("PNG", 182, lambda: app_icon(48, BLUE_TOP, BLUE_BOTTOM)),        # update picture
    ("PNG", 371, lambda: app_icon(32, BLUE_TOP, BLUE_BOTTOM)),        # thanks icon
    ("PNG", 324, question),
    ("PNG", 354, lambda: push_button(BLUE, BLUE_DARK)),                # push button
    ("PNG", 353, lambda: push_button(BLUE_LIGHT, BLUE)),
    ("PNG", 355, lambda: push_button(BLUE_DARK, (0x0A, 0x55, 0x9C))),
    ("PNG", 176, lambda: framed_box(WHITE, GREY, 74, 26, 3)),         # plain button
    ("PNG", 334, lambda: framed_box(HOVER, BLUE_LIGHT, 74, 26, 3)),
    ("PNG", 207, lambda: framed_box(WHITE, WHITE, 80, 22, 3)),         # footer button
    ("PNG", 206, lambda: framed_box(HOVER, HOVER, 80, 22, 3)),
    ("PNG", 205, lambda: gear(16, TEXT_GREY)),
    ("PNG", 204, indicator),
    ("PNG", 316, lambda: framed_box(WHITE, GREY, 40, 28, 2)),         # edit frame
    ("PNG", 315, lambda: framed_box(WHITE, BLUE, 40, 28, 2)),
    ("PNG", 340, lambda: check_box(False, False)),                    # check box
    ("PNG", 339, lambda: check_box(False, True)),
    ("PNG", 342, lambda: check_box(True, False)),
    ("PNG", 341, lambda: check_box(True, True)),
    ("PNG", 336, lambda: radio(False, False)),                        # radio button
    ("PNG", 335, lambda: radio(False, True)),
    ("PNG", 338, lambda: radio(True, False)),
    ("PNG", 337, lambda: radio(True, True)),
    ("PNG", 345, lambda: tab_icon("sync", False)),                    # tabs
    ("PNG", 375, lambda: tab_icon("sync", True)),
    ("PNG", 346, lambda: tab_icon("backup", False)),
    ("PNG", 374, lambda: tab_icon("backup", True)),
    ("PNG", 380, lambda: tab_back(True)),
    ("PNG", 381, lambda: tab_back(False)),
    ("PNG", 347, lambda: top_bar(800, 38)),                            # page top bar
    ("PNG", 379, lambda: empty_picture("sync")),                      # empty sync list
    ("PNG", 190, lambda: empty_picture("backup")),                    # empty backup list
    ("PNG", 326, lambda: folder_picture(32)),                          # list row: folder
    ("PNG", 362, lambda: backup_picture(32)),                          # list row: backup
    ("PNG", 400, lambda: folder_picture(40)),                          # pictures for the lists
    ("PNG", 401, lambda: folder_picture(40, badge="sync")),
    ("PNG", 404, lambda: folder_picture(16)),
    ("PNG", 405, lambda: device_picture(40, "pc")),
    ("PNG", 406, lambda: device_picture(40, "phone")),
    ("PNG", 407, lambda: backup_picture(40)),
    ("PNG", 408, lambda: transfer_picture(16, True)),
    ("PNG", 409, lambda: device_picture(16, "pc")),                     # menu: devices
    ("PNG", 199, lambda: blue_button(BLUE)),                           # page bar button
    ("PNG", 200, lambda: blue_button(BLUE_LIGHT)),
    ("PNG", 348, lambda: blue_button(BLUE_DARK)),
    ("PNG", 349, lambda: plus_mark(16, WHITE)),
    ("PNG", 350, lambda: framed_box(HOVER, BLUE_LIGHT, 94, 30, 3)),
    ("PNG", 291, lambda: transfer_picture(16, True)),
    ("PNG", 352, lambda: top_bar(40, 28)),                             # list header
    ("PNG", 351, lambda: plain(1, 18, (0xDC, 0xE0, 0xE5))),
    ("PNG", 247, lambda: framed_box(HOVER, HOVER, 40, 30, 2)),         # hovered row
    ("PNG", 248, lambda: framed_box((0xF7, 0xF9, 0xFB), (0xF7, 0xF9, 0xFB), 40, 30, 2)),
    ("PNG", 363, lambda: dots(24, TEXT_GREY)),                         # row menu button
    ("PNG", 364, lambda: warning_sign(16)),
    ("PNG", 426, lambda: warning_sign(36)),                            # message box: refusal
    ("PNG", 427, lambda: sync_arrows(16, BLUE)),                       # menu: sync now
    ("PNG", 425, lambda: check_badge(12)),                             # local or cached badge
    ("PNG", 296, lambda: device_picture(20, "pc")),                     # device count link
    ("PNG", 297, lambda: device_picture(20, "pc")),
    ("PNG", 328, lambda: folder_picture(32, (0x5C, 0xB8, 0x5C))),      # shared-in sync
    ("PNG", 327, lambda: folder_picture(32, (0xB4, 0xB4, 0xB4))),
    ("PNG", 370, lambda: backup_picture(32)),
    ("PNG", 369, lambda: arrow_mark(20, "right", BLUE)),               # backup arrows
    ("PNG", 367, lambda: arrow_mark(20, "right", GREY)),
    ("PNG", 368, lambda: arrow_mark(20, "left", GREEN)),
    ("PNG", 366, lambda: arrow_mark(20, "left", GREY)),
    ("PNG", 418, lambda: file_picture(24)),                            # remote browser
    ("PNG", 419, lambda: folder_picture(24)),
    ("PNG", 412, lambda: arrow_mark(24, "up", BLUE)),
    ("PNG", 411, lambda: arrow_mark(24, "up", GREY)),
    ("PNG", 414, lambda: arrow_mark(20, "up", BLUE)),
    ("PNG", 413, lambda: arrow_mark(20, "up", BLUE_DARK)),
    ("PNG", 415, lambda: folder_picture(16)),
    ("PNG", 416, lambda: arrow_mark(12, "right", TEXT_GREY)),
    ("PNG", 417, lambda: arrow_mark(12, "right", BLUE)),
    ("PNG", 423, lambda: arrow_mark(16, "down", BLUE)),
    ("PNG", 422, lambda: file_picture(32)),
    ("PNG", 421, lambda: caption_button("close", "normal")),
    ("PNG", 388, lambda: device_picture(40, "pc")),                     # backup wizard
    ("PNG", 389, lambda: device_picture(40, "pc")),
    ("PNG", 390, lambda: device_picture(40, "pc")),
    ("PNG", 383, lambda: step_badge(1)),
    ("PNG", 384, lambda: step_badge(2)),
    ("PNG", 385, lambda: folder_picture(80)),
    ("PNG", 395, lambda: device_picture(80, "pc")),
    ("PNG", 397, lambda: check_badge(12)),
    ("PNG", 386, lambda: arrow_mark(14, "right", BLUE)),
    ("PNG", 387, lambda: arrow_mark(14, "left", BLUE)),
    ("PNG", 391, lambda: arrow_mark(10, "down", TEXT_GREY)),          # drop-down mark
    ("PNG", 168, lambda: check_badge(18, (0xB4, 0xB4, 0xB4))),         # disconnect link
    ("PNG", 333, lambda: check_badge(18, (0xF2, 0x46, 0x5A))),
    ("PNG", 307, lambda: white_mark(16, 16)),                         # caption icons of dialogs
    ("PNG", 319, lambda: white_mark(16, 16)),
    ("PNG", 323, lambda: white_mark(16, 16)),
    ("PNG", 365, lambda: white_mark(16, 16)),
    ("PNG", 392, lambda: white_mark(16, 16)),
    ("PNG", 410, lambda: white_mark(16, 16)),
    ("PNG", 330, lambda: trash(16, (0xFF, 0x55, 0x55))),               # delete links
    ("PNG", 331, lambda: trash(16, (0xD9, 0x3A, 0x3A))),
    ("PNG", 403, lambda: trash(16, (0xF2, 0x41, 0x55))),
    ("PNG", 402, lambda: trash(16, (0xA6, 0x2A, 0x29))),
    ("PNG", 358, lambda: trash(16, TEXT_GREY)),                        # row menus
    ("PNG", 359, lambda: gear(16, TEXT_GREY)),
    ("PNG", 396, lambda: backup_now(16)),
    ("PNG", 399, lambda: share_mark(16, BLUE)),
    ("PNG", 428, lambda: eye(16, BLUE)),
    ("PNG", 398, lambda: unlink_mark(16, TEXT_GREY)),
]

# The scroll bar is put together from these pieces, each stretched along
# the bar: arrows at both ends, the track between them, and the thumb as a
# rounded top, a middle, a rounded bottom and a grip in its centre. Every
# piece is opaque and starts with the track's edge line, so that they join
# without seams at any stretch.
SCROLL_TRACK = (0xF2, 0xF2, 0xF2)
SCROLL_EDGE = (0xE0, 0xE0, 0xE0)
SCROLL_THUMB = (0xC4, 0xC4, 0xC4)
SCROLL_MARK = (0x8A, 0x8A, 0x8A)
THUMB_X0, THUMB_X1 = 3.0, 13.0


def scroll_base(w, h):
    c = Canvas(w, h)
    c.fill(None, SCROLL_TRACK)
    c.fill(lambda x, y: x < 1, SCROLL_EDGE)
    return c


def scroll_arrow(direction, w=15, h=15):
    c = scroll_base(w, h)
    m = (w + 1) / 2.0
    top, bottom = h * 0.36, h * 0.64
    if direction == "up":
        pts = [(m, top), (m + 4, bottom), (m - 4, bottom)]
    else:
        pts = [(m - 4, top), (m + 4, top), (m, bottom)]
    c.fill(polygon(pts), SCROLL_MARK)
    return c


def scroll_thumb(part, w=15, h=6):
    c = scroll_base(w, h)
    r = (THUMB_X1 - THUMB_X0) / 2.0
    if part == "top":
        c.fill(rrect(THUMB_X0, 1, THUMB_X1, h + r + 1, r), SCROLL_THUMB)
    elif part == "bottom":
        c.fill(rrect(THUMB_X0, -r - 1, THUMB_X1, h - 1, r), SCROLL_THUMB)
    else:
        c.fill(lambda x, y: THUMB_X0 <= x <= THUMB_X1, SCROLL_THUMB)
        if part == "grip":
            for y in (1.5, 3.5):
                c.fill(lambda x, yy, y=y: 5.5 <= x <= 10.5 and y - 0.5 <= yy <= y + 0.5, SCROLL_MARK)
    return c


# (id, painter)
BITMAPS = [
    (259, lambda: scroll_arrow("up")),
    (258, lambda: scroll_arrow("down")),
    (264, lambda: scroll_base(15, 384)),
    (263, lambda: scroll_thumb("top")),
    (261, lambda: scroll_thumb("middle")),
    (260, lambda: scroll_thumb("bottom")),
    (262, lambda: scroll_thumb("grip")),
]

def spinner_frame(k, count):
    """Palette index per pixel: a ring of dots whose bright dot moves on."""
    dots = []
    for i in range(count):
        a = math.radians(i * 360.0 / count - 90)
        dots.append((8 + 5.5 * math.cos(a), 8 + 5.5 * math.sin(a), i))

    def index(x, y):
        for dx, dy, i in dots:
            if (x + 0.5 - dx) ** 2 + (y + 0.5 - dy) ** 2 <= 2.2:
                age = (k - i) % count
                return 1 if age == 0 else (2 if age < 3 else 3)
        return 0
    return index


def radar_frame(k, count, size=90):
    """Palette index per pixel: waves spreading from a device in the middle."""
    m = size / 2.0

    def index(x, y):
        d = math.hypot(x + 0.5 - m, y + 0.5 - m)
        if d <= size * 0.09:
            return 1
        for w in range(3):
            r = size * 0.12 + ((k + w * count / 3.0) % count) / count * (m - size * 0.14)
            if abs(d - r) <= 1.2:
                return 2 if r < m * 0.6 else 3
        return 0
    return index


# (id, width, height, frame count, delay in hundredths, frame painter)
GIFS = [
    (249, 16, 16, 8, 10, spinner_frame),                    # spinner
    (270, 90, 90, 12, 10, radar_frame),                     # looking for devices
]


def main():
    entries = []
    for kind, rid, painter in IMAGES:
        folder = os.path.join(HERE, kind.lower())
        os.makedirs(folder, exist_ok=True)
        name = "%d.png" % rid
        c = painter()
        png(os.path.join(folder, name), c.w, c.h, c.pixel)
        entries.append((kind, rid, "%s/%s" % (kind.lower(), name)))
    for rid, painter in BITMAPS:
        folder = os.path.join(HERE, "bitmap")
        os.makedirs(folder, exist_ok=True)
        name = "%d.png" % rid
        c = painter()
        png(os.path.join(folder, name), c.w, c.h, c.pixel)
        entries.append(("BITMAP", rid, "bitmap/" + name))
    for rid, w, h, count, delay, frame in GIFS:
        folder = os.path.join(HERE, "gif")
        os.makedirs(folder, exist_ok=True)
        name = "%d.gif" % rid
        palette = [WHITE, BLUE, BLUE_LIGHT, GREY]
        frames = [frame(k, count) for k in range(count)]
        gif(os.path.join(folder, name), w, h, palette, frames, delay)
        entries.append(("GIF", rid, "gif/" + name))
    with open(os.path.join(HERE, "skin.qrc"), "w") as f:
        f.write("<RCC>\n  <qresource prefix=\"/skin\">\n")
        for kind, rid, path in sorted(entries):
            f.write("    <file alias=\"%s/%d\">%s</file>\n" % (kind, rid, path))
        f.write("  </qresource>\n</RCC>\n")


if __name__ == "__main__":
    main()
