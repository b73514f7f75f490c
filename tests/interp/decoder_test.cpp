// Decoder golden tables (bytes -> record fields) and a length sweep against
// the host disassembler.
#include "interp/decoder.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/cpu_state.h"
#include "runtime/guest_memory.h"

namespace {

// The fixture maps 0x00400000 up to 0x00410000, end excluded. Expected addresses in the tables and
// the end-of-region test are worked out from these numbers, so moving the block means recomputing
// them.
constexpr u32 kCodeBase = 0x00400000;
constexpr u32 kCodeSize = 0x10000;
// Branch targets are expected as absolute addresses, so many table rows depend on this value. "74
// 05", for instance, lands on 0x401000 + 2 + 5 = 0x401007.
constexpr u32 kCodeAt = 0x00401000;  // where a case's bytes go by default

// Turns a table's byte text into bytes. Tokens are split at white space and read as hex without a
// 0x prefix: "0x66" would be taken as the byte 0 repeated 66 times, because the first x in a token
// separates the value from the count. Text that is not hex yields 0 rather than an error.
std::vector<u8> parse_hex(const char* text) {
    std::vector<u8> out;
    std::istringstream in(text);
    std::string tok;
    while (in >> tok) {
        // "66x8" repeats a byte.
        size_t x = tok.find('x');
        // For "2Ex8" the x is at index 2, so atoi reads "8" and the byte 2E goes in eight times.
        // With no x, find gives npos, the count stays 1 and the substr below takes the whole
        // token.
        int count = x == std::string::npos ? 1 : std::atoi(tok.c_str() + x + 1);
        u8 b = static_cast<u8>(std::strtoul(tok.substr(0, x).c_str(), nullptr, 16));
        out.insert(out.end(), count, b);
    }
    return out;
}

// Places an instruction in guest memory for decoding. The filler goes down first and the bytes
// over it, so up to 32 bytes left by a longer previous case are wiped as well. The region at the
// address has to be mapped beforehand.
void put_bytes(u32 at, const std::vector<u8>& bytes) {
    // INT3 filler after the bytes, so an over-long read shows in the length.
    u64 room = 0x100000000ull - at;
    // The filler is cut at the top of the 32-bit space: at 0xFFFFFFFE the room is 2, so two bytes
    // are set instead of 32. The sum is done in 64 bits because 2^32 does not fit a u32. Only the
    // filler is clamped, so the caller's bytes must fit by themselves.
    std::memset(guest_ptr(at), 0xCC, room < 32 ? room : 32);
    std::memcpy(guest_ptr(at), bytes.data(), bytes.size());
}

// The position in this array is the x86 register number, which parse_value relies on when it turns
// a name into a number.
const char* reg_names32[8] = {"EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI"};
// Byte registers are numbered with the four low bytes first, so AH is 4 and not 1. Reordering the
// names would change what parse_value passes to byte_reg_code.
const char* reg_names8[8] = {"AL", "CL", "DL", "BL", "AH", "CH", "DH", "BH"};

// The expected answer of decode_instruction, kept apart from the decoder so that the two check
// each other. Conditional jumps, the LOOP group and both kinds of CALL are not listed, so tables
// expect 0 for them although they carry a target.
bool ends_block_op(u16 op) {
    return op == OP_JMP || op == OP_JMP_R || op == OP_JMP_M || op == OP_RET || op == OP_UD;
}

// One line per record: "MOV_RM32 d=0 s=0 b=3 i=1 sh=2 disp=16 imm=0x0 len=4 end=0".
std::string describe(const DecodedRecord& r, int ends) {
    // The op is checked against kOpCount before it indexes op_names, so a record holding a wild op
    // prints "?" instead of reading outside the table. The fields eip, handler and link are not
    // part of the line; check_cases compares them separately.
    char line[200];
    std::snprintf(line, sizeof line, "%s d=%u s=%u b=%u i=%u sh=%u disp=%d imm=0x%X len=%u end=%d",
                  r.op < kOpCount ? op_names[r.op] : "?", r.dst, r.src, r.base, r.index,
                  r.index_shift, r.disp, r.imm, r.length, ends);
    return line;
}

// Translates the text after the '=' according to its key. The result is 64 bits wide so that both
// -8 and 0xFFFFFFFF survive until expected_line narrows them to the field's type.
i64 parse_value(const std::string& key, const std::string& v) {
    for (u32 n = 0; n < 8; ++n) {
        // The same name has two encodings. As d or s a 32-bit register becomes four times its
        // number, so d=ECX is 4 and d=EDI is 28; as b or i it is the plain number, so b=ECX is 1.
        // A bare d=1 is therefore not ECX, which matters in the x87 tables, where d and s hold raw
        // numbers.
        if (v == reg_names32[n]) return (key == "d" || key == "s") ? 4 * n : n;
        if (v == reg_names8[n]) return byte_reg_code(n);
    }
    if (v == "NONE") return REG_NONE;
    if (v == "FS") return REG_FSBASE;
    // Base 0 lets the tables mix decimal, negative and 0x values, but a leading zero would mean
    // octal. A misspelt register name is not reported here: it reads as 0, the same value as EAX.
    return std::strtoll(v.c_str(), nullptr, 0);
}

// "OP key=value ..." with d, s (register codes or names), b, i (numbers,
// names, NONE, FS), sh, disp, imm, len; unnamed fields take the values of a
// fresh record (base and index NONE). end follows from the op.
std::string expected_line(const char* expect) {
    // Builds a record from the short table text and prints it through describe, so the expected
    // and the decoded side share one format and a mismatch shows every field of both.
    std::istringstream in(expect);
    std::string name, tok;
    in >> name;
    // kOpCount is one past the last op and so serves as "not found" until a name matches.
    u32 op = kOpCount;
    for (u32 i = 0; i < kOpCount; ++i)
        if (name == op_names[i]) op = i;
    if (op == kOpCount) {
        // This failure does not stop the test. The empty string returned next cannot equal a
        // described record, so the case also fails in check_cases, where its bytes are printed.
        ADD_FAILURE() << "no op named " << name;
        return {};
    }
    // Zeroed fields are what lets a table leave things out: "INC_R32 len=1" means EAX because its
    // code is 0, and "TEST_RR8 len=2" means AL with AL, which depends on byte_reg_code(0) being 0.
    DecodedRecord r{};
    r.op = static_cast<u16>(op);
    // Zero would be a real register here, since base and index use plain register numbers, so
    // absence needs its own value.
    r.base = r.index = REG_NONE;
    while (in >> tok) {
        size_t eq = tok.find('=');
        std::string key = tok.substr(0, eq);
        i64 v = parse_value(key, tok.substr(eq + 1));
        // The casts narrow to the width of the field. A displacement written as 0x80000000 becomes
        // the most negative i32, and an immediate written as 0xFFFFFFFF keeps all 32 bits; both
        // then print like the decoder's own values.
        if (key == "d")
            r.dst = static_cast<u8>(v);
        else if (key == "s")
            r.src = static_cast<u8>(v);
        else if (key == "b")
            r.base = static_cast<u8>(v);
        else if (key == "i")
            r.index = static_cast<u8>(v);
        else if (key == "sh")
            r.index_shift = static_cast<u8>(v);
        else if (key == "disp")
            r.disp = static_cast<i32>(v);
        else if (key == "imm")
            r.imm = static_cast<u32>(v);
        else if (key == "len")
            r.length = static_cast<u8>(v);
        else
            ADD_FAILURE() << "bad key " << key << " in " << expect;
    }
    // The end flag follows from the op, so a table line cannot state it, and an "end=" key would
    // be reported as bad.
    return describe(r, ends_block_op(r.op) ? 1 : 0);
}

// One table row. Most rows give two strings and take the default address; the third member is
// there for cases whose result depends on where the instruction sits, such as those at the top of
// the address space.
struct Case {
    const char* bytes;
    const char* expect;
    u32 at = kCodeAt;
};

// Decodes one instruction from guest memory. The bytes have to be stored before the call, as
// decode_instruction takes only the address, and the caller must have mapped that address. The
// return value goes to ends, apart from the record.
DecodedRecord decode_bytes(u32 at, const std::vector<u8>& bytes, int* ends) {
    put_bytes(at, bytes);
    DecodedRecord r;
    std::memset(&r, 0xAB, sizeof r);  // every field must be written
    *ends = decode_instruction(at, &r);
    return r;
}

// Runs a table row by row. The checks are EXPECT and not ASSERT, so one wrong row does not hide
// the rest, and the row's bytes are attached to the message because all rows share the same source
// line.
void check_cases(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        int ends = 0;
        DecodedRecord r = decode_bytes(c.at, parse_hex(c.bytes), &ends);
        EXPECT_EQ(describe(r, ends), expected_line(c.expect)) << "bytes " << c.bytes;
        EXPECT_EQ(r.eip, c.at) << c.bytes;
        // Both pointers started out filled with 0xAB, so finding them null proves that the decoder
        // cleared them and did not merely leave them alone.
        EXPECT_EQ(r.handler, nullptr) << c.bytes;
        EXPECT_EQ(r.link, nullptr) << c.bytes;
    }
}

// Fixture for the tests that decode at kCodeAt or elsewhere in the code block. It has no TearDown,
// so when several tests run in one process the allocation below is requested again for the same
// base.
class Decoder : public ::testing::Test {
protected:
    // Any other address will not do, because the tables hold absolute targets and put_bytes writes
    // straight to kCodeAt. A fatal failure in SetUp makes gtest skip the test body.
    void SetUp() override { ASSERT_EQ(guest_region_alloc(kCodeBase, kCodeSize), kCodeBase); }
};

