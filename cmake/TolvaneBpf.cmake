# SPDX-License-Identifier: BSD-3-Clause
# Building BPF C programs into objects and bpftool skeletons.
#
# tolvane_add_bpf_skeleton(<target> SOURCE <file.bpf.c> OUTPUT_DIR <dir>
#                          [INCLUDE_DIRECTORIES <dir>...] [DEPENDS <file>...]
#                          [LINK_LIBRARIES <lib>...])
#   compiles <file.bpf.c> with clang's BPF target against the project's own
#   kernel types (bpf/kernel_types.bpf.h, found through INCLUDE_DIRECTORIES)
#   and libbpf's headers, links it through bpftool (which drops the DWARF
#   that -g adds; the BTF that CO-RE needs stays) and generates its skeleton
#   <name>.skel.h in <dir>. bpftool names the skeleton after the object:
#   tolvane.bpf.c gives struct tolvane_bpf, tolvane_bpf__open() and so on.
#   <target> is an INTERFACE library that C++ code links to include the
#   skeleton: it builds the skeleton first, puts <dir> on the include path as
#   a SYSTEM directory (the skeleton embeds the object as one long string
#   literal, which -Wpedantic would reject) and links libbpf and
#   LINK_LIBRARIES.
#
# Nothing of the build machine's kernel goes into the object: the same
# sources, clang and libbpf headers give the same bytes on any kernel, and
# source paths are recorded relative to the source tree. Only where
# TOLVANE_BPF_VMLINUX_BTF names a kernel BTF file (empty by default) is a
# vmlinux.h dumped from it and used instead of the project's kernel types,
# for someone who needs a type those lack; the object then depends on that
# kernel.

find_program(TOLVANE_BPF_CLANG NAMES clang clang-14 REQUIRED)
find_program(TOLVANE_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin REQUIRED)

set(TOLVANE_BPF_VMLINUX_BTF "" CACHE FILEPATH
    "Kernel BTF to dump a vmlinux.h from for the BPF programs (empty: the project's own kernel types)")
if(TOLVANE_BPF_VMLINUX_BTF)
    set(TOLVANE_BPF_VMLINUX_DIR "${PROJECT_BINARY_DIR}/bpf-vmlinux")
    file(MAKE_DIRECTORY "${TOLVANE_BPF_VMLINUX_DIR}")
    add_custom_command(
        OUTPUT "${TOLVANE_BPF_VMLINUX_DIR}/vmlinux.h"
        COMMAND "${TOLVANE_BPFTOOL}" btf dump file "${TOLVANE_BPF_VMLINUX_BTF}" format c
                > "${TOLVANE_BPF_VMLINUX_DIR}/vmlinux.h.tmp"
        COMMAND ${CMAKE_COMMAND} -E rename "${TOLVANE_BPF_VMLINUX_DIR}/vmlinux.h.tmp"
                "${TOLVANE_BPF_VMLINUX_DIR}/vmlinux.h"
        COMMENT "Generating vmlinux.h from ${TOLVANE_BPF_VMLINUX_BTF}"
        VERBATIM)
    add_custom_target(tolvane_bpf_vmlinux DEPENDS "${TOLVANE_BPF_VMLINUX_DIR}/vmlinux.h")
    message(STATUS "tolvane BPF: vmlinux.h from ${TOLVANE_BPF_VMLINUX_BTF} (the object depends on that kernel)")
endif()

function(tolvane_add_bpf_skeleton target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "SOURCE;OUTPUT_DIR"
        "INCLUDE_DIRECTORIES;DEPENDS;LINK_LIBRARIES")
    if(NOT arg_SOURCE OR NOT arg_OUTPUT_DIR)
        message(FATAL_ERROR "tolvane_add_bpf_skeleton: SOURCE and OUTPUT_DIR are required")
    endif()
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "tolvane_add_bpf_skeleton: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
        set(arch x86)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
        set(arch arm64)
    else()
        message(FATAL_ERROR "tolvane BPF: no __TARGET_ARCH for ${CMAKE_SYSTEM_PROCESSOR}")
    endif()
    set(includes "")
    set(vmlinux_depends "")
    if(TOLVANE_BPF_VMLINUX_BTF)
        list(APPEND includes -DTOLVANE_BPF_VMLINUX_H -I "${TOLVANE_BPF_VMLINUX_DIR}")
        set(vmlinux_depends "${TOLVANE_BPF_VMLINUX_DIR}/vmlinux.h" tolvane_bpf_vmlinux)
    endif()
    foreach(dir IN LISTS arg_INCLUDE_DIRECTORIES)
        list(APPEND includes -I "${dir}")
    endforeach()

    cmake_path(ABSOLUTE_PATH arg_SOURCE OUTPUT_VARIABLE source)
    cmake_path(GET source FILENAME name)
    string(REGEX REPLACE "\\.bpf\\.c$" "" name "${name}")
    set(unlinked "${arg_OUTPUT_DIR}/${name}.tmp.bpf.o")
    set(object "${arg_OUTPUT_DIR}/${name}.bpf.o")
    set(skeleton "${arg_OUTPUT_DIR}/${name}.skel.h")
    file(MAKE_DIRECTORY "${arg_OUTPUT_DIR}")
    add_custom_command(
        OUTPUT "${unlinked}"
        COMMAND "${TOLVANE_BPF_CLANG}" -g -O2 -target bpf -mcpu=v3 -D__TARGET_ARCH_${arch} -Wall -Werror
                -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
                -fdebug-compilation-dir=.
                ${includes} -c "${source}" -o "${unlinked}"
        DEPENDS "${source}" ${arg_DEPENDS} ${vmlinux_depends}
        # From the source tree, so that clang finds the sources under the
        # relative names it records and keeps their lines in the line info
        # (the verifier quotes them).
        WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
        COMMENT "Compiling BPF object ${name}.bpf.c"
        VERBATIM)
    add_custom_command(
        OUTPUT "${object}"
        COMMAND "${TOLVANE_BPFTOOL}" gen object "${object}" "${unlinked}"
        DEPENDS "${unlinked}"
        COMMENT "Linking BPF object ${name}.bpf.o"
        VERBATIM)
    add_custom_command(
        OUTPUT "${skeleton}"
        COMMAND "${TOLVANE_BPFTOOL}" gen skeleton "${object}" > "${skeleton}.tmp"
        COMMAND ${CMAKE_COMMAND} -E rename "${skeleton}.tmp" "${skeleton}"
        DEPENDS "${object}"
        COMMENT "Generating BPF skeleton ${name}.skel.h"
        VERBATIM)
    add_custom_target(${target}_generate DEPENDS "${skeleton}")

    add_library(${target} INTERFACE)
    add_dependencies(${target} ${target}_generate)
    target_include_directories(${target} SYSTEM INTERFACE "${arg_OUTPUT_DIR}")
    target_link_libraries(${target} INTERFACE PkgConfig::LIBBPF ${arg_LINK_LIBRARIES})
endfunction()
