#!/usr/bin/env bash
# grendlock.evaluate at 4 workers side by side with a plain evaluator of the kind researchers write
# (bench/peer_evaluator.py: PIL, numpy, multiprocessing.Pool(4)) and, when given, an earlier
# build's package, in rotating order within each round on the run benchmark's 1000 pairs.
# Usage: bench/evaluate.sh [rounds (default 5)]
# GRENDLOCK_BENCH_BASELINE_PYTHON names an earlier build's python/ directory (its grendlock
# package) to time beside this one. Times are wall seconds of each whole process, start-up
# included; the medians and the median of the rounds' paired ratios are printed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
data=${GRENDLOCK_BENCH_DATA:-/tmp/grendlock-bench}
pairs=${GRENDLOCK_BENCH_PAIRS:-1000}
size=${GRENDLOCK_BENCH_SIZE:-1216 352}
python=/usr/bin/python3  # Debian's, with numpy; not the first python3 on PATH
build="$root/build-bench"
. "$root/bench/data_dir.sh"
claim_bench_data "$data" bench/evaluate.sh
build_bench_package "$root" "$python" make_examples grendlock_python
bench_pairs "$data" "$build" all "$pairs" "$size"
baseline=${GRENDLOCK_BENCH_BASELINE_PYTHON:-}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/grendlock-evalbench.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
gt="$data/all/gt"
pred="$data/all/pred"

evaluate() {  # package dir
  PYTHONPATH=$1 "$python" -c 'import sys, grendlock; grendlock.evaluate(sys.argv[1], sys.argv[2], workers=4)' \
    "$gt" "$pred"
}
timed() {  # name command...
  local name=$1 start end
  shift
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$name $(echo "$end - $start" | bc)" >>"$scratch/times"
}
runs=(grendlock peer)
[ -n "$baseline" ] && runs+=(baseline)
for round in $(seq "$rounds"); do
  for k in "${!runs[@]}"; do
    run=${runs[$(((k + round) % ${#runs[@]}))]}
    case $run in
      grendlock) timed "$round grendlock" evaluate "$build/python" ;;
      peer) timed "$round peer" "$python" "$root/bench/peer_evaluator.py" "$gt" "$pred" 4 ;;
      baseline) timed "$round baseline" evaluate "$baseline" ;;
    esac
  done
done
"$python" - "$scratch/times" <<'PY'
import collections, statistics, sys
times = collections.defaultdict(dict)
for line in open(sys.argv[1]):
    round_, name, seconds = line.split()
    times[name][round_] = float(seconds)
def ratio(a, b):
    return statistics.median(times[a][r] / times[b][r] for r in times[a])
for name in times:
    print(f"{name}: median {statistics.median(times[name].values()):.2f} s")
print(f"grendlock / peer, median of the paired ratios: {ratio('grendlock', 'peer'):.3f}")
if "baseline" in times:
    print(f"grendlock / baseline: {ratio('grendlock', 'baseline'):.3f}; "
          f"baseline / peer: {ratio('baseline', 'peer'):.3f}")
PY
