# Run at every build: writes the revision the sources are at into OUTPUT, touching the
# file only when the revision changed, so that an unchanged tree rebuilds nothing. A
# tree outside git (an unpacked source archive, even one unpacked inside another
# repository) says "unknown".
execute_process(
    COMMAND git -C "${SOURCE_DIR}" rev-parse --show-toplevel
    OUTPUT_VARIABLE top
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET
    RESULT_VARIABLE failed)
if(NOT failed)
    file(REAL_PATH "${SOURCE_DIR}" source)
    file(REAL_PATH "${top}" top)
    if(NOT top STREQUAL source)
        set(failed 1)
    endif()
endif()
if(NOT failed)
    execute_process(
        COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
        OUTPUT_VARIABLE revision
        OUTPUT_STRIP_TRAILING_WHITESPACE
        ERROR_QUIET
        RESULT_VARIABLE failed)
endif()
if(failed OR revision STREQUAL "")
    set(revision "unknown")
else()
    # Changes not yet committed: the binary is not quite that revision.
    execute_process(
        COMMAND git -C "${SOURCE_DIR}" diff-index --quiet HEAD --
        RESULT_VARIABLE dirty
        ERROR_QUIET)
    if(dirty)
        string(APPEND revision "-dirty")
    endif()
endif()
file(WRITE "${OUTPUT}.new" "#pragma once\n#define MURLA_REVISION \"${revision}\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} -E copy_if_different "${OUTPUT}.new" "${OUTPUT}")
file(REMOVE "${OUTPUT}.new")
