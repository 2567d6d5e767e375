#!/usr/bin/env python3
"""Draws the plain placeholder skin images and writes skin.qrc.

Every picture is a flat colour with at most a simple mark, at the size the
toolkit expects. Run from anywhere; files land beside this script.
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


def flat(color, mark=None, border=None):
    def pixel(x, y):
        if mark and mark(x, y):
            return WHITE + (255,)
        if border and border(x, y):
            return border_color + (255,)
        return color + (255,)
    border_color = GREY_DARK
    return pixel


def framed(w, h):
    return lambda x, y: x == 0 or y == 0 or x == w - 1 or y == h - 1


def cross(w, h, inset):
    return lambda x, y: (inset <= x < w - inset and inset <= y < h - inset and
                         (x - y in (0, 1) or x + y in (w - 1, w - 2)))


def check(w, h):
    return lambda x, y: (2 < x < w - 3 and y == h // 2) or (x == w // 2 and 2 < y < h - 3)


# (type, id, width, height, painter)
IMAGES = [
    ("PNG", 128, 32, 32, flat(BLUE_LIGHT)),                 # application icon
    ("PNG", 356, 800, 33, flat(BLUE)),                      # title strip
    ("PNG", 212, 24, 24, flat(BLUE, cross(24, 24, 7))),     # close: normal
    ("PNG", 213, 24, 24, flat(BLUE_LIGHT, cross(24, 24, 7))),
    ("PNG", 214, 24, 24, flat(BLUE_DARK, cross(24, 24, 7))),
    ("PNG", 215, 24, 24, flat(BLUE, cross(24, 24, 7))),
    ("PNG", 284, 800, 80, flat(BLUE)),                      # message box header
    ("PNG", 344, 48, 45, flat(WHITE, None, framed(48, 45))),
    ("PNG", 324, 36, 36, flat(BLUE_LIGHT, check(36, 36))),
    ("PNG", 354, 80, 28, flat(BLUE, None, framed(80, 28))),  # push button
    ("PNG", 353, 80, 28, flat(BLUE_LIGHT, None, framed(80, 28))),
    ("PNG", 355, 80, 28, flat(BLUE_DARK, None, framed(80, 28))),
    ("PNG", 340, 13, 13, flat(WHITE, None, framed(13, 13))),  # check box
    ("PNG", 339, 13, 13, flat(HOVER, None, framed(13, 13))),
    ("PNG", 342, 13, 13, flat(BLUE, check(13, 13), framed(13, 13))),
    ("PNG", 341, 13, 13, flat(BLUE_LIGHT, check(13, 13), framed(13, 13))),
    ("BITMAP", 259, 15, 15, flat(GREY)),                    # scroll bar
    ("BITMAP", 258, 15, 15, flat(GREY)),
    ("BITMAP", 264, 15, 384, flat(WHITE)),
    ("BITMAP", 263, 15, 6, flat(GREY_DARK)),
    ("BITMAP", 261, 15, 6, flat(GREY_DARK)),
    ("BITMAP", 260, 15, 6, flat(GREY_DARK)),
    ("BITMAP", 262, 15, 6, flat(GREY)),
]

# (id, width, height, frame count, delay in hundredths)
GIFS = [
    (249, 16, 16, 8, 10),                                   # spinner
]


def main():
    entries = []
    for kind, rid, w, h, painter in IMAGES:
        folder = os.path.join(HERE, kind.lower())
        os.makedirs(folder, exist_ok=True)
        name = "%d.png" % rid
        png(os.path.join(folder, name), w, h, painter)
        entries.append((kind, rid, "%s/%s" % (kind.lower(), name)))
    for rid, w, h, count, delay in GIFS:
        folder = os.path.join(HERE, "gif")
        os.makedirs(folder, exist_ok=True)
        name = "%d.gif" % rid
        palette = [WHITE, BLUE, BLUE_LIGHT, GREY]
        frames = [(lambda k: (lambda x, y: 1 if (x + y) % count == k else 0))(k)
                  for k in range(count)]
        gif(os.path.join(folder, name), w, h, palette, frames, delay)
        entries.append(("GIF", rid, "gif/" + name))
    with open(os.path.join(HERE, "skin.qrc"), "w") as f:
        f.write("<RCC>\n  <qresource prefix=\"/skin\">\n")
        for kind, rid, path in sorted(entries):
            f.write("    <file alias=\"%s/%d\">%s</file>\n" % (kind, rid, path))
        f.write("  </qresource>\n</RCC>\n")


if __name__ == "__main__":
    main()
