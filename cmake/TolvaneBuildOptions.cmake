# SPDX-License-Identifier: BSD-3-Clause
# tolvane_build_options: the language level and the warnings of every target
# the project compiles, as one interface target instead of directory-wide
# flags. Imported targets and consumers of the installed package never see
# these flags.
add_library(tolvane_build_options INTERFACE)
target_compile_features(tolvane_build_options INTERFACE cxx_std_23)
target_compile_options(tolvane_build_options INTERFACE
    -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wno-missing-field-initializers
    $<$<BOOL:${TOLVANE_WERROR}>:-Werror>)

# Hardening of what the project compiles, the tools run as root among them:
# position-independent executables, -fstack-protector-strong, full RELRO with
# BIND_NOW, and _FORTIFY_SOURCE=2 where the build optimises (glibc's checks
# need it, and warn without). A distribution build that passes its own
# hardening flags (dpkg-buildflags) turns this off and keeps its own choice.
option(TOLVANE_HARDENING "Build with PIE, stack protector, _FORTIFY_SOURCE, RELRO and BIND_NOW" ON)
if(TOLVANE_HARDENING)
    include(CheckPIESupported)
    check_pie_supported()
    set(CMAKE_POSITION_INDEPENDENT_CODE ON)
    target_compile_options(tolvane_build_options INTERFACE
        -fstack-protector-strong
        $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
    target_link_options(tolvane_build_options INTERFACE -Wl,-z,relro -Wl,-z,now)
endif()

# tolvane_link_build_options(<dir>) links tolvane_build_options into every
# compiled target defined in <dir> and below, so that the directories of the
# tree need not each name it.
function(tolvane_link_build_options dir)
    get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
        get_target_property(type ${target} TYPE)
        if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
            target_link_libraries(${target} PRIVATE tolvane_build_options)
        endif()
    endforeach()
    get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
    foreach(subdir IN LISTS subdirs)
        tolvane_link_build_options("${subdir}")
    endforeach()
endfunction()
