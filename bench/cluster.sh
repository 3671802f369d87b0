#!/usr/bin/env bash
# Dask clusters against the local pool, side by side in one run: on the run benchmark's 1000
# pairs, a LocalCluster of 3 worker processes x 4 threads and the same started by the dask
# scheduler and dask worker commands (loopback, no dashboard, Dask's own environment: its nanny
# sets MALLOC_TRIM_THRESHOLD_ for the workers), each alone, in turn with grendlock.evaluate(workers=12);
# then the figures of the one-million-pairs estimate: a pair's cost on one thread, a task's
# overhead, the bytes gathered a pair and the caller's assembly of a million rows; then
# evaluate(workers=4) in processes with and without MALLOC_TRIM_THRESHOLD_=65536, in turn.
# Usage: bench/cluster.sh [rounds (default 3)]; GRENDLOCK_BENCH_BASELINE_PYTHON=DIR (a directory holding
# another build's grendlock package, as build-bench/python) times that one's heap figures too.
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
. "$root/scripts/deps.sh"
ensure_packages python3-distributed
build_bench_package "$root" "$python" make_examples grendlock_python
export PYTHONPATH="$build/python"  # the workers are spawned interpreters: they import this build too
claim_bench_data "$data" bench/cluster.sh
bench_pairs "$data" "$build" all "$pairs" "$size"

echo "== $pairs pairs of $size: 3 workers x 4 threads against evaluate(workers=12) (median of $rounds rounds)"
"$python" "$root/bench/cluster_figures.py" "$data/all/gt" "$data/all/pred" "$rounds"
echo "== evaluate(workers=4) with MALLOC_TRIM_THRESHOLD_=65536 against without (median of $rounds rounds)"
"$python" "$root/bench/trim_figures.py" "$data/all/gt" "$data/all/pred" "$rounds"
