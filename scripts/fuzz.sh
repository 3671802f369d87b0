#!/usr/bin/env bash
# Builds the fuzz target (clang, libFuzzer, sanitizers) and runs it for a while on the seed
# corpus and every kept bad input (tests/bad_inputs).
# Usage: scripts/fuzz.sh [seconds (default 60)] [corpus dir (default: a scratch one, kept only
# when the run fails)]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev python3
build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGRENDLOCK_FUZZ=ON \
  -DGRENDLOCK_SANITIZE=ON -DGRENDLOCK_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target pair_fuzzer make_examples >/dev/null
seeds=$(mktemp -d "${TMPDIR:-/tmp}/grendlock-seeds.XXXXXX")
replay=$(mktemp -d "${TMPDIR:-/tmp}/grendlock-replay.XXXXXX")
# The fuzzer's own TMPDIR: what a crash leaves there goes too, and a clean end must leave nothing.
scratch=$(mktemp -d "${TMPDIR:-/tmp}/grendlock-fuzz.XXXXXX")
# A corpus made here goes after a clean run, and is kept with the crash input after a failed one.
own_corpus=
if [ $# -ge 2 ]; then
  corpus=$2
else
  corpus=$(mktemp -d "${TMPDIR:-/tmp}/grendlock-corpus.XXXXXX")
  own_corpus=1
fi
cleanup() {
  local status=$?
  rm -rf "$seeds" "$scratch" "$replay"
  if [ -n "$own_corpus" ]; then
    if [ "$status" -eq 0 ]; then
      rm -rf "$corpus"
    else
      echo "corpus and crash input kept in $corpus" >&2
    fi
  fi
}
trap cleanup EXIT
"$root/tests/make_fuzz_corpus.sh" "$build/make_examples" "$seeds"
# Every bad input found so far stays a test: each must pass first, as ground truth and as
# prediction beside an honest partner, and then seeds the run. (A finding of the fuzzer is one
# pair: its two files go into tests/bad_inputs, each named for its defect.)
partners=("$seeds"/seed_0_*)
/usr/bin/python3 - "${partners[0]}" "$replay" "$root"/tests/bad_inputs/*.png <<'PY'
import os, struct, sys
packed = open(sys.argv[1], "rb").read()
honest = packed[4:4 + struct.unpack("<I", packed[:4])[0]]  # the seed's ground truth
for path in sys.argv[3:]:
    bad = open(path, "rb").read()
    name = os.path.basename(path)
    open(os.path.join(sys.argv[2], "gt_" + name), "wb").write(struct.pack("<I", len(bad)) + bad + honest)
    open(os.path.join(sys.argv[2], "pred_" + name), "wb").write(struct.pack("<I", len(honest)) + honest + bad)
PY
# A gigabyte claimed by a hundred bytes must cost no gigabyte: a tighter limit than the run's.
TMPDIR=$scratch "$build/pair_fuzzer" -close_fd_mask=3 -rss_limit_mb=512 "$replay"/*
cp "$replay"/* "$seeds"/
TMPDIR=$scratch "$build/pair_fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 \
  -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$corpus/" "$corpus" "$seeds"
if [ -n "$(ls -A "$scratch")" ]; then
  echo "FAIL: the fuzz target left files behind in its TMPDIR:" >&2
  ls -AR "$scratch" >&2
  exit 1
fi
