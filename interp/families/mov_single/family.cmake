# The MOV and single-operand handler families: one source per table or
# block, so the build compiles them in parallel, all with the handler flags.
set(QZ_MOV_SINGLE_SOURCES
  unary.cpp
  movx_zx8.cpp
  movx_zx16.cpp
  movx_sx8.cpp
  movx_sx16.cpp
  shift32.cpp
  stack.cpp
  lea.cpp
  imul_rr32.cpp
  imul_rri32.cpp
  setcc_cmov.cpp
  xchg.cpp
  tables.cpp
  mov8.cpp
  mov16.cpp
  mov32.cpp
)
list(TRANSFORM QZ_MOV_SINGLE_SOURCES PREPEND families/mov_single/)
target_sources(qz_interp PRIVATE ${QZ_MOV_SINGLE_SOURCES})
set_source_files_properties(${QZ_MOV_SINGLE_SOURCES}
  PROPERTIES COMPILE_OPTIONS "${QZ_HANDLER_FLAGS}")
target_compile_definitions(qz_interp PRIVATE
  QZ_HAVE_UNARY_HANDLERS=1 QZ_HAVE_MOVX_HANDLERS=1 QZ_HAVE_SHIFT32_HANDLERS=1
  QZ_HAVE_IMUL_HANDLERS=1 QZ_HAVE_STACK_HANDLERS=1 QZ_HAVE_LEA_HANDLERS=1
  QZ_HAVE_SETCC_HANDLERS=1 QZ_HAVE_CMOV_HANDLERS=1 QZ_HAVE_XCHG_HANDLERS=1
  # The MOV rows of alu_blocks: taken up where alu_blocks is built.
  QZ_HAVE_MOV_BLOCKS=1)
