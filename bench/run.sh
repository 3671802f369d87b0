#!/usr/bin/env bash
# The run benchmark: grendlock against the codec floor (the codec and file work any correct run
# must do) on 1000 realistic pairs of 1216 x 352, alternating, each run on a fresh copy of the
# prediction directory; grendlock alone at 250 and 500 pairs for its scaling; then both on the
# same pairs as other writers write them (tiny IDAT chunks, PIL's and OpenCV's defaults).
# Usage: bench/run.sh [rounds (default 5)]
# The data set is generated once into $GRENDLOCK_BENCH_DATA (default /tmp/grendlock-bench), about
# 450 MB that stay there for the next run; that directory must be new, empty or made by this
# script, which removes nothing else. GRENDLOCK_BENCH_PAIRS (1000) and GRENDLOCK_BENCH_SIZE
# ("1216 352") make a smaller one, e.g. for a quick check that the benchmark itself works.
# GRENDLOCK_BENCH_WRITER_PAIRS (half the pairs) sizes the other writers' sets;
# GRENDLOCK_BENCH_WRITERS ("tiny-idat pil opencv") picks them, "" for none.
# GRENDLOCK_BENCH_BASELINE names another grendlock binary (an earlier build) to run side by side
# on the full set, in the same rounds.
# Times are CPU seconds (user + system): other work on a shared machine stretches the elapsed
# time of a single-threaded run more than its CPU time.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
data=${GRENDLOCK_BENCH_DATA:-/tmp/grendlock-bench}
pairs=${GRENDLOCK_BENCH_PAIRS:-1000}
size=${GRENDLOCK_BENCH_SIZE:-1216 352}
quarter=$((pairs / 4))
half=$((pairs / 2))

. "$root/bench/data_dir.sh"
claim_bench_data "$data" bench/run.sh

. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
writers=${GRENDLOCK_BENCH_WRITERS-tiny-idat pil opencv}
writer_pairs=${GRENDLOCK_BENCH_WRITER_PAIRS:-$half}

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

# Each other writer's set: the first pairs of the set above, rewritten with the same samples.
for writer in $writers; do
  if [ "$(cat "$data/writers/$writer/generated" 2>/dev/null)" != "$writer_pairs $size" ]; then
    rm -rf "$data/writers/$writer"
    echo "Rewriting $writer_pairs pairs as $writer writes them ..."
    for side in gt pred; do
      /usr/bin/python3 "$root/bench/rewrite_pngs.py" "$writer" "$data/all/$side" \
        "$data/writers/$writer/$side" "$writer_pairs"
    done
    echo "$writer_pairs $size" >"$data/writers/$writer/generated"
  fi
done

work=$(mktemp -d)
trap 'rm -rf "$work" "$data/scratch"' EXIT
results="$work/results"

# One timed run on a fresh copy (hard links: the inputs are only read) of the predictions.
measure() {  # label binary set_dir pairs [floor pictures]
  rm -rf "$data/scratch"
  mkdir -p "$data/scratch/pred"
  ln "$3/pred/"*.png "$data/scratch/pred/"
  /usr/bin/time -f "$1 $4 %e %U %S %M" -a -o "$results" "$2" "$3/gt" "$data/scratch/pred" \
    ${5:+"$5"} >/dev/null
}

