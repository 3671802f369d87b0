#!/usr/bin/env bash
# Runs the fuzz target for a while. Usage: scripts/fuzz.sh [seconds (default 60)] [corpus dir]
exec "$(dirname "$0")/check.sh" fuzz "$@"
