#!/usr/bin/env python3
"""Draws the launcher's pictures as TGA files into a folder: a generic pad
in three forms (pad, pad_analog, pad_digital; 24-bit on a key colour the
launcher makes transparent), the brand mark (assets/tarvel.png doubled),
the four disc verdict marks and the memory card (32-bit with alpha).
Standard library only; every shape is sampled 4 x 4 a pixel."""
import math
import os
import struct
import sys
import zlib

KEY = (255, 0, 255)


def write_tga(path, w, h, pixels, alpha):
    """pixels: rows top to bottom of (r, g, b, a)."""
    bpp = 32 if alpha else 24
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, w, h, bpp, (8 if alpha else 0) | 0x20)
    body = bytearray()
    for row in pixels:
        for r, g, b, a in row:
            body += bytes((b, g, r, a) if alpha else (b, g, r))
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(header + bytes(body))
    os.replace(tmp, path)


def render(w, h, layers, background):
    """layers: list of (coverage(x, y) -> bool, colour rgba), drawn in order."""
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(4):
                for sx in range(4):
                    px, py = x + (sx + 0.5) / 4, y + (sy + 0.5) / 4
                    c = background
                    for inside, colour in layers:
                        if inside(px, py):
                            c = colour
                    for i in range(4):
                        acc[i] += c[i] * (c[3] / 255.0 if i < 3 else 1.0)
            a = acc[3] / 16.0
            if a <= 0:
                row.append((background[0], background[1], background[2], 0))
                continue
            row.append(tuple(int(round(acc[i] / 16.0 / (a / 255.0))) for i in range(3)) + (int(round(a)),))
        rows.append(row)
    return rows


def circle(cx, cy, r):
    return lambda x, y: (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def rect(x0, y0, x1, y1):
    return lambda x, y: x0 <= x < x1 and y0 <= y < y1


def union(*shapes):
    return lambda x, y: any(s(x, y) for s in shapes)


def pad(analog):
    w, h = 200, 120
    body = (70, 74, 88, 255)
    grip = union(circle(48, 70, 40), circle(152, 70, 40), rect(48, 34, 152, 96))
    dark = (38, 40, 50, 255)
    layers = [(grip, body)]
    layers.append((union(rect(36, 58, 64, 68), rect(45, 49, 55, 77)), dark))  # d-pad
    for cx, cy in ((152, 50), (152, 78), (138, 64), (166, 64)):
        layers.append((circle(cx, cy, 6.5), (120, 126, 146, 255)))  # face buttons, plain
    layers.append((rect(88, 62, 98, 67), dark))  # two small centre buttons
    layers.append((rect(104, 62, 114, 67), dark))
    if analog:
        for cx in (80, 122):
            layers.append((circle(cx, 88, 12), dark))
            layers.append((circle(cx, 88, 8), (96, 100, 116, 255)))
    keyed = render(w, h, layers, KEY + (255,))
    # 24-bit: every pixel opaque; edges blend into the key colour.
    return w, h, [[(r, g, b, 255) if a == 255 else tuple(int(round((c * a + k * (255 - a)) / 255))
                                                           for c, k in zip((r, g, b), KEY)) + (255,)
                   for r, g, b, a in row] for row in keyed]


def verdict(kind):
    size = 32
    colours = {"ok": (76, 196, 120, 255), "warn": (236, 176, 60, 255), "bad": (226, 84, 84, 255),
               "none": (120, 124, 140, 255)}
    white = (250, 250, 250, 255)
    layers = [(circle(16, 16, 14), colours[kind])]
    if kind == "ok":
        def check(x, y):
            d1 = abs((y - 17) - (x - 9)) / math.sqrt(2) < 2.2 and 9 <= x <= 14
            d2 = abs((y - 22) + (x - 14)) / math.sqrt(2) < 2.2 and 14 <= x <= 24
            return d1 or d2
        layers.append((check, white))
    elif kind == "bad":
        layers.append((lambda x, y: (abs((x - 16) - (y - 16)) < 2.6 or abs((x - 16) + (y - 16)) < 2.6)
                       and abs(x - 16) < 7 and abs(y - 16) < 7, white))
    elif kind == "warn":
        layers.append((union(rect(14.5, 8, 17.5, 19), rect(14.5, 21.5, 17.5, 24.5)), white))
    else:
        layers.append((rect(9, 14.5, 23, 17.5), white))
    return size, size, render(size, size, layers, (0, 0, 0, 0))


def memcard():
    w, h = 32, 40
    def card(x, y):
        if not (3 <= x < 29 and 2 <= y < 38):
            return False
        return not (x > 23 and y < 2 + (x - 23))  # cut corner
    layers = [(card, (92, 98, 124, 255)), (rect(7, 6, 25, 20), (200, 206, 224, 255))]
    for i in range(5):
        layers.append((rect(7 + i * 4, 30, 9 + i * 4, 36), (230, 196, 92, 255)))  # contacts
    return w, h, render(w, h, layers, (0, 0, 0, 0))


def read_png_rgba(path):
    data = open(path, "rb").read()
    pos, idat, w = 8, b"", 0
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        chunk = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            w, h, depth, ctype, _, _, interlace = struct.unpack(">IIBBBBB", chunk)
            if depth != 8 or ctype != 6 or interlace:
                raise SystemExit("draw_images: %s must be 8-bit RGBA, not interlaced" % path)
        elif kind == b"IDAT":
            idat += chunk
        pos += 12 + length
    raw, stride, rows, prev = zlib.decompress(idat), w * 4, [], bytearray(w * 4)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 4] if i >= 4 else 0
            b, c = prev[i], prev[i - 4] if i >= 4 else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append([tuple(line[x * 4:x * 4 + 4]) for x in range(w)])
        prev = line
    return w, h, rows


def brand(mark_png):
    w, h, rows = read_png_rgba(mark_png)
    doubled = []
    for row in rows:
        wide = [p for p in row for _ in (0, 1)]
        doubled += [wide, list(wide)]
    return w * 2, h * 2, doubled


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: draw_images.py <tarvel.png> <out folder>")
    out = sys.argv[2]
    os.makedirs(out, exist_ok=True)
    for name, analog in (("pad", True), ("pad_analog", True), ("pad_digital", False)):
        w, h, px = pad(analog)
        write_tga(os.path.join(out, name + ".tga"), w, h, px, False)
    w, h, px = brand(sys.argv[1])
    write_tga(os.path.join(out, "brand_psx.tga"), w, h, px, True)
    for kind in ("ok", "warn", "bad", "none"):
        w, h, px = verdict(kind)
        write_tga(os.path.join(out, "verdict_%s.tga" % kind), w, h, px, True)
    w, h, px = memcard()
    write_tga(os.path.join(out, "memcard.tga"), w, h, px, True)


if __name__ == "__main__":
    main()
