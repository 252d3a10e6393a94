#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs, from Debian's packages, what building and running libtolvane and
# its tools need, and nothing else: no test framework and no service. The
# build this supports is the one without tests and benchmarks:
#   cmake -S . -B build -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF
# scripts/install-deps-test.sh adds what the test suites and CI need.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/install-deps-lib.sh
. scripts/install-deps-lib.sh

build_packages=(
    cmake make ninja-build g++ pkg-config
    clang                   # the BPF program is compiled with clang's BPF target
    libbpf-dev bpftool      # libbpf and skeleton generation
    linux-libc-dev
    libfmt-dev
)
if [ "${1:-}" = --list ]; then
    printf '%s\n' "${build_packages[@]}"
    exit 0
fi
tolvane_install "${build_packages[@]}"
