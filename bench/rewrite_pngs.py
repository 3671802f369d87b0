#!/usr/bin/python3
"""Re-writes the PNG files of a benchmark set as another writer would, with the very same samples,
so that the benchmark also measures files that grendlock's generator does not make.

Usage: rewrite_pngs.py WRITER SOURCE_DIR TARGET_DIR [COUNT]
WRITER is one of
  tiny-idat  the same compressed stream cut into IDAT chunks of 64 bytes, as streaming writers
             that flush often produce (pure Python);
  pil        PIL's defaults (Image.save);
  opencv     OpenCV's defaults (cv2.imwrite).
The first COUNT files (default all) in sorted order are written; each is read back and compared
sample for sample with its source.
"""
import multiprocessing
import os
import struct
import sys
import zlib

TINY_IDAT = 64


def chunks(data):
    at = 8
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        yield kind, data[at + 8:at + 8 + length]
        at += 12 + length


def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def rechunk(source, target):
    data = open(source, "rb").read()
    out, stream = [data[:8]], b""
    for kind, body in chunks(data):
        if kind == b"IDAT":
            stream += body
            continue
        if kind == b"IEND":
            out += [chunk(b"IDAT", stream[k:k + TINY_IDAT]) for k in range(0, len(stream), TINY_IDAT)]
        out.append(chunk(kind, body))
    open(target, "wb").write(b"".join(out))


def samples(path):
    from PIL import Image
    import numpy
    return numpy.asarray(Image.open(path), dtype=numpy.uint32)


def rewrite(job):
    writer, source, target = job
    if writer == "tiny-idat":
        rechunk(source, target)
    elif writer == "pil":
        from PIL import Image
        Image.open(source).save(target)
    else:
        import cv2
        if not cv2.imwrite(target, cv2.imread(source, cv2.IMREAD_UNCHANGED)):
            raise SystemExit("cv2.imwrite failed: " + target)
    if not (samples(source) == samples(target)).all():
        raise SystemExit("samples differ: " + target)


def main():
    if len(sys.argv) not in (4, 5) or sys.argv[1] not in ("tiny-idat", "pil", "opencv"):
        raise SystemExit(__doc__)
    writer, source_dir, target_dir = sys.argv[1:4]
    names = sorted(n for n in os.listdir(source_dir) if n.endswith(".png"))
    if len(sys.argv) == 5:
        names = names[:int(sys.argv[4])]
    os.makedirs(target_dir, exist_ok=True)
    jobs = [(writer, os.path.join(source_dir, n), os.path.join(target_dir, n)) for n in names]
    with multiprocessing.Pool(min(8, os.cpu_count() or 1)) as pool:
        pool.map(rewrite, jobs, chunksize=8)


if __name__ == "__main__":
    main()
