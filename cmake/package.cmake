# The Debian package, quenfor-zq_<version>_amd64.deb, through CPack: what
# cmake --install lays down, under /usr (scripts/package configures that
# prefix and runs cpack). The libraries it needs come from dpkg-shlibdeps;
# the fonts and certificates are used at run time without being linked.
set(QZ_PACKAGE_MAINTAINER "Quenfor ZQ developers <developers@quenfor.example.org>"
  CACHE STRING "The Debian package's maintainer, Name <address>")

include(${CMAKE_CURRENT_LIST_DIR}/install_places.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/manual_pages.cmake)
# The README of the installed program, with the paths of the install.
qz_install_naming_prefix(${CMAKE_CURRENT_LIST_DIR}/package/README.in share/doc/quenfor-zq
  RENAME README)
# How network play decides, beside the README that names it.
install(FILES ${PROJECT_SOURCE_DIR}/docs/network-play.md DESTINATION share/doc/quenfor-zq)

# A stripped install drops the compilers' .comment notes too, as Debian's
# own stripping does; after every other install rule, so on each program.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(listed IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
      set(file \"\$ENV{DESTDIR}\${listed}\")
      if(NOT IS_SYMLINK \"\${file}\")
        file(READ \"\${file}\" magic LIMIT 4 HEX)
        if(magic STREQUAL \"7f454c46\")
          execute_process(COMMAND \"${CMAKE_OBJCOPY}\" --remove-section=.comment \"\${file}\"
                          COMMAND_ERROR_IS_FATAL ANY)
        endif()
      endif()
    endforeach()
  endif()
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quenfor-zq)
if(QZ_LAUNCHER_VERSION)
  set(CPACK_PACKAGE_VERSION ${QZ_LAUNCHER_VERSION})
else()
  set(CPACK_PACKAGE_VERSION 0.0.0)
endif()
set(CPACK_PACKAGE_CONTACT ${QZ_PACKAGE_MAINTAINER})

# The package's own change log, compressed as Debian's documentation is.
configure_file(${CMAKE_CURRENT_LIST_DIR}/package/changelog.in ${CMAKE_BINARY_DIR}/changelog @ONLY)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/changelog.gz
  COMMAND gzip -9nc ${CMAKE_BINARY_DIR}/changelog > ${CMAKE_BINARY_DIR}/changelog.gz
  DEPENDS ${CMAKE_BINARY_DIR}/changelog)
add_custom_target(quenfor_zq_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/changelog.gz)
add_dependencies(quenfor_zq_install_set quenfor_zq_changelog)
install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION share/doc/quenfor-zq)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "plays Dravosk: Zelquor from your own copy of the game")
set(CPACK_PACKAGE_DESCRIPTION
  "Quenfor: ZQ runs the unchanged 32-bit Windows 95 program of the strategy game
Dravosk: Zelquor on Linux, in an x86-32 interpreter of its own. Its launcher
imports the game files from discs, disc images, folders or archives and
starts the game host. It includes no game code and no game data.")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# Beside the other hosts of other systems' programs: the game itself is no
# part of the package.
set(CPACK_DEBIAN_PACKAGE_SECTION otherosfs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The game's faces map to Liberation; the launcher's text wants a
# proportional sans-serif face, which a bare system may lack. The game's
# window on Wayland has its title bar only through libdecor's plugin, which
# SDL's library merely recommends.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "fonts-liberation, fonts-dejavu-core, ca-certificates, libdecor-0-plugin-1-cairo")
# Show in File Manager, and the window on a Wayland display.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils, qt6-wayland")
if(QZ_SITE)
  set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${QZ_SITE})
endif()
include(CPack)
