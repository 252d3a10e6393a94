#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# The BPF objects and their skeletons are the same bytes whatever kernel the
# build machine runs, whether it has kernel BTF at all, and wherever the
# source and build trees are. Builds only the BPF targets (every
# tolvane_add_bpf_skeleton(<target> ...) in the tree's CMakeLists.txt files,
# built as <target>_generate) twice, from scratch:
#   a: as it is, from this tree, with CMake's Makefiles, in BUILD_DIR/a;
#   b: in a private mount namespace (unshare -m) where /sys/kernel/btf is an
#      empty tmpfs and each vmlinux file that libbpf and bpftool would fall
#      back to is /dev/null, so no kernel BTF is visible; from a copy of the
#      tree at another, longer path, into a build directory elsewhere, with
#      Ninja instead of Makefiles.
# Then every .bpf.o (the linked objects and, before bpftool linked them, the
# compiler's) and .skel.h of a is compared with b's: sha256 of each, and any
# difference fails. The objects and skeletons must not name the source or
# build trees of either build, and the linked objects must hold no absolute
# path at all. b's files are kept in BUILD_DIR/b.
#
#   scripts/ci-bpf-reproducible.sh [BUILD_DIR]   (default: build-bpf-repro)
#
# Needs root (unshare -m, mount), clang, bpftool, the libbpf headers, CMake's
# dependencies with the tests' (scripts/install-deps-test.sh), git and Ninja.
# JOBS (default 2) is the build's parallelism.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
out=${1:-build-bpf-repro}
export JOBS=${JOBS:-2}
start=$(date +%s)
fail() { echo "ci-bpf-reproducible: $*" >&2; exit 1; }
say() { echo "ci-bpf-reproducible: $*"; }

[ "$(id -u)" -eq 0 ] || fail "needs root (unshare -m, mount)"
command -v ninja > /dev/null || fail "needs ninja (ninja-build)"
git -C "$src" rev-parse --is-inside-work-tree > /dev/null 2>&1 || fail "$src is not a git work tree"

if [ -e "$out" ]; then
    if [ -n "$(ls -A "$out")" ] && [ ! -f "$out/a/CMakeCache.txt" ] && [ ! -d "$out/b" ]; then
        fail "$out is neither empty nor a directory of this script; not removing it"
    fi
    rm -rf "$out"
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)
build_a=$out/a
tmp=$(mktemp -d "${TMPDIR:-/tmp}/tolvane-bpf-repro.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
src_b=$tmp/elsewhere/a-somewhat-longer-directory-name/libtolvane-copy
build_b=$tmp/another-build-directory

# The tests and the benchmarks are configured (not built) so that their BPF
# objects are built and compared too.
configure_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_BUILD_TESTS=ON -DTOLVANE_BUILD_BENCH=ON
    -DTOLVANE_BUILD_FUZZERS=OFF -DTOLVANE_BPF_VMLINUX_BTF= -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)

# --- the BPF targets -----------------------------------------------------------------
mapfile -t declared < <(git -C "$src" ls-files -z --cached --others --exclude-standard -- \
    'CMakeLists.txt' '*/CMakeLists.txt' | xargs -0 -r sed -n -E \
    's/^[[:space:]]*tolvane_add_bpf_skeleton\(([A-Za-z0-9_]+).*/\1_generate/p' | sort -u)
