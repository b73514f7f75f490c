// generic_handlers: one generic handler per op id, in op order. A group that
// is not built yet (no QZ_HAVE_<GROUP> from interp/CMakeLists.txt) stands
// in with interp_not_implemented, which names the op when it runs.
#include "interp/handlers.h"

#define GENERIC_ENTRY(name) generic_##name,
#define PENDING_ENTRY(name) interp_not_implemented,
#define COUNT_OP(name) +1
static_assert(0 GENERIC_OPS(COUNT_OP) == kOpCount, "one generic handler per op");

// clang-format off
const HandlerFn generic_handlers[kOpCount] = {
    GENERIC_OPS_FAULT_AND_CONTROL_RECORD(GENERIC_ENTRY)
#if QZ_HAVE_GENERIC_ALU
    GENERIC_OPS_ALU(GENERIC_ENTRY)
#else
    GENERIC_OPS_ALU(PENDING_ENTRY)
#endif
#if QZ_HAVE_GENERIC_SINGLE
    GENERIC_OPS_SINGLE(GENERIC_ENTRY)
#else
    GENERIC_OPS_SINGLE(PENDING_ENTRY)
#endif
    GENERIC_OPS_TRANSFER(GENERIC_ENTRY)
#if QZ_HAVE_GENERIC_FLAGS_STRING
    GENERIC_OPS_FLAGS_STRING(GENERIC_ENTRY)
#else
    GENERIC_OPS_FLAGS_STRING(PENDING_ENTRY)
#endif
#if QZ_HAVE_GENERIC_X87
    GENERIC_OPS_X87(GENERIC_ENTRY)
#else
    GENERIC_OPS_X87(PENDING_ENTRY)
#endif
    GENERIC_OPS_MMX(GENERIC_ENTRY)
};
// clang-format on
