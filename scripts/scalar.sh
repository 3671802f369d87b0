#!/usr/bin/env bash
# Builds everything without the SSE2 paths (GRENDLOCK_SCALAR) and runs the whole test suite there,
# then shows that this build and the default one leave the very same bits: the SSE2 paths are a
# faster way to the scalar results, never to other ones.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
build="$root/build-scalar"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DGRENDLOCK_SCALAR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

# Everything a run leaves, from both builds, on the example data and on generated pairs whose
# widths and heights are no multiples of the vector widths.
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DGRENDLOCK_TESTS=ON \
  -DGRENDLOCK_SCALAR=OFF >/dev/null
cmake --build "$root/build" -j "$(nproc)" --target grendlock
# The files hold the metrics with six decimals; the package gives their very bits, where built.
python_in() { grep -q '^GRENDLOCK_PYTHON:BOOL=ON' "$1/CMakeCache.txt"; }
if python_in "$root/build" && python_in "$build"; then
  cmake --build "$root/build" -j "$(nproc)" --target grendlock_python
fi
data=$(mktemp -d "${TMPDIR:-/tmp}/grendlock-scalar.XXXXXX")
trap 'rm -rf "$data"' EXIT
"$build/make_examples" "$data/gt" "$data/pred" 24 301 203 11 >/dev/null
same_bits() {  # gt_dir prediction_dir
  "$root/bench/snapshot.sh" "$root/build/grendlock" "$1" "$2" >"$data/default.sums"
  "$root/bench/snapshot.sh" "$build/grendlock" "$1" "$2" >"$data/scalar.sums"
  if ! diff "$data/default.sums" "$data/scalar.sums"; then
    echo "FAIL: the scalar and the default build leave different files for $1" >&2
    exit 1
  fi
  echo "Same bits from both builds: $(wc -l <"$data/scalar.sums") checksums for $1"
  if python_in "$root/build" && python_in "$build"; then
    if [ "$(table_bits "$root/build" "$1" "$2")" != "$(table_bits "$build" "$1" "$2")" ]; then
      echo "FAIL: the scalar and the default build score $1 with different bits" >&2
      exit 1
    fi
    echo "Same bits from both builds: every metric of every pair of $1"
  fi
}
table_bits() {  # build gt_dir prediction_dir: a checksum of every pair's float values
  PYTHONPATH="$1/python" /usr/bin/python3 - "$2" "$3" <<'EOF'
import hashlib, sys
import grendlock
r = grendlock.evaluate(sys.argv[1], sys.argv[2], workers=1)
h = hashlib.sha256()
for values in (r.table, r.extra, r.mean, r.min, r.max):
    h.update(values.tobytes())
print(h.hexdigest())
EOF
}
same_bits "$root/examples/data/groundtruth" "$root/examples/data/prediction"
same_bits "$data/gt" "$data/pred"
