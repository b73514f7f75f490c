# desktop-file-validate on the menu entry: it must say nothing at all (it
# prints its warnings and hints, yet exits 0 for them). Then the entry must
# take files and be offered for a Windows program's disc. Last, installed
# beside a file manager's and an archive manager's entries whose names sort
# after ours, with no list of defaults, it must never become what opens
# folders, archives or disc images.
#   cmake -DVALIDATE=<desktop-file-validate> -DUPDATE_DATABASE=<update-desktop-database>
#         -DXDG_MIME=<xdg-mime> -DENTRY=<file> -P desktop_entry_check.cmake
execute_process(COMMAND ${VALIDATE} ${ENTRY} OUTPUT_VARIABLE out ERROR_VARIABLE err
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate (${rc}): ${out}${err}")
endif()
file(STRINGS ${ENTRY} lines)
set(exec "")
foreach(line IN LISTS lines)
  if(line MATCHES "^Exec=(.*)$")
    set(exec "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT exec MATCHES " %F$")
  message(FATAL_ERROR "Exec=${exec} takes no files")
endif()

execute_process(COMMAND mktemp -d OUTPUT_VARIABLE root OUTPUT_STRIP_TRAILING_WHITESPACE)
set(system ${root}/system)
set(applications ${system}/applications)
file(MAKE_DIRECTORY ${applications} ${root}/home ${root}/data ${root}/config)
file(COPY_FILE ${ENTRY} ${applications}/quenfor-zq.desktop)
set(archive_types application/zip application/x-7z-compressed application/x-tar
    application/vnd.rar application/x-rar application/x-cd-image)
function(standin name types)
  file(WRITE ${applications}/${name}.desktop "[Desktop Entry]\nType=Application\n"
    "Name=${name}\nExec=${name} %F\nMimeType=${types};\n")
endfunction()
standin(zz-file-manager "inode/directory")
standin(zz-archive-manager "${archive_types}")
execute_process(COMMAND ${UPDATE_DATABASE} ${applications} RESULT_VARIABLE rc
                ERROR_VARIABLE err)
set(problems "")
if(NOT rc EQUAL 0)
  list(APPEND problems "update-desktop-database: ${err}")
endif()
file(READ ${applications}/mimeinfo.cache cache)
if(NOT cache MATCHES "\nx-content/win32-software=quenfor-zq\\.desktop;\n")
  list(APPEND problems "mimeinfo.cache offers no quenfor-zq.desktop for x-content/win32-software")
endif()

# No desktop named, no mimeapps.list anywhere: the defaults come from the
# cache alone, as on a bare system.
function(default_for type out)
  execute_process(
    COMMAND env -i PATH=$ENV{PATH} HOME=${root}/home XDG_DATA_HOME=${root}/data
            XDG_DATA_DIRS=${system} XDG_CONFIG_HOME=${root}/config XDG_CONFIG_DIRS=${root}/config
            ${XDG_MIME} query default ${type}
    OUTPUT_VARIABLE answer OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out} "${answer}" PARENT_SCOPE)
endfunction()
foreach(type inode/directory ${archive_types})
  default_for(${type} answer)
  if(type STREQUAL "inode/directory")
    set(expected zz-file-manager.desktop)
  else()
    set(expected zz-archive-manager.desktop)
  endif()
  if(NOT answer STREQUAL expected)
    list(APPEND problems "xdg-mime query default ${type}: '${answer}', not ${expected}")
  endif()
endforeach()
file(REMOVE_RECURSE ${root})
if(problems)
  list(JOIN problems "\n" problems)
  message(FATAL_ERROR "${problems}")
endif()
