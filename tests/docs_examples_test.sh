#!/usr/bin/env bash
# Runs the examples of writing a prediction PNG (README) and of nested pairs (docs/python.md), and
# scores what they write.
# Usage: docs_examples_test.sh GRENDLOCK SOURCE_DIR
set -euo pipefail
grendlock=$1 src=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/grendlock-docs.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$src"

# The snippets shown in the docs must be the code that runs here, line for line.
# Usage: snippet FILE LANG prints FILE's first block fenced as ```LANG.
snippet() { awk -v lang="$2" '$0 == "```" lang {f = 1; next} f && $0 == "```" {exit} f' "$1"; }
for pair in "python docs/examples/write_prediction.py" "cpp docs/examples/write_prediction.cpp"; do
  set -- $pair
  [ -n "$(snippet README.md "$1")" ] || fail "README has no $1 snippet"
  while IFS= read -r line; do
    [ -z "$line" ] || grep -qxF -- "$line" "$2" || fail "README's $1 line is not in $2: $line"
  done < <(snippet README.md "$1")
done

# The README's commands as it gives them, run in the scratch directory beside the docs.
cd "$work"
ln -s "$src/docs" docs
g++ -std=c++17 docs/examples/write_prediction.cpp -lpng -o write_prediction
mkdir -p pred
./write_prediction pred/000000.png 10.3
mkdir gt pygt py
./write_prediction gt/000000.png 20
"$grendlock" gt pred >cpp.log || fail "scoring the C++ example failed: $(cat cpp.log)"
# 10.3 m is stored as round(10.3 * 256) = 2637, read back as 10.30078125 m: mae 9.69921875 m over
# the ground truth's depths. Truncating (2636) would give 9.703125, another scale factor anything
# else, and a ground-truth hole written as a depth would be scored and move the mean.
grep -qxF "mean mae: 9.699219 " pred/stats_depth.txt ||
  fail "unexpected mae of the C++ example: $(head -1 pred/stats_depth.txt)"

# A file that cannot be written in full must fail the program, not leave a cut PNG unnoticed.
if (trap '' XFSZ; prlimit --fsize=64 ./write_prediction cut.png) 2>/dev/null; then
  fail "the C++ example reported success for a file cut at 64 bytes"
fi

# docs/python.md's nested example (one folder per sequence) as it gives it, on files the C++ example
# writes; its python3 is Debian's, with the package of this build.
package=$(dirname "$grendlock")/python
if /usr/bin/python3 -c 'import numpy' 2>/dev/null && [ -d "$package/grendlock" ]; then
  python3() { PYTHONPATH="$package" /usr/bin/python3 "$@"; }
  mkdir nested && cd nested
  for seq in seq_0 seq_1; do
    mkdir -p gt/$seq/proj pred/$seq
    for frame in 000 001; do
      ../write_prediction gt/$seq/proj/$frame.png 20
      ../write_prediction pred/$seq/$frame.png 1${frame#00}.3   # 10.3 and 11.3 m
    done
  done
  (cd "$src" && snippet docs/python.md "py nested") >nested.py
  [ -s nested.py ] || fail "docs/python.md has no py nested snippet"
  python3 nested.py || fail "docs/python.md's nested Python example failed"
  (cd "$src" && snippet docs/python.md "sh nested") >nested.sh
  [ -s nested.sh ] || fail "docs/python.md has no sh nested snippet"
  eval "$(cat nested.sh)" >table.log || fail "docs/python.md's table --pairs failed: $(cat table.log)"
  cmp -s per_image.csv per_image_from_list.csv || fail "table --pairs wrote another table than evaluate_pairs"
  [ "$(cut -d, -f1,6 per_image.csv | tr '\n' ' ')" = \
    "name,mae seq_0/proj/000,9.699219 seq_0/proj/001,8.699219 seq_1/proj/000,9.699219 seq_1/proj/001,8.699219 " ] ||
    fail "unexpected pairs of the nested example: $(cat per_image.csv)"
  unset -f python3
  cd "$work"
  echo "docs/python.md's nested example pairs and scores every sequence's frames"
else
  echo "SKIP: docs/python.md's nested example not run: no numpy for /usr/bin/python3 or no package in $package"
fi

# python3 on PATH may be one without numpy and PIL while the system's has them.
python=""
for candidate in python3 /usr/bin/python3; do
  if command -v "$candidate" >/dev/null 2>&1 && "$candidate" -c 'import numpy, PIL' 2>/dev/null; then
    python=$candidate
    break
  fi
done
if [ -z "$python" ]; then
  echo "SKIP: Python example not run: no python3 here can import numpy and PIL"
  exit 0
fi
"$python" docs/examples/write_prediction.py py/000000.png 10.3
# Its files as ground truth too, so that its holes are tested as well as its depths.
"$python" docs/examples/write_prediction.py pygt/000000.png 20
"$grendlock" pygt py >py.log || fail "scoring the Python example failed: $(cat py.log)"
cmp -s pred/stats_depth.txt py/stats_depth.txt ||
  fail "the Python example's files score differently from the C++ one's"
echo "C++ and Python examples write files that score alike"
