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
// current values on; host code that starts a chain calls a handler with
// HANDLER_ARGS of its own locals. Nothing else spells the argument list.
//
// rec travels fourth, in rcx on x86-64: a variable shift needs cl, and rec
// is the one argument every handler replaces at its end anyway.
#define HANDLER_PARAMS                                                                          \
    [[maybe_unused]] u8 *guest_base, [[maybe_unused]] GuestCpuState *cpu,                       \
        [[maybe_unused]] u32 res, [[maybe_unused]] DecodedRecord *rec, [[maybe_unused]] u32 cf, \
        [[maybe_unused]] u32 of
#define HANDLER_ARGS guest_base, cpu, res, rec, cf, of

using HandlerFn = void (*)(HANDLER_PARAMS);

// Every handler ends in a tail call. GCC at -O2 turns it into a plain jump
// (the handler sources are always built with -O2 and sibling calls on);
// clang gets the guarantee from musttail.
#if defined(__clang__)
#define INTERP_MUSTTAIL [[clang::musttail]]
#else
#define INTERP_MUSTTAIL
#endif

// Continue at record r with the current arguments.
#define TAIL_TO(r)                                                                            \
    do {                                                                                      \
        DecodedRecord* tail_next_ = (r);                                                      \
        INTERP_MUSTTAIL return tail_next_->handler(guest_base, cpu, res, tail_next_, cf, of); \
    } while (0)
#define TAIL_NEXT() TAIL_TO(rec + 1)
// Tail-call a given handler (a chain exit) with the current arguments.
#define TAIL_CALL(fn)                                                   \
    do {                                                                \
        INTERP_MUSTTAIL return (fn)(guest_base, cpu, res, rec, cf, of); \
    } while (0)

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
