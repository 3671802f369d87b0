#!/usr/bin/env bash
# Builds and runs the test suite in one of its flavours; .ci/run runs each of them.
# Usage: scripts/check.sh [flavour [arguments]]
#   default          everything, with ctest (C++ and Python suites), in build/
#   sanitize         the C++ suite under AddressSanitizer, LeakSanitizer and UBSan (clang)
#   scalar           the suite without the SSE2 paths, and the same bits as with them
#   fuzz [seconds]   the fuzz targets on their seeds and every kept bad input (default 60 s each)
#   thread           the parallel C++ and Python tests under ThreadSanitizer (GCC)
#   werror           everything built with -Werror (GCC)
# GRENDLOCK_JOBS caps the build's and ctest's parallelism (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-default}
[ $# -gt 0 ] && shift
jobs=${GRENDLOCK_JOBS:-$(nproc)}
. "$root/scripts/deps.sh"
# Debian's interpreter by name: another Python, without numpy, may come first on PATH.
python=/usr/bin/python3

# The pytest summaries of a ctest run, which it shows in full only for failures.
python_summaries() {  # build dir
  local log="$1/Testing/Temporary/LastTest.log"
  [ -f "$log" ] || return 0
  awk '/^[0-9]+\/[0-9]+ Testing: python\./ { name = $3 }
       name && /^(SKIPPED |=+ .*(passed|failed|skipped|error).* in [0-9.]+s)/ {
         line = $0; gsub(/^=+ | =+$/, "", line); print name ": " line
       }
       /^<end of output>$/ { name = "" }' "$log" | sort
}

default() {
  ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${PYTHON_PACKAGES[@]}"
  cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DGRENDLOCK_TESTS=ON -DGRENDLOCK_PYTHON=ON \
    -DGRENDLOCK_PYTHON_EXECUTABLE=$python >/dev/null
  cmake --build "$root/build" -j "$jobs"
  # The package's suite runs inside ctest (label python), from the build tree; the pip install
  # into a venv is one of its tests.
  ctest --test-dir "$root/build" --output-on-failure -j "$jobs"
  python_summaries "$root/build"
}

# Clang's AddressSanitizer also checks the memory that vector intrinsics touch (GCC's leaves the
# SSE2 stores unchecked).
sanitize() {
  ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" clang libclang-rt-14-dev
  local build="$root/build-sanitize"
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGRENDLOCK_SANITIZE=ON \
    >/dev/null
  cmake --build "$build" -j "$jobs"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
}

# The SSE2 paths are a faster way to the scalar results, never to other ones: both builds leave
# the very same bits. Both are twins of their own, so that the user's build/ stays as configured.
scalar() {
  ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  local build="$root/build-scalar" twin="$root/build-scalar-twin"
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGRENDLOCK_SCALAR=ON >/dev/null
  cmake --build "$build" -j "$jobs"
  ctest --test-dir "$build" --output-on-failure -j "$jobs"
  python_summaries "$build"
  cmake -S "$root" -B "$twin" -DCMAKE_BUILD_TYPE=Release -DGRENDLOCK_TESTS=OFF -DGRENDLOCK_SCALAR=OFF \
    >/dev/null
  cmake --build "$twin" -j "$jobs" --target grendlock
  # The files hold the metrics with six decimals; the package gives their very bits, where built.
  python_in() { grep -q '^GRENDLOCK_PYTHON:BOOL=ON' "$1/CMakeCache.txt"; }
  local with_python=
  if python_in "$twin" && python_in "$build"; then
    with_python=1
    cmake --build "$twin" -j "$jobs" --target grendlock_python
  fi
  data=$(mktemp -d "${TMPDIR:-/tmp}/grendlock-scalar.XXXXXX")
  trap 'rm -rf "$data"' EXIT
  "$build/make_examples" "$data/gt" "$data/pred" 24 301 203 11 >/dev/null
  table_bits() {  # build gt_dir prediction_dir: a checksum of every pair's float values
    PYTHONPATH="$1/python" $python - "$2" "$3" <<'EOF'
import hashlib, sys
import grendlock
r = grendlock.evaluate(sys.argv[1], sys.argv[2], workers=1)
h = hashlib.sha256()
for values in (r.table, r.extra, r.mean, r.min, r.max):
    h.update(values.tobytes())
print(h.hexdigest())
EOF
  }
  same_bits() {  # gt_dir prediction_dir
    "$root/bench/snapshot.sh" "$twin/grendlock" "$1" "$2" >"$data/default.sums"
    "$root/bench/snapshot.sh" "$build/grendlock" "$1" "$2" >"$data/scalar.sums"
    if ! diff "$data/default.sums" "$data/scalar.sums"; then
      echo "FAIL: the scalar and the default build leave different files for $1" >&2
      exit 1
    fi
    echo "Same bits from both builds: $(wc -l <"$data/scalar.sums") checksums for $1"
    if [ -n "$with_python" ]; then
      if [ "$(table_bits "$twin" "$1" "$2")" != "$(table_bits "$build" "$1" "$2")" ]; then
        echo "FAIL: the scalar and the default build score $1 with different bits" >&2
        exit 1
      fi
      echo "Same bits from both builds: every metric of every pair of $1"
    fi
  }
  # The example data, and generated pairs whose widths and heights are no multiples of the
  # vector widths.
  same_bits "$root/examples/data/groundtruth" "$root/examples/data/prediction"
  same_bits "$data/gt" "$data/pred"
}

# Builds the fuzz targets (clang, libFuzzer, sanitizers) and runs each for a while on its seed
# corpus and every kept bad input (made by tests/make_bad_inputs.py): the pair target, then the
# fast decoding path against libpng, then the inflater against zlib. A crash input of the pair
# target replays in any test build, without clang: build/fuzz_replay <file>.
# Arguments: [seconds for each (default 60)] [corpus dir (default: a scratch one, kept only when
# the run fails); the fast path's and the inflater's corpora go beside it, in
# <corpus dir>.png_fast and <corpus dir>.inflate]
fuzz() {
  local seconds=${1:-60}
  ensure_packages "${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev python3
  local build="$root/build-fuzz"
  CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGRENDLOCK_FUZZ=ON \
    -DGRENDLOCK_SANITIZE=ON -DGRENDLOCK_TESTS=OFF >/dev/null
  cmake --build "$build" -j "$jobs" --target pair_fuzzer png_fast_fuzzer inflate_fuzzer \
    make_examples >/dev/null
  seeds=$(mktemp -d "${TMPDIR:-/tmp}/grendlock-seeds.XXXXXX")
  replay=$(mktemp -d "${TMPDIR:-/tmp}/grendlock-replay.XXXXXX")
  bad=$(mktemp -d "${TMPDIR:-/tmp}/grendlock-bad-inputs.XXXXXX")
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
  fast_corpus=${corpus%/}.png_fast
  fast_seeds=$(mktemp -d "${TMPDIR:-/tmp}/grendlock-fast-seeds.XXXXXX")
  inflate_corpus=${corpus%/}.inflate
  inflate_seeds=$(mktemp -d "${TMPDIR:-/tmp}/grendlock-inflate-seeds.XXXXXX")
  cleanup() {
    local status=$?
    rm -rf "$seeds" "$scratch" "$replay" "$bad" "$fast_seeds" "$inflate_seeds"
    if [ -n "$own_corpus" ]; then
      if [ "$status" -eq 0 ]; then
        rm -rf "$corpus" "$fast_corpus" "$inflate_corpus"
      else
        echo "corpora and crash input kept in $corpus, $fast_corpus and $inflate_corpus" >&2
      fi
    fi
  }
  trap cleanup EXIT
  "$root/tests/fuzz/make_fuzz_corpus.sh" "$build/make_examples" "$seeds"
  # Every bad input found so far stays a test: each must pass first, as ground truth and as
  # prediction beside an honest partner, and then seeds the run. (A finding of the fuzzer is one
  # pair: each of its two files gets a recipe in tests/make_bad_inputs.py, named for its defect.)
  $python "$root/tests/make_bad_inputs.py" "$bad"
  "$root/tests/fuzz/make_fuzz_corpus.sh" "$build/make_examples" "$replay" "$bad"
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
  # The fast decoding path: whatever it decodes, libpng must decode to the same samples without a
  # warning. Its seeds and the bad inputs are replayed first, then mutated (CRCs and the zlib
  # checksum repaired by the target's own mutator).
  mkdir -p "$fast_corpus"
  $python "$root/tests/fuzz/make_png_fast_corpus.py" "$fast_seeds"
  cp "$bad"/*.png "$fast_seeds"/
  "$build/png_fast_fuzzer" -rss_limit_mb=512 "$fast_seeds"/* 2>"$scratch/replay.log" ||
    { cat "$scratch/replay.log" >&2; exit 1; }
  rm -f "$scratch/replay.log"
  echo "Replayed $(ls "$fast_seeds" | wc -l) seeds through the fast decoding path and libpng"
  "$build/png_fast_fuzzer" -max_total_time="$seconds" -max_len=16384 -rss_limit_mb=2048 -timeout=20 \
    -print_final_stats=1 -artifact_prefix="$fast_corpus/" "$fast_corpus" "$fast_seeds"
  # The inflater: whatever it accepts zlib accepts with the same bytes, and the other way round
  # for the streams it does not leave to zlib. Seeded with zlib's streams of every kind (a byte
  # choosing the output size, then the stream).
  mkdir -p "$inflate_corpus"
  $python - "$inflate_seeds" "$root/tests" <<'PY'
import os, random, sys, zlib
rng = random.Random(3)
def rows(width, height, valid):
    out = bytearray()
    for _ in range(height):
        out.append(rng.randrange(5))
        for _ in range(width):
            out += (rng.randrange(1, 20000) if rng.random() < valid else 0).to_bytes(2, "big")
    return bytes(out)
far = bytes(rng.randrange(256) for _ in range(32768))
seeds = {
    "empty": (b"", 6, zlib.Z_DEFAULT_STRATEGY, 15),
    "stored": (bytes(rng.randrange(256) for _ in range(3000)), 0, zlib.Z_DEFAULT_STRATEGY, 15),
    "fixed": (b"abcabcabcabd" * 50, 6, zlib.Z_FIXED, 15),
    "runs": (bytes(20000), 6, zlib.Z_RLE, 15),
    "huffman-only": (bytes(rng.randrange(16) for _ in range(5000)), 6, zlib.Z_HUFFMAN_ONLY, 15),
    "sparse-rows": (rows(300, 40, 0.01), 6, zlib.Z_DEFAULT_STRATEGY, 15),
    "dense-rows": (rows(200, 30, 0.9), 9, zlib.Z_DEFAULT_STRATEGY, 15),
    "window-edge": (far + far[:300], 9, zlib.Z_DEFAULT_STRATEGY, 15),
    "small-window": (rows(100, 30, 0.3), 6, zlib.Z_DEFAULT_STRATEGY, 9),
}
for name, (raw, level, strategy, window) in seeds.items():
    packer = zlib.compressobj(level, zlib.DEFLATED, window, 8, strategy)
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(b"\xf0" + packer.compress(raw) + packer.flush())
# A stream that zlib refuses and a laxer inflater would take: the bad input's image data.
sys.dont_write_bytecode = True  # nothing left in the source tree
sys.path.insert(0, sys.argv[2])
from make_bad_inputs import lone_distance_code_stream
with open(os.path.join(sys.argv[1], "unassigned-distance-codeword"), "wb") as f:
    f.write(b"\xf0" + lone_distance_code_stream())
PY
  "$build/inflate_fuzzer" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 -timeout=20 \
    -print_final_stats=1 -artifact_prefix="$inflate_corpus/" "$inflate_corpus" "$inflate_seeds"
}

# Only what runs grendlock's own threads: the C++ tests labelled parallel (directory evaluation,
# worker pool, array batches, the check's pool) and the package's tests marked parallel, the
# latter with the runtime preloaded into the uninstrumented interpreter. GCC's: clang 14's shared
# runtime crashes in its own start-up when preloaded (even into /bin/true). The suppressions
# cover reports inside Python and numpy alone.
thread() {
  ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${PYTHON_PACKAGES[@]}" libtsan2
  local build="$root/build-thread"
  CC=gcc CXX=g++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
    -DGRENDLOCK_THREAD_SANITIZE=ON -DGRENDLOCK_PYTHON=ON -DGRENDLOCK_PYTHON_EXECUTABLE=$python >/dev/null
  cmake --build "$build" -j "$jobs"
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/tsan-python.supp"
  ctest --test-dir "$build" --output-on-failure -j "$jobs" -L parallel --no-tests=error
  local runtime
  runtime=$(g++ -print-file-name=libtsan.so)
  [ -f "$runtime" ] || { echo "FAIL: no ThreadSanitizer runtime at $runtime" >&2; exit 1; }
  GRENDLOCK_BUILD_DIR=$build LD_PRELOAD=$(readlink -f "$runtime") $python -m pytest -p no:cacheprovider \
    -rs -m parallel --basetemp="$build/pytest-parallel" "$root/python/tests"
}

werror() {
  ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${PYTHON_PACKAGES[@]}" libbenchmark-dev
  local build="$root/build-werror"
  CC=gcc CXX=g++ cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=-Werror \
    -DGRENDLOCK_TESTS=ON -DGRENDLOCK_PYTHON=ON -DGRENDLOCK_PYTHON_EXECUTABLE=$python \
    -DGRENDLOCK_BENCH=ON >/dev/null
  cmake --build "$build" -j "$jobs"
  echo "Built everything with -Werror: no warning"
}

case "$flavour" in
  default | sanitize | scalar | fuzz | thread | werror) "$flavour" "$@" ;;
  *)
    echo "usage: $0 [default | sanitize | scalar | fuzz [seconds [corpus]] | thread | werror]" >&2
    exit 2
    ;;
esac
