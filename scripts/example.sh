#!/usr/bin/env bash
# Builds the tool and evaluates the bundled example data in a scratch copy, leaving the repo clean.
# Usage: scripts/example.sh [DIR]   DIR must be new, empty, or one that this script filled before.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Lists what the script made in DIR, so that a later run removes that and nothing else.
marker=.grendlock-example
contents() { (cd "$1" && find . -mindepth 1 ! -path "./$marker" | LC_ALL=C sort); }

scratch=${1:-}
if [ -n "$scratch" ]; then
  if [ -e "$scratch" ] || [ -L "$scratch" ]; then
    [ -d "$scratch" ] || { echo "example.sh: $scratch is not a directory" >&2; exit 1; }
    if [ -f "$scratch/$marker" ]; then
      foreign=$(LC_ALL=C comm -23 <(contents "$scratch") <(sed 1d "$scratch/$marker"))
    else
      foreign=$(contents "$scratch")
    fi
    if [ -n "$foreign" ]; then
      {
        echo "example.sh: $scratch holds files that this script did not make, for instance:"
        head -n 5 <<<"$foreign" | sed 's|^\./|  |'
        echo "Give a new or empty directory; nothing was changed."
      } >&2
      exit 1
    fi
  fi
fi

. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DGRENDLOCK_TESTS=OFF >/dev/null
cmake --build "$root/build" --target grendlock -j "$(nproc)" >/dev/null

if [ -n "$scratch" ]; then
  mkdir -p "$scratch"
else
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/grendlock-example.XXXXXX")
fi
record() {  # the lists of paths to record besides what is there now
  {
    echo "made by grendlock's scripts/example.sh, which removes only these:"
    LC_ALL=C sort -u <(contents "$scratch") "$@"
  } >"$scratch/$marker"
}
# Listed before they are copied, so that a copy cut short is still known as the script's own.
record <(contents "$root/examples/data")
rm -rf "$scratch/groundtruth" "$scratch/prediction"
cp -r "$root/examples/data/groundtruth" "$root/examples/data/prediction" "$scratch/"
status=0
"$root/build/grendlock" "$scratch/groundtruth" "$scratch/prediction" || status=$?
record
echo "Example output tree: $scratch/prediction"
exit "$status"
