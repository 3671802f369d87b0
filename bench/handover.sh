#!/usr/bin/env bash
# What a file that the fast decoding path hands to libpng costs: this build's grendlock against
# another build's (GRENDLOCK_BENCH_BASELINE, e.g. one without the fast path), side by side in
# rotating order, on the benchmark's pairs rewritten with one ancillary chunk each: a tEXt chunk
# just before IEND, so that the fast path walks every chunk header before it hands the file over
# (the most it ever spends on a file it does not take). Prints the median of the paired ratios.
# Usage: GRENDLOCK_BENCH_BASELINE=path/to/grendlock bench/handover.sh [rounds (default 5)]
# The pairs are those of bench/run.sh (the first GRENDLOCK_BENCH_HANDOVER_PAIRS, default 500), in
# $GRENDLOCK_BENCH_DATA (default /tmp/grendlock-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-5}
data=${GRENDLOCK_BENCH_DATA:-/tmp/grendlock-bench}
pairs=${GRENDLOCK_BENCH_PAIRS:-1000}
size=${GRENDLOCK_BENCH_SIZE:-1216 352}
count=${GRENDLOCK_BENCH_HANDOVER_PAIRS:-500}
baseline=${GRENDLOCK_BENCH_BASELINE:?name the other build: GRENDLOCK_BENCH_BASELINE=path/to/grendlock}
build="$root/build-bench"
. "$root/bench/data_dir.sh"
claim_bench_data "$data" bench/handover.sh
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGRENDLOCK_TESTS=OFF -DGRENDLOCK_BENCH=ON >/dev/null
cmake --build "$build" -j "$(($(nproc) < 8 ? $(nproc) : 8))" --target grendlock make_examples >/dev/null
bench_pairs "$data" "$build" all "$pairs" "$size"

set_dir="$data/handover"
if [ "$(cat "$set_dir/generated" 2>/dev/null)" != "$count $pairs $size" ]; then
  rm -rf "$set_dir"
  for side in gt pred; do
    /usr/bin/python3 - "$data/all/$side" "$set_dir/$side" "$count" <<'PY'
import os, struct, sys, zlib
source, target, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.makedirs(target)
text = b"tEXt" + b"Comment\0written by another tool"
chunk = struct.pack(">I", len(text) - 4) + text + struct.pack(">I", zlib.crc32(text))
for name in sorted(os.listdir(source))[:count]:
    data = open(os.path.join(source, name), "rb").read()
    assert data[-12:-8] == b"\0\0\0\0" and data[-8:-4] == b"IEND"
    open(os.path.join(target, name), "wb").write(data[:-12] + chunk + data[-12:])
PY
  done
  echo "$count $pairs $size" >"$set_dir/generated"
fi

work=$(mktemp -d)
trap 'rm -rf "$work" "$data/scratch"' EXIT
for i in $(seq "$rounds"); do
  for k in 0 1; do
    which=$(((i + k) % 2))
    binary=$build/grendlock label=this
    [ "$which" = 1 ] && binary=$baseline label=baseline
    rm -rf "$data/scratch"
    mkdir -p "$data/scratch/pred"
    ln "$set_dir/pred/"*.png "$data/scratch/pred/"
    /usr/bin/time -f "$label %U %S" -a -o "$work/results" "$binary" "$set_dir/gt" "$data/scratch/pred" \
      >/dev/null
  done
done
/usr/bin/python3 - "$work/results" <<'PY'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1]) if l.strip() and not l.startswith("Command")]
t = {w: [float(r[1]) + float(r[2]) for r in rows if r[0] == w] for w in ("this", "baseline")}
ratios = [a / b for a, b in zip(t["this"], t["baseline"])]
print(f"files with a tEXt chunk: this build {statistics.median(t['this']):.2f} s CPU, baseline"
      f" {statistics.median(t['baseline']):.2f} s; this / baseline, median of {len(ratios)} paired"
      f" ratios {statistics.median(ratios):.3f} (all: {', '.join(f'{r:.3f}' for r in ratios)})")
PY
