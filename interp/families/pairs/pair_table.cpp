// pair_handlers: the eight blocks, and the members' names.
#include "interp/families/pairs/pair_blocks.h"
#include "interp/families/pairs/pair_shape.h"

// Gathers the condition blocks into one table of rows and spells out a member's name from its
// block and entry numbers. Rows follow PairCond order, as do the jump names. Naming decodes the
// entry with the same pair_shape that picked the member, so both follow one layout.
constinit const HandlerFn* const pair_handlers[8] = {
    pair_block_JE.data(), pair_block_JNE.data(), pair_block_JB.data(),  pair_block_JAE.data(),
    pair_block_JL.data(), pair_block_JGE.data(), pair_block_JLE.data(), pair_block_JG.data(),
};

namespace {

const char* const kRegisters[8] = {"EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI"};
const char* const kByteRegisters[8] = {"AL", "CL", "DL", "BL", "AH", "CH", "DH", "BH"};
const char* const kJumps[8] = {"JE", "JNE", "JB", "JAE", "JL", "JGE", "JLE", "JG"};
// Indexed by PairForm, so the order must match that enum.
const char* const kForms[8] = {"CMP_RR32", "TEST_RR32", "TEST_RR8", "CMP_RI32",
                               "TEST_RI8", "DEC_R32",   "CMP_RM32", "CMP_MR32"};

}  // namespace

std::string pair_member_name(u32 block, u32 entry) {
    using namespace pairs;
    if (block >= kPairBlocks || entry >= kPairBlockSize) return "";
    const PairShape s = pair_shape(entry);
    const bool bytes = s.form == PF_TEST_RR8 || s.form == PF_TEST_RI8;
    const char* const* names = bytes ? kByteRegisters : kRegisters;
    std::string name = std::string("pair_") + kForms[s.form];
    if (s.b == kPairViaEa) name += "_EA";
    name += std::string("_") + kJumps[block] + (s.counted ? "_counted_" : "_uncounted_");
    name += names[s.a];
    switch (s.form) {
        case PF_CMP_RR32:
        case PF_TEST_RR32:
        case PF_TEST_RR8:
            name += std::string("_") + names[s.b];
            break;
        case PF_CMP_RM32:
        case PF_CMP_MR32:
            // REG_NONE is 8, one past the register names, so it is tested before the lookup: entry
            // kPairCmpRM32 + 8 of block 0 gives pair_CMP_RM32_JE_counted_EAX_none.
            if (s.b != kPairViaEa)
                name += std::string("_") + (s.b == REG_NONE ? "none" : names[s.b]);
            break;
        // The immediate and DEC forms carry b = 0 as filler, not as EAX or AL.
        default:
            break;
    }
    return name;
}
