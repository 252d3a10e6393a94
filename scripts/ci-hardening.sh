#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The ELF files given are hardened, as hardening-check (devscripts) finds
# them: executables position-independent, with the stack protector,
# _FORTIFY_SOURCE's checked calls, read-only relocations and immediate
# binding; shared objects the same but for the checked calls: the library's
# copies and reads have sizes known only at run time, which _FORTIFY_SOURCE
# leaves to the plain functions, so their absence shows nothing (the package
# build checks the flag on every compile line with blhc instead). Control-flow
# instrumentation is not asked for (Debian 12's dpkg-buildflags does not add it).
#   scripts/ci-hardening.sh ELF_FILE...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: ci-hardening.sh ELF_FILE..." >&2; exit 2; }
status=0
for elf in "$@"; do
    options=(--nocfprotection)
    # An executable asks for its interpreter; a shared library does not.
    readelf -l "$elf" | grep -q 'Requesting program interpreter' || options+=(--nofortify)
    if out=$(hardening-check "${options[@]}" "$elf" 2>&1); then
        echo "ci-hardening: $elf hardened"
    else
        echo "$out" >&2
        status=1
    fi
done
[ $status = 0 ] || echo "ci-hardening: not every file is hardened (above)" >&2
exit $status