// The op name tells the operand form: RR for two registers, RM and MR for a load or a store side
// in memory, RI and MI for an immediate, then the width. Different encodings may meet in one
// record: "00 E0" has AL in the r/m field and "02 C4" has it in the reg field, yet both give
// ADD_RR8 d=AL s=AH.
TEST_F(Decoder, TwoOperandFamilies) {
    // An 8-bit immediate of opcode 83 is sign-extended to 32 bits even for a 16-bit operation: "66
    // 83 E8 FF" gives 0xFFFFFFFF, while the full 16-bit immediate of "66 81 C3 FF FF" stays
    // 0xFFFF. In "C6 C8 00" the reg field is 1 instead of 0, so the record is UD with length 2 and
    // the immediate is not consumed.
    check_cases({
        {"01 C8", "ADD_RR32 d=EAX s=ECX len=2"},
        {"00 E0", "ADD_RR8 d=AL s=AH len=2"},
        {"02 C4", "ADD_RR8 d=AL s=AH len=2"},
        {"03 45 F8", "ADD_RM32 d=EAX b=EBP disp=-8 len=3"},
        {"66 01 C8", "ADD_RR16 d=EAX s=ECX len=3"},
        {"66 03 0E", "ADD_RM16 d=ECX b=ESI len=3"},
        {"04 FF", "ADD_RI8 imm=0xFF len=2"},
        {"08 18", "OR_MR8 s=BL b=EAX len=2"},
        {"0B 3F", "OR_RM32 d=EDI b=EDI len=2"},
        {"13 04 24", "ADC_RM32 d=EAX b=ESP len=3"},
        {"15 01 00 00 00", "ADC_RI32 imm=1 len=5"},
        {"1C 7F", "SBB_RI8 imm=0x7F len=2"},
        {"19 D1", "SBB_RR32 d=ECX s=EDX len=2"},
        {"25 78 56 34 12", "AND_RI32 imm=0x12345678 len=5"},
        {"22 E3", "AND_RR8 d=AH s=BL len=2"},
        {"66 2D 34 12", "SUB_RI16 imm=0x1234 len=4"},
        {"29 F7", "SUB_RR32 d=EDI s=ESI len=2"},
        {"31 C0", "XOR_RR32 d=EAX s=EAX len=2"},
        {"32 25 00 20 40 00", "XOR_RM8 d=AH disp=0x402000 len=6"},
        {"39 D8", "CMP_RR32 d=EAX s=EBX len=2"},
        {"3A 0D 44 33 22 11", "CMP_RM8 d=CL disp=0x11223344 len=6"},
        {"3C 80", "CMP_RI8 imm=0x80 len=2"},
        {"3D 00 00 00 80", "CMP_RI32 imm=0x80000000 len=5"},
        // group 1
        {"80 38 41", "CMP_MI8 b=EAX imm=0x41 len=3"},
        {"80 C4 01", "ADD_RI8 d=AH imm=1 len=3"},
        {"82 F1 10", "XOR_RI8 d=CL imm=0x10 len=3"},
        {"80 E7 F0", "AND_RI8 d=BH imm=0xF0 len=3"},
        {"81 7D 08 00 01 00 00", "CMP_MI32 b=EBP disp=8 imm=0x100 len=7"},
        {"66 81 C3 FF FF", "ADD_RI16 d=EBX imm=0xFFFF len=5"},
        {"66 81 38 34 12", "CMP_MI16 b=EAX imm=0x1234 len=5"},
        {"83 C4 F0", "ADD_RI32 d=ESP imm=0xFFFFFFF0 len=3"},
        {"83 64 24 04 00", "AND_MI32 b=ESP disp=4 imm=0 len=5"},
        {"66 83 E8 FF", "SUB_RI16 imm=0xFFFFFFFF len=4"},
        {"83 D1 00", "ADC_RI32 d=ECX imm=0 len=3"},
        {"83 5D FC 01", "SBB_MI32 b=EBP disp=-4 imm=1 len=4"},
        {"83 C9 FF", "OR_RI32 d=ECX imm=0xFFFFFFFF len=3"},
        // TEST never gets an RM form
        {"84 C0", "TEST_RR8 len=2"},
        {"84 23", "TEST_MR8 s=AH b=EBX len=2"},
        {"85 03", "TEST_MR32 s=EAX b=EBX len=2"},
        {"66 85 C9", "TEST_RR16 d=ECX s=ECX len=3"},
        {"A8 01", "TEST_RI8 imm=1 len=2"},
        {"A9 00 00 01 00", "TEST_RI32 imm=0x10000 len=5"},
        {"66 A9 00 80", "TEST_RI16 imm=0x8000 len=4"},
        {"F6 C4 40", "TEST_RI8 d=AH imm=0x40 len=3"},
        {"F6 48 04 02", "TEST_MI8 b=EAX disp=4 imm=2 len=4"},
        {"F7 45 08 01 00 00 00", "TEST_MI32 b=EBP disp=8 imm=1 len=7"},
        {"66 F7 C1 FF 00", "TEST_RI16 d=ECX imm=0xFF len=5"},
        // MOV
        {"88 E3", "MOV_RR8 d=BL s=AH len=2"},
        {"89 E5", "MOV_RR32 d=EBP s=ESP len=2"},
        {"8A 07", "MOV_RM8 b=EDI len=2"},
        {"8B 44 8B 10", "MOV_RM32 d=EAX b=EBX i=ECX sh=2 disp=16 len=4"},
        {"66 89 08", "MOV_MR16 s=ECX b=EAX len=3"},
        {"66 8B C3", "MOV_RR16 d=EAX s=EBX len=3"},
        {"C6 00 41", "MOV_MI8 b=EAX imm=0x41 len=3"},
        {"C6 C4 41", "MOV_RI8 d=AH imm=0x41 len=3"},
        {"C7 05 00 10 40 00 2A 00 00 00", "MOV_MI32 disp=0x401000 imm=42 len=10"},
        {"C7 C1 FF FF FF FF", "MOV_RI32 d=ECX imm=0xFFFFFFFF len=6"},
        {"66 C7 00 34 12", "MOV_MI16 b=EAX imm=0x1234 len=5"},
        {"C6 C8 00", "UD len=2"},
        {"C7 C8 00 00 00 00", "UD len=2"},
        {"B4 12", "MOV_RI8 d=AH imm=0x12 len=2"},
        {"B3 80", "MOV_RI8 d=BL imm=0x80 len=2"},
        {"B8 78 56 34 12", "MOV_RI32 d=EAX imm=0x12345678 len=5"},
        {"66 BF 34 12", "MOV_RI16 d=EDI imm=0x1234 len=4"},
        {"A1 00 30 40 00", "MOV_RM32 disp=0x403000 len=5"},
        {"A0 00 30 40 00", "MOV_RM8 disp=0x403000 len=5"},
        {"A2 00 30 40 00", "MOV_MR8 disp=0x403000 len=5"},
        {"66 A3 00 30 40 00", "MOV_MR16 disp=0x403000 len=6"},
        {"66 A1 00 30 40 00", "MOV_RM16 disp=0x403000 len=6"},
    });
}

