#!/usr/bin/env bash
# grendlock.check against `python3 -m grendlock table` on the same pairs, side by side in one run
# (alternating, median of the rounds' ratios): the run benchmark's 1000 pairs of 1216 x 352, and
# 10,000 pairs of 64 x 64, where the cost per pair shows.
# Usage: bench/check.sh [rounds (default 3)]
# The pairs are made with make_examples into $GRENDLOCK_BENCH_DATA (default /tmp/grendlock-bench),
# as bench/run.sh makes them, and stay there for the next run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-3}
data=${GRENDLOCK_BENCH_DATA:-/tmp/grendlock-bench}
python=/usr/bin/python3  # Debian's, with numpy; not the first python3 on PATH
build="$root/build-bench"
. "$root/bench/data_dir.sh"
build_bench_package "$root" "$python" make_examples grendlock_python
export PYTHONPATH="$build/python"
claim_bench_data "$data" bench/check.sh
scratch=$(mktemp -d "${TMPDIR:-/tmp}/grendlock-checkbench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

for set in "all 1000 1216 352" "small 10000 64 64"; do
  read -r dir pairs w h <<<"$set"
  bench_pairs "$data" "$build" "$dir" "$pairs" "$w $h"
  : >"$scratch/runs"
  for _ in $(seq "$rounds"); do
    for what in table check; do
      "$python" -c 'import subprocess, sys, time
start = time.perf_counter()
subprocess.run([sys.executable, "-m", "grendlock"] + sys.argv[2:], check=sys.argv[1] == "table", stdout=subprocess.DEVNULL)
print(sys.argv[1], time.perf_counter() - start)' "$what" "$what" "$data/$dir/gt" "$data/$dir/pred" >>"$scratch/runs"
    done
  done
  "$python" - "$scratch/runs" "$pairs pairs of $w x $h" <<'PY'
import statistics, sys
rows = [line.split() for line in open(sys.argv[1])]
table = [float(t) for k, t in rows if k == "table"]
check = [float(t) for k, t in rows if k == "check"]
print(f"{sys.argv[2]}: table {statistics.median(table):.2f} s, check {statistics.median(check):.2f} s, "
      f"ratio {statistics.median(c / t for c, t in zip(check, table)):.3f}")
PY
done
