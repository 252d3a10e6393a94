#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-3-Clause
# Cross-builds libtolvane.so, tolvane-load, tolvane-top and the BPF object
# for arm64 on a Debian amd64 machine, without tests and benchmarks, and
# checks what came out:
#   - every ELF file the build produced (objects, archive members, the
#     shared object, the tools) is AArch64, except the BPF objects, which are
#     BPF;
#   - the BPF compile ran with -D__TARGET_ARCH_arm64 (and never _x86), and
#     with those flags libbpf's bpf_tracing.h selects arm64; the object is
#     compared with the one a native build makes;
#   - libtolvane.so has the SONAME libtolvane.so.0, tolvane-top and
#     tolvane-load need libbpf.so.1 and not libtolvane.so.0, every
#     library they need is in the cross toolchain, the sysroot or the build,
#     and no RUNPATH points into the sysroot;
#   - where qemu-user is at hand, tolvane-top and tolvane-load --version run.
# Any miss fails the script.
#
#   scripts/ci-cross-arm64.sh [BUILD_DIR]   (default: build-cross-arm64)
#
# It needs root: it adds arm64 to dpkg's architectures and installs, from
# Debian's archive, the cross compiler (g++-aarch64-linux-gnu) and the native
# build dependencies (scripts/install-deps.sh --list; clang, bpftool and
# libbpf's BPF headers run or are read on this machine). It refuses an
# install that would remove a package. The arm64 libbpf, libelf, zlib and
# libfmt are not installed: apt-get download fetches their .debs and
# dpkg-deb -x unpacks them into BUILD_DIR/sysroot-arm64, which the toolchain
# file (cmake/toolchain-aarch64-linux-gnu.cmake) uses as the sysroot.
# Installing libbpf-dev:arm64 instead would pull the amd64 libc6, zlib1g and
# others to the arm64 packages' versions (Multi-Arch: same).
#
# JOBS (default 2) is the build's parallelism. TOLVANE_CROSS_QEMU=0 skips the
# qemu run, =1 makes it required (installing qemu-user); unset, qemu-user is
# installed if that removes nothing, and the run is skipped if it cannot be.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
build=${1:-build-cross-arm64}
jobs=${JOBS:-2}
qemu_mode=${TOLVANE_CROSS_QEMU:-auto}
triplet=aarch64-linux-gnu
start=$(date +%s)
fail() { echo "ci-cross-arm64: $*" >&2; exit 1; }
# Whether the text $2 has the line $1. (Not cmd | grep -q: grep leaving early
# can end cmd with SIGPIPE, which pipefail then reports as the result.)
has_line() { grep -qx -- "$1" <<<"$2"; }
say() { echo "ci-cross-arm64: $*"; }
phase_start=$start
phase() {  # name: prints how long the phase since the last call took
    local now
    now=$(date +%s)
    say "$1 took $(( now - phase_start )) s"
    phase_start=$now
}

[ "$(id -u)" -eq 0 ] || fail "needs root (dpkg --add-architecture, apt-get install)"

# A fresh build directory every run: the BPF compile must appear in this
# run's log. Only a directory that is empty or a build of ours is removed.
if [ -e "$build" ]; then
    if [ -n "$(ls -A "$build")" ] && [ ! -f "$build/CMakeCache.txt" ] && [ ! -d "$build/sysroot-arm64" ]; then
        fail "$build is neither empty nor a build directory; not removing it"
    fi
    rm -rf "$build"
fi
mkdir -p "$build"
build=$(cd "$build" && pwd)
sysroot=$build/sysroot-arm64
debs=$build/debs
native=$build/native-bpf

# --- the build machine: arm64 in dpkg, the cross compiler, native tools -----
# shellcheck source=scripts/install-deps-lib.sh
. scripts/install-deps-lib.sh
export DEBIAN_FRONTEND=noninteractive
if ! has_line arm64 "$(dpkg --print-foreign-architectures)"; then
    say "adding arm64 to dpkg's architectures"
    dpkg --add-architecture arm64
