# Precompiled headers shared by many targets. A holder is a program of one
# empty source that builds the header once with the options of what it
# links; targets with those options reuse it. GCC checks a precompiled
# header against each compile and falls back to the headers themselves when
# it does not match, so a reuse never changes what a source means.
option(QZ_PCH "Precompile the headers the test programs share" ON)

# The system headers most test sources include.
set(QZ_PCH_TEST_HEADERS
  <gtest/gtest.h> <algorithm> <atomic> <chrono> <cstdio> <cstdlib> <cstring> <filesystem>
  <fstream> <functional> <map> <memory> <sstream> <string> <thread> <vector>)

# The Qt headers most of the launcher's tests include. The launcher's own
# libraries take none: with debug information such a header is over 150 MB,
# and loading it costs their small sources more than parsing Qt's headers.
set(QZ_PCH_QT_CORE_HEADERS <QCoreApplication> <QDir> <QFile> <QFileInfo> <QObject> <QProcess>
  <QSettings> <QString> <QStringList> <QTimer> <QUrl> <functional> <memory> <optional> <string>
  <vector>)

#   qz_add_pch_holder(<name> LINK <library>... HEADERS <header>...
#                     [DEFINES <macro>...])
#
# The holder is a program, as the test programs are, so that it builds with
# their code model (-fPIE where Qt asks for position-independent code).
# DEFINES go to the holder and to every target that reuses it: macros some
# of those targets get from a library (SDL's -D_REENTRANT), given to all of
# them so that one header fits each.
function(qz_add_pch_holder name)
  cmake_parse_arguments(PARSE_ARGV 1 P "" "" "LINK;HEADERS;DEFINES")
  if(NOT QZ_PCH)
    return()
  endif()
  set(source ${CMAKE_CURRENT_BINARY_DIR}/${name}.cpp)
  file(CONFIGURE OUTPUT ${source} CONTENT "int main() { return 0; }\n")
  add_executable(${name} EXCLUDE_FROM_ALL ${source})
  target_link_libraries(${name} PRIVATE ${P_LINK})
  target_compile_definitions(${name} PRIVATE ${P_DEFINES})
  set_target_properties(${name} PROPERTIES QZ_PCH_DEFINES "${P_DEFINES}")
  target_precompile_headers(${name} PRIVATE ${P_HEADERS})
  _qz_pch_no_timestamp(${name})
endfunction()

# Clang stamps its precompiled headers with the time, which a compiler cache
# cannot hash. A header the compiler passes over says so.
function(_qz_pch_no_timestamp target)
  target_compile_options(${target} PRIVATE
    "$<$<COMPILE_LANG_AND_ID:CXX,Clang>:SHELL:-Xclang -fno-pch-timestamp>"
    "$<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>")
endfunction()

# <target>'s C++ sources use <holder>'s precompiled header.
function(qz_reuse_pch target holder)
  if(NOT QZ_PCH)
    return()
  endif()
  # Set as a property, so that a later call picks another holder.
  set_target_properties(${target} PROPERTIES PRECOMPILE_HEADERS_REUSE_FROM ${holder})
  add_dependencies(${target} ${holder})
  get_target_property(defines ${holder} QZ_PCH_DEFINES)
  target_compile_definitions(${target} PRIVATE ${defines})
  _qz_pch_no_timestamp(${target})
  get_target_property(sources ${target} SOURCES)
  foreach(source ${sources})
    if(source MATCHES "\\.c$")
      set_source_files_properties(${source} TARGET_DIRECTORY ${target}
                                  PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()