// Several opcode groups share one op here and keep the ModRM reg field in s to tell them apart:
// "F7 E1" is MULDIV_R32 with s=4, and "F6 F3" is MULDIV_R8 with s=6. Shifts do the same for their
// kind. A 66 prefix on PUSHAD, POPAD, PUSHFD and POPFD shows up as imm=16 rather than as another
// op.
TEST_F(Decoder, SingleOperandAndStackOps) {
    // Shift counts are masked to five bits while decoding: 0x21 & 31 = 1 for "C1 E0 21". They are
    // not reduced to the operand width, so "C0 CB 09" keeps 9 for a byte rotate. A count taken
    // from CL is marked by imm=0x100. ENTER is accepted with nesting level 0 only; "C8 10 00 01"
    // is UD after all four bytes.
    check_cases({
        {"40", "INC_R32 len=1"},
        {"4F", "DEC_R32 d=EDI len=1"},
        {"66 41", "INC_R16 d=ECX len=2"},
        {"66 4E", "DEC_R16 d=ESI len=2"},
        {"FE C4", "INC_R8 d=AH len=2"},
        {"FE 08", "DEC_M8 b=EAX len=2"},
        {"FE 10", "UD len=2"},
        {"FE 38", "UD len=2"},
        {"FF 00", "INC_M32 b=EAX len=2"},
        {"FF C7", "INC_R32 d=EDI len=2"},
        {"66 FF C8", "DEC_R16 d=EAX len=3"},
        {"66 FF 40 02", "INC_M16 b=EAX disp=2 len=4"},
        {"F6 D0", "NOT_R8 len=2"},
        {"F6 17", "NOT_M8 b=EDI len=2"},
        {"F7 D8", "NEG_R32 len=2"},
        {"F7 1E", "NEG_M32 b=ESI len=2"},
        {"66 F7 D3", "NOT_R16 d=EBX len=3"},
        {"66 F7 5D 00", "NEG_M16 b=EBP len=4"},
        {"F7 E1", "MULDIV_R32 d=ECX s=4 len=2"},
        {"F6 F3", "MULDIV_R8 d=BL s=6 len=2"},
        {"F6 EC", "MULDIV_R8 d=AH s=5 len=2"},
        {"F7 7D 0C", "MULDIV_M32 s=7 b=EBP disp=12 len=3"},
        {"66 F7 E9", "MULDIV_R16 d=ECX s=5 len=3"},
        {"F6 26", "MULDIV_M8 s=4 b=ESI len=2"},
        {"66 F7 30", "MULDIV_M16 s=6 b=EAX len=3"},
        // shifts: src = kind, imm = count word
        {"C1 E0 21", "SHIFT_R32 s=4 imm=1 len=3"},
        {"C1 E8 1F", "SHIFT_R32 s=5 imm=31 len=3"},
        {"D1 F8", "SHIFT_R32 s=7 imm=1 len=2"},
        {"D3 E8", "SHIFT_R32 s=5 imm=0x100 len=2"},
        {"D1 C1", "SHIFT_R32 d=ECX s=0 imm=1 len=2"},
        {"C0 C4 03", "SHIFT_R8 d=AH s=0 imm=3 len=3"},
        {"C0 CB 09", "SHIFT_R8 d=BL s=1 imm=9 len=3"},
        {"D0 18", "SHIFT_M8 s=3 b=EAX imm=1 len=2"},
        {"D2 F0", "SHIFT_R8 s=6 imm=0x100 len=2"},
        {"D0 D1", "SHIFT_R8 d=CL s=2 imm=1 len=2"},
        {"66 C1 64 24 08 04", "SHIFT_M16 s=4 b=ESP disp=8 imm=4 len=6"},
        {"66 D3 F8", "SHIFT_R16 s=7 imm=0x100 len=3"},
        {"D3 24 8D 00 10 00 00", "SHIFT_M32 s=4 i=ECX sh=2 disp=0x1000 imm=0x100 len=7"},
        // XCHG
        {"86 E0", "XCHG_RR8 d=AL s=AH len=2"},
        {"86 0B", "XCHG_MR8 s=CL b=EBX len=2"},
        {"87 03", "XCHG_MR32 s=EAX b=EBX len=2"},
        {"87 CA", "XCHG_RR32 d=EDX s=ECX len=2"},
        {"66 87 D8", "XCHG_RR16 d=EAX s=EBX len=3"},
        {"66 87 06", "XCHG_MR16 b=ESI len=3"},
        {"93", "XCHG_RR32 d=EAX s=EBX len=1"},
        {"97", "XCHG_RR32 d=EAX s=EDI len=1"},
        {"66 93", "XCHG_RR16 d=EAX s=EBX len=2"},
        {"90", "NOP len=1"},
        {"F3 90", "NOP len=2"},
        {"66 90", "NOP len=2"},
        // LEA
        {"8D 04 8D 00 00 00 00", "LEA i=ECX sh=2 len=7"},
        {"8D 4C 24 04", "LEA d=ECX b=ESP disp=4 len=4"},
        {"8D 44 10 FF", "LEA b=EAX i=EDX disp=-1 len=4"},
        {"66 8D 00", "LEA16 b=EAX len=3"},
        {"8D C0", "UD len=2"},
        // stack
        {"50", "PUSH_R len=1"},
        {"55", "PUSH_R d=EBP len=1"},
        {"5D", "POP_R d=EBP len=1"},
        {"5C", "POP_R d=ESP len=1"},
        {"66 50", "PUSH_R16 len=2"},
        {"66 5F", "POP_R16 d=EDI len=2"},
        {"FF F0", "PUSH_R len=2"},
        {"FF 35 00 20 40 00", "PUSH_M disp=0x402000 len=6"},
        {"FF 74 24 08", "PUSH_M b=ESP disp=8 len=4"},
        {"66 FF F0", "UD len=3"},
        {"8F 00", "POP_M b=EAX len=2"},
        {"8F C3", "POP_R d=EBX len=2"},
        {"8F 08", "UD len=2"},
        {"66 8F 00", "UD len=3"},
        {"68 78 56 34 12", "PUSH_I imm=0x12345678 len=5"},
        {"6A FF", "PUSH_I imm=0xFFFFFFFF len=2"},
        {"6A 7F", "PUSH_I imm=0x7F len=2"},
        {"66 68 34 12", "PUSH_I16 imm=0x1234 len=4"},
        {"66 6A 80", "PUSH_I16 imm=0xFFFFFF80 len=3"},
        {"60", "PUSHAD len=1"},
        {"61", "POPAD len=1"},
        {"66 60", "PUSHAD imm=16 len=2"},
        {"66 61", "POPAD imm=16 len=2"},
        {"9C", "PUSHFD len=1"},
        {"66 9C", "PUSHFD imm=16 len=2"},
        {"9D", "POPFD len=1"},
        {"66 9D", "POPFD imm=16 len=2"},
        {"C9", "LEAVE len=1"},
        {"C8 10 00 00", "ENTER imm=16 len=4"},
        {"C8 00 10 00", "ENTER imm=0x1000 len=4"},
        {"C8 10 00 01", "UD len=4"},
        // IMUL
        {"69 C1 10 00 00 00", "IMUL_RRI32 d=EAX s=ECX imm=16 len=6"},
        {"6B 45 08 FC", "IMUL_RMI32 d=EAX b=EBP disp=8 imm=0xFFFFFFFC len=4"},
        {"66 69 C1 00 80", "IMUL_RRI16 d=EAX s=ECX imm=0x8000 len=5"},
        {"66 6B C1 FF", "IMUL_RRI16 d=EAX s=ECX imm=0xFFFFFFFF len=4"},
        {"66 6B 03 02", "IMUL_RMI16 b=EBX imm=2 len=4"},
        {"0F AF C1", "IMUL_RR32 d=EAX s=ECX len=3"},
        {"0F AF 06", "IMUL_RM32 b=ESI len=3"},
        {"66 0F AF D3", "IMUL_RR16 d=EDX s=EBX len=4"},
        {"66 0F AF 16", "IMUL_RM16 d=EDX b=ESI len=4"},
    });
}

