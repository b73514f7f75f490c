# Guest programs: our own 32-bit Win32 test programs, built with Debian's MinGW
# i686 cross tools but linked without any C runtime, so that each one imports
# only the DLLs it names and runs on nothing but the shims.
#
#   add_guest_program(<name>
#       SOURCES <file.c|file.S|file.asm>...
#       [IMPORTS <dll>...]            e.g. kernel32 user32, no suffix; kernel32 is
#                                     always there for the support library
#       [DEF <file.def>]              exports of a DLL (undecorated, see below)
#       [DLL]                         build <name>.dll instead of <name>.exe
#       [GUI]                         subsystem windows instead of console
#       [ENTRY <symbol>]              own entry point, e.g. _start for asm
#       [RESOURCES <file.rc>...]
#       [COMPILE_OPTIONS <flag>...]
#       [LINK_OPTIONS <flag>...])
#
# Output: ${CMAKE_BINARY_DIR}/guests/<name>.exe, or <name>.dll with its import
# library lib<name>.a beside it, built by the target guest_<name>, which holds
# the path in its property QZ_GUEST_FILE. Tests find it through
# guest_program_file() or target_use_guests() at the end of this file.
#
# An .exe starts at the support library's guest_entry, which calls
# guest_main(), and sits at 0x400000 without relocations, like the game's own
# executable. A .dll starts at DllMain (the support library has a default),
# carries relocations, and with a DEF exports stdcall functions under their
# undecorated names (the .def lists "Name@8"), as Win32 DLLs do.
#
# An IMPORTS entry resolves to, in this order: a guest DLL built earlier by
# this function, MinGW's import library lib<dll>.a, or an import library that
# dlltool makes from guests/imports/<dll>.def.

# QZ_GUESTS_FROM: the guests folder of another build of the same sources
# (scripts/test --sanitize gives it build/guests). Guests are never
# instrumented, so a second build uses those files as they are and builds
# none itself; the other build's target qz_guests makes them all.
set(QZ_GUESTS_FROM "" CACHE PATH "Use the guest programs of another build's guests folder")
if(QZ_GUESTS_FROM)
    set(QZ_GUEST_OUTPUT_DIR ${QZ_GUESTS_FROM})
else()
    set(QZ_GUEST_OUTPUT_DIR ${CMAKE_BINARY_DIR}/guests)
endif()
set(QZ_GUEST_SUPPORT_DIR ${PROJECT_SOURCE_DIR}/guests/support)
set(QZ_GUEST_IMPORTS_DIR ${PROJECT_SOURCE_DIR}/guests/imports)
set(QZ_GUEST_SUPPORT_SOURCES entry.c dll_entry.c string.c format.c output.c check.c
                              input_log.c)

set(QZ_GUEST_CFLAGS
    -O2 -march=pentium -ffreestanding -fno-stack-protector -fno-exceptions
    -fno-asynchronous-unwind-tables -fno-ident -Wall -Wextra
    -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/= -I${QZ_GUEST_SUPPORT_DIR})
# The support library's own loops must not turn back into calls to memset.
set(QZ_GUEST_SUPPORT_CFLAGS -fno-tree-loop-distribute-patterns)

macro(_qz_guest_tools_missing what)
    message(FATAL_ERROR
        "The guest toolchain is incomplete: ${what} was not found. "
        "Run scripts/setup to install it, or configure with -DQZ_GUESTS=OFF "
        "to skip the guest programs and their tests.")
endmacro()

