#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Runs a GoogleTest binary for ctest and exits 77 (the tests' SKIP_RETURN_CODE)
# when it passed but skipped tests, so that ctest counts the suite as skipped
# instead of passed. A failure stays a failure even when other tests of the
# suite skipped (a skip pattern on the output alone would hide it). The
# binary's output, with the reasons for the skips, is passed through.
#   gtest-skip-status.sh TEST_BINARY [ARGS...]
set -uo pipefail
log=$(mktemp)
trap 'rm -f "$log"' EXIT
"$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
if [ "$status" -eq 0 ] && grep -q '^\[  SKIPPED \] ' "$log"; then
    # GoogleTest prints "file:line: Skipped" and then the message on its own line.
    echo "ctest: suite skipped: $(grep -m1 -A1 ': Skipped$' "$log" | tail -n 1)"
    exit 77
fi
exit "$status"
