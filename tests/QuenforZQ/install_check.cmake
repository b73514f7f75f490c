# Installs the build, stripped, into a fresh folder; checks every file the
# README names there (the manual pages and the installed README among them),
# that the installed README, the relay's unit and the manual pages name no
# place outside that folder, that the menu entry names a command and an icon
# that the install put in place, that the helpers and the relay are there, that the copyright file
# gives the licence in Debian's machine-readable form and that the programs
# carry no debug information; then scripts/uninstall, which must leave no
# file behind.
#   cmake -DBUILD=<build folder> -DSOURCE=<source folder> -DREADELF=<readelf>
#         -P install_check.cmake
execute_process(COMMAND mktemp -d OUTPUT_VARIABLE prefix OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE made)
if(NOT made EQUAL 0)
  message(FATAL_ERROR "no temporary folder")
endif()
# The install's list of files is the user's, for scripts/uninstall: kept
# aside and put back.
set(manifest ${BUILD}/install_manifest.txt)
set(kept ${BUILD}/install_manifest.txt.kept)
if(EXISTS ${kept})
  # A run stopped before it put the list back: the kept one is the user's.
  file(REMOVE ${manifest})
elseif(EXISTS ${manifest})
  file(RENAME ${manifest} ${kept})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --strip --prefix ${prefix}
                OUTPUT_QUIET RESULT_VARIABLE installed)
set(problems "")
if(NOT installed EQUAL 0)
  list(APPEND problems "the install failed")
endif()
set(entry ${prefix}/share/applications/quenfor-zq.desktop)
if(EXISTS ${entry})
  file(STRINGS ${entry} lines)
  foreach(key Type Name Exec Icon)
    set(${key} "")
    foreach(line IN LISTS lines)
      if(line MATCHES "^${key}=(.*)$")
        set(${key} "${CMAKE_MATCH_1}")
      endif()
    endforeach()
  endforeach()
  if(NOT Type STREQUAL "Application" OR NOT Name STREQUAL "Quenfor: ZQ")
    list(APPEND problems "entry: Type=${Type} Name=${Name}")
  endif()
  string(REGEX REPLACE " .*" "" command "${Exec}")
  if(NOT Exec STREQUAL "${command} %F" OR NOT EXISTS ${prefix}/bin/${command})
    list(APPEND problems "Exec=${Exec}: not a command in bin/ taking files")
  endif()
  foreach(size 32 48 64 128 256)
    if(NOT EXISTS ${prefix}/share/icons/hicolor/${size}x${size}/apps/${Icon}.png)
      list(APPEND problems "no ${size}x${size} icon named ${Icon}")
    endif()
  endforeach()
else()
  list(APPEND problems "no menu entry")
endif()
set(programs bin/quenfor-zq bin/quenfor-zq-relay libexec/quenfor-zq/zqtool
             libexec/quenfor-zq/quenfor-zq-game)
foreach(file ${programs} bin/quenfor-zq-game libexec/quenfor-zq/demo/DEMO.EXE
             share/doc/quenfor-zq/copyright share/doc/quenfor-zq/changelog.gz
             share/doc/quenfor-zq/README share/doc/quenfor-zq/examples/quenfor-zq-relay.service
             share/doc/quenfor-zq/network-play.md share/man/man1/quenfor-zq.1.gz
             share/man/man1/quenfor-zq-game.1.gz
             share/man/man1/quenfor-zq-relay.1.gz)
  if(NOT EXISTS ${prefix}/${file})
    list(APPEND problems "no ${file}")
  endif()
endforeach()
# The README, the relay's unit and the manual pages name the places of this
# install, never those of another prefix: every path of ours in them lies
# under the prefix given to cmake --install.
foreach(file share/doc/quenfor-zq/README share/doc/quenfor-zq/examples/quenfor-zq-relay.service
             share/man/man1/quenfor-zq.1.gz share/man/man1/quenfor-zq-game.1.gz
             share/man/man1/quenfor-zq-relay.1.gz)
  if(NOT EXISTS ${prefix}/${file})
    continue()
  endif()
  if(file MATCHES "\\.gz$")
    execute_process(COMMAND gzip -dc ${prefix}/${file} OUTPUT_VARIABLE text)
  else()
    file(READ ${prefix}/${file} text)
  endif()
  string(REPLACE "\\%" "" text "${text}")
  string(REGEX MATCHALL "[^ \t\n\"'=]*/[^ \t\n\"')]*quenfor-zq[^ \t\n\"')]*" paths "${text}")
  set(ours "")
  foreach(path IN LISTS paths)
    string(FIND "${path}" "${prefix}/" at)
    if(NOT at EQUAL 0)
      list(APPEND problems "${file} names ${path}, not under ${prefix}")
    else()
      set(ours TRUE)
    endif()
  endforeach()
  if(NOT ours)
    list(APPEND problems "${file} names no place under ${prefix}")
  endif()
endforeach()
# The licence, in Debian's machine-readable form.
set(copyright ${prefix}/share/doc/quenfor-zq/copyright)
if(EXISTS ${copyright})
  file(READ ${copyright} text)
  set(text "\n${text}")
  foreach(line "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"
          "Files: *" "License: GPL-3+"
          " License version 3 can be found in \"/usr/share/common-licenses/GPL-3\".")
    string(FIND "${text}" "\n${line}\n" at)
    if(at LESS 0)
      list(APPEND problems "the copyright file has no line \"${line}\"")
    endif()
  endforeach()
  if(NOT text MATCHES "\nCopyright: [0-9]+ ")
    list(APPEND problems "the copyright file names no Copyright:")
  endif()
endif()
foreach(program ${programs})
  if(EXISTS ${prefix}/${program})
    execute_process(COMMAND ${READELF} -S --wide ${prefix}/${program} OUTPUT_VARIABLE sections)
    if(sections MATCHES "\\.debug_|\\.symtab")
      list(APPEND problems "${program} is not stripped")
    endif()
  endif()
endforeach()

# Copied, not moved: the temporary folder may be on another file system.
file(COPY_FILE ${manifest} ${prefix}.ours)
file(REMOVE ${manifest})
execute_process(COMMAND ${SOURCE}/scripts/uninstall ${prefix}.build OUTPUT_QUIET ERROR_QUIET
                RESULT_VARIABLE no_list)
if(no_list EQUAL 0)
  list(APPEND problems "scripts/uninstall without a list of files did not fail")
endif()
file(MAKE_DIRECTORY ${prefix}.build)
file(RENAME ${prefix}.ours ${prefix}.build/install_manifest.txt)
execute_process(COMMAND ${SOURCE}/scripts/uninstall ${prefix}.build OUTPUT_QUIET
                RESULT_VARIABLE uninstalled)
file(GLOB_RECURSE left RELATIVE ${prefix} ${prefix}/*)
file(GLOB left_folders RELATIVE ${prefix} ${prefix}/libexec/* ${prefix}/share/doc/*)
if(NOT uninstalled EQUAL 0 OR left OR left_folders)
  list(APPEND problems "scripts/uninstall left: ${left} ${left_folders}")
endif()

file(REMOVE_RECURSE ${prefix} ${prefix}.build)
if(EXISTS ${kept})
  file(RENAME ${kept} ${manifest})
endif()
if(problems)
  message(FATAL_ERROR "install: ${problems}")
endif()
