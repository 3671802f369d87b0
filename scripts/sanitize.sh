#!/usr/bin/env bash
# Runs the test suite under AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer.
exec "$(dirname "$0")/check.sh" sanitize "$@"
