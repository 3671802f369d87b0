#!/usr/bin/python3
"""Writes the seed corpus of the fast decoding path's fuzz target into a folder: small PNG files,
most of them plain 16-bit gray (every filter, widths around the vector widths, several deflate
levels, window sizes and IDAT cuts), and a few of every form the fast path hands to libpng.

Usage: /usr/bin/python3 tests/fuzz/make_png_fast_corpus.py FOLDER   (standard library only)
"""
import os
import random
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def header(width, height, bit_depth=16, color_type=0, interlace=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, interlace))


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    return a if pa <= pb and pa <= pc else b if pb <= pc else c


def filtered(rows, bpp, filters):
    """Rows of raw bytes, each filtered with filters[v % len(filters)]."""
    out = bytearray()
    above = bytes(len(rows[0]))
    for v, row in enumerate(rows):
        kind = filters[v % len(filters)]
        out.append(kind)
        for k, x in enumerate(row):
            a = row[k - bpp] if k >= bpp else 0
            b = above[k]
            c = above[k - bpp] if k >= bpp else 0
            predicted = [0, a, b, (a + b) // 2, paeth(a, b, c)][kind]
            out.append((x - predicted) & 0xFF)
        above = row
    return bytes(out)


def compressed(raw, level=6, wbits=15, strategy=zlib.Z_DEFAULT_STRATEGY):
    z = zlib.compressobj(level, zlib.DEFLATED, wbits, 8, strategy)
    return z.compress(raw) + z.flush()


def png(ihdr, data, piece=None, before=b"", after=b""):
    piece = piece or max(len(data), 1)
    idats = b"".join(chunk(b"IDAT", data[at:at + piece]) for at in range(0, len(data), piece))
    return SIGNATURE + ihdr + before + idats + after + chunk(b"IEND", b"")


def depth_rows(rng, width, height):
    rows = []
    for _ in range(height):
        samples, s = [], rng.randrange(1, 65536)
        for _ in range(width):
            s = rng.choice([0, rng.randrange(65536), (s + rng.randrange(-9, 10)) % 65536])
            samples.append(s)
        rows.append(b"".join(struct.pack(">H", s) for s in samples))
    return rows


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(23)
    files = {}
    for width in (1, 2, 3, 7, 8, 9, 16, 17, 33, 64):
        for height in (1, 3, 6):
            rows = depth_rows(rng, width, height)
            for filters in ([0], [1], [2], [3], [4], [4, 1, 3, 0, 2]):
                raw = filtered(rows, 2, filters)
                name = "plain_%dx%d_f%s" % (width, height, "".join(map(str, filters)))
                files[name] = png(header(width, height), compressed(raw))
            raw = filtered(rows, 2, [4, 3, 2, 1, 0])
            files["stored_%dx%d" % (width, height)] = png(header(width, height), compressed(raw, 0))
            files["fixed_%dx%d" % (width, height)] = png(
                header(width, height), compressed(raw, 6, 15, zlib.Z_FIXED))
            files["window9_%dx%d" % (width, height)] = png(header(width, height), compressed(raw, 9, 9))
            files["pieces_%dx%d" % (width, height)] = png(header(width, height), compressed(raw), 5)
    # What the fast path hands to libpng.
    rows = depth_rows(rng, 9, 4)
    raw = filtered(rows, 2, [1, 4])
    data = compressed(raw)
    text = chunk(b"tEXt", b"key\0value")
    files["text_before"] = png(header(9, 4), data, before=text)
    files["text_after"] = png(header(9, 4), data, after=text)
    files["trailer"] = png(header(9, 4), data) + b"x"
    files["empty_idat"] = png(header(9, 4), data, after=chunk(b"IDAT", b""))
    files["gray8"] = png(header(18, 4, 8), data)
    files["gray_alpha16"] = png(header(9, 2, 16, 4), data)
    files["interlaced"] = png(header(1, 1, 16, 0, 1), compressed(b"\0\x12\x34"))
    for name, data in files.items():
        with open(os.path.join(out, name + ".png"), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
