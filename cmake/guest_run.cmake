# One end-to-end guest run, as a ctest command (see add_guest_run_test in
# guest.cmake): cmake -DHOST=... -DGUEST=... -DEXPECTED=... -DRUN_DIR=...
#   [-DGUEST_ARGS=text] [-DEXIT=code] [-DGAME_FILES=folder]
#   [-DCD_COUNT=n -DCD_<i>_DIR=folder -DCD_<i>_LABEL=label ...]
#   [-DOUTSIDE_FILES=folder] [-DGAME_LINKS=name>target|...] [-DREAD_ONLY=name|...]
#   [-DPRLIMIT=program -DADDRESS_LIMIT_MIB=n] [-DWATCHDOG=seconds] -P guest_run.cmake
#
# RUN_DIR is emptied first and left behind for a look after a failure:
# game/ (the guest and GAME_FILES), disc<i>/ (the discs, their files read-only
# as on a real disc), outside/ (OUTSIDE_FILES, beside the game folder and on
# no drive), stdout.txt, stderr.txt and guest_output.txt. Whatever the guest
# does, outside/ and the discs must hold what they were given, byte for byte.

foreach(var HOST GUEST EXPECTED RUN_DIR)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "guest_run.cmake: ${var} is not set")
    endif()
endforeach()
if(NOT DEFINED EXIT)
    set(EXIT 0)
endif()
if(NOT DEFINED WATCHDOG)
    # Generous, as the tests' own deadline: only a hang reaches it on a loaded machine.
    set(WATCHDOG 240)
endif()

file(REMOVE_RECURSE ${RUN_DIR})
file(MAKE_DIRECTORY ${RUN_DIR}/game)
if(GAME_FILES)
    file(COPY ${GAME_FILES}/ DESTINATION ${RUN_DIR}/game)
endif()
file(COPY ${GUEST} DESTINATION ${RUN_DIR}/game)
cmake_path(GET GUEST FILENAME exe)
set(outside ${RUN_DIR}/outside)
if(OUTSIDE_FILES)
    file(MAKE_DIRECTORY ${outside})
    file(COPY ${OUTSIDE_FILES}/ DESTINATION ${outside})
    string(REPLACE "@OUTSIDE@" "${outside}" GUEST_ARGS "${GUEST_ARGS}")
endif()
if(GAME_LINKS)
    string(REPLACE "|" ";" links "${GAME_LINKS}")
    foreach(link ${links})
        string(FIND "${link}" ">" at)
        string(SUBSTRING "${link}" 0 ${at} name)
        math(EXPR at "${at} + 1")
        string(SUBSTRING "${link}" ${at} -1 target)
        string(REPLACE "@OUTSIDE@" "${outside}" target "${target}")
        file(CREATE_LINK ${target} ${RUN_DIR}/game/${name} SYMBOLIC)
    endforeach()
endif()
if(READ_ONLY)
    string(REPLACE "|" ";" read_only "${READ_ONLY}")
    foreach(name ${read_only})
        file(CHMOD ${RUN_DIR}/game/${name} PERMISSIONS OWNER_READ GROUP_READ WORLD_READ)
    endforeach()
endif()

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

if(ADDRESS_LIMIT_MIB)
    math(EXPR address_limit "${ADDRESS_LIMIT_MIB} * 1048576")
    list(PREPEND command ${PRLIMIT} --as=${address_limit} --)
endif()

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
# A folder the guest must not have changed: the same names, the same bytes.
function(check_unchanged given kept)
    file(GLOB_RECURSE want_names LIST_DIRECTORIES true RELATIVE ${given} ${given}/*)
    file(GLOB_RECURSE have_names LIST_DIRECTORIES true RELATIVE ${kept} ${kept}/*)
    list(SORT want_names)
    list(SORT have_names)
    if(NOT "${want_names}" STREQUAL "${have_names}")
        string(APPEND problems "${kept} holds [${have_names}], not [${want_names}]\n")
    else()
        foreach(name ${want_names})
            if(IS_DIRECTORY ${given}/${name})
                continue()
            endif()
            file(SHA256 ${given}/${name} want_hash)
            file(SHA256 ${kept}/${name} have_hash)
            if(NOT want_hash STREQUAL have_hash)
                string(APPEND problems "${kept}/${name} was changed\n")
            endif()
        endforeach()
    endif()
    set(problems "${problems}" PARENT_SCOPE)
endfunction()
if(OUTSIDE_FILES)
    check_unchanged(${OUTSIDE_FILES} ${outside})
endif()
foreach(i RANGE 1 ${CD_COUNT})
    if(i GREATER CD_COUNT)
        break()
    endif()
    check_unchanged(${CD_${i}_DIR} ${RUN_DIR}/disc${i})
endforeach()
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
