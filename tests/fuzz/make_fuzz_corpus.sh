#!/usr/bin/env bash
# Builds the fuzzer's seed corpus from the project's own generator: small pairs in several
# PNG forms, each packed as the fuzzer reads it (4-byte length, ground truth, prediction).
# Given a folder of bad inputs (tests/make_bad_inputs.py's), each of its files is packed twice
# more, as ground truth and as prediction beside an honest partner (gt_<name>, pred_<name>).
# Usage: make_fuzz_corpus.sh <make_examples binary> <corpus dir> [bad inputs dir]
set -euo pipefail
gen=$1
out=$2
bad=${3:-}
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pack() {  # gt pred name
  /usr/bin/python3 - "$1" "$2" "$out/$3" <<'PY'
import struct, sys
gt = open(sys.argv[1], "rb").read()
pred = open(sys.argv[2], "rb").read()
open(sys.argv[3], "wb").write(struct.pack("<I", len(gt)) + gt + pred)
PY
}
i=0
for size in "8 8" "16 9" "33 12" "64 20"; do
  "$gen" "$work/gt$i" "$work/pred$i" 2 $size $((i + 3)) >/dev/null
  for f in "$work/gt$i"/*.png; do
    n=$(basename "$f")
    pack "$f" "$work/pred$i/$n" "seed_${i}_$n"
  done
  i=$((i + 1))
done
# The public images as ground truth against a generated prediction, when they are there.
shared=$(cd "$(dirname "$0")/../../.." && pwd)/shared/pngs
if [ -d "$shared" ]; then
  for f in "$shared"/*/*.png; do
    pack "$f" "$work/pred0/000000.png" "shared_$(basename "$(dirname "$f")")_$(basename "$f")"
  done
fi
# Every bad input found so far, on either side of the first seed's ground truth.
if [ -n "$bad" ]; then
  honest=$(ls "$work/gt0"/*.png | head -n 1)
  for f in "$bad"/*.png; do
    n=$(basename "$f")
    pack "$f" "$honest" "gt_$n"
    pack "$honest" "$f" "pred_$n"
  done
fi
