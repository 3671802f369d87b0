"""Writes a depth map in metres as a grendlock prediction PNG (16-bit gray, depth x 256, 0 = none)."""
import sys

import numpy as np
from PIL import Image


def write_prediction(path, depth):
    """Saves `depth`, a 2-D array of metres, where NaN, inf and values <= 0 mean "no depth"."""
    depth = np.asarray(depth, dtype=np.float64)
    valid = np.isfinite(depth) & (depth > 0)
    samples = np.zeros(depth.shape, dtype=np.uint16)
    # Rounded, not truncated; kept at 1 or more so that a tiny depth does not turn into "no depth",
    # and at 65535 (255.996 m) or less so that a far one does not wrap around.
    samples[valid] = np.clip(np.rint(depth[valid] * 256.0), 1, 65535)
    Image.fromarray(samples).save(path)  # a uint16 array becomes a 16-bit gray PNG


if __name__ == "__main__":
    # A 64 x 48 map of one depth (default 10 m) with a hole in the middle.
    if len(sys.argv) not in (2, 3):
        sys.exit("usage: write_prediction.py OUT.png [DEPTH_IN_METRES]")
    depth = np.full((48, 64), float(sys.argv[2]) if len(sys.argv) == 3 else 10.0)
    depth[20:28, 28:36] = np.nan
    write_prediction(sys.argv[1], depth)
