#!/usr/bin/env bash
# Prints a checksum manifest of everything a run leaves (statistics, error texts, every product
# image), so that two builds can be shown to give the very same bits: diff two manifests.
# Usage: bench/snapshot.sh <grendlock binary> <gt_dir> <prediction_dir>
# The prediction directory is copied (hard links) to a scratch place; the inputs stay untouched.
set -euo pipefail
tool=$1
gt=$2
pred=$3
scratch=$(mktemp -d "${TMPDIR:-/tmp}/grendlock-snapshot.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/pred"
find "$pred" -maxdepth 1 -name '*.png' -exec ln {} "$scratch/pred/" \; 2>/dev/null ||
  find "$pred" -maxdepth 1 -name '*.png' -exec cp {} "$scratch/pred/" \;
"$tool" "$gt" "$scratch/pred" >"$scratch/console.txt" || true
# The first console line echoes the scratch path: leave it out.
tail -n +2 "$scratch/console.txt" | grep -v "$scratch" | sha256sum | sed 's/-$/console/'
cd "$scratch/pred"
find . -type f ! -regex '\./[^/]*\.png' | LC_ALL=C sort | xargs -r -d '\n' sha256sum