# The floor encodes the very pixels of the products (the same pixels cost the same deflate
# work): raw pictures from one grendlock run on the first 20 pairs, made before any timing.
mkdir -p "$work/first/gt" "$work/first/pred"
for path in $(printf '%s\n' "$data/all/gt"/*.png | head -n 20); do
  ln "$path" "$work/first/gt/"
  ln "$data/all/pred/$(basename "$path")" "$work/first/pred/"
done
"$build/grendlock" "$work/first/gt" "$work/first/pred" >/dev/null
"$build/codec_floor" --raw "$work/first/pred" "$work/pictures"

# Each round runs everything once, in a rotating order, so that whatever else the machine does
# falls on all of them alike.
echo "$runs rounds: codec floor and grendlock on $pairs pairs, grendlock on $quarter and $half pairs${writers:+, both on $writer_pairs pairs of: $writers} ..."
jobs=("floor codec_floor n$pairs $pairs" "grendlock grendlock n$pairs $pairs"
  "grendlock grendlock n$quarter $quarter" "grendlock grendlock n$half $half")
baseline=${GRENDLOCK_BENCH_BASELINE:-}
[ -n "$baseline" ] && jobs+=("baseline baseline n$pairs $pairs")
for writer in $writers; do
  jobs+=("floor-$writer codec_floor writers/$writer $writer_pairs"
    "grendlock-$writer grendlock writers/$writer $writer_pairs")
done
for i in $(seq "$runs"); do
  for k in $(seq 0 $((${#jobs[@]} - 1))); do
    read -r label binary set n <<<"${jobs[$(((i + k) % ${#jobs[@]}))]}"
    pictures=
    [ "$binary" = codec_floor ] && pictures="$work/pictures"
    path="$build/$binary"
    [ "$binary" = baseline ] && path=$baseline
    measure "$label" "$path" "$data/$set" "$n" $pictures
  done
done

/usr/bin/python3 - "$results" "$pairs" "$writer_pairs" $writers <<'PY'
import statistics, sys
N, W = int(sys.argv[2]), int(sys.argv[3])
writers = sys.argv[4:]
Q, H = N // 4, N // 2
rows = [line.split() for line in open(sys.argv[1]) if line.strip() and not line.startswith("Command")]
def times(label, n):  # CPU seconds of each round, in round order
    return [float(r[3]) + float(r[4]) for r in rows if r[0] == label and r[1] == str(n)]
def elapsed(label, n):
    return [float(r[2]) for r in rows if r[0] == label and r[1] == str(n)]
def peak(label, n):
    return max(int(r[5]) for r in rows if r[0] == label and r[1] == str(n)) / 1024.0
def ratio_line(name, g, f):
    ratios = [a / b for a, b in zip(g, f)]
    return (f"{name}: median of {len(ratios)} paired ratios {statistics.median(ratios):.3f}"
            f" (all: {', '.join(f'{r:.3f}' for r in ratios)})")
g, f = times("grendlock", N), times("floor", N)
print(f"grendlock, {N} pairs: median {statistics.median(g):.2f} s CPU"
      f" ({statistics.median(elapsed('grendlock', N)):.2f} s elapsed), peak {peak('grendlock', N):.1f} MiB")
print(f"codec floor, {N} pairs: median {statistics.median(f):.2f} s CPU"
      f" ({statistics.median(elapsed('floor', N)):.2f} s elapsed), peak {peak('floor', N):.1f} MiB")
print(ratio_line("grendlock / floor", g, f))
if times("baseline", N):
    b = times("baseline", N)
    print(f"baseline, {N} pairs: median {statistics.median(b):.2f} s CPU, peak {peak('baseline', N):.1f} MiB")
    print(ratio_line("baseline / floor", b, f))
    print(ratio_line("grendlock / baseline", g, b))
for n in (Q, H):
    print(f"grendlock, {n} pairs: median {statistics.median(times('grendlock', n)):.2f} s CPU,"
          f" peak {peak('grendlock', n):.1f} MiB")
# Marginal cost per pair within each round, so that the products of the first 20 pairs, a fixed
# cost common to all three runs, cancel, and so does whatever slowed that round down.
q, h = times("grendlock", Q), times("grendlock", H)
a = statistics.median((y - x) / (H - Q) * 1000 for x, y in zip(q, h))
b = statistics.median((y - x) / (N - H) * 1000 for x, y in zip(h, g))
print(f"marginal cost per pair: {a:.2f} ms ({Q} to {H}), {b:.2f} ms ({H} to {N}),"
      f" differ by {abs(a - b) / max(min(a, b), 1e-9) * 100:.1f} %")
if writers:
    print(f"other writers, {W} pairs each:")
    print(f"  {'set':<10} {'grendlock s':>11} {'floor s':>8}  grendlock / floor")
    for w in writers:
        gw, fw = times("grendlock-" + w, W), times("floor-" + w, W)
        print(f"  {w:<10} {statistics.median(gw):11.2f} {statistics.median(fw):8.2f}  "
              + ratio_line("", gw, fw)[2:])
PY
