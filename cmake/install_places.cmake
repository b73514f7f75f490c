# Files that name the places of an install (the README, the relay's unit,
# the manual pages) are written as the install runs, for the prefix it is
# made for: cmake --install --prefix DIR names DIR, the package /usr. In the
# source they stand as @QZ_PREFIX@.
#
# As a script: writes QZ_OUT, QZ_IN with each @QZ_PREFIX@ as QZ_PREFIX,
# gzipped when QZ_GZIP is set.
#   cmake -DQZ_IN=... -DQZ_OUT=... -DQZ_PREFIX=... [-DQZ_GZIP=ON] -P install_places.cmake
if(DEFINED QZ_IN)
  file(READ "${QZ_IN}" qz_text)
  # Spelt in parts: an install script runs without policies, where a quoted
  # @NAME@ would be the variable's value.
  string(CONCAT qz_token "@" "QZ_PREFIX" "@")
  string(REPLACE "${qz_token}" "${QZ_PREFIX}" qz_text "${qz_text}")
  if(QZ_GZIP)
    file(WRITE "${QZ_OUT}.plain" "${qz_text}")
    execute_process(COMMAND gzip -9nc "${QZ_OUT}.plain" OUTPUT_FILE "${QZ_OUT}"
                    RESULT_VARIABLE qz_zipped)
    file(REMOVE "${QZ_OUT}.plain")
    if(NOT qz_zipped EQUAL 0)
      message(FATAL_ERROR "gzip could not write ${QZ_OUT}")
    endif()
  else()
    file(WRITE "${QZ_OUT}" "${qz_text}")
  endif()
  unset(QZ_IN)
  return()
endif()

# Installs source (holding @QZ_PREFIX@) into destination as the install
# runs; RENAME gives it another name, GZIP compresses it as man pages are.
function(qz_install_naming_prefix source destination)
  cmake_parse_arguments(arg "GZIP" "RENAME" "" ${ARGN})
  get_filename_component(name ${source} NAME)
  if(arg_RENAME)
    set(name ${arg_RENAME})
  endif()
  set(out ${CMAKE_BINARY_DIR}/installed/${destination}/${name})
  set(gzip OFF)
  if(arg_GZIP)
    set(gzip ON)
  endif()
  install(CODE "
    set(QZ_IN \"${source}\")
    set(QZ_OUT \"${out}\")
    set(QZ_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(QZ_GZIP ${gzip})
    include(\"${CMAKE_CURRENT_FUNCTION_LIST_FILE}\")
  ")
  install(FILES ${out} DESTINATION ${destination})
endfunction()
