"""evaluate on inputs that claim far more than they hold: refused at once, at the memory of a small run."""
import os
import struct
import subprocess
import sys
import zlib

import numpy as np

from conftest import BUILD, write_png

SIGNATURE = b"\x89PNG\r\n\x1a\n"
TWO_GIB = 2 << 30

# Run alone, reporting the peak of its own address space (VmHWM): the rusage of a child started
# by vfork and exec also counts the peak of the test process that started it.
SCRIPT = """
import sys
import grendlock
run = grendlock.evaluate(sys.argv[1], sys.argv[2], errors="skip", workers=4)
with open("/proc/self/status") as status:
    peak = next(line.split()[1] for line in status if line.startswith("VmHWM:"))
print(len(run.names), len(run.failures), peak)
"""


def chunk(kind, data, claimed=None):
    length = len(data) if claimed is None else claimed
    return struct.pack(">I", length) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def test_sparse_ground_truths_of_two_gib_are_refused_cheaply(tmp_path):
    gt, pred = tmp_path / "gt", tmp_path / "pred"
    gt.mkdir()
    pred.mkdir()
    start = SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", 4, 3, 16, 0, 0, 0, 0))
    # A signature and a hole; a header whose image data claims the rest of the file.
    heads = [SIGNATURE, start + chunk(b"IDAT", b"", TWO_GIB - 12 - len(start))[:8]] * 2
    for i, head in enumerate(heads):
        with open(gt / f"{i}.png", "wb") as out:
            out.write(head)
            out.truncate(TWO_GIB)
        write_png(pred / f"{i}.png", np.full((3, 4), 700, np.uint16))
    env = dict(os.environ, PYTHONPATH=os.path.join(BUILD, "python"))
    child = subprocess.Popen([sys.executable, "-c", SCRIPT, str(gt), str(pred)], stdout=subprocess.PIPE, env=env)
    out, _ = child.communicate()
    assert child.returncode == 0
    scored, failed, peak = out.split()
    assert (scored, failed) == (b"0", b"4")
    assert int(peak) < 200 * 1024  # KiB: the interpreter and numpy, not 8 GiB of holes
