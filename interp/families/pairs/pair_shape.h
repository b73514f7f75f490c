// What an entry of a pair block stands for: the first instruction's form,
// the counted or uncounted half and the operands. The members and their
// names are both generated from this one decoding of the block layout.
#pragma once

#include "interp/handlers.h"

namespace pairs {

// The blocks in table order; not the x86 condition order.
enum PairCond : u32 { P_JE, P_JNE, P_JB, P_JAE, P_JL, P_JGE, P_JLE, P_JG, kPairBlocks };

// x86 condition code of each block.
constexpr u32 kPairBlockCc[kPairBlocks] = {4, 5, 2, 3, 12, 13, 14, 15};

// The block of condition code cc, or -1 for the conditions that never pair.
constexpr int pair_block_of_cc(u32 cc) {
    for (u32 b = 0; b < kPairBlocks; ++b)
        if (kPairBlockCc[b] == cc) return static_cast<int>(b);
    return -1;
}

enum PairForm : u32 {
    PF_CMP_RR32,
    PF_TEST_RR32,
    PF_TEST_RR8,
    PF_CMP_RI32,
    PF_TEST_RI8,
    PF_DEC_R32,
    PF_CMP_RM32,
    PF_CMP_MR32,
};

// The memory operand's base of the via-EA members: the address is the EA slot.
constexpr u32 kPairViaEa = 10;

struct PairShape {
    PairForm form;
    bool counted;
    u32 a;  // first register (byte register for the byte forms), or the memory form's register
    u32 b;  // second register; the memory form's base 0-8 or kPairViaEa; else 0
};

constexpr PairShape pair_shape(u32 e) {
    if (e < kPairCmpRI32) {
        const u32 i = e % 64;
        const PairForm f = e < kPairTestRR32  ? PF_CMP_RR32
                           : e < kPairTestRR8 ? PF_TEST_RR32
                                              : PF_TEST_RR8;
        return {f, (e / 64) % 2 == 0, i / 8, i % 8};
    }
    if (e < kPairCmpRM32) {
        const u32 k = e - kPairCmpRI32;
        constexpr PairForm forms[3] = {PF_CMP_RI32, PF_TEST_RI8, PF_DEC_R32};
        return {forms[k / 16], (k / 8) % 2 == 0, k % 8, 0};
    }
    const bool rm = e < kPairCmpMR32;
    const u32 k = e - (rm ? kPairCmpRM32 : kPairCmpMR32);
    const PairForm f = rm ? PF_CMP_RM32 : PF_CMP_MR32;
    if (k < 144) return {f, k / 72 == 0, (k % 72) / 9, (k % 72) % 9};
    return {f, (k - 144) / 8 == 0, (k - 144) % 8, kPairViaEa};
}

}  // namespace pairs
