# Microsoft's domain suffixes, from the section of resources/never_block.txt between the
# comment lines "# [microsoft]" and "# [end microsoft]", written into a C++ header, so
# that the never-list stays their one source. Configure runs again whenever the file
# changes.

# hq_microsoft_suffixes(NEVER_LIST HEADER): writes HEADER from NEVER_LIST, or stops the
# configure when the section is missing, empty or holds anything but lower-case suffixes.
function(hq_microsoft_suffixes never_list header)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${never_list}")
    file(STRINGS "${never_list}" lines ENCODING UTF-8)
    set(state before)
    set(entries "")
    foreach(line IN LISTS lines)
        if(line MATCHES "^# \\[microsoft\\]")
            if(NOT state STREQUAL before)
                message(FATAL_ERROR "${never_list}: a second \"# [microsoft]\" line")
            endif()
            set(state inside)
            continue()
        elseif(line MATCHES "^# \\[end microsoft\\]")
            if(NOT state STREQUAL inside)
                message(FATAL_ERROR "${never_list}: \"# [end microsoft]\" without \"# [microsoft]\" ahead of it")
            endif()
            set(state after)
            continue()
        endif()
        if(NOT state STREQUAL inside)
            continue()
        endif()
        string(REGEX REPLACE "#.*" "" entry "${line}")
        string(STRIP "${entry}" entry)
        if(entry STREQUAL "")
            continue()
        endif()
        if(NOT entry MATCHES "^[a-z0-9-]+(\\.[a-z0-9-]+)+$")
            message(FATAL_ERROR "${never_list}: \"${entry}\" in the Microsoft section is not a lower-case domain suffix")
        endif()
        string(APPEND entries "    \"${entry}\",\n")
    endforeach()
    if(NOT state STREQUAL after OR entries STREQUAL "")
        message(FATAL_ERROR "${never_list}: no suffixes between \"# [microsoft]\" and \"# [end microsoft]\"")
    endif()
    set(text "// Made by cmake/microsoft_suffixes.cmake from resources/never_block.txt: edit that file.
#pragma once

#include <string_view>

namespace hosts {

// The suffixes of Microsoft's domains. Each covers the domain itself and every name below it.
inline constexpr std::string_view MICROSOFT_SUFFIXES[] = {
${entries}};

} // namespace hosts
")
    file(CONFIGURE OUTPUT "${header}" CONTENT "${text}" @ONLY)
endfunction()