// Many instructions are expressed through simpler records. Pushing a segment register is PUSH_I
// with a constant, and popping one is an LEA that adds 4 to ESP, or 2 behind a 66, which drops the
// value and leaves the flags alone. Port access, HLT, CLI and STI become NOP, but their operand
// bytes still count in the length.
TEST_F(Decoder, FlagStringAndMiscOps) {
    // Some immediates are packed. For the bit tests with an immediate the high byte is the
    // operation and the low byte the bit: "0F BA F1 25" gives 2 and 0x25 & 31 = 5, so 0x205. For
    // double shifts 0x200 marks a right shift and 0x100 a count in CL, so "0F AC 10 24" gives
    // 0x204 and "0F AD D0" 0x300. With both repeat prefixes present, the later one decides s.
    check_cases({
        {"98", "CWDE len=1"},
        {"66 98", "CBW len=2"},
        {"99", "CDQ len=1"},
        {"66 99", "CWD len=2"},
        {"9E", "SAHF len=1"},
        {"9F", "LAHF len=1"},
        {"F5", "CMC len=1"},
        {"F8", "CLC len=1"},
        {"F9", "STC len=1"},
        {"FC", "CLD len=1"},
        {"FD", "STD len=1"},
        {"D7", "XLAT len=1"},
        {"9B", "NOP len=1"},
        {"F4", "NOP len=1"},
        {"FA", "NOP len=1"},
        {"FB", "NOP len=1"},
        {"E4 60", "NOP len=2"},
        {"E7 80", "NOP len=2"},
        {"EC", "NOP len=1"},
        {"EF", "NOP len=1"},
        {"8E D8", "NOP len=2"},
        {"8E 5D 08", "NOP len=3"},
        // segment-register reads, pushes and pops
        {"8C D8", "SEG_R imm=0x23 len=2"},
        {"8C C9", "SEG_R d=ECX imm=0x1B len=2"},
        {"8C E0", "SEG_R imm=0x3B len=2"},
        {"8C E8", "SEG_R imm=0 len=2"},
        {"8C C0", "SEG_R imm=0x23 len=2"},
        {"8C 16", "SEG_M b=ESI imm=0x23 len=2"},
        {"06", "PUSH_I imm=0x23 len=1"},
        {"0E", "PUSH_I imm=0x1B len=1"},
        {"16", "PUSH_I imm=0x23 len=1"},
        {"66 1E", "PUSH_I16 imm=0x23 len=2"},
        {"07", "LEA d=ESP b=ESP disp=4 len=1"},
        {"17", "LEA d=ESP b=ESP disp=4 len=1"},
        {"66 1F", "LEA d=ESP b=ESP disp=2 len=2"},
        {"0F A0", "PUSH_I imm=0x3B len=2"},
        {"0F A8", "PUSH_I imm=0 len=2"},
        {"66 0F A0", "PUSH_I16 imm=0x3B len=3"},
        {"0F A1", "LEA d=ESP b=ESP disp=4 len=2"},
        {"66 0F A9", "LEA d=ESP b=ESP disp=2 len=3"},
        // strings: src = repeat kind
        {"A4", "MOVS_S8 len=1"},
        {"F3 A5", "MOVS_S32 s=1 len=2"},
        {"66 F3 A5", "MOVS_S16 s=1 len=3"},
        {"F3 66 A5", "MOVS_S16 s=1 len=3"},
        {"A6", "CMPS_S8 len=1"},
        {"F3 A7", "CMPS_S32 s=1 len=2"},
        {"F3 AA", "STOS_S8 s=1 len=2"},
        {"F3 AB", "STOS_S32 s=1 len=2"},
        {"66 F3 AB", "STOS_S16 s=1 len=3"},
        {"AC", "LODS_S8 len=1"},
        {"66 AD", "LODS_S16 len=2"},
        {"F2 AE", "SCAS_S8 s=2 len=2"},
        {"F2 AF", "SCAS_S32 s=2 len=2"},
        {"F2 F3 A4", "MOVS_S8 s=1 len=3"},
        {"F3 F2 A4", "MOVS_S8 s=2 len=3"},
        // 0F map
        {"0F 1F 00", "NOP len=3"},
        {"0F 1F 44 00 00", "NOP len=5"},
        {"66 0F 1F 84 00 00 00 00 00", "NOP len=9"},
        {"0F 31", "RDTSC len=2"},
        {"0F A2", "CPUID len=2"},
        {"0F 77", "NOP len=2"},
        {"0F 44 C1", "CMOV_RR d=EAX s=ECX imm=4 len=3"},
        {"0F 4F 03", "CMOV_RM b=EBX imm=15 len=3"},
        {"0F 42 4D F8", "CMOV_RM d=ECX b=EBP disp=-8 imm=2 len=4"},
        // A 16-bit CMOV: the condition code plus 0x10
        {"66 0F 44 C1", "CMOV_RR d=EAX s=ECX imm=0x14 len=4"},
        {"66 0F 4F 4D F8", "CMOV_RM d=ECX b=EBP disp=-8 imm=0x1F len=5"},
        {"0F 94 C0", "SETCC_R imm=4 len=3"},
        {"0F 9F C4", "SETCC_R d=AH imm=15 len=3"},
        {"0F 92 45 FF", "SETCC_M b=EBP disp=-1 imm=2 len=4"},
        {"66 0F 95 C3", "SETCC_R d=BL imm=5 len=4"},
        {"0F 6F 00", "MMX imm=0x6F len=2"},
        {"0F EF C0", "MMX imm=0xEF len=2"},
        {"0F 60 C1", "MMX imm=0x60 len=2"},
        {"0F 7F 00", "MMX imm=0x7F len=2"},
        {"66 0F 6F C0", "MMX imm=0x6F len=3"},
        {"0F A3 C8", "BT_RR s=ECX imm=0 len=3"},
        {"0F AB 08", "BT_MR s=ECX b=EAX imm=1 len=3"},
        {"0F B3 D3", "BT_RR d=EBX s=EDX imm=2 len=3"},
        {"0F BB 06", "BT_MR b=ESI imm=3 len=3"},
        {"66 0F A3 C8", "UD len=3"},
        {"0F BA E8 05", "BT_RI imm=0x105 len=4"},
        {"0F BA 20 1F", "BT_MI b=EAX imm=0x1F len=4"},
        {"0F BA F1 25", "BT_RI d=ECX imm=0x205 len=4"},
        {"0F BA 7D 08 03", "BT_MI b=EBP disp=8 imm=0x303 len=5"},
        {"0F BA C0 05", "UD len=3"},
        {"66 0F BA E8 05", "UD len=3"},
        {"0F A4 C2 04", "SHXD_R d=EDX s=EAX imm=4 len=4"},
        {"0F A4 C2 24", "SHXD_R d=EDX s=EAX imm=4 len=4"},
        {"0F A5 C2", "SHXD_R d=EDX s=EAX imm=0x100 len=3"},
        {"0F AC 10 24", "SHXD_M s=EDX b=EAX imm=0x204 len=4"},
        {"0F AD D0", "SHXD_R s=EDX imm=0x300 len=3"},
        {"66 0F A4 C2 04", "UD len=3"},
        {"0F B1 0B", "CMPXCHG_M32 s=ECX b=EBX len=3"},
        {"0F B1 CB", "CMPXCHG_R32 d=EBX s=ECX len=3"},
        {"0F C1 C8", "XADD_R32 s=ECX len=3"},
        {"0F C1 06", "XADD_M32 b=ESI len=3"},
        {"66 0F C1 C8", "UD len=3"},
        {"0F B6 C4", "MOVZX8_R s=AH len=3"},
        {"0F B6 06", "MOVZX8_M b=ESI len=3"},
        {"0F BE CB", "MOVSX8_R d=ECX s=BL len=3"},
        {"0F BE 4D 08", "MOVSX8_M d=ECX b=EBP disp=8 len=4"},
        {"0F B7 C1", "MOVZX16_R s=ECX len=3"},
        {"0F B7 04 24", "MOVZX16_M b=ESP len=4"},
        {"0F BF 46 02", "MOVSX16_M b=ESI disp=2 len=4"},
        {"0F BF D7", "MOVSX16_R d=EDX s=EDI len=3"},
        {"66 0F B6 C4", "MOVZX8W_R s=AH len=4"},
        {"66 0F B6 06", "MOVZX8W_M b=ESI len=4"},
        {"66 0F BE CB", "MOVSX8W_R d=ECX s=BL len=4"},
        {"66 0F BE 06", "MOVSX8W_M b=ESI len=4"},
        {"0F BC C1", "BSF_RR s=ECX len=3"},
        {"0F BD 03", "BSR_RM b=EBX len=3"},
        {"0F BD 0C 24", "BSR_RM d=ECX b=ESP len=4"},
        {"66 0F BC C1", "UD len=3"},
        {"0F C8", "BSWAP len=2"},
        {"0F CF", "BSWAP d=EDI len=2"},
    });
}

// A rejected instruction still has a length, and the tables pin where decoding stopped. The
// operand bytes in these rows are there to show that they are not counted.
TEST_F(Decoder, UnsupportedOpcodesAreUd) {
    // One-byte: BCD, BOUND, ARPL, GS, INS/OUTS, far transfers, LES/LDS,
    // interrupts, SALC, ICEBP: the opcode byte alone.
    for (const char* bytes :
         {"27",       "2F",    "37",       "3F",    "62 00", "63 C0",
          "65 8B 00", "6C",    "6D",       "6E",    "6F",    "9A 00 00 00 00 00 00",
          "C4 00",    "C5 00", "CA 00 00", "CB",    "CC",    "CD 21",
          "CE",       "CF",    "D4 0A",    "D5 0A", "D6",    "EA 00 00 00 00 00 00",
          "F1"}) {
        // One row per call keeps the expectation common to the list. "9A" is followed by six
        // operand bytes, yet the length is 1, so the opcode is turned down before any of them is
        // taken.
        check_cases({{bytes, "UD len=1"}});
    }
    // 0F map: the two opcode bytes.
    for (const char* bytes :
         {"0F 00 00", "0F 01 00", "0F 05",       "0F 0B",    "0F 18 00", "0F 20 C0", "0F 30",
          "0F 32",    "0F 38 00", "0F 3F",       "0F 50 C0", "0F 5F C0", "0F A6",    "0F A7",
          "0F AA",    "0F AE 00", "0F B0 0B",    "0F B2 00", "0F B4 00", "0F B5 00", "0F B8 C0",
          "0F B9 C0", "0F C0 C8", "0F C2 C0 00", "0F C7 08"}) {
        // The second opcode byte has to be read to know the instruction, hence 2. A ModRM byte
        // behind it, as in "0F 50 C0", is left out.
        check_cases({{bytes, "UD len=2"}});
    }
    // FF /3 /5 /7 (far CALL and JMP): after the ModRM byte.
    check_cases({
        {"FF 18", "UD len=2"},
        {"FF 28", "UD len=2"},
        {"FF 38", "UD len=2"},
        {"FF D8", "UD len=2"},
    });
}

