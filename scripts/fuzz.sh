#!/usr/bin/env bash
# Builds the fuzz target (clang, libFuzzer, sanitizers) and runs it for a while on the seed
# corpus and every kept regression input.
# Usage: scripts/fuzz.sh [seconds (default 60)] [corpus dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev python3
build="$root/build-fuzz"
CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGRENDLOCK_FUZZ=ON \
  -DGRENDLOCK_SANITIZE=ON -DGRENDLOCK_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target pair_fuzzer make_examples >/dev/null
corpus=${2:-$(mktemp -d "${TMPDIR:-/tmp}/grendlock-corpus.XXXXXX")}
seeds=$(mktemp -d "${TMPDIR:-/tmp}/grendlock-seeds.XXXXXX")
trap 'rm -rf "$seeds"' EXIT
"$root/tests/make_fuzz_corpus.sh" "$build/make_examples" "$seeds"
# Every input that once crashed or hung stays a test: it must pass first.
if compgen -G "$root/tests/fuzz_regressions/*" >/dev/null; then
  "$build/pair_fuzzer" -close_fd_mask=3 "$root"/tests/fuzz_regressions/*
fi
"$build/pair_fuzzer" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=20 -close_fd_mask=3 \
  -print_final_stats=1 -artifact_prefix="$corpus/" "$corpus" "$seeds"
