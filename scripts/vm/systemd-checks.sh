#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The checks that scripts/ci-systemd-vm.sh runs in a Debian 12 guest with
# systemd as PID 1, no node_exporter and no network:
#   bash systemd-checks.sh DIR
# DIR/debs/prev and DIR/debs/next hold libtolvane0.deb, libtolvane-dev.deb
# and tolvane.deb of two builds, next of the higher version.
#
# The guest (QEMU under TCG) has neither a RAPL energy counter nor a PMU
# with a cycle counter: tolvane-load loads and pins the program, and
# tolvane-top, the exporter, exits 3 (no RAPL energy counter), a status the
# unit declares unrecoverable; behind a RAPL counter that a drop-in binds in,
# it exits 5 (tracking could not be started: no cycle counter). Exits that
# the real tool cannot reach here are those of a stand-in ExecStart= in a
# drop-in; the rest of the unit (Restart=, RestartPreventExitStatus=,
# ExecStopPost=) is the package's.
set -euo pipefail
dir=$(realpath "${1:?usage: systemd-checks.sh DIR}")
cd "$dir"
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8
load=tolvane-load.service
exporter=tolvane-exporter.service
textdir=/var/lib/prometheus/node-exporter
dropin=/etc/systemd/system/$exporter.d
unrecoverable_note='which restarting does not mend'

fail() {
    echo "FAIL: $*"
    echo "--- systemctl status"
    systemctl --no-pager -l status "$load" "$exporter" 2>&1 | tail -n 40 || true
    echo "--- the journal's last 60 lines of the units"
    journalctl --no-pager -b -n 60 -u "$load" -u "$exporter" 2>&1 || true
    exit 1
}
ok() { echo "ok: $*"; }
prop() { systemctl show -P "$2" "$1"; }
apt_in() {
    apt-get -y -q -o Dpkg::Use-Pty=0 --no-install-recommends "$@" > /tmp/apt.log 2>&1 ||
        { cat /tmp/apt.log; fail "apt-get $* failed"; }
}
# What one run of the unit wrote to the journal (tolvane-top's standard
# error and ExecStopPost='s line).
journal_of() {
    local id
    id=$(prop "$1" InvocationID)
    [ -n "$id" ] || return 0
    journalctl --no-pager -q -o cat "_SYSTEMD_INVOCATION_ID=$id"
}
# RestartSec= of the packaged unit, in whole seconds rounded up.
restart_sec() {
    local us
    us=$(systemctl show -P RestartUSec "$exporter" | sed -n 's/^\([0-9]*\)s$/\1/p')
    [ -n "$us" ] || fail "cannot read RestartSec= of $exporter ($(prop "$exporter" RestartUSec))"
    echo "$us"
}
# Starts the exporter afresh and waits until it has run and is no longer
# activating.
start_exporter() {
    systemctl reset-failed "$exporter" 2> /dev/null || true
    exporter_cursor=$(journalctl --no-pager -b -n 1 -o export | sed -n 's/^__CURSOR=//p')
    systemctl start "$exporter" || fail "systemctl start $exporter failed: $(journal_of "$exporter")"
}
# What the exporter's unit wrote to the journal since start_exporter, by
# unit: journald may store a line of a process that exited at once (as the
# stand-ins' ExecStopPost= does) without its invocation.
exporter_journal() {
    journalctl --no-pager -q -o cat -u "$exporter" --after-cursor="$exporter_cursor"
}
# The exporter ends with STATUS and stays failed past RestartSec=, never
# restarted, and says why in the journal: WHY (a fixed string), then the
# unit's own line that the exit is not mended by restarting.
expect_stopped_for_good() {
    local status=$1 why=$2 label=$3 wait_s
    wait_s=$(( $(restart_sec) + 3 ))
    sleep "$wait_s"
    local state result code restarts text
    state=$(prop "$exporter" ActiveState)
    result=$(prop "$exporter" Result)
    code=$(prop "$exporter" ExecMainStatus)
    restarts=$(prop "$exporter" NRestarts)
    text=$(exporter_journal)
    [ "$state" = failed ] || fail "$label: $exporter is $state $wait_s s after the start, not failed"
    [ "$result" = exit-code ] || fail "$label: $exporter ended with result $result, not exit-code"
    [ "$code" = "$status" ] || fail "$label: tolvane-top exited with status $code, not $status: $text"
    [ "$restarts" = 0 ] || fail "$label: $exporter was restarted $restarts times"
    grep -qF -- "$why" <<< "$text" || fail "$label: the journal does not say '$why': $text"
    grep -qF -- "exited with status $status (see EXIT STATUS in tolvane-top(1)), $unrecoverable_note" <<< "$text" ||
        fail "$label: the journal lacks ExecStopPost='s line for status $status: $text"
    ok "$label: $exporter ended failed with status $status, NRestarts=0 after $wait_s s ($(grep -F -m 1 -- "$why" <<< "$text"))"
}

