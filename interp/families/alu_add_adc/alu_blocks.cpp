// alu_blocks: the rows of the families that are built (QZ_HAVE_<GROUP> from
// interp/CMakeLists.txt), null for the rest.
#include "interp/families/alu_add_adc/alu_blocks.h"

#include "interp/alu.h"

#define ROW(name) alu_block_##name.data()
// Drops the name, so a row whose source is not built is never referenced and the link does not
// need its definition.
#define NO_ROW(name) nullptr

#if QZ_HAVE_ADD_ADC_BLOCKS
#define ADD_ADC(name) ROW(name)
#else
#define ADD_ADC(name) NO_ROW(name)
#endif
#if QZ_HAVE_SUBTRACT_BLOCKS
#define SUBTRACT(name) ROW(name)
#else
#define SUBTRACT(name) NO_ROW(name)
#endif
#if QZ_HAVE_LOGIC_BLOCKS
#define LOGIC(name) ROW(name)
#else
#define LOGIC(name) NO_ROW(name)
#endif
#if QZ_HAVE_MOV_BLOCKS
#define MOV(name) ROW(name)
#else
#define MOV(name) NO_ROW(name)
#endif

// clang-format off
constinit const HandlerFn* const alu_blocks[30] = {
    ADD_ADC(ADD8),   ADD_ADC(ADD16),   ADD_ADC(ADD32),
    LOGIC(OR8),      LOGIC(OR16),      LOGIC(OR32),
    ADD_ADC(ADC8),   ADD_ADC(ADC16),   ADD_ADC(ADC32),
    SUBTRACT(SBB8),  SUBTRACT(SBB16),  SUBTRACT(SBB32),
    LOGIC(AND8),     LOGIC(AND16),     LOGIC(AND32),
    SUBTRACT(SUB8),  SUBTRACT(SUB16),  SUBTRACT(SUB32),
    LOGIC(XOR8),     LOGIC(XOR16),     LOGIC(XOR32),
    SUBTRACT(CMP8),  SUBTRACT(CMP16),  SUBTRACT(CMP32),
    LOGIC(TEST8),    LOGIC(TEST16),    LOGIC(TEST32),
    MOV(MOV8),       MOV(MOV16),       MOV(MOV32),
};
// clang-format on

namespace {

// width is 0, 1 or 2 for 8, 16 or 32 bits, and n must be 0 to 7, as neither is checked. Number 4
// is AH at 8 bits but SP or ESP at the wider ones.
const char* register_name(u32 width, u32 n) {
    static const char* const names[3][8] = {
        {"AL", "CL", "DL", "BL", "AH", "CH", "DH", "BH"},
        {"AX", "CX", "DX", "BX", "SP", "BP", "SI", "DI"},
        {"EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI"},
    };
    return names[width][n];
}

// REG_NONE has no entry in the name table, so it is caught before the lookup. Bases are named at
// 32 bits whatever the operand width.
std::string base_name(u32 base) { return base == REG_NONE ? "none" : register_name(2, base); }

}  // namespace

std::string alu_member_name(u32 row, u32 entry) {
    if (row >= 30 || entry >= kAluRowSize - 1) return "";
    const u32 width = row % 3;
    const auto op = [&](AluForm form) {
        // Relies on the op numbers running five forms per row, in the order of alu_blocks: row 17
        // (SUB32) starts 85 past OP_ADD_RR8.
        return std::string("alu_") + op_names[OP_ADD_RR8 + 5 * row + form] + "_";
    };
    const auto reg = [&](u32 n) { return std::string(register_name(width, n)); };
    // The tests go up through the block layout, so each one needs only its upper bound.
    if (entry < kAluRI) return op(FORM_RR) + reg(entry / 8) + "_" + reg(entry % 8);
    if (entry < kAluRM) return op(FORM_RI) + reg(entry - kAluRI);
    // Nine bases per register, the ninth being none: offset 31 gives register 3 and base 4, EBX
    // and ESP at 32 bits.
    if (entry < kAluRMEa)
        return op(FORM_RM) + reg((entry - kAluRM) / 9) + "_" + base_name((entry - kAluRM) % 9);
    if (entry < kAluMR) return op(FORM_RM) + reg(entry - kAluRMEa) + "_EA";
    if (entry < kAluMREa)
        return op(FORM_MR) + reg((entry - kAluMR) / 9) + "_" + base_name((entry - kAluMR) % 9);
    if (entry < kAluMI) return op(FORM_MR) + reg(entry - kAluMREa) + "_EA";
    return op(FORM_MI) + base_name(entry - kAluMI);
}
