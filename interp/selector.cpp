// The handler selector: the specialised handler for a record's op, width,
// form and registers where one exists, else the generic handler.
#include "interp/decoder.h"
#include "interp/handlers.h"
#include "interp/interp.h"

namespace {

#if QZ_HAVE_SPECIAL
#define ALU_EA_ENTRY(name) alu_##name##_EA,
#define UNARY_EA_ENTRY(name) unary_##name##_EA,
// Indexed by family * 3 + width, ten families of three widths, so ALU_MI_EA_OPS must list its ops
// in that order: family 2 at width 1 is entry 7.
constexpr HandlerFn kAluMiEa[30] = {ALU_MI_EA_OPS(ALU_EA_ENTRY)};
// Four kinds of three widths, indexed by kind * 3 + width in select_unary.
constexpr HandlerFn kUnaryMEa[12] = {UNARY_M_EA_OPS(UNARY_EA_ENTRY)};
#undef ALU_EA_ENTRY
#undef UNARY_EA_ENTRY
#endif

// A table entry, or null when the table, its row or the entry is missing.
HandlerFn entry_of(const HandlerFn* table, u32 i) { return table ? table[i] : nullptr; }
// For tables of rows, where a whole row can be null as well as the table, so both are tested
// before the entry is read.
HandlerFn entry_of(const HandlerFn* const* rows, u32 row, u32 i) {
    return rows && rows[row] ? rows[row][i] : nullptr;
}

bool uses_fs(const DecodedRecord* r) { return r->base == REG_FSBASE || r->index == REG_FSBASE; }

// The handler of a memory form: by base without an index register, via EA
// (with an address record) with one. Null: no such handler.
HandlerFn memory_form(const DecodedRecord* r, HandlerFn by_base, HandlerFn via_ea, int* wants) {
    // No index register means the handler can add base and displacement itself. by_base may be
    // null here, which sends the caller to the generic handler.
    if (r->index == REG_NONE) return by_base;
    // An EA handler reads its address from cpu->ea, which an address record fills just before it.
    // Without eapre handlers nothing would fill it, so the form counts as missing.
    if (!via_ea || !handler_tables.eapre) return nullptr;
    *wants = 1;
    // *wants is set on this path alone and never cleared, so the caller has to start it at 0.
    return via_ea;
}

// Row of a register operand in a table of the given width (0, 1, 2).
u32 row_of(u32 code, u32 width) { return width == 0 ? byte_row(code) : word_row(code); }

// Splits the op number into its parts: each family takes 15 consecutive ops, three widths of five
// forms. With k = 37, family is 2, width is 7 / 5 = 1 and form is 37 % 5 = 2, which gives row 7.
// This relies on the op enumeration keeping that order.
HandlerFn select_alu(const DecodedRecord* r, int* wants) {
    const u32 k = r->op - OP_ADD_RR8;
    const u32 family = k / 15, width = k % 15 / 5, form = k % 5;
    const HandlerFn* const* rows = handler_tables.alu_blocks;
    const u32 row = family * 3 + width;
    const u32 d = row_of(r->dst, width), s = row_of(r->src, width), b = r->base;
    switch (form) {
        case FORM_RR:
            // Eight sources for each destination, so d = 2 and s = 3 is entry 19 of the RR part.
            return entry_of(rows, row, kAluRR + d * 8 + s);
        case FORM_RI:
            return entry_of(rows, row, kAluRI + d);
        case FORM_RM:
            // Nine bases for each register: the eight registers and REG_NONE, which is word 8 and
            // stands for an absolute address. The last entry is 7 * 9 + 8 = 71.
            return memory_form(r, entry_of(rows, row, kAluRM + d * 9 + b),
                               entry_of(rows, row, kAluRMEa + d), wants);
        case FORM_MR:
            return memory_form(r, entry_of(rows, row, kAluMR + s * 9 + b),
                               entry_of(rows, row, kAluMREa + s), wants);
        // MI has no register operand, so its block part is indexed by base alone and its EA form
        // needs just one handler for each family and width, kept in a table of its own.
        default:
            return memory_form(r, entry_of(rows, row, kAluMI + b),
                               entry_of(handler_tables.alu_mi_ea, family * 3 + width), wants);
    }
}

// Each kind takes six ops: three widths, each as a register form and then a memory form. With k =
// 15, kind is 2, width is 3 / 2 = 1 and the odd k means memory. A row holds eight register entries
// followed by nine base entries.
HandlerFn select_unary(const DecodedRecord* r, int* wants) {
    const u32 k = r->op - OP_INC_R8;
    const u32 kind = k / 6, width = k % 6 / 2;
    const bool memory = k & 1;
    const u32 row = kind * 3 + width;
    if (!memory) return entry_of(handler_tables.unary, row, row_of(r->dst, width));
    return memory_form(r, entry_of(handler_tables.unary, row, 8 + r->base),
                       entry_of(handler_tables.unary_m_ea, row), wants);
}

// MOVZX/MOVSX and the IMUL forms share the block layout.
HandlerFn select_movx_like(const DecodedRecord* r, const HandlerFn* block, bool byte_source,
                           bool memory, int* wants) {
    // Both candidates below are read from the block before memory_form chooses between them, so a
    // missing block has to be caught first.
    if (!block) return nullptr;
    const u32 d = word_row(r->dst);
    // The destination is a word register even when the source is a byte, so only the source
    // switches to byte_row, which tells AL from AH.
    if (!memory) return block[kMovxR + d * 8 + (byte_source ? byte_row(r->src) : word_row(r->src))];
    return memory_form(r, block[kMovxM + d * 9 + r->base], block[kMovxMEa + d], wants);
}

const HandlerFn* row_or_null(const HandlerFn* const* rows, u32 row) {
    return rows ? rows[row] : nullptr;
}

// Row 3 takes whatever has no row of its own: the other kinds, a count that masks to 0, and an imm
// with bit 0x100 set. An imm of 0x20 masks to 0 and stays in row 3, while 0x21 masks to 1 and uses
// the row of its kind.
HandlerFn select_shift32(const DecodedRecord* r) {
    u32 row = 3;
    if ((r->imm & 31) != 0 && (r->imm & 0x100) == 0) {
        switch (r->src) {
            case 4:
            case 6:
                row = 0;
                break;  // SHL, SAL
            case 5:
                row = 1;
                break;  // SHR
            case 7:
                row = 2;
                break;  // SAR
            default:
                break;
        }
    }
    return entry_of(handler_tables.shift32, row, word_row(r->dst));
}

// The FS test has to come before any table lookup: REG_FSBASE is word 9, one past the nine bases,
// so d * 9 + 9 would silently pick the next register's first entry.
HandlerFn select_specialised(const DecodedRecord* r, int* wants) {
    // Only memory operands use FS, and those always get the generic handler.
    if (uses_fs(r)) return nullptr;
    const u32 op = r->op;
    if (op >= OP_ADD_RR8 && op <= OP_MOV_MI32) return select_alu(r, wants);
    if (op >= OP_INC_R8 && op <= OP_NEG_M32) return select_unary(r, wants);
    const u32 d = word_row(r->dst), s = word_row(r->src);
    switch (op) {
        case OP_SHIFT_R32:
            return select_shift32(r);
        case OP_XCHG_RR32:
            return entry_of(handler_tables.xchg, d * 8 + s);
        case OP_CMOV_RR:
            // The members move 32 bits; a 16-bit CMOV is the generic handler's.
            if (r->imm & kCmov16) return nullptr;
            return entry_of(handler_tables.cmov, d * 8 + s);
        case OP_SETCC_R:
            return entry_of(handler_tables.setcc, byte_row(r->dst));
        case OP_LEA:
            // One flat table: 72 entries by destination and base, then eight EA entries by
            // destination.
            return memory_form(r, entry_of(handler_tables.lea, d * 9 + r->base),
                               entry_of(handler_tables.lea, 72 + d), wants);
        case OP_MOVZX8_R:
        case OP_MOVZX8_M:
        case OP_MOVZX16_R:
        case OP_MOVZX16_M:
        case OP_MOVSX8_R:
        case OP_MOVSX8_M:
        case OP_MOVSX16_R:
        case OP_MOVSX16_M: {
            // The eight ops must stay consecutive and alternate byte and 16-bit sources.
            // OP_MOVSX8_M has k = 5, hence block 2, whose even number means a byte source, and the
            // memory form.
            const u32 k = op - OP_MOVZX8_R;  // block k / 2, memory form when odd
            const u32 block = k / 2;
            return select_movx_like(r, row_or_null(handler_tables.movx, block), block % 2 == 0,
                                    k & 1, wants);
        }
        case OP_IMUL_RR32:
        case OP_IMUL_RM32:
            return select_movx_like(r, row_or_null(handler_tables.imul, 0), false,
                                    op == OP_IMUL_RM32, wants);
        // Block 1 holds the forms with an immediate, block 0 those without.
        case OP_IMUL_RRI32:
        case OP_IMUL_RMI32:
            return select_movx_like(r, row_or_null(handler_tables.imul, 1), false,
                                    op == OP_IMUL_RMI32, wants);
        // The stack table holds eight PUSH entries, eight POP entries and then PUSH of memory by
        // base from 16 on.
        case OP_PUSH_R:
            return entry_of(handler_tables.stack, d);
        case OP_POP_R:
            return entry_of(handler_tables.stack, 8 + d);
        case OP_PUSH_M:
            return memory_form(r, entry_of(handler_tables.stack, 16 + r->base),
                               handler_tables.stack_push_m_ea, wants);
        case OP_PUSH_I:
            return handler_tables.push_i;
        case OP_LEAVE:
            return handler_tables.leave;
        case OP_CDQ:
            return handler_tables.cdq;
        case OP_JMP:
            // A jump to its own address or a lower one is counted. The stub records built by
            // make_stub_record have imm equal to eip, so an OP_JMP stub lands here as counted.
            return r->imm <= r->eip ? special_JMP_counted : special_JMP_uncounted;
        case OP_CALL:
            return special_CALL;
        case OP_RET:
            return special_RET;
        case OP_JMP_R:
            return entry_of(handler_tables.indirect, kIndirectJmpR + d);
        case OP_CALL_R:
            return entry_of(handler_tables.indirect, kIndirectCallR + d);
        case OP_JMP_M:
            // The EA handler is named directly rather than read from a table, but memory_form
            // still refuses it when there are no eapre handlers.
            return memory_form(r, entry_of(handler_tables.indirect, kIndirectJmpM + r->base),
                               indirect_JMP_M_EA, wants);
        case OP_CALL_M:
            return memory_form(r, entry_of(handler_tables.indirect, kIndirectCallM + r->base),
                               indirect_CALL_M_EA, wants);
        default:
            return nullptr;
    }
}

}  // namespace

