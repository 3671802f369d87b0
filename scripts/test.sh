#!/usr/bin/env bash
# Builds everything and runs the whole test suite.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
. "$root/scripts/deps.sh"
ensure_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${PYTHON_PACKAGES[@]}"
# Debian's interpreter by name: another Python, without numpy, may come first on PATH.
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release -DGRENDLOCK_TESTS=ON -DGRENDLOCK_PYTHON=ON \
  -DGRENDLOCK_PYTHON_EXECUTABLE=/usr/bin/python3 >/dev/null
cmake --build "$root/build" -j "$(nproc)"
ctest --test-dir "$root/build" --output-on-failure -j "$(nproc)"
# The Python package, from the build tree (the pip install into a venv is one of its tests).
GRENDLOCK_BUILD_DIR="$root/build" /usr/bin/python3 -m pytest -p no:cacheprovider "$root/python/tests"
