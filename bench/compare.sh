#!/usr/bin/env bash
# grendlock.compare's cost against one grendlock.evaluate, side by side in one run: both on all CPUs
# on the run benchmark's 1000 pairs of 1216 x 352 (the second prediction set made by the generator
# with another seed), each one's peak memory, then the bootstrap alone: 10,000 resamples of the
# 1000 pairs' 14 differences on 1, 4 and all CPUs.
# Usage: bench/compare.sh [rounds (default 5)]
# The pairs are made as bench/run.sh makes them, into $GRENDLOCK_BENCH_DATA (default
# /tmp/grendlock-bench); GRENDLOCK_BENCH_PAIRS and GRENDLOCK_BENCH_SIZE make a smaller set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
data=${GRENDLOCK_BENCH_DATA:-/tmp/grendlock-bench}
pairs=${GRENDLOCK_BENCH_PAIRS:-1000}
size=${GRENDLOCK_BENCH_SIZE:-1216 352}
python=/usr/bin/python3  # Debian's, with numpy; not the first python3 on PATH
build="$root/build-bench"
. "$root/bench/data_dir.sh"
build_bench_package "$root" "$python" make_examples grendlock_python
export PYTHONPATH="$build/python"

claim_bench_data "$data" bench/compare.sh
bench_pairs "$data" "$build" all "$pairs" "$size"
bench_pairs "$data" "$build" compare-b "$pairs" "$size" 2
rm -rf "$data/compare-b/gt"  # B is scored against the first set's ground truth

"$python" - "$data" "$rounds" <<'PY'
import statistics, subprocess, sys, time
import numpy as np
import grendlock
from grendlock import _compare

data, rounds = sys.argv[1], int(sys.argv[2])
gt, a, b = f"{data}/all/gt", f"{data}/all/pred", f"{data}/compare-b/pred"
runs = {"evaluate": [], "compare": []}
for i in range(rounds):
    order = ("evaluate", "compare") if i % 2 == 0 else ("compare", "evaluate")
    for what in order:
        start = time.perf_counter()
        if what == "evaluate":
            grendlock.evaluate(gt, a)
        else:
            grendlock.compare(gt, a, b)
        runs[what].append(time.perf_counter() - start)
ratios = [c / e for c, e in zip(runs["compare"], runs["evaluate"])]
print(f"== {len(grendlock.evaluate(gt, a))} pairs, all CPUs (median of {rounds} rounds, alternating)")
print(f"grendlock.evaluate: {statistics.median(runs['evaluate']):.2f} s; grendlock.compare: "
      f"{statistics.median(runs['compare']):.2f} s; ratio {statistics.median(ratios):.3f} "
      f"({min(ratios):.3f} to {max(ratios):.3f})")

peak = {}
for what in ("evaluate(gt, a)", "compare(gt, a, b)"):
    script = (f"import resource, grendlock; gt, a, b = {gt!r}, {a!r}, {b!r}; grendlock.{what}; "
              "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)")
    peak[what] = int(subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                    check=True).stdout) / 1024
print(f"peak memory of the process: evaluate {peak['evaluate(gt, a)']:.0f} MiB, "
      f"compare {peak['compare(gt, a, b)']:.0f} MiB")

differences = np.random.default_rng(0).normal(size=(14, 1000))
print(f"== the bootstrap alone: 10000 resamples of 1000 pairs, 14 metrics (median of {rounds})")
for workers in (1, 4, grendlock.default_workers()):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        _compare._bootstrap(differences, differences[:0], 0, 10000, workers)
        times.append(time.perf_counter() - start)
    print(f"workers={workers}: {statistics.median(times) * 1e3:.0f} ms")
PY
