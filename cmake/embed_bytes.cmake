# cmake -DIN=<binary> -DOUT=<header> -DNAME=<name> [-DARRAY=<name>] [-DFROM=<what>]
#       -P embed_bytes.cmake
# The array is snippet_<name>, made from <name>.asm, unless ARRAY and FROM
# say otherwise.
if(NOT ARRAY)
  set(ARRAY snippet_${NAME})
endif()
if(NOT FROM)
  set(FROM ${NAME}.asm)
endif()
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "// Generated from ${FROM}; do not edit.\n#pragma once\n\n"
  "inline constexpr unsigned char ${ARRAY}[] = {${bytes}};\n")
