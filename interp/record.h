// The decoded record, the handler signature and the flag parts: what every
// handler and handler table shares.
#pragma once

#include "interp/ops.h"
#include "runtime/cpu_state.h"
#include "runtime/types.h"

struct DecodedRecord;

// How a handler is written:
//
//     void generic_CLC(HANDLER_PARAMS) {
//         cf = 0;
//         TAIL_NEXT();
//     }
//
// It gets six arguments, all in host registers: guest_base, cpu (the guest
// CPU state: the registers as cpu->eax ... cpu->edi or
// cpu->register_words[n], the EA slot cpu->ea, the PF part cpu->pf and the
// run block cpu->run), rec (its own record) and the flag parts res, cf and
// of, which it changes by assigning to them. Every path ends in
// TAIL_NEXT(), TAIL_TO(record) or TAIL_CALL(handler), which pass the
// current values on; host code that starts a chain calls
// interp_run_chain(handler, HANDLER_ARGS) with its own locals. Nothing else
// spells the argument list.
//
// rec travels fourth, in rcx on x86-64: a variable shift needs cl, and rec
// is the one argument every handler replaces at its end anyway.
//
// Pinned registers. Where GCC builds a handler source for x86-64, the
// hottest guest registers and the EA slot also live in callee-saved host
// registers for the whole chain (PINNED_REGISTERS below: EAX, ECX, EDX,
// ESP, EDI and the EA slot), so a register
// dependency between two handlers is no store and load through the CPU
// state. The CPU state stays the registers' home, always current: at every
// handler's entry each pinned register equals its word there. So:
// - A handler reads a register or the EA slot as it likes: reg_value<R>()
//   and ea_value() read the pinned copy where there is one, cpu->... the
//   home; both are right.
// - reg_set<R>() and ea_set() write both. A write to the home alone
//   (cpu->eax = ..., register_words, or host code the handler called: a
//   shim, a hook) is fine in a handler whose tail reloads, which is every
//   handler's by default.
// - A handler that declares `constexpr bool kKeepsPinned = true` (in its
//   body or its namespace) promises that it writes registers and the EA
//   slot only through reg_set and ea_set and calls no host code that
//   changes them: its tails skip the reload. The hot families are so.
// Host code, and builds without pinning (clang, the fuzz build), see only
// the home. Code that never declares the pinned registers keeps them intact
// by the ABI (callee-saved), so shims, the C library and SDL may run under a
// chain; only chain starts must save them (interp_run_chain does).
#define HANDLER_PARAMS                                                                          \
    [[maybe_unused]] u8 *guest_base, [[maybe_unused]] GuestCpuState *cpu,                       \
        [[maybe_unused]] u32 res, [[maybe_unused]] DecodedRecord *rec, [[maybe_unused]] u32 cf, \
        [[maybe_unused]] u32 of
#define HANDLER_ARGS guest_base, cpu, res, rec, cf, of

using HandlerFn = void (*)(HANDLER_PARAMS);

// Handler sources are built with QZ_HANDLER_SOURCE (interp/CMakeLists.txt).
#if defined(QZ_HANDLER_SOURCE) && defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define QZ_PINS_REGISTERS 1
// The pinned guest registers: number, name, callee-saved host register
// (rbp too: handler sources are built without a frame pointer). The EA slot
// takes rbx.
#define PINNED_REGISTERS(X) \
    X(REG_EAX, eax, "r12") X(REG_ECX, ecx, "r13") X(REG_EDX, edx, "r14") X(REG_ESP, esp, "r15") \
    X(REG_EDI, edi, "rbp")
#define DECLARE_PINNED(n, name, host) register u32 pinned_##name asm(host);
PINNED_REGISTERS(DECLARE_PINNED)
#undef DECLARE_PINNED
register u32 pinned_ea asm("rbx");
#define RELOAD_PINNED(n, name, host) pinned_##name = (cpu)->name;
#define PINNED_RELOAD(cpu)                  \
    do {                                    \
        PINNED_REGISTERS(RELOAD_PINNED)     \
        pinned_ea = (cpu)->ea;              \
    } while (0)
#else
#define QZ_PINS_REGISTERS 0
#define PINNED_REGISTERS(X)
#define PINNED_RELOAD(cpu) \
    do {                   \
    } while (0)
#endif

// Whether the handler being compiled keeps the pinned registers in step
// itself (see above); a family's namespace declares its own.
constexpr bool kKeepsPinned = false;

// Every handler ends in a tail call. GCC at -O2 turns it into a plain jump
// (the handler sources are always built with -O2 and sibling calls on);
// clang gets the guarantee from musttail.
#if defined(__clang__)
#define INTERP_MUSTTAIL [[clang::musttail]]
#else
#define INTERP_MUSTTAIL
#endif

// Reload the pinned registers from cpu, then go on at rec (or with fn):
// how code built without them (tests' own handlers) goes on, so the next
// handler finds them current whatever it wrote (dispatch.cpp).
void interp_reload_then(HANDLER_PARAMS);
void interp_reload_then_call(HandlerFn fn, HANDLER_PARAMS);

#if QZ_PINS_REGISTERS || defined(__clang__) || !defined(__GNUC__) || !defined(__x86_64__)
#define INTERP_GO_ON(fn, r)                                             \
    do {                                                                \
        if constexpr (!kKeepsPinned) PINNED_RELOAD(cpu);                \
        INTERP_MUSTTAIL return (fn)(guest_base, cpu, res, (r), cf, of); \
    } while (0)
