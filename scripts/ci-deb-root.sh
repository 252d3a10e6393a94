#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The Debian packages' life on a fresh Debian 12 root (scripts/deb-root.sh),
# in a chroot: apt-get install of the .deb files resolves their dependencies
# from the archive; an upgrade to the next build keeps a changed conffile and
# the administrator's enablement; a removal stops the units and takes the
# textfile; a purge leaves nothing of the packages, no enablement link and
# no textfile behind, and the root as it was before.
#   scripts/ci-deb-root.sh PREV_DIR NEXT_DIR
# PREV_DIR and NEXT_DIR hold libtolvane0, libtolvane-dev and tolvane .deb
# files of two builds, NEXT_DIR's of the higher version.
#
# systemd does not run in a chroot. The enablement is the one on disk: the
# links that this machine's `systemctl --root` makes and reads, and the
# state of deb-systemd-helper. What the maintainer scripts ask of a running
# systemd is recorded by a stand-in systemctl in the root that keeps a list
# of "active" units: the calls are checked, not a real start or stop.
set -euo pipefail
cd "$(dirname "$0")/.."
declare -A builds=(
    [prev]=$(realpath "${1:?usage: ci-deb-root.sh PREV_DIR NEXT_DIR}")
    [next]=$(realpath "${2:?usage: ci-deb-root.sh PREV_DIR NEXT_DIR}"))
start=$(date +%s)
fail() { echo "ci-deb-root: $*" >&2; exit 1; }
step() { echo "ci-deb-root: $*"; }

work=$(mktemp -d /tmp/tolvane-deb-root.XXXXXX)
trap 'rm -rf "$work"' EXIT
r=$work/root
bash scripts/deb-root.sh "$r"
cp /etc/resolv.conf "$r/etc/resolv.conf"
mkdir -p "$r/debs/prev" "$r/debs/next"
for d in prev next; do
    src=${builds[$d]}
    for p in libtolvane0 libtolvane-dev tolvane; do
        files=("$src/${p}"_*.deb)
        if [ ${#files[@]} != 1 ] || [ ! -f "${files[0]}" ]; then fail "$src holds no single ${p}_*.deb"; fi
        cp "${files[0]}" "$r/debs/$d/$p.deb"
    done
done
units=(tolvane-load.service tolvane-exporter.service)
textdir=/var/lib/prometheus/node-exporter

in_root() {
    chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
        DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"
}
apt_root() { in_root apt-get -y -q -o Dpkg::Use-Pty=0 --no-install-recommends "$@" > "$work/apt.log" 2>&1 ||
    { cat "$work/apt.log" >&2; fail "apt-get $* failed"; }; }
version_of() { in_root dpkg-query -W -f='${Version}' "$1" 2>/dev/null || true; }
enabled() { systemctl --root="$r" is-enabled "$1" 2>/dev/null || true; }
# What the root holds, apart from apt's and dpkg's own books and logs.
snapshot() {
    (cd "$r" && find . -xdev \( -path ./proc -o -path ./tmp -o -path ./var/tmp -o -path ./debs -o -path ./var/cache \
        -o -path ./var/lib/apt -o -path ./var/lib/dpkg -o -path ./var/log \) -prune -o -print) |
        LC_ALL=C sort
}

# A systemd that the scripts take for running (/run/systemd/system exists):
# it logs each call and keeps the active units in a file. It goes where
# systemd's own would, on the PATH apt gives dpkg (no /usr/local).
mkdir -p "$r/run/systemd/system"
[ ! -e "$r/usr/bin/systemctl" ] || fail "the fresh root has a systemctl"
cat > "$r/usr/bin/systemctl" <<'EOF'
#!/bin/sh
echo "systemctl $*" >> /var/tmp/systemctl.log
active=/var/tmp/systemctl.active
touch "$active"
action= units=
for a in "$@"; do
    case $a in -*) ;; *) if [ -z "$action" ]; then action=$a; else units="$units $a"; fi ;; esac
done
case $action in
is-enabled)
    for u in $units; do
        if [ -e "/etc/systemd/system/multi-user.target.wants/$u" ]; then echo enabled; else echo disabled; exit 1; fi
    done ;;
is-active) for u in $units; do grep -qx "$u" "$active" || exit 3; done ;;
start|restart) for u in $units; do grep -qx "$u" "$active" || echo "$u" >> "$active"; done ;;
stop) for u in $units; do grep -vx "$u" "$active" > "$active.new" || true; mv "$active.new" "$active"; done ;;
esac
exit 0
EOF
chmod 755 "$r/usr/bin/systemctl"
calls() { cat "$r/var/tmp/systemctl.log" 2>/dev/null || true; }
grep_calls() { calls | grep -E -- "$1" || true; }

apt_root update
for dep in libbpf1 libfmt9; do
    [ -z "$(version_of "$dep")" ] || fail "the fresh root has $dep already"
done
snapshot > "$work/before"

# Install: apt-get resolves what the packages need from the archive.
apt_root install ./debs/prev/libtolvane0.deb ./debs/prev/libtolvane-dev.deb ./debs/prev/tolvane.deb
prev_version=$(version_of tolvane)
for p in libtolvane0 libtolvane-dev tolvane libbpf1 libfmt9; do
    [ -n "$(version_of "$p")" ] || fail "$p is not installed after apt-get install"
