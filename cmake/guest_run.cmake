# One end-to-end guest run, as a ctest command (see add_guest_run_test in
# guest.cmake): cmake -DHOST=... -DGUEST=... -DEXPECTED=... -DRUN_DIR=...
#   [-DGUEST_ARGS=text] [-DEXIT=code] [-DGAME_FILES=folder]
#   [-DCD_COUNT=n -DCD_<i>_DIR=folder -DCD_<i>_LABEL=label ...]
#   [-DWATCHDOG=seconds] -P guest_run.cmake
#
# RUN_DIR is emptied first and left behind for a look after a failure:
# game/ (the guest and GAME_FILES), disc<i>/ (the discs, their files read-only
# as on a real disc), stdout.txt, stderr.txt and guest_output.txt.

foreach(var HOST GUEST EXPECTED RUN_DIR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "guest_run.cmake: ${var} is not set")
    endif()
endforeach()
if(NOT DEFINED EXIT)
    set(EXIT 0)
endif()
if(NOT DEFINED WATCHDOG)
    set(WATCHDOG 30)
endif()

file(REMOVE_RECURSE ${RUN_DIR})
file(MAKE_DIRECTORY ${RUN_DIR}/game)
if(GAME_FILES)
    file(COPY ${GAME_FILES}/ DESTINATION ${RUN_DIR}/game)
endif()
file(COPY ${GUEST} DESTINATION ${RUN_DIR}/game)
cmake_path(GET GUEST FILENAME exe)

set(command ${HOST} --run --headless --game ${RUN_DIR}/game --exe ${exe} --watchdog ${WATCHDOG})
if(NOT "${GUEST_ARGS}" STREQUAL "")
    list(APPEND command --args "${GUEST_ARGS}")
endif()
if(NOT DEFINED CD_COUNT)
    set(CD_COUNT 0)
endif()
foreach(i RANGE 1 ${CD_COUNT})
    if(i GREATER CD_COUNT)
        break()
    endif()
    set(disc ${RUN_DIR}/disc${i})
    file(MAKE_DIRECTORY ${disc})
    file(COPY ${CD_${i}_DIR}/ DESTINATION ${disc}
         FILE_PERMISSIONS OWNER_READ GROUP_READ WORLD_READ
         DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                               WORLD_READ WORLD_EXECUTE)
    list(APPEND command --cd ${disc} "${CD_${i}_LABEL}")
endforeach()

execute_process(
    COMMAND ${command}
    WORKING_DIRECTORY ${RUN_DIR}
    OUTPUT_FILE ${RUN_DIR}/stdout.txt
    ERROR_FILE ${RUN_DIR}/stderr.txt
    RESULT_VARIABLE status)
file(READ ${RUN_DIR}/stdout.txt out)
file(READ ${RUN_DIR}/stderr.txt err)

# The host's own lines come before "  entering 0x........" and its blank
# line, and after the guest as "entry returned" when the entry point returns
# instead of calling ExitProcess; everything between is the guest's.
string(REGEX MATCH "  entering 0x[0-9A-F]+\n\n" banner "${out}")
if(banner)
    string(FIND "${out}" "${banner}" at)
    string(LENGTH "${banner}" banner_length)
    math(EXPR at "${at} + ${banner_length}")
    string(SUBSTRING "${out}" ${at} -1 guest_out)
    string(REGEX REPLACE "\nentry returned eax=[0-9A-F]+\n$" "" guest_out "${guest_out}")
else()
    set(guest_out "")
endif()
file(WRITE ${RUN_DIR}/guest_output.txt "${guest_out}")
file(READ ${EXPECTED} want)

set(problems "")
if(NOT banner)
    string(APPEND problems "the host never entered the guest\n")
endif()
if(NOT "${status}" STREQUAL "${EXIT}")
    string(APPEND problems "exit status ${status}, expected ${EXIT}\n")
endif()
if(NOT "${guest_out}" STREQUAL "${want}")
    string(APPEND problems "the guest's output differs from ${EXPECTED}\n")
endif()
if(problems)
    # Plain message() keeps the texts as they are; FATAL_ERROR would reflow them.
    message(
        "--- expected output ---\n${want}"
        "--- guest output (${RUN_DIR}/guest_output.txt) ---\n${guest_out}"
        "--- host standard output ---\n${out}"
        "--- host standard error ---\n${err}"
        "---")
    message(FATAL_ERROR "${problems}")
endif()
