#!/usr/bin/env bash
# Fails, naming each file, when a C++ source differs from what clang-format makes of it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
if ! command -v clang-format >/dev/null 2>&1; then
  echo "ERROR: clang-format is missing; install it (apt-get install clang-format) and run this again." >&2
  exit 1
fi
mapfile -t files < <(find src tests bench examples docs python -type f \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null | LC_ALL=C sort)
unformatted=()
for f in "${files[@]}"; do
  clang-format --dry-run -Werror "$f" >/dev/null 2>&1 || unformatted+=("$f")
done
if [ ${#unformatted[@]} -gt 0 ]; then
  echo "Not formatted as .clang-format says ($(clang-format --version)):" >&2
  printf '  %s\n' "${unformatted[@]}" >&2
  echo "Fix with: clang-format -i ${unformatted[*]}" >&2
  exit 1
fi
echo "All ${#files[@]} C++ files are formatted."
