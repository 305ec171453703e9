#!/usr/bin/env python3
"""Draws the updater's icon (a blue disc with a white upward arrow) as PNG files.

Only the standard library: each pixel is supersampled 4x4 for smooth edges.
Usage: draw-icon.py OUT.png SIZE
"""
import math
import struct
import sys
import zlib


def inside_arrow(x, y):
    # Coordinates in the unit square, y downwards.
    if 0.42 <= x <= 0.58 and 0.45 <= y <= 0.78:
        return True  # shaft
    # head: triangle with apex (0.5, 0.2) and base from (0.25, 0.5) to (0.75, 0.5)
    if 0.2 <= y <= 0.5:
        half = (y - 0.2) / 0.3 * 0.25
        return abs(x - 0.5) <= half
    return False


def pixel(px, py, size):
    n = 4
    cover = arrow = 0
    for sy in range(n):
        for sx in range(n):
            x = (px + (sx + 0.5) / n) / size
            y = (py + (sy + 0.5) / n) / size
            if math.hypot(x - 0.5, y - 0.5) <= 0.47:
                cover += 1
                if inside_arrow(x, y):
                    arrow += 1
    if cover == 0:
        return (0, 0, 0, 0)
    t = py / size  # vertical gradient from light to deep blue
    blue = (int(70 - 40 * t), int(150 - 60 * t), int(235 - 40 * t))
    a = arrow / cover
    rgb = tuple(int(c * (1 - a) + 255 * a) for c in blue)
    return rgb + (int(255 * cover / (n * n)),)


def png(size):
    rows = b"".join(
        b"\0" + b"".join(bytes(pixel(x, y, size)) for x in range(size)) for y in range(size))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as out:
        out.write(png(int(sys.argv[2])))
