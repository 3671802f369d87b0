# The benchmarks' shared data directory: sourced by bench/*.sh so that each of them removes or
# replaces things only in a directory that carries the benchmarks' marker.
# claim_bench_data DIR SCRIPT: makes DIR and its marker when DIR is new or empty; refuses (exit 1)
# when DIR holds anything else without the marker.
claim_bench_data() {
  local data=$1 script=$2 marker="$1/.grendlock-bench"
  [ -f "$marker" ] && return 0
  if [ -e "$data" ] && { [ ! -d "$data" ] || [ -n "$(ls -A "$data")" ]; }; then
    echo "$script: $data is not empty and is no data set that a grendlock benchmark made;" >&2
    echo "remove it yourself, or set GRENDLOCK_BENCH_DATA to a new or empty directory." >&2
    exit 1
  fi
  mkdir -p "$data"
  echo "made by grendlock's benchmarks (bench/*.sh), which may remove what they made here" >"$marker"
}

# build_bench_package ROOT PYTHON TARGET...: builds TARGETs in ROOT/build-bench, the benchmarks'
# release build with the Python module for PYTHON.
build_bench_package() {
  local root=$1 python=$2
  shift 2
  cmake -S "$root" -B "$root/build-bench" -DCMAKE_BUILD_TYPE=Release -DGRENDLOCK_TESTS=OFF \
    -DGRENDLOCK_BENCH=ON -DGRENDLOCK_PYTHON=ON -DGRENDLOCK_PYTHON_EXECUTABLE="$python" >/dev/null
  cmake --build "$root/build-bench" -j "$(($(nproc) < 8 ? $(nproc) : 8))" --target "$@" >/dev/null
}

# bench_pairs DATA BUILD NAME PAIRS "WIDTH HEIGHT" [SEED]: makes DATA/NAME/gt and DATA/NAME/pred
# with BUILD's make_examples (seed 1 unless given), unless that very set is there already.
bench_pairs() {
  local data=$1 build=$2 name=$3 pairs=$4 size=$5 seed=${6:-1}
  [ "$(cat "$data/$name/generated" 2>/dev/null)" = "$pairs $size" ] && return 0
  rm -rf "${data:?}/$name"
  mkdir -p "$data/$name"
  # shellcheck disable=SC2086 # the size is two words on purpose
  "$build/make_examples" "$data/$name/gt" "$data/$name/pred" "$pairs" $size "$seed" >/dev/null
  echo "$pairs $size" >"$data/$name/generated"
}
