#!/usr/bin/env bash
# Peak memory of evaluate() with and without the error profile on 12-megapixel pairs, by workers:
# what each added worker costs, and what the profile adds to it.
# Usage: bench/profile_memory.sh [workers... (default 1 2 4 8)]
# The pairs (16 of 4000 x 3000, the ground truth dense: every pixel scored, as the profile's
# per-pair state grew with them) are two sets of make_examples' dense predictions, made into
# $GRENDLOCK_BENCH_DATA (default /tmp/grendlock-bench), which stay there for the next run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
data=${GRENDLOCK_BENCH_DATA:-/tmp/grendlock-bench}
python=/usr/bin/python3  # Debian's, with numpy; not the first python3 on PATH
build="$root/build-bench"
workers=("$@")
[ ${#workers[@]} -gt 0 ] || workers=(1 2 4 8)
. "$root/bench/data_dir.sh"
build_bench_package "$root" "$python" make_examples grendlock_python
export PYTHONPATH="$build/python"
claim_bench_data "$data" bench/profile_memory.sh
bench_pairs "$data" "$build" large 16 "4000 3000"
bench_pairs "$data" "$build" large_other 16 "4000 3000" 2

"$python" - "$data/large/pred" "$data/large_other/pred" "${workers[@]}" <<'PY'
import os, subprocess, sys

gt, pred, counts = sys.argv[1], sys.argv[2], [int(n) for n in sys.argv[3:]]
code = ("import sys, grendlock\n"
        "grendlock.evaluate(sys.argv[1], sys.argv[2], workers=int(sys.argv[3]), profile=sys.argv[4] == 'on')\n")


def peak(workers, profile):  # MiB, of a fresh process
    child = subprocess.Popen([sys.executable, "-c", code, gt, pred, str(workers), profile])
    _, status, usage = os.wait4(child.pid, 0)
    assert status == 0, status
    return usage.ru_maxrss / 1024


print(f"{'workers':>7} {'without':>10} {'profile':>10} {'difference':>11}")
rows = []
for n in counts:
    off, on = peak(n, "off"), peak(n, "on")
    rows.append((n, off, on))
    print(f"{n:>7} {off:>7.0f} MiB {on:>7.0f} MiB {on - off:>7.0f} MiB")
first = rows[0]
for n, off, on in rows[1:]:
    added = n - first[0]
    print(f"each worker beyond {first[0]} up to {n}: {(off - first[1]) / added:.0f} MiB without the profile, "
          f"{(on - first[2]) / added:.0f} MiB with it ({((on - first[2]) - (off - first[1])) / added:+.0f} MiB)")
PY
