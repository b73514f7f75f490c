# cmake -DIN=<binary> -DOUT=<header> -DNAME=<name> -P embed_bytes.cmake
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUT} "// Generated from ${NAME}.asm; do not edit.\n#pragma once\n\n"
  "inline constexpr unsigned char snippet_${NAME}[] = {${bytes}};\n")
