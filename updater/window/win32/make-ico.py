#!/usr/bin/env python3
"""Writes the updater's icon file from the drawing in updater/window/draw-icon.py.

The same picture as updater/pelmora.png, drawn afresh at each size (not scaled down): 48, 32,
24 and 16 pixels in 32-bit colour with alpha, and 48, 32 and 16 pixels in 256 colours for
displays and shells that ask for those. Each image is a classic DIB (colour rows bottom-up,
then the 1-bit AND mask), which every version of Windows reads.

Given sizes, it writes only those, in 32-bit colour: the window's picture at the size of its
place in the window, which a scaled icon would show with a cut edge.

Usage: make-ico.py DRAW_ICON_PY OUT.ico [SIZE ...]
"""
import importlib.util
import struct
import sys

TRUE_COLOUR_SIZES = (48, 32, 24, 16)
PALETTE_SIZES = (48, 32, 16)


def load_drawing(path):
    spec = importlib.util.spec_from_file_location("draw_icon", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.pixel


def row_stride(bits_per_row):
    return (bits_per_row + 31) // 32 * 4


def and_mask(transparent, size):
    """1 marks a transparent pixel; rows bottom-up, padded to 32 bits."""
    stride = row_stride(size)
    out = bytearray()
    for y in reversed(range(size)):
        row = bytearray(stride)
        for x in range(size):
            if transparent[y][x]:
                row[x // 8] |= 0x80 >> (x % 8)
        out += row
    return bytes(out)


def bitmap_header(size, bit_count, image_bytes, palette_entries=0):
    # BITMAPINFOHEADER; an icon's height counts the colour rows and the mask rows.
    return struct.pack("<IiiHHIIiiII", 40, size, 2 * size, 1, bit_count, 0, image_bytes, 0, 0,
                       palette_entries, 0)


def true_colour_image(pixels, size):
    colour = bytearray()
    for y in reversed(range(size)):
        for r, g, b, a in pixels[y]:
            colour += bytes((b, g, r, a))
    mask = and_mask([[p[3] == 0 for p in row] for row in pixels], size)
    return bitmap_header(size, 32, len(colour) + len(mask)) + bytes(colour) + mask


def palette_image(pixels, size):
    """256 colours with 1-bit transparency: pixels at least half covered are opaque. Entry 0
    is black, the colour that a masked-out pixel must have to leave the screen unchanged."""
    opaque = [[p[3] >= 128 for p in row] for row in pixels]
    colours = {p[:3] for y, row in enumerate(pixels) for x, p in enumerate(row) if opaque[y][x]}
    shift = 0
    while True:  # coarser colour steps until the picture fits in 255 entries
        def reduce(c, s=shift):
            return tuple(min(255, (v >> s << s) + ((1 << s) >> 1)) for v in c)
        palette = sorted({reduce(c) for c in colours})
        if len(palette) <= 255:
            break
        shift += 1
    palette = [(0, 0, 0)] + palette
    index = {c: i for i, c in enumerate(palette)}
    stride = row_stride(8 * size)
    colour = bytearray()
    for y in reversed(range(size)):
        row = bytearray(stride)
        for x, p in enumerate(pixels[y]):
            row[x] = index[reduce(p[:3])] if opaque[y][x] else 0
        colour += row
    mask = and_mask([[not o for o in row] for row in opaque], size)
    table = b"".join(bytes((b, g, r, 0)) for r, g, b in palette)
    table += bytes(4 * (256 - len(palette)))
    return (bitmap_header(size, 8, len(colour) + len(mask), 256) + table + bytes(colour) +
            mask)


def icon(draw, true_colour_sizes=TRUE_COLOUR_SIZES, palette_sizes=PALETTE_SIZES):
    images = []  # (size, colour count byte, bit count, data)
    for size in true_colour_sizes:
        pixels = [[draw(x, y, size) for x in range(size)] for y in range(size)]
        images.append((size, 0, 32, true_colour_image(pixels, size)))
    for size in palette_sizes:
        pixels = [[draw(x, y, size) for x in range(size)] for y in range(size)]
        images.append((size, 0, 8, palette_image(pixels, size)))

    out = struct.pack("<HHH", 0, 1, len(images))  # ICONDIR: an icon (type 1)
    offset = len(out) + 16 * len(images)
    for size, colours, bits, data in images:  # ICONDIRENTRY
        out += struct.pack("<BBBBHHII", size, size, colours, 0, 1, bits, len(data), offset)
        offset += len(data)
    return out + b"".join(image[3] for image in images)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    sizes = tuple(int(size) for size in sys.argv[3:])
    drawing = load_drawing(sys.argv[1])
    data = icon(drawing, sizes, ()) if sizes else icon(drawing)
    with open(sys.argv[2], "wb") as f:
        f.write(data)
