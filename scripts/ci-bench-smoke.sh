#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# A short run of every benchmark, to show they still build, run and measure
# what they should (well under a minute on two cores). The figures of such a
# short run are not worth quoting, except that the accuracy benchmark checks
# its bounds (bench/ACCURACY.md), its cgroup rows by the same rule as its UID
# rows, and fails the step when one is missed.
# Usage: scripts/ci-bench-smoke.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
SMOKE=1 bash scripts/bench-all.sh "${1:-build}"
echo "benchmark smoke run took $(( $(date +%s) - start )) s"
