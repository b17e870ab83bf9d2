#!/usr/bin/env python3
"""Writes the agent's notification-area icon, "core.ico": a Windows icon file with 16, 32 and
48 pixel images of the agent's mark (the dialogs' title blue as a disc, their accent blue as its
centre) on a transparent ground.

    make_core_icon.py <output file>

The images are 32-bit with alpha and drawn with hard edges, so every pixel is either
transparent or exactly one of the two colours: a screenshot of a tray can find them.
"""
import os
import struct
import sys

# The dialogs' title and accent colours (red, green, blue).
DISC = (6, 161, 198)
CENTRE = (135, 214, 230)
SIZES = (16, 32, 48)


def pixel(size, x, y):
    """The colour at a pixel's centre, or None where the ground shows."""
    middle = size / 2
    distance = ((x + 0.5 - middle) ** 2 + (y + 0.5 - middle) ** 2) ** 0.5
    if distance <= size * 0.47:
        return CENTRE if distance <= size * 0.22 else DISC
    return None


def image(size):
    """One icon image: a bitmap header, the colours bottom row first, then the AND mask."""
    rows = []
    mask_rows = []
    mask_stride = ((size + 31) // 32) * 4
    for y in reversed(range(size)):
        row = bytearray()
        mask = bytearray(mask_stride)
        for x in range(size):
            colour = pixel(size, x, y)
            if colour is None:
                row += bytes((0, 0, 0, 0))
                mask[x // 8] |= 0x80 >> (x % 8)
            else:
                red, green, blue = colour
                row += bytes((blue, green, red, 0xFF))
        rows.append(bytes(row))
        mask_rows.append(bytes(mask))
    pixels = b"".join(rows) + b"".join(mask_rows)
    # The height counts the colour rows and the mask rows.
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, len(pixels), 0, 0, 0, 0)
    return header + pixels


def icon_file():
    images = [image(size) for size in SIZES]
    directory = struct.pack("<HHH", 0, 1, len(images))
    offset = len(directory) + 16 * len(images)
    entries = b""
    for size, data in zip(SIZES, images):
        entries += struct.pack("<BBBBHHII", size, size, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return directory + entries + b"".join(images)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_core_icon.py <output file>")
    data = icon_file()
    # Written whole under another name first: a process starting meanwhile never reads half.
    temporary = sys.argv[1] + ".tmp"
    with open(temporary, "wb") as out:
        out.write(data)
    os.replace(temporary, sys.argv[1])


if __name__ == "__main__":
    main()
