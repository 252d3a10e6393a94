# SPDX-License-Identifier: BSD-3-Clause
# Building BPF C programs into objects and bpftool skeletons.
#
# tolvane_add_vmlinux_header(<target> BTF <file> OUTPUT_DIR <dir>)
#   generates <dir>/vmlinux.h from the kernel BTF <file> (normally the build
#   machine's /sys/kernel/btf/vmlinux) and makes <target> build it.
#
# tolvane_add_bpf_skeleton(<target> SOURCE <file.bpf.c> OUTPUT_DIR <dir>
#                          VMLINUX <vmlinux target>
#                          [INCLUDE_DIRECTORIES <dir>...] [DEPENDS <file>...]
#                          [LINK_LIBRARIES <lib>...])
#   compiles <file.bpf.c> with clang's BPF target against vmlinux.h and the
#   given include directories, links it through bpftool (which drops the DWARF
#   that -g adds; the BTF that CO-RE needs stays) and generates its skeleton
#   <name>.skel.h in <dir>. bpftool names the skeleton after the object:
#   tolvane.bpf.c gives struct tolvane_bpf, tolvane_bpf__open() and so on.
#   <target> is an INTERFACE library that C++ code links to include the
#   skeleton: it builds the skeleton first, puts <dir> on the include path as
#   a SYSTEM directory (the skeleton embeds the object as one long string
#   literal, which -Wpedantic would reject) and links libbpf and
#   LINK_LIBRARIES.

find_program(TOLVANE_BPF_CLANG NAMES clang clang-14 REQUIRED)
find_program(TOLVANE_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin REQUIRED)

function(tolvane_add_vmlinux_header target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "BTF;OUTPUT_DIR" "")
    if(NOT arg_BTF OR NOT arg_OUTPUT_DIR)
        message(FATAL_ERROR "tolvane_add_vmlinux_header: BTF and OUTPUT_DIR are required")
    endif()
    set(header "${arg_OUTPUT_DIR}/vmlinux.h")
    file(MAKE_DIRECTORY "${arg_OUTPUT_DIR}")
    add_custom_command(
        OUTPUT "${header}"
        COMMAND "${TOLVANE_BPFTOOL}" btf dump file "${arg_BTF}" format c > "${header}.tmp"
        COMMAND ${CMAKE_COMMAND} -E rename "${header}.tmp" "${header}"
        COMMENT "Generating vmlinux.h from ${arg_BTF}"
        VERBATIM)
    add_custom_target(${target} DEPENDS "${header}")
    set_target_properties(${target} PROPERTIES TOLVANE_VMLINUX_DIR "${arg_OUTPUT_DIR}")
endfunction()

function(tolvane_add_bpf_skeleton target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "SOURCE;OUTPUT_DIR;VMLINUX"
        "INCLUDE_DIRECTORIES;DEPENDS;LINK_LIBRARIES")
    if(NOT arg_SOURCE OR NOT arg_OUTPUT_DIR OR NOT arg_VMLINUX)
        message(FATAL_ERROR "tolvane_add_bpf_skeleton: SOURCE, OUTPUT_DIR and VMLINUX are required")
    endif()
    if(arg_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "tolvane_add_bpf_skeleton: unknown arguments ${arg_UNPARSED_ARGUMENTS}")
    endif()
    get_target_property(vmlinux_dir ${arg_VMLINUX} TOLVANE_VMLINUX_DIR)
    if(NOT vmlinux_dir)
        message(FATAL_ERROR "tolvane_add_bpf_skeleton: ${arg_VMLINUX} is not a vmlinux.h target")
    endif()

    if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
        set(arch x86)
    elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
        set(arch arm64)
    else()
        message(FATAL_ERROR "tolvane BPF: no __TARGET_ARCH for ${CMAKE_SYSTEM_PROCESSOR}")
    endif()
    # asm/types.h, needed by linux/types.h, lives under the multiarch directory.
    execute_process(COMMAND ${CMAKE_C_COMPILER} -print-multiarch
                    OUTPUT_VARIABLE multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    set(includes -I "${vmlinux_dir}")
    foreach(dir IN LISTS arg_INCLUDE_DIRECTORIES)
        list(APPEND includes -I "${dir}")
    endforeach()
    if(multiarch AND EXISTS "/usr/include/${multiarch}")
        list(APPEND includes -idirafter "/usr/include/${multiarch}")
    endif()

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
                ${includes} -c "${source}" -o "${unlinked}"
        DEPENDS "${source}" ${arg_DEPENDS} "${vmlinux_dir}/vmlinux.h" ${arg_VMLINUX}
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