// The same load is used almost throughout, so that only the address fields and the length vary.
// Two encodings are special: r/m 5 with mod 00 means a bare disp32, which is why [EBP] needs a
// zero disp8, and r/m 4 announces a SIB byte.
TEST_F(Decoder, AddressForms) {
    // "8B 44 AD F0" shows the steps: ModRM 44 is mod 01, reg 0, r/m 4; SIB AD is scale 2, index 5,
    // base 5; F0 is -16. That makes EBP + EBP*4 - 16. An index field of 4 means no index, so in
    // "8B 04 E0" the scale of 3 is dropped and sh is 0, which keeps equal addresses equal as
    // records.
    check_cases({
        // mod 00
        {"8B 00", "MOV_RM32 b=EAX len=2"},
        {"8B 0B", "MOV_RM32 d=ECX b=EBX len=2"},
        {"8B 16", "MOV_RM32 d=EDX b=ESI len=2"},
        {"8B 3F", "MOV_RM32 d=EDI b=EDI len=2"},
        {"8B 05 78 56 34 12", "MOV_RM32 disp=0x12345678 len=6"},
        {"8B 05 FF FF FF FF", "MOV_RM32 disp=-1 len=6"},
        // SIB: ESP base, every scale, no index (scale dropped), no base
        {"8B 04 24", "MOV_RM32 b=ESP len=3"},
        {"8B 04 0B", "MOV_RM32 b=EBX i=ECX sh=0 len=3"},
        {"8B 04 4B", "MOV_RM32 b=EBX i=ECX sh=1 len=3"},
        {"8B 04 8B", "MOV_RM32 b=EBX i=ECX sh=2 len=3"},
        {"8B 04 CB", "MOV_RM32 b=EBX i=ECX sh=3 len=3"},
        {"8B 04 20", "MOV_RM32 b=EAX len=3"},
        {"8B 04 E0", "MOV_RM32 b=EAX len=3"},
        {"8B 04 64", "MOV_RM32 b=ESP len=3"},
        {"8B 04 25 00 10 00 00", "MOV_RM32 disp=0x1000 len=7"},
        {"8B 04 65 78 56 34 12", "MOV_RM32 disp=0x12345678 len=7"},
        {"8B 04 8D 00 10 00 00", "MOV_RM32 i=ECX sh=2 disp=0x1000 len=7"},
        {"8B 04 ED 00 00 00 00", "MOV_RM32 i=EBP sh=3 len=7"},
        {"8B 04 2C", "MOV_RM32 b=ESP i=EBP len=3"},
        // mod 01: sign-extended disp8, [EBP+0] needs it
        {"8B 40 7F", "MOV_RM32 b=EAX disp=127 len=3"},
        {"8B 40 80", "MOV_RM32 b=EAX disp=-128 len=3"},
        {"8B 45 00", "MOV_RM32 b=EBP len=3"},
        {"8B 44 24 08", "MOV_RM32 b=ESP disp=8 len=4"},
        {"8B 44 AD F0", "MOV_RM32 b=EBP i=EBP sh=2 disp=-16 len=4"},
        {"8B 44 25 10", "MOV_RM32 b=EBP disp=16 len=4"},
        // mod 10: disp32
        {"8B 80 00 01 00 00", "MOV_RM32 b=EAX disp=256 len=6"},
        {"8B 85 FC FF FF FF", "MOV_RM32 b=EBP disp=-4 len=6"},
        {"8B 84 24 00 02 00 00", "MOV_RM32 b=ESP disp=0x200 len=7"},
        {"8B 84 B0 78 56 34 12", "MOV_RM32 b=EAX i=ESI sh=2 disp=0x12345678 len=7"},
        {"8B 84 25 00 00 00 80", "MOV_RM32 b=EBP disp=0x80000000 len=7"},
        // mod 11: no memory operand
        {"8B C7", "MOV_RR32 s=EDI len=2"},
        // memory operand and immediate together
        {"C7 84 88 00 01 00 00 78 56 34 12",
         "MOV_MI32 b=EAX i=ECX sh=2 disp=0x100 imm=0x12345678 len=11"},
        {"80 7C 24 04 00", "CMP_MI8 b=ESP disp=4 imm=0 len=5"},
        {"81 44 B5 F0 00 00 01 00", "ADD_MI32 b=EBP i=ESI sh=2 disp=-16 imm=0x10000 len=8"},
    });
}

// A record has room for two registers in an address, and the FS base takes one of the two slots.
// "64 8B 04 8D" has no base register, so FS becomes the base beside ECX*4. "64 8B 04 8B" already
// uses both slots and is UD, found after the SIB byte at length 4.
TEST_F(Decoder, Prefixes) {
    // The limits are tested on both sides. Eleven bytes behind four prefixes make 15 and decode;
    // one more prefix makes 16 and gives UD, with the length held at 15. A ninth prefix ends
    // decoding at once, so "66x9 90" has length 9 without the final byte. Repeating 66 has the
    // same effect as writing it once.
    check_cases({
        // FS goes into the free slot: index when there is none, else base
        {"64 8B 05 00 00 00 00", "MOV_RM32 i=FS len=7"},
        {"64 A1 18 00 00 00", "MOV_RM32 i=FS disp=0x18 len=6"},
        {"64 A3 00 00 00 00", "MOV_MR32 i=FS len=6"},
        {"64 8B 00", "MOV_RM32 b=EAX i=FS len=3"},
        {"64 8B 40 04", "MOV_RM32 b=EAX i=FS disp=4 len=4"},
        {"64 8B 04 8D 00 00 00 00", "MOV_RM32 b=FS i=ECX sh=2 len=8"},
        {"64 8B 04 8B", "UD len=4"},
        {"64 8B C0", "MOV_RR32 len=3"},
        {"64 89 0D 00 00 00 00", "MOV_MR32 s=ECX i=FS len=7"},
        {"64 FF 35 00 00 00 00", "PUSH_M i=FS len=7"},
        {"64 8F 05 00 00 00 00", "POP_M i=FS len=7"},
        {"64 C7 05 00 00 00 00 FF FF FF FF", "MOV_MI32 i=FS imm=0xFFFFFFFF len=11"},
        {"66 64 8B 05 04 00 00 00", "MOV_RM16 i=FS disp=4 len=8"},
        {"64 D9 05 10 00 00 00", "FLD_M32 d=5 i=FS disp=16 len=7"},
        {"64 50", "PUSH_R len=2"},
        // STOS and SCAS always write ES:[EDI]; an FS prefix changes nothing
        {"64 AA", "STOS_S8 len=2"},
        {"64 F3 AB", "STOS_S32 s=1 len=3"},
        {"64 AE", "SCAS_S8 len=2"},
        // other segments are flat; LOCK is dropped
        {"2E 8B 00", "MOV_RM32 b=EAX len=3"},
        {"3E 8B 00", "MOV_RM32 b=EAX len=3"},
        {"26 8B 00", "MOV_RM32 b=EAX len=3"},
        {"36 8B 00", "MOV_RM32 b=EAX len=3"},
        {"F0 01 08", "ADD_MR32 s=ECX b=EAX len=3"},
        {"F0 0F C1 08", "XADD_M32 s=ECX b=EAX len=4"},
        {"F0 0F B1 0B", "CMPXCHG_M32 s=ECX b=EBX len=4"},
        {"F3 C3", "RET len=2"},
        {"F2 01 C8", "ADD_RR32 d=EAX s=ECX len=3"},
        // 67: UD after the opcode byte, but for JCXZ
        {"67 8B 00", "UD len=2"},
        {"67 0F B6 00", "UD len=2"},
        {"67 E2 00", "UD len=2"},
        {"67 A4", "UD len=2"},
        // GS is no prefix
        {"65 8B 00", "UD len=1"},
        {"65 A1 00 00 00 00", "UD len=1"},
        // at most 8 prefix bytes
        {"66x8 90", "NOP len=9"},
        {"66x9 90", "UD len=9"},
        {"F0 2E 3E 26 36 66 F3 F2 90", "NOP len=9"},
        {"2Ex8 01 C8", "ADD_RR32 d=EAX s=ECX len=10"},
        {"2Ex9 01 C8", "UD len=9"},
        // at most 15 bytes in all
        {"2Ex4 C7 84 88 00 01 00 00 78 56 34 12",
         "MOV_MI32 b=EAX i=ECX sh=2 disp=0x100 imm=0x12345678 len=15"},
        {"2Ex5 C7 84 88 00 01 00 00 78 56 34 12", "UD len=15"},
        {"2Ex8 81 84 88 00 01 00 00 78 56 34 12", "UD len=15"},
        {"66x8 C7 84 88 00 01 00 00 78 56", "UD len=15"},
        {"66x6 C7 84 88 00 01 00 00 78 56",
         "MOV_MI16 b=EAX i=ECX sh=2 disp=0x100 imm=0x5678 len=15"},
    });
}

// The target stored in imm is address + length + displacement, so prefixes move it too: "74 05"
// goes to 0x401007 and "3E 74 05" to 0x401008. For "70 80" the byte is -128, giving 0x401002 -
// 0x80 = 0x400F82.
TEST_F(Decoder, Branches) {
    // Sums are taken modulo 2^32: for "E9 00 F0 BF FF" 0x401005 + 0xFFBFF000 = 0x100000005, which
    // leaves 5. A 66 prefix does not cut the target of a short jump to 16 bits. The operand of RET
    // is unsigned, so "C2 FF FF" gives 0xFFFF and not -1.
    check_cases({
        // conditional jumps: absolute targets, rel8 and rel32 both ways
        {"74 05", "JE imm=0x401007 len=2"},
        {"75 FE", "JNE imm=0x401000 len=2"},
        {"70 80", "JO imm=0x400F82 len=2"},
        {"7F 7F", "JG imm=0x401081 len=2"},
        {"72 00", "JB imm=0x401002 len=2"},
        {"7A 10", "JP imm=0x401012 len=2"},
        {"0F 84 00 01 00 00", "JE imm=0x401106 len=6"},
        {"0F 8C FA FF FF FF", "JL imm=0x401000 len=6"},
        {"0F 80 00 00 00 80", "JO imm=0x80401006 len=6"},
        {"0F 8F 00 00 00 00", "JG imm=0x401006 len=6"},
        {"3E 74 05", "JE imm=0x401008 len=3"},
        {"2E 0F 85 10 00 00 00", "JNE imm=0x401017 len=7"},
        {"66 75 02", "JNE imm=0x401005 len=3"},
        // direct JMP and CALL
        {"E8 00 00 00 00", "CALL imm=0x401005 len=5"},
        {"E8 F6 FF FF FF", "CALL imm=0x400FFB len=5"},
        {"E9 FB FF FF FF", "JMP imm=0x401000 len=5"},
        {"EB FE", "JMP imm=0x401000 len=2"},
        {"EB 7F", "JMP imm=0x401081 len=2"},
        {"66 EB FE", "JMP imm=0x401001 len=3"},
        // rel32 wrapping past 2^32 and below 0
        {"E9 00 F0 BF FF", "JMP imm=5 len=5"},
        {"E8 FB EF BF FF", "CALL imm=0 len=5"},
        {"E9 00 E0 BF FF", "JMP imm=0xFFFFF005 len=5"},
        {"0F 82 00 00 C0 FF", "JB imm=0x1006 len=6"},
        // LOOP group
        {"E2 FE", "LOOP imm=0x401000 len=2"},
        {"E1 10", "LOOPE imm=0x401012 len=2"},
        {"E0 F0", "LOOPNE imm=0x400FF2 len=2"},
        {"E3 05", "JECXZ imm=0x401007 len=2"},
        {"67 E3 05", "JCXZ imm=0x401008 len=3"},
        {"66 E2 FE", "LOOP imm=0x401001 len=3"},
        // indirect
        {"FF D0", "CALL_R len=2"},
        {"FF D4", "CALL_R d=ESP len=2"},
        {"FF 15 00 20 40 00", "CALL_M disp=0x402000 len=6"},
        {"FF 50 08", "CALL_M b=EAX disp=8 len=3"},
        {"FF E1", "JMP_R d=ECX len=2"},
        {"FF 24 85 00 30 40 00", "JMP_M i=EAX sh=2 disp=0x403000 len=7"},
        {"FF 25 00 20 40 00", "JMP_M disp=0x402000 len=6"},
        {"64 FF 15 00 00 00 00", "CALL_M i=FS len=7"},
        // RET
        {"C3", "RET len=1"},
        {"C2 08 00", "RET imm=8 len=3"},
        {"C2 FF FF", "RET imm=0xFFFF len=3"},
        {"66 C3", "RET len=2"},
    });
}

