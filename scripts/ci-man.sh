#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The manual pages lint clean: mandoc -T lint reports nothing (errors,
# warnings or style), and groff -ww finds nothing to warn about.
set -euo pipefail
cd "$(dirname "$0")/.."
pages=(man/*.[0-9])
mandoc -T lint "${pages[@]}"
for page in "${pages[@]}"; do
    out=$(groff -ww -z -man "$page" 2>&1)
    [ -z "$out" ] || { echo "groff: $page:"; echo "$out"; exit 1; } >&2
done
echo "ci-man: ${#pages[@]} pages lint clean (${pages[*]})"
