#!/usr/bin/env bash
# Runs the test suite without the SSE2 paths and shows the same bits as with them.
exec "$(dirname "$0")/check.sh" scalar "$@"
