# QZ_SANITIZE: build the host's own code with AddressSanitizer (leak checks
# on) and UndefinedBehaviorSanitizer, stopping at the first report. The
# handler sources stay as they are in every other build: an instrumented
# handler no longer leaves by a jump, and a chain of them then grows the host
# stack. They build with QZ_UNSANITIZED_FLAGS, which QZ_HANDLER_FLAGS carries,
# so every source built as a handler is left alone. scripts/test --sanitize
# sets it all up in its own build folder.
option(QZ_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer (not the handlers)" OFF)

set(QZ_UNSANITIZED_FLAGS)
if(QZ_SANITIZE)
  if(QZ_FUZZ)
    message(FATAL_ERROR "QZ_SANITIZE and QZ_FUZZ are separate builds: configure one or the other")
  endif()
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Source options come after these on the command line, so they win.
  set(QZ_UNSANITIZED_FLAGS -fno-sanitize=all -fomit-frame-pointer)
endif()