if(QZ_GUESTS)
    foreach(tool CC:i686-w64-mingw32-gcc AR:i686-w64-mingw32-ar
                 OBJCOPY:i686-w64-mingw32-objcopy DLLTOOL:i686-w64-mingw32-dlltool
                 WINDRES:i686-w64-mingw32-windres NASM:nasm)
        string(REPLACE ":" ";" tool ${tool})
        list(GET tool 0 var)
        list(GET tool 1 program)
        find_program(QZ_GUEST_${var} ${program})
        if(NOT QZ_GUEST_${var})
            _qz_guest_tools_missing(${program})
        endif()
    endforeach()

    execute_process(COMMAND ${QZ_GUEST_CC} -print-libgcc-file-name
                    OUTPUT_VARIABLE QZ_GUEST_LIBGCC OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${QZ_GUEST_CC} -print-file-name=libkernel32.a
                    OUTPUT_VARIABLE kernel32_lib OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT EXISTS "${QZ_GUEST_LIBGCC}")
        _qz_guest_tools_missing("libgcc of ${QZ_GUEST_CC}")
    endif()
    if(NOT IS_ABSOLUTE "${kernel32_lib}" OR NOT EXISTS "${kernel32_lib}")
        _qz_guest_tools_missing("libkernel32.a (package mingw-w64-i686-dev)")
    endif()
    cmake_path(GET kernel32_lib PARENT_PATH QZ_GUEST_MINGW_LIB_DIR)
    cmake_path(NORMAL_PATH QZ_GUEST_MINGW_LIB_DIR)
    message(STATUS "Guest toolchain: ${QZ_GUEST_CC}, import libraries in ${QZ_GUEST_MINGW_LIB_DIR}")
endif()

# Compiles one guest source into an object; appends the object to <objects_var>.
# Extra arguments are compiler flags for C and .S sources.
function(_qz_guest_compile objects_var obj_dir source)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
               NORMALIZE OUTPUT_VARIABLE src)
    cmake_path(GET src FILENAME base)
    cmake_path(GET src EXTENSION LAST_ONLY ext)
    set(obj ${obj_dir}/${base}.o)
    if(ext STREQUAL ".c" OR ext STREQUAL ".S")
        add_custom_command(
            OUTPUT ${obj}
            COMMAND ${QZ_GUEST_CC} ${QZ_GUEST_CFLAGS} ${ARGN} -MD -MF ${obj}.d -c ${src} -o ${obj}
            DEPENDS ${src}
            DEPFILE ${obj}.d
            COMMENT "Guest C ${base}"
            COMMAND_EXPAND_LISTS VERBATIM)
    elseif(ext STREQUAL ".asm")
        add_custom_command(
            OUTPUT ${obj}
            COMMAND ${QZ_GUEST_NASM} -f win32 -I${QZ_GUEST_SUPPORT_DIR}/ -MD ${obj}.d
                    ${src} -o ${obj}
            DEPENDS ${src}
            DEPFILE ${obj}.d
            COMMENT "Guest asm ${base}"
            VERBATIM)
    elseif(ext STREQUAL ".rc")
        cmake_path(GET src PARENT_PATH rc_dir)
        add_custom_command(
            OUTPUT ${obj}
            COMMAND ${QZ_GUEST_WINDRES} --target=pe-i386 -I${rc_dir} -I${QZ_GUEST_SUPPORT_DIR}
                    ${src} -O coff -o ${obj}
            DEPENDS ${src}
            WORKING_DIRECTORY ${rc_dir}
            COMMENT "Guest resources ${base}"
            VERBATIM)
    else()
        message(FATAL_ERROR "Guest source ${source}: only .c, .S, .asm and .rc are known")
    endif()
    set(${objects_var} ${${objects_var}} ${obj} PARENT_SCOPE)
endfunction()

# Adds the command that makes import library <lib> from <def> for <dll_file>;
# --kill-at: the symbols keep their @N, the imported names lose it.
function(_qz_guest_dlltool lib def dll_file)
    set(name_option)
    file(STRINGS ${def} library_line REGEX "^[ \t]*LIBRARY")
    if(NOT library_line)
        set(name_option -D ${dll_file})
    endif()
    add_custom_command(
        OUTPUT ${lib}
        COMMAND ${QZ_GUEST_DLLTOOL} --kill-at ${name_option} -d ${def} -l ${lib}
        DEPENDS ${def}
        COMMENT "Guest import library ${dll_file}"
        VERBATIM)
endfunction()

