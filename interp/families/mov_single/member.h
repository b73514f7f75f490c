// What the members of the MOV and single-operand families share: register
// and memory operands fixed at compile time, and the building of a handler
// table from one member template. Everything here is inlined into the
// members, whose only call is their final tail call.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include "interp/alu.h"
#include "interp/handlers.h"

namespace mov_single {

// Members write registers only through reg_set (interp/record.h).
constexpr bool kKeepsPinned = true;

// The W-bit register R: for W = 8, R is the byte-register number (AL CL DL
// BL AH CH DH BH = 0-7), else the register number.
template <u32 W, u32 R>
[[gnu::always_inline]] inline u32 reg_get(const GuestCpuState* cpu) {
    if constexpr (W == 8)
        return (reg_value<R & 3>(cpu) >> (R >= 4 ? 8 : 0)) & 0xFF;
    else
        return reg_value<R>(cpu) & kWidthMask<W>;
}

// Writes only the register's bits; value holds W bits.
template <u32 W, u32 R>
[[gnu::always_inline]] inline void reg_put(GuestCpuState* cpu, u32 value) {
    if constexpr (W == 8) {
        constexpr u32 shift = R >= 4 ? 8 : 0;
        reg_set<R & 3>(cpu, (reg_value<R & 3>(cpu) & ~(0xFFu << shift)) | (value << shift));
    } else if constexpr (W == 16) {
        reg_set<R>(cpu, (reg_value<R>(cpu) & 0xFFFF0000u) | value);
    } else {
        reg_set<R>(cpu, value);
    }
}

// Memory operand forms: base register 0-7, REG_NONE (the address is disp
// alone), or kViaEa (the address record put it in the EA slot).
constexpr u32 kViaEa = 16;

template <u32 B>
[[gnu::always_inline]] inline u32 operand_address(const GuestCpuState* cpu,
                                                  const DecodedRecord* rec) {
    if constexpr (B == kViaEa)
        return ea_value(cpu);
    else if constexpr (B == REG_NONE)
        return static_cast<u32>(rec->disp);
    else
        return reg_value<B>(cpu) + static_cast<u32>(rec->disp);
}

// A table of N entries whose entry I is Slot<I>::fn (null for a null slot).
template <template <u32> class Slot, std::size_t... I>
constexpr std::array<HandlerFn, sizeof...(I)> table_of(std::index_sequence<I...>) {
    return {Slot<static_cast<u32>(I)>::fn...};
}
template <template <u32> class Slot, std::size_t N>
inline constexpr std::array<HandlerFn, N> kTable = table_of<Slot>(std::make_index_sequence<N>{});

}  // namespace mov_single