# The guest is what the checks assume.
[ "$(cat /proc/1/comm)" = systemd ] || fail "PID 1 is $(cat /proc/1/comm), not systemd"
mountpoint -q /sys/fs/bpf || fail "systemd did not mount /sys/fs/bpf"
dpkg-query -W -f='${Status}' prometheus-node-exporter 2> /dev/null | grep -q ' installed' &&
    fail "prometheus-node-exporter is installed"
[ ! -e /sys/class/powercap/intel-rapl:0 ] || fail "the guest has a RAPL zone: the no-RAPL checks do not apply"
[ -d /sys/class/powercap ] || fail "the guest kernel has no powercap class to bind a RAPL counter over"
ok "systemd $(systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p') is PID 1, /sys/fs/bpf mounted, no node_exporter, no RAPL zone"

# The package's files, and which of them the root has before the install.
for deb in debs/prev/*.deb; do dpkg-deb -c "$deb" | awk '{ print $6 }' | sed 's#^\./#/#; s#/$##'; done |
    grep -v -x -E '/?' | LC_ALL=C sort -u > /tmp/package-paths
while IFS= read -r path; do [ ! -e "$path" ] || echo "$path"; done < /tmp/package-paths > /tmp/paths-before

# Install, offline: the dependencies are in the image.
apt_in install ./debs/prev/libtolvane0.deb ./debs/prev/libtolvane-dev.deb ./debs/prev/tolvane.deb
prev_version=$(dpkg-query -W -f='${Version}' tolvane)
for unit in "$load" "$exporter"; do
    [ "$(prop "$unit" LoadState)" = loaded ] || fail "$unit is not loaded after the install"
    [ "$(prop "$unit" UnitFileState)" = disabled ] || fail "$unit is $(prop "$unit" UnitFileState) after the install"
    [ "$(prop "$unit" ActiveState)" = inactive ] || fail "the install started $unit"
done
[ -d "$textdir" ] || fail "the package did not make $textdir"
ok "installed $prev_version with apt-get; both units loaded, disabled and not started"

# tolvane-load pins the program.
systemctl start "$load" || fail "systemctl start $load failed: $(journal_of "$load")"
[ "$(prop "$load" ActiveState)/$(prop "$load" SubState)" = active/exited ] ||
    fail "$load is $(prop "$load" ActiveState)/$(prop "$load" SubState) after its start"
[ -n "$(ls -A /sys/fs/bpf/cputolvane 2> /dev/null)" ] || fail "$load left nothing pinned under /sys/fs/bpf/cputolvane"
ok "$load: active (exited), $(ls /sys/fs/bpf/cputolvane | wc -l) pins under /sys/fs/bpf/cputolvane"

# The options in its environment file reach tolvane-load: none by default,
# then cgroup charging, which a reload (the pins removed first) takes.
# journald may take a moment to store what the run printed.
journal_says() {
    local waited=0
    until grep -qF -- "$2" <<< "$(journal_of "$1")"; do
        [ "$waited" -lt 10 ] || return 1
        sleep 0.5
        waited=$((waited + 1))
    done
}
journal_says "$load" 'cgroups: not charged' ||
    fail "$load with the packaged options: $(journal_of "$load")"
reload_with() {
    systemctl stop "$load"
    tolvane-load --unload > /dev/null || fail "tolvane-load --unload failed"
    systemctl start "$load" || fail "systemctl start $load failed: $(journal_of "$load")"
}
cp /etc/default/tolvane-load /tmp/load-conffile
echo 'TOLVANE_LOAD_OPTIONS=--cgroups  --max-cgroups 64' >> /etc/default/tolvane-load
reload_with
journal_says "$load" 'for up to 64 cgroups' ||
    fail "$load with TOLVANE_LOAD_OPTIONS=--cgroups --max-cgroups 64: $(journal_of "$load")"
ok "$load: TOLVANE_LOAD_OPTIONS reaches tolvane-load ($(journal_of "$load" | grep -F -m 1 'cgroups:'))"
cp /tmp/load-conffile /etc/default/tolvane-load
reload_with

# The exporter starts without node_exporter: its sandbox is set up and
# tolvane-top runs, and stops for good on the missing RAPL counter (no
# sample, so no textfile). The same with the textfile directory gone, which
# the unit declares optional.
no_rapl='no RAPL energy counter at /sys/class/powercap/intel-rapl:0/energy_uj'
start_exporter
expect_stopped_for_good 3 "$no_rapl" "no RAPL counter"
[ ! -e "$textdir/tolvane.prom" ] || fail "a textfile without a sample: $(cat "$textdir/tolvane.prom")"
rmdir "$textdir"
start_exporter
expect_stopped_for_good 3 "$no_rapl" "no RAPL counter, no $textdir"
mkdir -m 0755 "$textdir"

# A bad value in the environment file is a usage error: status 2.
cp /etc/default/tolvane-exporter /tmp/conffile
echo 'TOLVANE_INTERVAL=abc' >> /etc/default/tolvane-exporter
start_exporter
expect_stopped_for_good 2 "invalid value 'abc' for --interval" "TOLVANE_INTERVAL=abc"
cp /tmp/conffile /etc/default/tolvane-exporter

# Behind a RAPL counter bound over /sys/class/powercap, tolvane-top gets to
# start tracking, which needs the hardware cycle counter this guest lacks:
# status 5, with ENOENT (2) from perf_event_open, as for root outside the
# unit. EACCES (13) instead would be the unit's sandbox refusing the counter
# (Debian's kernel.perf_event_paranoid=3 without CAP_SYS_ADMIN).
mkdir -p /run/tolvane-ci/powercap/intel-rapl:0 "$dropin"
printf '%s\n' package-0 > /run/tolvane-ci/powercap/intel-rapl:0/name
printf '%s\n' 1000000 > /run/tolvane-ci/powercap/intel-rapl:0/energy_uj
printf '%s\n' 262143328850 > /run/tolvane-ci/powercap/intel-rapl:0/max_energy_range_uj
printf '[Service]\nBindReadOnlyPaths=/run/tolvane-ci/powercap:/sys/class/powercap\n' > "$dropin/rapl.conf"
systemctl daemon-reload
start_exporter
expect_stopped_for_good 5 "cannot start tracking: perf_event_open failed for cpu 0: 2" "RAPL bound in, no cycle counter"
rm -f "$dropin/rapl.conf"

# The exits tolvane-top cannot reach here, from a stand-in ExecStart=:
# statuses the unit declares unrecoverable stop it for good, the others and
# a kill restart it.
stand_in() {
    mkdir -p "$dropin"
    printf '[Service]\nExecStart=\nExecStart=/bin/sh -c %s\n' "'$1'" > "$dropin/stand-in.conf"
    systemctl daemon-reload
}
for status in 4 7; do
    stand_in "echo stand-in exits $status >&2; exit $status"
    start_exporter
    expect_stopped_for_good "$status" "stand-in exits $status" "stand-in exit $status"
done
while read -r how command <&3; do
    stand_in "$command"
    cursor=$(journalctl --no-pager -b -n 1 -o export | sed -n 's/^__CURSOR=//p')
    before=$(prop "$exporter" NRestarts)
    start_exporter
    [ "$how" != kill ] || systemctl kill -s KILL "$exporter"
    limit=$(( $(restart_sec) + 10 ))
    waited=0
    # The journal says when systemd schedules the restart. NRestarts alone
    # cannot tell: a start by hand may reset it, depending on the state the
    # stop before it left.
    until journalctl --no-pager -q -o cat -u "$exporter" --after-cursor="$cursor" |
        grep -qF "$exporter: Scheduled restart job"; do
        [ "$waited" -lt "$limit" ] || fail "stand-in $how: $exporter not restarted within $limit s ($(prop "$exporter" ActiveState), $(prop "$exporter" Result))"
        sleep 1
        waited=$((waited + 1))
    done
    if journalctl --no-pager -q -o cat -u "$exporter" --after-cursor="$cursor" | grep -qF "$unrecoverable_note"; then
        fail "stand-in $how: ExecStopPost= called a recoverable exit unrecoverable"
    fi
    ok "stand-in $how: $exporter restarted (NRestarts from $before to $(prop "$exporter" NRestarts) in about $waited s)"
    systemctl stop "$exporter"
done 3<< 'EOF'
exit-1 sleep 0.5; exit 1
exit-6 sleep 0.5; exit 6
kill exec sleep 600
EOF
rm -rf "$dropin"
systemctl daemon-reload
systemctl reset-failed "$exporter" 2> /dev/null || true

# The administrator enables both; the upgrade keeps the enablement and
# restarts them.
systemctl enable "$load" "$exporter" 2> /dev/null
systemctl start "$load"
start_exporter
load_id=$(prop "$load" InvocationID)
exporter_id=$(prop "$exporter" InvocationID)
apt_in install ./debs/next/libtolvane0.deb ./debs/next/libtolvane-dev.deb ./debs/next/tolvane.deb
next_version=$(dpkg-query -W -f='${Version}' tolvane)
dpkg --compare-versions "$next_version" gt "$prev_version" || fail "the upgrade left tolvane at $next_version"
for unit in "$load" "$exporter"; do
    [ "$(systemctl is-enabled "$unit")" = enabled ] || fail "$unit is $(systemctl is-enabled "$unit") after the upgrade"
done
[ "$(prop "$load" InvocationID)" != "$load_id" ] || fail "the upgrade did not restart $load"
[ "$(prop "$load" ActiveState)" = active ] || fail "$load is $(prop "$load" ActiveState) after the upgrade"
[ "$(prop "$exporter" InvocationID)" != "$exporter_id" ] || fail "the upgrade did not restart $exporter"
ok "upgraded $prev_version to $next_version: both units still enabled, both restarted"

# The removal stops both units while they run (the exporter as a long
# stand-in, since tolvane-top cannot keep running here) and takes the
# textfile.
stand_in 'exec sleep 600'
start_exporter
[ "$(prop "$exporter" SubState)" = running ] || fail "the stand-in exporter is $(prop "$exporter" SubState)"
[ "$(prop "$load" ActiveState)" = active ] || fail "$load is not active before the removal"
echo 'tolvane_last_sample_timestamp_seconds 1' > "$textdir/tolvane.prom"
: > "$textdir/.tolvane.prom.Ab12Cd"
apt_in remove tolvane
for unit in "$load" "$exporter"; do
    state=$(prop "$unit" ActiveState)
    [ "$state" = inactive ] || fail "$unit is $state after the removal"
done
[ -z "$(ls -A "$textdir" 2> /dev/null)" ] || fail "the removal left $(ls -A "$textdir")"
ok "removed: both units stopped, the textfile gone"

# The purge: nothing of the packages, no link, no textfile.
rm -rf "$dropin"
mkdir -p "$textdir"
echo 'tolvane_last_sample_timestamp_seconds 1' > "$textdir/tolvane.prom"
apt_in purge tolvane libtolvane-dev libtolvane0
systemctl daemon-reload
for p in libtolvane0 libtolvane-dev tolvane; do
    ! dpkg-query -W "$p" > /dev/null 2>&1 || fail "dpkg still knows $p after the purge"
done
left=$(find /etc/systemd /var/lib/systemd -name '*tolvane*' 2> /dev/null)
[ -z "$left" ] || fail "the purge left $left"
[ ! -e "$textdir/tolvane.prom" ] || fail "the purge left $textdir/tolvane.prom"
# The directory is this script's since the removal took the package's.
rmdir "$textdir" /var/lib/prometheus || fail "the purge left $(ls -A "$textdir")"
while IFS= read -r path; do
    [ ! -e "$path" ] || grep -qxF "$path" /tmp/paths-before || echo "$path"
done < /tmp/package-paths > /tmp/paths-left
[ ! -s /tmp/paths-left ] || fail "the purge left $(tr '\n' ' ' < /tmp/paths-left)"
for unit in "$load" "$exporter"; do
    [ "$(prop "$unit" LoadState)" = not-found ] || fail "systemd still loads $unit after the purge"
done
ok "purged: no file of the packages, no enablement link, no textfile; systemd knows neither unit"