#define INTERP_GO_TO(r)                                \
    do {                                               \
        DecodedRecord* tail_next_ = (r);               \
        INTERP_GO_ON(tail_next_->handler, tail_next_); \
    } while (0)
#define INTERP_GO_CALL(fn) INTERP_GO_ON(fn, rec)
#else
#define INTERP_GO_TO(r)                                               \
    do {                                                              \
        return interp_reload_then(guest_base, cpu, res, (r), cf, of); \
    } while (0)
#define INTERP_GO_CALL(fn)                                                \
    do {                                                                  \
        interp_reload_then_call((fn), guest_base, cpu, res, rec, cf, of); \
        return;                                                           \
    } while (0)
#endif

// Continue at record r with the current arguments.
#define TAIL_TO(r) INTERP_GO_TO(r)
#define TAIL_NEXT() TAIL_TO(rec + 1)
// Tail-call a given handler (a chain exit) with the current arguments.
#define TAIL_CALL(fn) INTERP_GO_CALL(fn)

// Starts a chain from host code: saves the host registers the chain pins,
// loads the pinned copies from cpu, runs fn until a handler returns and puts
// the host registers back (interp/chain_entry.cpp).
void interp_run_chain(HandlerFn fn, HANDLER_PARAMS);
// Its half in a handler source: loads the pinned copies and runs fn.
void interp_chain_start(HandlerFn fn, HANDLER_PARAMS);

struct DecodedRecord {
    HandlerFn handler;
    void* link;     // branch target record, CHAIN target, or hook function
    i32 disp;
    u32 imm;
    u32 eip;
    u16 op;
    u8 dst;         // register code (4 x number; +1 selects AH..BH)
    u8 src;
    u8 base;        // 0..7 registers, REG_NONE, REG_FSBASE
    u8 index;
    u8 index_shift;
    u8 length;      // 0 for records that stand for no guest instruction
};
static_assert(sizeof(DecodedRecord) == 40, "records are 40 bytes");

enum RegNumber : u8 {
    REG_EAX = 0, REG_ECX, REG_EDX, REG_EBX, REG_ESP, REG_EBP, REG_ESI, REG_EDI,
    REG_NONE = 8,
    REG_FSBASE = 9,
};

// Register code of register number r (AL..BL for byte operands).
constexpr u8 reg_code(u32 r) { return static_cast<u8>(4 * r); }
// Byte-register code of x86 byte register number n (AL CL DL BL AH CH DH BH).
constexpr u8 byte_reg_code(u32 n) { return static_cast<u8>(n < 4 ? 4 * n : 4 * (n - 4) + 1); }
// Row of a table indexed by a byte register: AL..BH = 0..7.
constexpr u32 byte_row(u32 code) { return code / 4 + (code & 1) * 4; }
// Row of a table indexed by a 16- or 32-bit register.
constexpr u32 word_row(u32 code) { return code / 4; }

// The flag parts a run starts with: ZF, SF, CF, OF and PF clear.
constexpr u32 kStartRes = 1, kStartCf = 0, kStartOf = 0, kStartPf = 1;

inline bool parity_even(u32 pf) {
    u32 x = (pf ^ (pf >> 8) ^ (pf >> 16) ^ (pf >> 24)) & 0xFF;
    return !__builtin_parity(x);
}

// The sixteen conditions in x86 order; odd codes negate the even ones.
inline bool condition_holds(u32 cc, u32 res, u32 cf, u32 of, u32 pf) {
    bool t;
    switch (cc >> 1) {
        case 0: t = of != 0; break;
        case 1: t = cf != 0; break;
        case 2: t = res == 0; break;
        case 3: t = cf != 0 || res == 0; break;
        case 4: t = (res >> 31) != 0; break;
        case 5: t = parity_even(pf); break;
        case 6: t = (res >> 31) != of; break;
        default: t = res == 0 || (res >> 31) != of; break;
    }
    return (cc & 1) ? !t : t;
}

// Register number R (0-7) of the guest CPU state, or 0 for none (8); a
// compile-time choice, so a specialised handler reads its register directly
// (the pinned copy where there is one).
#define READ_PINNED(n, name, host) \
    if constexpr (R == n)          \
        return pinned_##name;      \
    else
#define WRITE_PINNED(n, name, host) \
    if constexpr (R == n) pinned_##name = value;
template <u32 R>
[[gnu::always_inline]] inline u32 reg_value(const GuestCpuState* cpu) {
    if constexpr (R == REG_NONE)
        return 0;
    else
        PINNED_REGISTERS(READ_PINNED) return cpu->register_words[R];
}
#define REG_VALUE(R) reg_value<R>(cpu)

// Writes register number R (0-7): its home and its pinned copy.
template <u32 R>
[[gnu::always_inline]] inline void reg_set(GuestCpuState* cpu, u32 value) {
    static_assert(R < 8, "a register number");
    cpu->register_words[R] = value;
    PINNED_REGISTERS(WRITE_PINNED)
}
#undef READ_PINNED
#undef WRITE_PINNED

// The EA slot, read and written as reg_value and reg_set do.
[[gnu::always_inline]] inline u32 ea_value([[maybe_unused]] const GuestCpuState* cpu) {
#if QZ_PINS_REGISTERS
    return pinned_ea;
#else
    return cpu->ea;
#endif
}
[[gnu::always_inline]] inline void ea_set(GuestCpuState* cpu, u32 value) {
    cpu->ea = value;
#if QZ_PINS_REGISTERS
    pinned_ea = value;
#endif
}
