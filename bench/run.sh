#!/usr/bin/env bash
# The run benchmark: grendlock against the codec floor (the codec and file work any correct run
# must do) on 1000 realistic pairs of 1216 x 352, alternating, each run on a fresh copy of the
# prediction directory; then grendlock alone at 250, 500 and 1000 pairs for its scaling.
# Usage: bench/run.sh [rounds (default 5)]
# The data set is generated once into $GRENDLOCK_BENCH_DATA (default /tmp/grendlock-bench), about
# 450 MB that stay there for the next run; that directory must be new, empty or made by this
# script, which removes nothing else. GRENDLOCK_BENCH_PAIRS (1000) and GRENDLOCK_BENCH_SIZE
# ("1216 352") make a smaller one, e.g. for a quick check that the benchmark itself works.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
data=${GRENDLOCK_BENCH_DATA:-/tmp/grendlock-bench}
pairs=${GRENDLOCK_BENCH_PAIRS:-1000}
size=${GRENDLOCK_BENCH_SIZE:-1216 352}
quarter=$((pairs / 4))
half=$((pairs / 2))

# Everything below is removed or replaced only in a directory that carries this script's marker.
marker="$data/.grendlock-bench"
if [ ! -f "$marker" ]; then
  if [ -e "$data" ] && { [ ! -d "$data" ] || [ -n "$(ls -A "$data")" ]; }; then
    echo "bench/run.sh: $data is not empty and is no data set that this script made;" >&2
    echo "remove it yourself, or set GRENDLOCK_BENCH_DATA to a new or empty directory." >&2
    exit 1
  fi
  mkdir -p "$data"
  echo "made by grendlock's bench/run.sh, which may remove what it made here" >"$marker"
fi

. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" libbenchmark-dev time python3

build="$root/build-bench"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGRENDLOCK_TESTS=OFF -DGRENDLOCK_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target grendlock codec_floor make_examples >/dev/null

# 8-14 % valid ground truth, none in the top third; dense predictions with small holes and a
# few empty rows. Made once: the generator is deterministic.
if [ "$(cat "$data/complete" 2>/dev/null)" != "$pairs $size" ]; then
  if [ "$(cat "$data/all/generated" 2>/dev/null)" != "$pairs $size" ]; then
    rm -rf "$data/all" "$data/complete" "$data"/n[0-9]*
    mkdir -p "$data/all"
    echo "Generating $pairs pairs of $size into $data ..."
    # shellcheck disable=SC2086 # the size is two words on purpose
    "$build/make_examples" "$data/all/gt" "$data/all/pred" "$pairs" $size 1
    echo "$pairs $size" >"$data/all/generated"
  fi
  rm -rf "$data"/n[0-9]*
  names=("$data/all/gt"/*.png)
  for n in $quarter $half; do
    mkdir -p "$data/n$n/gt" "$data/n$n/pred"
    for path in "${names[@]:0:n}"; do
      f=$(basename "$path")
      ln "$data/all/gt/$f" "$data/n$n/gt/$f"
      ln "$data/all/pred/$f" "$data/n$n/pred/$f"
    done
  done
  ln -s all "$data/n$pairs"
  echo "$pairs $size" >"$data/complete"
fi

results=$(mktemp)
trap 'rm -f "$results"; rm -rf "$data/scratch"' EXIT

# One timed run on a fresh copy (hard links: the inputs are only read) of the predictions.
measure() {  # label binary pairs
  rm -rf "$data/scratch"
  mkdir -p "$data/scratch/pred"
  ln "$data/n$3/pred/"*.png "$data/scratch/pred/"
  /usr/bin/time -f "$1 $3 %e %M" -a -o "$results" "$2" "$data/n$3/gt" "$data/scratch/pred" >/dev/null
}

# Each round runs everything once, in a rotating order, so that whatever else the machine does
# falls on all of them alike.
echo "$runs rounds: codec floor and grendlock on $pairs pairs, grendlock on $quarter and $half pairs ..."
jobs=("floor codec_floor $pairs" "grendlock grendlock $pairs" "grendlock grendlock $quarter"
  "grendlock grendlock $half")
for i in $(seq "$runs"); do
  for k in 0 1 2 3; do
    read -r label binary pairs <<<"${jobs[$(((i + k) % 4))]}"
    measure "$label" "$build/$binary" "$pairs"
  done
done

/usr/bin/python3 - "$results" "$pairs" <<'PY'
import statistics, sys
N = int(sys.argv[2])
Q, H = N // 4, N // 2
rows = [line.split() for line in open(sys.argv[1]) if line.strip() and not line.startswith("Command")]
def times(label, n):
    return [float(r[2]) for r in rows if r[0] == label and r[1] == str(n)]
def peak(label, n):
    return max(int(r[3]) for r in rows if r[0] == label and r[1] == str(n)) / 1024.0
g, f = times("grendlock", N), times("floor", N)
ratios = [a / b for a, b in zip(g, f)]
print(f"grendlock, {N} pairs: median {statistics.median(g):.2f} s, peak {peak('grendlock', N):.1f} MiB")
print(f"codec floor, {N} pairs: median {statistics.median(f):.2f} s, peak {peak('floor', N):.1f} MiB")
print(f"grendlock / floor, median of {len(ratios)} paired ratios: {statistics.median(ratios):.3f}"
      f" (all: {', '.join(f'{r:.3f}' for r in ratios)})")
t = {n: statistics.median(times("grendlock", n)) for n in (Q, H, N)}
for n in (Q, H):
    print(f"grendlock, {n} pairs: median {t[n]:.2f} s, peak {peak('grendlock', n):.1f} MiB")
a = (t[H] - t[Q]) / (H - Q) * 1000
b = (t[N] - t[H]) / (N - H) * 1000
print(f"marginal cost per pair: {a:.2f} ms ({Q} to {H}), {b:.2f} ms ({H} to {N}),"
      f" differ by {abs(a - b) / max(min(a, b), 1e-9) * 100:.1f} %")
PY
