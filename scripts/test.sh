#!/usr/bin/env bash
# Builds everything and runs the whole test suite (C++ and Python, through ctest).
exec "$(dirname "$0")/check.sh" default "$@"
