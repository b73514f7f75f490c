# desktop-file-validate on the menu entry: it must say nothing at all (it
# prints its warnings and hints, yet exits 0 for them). Then the entry must
# take files and name the kinds the import reads.
#   cmake -DVALIDATE=<desktop-file-validate> -DENTRY=<file> -P desktop_entry_check.cmake
execute_process(COMMAND ${VALIDATE} ${ENTRY} OUTPUT_VARIABLE out ERROR_VARIABLE err
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT "${out}${err}" STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate (${rc}): ${out}${err}")
endif()
file(STRINGS ${ENTRY} lines)
set(exec "")
set(types "")
foreach(line IN LISTS lines)
  if(line MATCHES "^Exec=(.*)$")
    set(exec "${CMAKE_MATCH_1}")
  elseif(line MATCHES "^MimeType=(.*)$")
    string(REPLACE ";" " " types " ${CMAKE_MATCH_1}")
  endif()
endforeach()
if(NOT exec MATCHES " %F$")
  message(FATAL_ERROR "Exec=${exec} takes no files")
endif()
# Folders, disc images and each archive kind that the import tool reads.
foreach(type inode/directory application/x-cd-image application/zip
        application/x-7z-compressed application/vnd.rar application/vnd.ms-cab-compressed
        application/x-tar application/x-compressed-tar application/x-cpio)
  if(NOT types MATCHES " ${type} ")
    message(FATAL_ERROR "MimeType does not name ${type}")
  endif()
endforeach()
