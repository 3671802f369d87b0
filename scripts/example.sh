#!/usr/bin/env bash
# Builds the tool and evaluates the bundled example data in a scratch copy, leaving the repo clean.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DGRENDLOCK_TESTS=OFF >/dev/null
cmake --build "$root/build" --target grendlock -j "$(nproc)" >/dev/null
scratch=${1:-$(mktemp -d "${TMPDIR:-/tmp}/grendlock-example.XXXXXX")}
mkdir -p "$scratch"
rm -rf "$scratch/groundtruth" "$scratch/prediction"
cp -r "$root/examples/data/groundtruth" "$root/examples/data/prediction" "$scratch/"
status=0
"$root/build/grendlock" "$scratch/groundtruth" "$scratch/prediction" || status=$?
echo "Example output tree: $scratch/prediction"
exit "$status"
