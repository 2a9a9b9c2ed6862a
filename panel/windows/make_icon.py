#!/usr/bin/env python3
"""Draws the panel's application icon (resource 128) and writes it as a Windows .ico file.

    make_icon.py OUT.ico

A blue rounded square with a white ring and a diagonal stroke through its lower right: a "Q"
for Quill. Each size (16, 24, 32, 48 pixels) is drawn on its own, supersampled for smooth
edges, as 32-bit images with alpha.
"""
import math
import struct
import sys

SIZES = (16, 24, 32, 48)
SUPERSAMPLE = 4
BACKGROUND = (0x1F, 0x4E, 0x79)
INK = (0xFF, 0xFF, 0xFF)


def inside_rounded_square(x, y, radius):
    """(x, y) in the unit square, corners rounded by radius."""
    cx = min(max(x, radius), 1 - radius)
    cy = min(max(y, radius), 1 - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def on_ring(x, y):
    distance = math.hypot(x - 0.47, y - 0.47)
    return 0.21 <= distance <= 0.32


def on_stroke(x, y):
    """A band from the ring's centre towards the lower right corner."""
    # Distance from the line x = y, measured across it, and the position along it.
    across = abs((x - 0.47) - (y - 0.47)) / math.sqrt(2)
    along = ((x - 0.47) + (y - 0.47)) / math.sqrt(2)
    return across <= 0.065 and 0.12 <= along <= 0.52


def pixel(size, px, py):
    """(r, g, b, a) of one pixel, averaged over its subsamples."""
    total = [0.0, 0.0, 0.0, 0.0]
    n = SUPERSAMPLE * SUPERSAMPLE
    for sy in range(SUPERSAMPLE):
        for sx in range(SUPERSAMPLE):
            x = (px + (sx + 0.5) / SUPERSAMPLE) / size
            y = (py + (sy + 0.5) / SUPERSAMPLE) / size
            if not inside_rounded_square(x, y, 0.18):
                continue
            colour = INK if on_ring(x, y) or on_stroke(x, y) else BACKGROUND
            for i in range(3):
                total[i] += colour[i]
            total[3] += 255
    if total[3] == 0:
        return (0, 0, 0, 0)
    covered = total[3] / 255
    return tuple(round(total[i] / covered) for i in range(3)) + (round(total[3] / n),)


def image(size):
    """The icon directory's image: a bottom-up 32-bit DIB followed by its AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    rows = []
    mask_rows = []
    mask_stride = ((size + 31) // 32) * 4
    for py in reversed(range(size)):
        row = bytearray()
        mask = bytearray(mask_stride)
        for px in range(size):
            r, g, b, a = pixel(size, px, py)
            row += bytes((b, g, r, a))
            if a == 0:
                mask[px // 8] |= 0x80 >> (px % 8)
        rows.append(bytes(row))
        mask_rows.append(bytes(mask))
    return header + b"".join(rows) + b"".join(mask_rows)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_icon.py OUT.ico")
    images = [image(size) for size in SIZES]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b""
    for size, data in zip(SIZES, images):
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    with open(sys.argv[1], "wb") as out:
        out.write(directory + entries + b"".join(images))


if __name__ == "__main__":
    main()
