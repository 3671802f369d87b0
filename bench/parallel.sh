#!/usr/bin/env bash
# grendlock.evaluate's speed-up with its number of workers (1, 2, 4, 8 and every CPU this process
# may use) on the run benchmark's 1000 pairs of 1216 x 352, with the machine's load beside it:
# the machines here are shared, so the curve holds only together with that load.
# Usage: bench/parallel.sh [rounds (default 3)]
# The pairs are made as bench/run.sh makes them, into $GRENDLOCK_BENCH_DATA (default
# /tmp/grendlock-bench); GRENDLOCK_BENCH_PAIRS and GRENDLOCK_BENCH_SIZE make a smaller set.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
data=${GRENDLOCK_BENCH_DATA:-/tmp/grendlock-bench}
pairs=${GRENDLOCK_BENCH_PAIRS:-1000}
size=${GRENDLOCK_BENCH_SIZE:-1216 352}
python=/usr/bin/python3  # Debian's, with numpy; not the first python3 on PATH
build="$root/build-bench"
. "$root/bench/data_dir.sh"
build_bench_package "$root" "$python" make_examples grendlock_python
claim_bench_data "$data" bench/parallel.sh
bench_pairs "$data" "$build" all "$pairs" "$size"
PYTHONPATH="$build/python" "$python" - "$data/all/gt" "$data/all/pred" "$rounds" <<'PY'
import os, statistics, sys, time
import grendlock
gt, pred, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
cpus = grendlock.default_workers()
counts = sorted({1, 2, 4, 8, cpus} - {c for c in (2, 4, 8) if c > cpus})
print(f"load average before: {' '.join(open('/proc/loadavg').read().split()[:3])}; {cpus} CPUs usable")
times = {w: [] for w in counts}
reference = None
for r in range(rounds):
    for w in counts[r % len(counts):] + counts[:r % len(counts)]:  # rotating order
        start = time.perf_counter()
        result = grendlock.evaluate(gt, pred, workers=w)
        times[w].append(time.perf_counter() - start)
        key = (result.table.tobytes(), result.mean.tobytes())
        assert reference is None or key == reference, "the numbers differ with the number of workers"
        reference = key
one = statistics.median(times[1])
for w in counts:
    t = statistics.median(times[w])
    print(f"workers {w:2d}: {t:6.2f} s, speed-up {one / t:5.2f}, {one / t / w:.2f} of linear")
print(f"load average after: {' '.join(open('/proc/loadavg').read().split()[:3])}")
PY