// The groups built so far (QZ_HAVE_<GROUP>, set in interp/CMakeLists.txt).
HandlerTables handler_tables = {
    generic_handlers, jcc_handlers, indirect_handlers,
#if QZ_HAVE_ADDRESS_RECORDS
    eapre_handlers,
#else
    nullptr,
#endif
#if QZ_HAVE_SPECIAL
    kAluMiEa,         kUnaryMEa,    stack_PUSH_M_EA,   special_PUSH_I, special_LEAVE, special_CDQ,
#else
    nullptr,          nullptr,      nullptr,           nullptr, nullptr, nullptr,
#endif
#if QZ_HAVE_ALU_BLOCKS
    alu_blocks,
#else
    nullptr,
#endif
#if QZ_HAVE_UNARY_HANDLERS
    unary_handlers,
#else
    nullptr,
#endif
#if QZ_HAVE_MOVX_HANDLERS
    movx_handlers,
#else
    nullptr,
#endif
#if QZ_HAVE_SHIFT32_HANDLERS
    shift32_handlers,
#else
    nullptr,
#endif
#if QZ_HAVE_IMUL_HANDLERS
    imul_handlers,
#else
    nullptr,
#endif
#if QZ_HAVE_STACK_HANDLERS
    stack_handlers.data(),
#else
    nullptr,
#endif
#if QZ_HAVE_LEA_HANDLERS
    lea_handlers.data(),
#else
    nullptr,
#endif
#if QZ_HAVE_SETCC_HANDLERS
    setcc_handlers.data(),
#else
    nullptr,
#endif
#if QZ_HAVE_CMOV_HANDLERS
    cmov_handlers.data(),
#else
    nullptr,
#endif
#if QZ_HAVE_XCHG_HANDLERS
    xchg_handlers.data(),
#else
    nullptr,
#endif
#if QZ_HAVE_PAIR_HANDLERS
    pair_handlers,
#else
    nullptr,
#endif
};

// Sets *wants_address_record to 1 when the chosen handler reads the EA slot and otherwise leaves
// it alone, so callers pass in a 0. The caller must then place an OP_EAPRE record directly ahead
// of this one, as translate_block does.
HandlerFn select_handler(const DecodedRecord* rec, int* wants_address_record) {
    // An op outside the table is given the OP_UD handler instead of an index past its end.
    const HandlerFn generic = handler_tables.generic[rec->op < kOpCount ? rec->op : u32{OP_UD}];
    // Returning here skips the jcc and specialised handlers alike, and no address record is asked
    // for.
    if (interp_generic_mode()) return generic;
    if (rec->op >= OP_JO && rec->op <= OP_JG) {
        const u32 cc = rec->op - OP_JO;
        // Entries 0 to 15 are the counted jumps, to the same or a lower address, and 16 to 31 the
        // others. Condition 4 jumping forward is entry 20.
        return handler_tables.jcc[rec->imm <= rec->eip ? cc : 16 + cc];
    }
    int wants = 0;
    if (HandlerFn special = select_specialised(rec, &wants)) {
        if (wants) *wants_address_record = 1;
        return special;
    }
    return generic;
}
