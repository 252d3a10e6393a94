# SPDX-License-Identifier: BSD-3-Clause
# Sourced by scripts/install-deps.sh and scripts/install-deps-test.sh.
#
# tolvane_install PACKAGE...  installs the packages that are missing, from
# Debian's archive, so that no service is left started or enabled by it:
#   - a policy-rc.d that refuses every start (exit 101) is in place for the
#     install, and whatever was at /usr/sbin/policy-rc.d before is put back;
#   - a unit that the install enabled (a new link under /etc/systemd/system)
#     is disabled again, and stopped where systemd is running;
#   - where systemd is running, a unit that became active is stopped.
# Units that were enabled or running before are left as they were.

tolvane_policy=/usr/sbin/policy-rc.d
tolvane_policy_saved=

tolvane_systemd_running() {
    [ -d /run/systemd/system ] && [ "$(ps -p 1 -o comm= 2>/dev/null)" = systemd ]
}

# One line per enablement link and, under a running systemd, per active unit.
tolvane_service_state() {
    if [ -d /etc/systemd/system ]; then
        find /etc/systemd/system -mindepth 2 -maxdepth 2 -type l \
            \( -path '*.wants/*' -o -path '*.requires/*' -o -path '*.upholds/*' \) \
            -printf 'link %P\n'
    fi
    for d in /etc/rc2.d /etc/rc3.d /etc/rc4.d /etc/rc5.d; do
        [ -d "$d" ] && find "$d" -maxdepth 1 -name 'S*' -printf "sysv %p\n"
    done
    if tolvane_systemd_running; then
        systemctl list-units --state=active --no-legend --plain \
            --type=service,socket,timer,path 2>/dev/null | awk '{print "active " $1}'
    fi
    return 0
}

tolvane_restore_policy() {
    if [ -n "$tolvane_policy_saved" ]; then
        mv -f "$tolvane_policy_saved" "$tolvane_policy"
        tolvane_policy_saved=
    else
        rm -f "$tolvane_policy"
    fi
}

# Undo what the install turned on: $1 and $2 are the states before and after.
tolvane_undo_new_services() {
    local line unit
    while IFS= read -r line; do
        case $line in
        link\ *)
            unit=${line##*/}
            echo "install-deps: disabling $unit, which the install enabled" >&2
            if tolvane_systemd_running; then
                systemctl disable --now "$unit" >&2 || true
            else
                systemctl disable "$unit" >&2 || rm -f "/etc/systemd/system/${line#link }"
            fi
            ;;
        sysv\ *)
            unit=${line##*/S[0-9][0-9]}
            echo "install-deps: disabling the init script $unit, which the install enabled" >&2
            update-rc.d "$unit" disable >&2 || true
            ;;
        active\ *)
            unit=${line#active }
            echo "install-deps: stopping $unit, which the install started" >&2
            systemctl stop "$unit" >&2 || true
            ;;
        esac
    done < <(comm -13 <(sort -u <<<"$1") <(sort -u <<<"$2"))
}

tolvane_install() {
    export DEBIAN_FRONTEND=noninteractive
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -gt 0 ] || return 0

    local before after status=0
    before=$(tolvane_service_state)
    if [ -e "$tolvane_policy" ] || [ -L "$tolvane_policy" ]; then
        tolvane_policy_saved=$(mktemp /usr/sbin/.policy-rc.d.tolvane.XXXXXX)
        cp -a "$tolvane_policy" "$tolvane_policy_saved"
    fi
    trap tolvane_restore_policy EXIT
    printf '#!/bin/sh\n# installed by libtolvane scripts/install-deps for the install only\nexit 101\n' \
        > "$tolvane_policy.tolvane-new"
    chmod 0755 "$tolvane_policy.tolvane-new"
    mv -f "$tolvane_policy.tolvane-new" "$tolvane_policy"

    apt-get update -qq || status=$?
    if [ $status -eq 0 ]; then
        apt-get install -y -qq --no-install-recommends "${missing[@]}" || status=$?
    fi
    tolvane_restore_policy
    trap - EXIT

    after=$(tolvane_service_state)
    tolvane_undo_new_services "$before" "$after"
    return $status
}