[ ${#declared[@]} -gt 0 ] || fail "no tolvane_add_bpf_skeleton() in any CMakeLists.txt"

# --- a: as it is ------------------------------------------------------------------------
a_start=$(date +%s)
cmake -S "$src" -B "$build_a" -G "Unix Makefiles" "${configure_flags[@]}" > "$out/a.configure.log" 2>&1 ||
    { cat "$out/a.configure.log" >&2; fail "configure of a failed"; }
help=$(cmake --build "$build_a" --target help)
mapfile -t configured < <(sed -n 's/^\.\.\. \(.*_generate\)$/\1/p' <<<"$help" | sort -u)
if [ "${declared[*]}" != "${configured[*]}" ]; then
    echo "declared in CMakeLists.txt: ${declared[*]}" >&2
    echo "configured:                 ${configured[*]}" >&2
    fail "the BPF targets of the tree and of the configured build differ"
fi
say "BPF targets: ${declared[*]}"
cmake --build "$build_a" -j"$JOBS" --target "${declared[@]}" > "$out/a.build.log" 2>&1 ||
    { cat "$out/a.build.log" >&2; fail "build a failed"; }
a_took=$(( $(date +%s) - a_start ))
if [ -r /sys/kernel/btf/vmlinux ]; then
    say "a: built in $a_took s with this machine's kernel BTF visible (/sys/kernel/btf/vmlinux, kernel $(uname -r))"
else
    say "a: built in $a_took s; this machine shows no /sys/kernel/btf/vmlinux (kernel $(uname -r))"
fi

# --- b: no kernel BTF, another path, another generator ------------------------------------
b_start=$(date +%s)
mkdir -p "$src_b"
out_rel=$(realpath -m --relative-to="$src" "$out")
git -C "$src" ls-files -z --cached --others --exclude-standard |
    { if [ "${out_rel#..}" = "$out_rel" ]; then grep -zv "^$out_rel/" || true; else cat; fi; } |
    tar -C "$src" --null -T - --ignore-failed-read -cf - | tar -C "$src_b" -xf -
[ -f "$src_b/CMakeLists.txt" ] || fail "copying the tree to $src_b failed"

# The fall-back vmlinux files, as libbpf (and bpftool, which carries its own
# libbpf) name them.
mapfile -t fallbacks < <(
    for f in /usr/sbin/bpftool /usr/lib/x86_64-linux-gnu/libbpf.so.1 /usr/lib/*/libbpf.so.1; do
        [ -r "$f" ] && strings -a "$f"
    done | grep -E '^/[^ ]*vmlinux[^ ]*$' | grep -v '^/sys/kernel/btf/' | sed "s/%1\$s/$(uname -r)/g" | sort -u)

unshare --mount --propagation private -- bash -s -- "$src_b" "$build_b" "${fallbacks[@]}" \
    -- "${configure_flags[@]}" -- "${declared[@]}" > "$out/b.log" 2>&1 <<'EOF' ||
set -euo pipefail
src=$1 build=$2
shift 2
fallbacks=()
while [ "$1" != -- ]; do fallbacks+=("$1"); shift; done
shift
flags=()
while [ "$1" != -- ]; do flags+=("$1"); shift; done
shift
fail() { echo "ci-bpf-reproducible (b): $*" >&2; exit 1; }

if [ -d /sys/kernel/btf ]; then
    mount -t tmpfs -o ro,nosuid,nodev,noexec,size=4k tolvane-no-btf /sys/kernel/btf
fi
masked=0
for f in "${fallbacks[@]}"; do
    if [ -e "$f" ]; then mount --bind /dev/null "$f"; masked=$((masked + 1)); fi
done
# Nothing of the kernel's BTF is left to read.
[ -z "$(ls -A /sys/kernel/btf 2>/dev/null)" ] || fail "/sys/kernel/btf is not empty"
for f in /sys/kernel/btf/vmlinux "${fallbacks[@]}"; do
    [ ! -s "$f" ] || fail "$f still has content"
done
if bpftool btf dump file /sys/kernel/btf/vmlinux > /dev/null 2>&1; then fail "bpftool still reads the kernel BTF"; fi
echo "b: no kernel BTF: /sys/kernel/btf is an empty tmpfs, $masked of ${#fallbacks[@]} fall-back vmlinux files existed and are masked"

cmake -S "$src" -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" -j"$JOBS" --target "$@"
EOF
    { cat "$out/b.log" >&2; fail "build b failed"; }
grep '^b: ' "$out/b.log" | sed 's/^/ci-bpf-reproducible: /'
say "b: built in $(( $(date +%s) - b_start )) s from $src_b"

# --- the same bytes -------------------------------------------------------------------------
list() { (cd "$1" && find . \( -name '*.bpf.o' -o -name '*.skel.h' \) -type f | sed 's|^\./||' | sort); }
files_a=$(list "$build_a")
files_b=$(list "$build_b")
[ "$files_a" = "$files_b" ] || { diff <(echo "$files_a") <(echo "$files_b") >&2; fail "a and b made different files"; }
mapfile -t files <<<"$files_a"
linked=$(grep -E '\.bpf\.o$' <<<"$files_a" | grep -vc '\.tmp\.bpf\.o$' || true)
[ "$linked" -eq ${#declared[@]} ] || fail "$linked linked objects for ${#declared[@]} BPF targets"
differ=0
for f in "${files[@]}"; do
    sum_a=$(sha256sum < "$build_a/$f" | cut -c1-64)
    sum_b=$(sha256sum < "$build_b/$f" | cut -c1-64)
    if cmp -s "$build_a/$f" "$build_b/$f"; then
        echo "  same    $sum_a  $f"
    else
        echo "  DIFFER  a $sum_a  $f"
        echo "          b $sum_b"
        differ=$((differ + 1))
    fi
    mkdir -p "$out/b/$(dirname "$f")"
    cp "$build_b/$f" "$out/b/$f"
done
[ "$differ" -eq 0 ] || fail "$differ of ${#files[@]} files differ between a and b (b's are in $out/b)"
say "all ${#files[@]} files are the same in a and b"

# --- no paths of the trees ----------------------------------------------------------------------
leaks=()
for f in "${files[@]}"; do
    for d in "$build_a" "$build_b"; do
        for p in "$src" "$src_b" "$build_a" "$build_b" "$tmp"; do
            if grep -a -q -F -- "$p" "$d/$f"; then leaks+=("$d/$f names $p"); fi
        done
    done
    case $f in
    *.tmp.bpf.o | *.skel.h) ;;
    *.bpf.o)
        # The linked object: no absolute path of any kind.
        abs=$(strings -a "$build_a/$f" | grep -E '(^|[[:space:]"])/[[:alnum:]_.-]' || true)
        [ -z "$abs" ] || leaks+=("$f holds absolute paths: $abs")
        echo "  $f names the files $(strings -a "$build_a/$f" | grep -E '\.(c|h)$' | sort -u | tr '\n' ' ')"
        ;;
    esac
done
[ ${#leaks[@]} -eq 0 ] || { printf '  %s\n' "${leaks[@]}" >&2; fail "paths of the build machine in the BPF files"; }
say "no file names $src, $src_b or a build directory; the linked objects hold no absolute path"
say "took $(( $(date +%s) - start )) s"
