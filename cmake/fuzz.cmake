# QZ_FUZZ: build everything with AddressSanitizer and libFuzzer coverage, and
# the fuzz targets of tests/fuzz. Needs clang; scripts/fuzz sets it all up.
option(QZ_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(QZ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QZ_FUZZ needs clang: configure with CC=clang CXX=clang++ (scripts/fuzz does)")
  endif()
  add_compile_options(-fsanitize=address,fuzzer-no-link -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address)
endif()
