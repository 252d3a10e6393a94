#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Checks that installing the dependencies left no service enabled or running.
#   scripts/ci-services.sh snapshot > FILE    before the install
#   scripts/ci-services.sh check FILE         after it: fails on any unit that
#       is enabled or running now and was not in FILE, and on an enabled or
#       running unit of the test packages (prometheus, node_exporter) that
#       FILE did not already show
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/install-deps-lib.sh
. scripts/install-deps-lib.sh

# Units of the installed test packages, and whether each is enabled/running.
package_units() {
    local p
    for p in $(bash scripts/install-deps-test.sh --list); do
        dpkg-query -L "$p" 2>/dev/null |
            sed -n 's#^/\(usr/\)\?lib/systemd/system/\([^/]*\.\(service\|socket\|timer\|path\)\)$#\2#p'
    done | sort -u
}
state() {
    tolvane_service_state
    local unit
    for unit in $(package_units); do
        case $unit in *@*) continue ;; esac
        [ "$(systemctl is-enabled "$unit" 2>/dev/null)" = enabled ] && echo "enabled $unit"
        if tolvane_systemd_running && systemctl -q is-active "$unit"; then
            echo "running $unit"
        fi
    done
    # Without a running systemd the daemons would be plain processes of the
    # packages' own users.
    local user
    for user in prometheus; do
        id -u "$user" > /dev/null 2>&1 && pgrep -u "$user" > /dev/null && echo "processes-of $user"
    done
    return 0
}

case ${1:-} in
snapshot) state | sort -u ;;
check)
    [ -f "${2:-}" ] || { echo "usage: $0 check SNAPSHOT" >&2; exit 2; }
    new=$(comm -13 "$2" <(state | sort -u))
    if [ -n "$new" ]; then
        echo "ci-services: the install left services enabled or running:" >&2
        printf '  %s\n' "$new" >&2
        exit 1
    fi
    echo "ci-services: no service enabled or started by the install ($(package_units | wc -l) units of the test packages checked)"
    ;;
*) echo "usage: $0 snapshot | check SNAPSHOT" >&2; exit 2 ;;
esac
