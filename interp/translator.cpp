// The block translator: guest code into decoded records, on demand.
//
// A block is the straight-line code from one address up to an instruction
// that ends it (or to code already translated, or to the end of the code),
// laid out as consecutive records: a PATCH record ahead of a hooked
// instruction, an address record ahead of an instruction whose handler takes
// its operand address from the EA slot, and a compare fused with the
// conditional jump behind it into a one-step pair where a pair handler
// exists. Each translated address keeps the index of its first record in
// its range's map, so nothing is decoded twice.
#include <cstdlib>

#include "interp/decoder.h"
#include "interp/handlers.h"
#include "interp/hooks.h"
#include "interp/interp.h"
#include "runtime/log.h"

namespace {

// Arena positions that keep a block, with its PATCH, address and stub
// records, inside one arena.
constexpr u32 kLastBlockStart = 0x7FFB;  // a new instruction starts below this
constexpr u32 kLastPairCompare = 0x7FF4;
constexpr u32 kLastPairJump = 0x7FFA;

int read_switch(const char* name) { return std::getenv(name) != nullptr ? 1 : 0; }
int generic_switch = -1;
int nofuse_switch = -1;

u32 arena_position() { return next_record & (kArenaRecords - 1); }

u32* cell_of(CodeRange* range, u32 address) {
    return range ? &range->map[address - range->start] : nullptr;
}

bool has_hook(u32 address) {
    return interp_hook_find(address, HOOK_NATIVE) || interp_hook_find(address, HOOK_PATCH);
}

bool is_jcc(u32 op) { return op >= OP_JO && op <= OP_JG; }

// Condition block of pair_handlers for a jump op, or -1 for the jumps that
// never pair.
int pair_block_of(u32 jump_op) {
    switch (jump_op) {
        case OP_JE:
            return 0;
        case OP_JNE:
            return 1;
        case OP_JB:
            return 2;
        case OP_JAE:
            return 3;
        case OP_JL:
            return 4;
        case OP_JGE:
            return 5;
        case OP_JLE:
            return 6;
        case OP_JG:
            return 7;
        default:
            return -1;
    }
}

bool is_pair_compare(u32 op) {
    switch (op) {
        case OP_CMP_RR32:
        case OP_CMP_RM32:
        case OP_CMP_MR32:
        case OP_CMP_RI32:
        case OP_TEST_RR8:
        case OP_TEST_RI8:
        case OP_TEST_RR32:
        case OP_DEC_R32:
            return true;
        default:
            return false;
    }
}

// The pair handler for compare c followed by jump j, or null. *via_ea tells
// whether it takes its operand address from the EA slot.
HandlerFn pair_handler_for(const DecodedRecord& c, const DecodedRecord& j, int* via_ea) {
    *via_ea = 0;
    const int block = pair_block_of(j.op);
    if (block < 0 || !handler_tables.pairs || !handler_tables.pairs[block]) return nullptr;
    const bool counted = j.imm <= j.eip;
    const u32 d = word_row(c.dst), s = word_row(c.src);
    u32 entry;
    switch (c.op) {
        case OP_CMP_RR32:
            entry = kPairCmpRR32 + (counted ? 0 : 64) + d * 8 + s;
            break;
        case OP_TEST_RR32:
            entry = kPairTestRR32 + (counted ? 0 : 64) + d * 8 + s;
            break;
        case OP_TEST_RR8:
            entry = kPairTestRR8 + (counted ? 0 : 64) + byte_row(c.dst) * 8 + byte_row(c.src);
            break;
        case OP_CMP_RI32:
            entry = kPairCmpRI32 + (counted ? 0 : 8) + d;
            break;
        case OP_TEST_RI8:
            entry = kPairTestRI8 + (counted ? 0 : 8) + byte_row(c.dst);
            break;
        case OP_DEC_R32:
            entry = kPairDecR32 + (counted ? 0 : 8) + d;
            break;
        case OP_CMP_RM32:
        case OP_CMP_MR32: {
            if (c.base == REG_FSBASE || c.index == REG_FSBASE) return nullptr;
            const bool rm = c.op == OP_CMP_RM32;
            const u32 reg = rm ? d : s;
            if (c.index == REG_NONE) {
                entry = (rm ? kPairCmpRM32 : kPairCmpMR32) + (counted ? 0 : 72) + reg * 9 + c.base;
            } else {
                if (!handler_tables.eapre) return nullptr;
                entry = (rm ? kPairCmpRM32Ea : kPairCmpMR32Ea) + (counted ? 0 : 8) + reg;
                *via_ea = 1;
            }
            break;
        }
        default:
            return nullptr;
    }
    return handler_tables.pairs[block][entry];
}

DecodedRecord* control_record(u16 op, u32 address, void* fn, u32* index) {
    DecodedRecord* r = allocate_record(index);
    r->op = op;
    r->eip = address;
    r->base = REG_NONE;
    r->index = REG_NONE;
    r->link = fn;
    int ignored = 0;
    r->handler = select_handler(r, &ignored);
    return r;
}

}  // namespace

