# SPDX-License-Identifier: BSD-3-Clause
# Cross-building libtolvane for arm64 (aarch64) on a Debian amd64 machine:
#   cmake -S . -B build-cross-arm64 \
#         --toolchain cmake/toolchain-aarch64-linux-gnu.cmake \
#         -DTOLVANE_CROSS_SYSROOT=/path/to/sysroot \
#         -DTOLVANE_BUILD_TESTS=OFF -DTOLVANE_BUILD_BENCH=OFF
# scripts/ci-cross-arm64.sh makes the sysroot and runs exactly that.
#
# The compilers are Debian's cross toolchain (g++-aarch64-linux-gnu). It
# brings its own C library, libstdc++ and kernel UAPI headers, under
# /usr/aarch64-linux-gnu, and finds them relative to its own installation,
# --sysroot or not.
#
# TOLVANE_CROSS_SYSROOT (a cache variable, or the environment variable of
# that name) is a directory with the arm64 files of what the project links
# beyond those: libbpf, libelf, zlib and libfmt, as the Debian arm64 -dev and
# library packages lay them out (usr/include, usr/lib/aarch64-linux-gnu),
# unpacked there with dpkg-deb -x. It becomes CMAKE_SYSROOT, so the compiler
# and the linker search it instead of the build machine's /usr/include and
# /usr/lib (Debian's cross gcc otherwise falls back to the build machine's
# /usr/include), and pkg-config and find_package look only there.
#
# Programs (clang for the BPF target, bpftool, pkg-config) are the build
# machine's own: they run here. The BPF object does not depend on the build
# machine's architecture; only -D__TARGET_ARCH_arm64, which
# cmake/TolvaneBpf.cmake derives from CMAKE_SYSTEM_PROCESSOR, does.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT TOLVANE_CROSS_SYSROOT AND DEFINED ENV{TOLVANE_CROSS_SYSROOT})
    set(TOLVANE_CROSS_SYSROOT "$ENV{TOLVANE_CROSS_SYSROOT}")
endif()
if(NOT TOLVANE_CROSS_SYSROOT)
    message(FATAL_ERROR
        "toolchain-aarch64-linux-gnu: set TOLVANE_CROSS_SYSROOT to a directory with the arm64 "
        "libbpf, libelf, zlib and libfmt files unpacked from Debian's arm64 packages "
        "(scripts/ci-cross-arm64.sh makes one)")
endif()
if(NOT IS_DIRECTORY "${TOLVANE_CROSS_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
    message(FATAL_ERROR "toolchain-aarch64-linux-gnu: ${TOLVANE_CROSS_SYSROOT} has no "
        "usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
endif()
# The toolchain file is read again for every try_compile; pass the sysroot on.
set(TOLVANE_CROSS_SYSROOT "${TOLVANE_CROSS_SYSROOT}" CACHE PATH
    "arm64 files of libbpf, libelf, zlib and libfmt (Debian layout)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOLVANE_CROSS_SYSROOT)

set(CMAKE_SYSROOT "${TOLVANE_CROSS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH "${TOLVANE_CROSS_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config (the build machine's) reads only the sysroot's .pc files, and
# prefixes the -I and -L paths they give with the sysroot.
set(ENV{PKG_CONFIG_LIBDIR}
    "${TOLVANE_CROSS_SYSROOT}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:${TOLVANE_CROSS_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${TOLVANE_CROSS_SYSROOT}")
unset(ENV{PKG_CONFIG_PATH})