done
in_root tolvane-top --version > /dev/null || fail "tolvane-top does not run on the fresh root"
in_root tolvane-load --help > /dev/null || fail "tolvane-load does not run on the fresh root"
in_root sh -c 'ldconfig -p | grep -q "libtolvane.so.0 "' || fail "libtolvane.so.0 is not in the loader cache"
for unit in "${units[@]}"; do
    [ "$(enabled "$unit")" = disabled ] || fail "$unit is '$(enabled "$unit")' after the install, not disabled"
done
[ -z "$(grep_calls ' (start|restart) ')" ] || fail "the install started units: $(grep_calls ' (start|restart) ')"
[ -d "$r$textdir" ] || fail "$textdir is missing without node_exporter"
step "installed $prev_version with its dependencies from the archive; nothing enabled or started"

# The administrator enables and starts both units and changes the conffile;
# the exporter writes its textfile (and a write was interrupted once).
systemctl --root="$r" enable "${units[@]}" 2> /dev/null
for unit in "${units[@]}"; do
    [ "$(enabled "$unit")" = enabled ] || fail "systemctl --root enable $unit did not enable it"
done
in_root systemctl start "${units[@]}"
echo 'TOLVANE_INTERVAL=60' >> "$r/etc/default/tolvane-exporter"
echo 'TOLVANE_LOAD_OPTIONS=--cgroups' >> "$r/etc/default/tolvane-load"
conffiles=(tolvane-exporter tolvane-load)
for f in "${conffiles[@]}"; do cp "$r/etc/default/$f" "$work/conffile-$f"; done
echo 'tolvane_last_sample_timestamp_seconds 1' > "$r$textdir/tolvane.prom"
: > "$r$textdir/.tolvane.prom.Ab12Cd"
: > "$r/var/tmp/systemctl.log"

# Upgrade: the changed conffile and the enablement stay; running units are
# restarted, none is stopped for good.
apt_root install ./debs/next/libtolvane0.deb ./debs/next/libtolvane-dev.deb ./debs/next/tolvane.deb
next_version=$(version_of tolvane)
in_root dpkg --compare-versions "$next_version" gt "$prev_version" ||
    fail "the upgrade left tolvane at $next_version (from $prev_version)"
for p in libtolvane0 libtolvane-dev; do
    [ "$(version_of "$p")" = "$next_version" ] || fail "$p is at $(version_of "$p") after the upgrade"
done
for f in "${conffiles[@]}"; do
    cmp -s "$work/conffile-$f" "$r/etc/default/$f" || fail "the upgrade changed the conffile $f"
    [ -z "$(ls "$r/etc/default/$f".dpkg-* 2>/dev/null)" ] || fail "the upgrade left $(ls "$r/etc/default/$f".dpkg-*)"
done
for unit in "${units[@]}"; do
    [ "$(enabled "$unit")" = enabled ] || fail "$unit is '$(enabled "$unit")' after the upgrade"
    [ -n "$(grep_calls " restart .*$unit")" ] || fail "the upgrade did not restart $unit: $(calls)"
done
[ -z "$(grep_calls ' stop ')" ] || fail "the upgrade stopped units: $(grep_calls ' stop ')"
step "upgraded to $next_version: the changed conffiles and the enablement kept, the units restarted"

# Removal: the running units are stopped, the textfile goes, the conffile
# and the enablement stay until the purge.
: > "$r/var/tmp/systemctl.log"
apt_root remove tolvane
for unit in "${units[@]}"; do
    [ -n "$(grep_calls " stop .*$unit")" ] || fail "the removal did not stop $unit: $(calls)"
done
[ ! -s "$r/var/tmp/systemctl.active" ] || fail "units still active after the removal: $(cat "$r/var/tmp/systemctl.active")"
[ -z "$(ls -A "$r$textdir" 2>/dev/null)" ] || fail "the removal left $(ls -A "$r$textdir")"
for f in "${conffiles[@]}"; do
    [ -f "$r/etc/default/$f" ] || fail "the removal took the conffile $f"
done
step "removed: the units stopped, the textfile gone, the conffiles kept"

# Purge: nothing of the packages, no link, no state, no textfile.
apt_root purge tolvane libtolvane-dev libtolvane0
apt_root autoremove --purge
for p in libtolvane0 libtolvane-dev tolvane; do
    in_root dpkg-query -W "$p" > /dev/null 2>&1 && fail "dpkg still knows $p after the purge"
done
leftover=$( (cd "$r" && find etc/systemd var/lib/systemd -name '*tolvane*' 2>/dev/null) || true)
[ -z "$leftover" ] || fail "the purge left $leftover"
snapshot > "$work/after"
if ! diff -u "$work/before" "$work/after" > "$work/diff"; then
    cat "$work/diff" >&2
    fail "the purge left the root changed"
fi
step "purged: the root holds the same files as before the install"

# The same without an upgrade in between: enabled right after the install,
# purged; the enablement links go with the packages.
apt_root install ./debs/next/libtolvane0.deb ./debs/next/tolvane.deb
systemctl --root="$r" enable "${units[@]}" 2> /dev/null
apt_root purge tolvane libtolvane0
apt_root autoremove --purge
snapshot > "$work/after"
diff -u "$work/before" "$work/after" > "$work/diff" || { cat "$work/diff" >&2; fail "a purge after an enable left the root changed"; }
step "installed, enabled and purged: no link left"
echo "ci-deb-root: install, upgrade, removal and purge on a fresh Debian 12 root in $(( $(date +%s) - start )) s"
