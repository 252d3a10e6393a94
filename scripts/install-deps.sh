#!/usr/bin/env bash
# Installs what building and testing libtolvane needs, from Debian's packages.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
    cmake make ninja-build g++ pkg-config
    clang llvm              # the BPF program is compiled with clang's BPF target
    libbpf-dev bpftool      # libbpf and skeleton generation
    linux-libc-dev
    libfmt-dev
    libgtest-dev libgmock-dev
    libbenchmark-dev        # bench/: Google Benchmark
    # tolvane-top's metrics test: promtool, a real node_exporter, and the
    # Prometheus text parser for the Debian python3
    prometheus prometheus-node-exporter python3-prometheus-client
)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
