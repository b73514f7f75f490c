# The manual pages of the three commands, made by help2man from each
# program's --help and --version and our text beside it (manual/NAME.h2m),
# installed gzipped in share/man/man1. The launcher's usage names the
# folders of whoever runs it: it is asked as a user whose home is "~". The
# pages name the installed documents under @QZ_PREFIX@: the build's copy
# (build/manual/NAME.1.gz) under the configured prefix, an install's under
# its own.
find_program(QZ_HELP2MAN help2man REQUIRED)
include(GNUInstallDirs)
set(qz_manual_pages)
foreach(program quenfor-zq quenfor-zq-game quenfor-zq-relay)
  if(NOT TARGET ${program})
    continue()
  endif()
  set(source ${CMAKE_CURRENT_LIST_DIR}/manual/${program}.h2m)
  set(common ${CMAKE_CURRENT_LIST_DIR}/manual/common.h2m)
  set(page ${CMAKE_BINARY_DIR}/manual/${program}.1)
  add_custom_command(OUTPUT ${page}.gz BYPRODUCTS ${page}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/manual
    COMMAND ${CMAKE_COMMAND} -E env --unset=XDG_DATA_HOME --unset=XDG_STATE_HOME
            --unset=XDG_CONFIG_HOME HOME=~ ASAN_OPTIONS=detect_leaks=0
            ${QZ_HELP2MAN} --no-info --section=1 --include=${source} --include=${common}
            --output=${page} $<TARGET_FILE:${program}>
    COMMAND ${CMAKE_COMMAND} -DQZ_IN=${page} -DQZ_OUT=${page}.gz
            -DQZ_PREFIX=${CMAKE_INSTALL_PREFIX} -DQZ_GZIP=ON
            -P ${CMAKE_CURRENT_LIST_DIR}/install_places.cmake
    DEPENDS ${program} ${source} ${common} ${CMAKE_CURRENT_LIST_DIR}/install_places.cmake
    COMMENT "Manual page ${program}(1)"
    VERBATIM)
  list(APPEND qz_manual_pages ${page}.gz)
  qz_install_naming_prefix(${page} ${CMAKE_INSTALL_MANDIR}/man1 RENAME ${program}.1.gz GZIP)
endforeach()
add_custom_target(quenfor_zq_manual_pages ALL DEPENDS ${qz_manual_pages})
add_dependencies(quenfor_zq_install_set quenfor_zq_manual_pages)