// For most escapes d is the raw r/m field and s the raw reg field, also when the operand is in
// memory. "D8 4D 08" therefore has d=5 from the ModRM byte as well as b=EBP. Such leftovers are
// part of the expected record, so a change in how the decoder fills d and s shows up across this
// table.
TEST_F(Decoder, X87Escapes) {
    // In the register forms of DC and DE the subtract and divide kinds are swapped in pairs: "DC
    // E1" has reg 4 but is stored as s=5, and "DC F9" has reg 7 but is stored as s=6. FCMOV
    // numbers its conditions 0 to 3 for DA and 4 to 7 for DB. FCOMI uses s=0 for the DB forms and
    // s=1 for the DF forms, which also pop.
    check_cases({
        // D8: memory real or ST(i); src = kind, dst = r/m
        {"D8 C1", "FAR_ST0_STI d=1 s=0 len=2"},
        {"D8 CA", "FAR_ST0_STI d=2 s=1 len=2"},
        {"D8 D1", "FAR_ST0_STI d=1 s=2 len=2"},
        {"D8 D9", "FAR_ST0_STI d=1 s=3 len=2"},
        {"D8 E1", "FAR_ST0_STI d=1 s=4 len=2"},
        {"D8 E9", "FAR_ST0_STI d=1 s=5 len=2"},
        {"D8 F7", "FAR_ST0_STI d=7 s=6 len=2"},
        {"D8 FF", "FAR_ST0_STI d=7 s=7 len=2"},
        {"D8 4D 08", "FAR_M32 d=5 s=1 b=EBP disp=8 len=3"},
        {"D8 1C 24", "FAR_M32 d=4 s=3 b=ESP len=3"},
        {"D8 35 00 20 40 00", "FAR_M32 d=5 s=6 disp=0x402000 len=6"},
        // D9
        {"D9 00", "FLD_M32 b=EAX len=2"},
        {"D9 08", "UD len=2"},
        {"D9 16", "FST_M32 d=6 s=2 b=ESI len=2"},
        {"D9 5D FC", "FSTP_M32 d=5 s=3 b=EBP disp=-4 len=3"},
        {"D9 20", "NOP len=2"},
        {"D9 6D FE", "FLDCW d=5 s=5 b=EBP disp=-2 len=3"},
        {"D9 30", "NOP len=2"},
        {"D9 7D FE", "FNSTCW d=5 s=7 b=EBP disp=-2 len=3"},
        {"D9 C1", "FLD_STI d=1 len=2"},
        {"D9 C0", "FLD_STI len=2"},
        {"D9 C9", "FXCH d=1 s=1 len=2"},
        {"D9 D0", "NOP len=2"},
        {"D9 D1", "UD len=2"},
        {"D9 D8", "UD len=2"},
        {"D9 E0", "FCHS s=4 len=2"},
        {"D9 E1", "FABS d=1 s=4 len=2"},
        {"D9 E2", "UD len=2"},
        {"D9 E4", "FTST d=4 s=4 len=2"},
        {"D9 E5", "FXAM d=5 s=4 len=2"},
        {"D9 E7", "UD len=2"},
        {"D9 E8", "FLDCONST s=5 imm=0 len=2"},
        {"D9 E9", "FLDCONST d=1 s=5 imm=1 len=2"},
        {"D9 EA", "FLDCONST d=2 s=5 imm=2 len=2"},
        {"D9 EB", "FLDCONST d=3 s=5 imm=3 len=2"},
        {"D9 EC", "FLDCONST d=4 s=5 imm=4 len=2"},
        {"D9 ED", "FLDCONST d=5 s=5 imm=5 len=2"},
        {"D9 EE", "FLDCONST d=6 s=5 imm=6 len=2"},
        {"D9 EF", "UD len=2"},
        {"D9 F0", "F2XM1 s=6 len=2"},
        {"D9 F1", "FYL2X d=1 s=6 len=2"},
        {"D9 F2", "FPTAN d=2 s=6 len=2"},
        {"D9 F3", "FPATAN d=3 s=6 len=2"},
        {"D9 F4", "UD len=2"},
        {"D9 F5", "FPREM d=5 s=6 len=2"},
        {"D9 F6", "FDECSTP d=6 s=6 len=2"},
        {"D9 F7", "FINCSTP d=7 s=6 len=2"},
        {"D9 F8", "FPREM s=7 len=2"},
        {"D9 F9", "FYL2XP1 d=1 s=7 len=2"},
        {"D9 FA", "FSQRT d=2 s=7 len=2"},
        {"D9 FB", "FSINCOS d=3 s=7 len=2"},
        {"D9 FC", "FRNDINT d=4 s=7 len=2"},
        {"D9 FD", "FSCALE d=5 s=7 len=2"},
        {"D9 FE", "FSIN d=6 s=7 len=2"},
        {"D9 FF", "FCOS d=7 s=7 len=2"},
        // DA
        {"DA 45 08", "FIAR_M32 d=5 b=EBP disp=8 len=3"},
        {"DA 3E", "FIAR_M32 d=6 s=7 b=ESI len=2"},
        {"DA C1", "FCMOV d=1 imm=0 len=2"},
        {"DA CA", "FCMOV d=2 s=1 imm=1 len=2"},
        {"DA D3", "FCMOV d=3 s=2 imm=2 len=2"},
        {"DA D9", "FCMOV d=1 s=3 imm=3 len=2"},
        {"DA E9", "FCOMPP d=1 s=5 len=2"},
        {"DA E8", "UD len=2"},
        {"DA E1", "UD len=2"},
        {"DA F1", "UD len=2"},
        // DB
        {"DB 00", "FILD_M32 b=EAX len=2"},
        {"DB 08", "UD len=2"},
        {"DB 10", "FIST_M32 s=2 b=EAX len=2"},
        {"DB 18", "FISTP_M32 s=3 b=EAX len=2"},
        {"DB 20", "UD len=2"},
        {"DB 28", "FLD_M80 s=5 b=EAX len=2"},
        {"DB 30", "UD len=2"},
        {"DB 38", "FSTP_M80 s=7 b=EAX len=2"},
        {"DB C1", "FCMOV d=1 imm=4 len=2"},
        {"DB CA", "FCMOV d=2 s=1 imm=5 len=2"},
        {"DB D3", "FCMOV d=3 s=2 imm=6 len=2"},
        {"DB D9", "FCMOV d=1 s=3 imm=7 len=2"},
        {"DB E2", "NOP len=2"},
        {"DB E3", "NOP len=2"},
        {"DB E0", "UD len=2"},
        {"DB E4", "UD len=2"},
        {"DB E9", "FCOMI d=1 s=0 len=2"},
        {"DB F1", "FCOMI d=1 s=0 len=2"},
        {"DB F8", "UD len=2"},
        // DC: SUB/SUBR and DIV/DIVR come back to the D8 meaning
        {"DC 05 00 20 40 00", "FAR_M64 d=5 disp=0x402000 len=6"},
        {"DC 65 F8", "FAR_M64 d=5 s=4 b=EBP disp=-8 len=3"},
        {"DC C1", "FAR_STI_ST0 d=1 s=0 len=2"},
        {"DC C9", "FAR_STI_ST0 d=1 s=1 len=2"},
        {"DC E1", "FAR_STI_ST0 d=1 s=5 len=2"},
        {"DC E9", "FAR_STI_ST0 d=1 s=4 len=2"},
        {"DC F1", "FAR_STI_ST0 d=1 s=7 len=2"},
        {"DC F9", "FAR_STI_ST0 d=1 s=6 len=2"},
        {"DC D1", "UD len=2"},
        {"DC D9", "UD len=2"},
        // DD
        {"DD 00", "FLD_M64 b=EAX len=2"},
        {"DD 08", "UD len=2"},
        {"DD 10", "FST_M64 s=2 b=EAX len=2"},
        {"DD 18", "FSTP_M64 s=3 b=EAX len=2"},
        {"DD 20", "NOP len=2"},
        {"DD 28", "UD len=2"},
        {"DD 30", "NOP len=2"},
        {"DD 38", "FNSTSW_M s=7 b=EAX len=2"},
        {"DD C1", "NOP len=2"},
        {"DD C9", "UD len=2"},
        {"DD D1", "FST_STI d=1 s=2 len=2"},
        {"DD D9", "FSTP_STI d=1 s=3 len=2"},
        {"DD D8", "FSTP_STI s=3 len=2"},
        {"DD E1", "FAR_ST0_STI d=1 s=2 len=2"},
        {"DD E9", "FAR_ST0_STI d=1 s=3 len=2"},
        {"DD F1", "UD len=2"},
        {"DD F9", "UD len=2"},
        // DE
        {"DE 00", "FIAR_M16 b=EAX len=2"},
        {"DE 70 02", "FIAR_M16 s=6 b=EAX disp=2 len=3"},
        {"DE C1", "FAR_STI_ST0_P d=1 s=0 len=2"},
        {"DE C9", "FAR_STI_ST0_P d=1 s=1 len=2"},
        {"DE E1", "FAR_STI_ST0_P d=1 s=5 len=2"},
        {"DE E9", "FAR_STI_ST0_P d=1 s=4 len=2"},
        {"DE F1", "FAR_STI_ST0_P d=1 s=7 len=2"},
        {"DE F9", "FAR_STI_ST0_P d=1 s=6 len=2"},
        {"DE D9", "FCOMPP d=1 s=3 len=2"},
        {"DE D8", "UD len=2"},
        {"DE D1", "UD len=2"},
        // DF
        {"DF 00", "FILD_M16 b=EAX len=2"},
        {"DF 08", "UD len=2"},
        {"DF 10", "FIST_M16 s=2 b=EAX len=2"},
        {"DF 18", "FISTP_M16 s=3 b=EAX len=2"},
        {"DF 20", "UD len=2"},
        {"DF 28", "FILD_M64 s=5 b=EAX len=2"},
        {"DF 30", "UD len=2"},
        {"DF 38", "FISTP_M64 s=7 b=EAX len=2"},
        {"DF E0", "FNSTSW_AX s=4 len=2"},
        {"DF E1", "UD len=2"},
        {"DF E9", "FCOMI d=1 s=1 len=2"},
        {"DF F1", "FCOMI d=1 s=1 len=2"},
        {"DF C0", "UD len=2"},
        {"DF F8", "UD len=2"},
        // 66 is ignored
        {"66 D9 00", "FLD_M32 b=EAX len=3"},
        {"66 DD 38", "FNSTSW_M s=7 b=EAX len=3"},
        {"9B DF E0", "NOP len=1"},
    });
}

