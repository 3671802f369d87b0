"""How often compare's 95 % interval excludes 0 for two equal models on sequences, through files, by grouping."""
# Usage: PYTHONPATH=build/python /usr/bin/python3 bench/compare_level.py [replicates (default 250)] [sequences...]
#        PYTHONPATH=build/python /usr/bin/python3 bench/compare_level.py memory [replicates] [sequences...]
# Each replicate writes a ground truth and two prediction sets of sequences of 6 frames named
# s<sequence>_f<frame> (each side's log error: a bias drawn once a sequence, noise per pixel) and
# compares them with the default grouping (the sequence in the names) and with groups=None; a
# last run plants an improvement (B's error 0.8 of A's) and counts how often B is found better.
# "memory" scores the same draws in memory and sets compare's t interval over the sequences beside a
# percentile bootstrap over them (2000 resamples), to show why groups get the t interval.
import os
import sys
import tempfile
import time

import numpy as np

import grendlock

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python", "tests"))
from conftest import write_png  # noqa: E402
from test_compare import sequence_depths  # noqa: E402

from grendlock import _compare  # noqa: E402

NAMES = grendlock.METRIC_NAMES + grendlock.EXTRA_NAMES
SHOWN = ("abs_relative", "rmse", "delta1", "delta2", "log_rmse", "scale_invariant_log")
HIGHER = {"delta1", "delta2", "delta3"}


def write(root, names, depths):
    dirs = [os.path.join(root, d) for d in ("gt", "a", "b")]
    for d, depth in zip(dirs, depths):
        os.makedirs(d)
        for name, item in zip(names, depth):
            write_png(os.path.join(d, name + ".png"), np.clip(np.rint(item * 256), 1, 65535))
    return dirs


def rates(replicates, sequences, planted, groups):
    rng = np.random.default_rng(7 * sequences + planted)
    counts = np.zeros(len(NAMES))
    method = None
    for replicate in range(replicates):
        names, *depths = sequence_depths(rng, sequences, 6, planted)
        with tempfile.TemporaryDirectory() as root:
            result = grendlock.compare(*write(root, names, depths), groups=groups, resamples=2000, seed=replicate)
        method = result.method
        for m, name in enumerate(NAMES):
            row = result[name]
            if planted:
                counts[m] += (row.low > 0) if name in HIGHER else (row.high < 0)
            else:
                counts[m] += not row.low <= 0 <= row.high
    return counts / replicates, method


def bootstrap_over_groups(d, units, groups, rng, resamples=2000):
    sums = np.bincount(units, weights=d, minlength=groups)
    sizes = np.bincount(units, minlength=groups).astype(np.float64)
    index = rng.integers(0, groups, (resamples, groups))
    return np.quantile(sums[index].sum(axis=1) / sizes[index].sum(axis=1), [0.025, 0.975])


def in_memory(replicates, sequences):
    rng, resampling = np.random.default_rng(5 + sequences), np.random.default_rng(1)
    t_excluded, bootstrap_excluded = np.zeros(len(NAMES)), np.zeros(len(NAMES))
    for _ in range(replicates):
        names, gt, a, b = sequence_depths(rng, sequences, 6, False)
        sides = [grendlock.metrics_batch(gt.astype(np.float32), p.astype(np.float32), workers=1) for p in (a, b)]
        va, vb = (np.hstack([s.table.astype(np.float64), s.extra]) for s in sides)
        labels, _, _ = _compare._labels(_compare.SEQUENCE, names)
        units = _compare._units(labels)
        rows, _ = _compare._rows(va, vb, va.mean(axis=0), vb.mean(axis=0), units, 0, 1, 0.95, 1)
        for m, name in enumerate(NAMES):
            t_excluded[m] += not rows[name].low <= 0 <= rows[name].high
            low, high = bootstrap_over_groups(vb[:, m] - va[:, m], units, sequences, resampling)
            bootstrap_excluded[m] += not low <= 0 <= high
    for what, counts in (("t interval", t_excluded), ("percentile bootstrap over the groups", bootstrap_excluded)):
        shares = counts / replicates
        shown = ", ".join(f"{n} {shares[NAMES.index(n)] * 100:.1f} %" for n in SHOWN)
        print(f"{sequences} sequences in memory, equal, {what} ({replicates} replicates): {shown}; all 14 up "
              f"to {shares.max() * 100:.1f} % ({NAMES[int(np.argmax(shares))]})")


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "memory":
        replicates = int(sys.argv[2]) if len(sys.argv) > 2 else 1000
        for sequences in [int(s) for s in sys.argv[3:]] or [8, 20, 40]:
            in_memory(replicates, sequences)
        return
    replicates = int(sys.argv[1]) if len(sys.argv) > 1 else 250
    for sequences in [int(s) for s in sys.argv[2:]] or [20, 8]:
        for planted, groups, what in ((False, "sequence", "equal, default groups"),
                                      (False, None, "equal, groups=None"),
                                      (True, "sequence", "planted gain, default groups: B found better")):
            start = time.perf_counter()
            shares, method = rates(replicates, sequences, planted, groups)
            shown = ", ".join(f"{n} {shares[NAMES.index(n)] * 100:.1f} %" for n in SHOWN)
            print(f"{sequences} sequences, {what} ({method}; {replicates} replicates, "
                  f"{time.perf_counter() - start:.0f} s): {shown}; all 14 from {shares[shares > 0].min() * 100:.1f} "
                  f"to {shares.max() * 100:.1f} % ({NAMES[int(np.argmax(shares))]})")


if __name__ == "__main__":
    main()
