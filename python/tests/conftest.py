"""Shared fixtures of the package's tests: the build tree's package, a PNG writer and the command line."""
import os
import shutil
import struct
import subprocess
import stat
import sys
import zlib

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ.get("GRENDLOCK_BUILD_DIR", os.path.join(ROOT, "build"))
sys.path.insert(0, os.path.join(BUILD, "python"))


def pytest_configure(config):
    # The thread-sanitizer run picks these: the calls that run grendlock's own worker threads.
    config.addinivalue_line("markers", "parallel: runs grendlock's worker threads (workers > 1 or a batch)")


def write_png(path, pixels, bit_depth=16, color_type=0):
    """A PNG of `pixels` (rows x columns, or x channels), big-endian samples, no filtering."""
    pixels = np.asarray(pixels)
    height, width = pixels.shape[:2]
    dtype = ">u2" if bit_depth == 16 else "u1"
    rows = pixels.astype(dtype).reshape(height, -1)
    raw = b"".join(b"\0" + row.tobytes() for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 0)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def samples_of(depth):
    """The 16-bit samples a PNG writer stores for float depths (as docs/examples/write_prediction.py)."""
    depth = np.asarray(depth, dtype=np.float64)
    valid = np.isfinite(depth) & (depth > 0)
    samples = np.zeros(depth.shape, dtype=np.uint16)
    samples[valid] = np.clip(np.rint(depth[valid] * 256.0), 1, 65535)
    return samples


@pytest.fixture(scope="session")
def binary():
    path = os.path.join(BUILD, "grendlock")
    if not os.access(path, os.X_OK):
        pytest.skip(f"no command line built at {path}")
    return path


@pytest.fixture(scope="session")
def example_data():
    return os.path.join(ROOT, "examples", "data")


def run_cli(binary, gt_dir, pred_dir):
    """Runs the command line on `pred_dir` (which receives its products); returns status and output."""
    done = subprocess.run([binary, gt_dir, pred_dir], capture_output=True, text=True)
    return done.returncode, done.stdout


@pytest.fixture
def make_examples(tmp_path):
    path = os.path.join(BUILD, "make_examples")
    if not os.access(path, os.X_OK):
        pytest.skip(f"no generator built at {path}")

    def make(count, width, height, seed):
        gt, pred = tmp_path / f"gt{seed}", tmp_path / f"pred{seed}"
        subprocess.run([path, str(gt), str(pred), str(count), str(width), str(height), str(seed)],
                       check=True, capture_output=True)
        return str(gt), str(pred)

    return make


def copy_tree(source, target):
    shutil.copytree(source, target)
    return str(target)


@pytest.fixture
def full_device(tmp_path):
    """A character device that refuses every write with ENOSPC, as an output target.

    Root gets a private node: a writer that wrongly renamed over its target would otherwise replace
    the machine's own /dev/full. Other users can't replace /dev entries, so they get /dev/full.
    """
    if os.geteuid() != 0:
        return "/dev/full"
    node = str(tmp_path / "full")
    os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 7))
    return node
