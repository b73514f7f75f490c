// The members of the alu blocks: one short template per operand shape (RR,
// RI, RM, MR, MI; the via-EA forms are RM and MR with the base kViaEa),
// over op, width, register numbers and base. Everything the record's op,
// dst, src, base and index say is a constant of the member; at run time it
// reads the record's disp and imm only, and computes through alu_compute,
// as the generic handlers do, so the two cannot disagree.
//
// A block source instantiates one row:
//     const HandlerFn alu_block_ADD8[kAluRowSize] = ALU_BLOCK(FAM_ADD, 8);
#pragma once

#include <array>
#include <utility>

#include "interp/alu.h"
#include "interp/handlers.h"

namespace alu_family {

// Members write registers only through reg_set (interp/record.h).
constexpr bool kKeepsPinned = true;

// The base of the via-EA forms: the address is the EA slot.
constexpr u32 kViaEa = 10;

// Register operand n at width W: at 8 bits the byte numbering (AL..BL,
// then AH..BH in bits 8-15 of EAX..EBX).
template <u32 W, u32 N>
inline u32 operand_read(const GuestCpuState* cpu) {
    if constexpr (W == 8) {
        if constexpr (N < 4)
            return reg_value<N>(cpu) & 0xFF;
        else
            return (reg_value<N - 4>(cpu) >> 8) & 0xFF;
    } else if constexpr (W == 16) {
        return reg_value<N>(cpu) & 0xFFFF;
    } else {
        return reg_value<N>(cpu);
    }
}

// Writes only the operand's bits; r holds W bits.
template <u32 W, u32 N>
inline void operand_write(GuestCpuState* cpu, u32 r) {
    if constexpr (W == 8) {
        constexpr u32 word = N & 3, shift = N < 4 ? 0 : 8;
        reg_set<word>(cpu, (reg_value<word>(cpu) & ~(0xFFu << shift)) | (r << shift));
    } else if constexpr (W == 16) {
        reg_set<N>(cpu, (reg_value<N>(cpu) & 0xFFFF0000u) | r);
    } else {
        reg_set<N>(cpu, r);
    }
}

// Guest address of the memory operand: base register (none: 0) + disp,
// or the EA slot.
template <u32 B>
inline u32 operand_address(const GuestCpuState* cpu, const DecodedRecord* rec) {
    if constexpr (B == kViaEa)
        return ea_value(cpu);
    else
        return reg_value<B>(cpu) + static_cast<u32>(rec->disp);
}

// The flag parts of an op that sets them; MOV passes them on.
#define ALU_SET_FLAGS(F, W, out)           \
    do {                                   \
        if constexpr (alu_sets_flags(F)) { \
            res = result_part<W>((out).r); \
            cf = (out).cf;                 \
            of = (out).of;                 \
            cpu->pf = (out).r & 0xFF;      \
        }                                  \
    } while (0)

// A register with itself: the op's result known from a alone (or from CF
// alone, for SBB), so SUB, SBB, CMP and XOR never read the register's value.
template <AluFamily F, u32 W, u32 N>
inline void alu_same_register(HANDLER_PARAMS) {
    if constexpr (F == FAM_SUB || F == FAM_XOR || F == FAM_CMP) {
        if constexpr (F != FAM_CMP) operand_write<W, N>(cpu, 0);
        res = 0;
        cf = 0;
        of = 0;
        cpu->pf = 0;
    } else if constexpr (F == FAM_SBB) {
        const AluResult out{(0u - cf) & kWidthMask<W>, cf != 0, 0};
        operand_write<W, N>(cpu, out.r);
        ALU_SET_FLAGS(F, W, out);
    } else if constexpr (F == FAM_OR || F == FAM_AND || F == FAM_TEST) {
        const u32 a = operand_read<W, N>(cpu);
        const AluResult out{a, 0, 0};
        ALU_SET_FLAGS(F, W, out);
    } else {
        const u32 a = operand_read<W, N>(cpu);
        const AluResult out = alu_compute<F, W>(a, a, cf, of);
        if constexpr (alu_stores(F)) operand_write<W, N>(cpu, out.r);
        ALU_SET_FLAGS(F, W, out);
    }
    TAIL_NEXT();
}

template <AluFamily F, u32 W, u32 D, u32 S>
void alu_rr(HANDLER_PARAMS) {
    if constexpr (D == S && F != FAM_MOV) {
        alu_same_register<F, W, D>(HANDLER_ARGS);
    } else {
        const u32 a = alu_reads_destination(F) ? operand_read<W, D>(cpu) : 0;
        const AluResult out = alu_compute<F, W>(a, operand_read<W, S>(cpu), cf, of);
        if constexpr (alu_stores(F)) operand_write<W, D>(cpu, out.r);
        ALU_SET_FLAGS(F, W, out);
        TAIL_NEXT();
    }
}

template <AluFamily F, u32 W, u32 D>
void alu_ri(HANDLER_PARAMS) {
    const u32 a = alu_reads_destination(F) ? operand_read<W, D>(cpu) : 0;
    const AluResult out = alu_compute<F, W>(a, rec->imm & kWidthMask<W>, cf, of);
    if constexpr (alu_stores(F)) operand_write<W, D>(cpu, out.r);
    ALU_SET_FLAGS(F, W, out);
    TAIL_NEXT();
}

// Register destination, memory source. The address comes from the
// registers as they were, before the destination is written.
template <AluFamily F, u32 W, u32 R, u32 B>
void alu_rm(HANDLER_PARAMS) {
    const u32 b = handler_read<W>(guest_base, operand_address<B>(cpu, rec));
    const u32 a = alu_reads_destination(F) ? operand_read<W, R>(cpu) : 0;
    const AluResult out = alu_compute<F, W>(a, b, cf, of);
    if constexpr (alu_stores(F)) operand_write<W, R>(cpu, out.r);
    ALU_SET_FLAGS(F, W, out);
    TAIL_NEXT();
}

// Memory destination, register source: written back at the address read,
// also when the value is unchanged.
template <AluFamily F, u32 W, u32 R, u32 B>
void alu_mr(HANDLER_PARAMS) {
    const u32 address = operand_address<B>(cpu, rec);
    const u32 a = alu_reads_destination(F) ? handler_read<W>(guest_base, address) : 0;
    const AluResult out = alu_compute<F, W>(a, operand_read<W, R>(cpu), cf, of);
    if constexpr (alu_stores(F)) handler_write<W>(guest_base, address, out.r);
    ALU_SET_FLAGS(F, W, out);
    TAIL_NEXT();
}

template <AluFamily F, u32 W, u32 B>
void alu_mi(HANDLER_PARAMS) {
    const u32 address = operand_address<B>(cpu, rec);
    const u32 a = alu_reads_destination(F) ? handler_read<W>(guest_base, address) : 0;
    const AluResult out = alu_compute<F, W>(a, rec->imm & kWidthMask<W>, cf, of);
    if constexpr (alu_stores(F)) handler_write<W>(guest_base, address, out.r);
    ALU_SET_FLAGS(F, W, out);
    TAIL_NEXT();
}

#undef ALU_SET_FLAGS

// The member at entry E of the block of op F at width W.
template <AluFamily F, u32 W, u32 E>
constexpr HandlerFn alu_entry() {
    if constexpr (E < kAluRI) {
        return alu_rr<F, W, E / 8, E % 8>;
    } else if constexpr (E < kAluRM) {
        return alu_ri<F, W, E - kAluRI>;
    } else if constexpr (F == FAM_TEST && E < kAluMR) {
        // No decoding makes TEST with the register first and memory second:
        // those slots hold the MR twin, which computes the same.
        return alu_entry<F, W, E + (kAluMR - kAluRM)>();
    } else if constexpr (E < kAluRMEa) {
        return alu_rm<F, W, (E - kAluRM) / 9, (E - kAluRM) % 9>;
    } else if constexpr (E < kAluMR) {
        return alu_rm<F, W, E - kAluRMEa, kViaEa>;
    } else if constexpr (E < kAluMREa) {
        return alu_mr<F, W, (E - kAluMR) / 9, (E - kAluMR) % 9>;
    } else if constexpr (E < kAluMI) {
        return alu_mr<F, W, E - kAluMREa, kViaEa>;
    } else if constexpr (E < kAluRowSize - 1) {
        return alu_mi<F, W, E - kAluMI>;
    } else {
        return nullptr;  // entry 241: never selected
    }
}

template <AluFamily F, u32 W, std::size_t... E>
constexpr std::array<HandlerFn, kAluRowSize> alu_row(std::index_sequence<E...>) {
    return {alu_entry<F, W, E>()...};
}

}  // namespace alu_family

#define ALU_BLOCK(F, W) alu_family::alu_row<F, W>(std::make_index_sequence<kAluRowSize>{})