# The support library (entry point, string helpers, formatter, CHECK) and
# libgcc, made once on the first guest's demand.
function(_qz_guest_support_library)
    if(TARGET guest_support)
        return()
    endif()
    set(obj_dir ${QZ_GUEST_OUTPUT_DIR}/obj/support)
    file(MAKE_DIRECTORY ${obj_dir})
    set(objects)
    foreach(src ${QZ_GUEST_SUPPORT_SOURCES})
        _qz_guest_compile(objects ${obj_dir} ${QZ_GUEST_SUPPORT_DIR}/${src}
                          ${QZ_GUEST_SUPPORT_CFLAGS})
    endforeach()
    set(lib ${QZ_GUEST_OUTPUT_DIR}/libguest_support.a)
    add_custom_command(
        OUTPUT ${lib}
        COMMAND ${CMAKE_COMMAND} -E rm -f ${lib}
        COMMAND ${QZ_GUEST_AR} rcs ${lib} ${objects}
        DEPENDS ${objects}
        COMMENT "Guest support library"
        VERBATIM)
    # libgcc serves 64-bit division. Its unwind tables serve nothing here and
    # would leave a truncated ".eh_fram" section in the images.
    set(libgcc ${QZ_GUEST_OUTPUT_DIR}/libgcc.a)
    add_custom_command(
        OUTPUT ${libgcc}
        COMMAND ${QZ_GUEST_OBJCOPY} --remove-section=.eh_frame ${QZ_GUEST_LIBGCC} ${libgcc}
        DEPENDS ${QZ_GUEST_LIBGCC}
        COMMENT "Guest libgcc"
        VERBATIM)
    add_custom_target(guest_support DEPENDS ${lib} ${libgcc})
    set_target_properties(guest_support PROPERTIES QZ_GUEST_FILE ${lib} QZ_GUEST_LIBGCC ${libgcc})
endfunction()

# Finds the import library for one IMPORTS entry, and the target that makes it.
function(_qz_guest_import_library out_lib out_target dll)
    set(${out_target} "" PARENT_SCOPE)
    if(TARGET guest_${dll})
        get_target_property(implib guest_${dll} QZ_GUEST_IMPLIB)
        if(NOT implib)
            message(FATAL_ERROR "Guest import '${dll}': guest_${dll} is not a DLL")
        endif()
        set(${out_lib} ${implib} PARENT_SCOPE)
        set(${out_target} guest_${dll} PARENT_SCOPE)
        return()
    endif()
    string(TOLOWER ${dll} lower)
    if(EXISTS ${QZ_GUEST_MINGW_LIB_DIR}/lib${lower}.a)
        # The linker orders import descriptors by the archives' paths: keep
        # every import library in the build folder, so a guest's import table
        # does not depend on where the build folder lies.
        set(lib ${QZ_GUEST_OUTPUT_DIR}/imports/lib${lower}.a)
        configure_file(${QZ_GUEST_MINGW_LIB_DIR}/lib${lower}.a ${lib} COPYONLY)
        set(${out_lib} ${lib} PARENT_SCOPE)
        return()
    endif()
    set(def ${QZ_GUEST_IMPORTS_DIR}/${lower}.def)
    if(NOT EXISTS ${def})
        message(FATAL_ERROR
            "Guest import '${dll}': no guest DLL of that name, no lib${lower}.a in "
            "${QZ_GUEST_MINGW_LIB_DIR} and no ${def} to make one from")
    endif()
    set(lib ${QZ_GUEST_OUTPUT_DIR}/imports/lib${lower}.a)
    if(NOT TARGET guest_import_${lower})
        file(MAKE_DIRECTORY ${QZ_GUEST_OUTPUT_DIR}/imports)
        _qz_guest_dlltool(${lib} ${def} ${lower}.dll)
        add_custom_target(guest_import_${lower} DEPENDS ${lib})
    endif()
    set(${out_lib} ${lib} PARENT_SCOPE)
    set(${out_target} guest_import_${lower} PARENT_SCOPE)
endfunction()

