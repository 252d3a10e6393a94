#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The systemd units: each scores at most 3.0 in `systemd-analyze security`
# (offline, on the unit file), and with --verify `systemd-analyze verify`
# finds nothing to say (that needs the installed tools and manual pages).
#   scripts/ci-units.sh UNIT_DIR [--verify]
set -euo pipefail
dir=${1:?usage: ci-units.sh UNIT_DIR [--verify]}
limit=3.0
status=0
for unit in tolvane-load.service tolvane-exporter.service; do
    file=$dir/$unit
    [ -f "$file" ] || { echo "ci-units: $file missing" >&2; exit 1; }
    out=$(systemd-analyze security --offline=yes --no-pager "$file" 2>&1) || true
    score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$out")
    if [ -z "$score" ]; then
        echo "ci-units: no score for $unit:" >&2
        echo "$out" >&2
        exit 1
    fi
    if awk -v s="$score" -v l="$limit" 'BEGIN { exit !(s > l) }'; then
        echo "ci-units: $unit scores $score, above $limit:" >&2
        grep '✗' <<<"$out" >&2 || true
        status=1
    else
        echo "ci-units: $unit exposure $score (at most $limit)"
    fi
    if [ "${2:-}" = --verify ]; then
        if ! out=$(systemd-analyze verify "$file" 2>&1) || [ -n "$out" ]; then
            echo "ci-units: systemd-analyze verify $unit:" >&2
            echo "$out" >&2
            status=1
        else
            echo "ci-units: $unit verifies clean"
        fi
    fi
done
exit $status
