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
