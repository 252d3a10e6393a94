#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Installs what scripts/install-deps.sh installs, and what the test suites,
# the benchmarks and the CI steps need on top of it. Like install-deps.sh it
# leaves no service started or enabled: Debian's prometheus and
# prometheus-node-exporter enable and start their services on install, and
# the tests only run their binaries on loopback ports of their own.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/install-deps-lib.sh
. scripts/install-deps-lib.sh

mapfile -t build_packages < <(bash scripts/install-deps.sh --list)
test_packages=(
    libgtest-dev libgmock-dev   # unit and real-kernel suites
    libbenchmark-dev            # bench/: Google Benchmark
    # tolvane-top's metrics tests and the alerting rules: promtool and a real
    # Prometheus server, a real node_exporter, and the Prometheus text parser
    # for the Debian python3
    prometheus prometheus-node-exporter python3-prometheus-client
    strace                      # which system calls the textfile writes make
    llvm libclang-rt-14-dev     # fuzzers (libFuzzer) and sanitizer symbolizer
    clang-format                # formatting check
    systemd                     # systemd-analyze: unit verification and scores
    mandoc                      # man page lint
    # the Debian packages: their build (dpkg-buildpackage, debhelper), their
    # checks (lintian; blhc and hardening-check from devscripts: the hardening
    # flags in the build log and in the binaries), and a fresh Debian 12 root
    # to install, upgrade and purge them in (debootstrap)
    dpkg-dev debhelper fakeroot file lintian blhc devscripts debootstrap
)
if [ "${1:-}" = --list ]; then
    printf '%s\n' "${test_packages[@]}"
    exit 0
fi
tolvane_install "${build_packages[@]}" "${test_packages[@]}"