// Faults of the plain rules, mended at decode time.
TEST_F(Decoder, MendedForms) {
    // With a word as both source and destination there is nothing to extend, so the zero- and
    // sign-extending opcodes give the same MOV. LEA ignores FS, which is why "64 8D 04 8B" decodes
    // although the same address in a load is UD. The near branches behind a 66 stop after the
    // opcode, leaving the displacement uncounted, while short jumps with a 66 stay valid.
    check_cases({
        // 66 0F B7/BF move a word into a word and keep the upper half
        {"66 0F B7 C1", "MOV_RR16 s=ECX len=4"},
        {"66 0F B7 4D 08", "MOV_RM16 d=ECX b=EBP disp=8 len=5"},
        {"66 0F BF D3", "MOV_RR16 d=EDX s=EBX len=4"},
        {"66 0F BF 06", "MOV_RM16 b=ESI len=4"},
        // LEA never adds a segment base
        {"64 8D 05 10 00 00 00", "LEA disp=16 len=7"},
        {"64 8D 04 8B", "LEA b=EBX i=ECX sh=2 len=4"},
        {"64 8D 40 04", "LEA b=EAX disp=4 len=4"},
        {"64 66 8D 00", "LEA16 b=EAX len=4"},
        // a 16-bit relative CALL or JMP has a shorter displacement
        {"66 E8 00 00", "UD len=2"},
        {"66 E9 00 00", "UD len=2"},
        {"66 0F 84 00 01", "UD len=3"},
        // MOVS, CMPS, LODS and XLAT would read through FS
        {"64 A4", "UD len=2"},
        {"64 F3 A5", "UD len=3"},
        {"64 A7", "UD len=2"},
        {"64 AD", "UD len=2"},
        {"64 D7", "UD len=2"},
    });
}

// The decoder reads only the bytes an instruction needs: each of these
// ends at the last committed byte, with nothing mapped after it.
TEST_F(Decoder, ReadsNothingPastTheInstruction) {
    // First address behind the fixture's region, 0x410000.
    const u32 end = kCodeBase + kCodeSize;
    // Without this the test would prove nothing: if memory were mapped here, reading too far would
    // go unnoticed.
    ASSERT_FALSE(guest_range_committed(end, 1));
    // Some rows are cut off on purpose. "C7 C8" lacks its immediate because the ModRM byte alone
    // decides that it is UD, and "2Ex8 C7 84 88 00 01 00 00" is exactly 15 bytes, so the length
    // limit must be applied before the sixteenth is fetched. The last JMP targets 0x410000 itself,
    // which is allowed since a target is computed and not read.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"90", "NOP len=1"},
        {"C3", "RET len=1"},
        {"F1", "UD len=1"},
        {"0F 6F", "MMX imm=0x6F len=2"},
        {"66 0F 6F", "MMX imm=0x6F len=3"},
        {"8B 05 00 10 40 00", "MOV_RM32 disp=0x401000 len=6"},
        {"C8 10 00 01", "UD len=4"},
        {"FE 10", "UD len=2"},
        {"FF 18", "UD len=2"},
        {"C7 C8", "UD len=2"},
        {"8F 08", "UD len=2"},
        {"8D C0", "UD len=2"},
        {"0F BA C0", "UD len=3"},
        {"66 0F A3", "UD len=3"},
        {"66 E8", "UD len=2"},
        {"67 8B", "UD len=2"},
        {"65", "UD len=1"},
        {"DB E0", "UD len=2"},
        {"D9 F5", "FPREM d=5 s=6 len=2"},
        {"66x9", "UD len=9"},
        {"2Ex8 C7 84 88 00 01 00 00", "UD len=15"},
        {"E9 00 00 00 00", "JMP imm=0x410000 len=5"},
    };
    for (const auto& [bytes, expect] : cases) {
        std::vector<u8> b = parse_hex(bytes);
        // The start is moved back by the size of the case, so its last byte is at end - 1; a
        // six-byte instruction starts at 0x40FFFA.
        u32 at = end - static_cast<u32>(b.size());
        // Copied directly and not through put_bytes, whose 32 bytes of filler would run over the
        // end of the region.
        std::memcpy(guest_ptr(at), b.data(), b.size());
        DecodedRecord r;
        int ends = decode_instruction(at, &r);
        EXPECT_EQ(describe(r, ends), expected_line(expect)) << "bytes " << bytes;
    }
}

// rel8 and rel32 targets wrap modulo 2^32 at the top of the address space.
TEST(DecoderTop, BranchTargetsWrapAtTheTop) {
    // This test uses plain TEST, not the fixture, because every row brings its own address inside
    // the region allocated here.
    const u32 top = 0xFFFF0000;
    // Whether the highest 64 KB can be had depends on the host process, so a refusal skips the
    // test instead of failing it.
    if (guest_region_alloc(top, 0x10000) != top) GTEST_SKIP() << "no region at the top";
    // At 0xFFFFFFFE a two-byte instruction ends exactly at 2^32, so the next address is 0: "74 7F"
    // then reaches 0x7F, and "E2 80" goes back to 0 - 0x80 = 0xFFFFFF80. "EB 10" at 0xFFFFFFF8
    // gives 0x10000000A, cut to 0xA.
    check_cases({
        {"EB 10", "JMP imm=0xA len=2", 0xFFFFFFF8},
        {"74 7F", "JE imm=0x7F len=2", 0xFFFFFFFE},
        {"E2 80", "LOOP imm=0xFFFFFF80 len=2", 0xFFFFFFFE},
        {"E8 00 00 00 00", "CALL imm=0 len=5", 0xFFFFFFFB},
        {"0F 85 00 01 00 00", "JNE imm=0xFA len=6", 0xFFFFFFF4},
    });
}

// ---------------------------------------------------------------------------
// Length sweep against the host disassembler. Every one-byte and 0F opcode
// with all ModRM values (and several SIB bytes), bare and behind 66, 64 and
// F3, is decoded; each distinct instruction that is not UD or MMX is written
// out as its own bytes and objdump has to find the same length.

struct SweepCase {
    std::vector<u8> bytes;  // exactly the bytes the decoder consumed
    // Used only to name the decoded op when the lengths disagree.
    std::string op;
};

