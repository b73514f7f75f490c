# Guest code for tests: qz_add_nasm_snippets(<target> <folder>) assembles
# every <folder>/<name>.asm with "nasm -f bin" at build time and embeds the
# bytes in a header <target>/<name>.h as
#   inline constexpr unsigned char snippet_<name>[] = {...};
# Linking <target> puts the headers on the include path.
find_program(QZ_NASM nasm REQUIRED)
set(QZ_EMBED_BYTES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/embed_bytes.cmake)

function(qz_add_nasm_snippets target folder)
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.asm)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(headers)
  foreach(source ${sources})
    get_filename_component(name ${source} NAME_WE)
    set(binary ${out_dir}/${name}.bin)
    set(header ${out_dir}/${name}.h)
    add_custom_command(OUTPUT ${header}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
      COMMAND ${QZ_NASM} -f bin -o ${binary} ${source}
      COMMAND ${CMAKE_COMMAND} -DIN=${binary} -DOUT=${header} -DNAME=${name}
              -P ${QZ_EMBED_BYTES_SCRIPT}
      DEPENDS ${source} ${QZ_EMBED_BYTES_SCRIPT}
      COMMENT "Assembling ${name}.asm"
      VERBATIM)
    list(APPEND headers ${header})
  endforeach()
  add_custom_target(${target}_headers DEPENDS ${headers})
  add_library(${target} INTERFACE)
  add_dependencies(${target} ${target}_headers)
  target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_BINARY_DIR})
endfunction()