function(add_guest_program name)
    cmake_parse_arguments(PARSE_ARGV 1 G "DLL;GUI" "DEF;ENTRY"
                          "SOURCES;IMPORTS;RESOURCES;COMPILE_OPTIONS;LINK_OPTIONS")
    if(G_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "add_guest_program(${name}): unknown arguments ${G_UNPARSED_ARGUMENTS}")
    endif()
    if(NOT G_SOURCES)
        message(FATAL_ERROR "add_guest_program(${name}): SOURCES is empty")
    endif()
    if(TARGET guest_${name})
        message(FATAL_ERROR "add_guest_program(${name}): a guest of that name exists")
    endif()
    if(G_DEF AND NOT G_DLL)
        message(FATAL_ERROR "add_guest_program(${name}): DEF needs DLL")
    endif()
    set(implib)
    if(G_DLL)
        set(out ${QZ_GUEST_OUTPUT_DIR}/${name}.dll)
        set(implib ${QZ_GUEST_OUTPUT_DIR}/lib${name}.a)
    else()
        set(out ${QZ_GUEST_OUTPUT_DIR}/${name}.exe)
    endif()
    list(GET G_SOURCES 0 first)
    cmake_path(ABSOLUTE_PATH first BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
    cmake_path(GET first PARENT_PATH source_dir)
    if(QZ_GUESTS_FROM)
        if(NOT EXISTS ${out})
            message(FATAL_ERROR "add_guest_program(${name}): no ${out}: build the target "
                                "qz_guests in the build that QZ_GUESTS_FROM names first")
        endif()
        add_custom_target(guest_${name})
        set_target_properties(guest_${name} PROPERTIES
            QZ_GUEST_FILE ${out} QZ_GUEST_IMPLIB "${implib}" QZ_GUEST_SOURCE_DIR ${source_dir})
        return()
    endif()
    _qz_guest_support_library()

    set(obj_dir ${QZ_GUEST_OUTPUT_DIR}/obj/${name})
    file(MAKE_DIRECTORY ${obj_dir})
    set(objects)
    foreach(src ${G_SOURCES} ${G_RESOURCES})
        _qz_guest_compile(objects ${obj_dir} ${src} ${G_COMPILE_OPTIONS})
    endforeach()

    # An import library adds its DLL to the import table only when something
    # calls into it, so kernel32 costs nothing to a guest that does not.
    set(imports ${G_IMPORTS})
    list(FIND imports kernel32 has_kernel32)
    if(has_kernel32 EQUAL -1)
        list(APPEND imports kernel32)
    endif()
    set(libs)
    set(deps guest_support)
    foreach(dll ${imports})
        _qz_guest_import_library(lib dep ${dll})
        list(APPEND libs ${lib})
        if(dep)
            list(APPEND deps ${dep})
        endif()
    endforeach()

    # No auto-import: without a runtime to patch them, imported data must be
    # reached through __declspec(dllimport).
    set(link_flags -nostdlib -nostartfiles -s -Wl,--no-insert-timestamp
                   -Wl,--disable-auto-import -Wl,--disable-runtime-pseudo-reloc
                   -Wl,--disable-nxcompat -Wl,-Map,${obj_dir}/${name}.map)
    if(G_GUI)
        list(APPEND link_flags -Wl,--subsystem,windows)
    else()
        list(APPEND link_flags -Wl,--subsystem,console)
    endif()
    set(def)
    set(implib_output)
    if(G_DLL)
        set(entry _DllMain@12)
        list(APPEND link_flags -shared)
        if(G_DEF)
            # ld's own import library would lose the @N of the symbols along
            # with that of the names, so dlltool makes it from the .def.
            cmake_path(ABSOLUTE_PATH G_DEF BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                       NORMALIZE OUTPUT_VARIABLE def)
            list(APPEND link_flags -Wl,--kill-at)
            _qz_guest_dlltool(${implib} ${def} ${name}.dll)
        else()
            list(APPEND link_flags -Wl,--out-implib,${implib})
            set(implib_output ${implib})
        endif()
    else()
        set(entry _guest_entry)
        list(APPEND link_flags -Wl,--image-base,0x00400000 -Wl,--disable-dynamicbase
                               -Wl,--disable-reloc-section)
    endif()
    if(G_ENTRY)
        set(entry ${G_ENTRY})
    endif()
    get_target_property(support_lib guest_support QZ_GUEST_FILE)
    get_target_property(libgcc guest_support QZ_GUEST_LIBGCC)

    # One group, so that the support library's own calls into kernel32 and
    # libgcc resolve in whatever order they are met.
    add_custom_command(
        OUTPUT ${out} ${implib_output}
        COMMAND ${QZ_GUEST_CC} ${link_flags} -Wl,--entry,${entry} ${G_LINK_OPTIONS}
                -o ${out} ${objects} ${def} -Wl,--start-group ${libs} ${support_lib}
                ${libgcc} -Wl,--end-group
        DEPENDS ${objects} ${def} ${libs} ${support_lib} ${libgcc}
        COMMENT "Guest ${name}"
        COMMAND_EXPAND_LISTS VERBATIM)
    add_custom_target(guest_${name} ALL DEPENDS ${out} ${implib})
    add_dependencies(guest_${name} ${deps})
    if(NOT TARGET qz_guests)
        add_custom_target(qz_guests)
    endif()
    add_dependencies(qz_guests guest_${name})

    set_target_properties(guest_${name} PROPERTIES
        QZ_GUEST_FILE ${out}
        QZ_GUEST_IMPLIB "${implib}"
        QZ_GUEST_SOURCE_DIR ${source_dir})
endfunction()

# Sets <var> to the path of the guest <name>'s .exe or .dll.
function(guest_program_file var name)
    if(NOT TARGET guest_${name})
        message(FATAL_ERROR "No guest program '${name}' (add it in guests/CMakeLists.txt)")
    endif()
    get_target_property(file guest_${name} QZ_GUEST_FILE)
    set(${var} ${file} PARENT_SCOPE)
endfunction()

# Gives <target> the path of each named guest as the compile definition
# GUEST_<NAME>_PATH (the name in upper case), and GUEST_<NAME>_EXPECTED for
# the expected.txt beside its first source if there is one; and makes the
# guests build first.
function(target_use_guests target)
    foreach(name ${ARGN})
        guest_program_file(file ${name})
        string(MAKE_C_IDENTIFIER ${name} upper)
        string(TOUPPER ${upper} upper)
        target_compile_definitions(${target} PRIVATE GUEST_${upper}_PATH="${file}")
        get_target_property(source_dir guest_${name} QZ_GUEST_SOURCE_DIR)
        if(EXISTS ${source_dir}/expected.txt)
            target_compile_definitions(${target} PRIVATE
                GUEST_${upper}_EXPECTED="${source_dir}/expected.txt")
        endif()
        add_dependencies(${target} guest_${name})
    endforeach()
endfunction()

# An end-to-end test of a guest through the game host itself:
#
#   add_guest_run_test(<test name> <guest>
#       [ARGS <word>...]           the guest's arguments, joined with spaces
#                                  and given to the host as --args
#       [EXIT <code>]              the exit status expected (default 0)
#       [GAME <folder>]            files copied into the game folder (C:\)
#       [CD <folder> <label>]...   a disc copied, its files read-only, and
#                                  mapped with --cd as D:, E:, ...
#       [OUTSIDE <folder>]         files copied into <run>/outside, a folder
#                                  beside the game folder and no drive's; the
#                                  text @OUTSIDE@ in ARGS and LINK targets is
#                                  its absolute path
#       [LINK <name> <target>]...  symbolic links made in the game folder
#       [READ_ONLY <name>...]      game files made read-only
#       [ADDRESS_LIMIT <MiB>]      the host runs with at most that much
#                                  address space (its guest reservation of
#                                  4 GiB included), so a host that takes
#                                  memory without bound ends; left out in the
#                                  sanitizer build, whose shadow memory
#                                  needs far more address space than that
#       [EXPECTED <file>])         default: expected.txt beside the guest's
#                                  first source
#
# The test runs `quenfor-zq-game --run --headless --game <run>/game --exe
# <guest>.exe` in a fresh folder, build/guest_runs/<test name>/ (kept after
# the run for a look), and passes when the exit status matches and the
# guest's console output, the standard output after the host's "entering"
# line, equals the expected file byte for byte, and the outside folder and
# every disc still hold exactly the files they were given, byte for byte.
# Folders are relative to the calling CMakeLists.txt. Call it where testing
# is enabled (tests/guests/).
function(add_guest_run_test test_name guest)
    cmake_parse_arguments(PARSE_ARGV 2 R "" "EXIT;GAME;EXPECTED;OUTSIDE;ADDRESS_LIMIT"
                          "ARGS;CD;LINK;READ_ONLY")
    if(R_UNPARSED_ARGUMENTS)
        message(FATAL_ERROR "add_guest_run_test(${test_name}): unknown arguments ${R_UNPARSED_ARGUMENTS}")
    endif()
    guest_program_file(exe ${guest})
    if(R_EXPECTED)
        cmake_path(ABSOLUTE_PATH R_EXPECTED BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                   NORMALIZE OUTPUT_VARIABLE expected)
    else()
        get_target_property(source_dir guest_${guest} QZ_GUEST_SOURCE_DIR)
        set(expected ${source_dir}/expected.txt)
    endif()
    if(NOT EXISTS ${expected})
        message(FATAL_ERROR "add_guest_run_test(${test_name}): no ${expected}")
    endif()
    if(NOT DEFINED R_EXIT)
        set(R_EXIT 0)
    endif()
    set(defines -DHOST=$<TARGET_FILE:quenfor-zq-game> -DGUEST=${exe} -DEXPECTED=${expected}
                -DRUN_DIR=${CMAKE_BINARY_DIR}/guest_runs/${test_name} -DEXIT=${R_EXIT})
    if(R_ARGS)
        list(JOIN R_ARGS " " args_text)
        list(APPEND defines "-DGUEST_ARGS=${args_text}")
    endif()
    if(R_GAME)
        cmake_path(ABSOLUTE_PATH R_GAME BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE
                   OUTPUT_VARIABLE game)
        list(APPEND defines -DGAME_FILES=${game})
    endif()
    list(LENGTH R_CD cd_words)
    math(EXPR cd_odd "${cd_words} % 2")
    if(cd_odd)
        message(FATAL_ERROR "add_guest_run_test(${test_name}): CD takes a folder and a label")
    endif()
    set(cd_count 0)
    while(R_CD)
        list(POP_FRONT R_CD folder label)
        math(EXPR cd_count "${cd_count} + 1")
        cmake_path(ABSOLUTE_PATH folder BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE)
        list(APPEND defines -DCD_${cd_count}_DIR=${folder} "-DCD_${cd_count}_LABEL=${label}")
    endwhile()
    list(APPEND defines -DCD_COUNT=${cd_count})
    if(R_OUTSIDE)
        cmake_path(ABSOLUTE_PATH R_OUTSIDE BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} NORMALIZE
                   OUTPUT_VARIABLE outside)
        list(APPEND defines -DOUTSIDE_FILES=${outside})
    endif()
    # Lists go through as "|"-separated text, a link as name>target.
    set(links)
    while(R_LINK)
        list(POP_FRONT R_LINK name target)
        list(APPEND links "${name}>${target}")
    endwhile()
    if(links)
        list(JOIN links "|" links_text)
        list(APPEND defines "-DGAME_LINKS=${links_text}")
    endif()
    if(R_READ_ONLY)
        list(JOIN R_READ_ONLY "|" read_only_text)
        list(APPEND defines "-DREAD_ONLY=${read_only_text}")
    endif()
    if(R_ADDRESS_LIMIT AND NOT QZ_SANITIZE)
        find_program(QZ_PRLIMIT prlimit REQUIRED)
        list(APPEND defines -DPRLIMIT=${QZ_PRLIMIT} -DADDRESS_LIMIT_MIB=${R_ADDRESS_LIMIT})
    endif()
    add_test(NAME ${test_name}
             COMMAND ${CMAKE_COMMAND} ${defines} -P ${PROJECT_SOURCE_DIR}/cmake/guest_run.cmake)
    set_tests_properties(${test_name} PROPERTIES TIMEOUT 300 LABELS guest_run)
endfunction()
