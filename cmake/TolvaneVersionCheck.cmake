# SPDX-License-Identifier: BSD-3-Clause
# The version macros of the public header must be the project's version: a
# release that bumps one and not the other fails to configure.
function(tolvane_check_header_version header)
    file(READ "${header}" text)
    foreach(part MAJOR MINOR PATCH)
        if(NOT text MATCHES "#define TOLVANE_VERSION_${part} ([0-9]+)")
            message(FATAL_ERROR "${header}: no TOLVANE_VERSION_${part}")
        endif()
        if(NOT CMAKE_MATCH_1 EQUAL PROJECT_VERSION_${part})
            message(FATAL_ERROR "${header}: TOLVANE_VERSION_${part} is ${CMAKE_MATCH_1}, "
                "project(VERSION) says ${PROJECT_VERSION_${part}}")
        endif()
    endforeach()
    if(NOT text MATCHES "#define TOLVANE_VERSION_STRING \"([^\"]*)\"")
        message(FATAL_ERROR "${header}: no TOLVANE_VERSION_STRING")
    endif()
    if(NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
        message(FATAL_ERROR "${header}: TOLVANE_VERSION_STRING is \"${CMAKE_MATCH_1}\", "
            "project(VERSION) says \"${PROJECT_VERSION}\"")
    endif()
endfunction()
