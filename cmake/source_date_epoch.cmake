# The one time that goes into what ships, in seconds since 1970 (UTC): SOURCE_DATE_EPOCH
# when it is set, else the time of the commit the sources are. A tree made by
# `git archive` has no history, but git writes the commit time into
# packaging/source-date-epoch as it archives (export-subst in .gitattributes); in a git
# checkout that file still holds its placeholder and git itself is asked.
#
# Included by the top-level CMakeLists.txt, and run as a script by
# scripts/source-date-epoch and the tests (cmake [-DHQ_SOURCE_DIR=DIR] -P this file),
# which prints the time: one reading for configure, the packages and the tests, in CMake
# alone, so that configure needs no shell on Windows.

# hq_source_date_epoch(OUT SOURCE_DIR): sets OUT to the time for the sources in SOURCE_DIR.
function(hq_source_date_epoch out source_dir)
    if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
        set(epoch "$ENV{SOURCE_DATE_EPOCH}")
        if(NOT epoch MATCHES "^[0-9]+$")
            message(FATAL_ERROR "SOURCE_DATE_EPOCH is not a number of seconds: ${epoch}")
        endif()
        set(${out} ${epoch} PARENT_SCOPE)
        return()
    endif()

    set(archived_file "${source_dir}/packaging/source-date-epoch")
    if(EXISTS "${archived_file}")
        file(READ "${archived_file}" archived)
        string(STRIP "${archived}" archived)
        if(archived MATCHES "^[0-9]+$")
            set(${out} ${archived} PARENT_SCOPE)
            return()
        endif()
    endif()

    hq_commit_time(epoch "${source_dir}")
    if(epoch STREQUAL "")
        message(FATAL_ERROR "${source_dir} is neither a git checkout nor a tree made by git archive;"
                            " set SOURCE_DATE_EPOCH to the commit's time")
    endif()
    set(${out} ${epoch} PARENT_SCOPE)
endfunction()

# hq_commit_time(OUT SOURCE_DIR): the time of the checked-out commit when SOURCE_DIR is
# the top of a git checkout (not a folder inside another one's tree), else "".
function(hq_commit_time out source_dir)
    set(${out} "" PARENT_SCOPE)
    find_package(Git QUIET)
    if(NOT Git_FOUND)
        return()
    endif()
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${source_dir}" rev-parse --show-toplevel
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0)
        return()
    endif()
    # Both spelled as CMake spells real paths, so that a link or 8.3 name compares equal.
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${source_dir}" source_dir)
    if(NOT top STREQUAL source_dir)
        return()
    endif()
    execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${source_dir}" log -1 --format=%ct
                    OUTPUT_VARIABLE time OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE status ERROR_QUIET)
    if(status EQUAL 0 AND time MATCHES "^[0-9]+$")
        set(${out} ${time} PARENT_SCOPE)
    endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    if(NOT DEFINED HQ_SOURCE_DIR)
        get_filename_component(HQ_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}" DIRECTORY)
    endif()
    hq_source_date_epoch(epoch "${HQ_SOURCE_DIR}")
    # message() writes to stderr: the time goes to stdout, alone on its line.
    execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${epoch}")
endif()
