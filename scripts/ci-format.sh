#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Every tracked C and C++ file is formatted as the committed .clang-format
# says; prints what differs and fails otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.h' '*.cpp')
clang-format --dry-run -Werror "${files[@]}"
echo "ci-format: ${#files[@]} files formatted as .clang-format says"
