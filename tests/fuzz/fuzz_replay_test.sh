#!/usr/bin/env bash
# Replays the fuzz corpus (the seeds and every bad input, packed by make_fuzz_corpus.sh) through
# the fuzz target in this build, and checks that it leaves nothing in its TMPDIR.
# Usage: fuzz_replay_test.sh <fuzz_replay binary> <make_examples binary> <bad inputs dir>
set -euo pipefail
replay=$1
gen=$2
bad=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/grendlock-replay.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/corpus" "$work/tmp"
"$(dirname "$0")/make_fuzz_corpus.sh" "$gen" "$work/corpus" "$bad"
# The console lines of products that can't be written are the target's own affair.
TMPDIR=$work/tmp "$replay" "$work/corpus" 2>"$work/replay.log" >/dev/null || {
  tail -n 20 "$work/replay.log" >&2
  echo "FAIL: the fuzz target failed on the input named last" >&2
  exit 1
}
if [ -n "$(ls -A "$work/tmp")" ]; then
  echo "FAIL: the fuzz target left files behind in its TMPDIR:" >&2
  ls -AR "$work/tmp" >&2
  exit 1
fi
echo "Replayed $(ls "$work/corpus" | wc -l) inputs: no crash, nothing left behind"