// Appends byte strings that start with head (prefix and opcode) and go through ModRM and SIB
// values. The opcode need not take a ModRM byte: if it does not, that byte serves as an immediate
// or is never read, and the resulting duplicates are removed after decoding.
void add_candidates(std::vector<std::vector<u8>>& out, const std::vector<u8>& head,
                    bool full_modrm) {
    static const u8 kSibs[] = {0x24, 0x25, 0x8D, 0xE0, 0x4B};
    static const u8 kModRm[] = {0x00, 0x05, 0x04, 0x44, 0x45, 0x84, 0x85, 0xC0, 0xC1};
    std::vector<u8> modrms;
    // All 256 values with five SIB bytes where one applies come to 352 candidates per opcode. The
    // reduced set gives 168, which keeps the sweeps behind a prefix smaller.
    if (full_modrm) {
        for (u32 m = 0; m < 256; ++m) modrms.push_back(static_cast<u8>(m));
    } else {
        // The sample values leave bits 3 to 5 clear, so the reg field can simply be ORed in: 0x45
        // with reg 3 becomes 0x5D. Going through all eight reg values matters for group opcodes,
        // where that field selects the operation.
        for (u32 reg = 0; reg < 8; ++reg)
            for (u8 m : kModRm) modrms.push_back(static_cast<u8>(m | reg << 3));
    }
    for (u8 m : modrms) {
        // A SIB byte follows when r/m is 4, except in mod 3, where 4 names a register.
        bool has_sib = (m & 7) == 4 && (m >> 6) != 3;
        for (u8 sib : kSibs) {
            std::vector<u8> c = head;
            c.push_back(m);
            if (has_sib) c.push_back(sib);
            // Zeros stand in for displacement and immediate. Sixteen bytes is more than an
            // instruction may have, so the decoder finds defined bytes up to its limit, and the
            // head with ModRM and SIB is at most five bytes, so nothing is cut off.
            c.resize(16, 0);
            out.push_back(c);
            // Without a SIB byte the other rounds would produce the same candidate again.
            if (!has_sib) break;
        }
    }
}

// One instruction as the disassembler sees it: the number of hex bytes it printed, and the
// mnemonic text, which is searched for "(bad)" and shown in failures.
struct ObjdumpLine {
    u32 length;
    std::string text;
};

// Offset -> (length, text) of every instruction objdump prints.
bool run_objdump(const std::vector<u8>& image, std::map<u32, ObjdumpLine>* lines) {
    // Disassembles image through a temporary file and fills lines by offset. False means that no
    // usable listing was obtained, which the caller treats as a reason to skip. The file is
    // removed on each way out once it exists. mkstemp writes the final name into this array, so it
    // cannot be a constant string.
    char path[] = "/tmp/decoder_sweep_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    // A short write counts as a failure, as a cut image would look like missing instructions
    // later.
    bool written = write(fd, image.data(), image.size()) == static_cast<ssize_t>(image.size());
    close(fd);
    // The width of 16 keeps the bytes of one instruction on one line. By default objdump continues
    // long ones on further lines, and the count below would then come out too small.
    std::string cmd =
        std::string("objdump -D -b binary -m i386 --insn-width=16 ") + path + " 2>/dev/null";
    FILE* p = written ? popen(cmd.c_str(), "r") : nullptr;
    if (!p) {
        unlink(path);
        return false;
    }
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) {
        // "   1f:\t66 90          \txchg   %ax,%ax"
        char* colon = std::strchr(buf, ':');
        char* tab1 = std::strchr(buf, '\t');
        // Header lines of the listing have no tab behind a colon and are passed over here.
        if (!colon || !tab1 || colon > tab1) continue;
        char* end = nullptr;
        u32 offset = static_cast<u32>(std::strtoul(buf, &end, 16));
        // The hex number has to run right up to the colon, so other text in front of a colon is
        // not mistaken for an offset.
        if (end != colon) continue;
        char* tab2 = std::strchr(tab1 + 1, '\t');
        // The byte column lies between the first and the second tab. If there is no second tab it
        // runs to the end of the line and the instruction text stays empty.
        std::string hex(tab1 + 1, tab2 ? tab2 : tab1 + std::strlen(tab1));
        std::istringstream in(hex);
        std::string tok;
        // The length is counted from the printed bytes: "66 90" is two tokens, so 2. Padding
        // spaces in the column do not matter to the stream.
        u32 n = 0;
        while (in >> tok) ++n;
        std::string text = tab2 ? tab2 + 1 : "";
        if (!text.empty() && text.back() == '\n') text.pop_back();
        (*lines)[offset] = {n, text};
    }
    int status = pclose(p);
    unlink(path);
    // popen succeeds as long as a shell starts, even when objdump is missing; that shows only in
    // the exit status, which is then nonzero.
    return status == 0 && !lines->empty();
}

// Each byte is followed by a space, the last one too, and the failure message relies on it to
// separate the bytes from the words that follow.
std::string hex_of(const std::vector<u8>& b) {
    std::string s;
    char x[4];
    for (u8 v : b) {
        std::snprintf(x, sizeof x, "%02X ", v);
        s += x;
    }
    return s;
}

// Where the disassembler is no oracle: it folds WAIT (9B, an instruction of
// its own) into what follows, and calls EMMS behind a 66, F2 or F3 prefix
// "(bad)" where the decoder keeps it the NOP it is without one.
bool objdump_differs(const std::vector<u8>& b) {
    // The length test matters: only an instruction that consists of the WAIT byte alone is left
    // out.
    if (b.size() == 1 && b[0] == 0x9B) return true;
    // The first byte is not looked at, so this covers each one-byte prefix of the sweep, 64
    // included. The bare "0F 77" is two bytes long and is still compared.
    return b.size() == 3 && b[1] == 0x0F && b[2] == 0x77;
}

TEST_F(Decoder, LengthsAgreeWithObjdump) {
    std::vector<std::vector<u8>> candidates;
    // The empty set has to stay first, since the index p == 0 selects the full range of ModRM
    // values below.
    const std::vector<std::vector<u8>> prefix_sets = {{}, {0x66}, {0x64}, {0xF3}};
    for (size_t p = 0; p < prefix_sets.size(); ++p) {
        for (u32 op = 0; op < 256; ++op) {
            std::vector<u8> head = prefix_sets[p];
            head.push_back(static_cast<u8>(op));
            if (op != 0x0F) {
                add_candidates(candidates, head, p == 0);
                continue;
            }
            // A placeholder for the second opcode byte, overwritten in each round of the loop, so
            // head is not rebuilt 256 times.
            head.push_back(0);
            for (u32 op2 = 0; op2 < 256; ++op2) {
                head.back() = static_cast<u8>(op2);
                add_candidates(candidates, head, p == 0);
            }
        }
    }

    // Decode each; keep the distinct instructions that are neither UD nor MMX.
    const u32 at = kCodeAt;
    // Keyed by the consumed bytes only. Candidates that differ behind the instruction's end, such
    // as NOP followed by different ModRM values, collapse into one.
    std::set<std::vector<u8>> seen;
    std::vector<SweepCase> cases;
    for (const auto& c : candidates) {
        int ends = 0;
        DecodedRecord r = decode_bytes(at, c, &ends);
        // For these two the length says only how far decoding went and not how long the real
        // instruction is: MMX, for one, stops at the opcode without its ModRM byte.
        if (r.op == OP_UD || r.op == OP_MMX) continue;
        // Both bounds are fatal because the length is used right away to slice the candidate. Zero
        // would give an empty case, and a length over 16 would run past its end.
        ASSERT_GT(r.length, 0u);
        ASSERT_LE(r.length, kMaxInstructionLength);
        std::vector<u8> bytes(c.begin(), c.begin() + r.length);
        if (objdump_differs(bytes)) continue;
        if (seen.insert(bytes).second) cases.push_back({bytes, op_names[r.op]});
    }
    // Guards against a sweep that passes for lack of input, for instance if the decoder answered
    // UD to nearly everything.
    ASSERT_GT(cases.size(), 10000u);

    // Each instruction is followed by fifteen DS prefixes and a NOP, which
    // brings the disassembler back in step should it read a different length.
    std::vector<u8> image;
    std::vector<u32> offsets;
    for (const auto& c : cases) {
        // Taken before the bytes are appended, so it is the start of the instruction and the key
        // to look up in the listing.
        offsets.push_back(static_cast<u32>(image.size()));
        image.insert(image.end(), c.bytes.begin(), c.bytes.end());
        image.insert(image.end(), 15, 0x3E);
        image.push_back(0x90);
    }
    std::map<u32, ObjdumpLine> lines;
    // Without the tool nothing can be compared, so the test is skipped; the two length checks
    // above have run by then.
    if (!run_objdump(image, &lines)) GTEST_SKIP() << "objdump is not available";

    // The loop ends after 40 mismatches, since one decoding mistake can repeat over hundreds of
    // ModRM values.
    int failures = 0;
    for (size_t i = 0; i < cases.size() && failures < 40; ++i) {
        // A missing offset means that no listing line starts there, for example because the
        // disassembler was out of step when it arrived.
        auto it = lines.find(offsets[i]);
        std::string got = it == lines.end()
                              ? "no instruction starts here"
                              : std::to_string(it->second.length) + " bytes: " + it->second.text;
        // The length alone is not enough: bytes that objdump rejects are printed as "(bad)" with a
        // length that may happen to match, and the decoder claims that these are valid
        // instructions.
        bool ok = it != lines.end() && it->second.length == cases[i].bytes.size() &&
                  it->second.text.find("(bad)") == std::string::npos;
        if (!ok) {
            ++failures;
            ADD_FAILURE() << hex_of(cases[i].bytes) << "decodes as " << cases[i].op << " of "
                          << cases[i].bytes.size() << " bytes; objdump: " << got;
        }
    }
}

}  // namespace
