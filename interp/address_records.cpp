// Address records: the effective address of an indexed memory operand into
// the EA slot, ahead of a handler that takes it from there. The base and
// index registers are fixed per handler, so the record only gives disp and
// the scale.
#include "interp/handlers.h"

namespace {

// The registers are those before the instruction, so PUSH [ESP + ECX * 4]
// addresses with the ESP before its push.
template <u32 B, u32 I>
inline void eapre(HANDLER_PARAMS) {
    // Writes only the EA slot, through ea_set (interp/record.h).
    constexpr bool kKeepsPinned = true;
    ea_set(cpu, REG_VALUE(B) + static_cast<u32>(rec->disp) + (REG_VALUE(I) << rec->index_shift));
    TAIL_NEXT();
}

}  // namespace

// eapre_<BASE>_<INDEX>, rows by base (none for an operand without one),
// columns by index.
// clang-format off
#define EAPRE_COLUMNS(X, B, b) \
    X(B, b, EAX, 0) X(B, b, ECX, 1) X(B, b, EDX, 2) X(B, b, EBX, 3) X(B, b, ESP, 4) \
    X(B, b, EBP, 5) X(B, b, ESI, 6) X(B, b, EDI, 7)
#define EAPRE_ROWS(X)                                                                  \
    EAPRE_COLUMNS(X, EAX, 0) EAPRE_COLUMNS(X, ECX, 1) EAPRE_COLUMNS(X, EDX, 2)         \
    EAPRE_COLUMNS(X, EBX, 3) EAPRE_COLUMNS(X, ESP, 4) EAPRE_COLUMNS(X, EBP, 5)         \
    EAPRE_COLUMNS(X, ESI, 6) EAPRE_COLUMNS(X, EDI, 7) EAPRE_COLUMNS(X, none, REG_NONE)
// clang-format on

#define DEFINE_EAPRE(B, b, I, i) \
    void eapre_##B##_##I(HANDLER_PARAMS) { eapre<b, i>(HANDLER_ARGS); }
#define EAPRE_ENTRY(B, b, I, i) eapre_##B##_##I,
EAPRE_ROWS(DEFINE_EAPRE)

const HandlerFn eapre_handlers[72] = {EAPRE_ROWS(EAPRE_ENTRY)};
#undef DEFINE_EAPRE
#undef EAPRE_ENTRY
