#!/usr/bin/env bash
# Installs the build into a scratch prefix and runs the installed program on the example data.
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -euo pipefail
cmake=$1 build=$2 src=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/grendlock-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
# The program, its manual page and the README, and nothing else: the core library and headers
# stay internal.
installed=$(cd "$work/prefix" && find . ! -type d | LC_ALL=C sort)
[ "$installed" = $'./bin/grendlock\n./share/doc/grendlock/README.md\n./share/man/man1/grendlock.1' ] ||
  fail "installed files are not exactly the program, its manual page and the README:"$'\n'"$installed"
cmp -s "$src/docs/grendlock.1" "$work/prefix/share/man/man1/grendlock.1" || fail "manual page differs"
cmp -s "$src/README.md" "$work/prefix/share/doc/grendlock/README.md" || fail "README differs"

# Run as the manual page's example does, from PATH and away from the build tree.
cp -r "$src/examples/data/groundtruth" "$src/examples/data/prediction" "$work/"
cd "$work"
export PATH="$work/prefix/bin:$PATH"
[ "$(command -v grendlock)" = "$work/prefix/bin/grendlock" ] || fail "the installed grendlock is not first in PATH"
status=0
grendlock groundtruth prediction >out.txt 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "installed grendlock exited with $status:"$'\n'"$(cat out.txt)"
[ -s prediction/stats_depth.txt ] || fail "no prediction/stats_depth.txt"
echo "installed grendlock ran on the example data"