bool interp_generic_mode() {
    if (generic_switch < 0) generic_switch = read_switch("INTERP_GENERIC");
    return generic_switch != 0;
}

bool interp_nofuse_mode() {
    if (nofuse_switch < 0) nofuse_switch = read_switch("INTERP_NOFUSE");
    return nofuse_switch != 0;
}

DecodedRecord* make_stub_record(u32 addr, const u32* cell) {
    DecodedRecord* r = allocate_record(nullptr);
    r->eip = addr;
    r->imm = addr;
    r->base = REG_NONE;
    r->index = REG_NONE;
    if (cell && *cell != 0) {
        r->op = OP_CHAIN;
        r->link = record_at(*cell);
    } else {
        // Its target is its own address, so it is a counted jump.
        r->op = OP_JMP;
    }
    int ignored = 0;
    r->handler = select_handler(r, &ignored);
    return r;
}

DecodedRecord* translate_block(u32 addr) {
    CodeRange* range = code_range_of(addr);
    if (!range) return nullptr;
    if (const u32 cell = *cell_of(range, addr)) return record_at(cell);

    DecodedRecord* first = nullptr;
    DecodedRecord* last = nullptr;
    DecodedRecord* pending = nullptr;  // a compare fused with the instruction at a
    u32 a = addr;
    for (;;) {
        range = code_range_of(a);
        u32* cell = cell_of(range, a);
        if (pending && (!range || *cell != 0 || arena_position() > kLastPairJump || has_hook(a)))
            win32hle_fatal(
                "interp32: the jump of a one-step pair at 0x%08X would not follow its compare", a);

        if (!range || *cell != 0) {
            DecodedRecord* stub = make_stub_record(a, cell);
            if (last && stub != last + 1) win32hle_fatal("interp32: block split");
            return first ? first : stub;
        }

        if (arena_position() >= kLastBlockStart) {
            if (last) {
                make_stub_record(a, nullptr);
                return first;
            }
            // The rest of this arena is never used.
            next_record = (next_record | (kArenaRecords - 1)) + 1;
        }

        u32 index;
        if (const InterpHook* hook = interp_hook_find(a, HOOK_NATIVE)) {
            DecodedRecord* r = control_record(OP_NATIVE, a, hook->fn, &index);
            *cell = index;
            return first ? first : r;
        }
        bool cell_set = false;
        if (const InterpHook* hook = interp_hook_find(a, HOOK_PATCH)) {
            DecodedRecord* r = control_record(OP_PATCH, a, hook->fn, &index);
            *cell = index;
            cell_set = true;
            if (!first) first = r;
        }

        DecodedRecord scratch{};
        const int ends_block = decode_instruction(a, &scratch);
        int wants_address_record = 0;
        HandlerFn handler = select_handler(&scratch, &wants_address_record);

        bool fused = false;
        if (!ends_block && is_pair_compare(scratch.op) && arena_position() <= kLastPairCompare) {
            const u32 b = a + scratch.length;
            CodeRange* jump_range = code_range_of(b);
            if (jump_range && *cell_of(jump_range, b) == 0 && !has_hook(b)) {
                DecodedRecord jump{};
                decode_instruction(b, &jump);
                if (is_jcc(jump.op) && !interp_nofuse_mode() && !interp_generic_mode()) {
                    int via_ea = 0;
                    if (HandlerFn pair = pair_handler_for(scratch, jump, &via_ea)) {
                        handler = pair;
                        wants_address_record = via_ea;
                        fused = true;
                    }
                }
            }
        }
        if (!fused && pending && !is_jcc(scratch.op))
            win32hle_fatal("interp32: a one-step pair at 0x%08X without its jump", a);

        if (wants_address_record) {
            DecodedRecord* r = allocate_record(&index);
            *r = scratch;
            r->op = OP_EAPRE;
            r->handler = handler_tables.eapre[scratch.base * 8 + scratch.index];
            if (!cell_set) {
                *cell = index;
                cell_set = true;
            }
            if (!first) first = r;
        }

        DecodedRecord* r = allocate_record(&index);
        *r = scratch;
        r->handler = handler;
        if (pending) {
            if (r != pending + 1)
                win32hle_fatal("interp32: a one-step pair's jump at 0x%08X is not the next record",
                               a);
            pending = nullptr;
        }
        if (fused) pending = r;
        if (!cell_set) *cell = index;
        last = r;
        if (!first) first = r;

        if (ends_block) return first;
        a += scratch.length;
    }
}
