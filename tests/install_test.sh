#!/usr/bin/env bash
# Installs the build into a scratch prefix and runs the installed program on the example data.
# Usage: install_test.sh CMAKE BUILD_DIR SOURCE_DIR
set -euo pipefail
cmake=$1 build=$2 src=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/grendlock-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
# The program, its manual page, the README with the docs pages and pictures it links to, and the
# Python package, and nothing else: the core library and headers stay internal.
docs=$(cd "$src" && ls docs/*.md docs/images/*.png)
[ -n "$docs" ] || fail "no docs pages in $src/docs"
expected=$( (echo ./bin/grendlock ./share/doc/grendlock/README.md ./share/man/man1/grendlock.1 | tr ' ' '\n'
  sed 's|^|./share/doc/grendlock/|' <<<"$docs") | LC_ALL=C sort)
installed=$(cd "$work/prefix" && find . ! -type d ! -path './lib/python3/dist-packages/grendlock/*' | LC_ALL=C sort)
[ "$installed" = "$expected" ] ||
  fail "installed files are not exactly the program, its manual page, the docs and the Python package:"$'\n'"$installed"
package="$work/prefix/lib/python3/dist-packages"
if [ -d "$package/grendlock" ]; then
  (cd "$work" && PYTHONPATH="$package" /usr/bin/python3 -c 'import grendlock, sys; assert grendlock.__file__.startswith(sys.argv[1])' "$package") ||
    fail "the installed Python package does not import"
  for f in __init__.py _native.pyi py.typed; do [ -f "$package/grendlock/$f" ] || fail "package lacks $f"; done
fi
cmp -s "$src/docs/grendlock.1" "$work/prefix/share/man/man1/grendlock.1" || fail "manual page differs"
for doc in README.md $docs; do
  cmp -s "$src/$doc" "$work/prefix/share/doc/grendlock/$doc" || fail "installed $doc differs"
done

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