fi
if ! grep -q 'Candidate: [0-9]' <<<"$(apt-cache policy libbpf-dev:arm64 2>/dev/null)"; then
    apt-get update -qq
fi

# What apt would do for the packages that are missing: nothing removed.
missing_packages() {
    local p
    for p in "$@"; do
        has_line "install ok installed" "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" || echo "$p"
    done
}
check_install_is_additive() {  # package...
    [ $# -gt 0 ] || return 0
    local plan
    plan=$(apt-get install -s --no-install-recommends "$@" 2>&1) || { echo "$plan" >&2; return 1; }
    if grep -q '^Remv ' <<<"$plan"; then
        echo "ci-cross-arm64: installing $* would remove packages:" >&2
        grep '^Remv ' <<<"$plan" >&2
        return 1
    fi
    # Upgrades of installed packages are shown; within a Debian release they
    # keep the native build working.
    grep -E '^Inst [^ ]+ \[' <<<"$plan" | sed 's/^/ci-cross-arm64: upgrade: /' || true
}
mapfile -t host_packages < <(bash scripts/install-deps.sh --list)
host_packages+=(g++-aarch64-linux-gnu file binutils)
mapfile -t missing < <(missing_packages "${host_packages[@]}")
if [ ${#missing[@]} -gt 0 ]; then
    check_install_is_additive "${missing[@]}" || fail "refusing the install"
    say "installing ${missing[*]}"
    tolvane_install "${missing[@]}" > "$build/apt-install.log" 2>&1 ||
        { cat "$build/apt-install.log" >&2; fail "apt-get install failed"; }
fi
phase "build machine packages"

# --- the arm64 sysroot: Debian's arm64 packages, unpacked, not installed ------
sysroot_packages=(libbpf-dev libbpf1 libelf-dev libelf1 zlib1g-dev zlib1g libfmt-dev libfmt9)
mkdir -p "$debs" "$sysroot"
# apt drops privileges to _apt for the download where it can.
if id _apt > /dev/null 2>&1; then chown _apt "$debs"; fi
(cd "$debs" && apt-get download -qq "${sysroot_packages[@]/%/:arm64}") ||
    fail "apt-get download of the arm64 packages failed"
for p in "${sysroot_packages[@]}"; do
    deb=$(ls "$debs/${p}_"*_arm64.deb 2>/dev/null) || fail "no arm64 .deb of $p downloaded"
    if [ "$(dpkg-deb -f "$deb" Package)" != "$p" ] || [ "$(dpkg-deb -f "$deb" Architecture)" != arm64 ]; then
        fail "$deb is not $p for arm64"
    fi
    dpkg-deb -x "$deb" "$sysroot"
    say "sysroot: $p $(dpkg-deb -f "$deb" Version) arm64"
done
# Absolute links (libz.so -> /lib/aarch64-linux-gnu/...) would point into the
# build machine; make them relative, inside the sysroot.
while IFS= read -r -d '' link; do
    target=$(readlink "$link")
    ln -sfn "$(realpath -m --relative-to="$(dirname "$link")" "$sysroot$target")" "$link"
done < <(find "$sysroot" -type l -lname '/*' -print0)
broken=$(find "$sysroot" -xtype l)
[ -z "$broken" ] || fail "dangling links in the sysroot: $broken"

# The BPF program is compiled against the build machine's libbpf headers and
# its skeleton made by the build machine's bpftool; the tools link the arm64
# libbpf. All three must be the same libbpf release.
upstream() { sed -e 's/^[0-9]*://' -e 's/-[^-]*$//'; }
host_libbpf=$(dpkg-query -W -f='${Version}' libbpf-dev:amd64 | upstream)
arm64_libbpf=$(dpkg-deb -f "$(ls "$debs"/libbpf-dev_*_arm64.deb)" Version | upstream)
bpftool_libbpf=$(bpftool version | sed -n 's/^using libbpf v//p')
say "libbpf: BPF headers $host_libbpf (amd64), linked $arm64_libbpf (arm64), bpftool's v$bpftool_libbpf"
[ "$host_libbpf" = "$arm64_libbpf" ] || fail "libbpf-dev is $host_libbpf on amd64 but $arm64_libbpf on arm64"
case $arm64_libbpf in
"$bpftool_libbpf" | "$bpftool_libbpf".*) ;;
*) fail "bpftool uses libbpf v$bpftool_libbpf, the arm64 libbpf is $arm64_libbpf" ;;
esac
phase "sysroot"

# --- configure and build -----------------------------------------------------------
common_flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVANE_WERROR=ON
    -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON)
