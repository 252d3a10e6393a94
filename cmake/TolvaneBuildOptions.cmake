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
