# Sourced by the project's scripts: installs the Debian packages the build needs when missing.
# Usage: ensure_packages pkg...

ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
      SUDO=sudo
    else
      echo "ERROR: these packages are missing and this is not root: ${missing[*]}" >&2
      echo "Install them as root, then run this again:" >&2
      echo "  sudo apt-get update && sudo apt-get install -y ${missing[*]}" >&2
      return 1
    fi
  fi
  if ! ${SUDO:-} apt-get update -q; then
    echo "ERROR: apt-get update failed (no network or no package mirror?)." >&2
    echo "Connect this machine to a Debian mirror, or install these packages by other means: ${missing[*]}" >&2
    return 1
  fi
  if ! DEBIAN_FRONTEND=noninteractive ${SUDO:-} apt-get install -y -q --no-install-recommends "${missing[@]}"; then
    echo "ERROR: apt-get install failed for: ${missing[*]}" >&2
    echo "Check the network and the mirror, then run this again." >&2
    return 1
  fi
}

# What building and testing the tool needs.
BUILD_PACKAGES=(g++ make cmake libpng-dev libpng++-dev zlib1g-dev libdeflate-dev)
TEST_PACKAGES=(libgtest-dev python3)  # python3 makes the tests' bad inputs
# The Python package: its module's build, its tests (each with a time limit) and the pip install that
# a test makes. The report's tests: headless Chromium through Selenium, PIL to read products, html5lib
# to validate; the Dask cluster tests (optional for users of the package); pandas reads the CSVs back
# as a user would.
PYTHON_PACKAGES=(python3-dev python3-numpy pybind11-dev python3-pybind11 python3-pytest python3-pytest-timeout
  python3-venv python3-pip chromium chromium-driver python3-selenium python3-pil python3-html5lib python3-distributed
  python3-pandas)
# What .ci/run needs beyond that: the manual page check, the Debian package and the format check.
DOCS_PACKAGES=(groff-base man-db)
PACKAGE_PACKAGES=(dpkg-dev file)
FORMAT_PACKAGES=(clang-format)
# What bench/run.sh needs beyond the build; PIL and OpenCV write two of its sets.
BENCH_PACKAGES=(libbenchmark-dev time python3 python3-numpy python3-pil python3-opencv)
# Optional: the Python example of the README runs only where numpy and PIL can be imported.
PYTHON_EXAMPLE_PACKAGES=(python3-numpy python3-pil)