cmake -S "$src" -B "$build" --toolchain "$src/cmake/toolchain-$triplet.cmake" \
    -DTOLVANE_CROSS_SYSROOT="$sysroot" "${common_flags[@]}" > "$build/configure.log" 2>&1 ||
    { cat "$build/configure.log" >&2; fail "configure failed"; }
grep -qx 'set(CMAKE_SYSTEM_PROCESSOR "aarch64")' "$build"/CMakeFiles/*/CMakeSystem.cmake ||
    fail "CMake did not configure for aarch64"
grep -q "^set(CMAKE_CXX_COMPILER \".*/$triplet-g++\")" "$build"/CMakeFiles/*/CMakeCXXCompiler.cmake ||
    fail "CMake did not pick $triplet-g++"
cmake --build "$build" -j"$jobs" --verbose > "$build/build.log" 2>&1 ||
    { tail -n 60 "$build/build.log" >&2; fail "the arm64 build failed (log: $build/build.log)"; }
phase "arm64 configure and build"

# --- every ELF file of the build is AArch64 (BPF objects are BPF) ------------------
lib=$build/libs/cputolvane/libtolvane.so
load=$build/tools/tolvane-load
top=$build/tools/tolvane-top
for f in "$lib" "$lib.0" "$load" "$top"; do
    [ -e "$f" ] || fail "$f was not built"
done
mapfile -t bpf_objects < <(find "$build" -path "$sysroot" -prune -o -path "$native" -prune -o \
    -name '*.bpf.o' ! -name '*.tmp.bpf.o' -type f -print | sort)
[ ${#bpf_objects[@]} -gt 0 ] || fail "no BPF object was built"

elf=0
members=0
wrong=()
while IFS= read -r -d '' f; do
    magic=$(head -c 8 "$f" | od -An -c | tr -d ' \n')
    case $magic in
    177ELF*)
        machine=$(readelf -h "$f" | sed -n 's/^ *Machine: *//p')
        case $f in
        *.bpf.o) want="Linux BPF" ;;
        *) want=AArch64 ;;
        esac
        [ "$machine" = "$want" ] || wrong+=("$f: $machine")
        elf=$((elf + 1))
        ;;
    '!<arch>'*)
        while IFS= read -r machine; do
            [ "$machine" = AArch64 ] || wrong+=("$f (member): $machine")
            members=$((members + 1))
        done < <(readelf -h "$f" | sed -n 's/^ *Machine: *//p')
        ;;
    esac
done < <(find "$build" -path "$sysroot" -prune -o -path "$native" -prune -o -path "$debs" -prune -o \
    -type f -print0)
