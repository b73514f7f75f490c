# The one-step pair blocks: one source per condition block, so the blocks
# build in parallel; pair_table.cpp gathers them into pair_handlers.
set(QZ_PAIR_SOURCES pair_table.cpp je.cpp jne.cpp jb.cpp jae.cpp jl.cpp jge.cpp jle.cpp jg.cpp)
list(TRANSFORM QZ_PAIR_SOURCES PREPEND families/pairs/)
target_sources(qz_interp PRIVATE ${QZ_PAIR_SOURCES})
# Identical-code folding off, as for the ALU blocks: every entry keeps its
# own member.
set_source_files_properties(${QZ_PAIR_SOURCES} PROPERTIES COMPILE_OPTIONS
  "${QZ_HANDLER_FLAGS};$<$<CXX_COMPILER_ID:GNU>:-fno-ipa-icf>")
target_compile_definitions(qz_interp PRIVATE QZ_HAVE_PAIR_HANDLERS=1)
