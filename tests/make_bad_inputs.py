#!/usr/bin/python3
"""Writes the tiny bad PNG inputs of the tests into a folder, each named for its defect.

The build makes them (into <build>/bad_inputs) for the tests and scripts/fuzz.sh for its replay;
each recipe below is the review of its bytes:  /usr/bin/python3 tests/make_bad_inputs.py FOLDER

Every file starts from one honest 2 x 1 image, 16-bit gray, samples 256 and 512, whose pixel data
is a stored (uncompressed) deflate block: no compressor is involved, so the bytes depend on this
script alone. The unit tests read each file (the loader and probe in png_input_test.cpp, the check
in pair_check_test.cpp, the pair in evaluation_test.cpp), cli_test.cpp replays each through the
built tool as ground truth and as prediction, and tests/fuzz/make_fuzz_corpus.sh packs each for the
fuzz target (scripts/fuzz.sh, and its replay in every test build). A new file needs its line in
png_input_test.cpp and cli_test.cpp, which expect an outcome for every file.
"""
import os
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"
HUGE = 0x3FFFFFFF  # a gigabyte claimed by a file of a hundred bytes


def chunk(kind, body, claimed=None):
    """A chunk whose length field says `claimed` (default: the true length), with a right CRC."""
    length = len(body) if claimed is None else claimed
    return struct.pack(">I", length) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def header(width, height, bit_depth=16, color_type=0, interlace=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, interlace))


def stored_zlib(raw):
    """A zlib stream of one stored deflate block."""
    block = b"\x01" + struct.pack("<HH", len(raw), len(raw) ^ 0xFFFF) + raw
    return b"\x78\x01" + block + struct.pack(">I", zlib.adler32(raw))


ROW = b"\x00\x01\x00\x02\x00"  # filter byte 0, then the samples 256 and 512, big-endian
IHDR = header(2, 1)
IDAT = chunk(b"IDAT", stored_zlib(ROW))
IEND = chunk(b"IEND", b"")
HONEST = SIGNATURE + IHDR + IDAT + IEND
# The same image interlaced: pass 1 holds the first pixel, pass 6 the second, each a row of its own.
INTERLACED = header(2, 1, interlace=1) + chunk(b"IDAT", stored_zlib(b"\x00\x01\x00" + b"\x00\x02\x00"))


def lone_distance_code_stream():
    """A zlib stream whose dynamic block's distance code has one codeword of length 1 (allowed),
    and whose one match uses the other, unassigned half of it: zlib refuses it ("invalid distance
    code"), an inflater that maps both halves to the one distance would give 00 01 01 01 01, the
    row of 2 x 1 samples of 257. Built bit by bit, so that no compressor is involved."""
    bits = []

    def put(value, count):  # header fields and extra bits: least significant bit first
        bits.extend((value >> k) & 1 for k in range(count))

    def code(value, count):  # Huffman codes: most significant bit first
        bits.extend((value >> (count - 1 - k)) & 1 for k in range(count))

    put(1, 1), put(2, 2)  # the final block, dynamic codes
    put(258 - 257, 5), put(1 - 1, 5), put(18 - 4, 4)  # 258 literal/length codes, 1 distance code
    order = (16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15)
    lengths = {18: 1, 1: 2, 2: 2}  # the code-length code: 18 is "0", 1 is "10", 2 is "11"
    for symbol in order[:18]:
        put(lengths.get(symbol, 0), 3)
    code(3, 2), code(3, 2)  # literals 0 and 1: length 2
    code(0, 1), put(138 - 11, 7), code(0, 1), put(116 - 11, 7)  # 2 to 255: none
    code(3, 2), code(3, 2)  # end of block (256) and length 3 (257): length 2
    code(2, 2)  # distance 1 (code 0): length 1, the code's one codeword "0"
    # Literal 0 ("00"), literal 1 ("01"), length 3 ("11") at distance codeword "1", end ("10").
    code(0, 2), code(1, 2), code(3, 2), code(1, 1), code(2, 2)
    bits.extend([0] * (-len(bits) % 8))
    data = bytes(sum(bits[at + k] << k for k in range(8)) for at in range(0, len(bits), 8))
    return b"\x78\x01" + data + struct.pack(">I", zlib.adler32(b"\x00\x01\x01\x01\x01"))


def huge(kind, body=b"ab"):
    return chunk(kind, body, HUGE)


FILES = {
    # Not a PNG at all.
    "text_file.png": b"this is not a picture\n",
    "empty_file.png": b"",
    "signature_only.png": SIGNATURE,
    "header_cut_short.png": SIGNATURE + IHDR[:12],
    "header_with_bad_crc.png": SIGNATURE + IHDR[:-4] + b"\0\0\0\0" + IDAT + IEND,
    "text_before_header.png": SIGNATURE + chunk(b"tEXt", b"a\0b") + IHDR + IDAT + IEND,
    "zero_width.png": SIGNATURE + header(0, 1) + IDAT + IEND,
    # Chunks whose length claims far more than the file holds: a reader that trusts the length
    # allocates it first.
    "huge_text_chunk.png": SIGNATURE + IHDR + huge(b"tEXt") + IDAT + IEND,
    "huge_compressed_text_chunk.png": SIGNATURE + IHDR + huge(b"zTXt") + IDAT + IEND,
    "huge_international_text_chunk.png": SIGNATURE + IHDR + huge(b"iTXt") + IDAT + IEND,
    "huge_colour_profile_chunk.png": SIGNATURE + IHDR + huge(b"iCCP") + IDAT + IEND,
    "huge_unknown_chunk.png": SIGNATURE + IHDR + huge(b"prVt") + IDAT + IEND,
    "huge_image_data_chunk.png": SIGNATURE + IHDR + chunk(b"IDAT", stored_zlib(ROW), HUGE) + IEND,
    "huge_text_chunk_after_image_data.png": SIGNATURE + IHDR + IDAT + huge(b"tEXt") + IEND,
    # The file ends right after a chunk's 8-byte header (length and type), which claims a gigabyte.
    "chunk_cut_after_its_header.png": SIGNATURE + IHDR + huge(b"tEXt")[:8],
    "chunk_cut_after_its_header_after_image_data.png": SIGNATURE + IHDR + IDAT + huge(b"tEXt")[:8],
    # Headers claiming more pixels than the file could ever inflate to.
    "bomb_100000x100000.png": SIGNATURE + header(100000, 100000) + IDAT + IEND,
    "bomb_2000000000x1.png": SIGNATURE + header(2000000000, 1) + IDAT + IEND,
    # Honest headers, broken ends.
    "missing_end_chunk.png": SIGNATURE + IHDR + IDAT,
    "interlaced_missing_end_chunk.png": SIGNATURE + INTERLACED,
    "image_data_cut_short.png": SIGNATURE + IHDR + IDAT[:-7],
    # Image data that a laxer inflater than zlib's would score (lone_distance_code_stream).
    "unassigned_distance_codeword.png": SIGNATURE + IHDR + chunk(b"IDAT", lone_distance_code_stream()) + IEND,
}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_bad_inputs.py <folder>")
    folder = sys.argv[1]
    os.makedirs(folder, exist_ok=True)
    for name, data in sorted(FILES.items()):
        with open(os.path.join(folder, name), "wb") as out:
            out.write(data)


if __name__ == "__main__":
    main()