[ ${#wrong[@]} -eq 0 ] || { printf '  %s\n' "${wrong[@]}" >&2; fail "ELF files of the wrong machine"; }
if [ "$elf" -eq 0 ] || [ "$members" -eq 0 ]; then fail "found no ELF files or archive members to check"; fi
for f in "$lib.0" "$load" "$top" "${bpf_objects[@]}"; do
    echo "  $(realpath --relative-to="$build" "$f"): $(file -bL "$f" | cut -d, -f1-2)"
done
if grep -vq 'ARM aarch64' <<<"$(file -bL "$lib.0" "$load" "$top")"; then
    fail "file(1) does not call every binary ARM aarch64"
fi
say "$elf ELF files and $members archive members: AArch64, the ${#bpf_objects[@]} BPF object(s) BPF"

# --- the BPF compile targeted arm64 ----------------------------------------------------
mapfile -t bpf_compiles < <(grep -E -- '-target bpf .* -c .*\.bpf\.c -o .*\.tmp\.bpf\.o' "$build/build.log")
[ ${#bpf_compiles[@]} -eq ${#bpf_objects[@]} ] ||
    fail "${#bpf_compiles[@]} BPF compile(s) in the build log for ${#bpf_objects[@]} object(s)"
tracing=0
for cmd in "${bpf_compiles[@]}"; do
    grep -q -- ' -D__TARGET_ARCH_arm64 ' <<<"$cmd" || fail "a BPF compile without -D__TARGET_ARCH_arm64: $cmd"
    if grep -q -- '-D__TARGET_ARCH_x86' <<<"$cmd"; then fail "a BPF compile with -D__TARGET_ARCH_x86: $cmd"; fi
    # The same command, preprocessing only: what the source saw. Where it
    # includes libbpf's bpf_tracing.h, that must have selected arm64.
    source=$(sed -E 's/.* -c ([^ ]*\.bpf\.c) -o .*/\1/' <<<"$cmd")
    macros=$build/$(basename "$source" .c).macros
    cmd=$(sed -E 's/^\[[0-9]+\/[0-9]+\] //' <<<"$cmd")
    (eval "${cmd/% -o *.tmp.bpf.o/ -E -dM -o $macros}") || fail "preprocessing failed: $cmd"
    grep -q '^#define __TARGET_ARCH_arm64 1$' "$macros" || fail "$source was not compiled with __TARGET_ARCH_arm64"
    if grep -q '^#define __TARGET_ARCH_x86 ' "$macros"; then fail "$source saw __TARGET_ARCH_x86"; fi
    if grep -q '^#define __BPF_TRACING_H__' "$macros"; then
        grep -q '^#define bpf_target_arm64 ' "$macros" || fail "bpf_tracing.h does not select arm64 for $source"
        if grep -q '^#define bpf_target_x86 ' "$macros"; then fail "bpf_tracing.h selects x86 for $source"; fi
        echo "  ${source#"$src"/}: __TARGET_ARCH_arm64; bpf_tracing.h selects bpf_target_arm64"
        tracing=$((tracing + 1))
    else
        echo "  ${source#"$src"/}: __TARGET_ARCH_arm64; does not include bpf_tracing.h, on which alone the macro acts"
    fi
done
[ "$tracing" -gt 0 ] || fail "no BPF source includes bpf_tracing.h: the arm64 selection was not seen anywhere"
say "the ${#bpf_compiles[@]} BPF compile(s) ran with -D__TARGET_ARCH_arm64 and without _x86"

# The native objects, for comparison: the same BPF targets, configured
# without the toolchain file.
mapfile -t bpf_targets < <(cmake --build "$build" --target help |
    sed -n 's/^\([A-Za-z0-9_]*_generate\): phony$/\1/p' | sort -u)
[ ${#bpf_targets[@]} -gt 0 ] || fail "no BPF skeleton targets in the arm64 build"
cmake -S "$src" -B "$native" "${common_flags[@]}" > "$native.configure.log" 2>&1 ||
    { cat "$native.configure.log" >&2; fail "native configure failed"; }
cmake --build "$native" -j"$jobs" --target "${bpf_targets[@]}" --verbose > "$native.build.log" 2>&1 ||
    { cat "$native.build.log" >&2; fail "native BPF build failed"; }
native_compiles=$(grep -c -- '-target bpf .*-D__TARGET_ARCH_x86 ' "$native.build.log" || true)
[ "$native_compiles" -eq ${#bpf_compiles[@]} ] ||
    fail "$native_compiles native BPF compile(s) with -D__TARGET_ARCH_x86 for ${#bpf_compiles[@]} arm64 one(s)"
for o in "${bpf_objects[@]}"; do
    for f in "${o#"$build"/}" "$(dirname "${o#"$build"/}")/$(basename "$o" .bpf.o).skel.h"; do
        a=$build/$f n=$native/$f
        [ -f "$n" ] || fail "the native build has no $f"
        echo "  arm64  $(sha256sum < "$a" | cut -c1-64)  $(stat -c %s "$a") bytes  $f"
        echo "  native $(sha256sum < "$n" | cut -c1-64)  $(stat -c %s "$n") bytes  $f"
        if cmp -s "$a" "$n"; then
            say "$f: the arm64 and the native builds are identical"
        else
            say "$f: the arm64 and the native builds differ in $(cmp -l "$a" "$n" 2>/dev/null | wc -l) bytes"
        fi
    done
done
say "(__TARGET_ARCH selects only bpf_tracing.h's pt_regs accessors, PT_REGS_*; a program that uses none has the same bytes for both)"
phase "architecture checks"

# --- what the tools and the library link ------------------------------------------------
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
soname=$(readelf -d "$lib" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = libtolvane.so.0 ] || fail "libtolvane.so has the SONAME '$soname'"
for f in "$lib" "$load" "$top"; do
    has_line libbpf.so.1 "$(needed "$f")" || fail "$(basename "$f") does not need libbpf.so.1"
done
# tolvane-top has the library's core built in; neither tool loads the shared object.
for f in "$load" "$top"; do
    if has_line libtolvane.so.0 "$(needed "$f")"; then fail "$(basename "$f") needs libtolvane.so.0; it should not"; fi
done
for f in "$lib" "$load" "$top"; do
    interp=$(readelf -l "$f" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
    case $f in
    "$lib") ;;
    *) [ "$interp" = /lib/ld-linux-aarch64.so.1 ] || fail "$(basename "$f") asks for the interpreter '$interp'" ;;
    esac
    runpath=$(readelf -d "$f" | sed -n 's/.*(R\(UN\)\{0,1\}PATH).*\[\(.*\)\]/\2/p')
    case $runpath in *"$sysroot"*) fail "$(basename "$f") has a RUNPATH into the sysroot: $runpath" ;; esac
    for n in $(needed "$f"); do
        found=
        for d in "/usr/$triplet/lib" "$sysroot/usr/lib/$triplet" "$sysroot/lib/$triplet" "$build/libs/cputolvane"; do
            if [ -e "$d/$n" ]; then found=$d/$n; break; fi
        done
        [ -n "$found" ] || fail "$(basename "$f") needs $n, which neither the cross toolchain nor the sysroot has"
        machine=$(readelf -h "$(realpath "$found")" | sed -n 's/^ *Machine: *//p')
        [ "$machine" = AArch64 ] || fail "$n for $(basename "$f") is $machine"
    done
    echo "  $(basename "$f"): NEEDED $(needed "$f" | tr '\n' ' ')${runpath:+RUNPATH $runpath}"
done
say "SONAME libtolvane.so.0; tolvane-top and tolvane-load need libbpf.so.1, not libtolvane.so.0; all found for AArch64"

# --- optionally, run them under qemu-user -------------------------------------------------
qemu=
if [ "$qemu_mode" != 0 ]; then
    qemu=$(command -v qemu-aarch64 || command -v qemu-aarch64-static || true)
    if [ -z "$qemu" ]; then
        if check_install_is_additive qemu-user > /dev/null 2>&1 &&
            tolvane_install qemu-user > "$build/apt-qemu.log" 2>&1; then
            qemu=$(command -v qemu-aarch64 || true)
        elif [ "$qemu_mode" = 1 ]; then
            cat "$build/apt-qemu.log" >&2 2>/dev/null || true
            fail "TOLVANE_CROSS_QEMU=1 but qemu-user cannot be installed"
        fi
    fi
fi
if [ -n "$qemu" ]; then
    libpath=/usr/$triplet/lib:$sysroot/usr/lib/$triplet:$sysroot/lib/$triplet:$build/libs/cputolvane
    for t in "$top" "$load"; do
        out=$("$qemu" -L "/usr/$triplet" -E LD_LIBRARY_PATH="$libpath" "$t" --version 2>&1) ||
            fail "$(basename "$t") --version under $(basename "$qemu") failed: $out"
        [ "$out" = "$(basename "$t") $(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" ] ||
            fail "$(basename "$t") --version under qemu printed '$out'"
        say "under $(basename "$qemu"): $out"
    done
else
    say "qemu-user not available: the arm64 binaries were not run"
fi
phase "link checks"
say "took $(( $(date +%s) - start )) s"
