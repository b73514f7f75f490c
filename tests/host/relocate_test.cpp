// Moving instructions that hold a layout constant into the patch area: the
// bytes written at the old place and in the area, the slots' values for a
// width, the limits of the list and the area, and, against Unicorn, that
// the moved instruction with the jumps around it does what the original
// did in place.
#include "host/relocate.h"

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <string>
#include <vector>

#include "host/patch_write.h"
#include "tests/host/patch_fixture.h"

using namespace patchtest;

namespace {

constexpr u32 kArea = 0x00700000;
constexpr u32 kSite = kImage + 0x1000;

class Relocate : public PatchImage {
protected:
    void SetUp() override {
        PatchImage::SetUp();
        u32 start = 0, end = 0;
        if (!guest_region_find(kArea, &start, &end)) {
            ASSERT_EQ(guest_region_alloc(kArea, 0x10000), kArea);
        }
        std::vector<u8> zero(0x10000, 0);
        put_bytes(kArea, zero);
        reset_patch_area();
        patch_area = {kArea, kArea};
    }
    void TearDown() override {
        reset_patch_area();
        PatchImage::TearDown();
    }
};

// One known form: the bytes before the constant, what the area's
// replacement is, where the moved instruction starts and how long it is.
struct FormCase {
    const char* name;
    std::vector<u8> opcode;       // the bytes before the constant
    std::vector<u8> replacement;  // before the slot's address; suffix after it
    std::vector<u8> suffix;
    u32 moved_length;
};

const FormCase kForms[] = {
    {"cmp ecx, imm32", {0x81, 0xF9}, {0x3B, 0x0D}, {}, 6},
    {"cmp edi, imm32", {0x81, 0xFF}, {0x3B, 0x3D}, {}, 6},
    {"lea esi, [eax + disp32]", {0x8D, 0xB0}, {0x8B, 0x35}, {0x8D, 0x34, 0x06}, 6},
    {"mov eax, imm32", {0xB8}, {0x8B, 0x05}, {}, 5},
    {"mov ebx, imm32", {0xBB}, {0x8B, 0x1D}, {}, 5},
    {"mov edi, imm32", {0xBF}, {0x8B, 0x3D}, {}, 5},
    {"add eax, imm32", {0x05}, {0x03, 0x05}, {}, 5},
    {"cmp eax, imm32", {0x3D}, {0x3B, 0x05}, {}, 5},
    {"push imm32", {0x68}, {0xFF, 0x35}, {}, 5},
};

TEST_F(Relocate, EachFormJumpsToItsReplacementAndBack) {
    for (const FormCase& f : kForms) {
        SCOPED_TRACE(f.name);
        reset_patch_area();
        patch_area = {kArea, kArea};
        const u32 start = kSite;
        const u32 place = start + static_cast<u32>(f.opcode.size());
        const u32 following = start + f.moved_length;
        put_bytes(start, cat({f.opcode, le32(480), {0xC3}}));

        ASSERT_EQ(patch_to_slot(place, kPatchAdd, 1), 1);

        const u32 replacement = kArea + 4;
        std::vector<u8> site = with32({0xE9}, {replacement - (start + 5)});
        if (f.moved_length == 6) site.push_back(0x90);
        site.push_back(0xC3);  // the instruction after is left alone
        EXPECT_EQ(bytes_at(start, f.moved_length + 1), site);

        const std::vector<u8> moved = cat({with32(f.replacement, {kArea}), f.suffix});
        const u32 back = replacement + static_cast<u32>(moved.size());
        const std::vector<u8> area =
            cat({le32(0), moved, with32({0xE9}, {following - (back + 5)})});
        EXPECT_EQ(bytes_at(kArea, static_cast<u32>(area.size())), area);
        EXPECT_EQ(patch_area.next, kArea + area.size());
        ASSERT_EQ(width_patch_count, 1u);
        EXPECT_EQ(width_patches[0].slot, kArea);
        EXPECT_EQ(width_patches[0].constant, 480);

        shift_width_patches(1000);
        EXPECT_EQ(get32(kArea), 840u);
    }
}

TEST_F(Relocate, ThePartsOwnExamples) {
    // push 640 at A: a jump to next + 4, the slot, FF 35 slot, a jump to A + 5.
    put_bytes(kSite, with32({0x68}, {640}));
    ASSERT_EQ(patch_to_slot(kSite + 1, kPatchAdd, 1), 1);
    EXPECT_EQ(bytes_at(kSite, 5), with32({0xE9}, {kArea + 4 - (kSite + 5)}));
    EXPECT_EQ(bytes_at(kArea, 15), cat({le32(0), with32({0xFF, 0x35}, {kArea}),
                                        with32({0xE9}, {kSite + 5 - (kArea + 15)})}));
    shift_width_patches(1000);
    EXPECT_EQ(get32(kArea), 1000u);

    // lea esi, [eax + 496] takes 18 bytes of the area.
    const u32 next = patch_area.next;
    put_bytes(kSite + 0x40, with32({0x8D, 0xB0}, {496}));
    ASSERT_EQ(patch_to_slot(kSite + 0x42, kPatchAdd, 1), 1);
    EXPECT_EQ(patch_area.next - next, 18u);
}

TEST_F(Relocate, SlotsFollowTheWidthByMode) {
    struct Case {
        i32 constant;
        i32 mode;
        i32 width;
        i32 slot;
    } cases[] = {
        {-540, kPatchSubtract, 1000, -900}, {20, kPatchAddCells, 1000, 35},
        {480, kPatchAdd, 1648, 1488},       {540, kPatchSubtract, 640, 540},
        {20, kPatchAddCells, 640, 20},      {20, kPatchAddCells, 663, 20},
        {20, kPatchAddCells, 664, 21},
    };
    for (u32 k = 0; k < std::size(cases); ++k) {
        put_bytes(kSite + 8 * k, with32({0xB8}, {static_cast<u32>(cases[k].constant)}));
        ASSERT_EQ(patch_to_slot(kSite + 8 * k + 1, cases[k].mode, 1), 1);
    }
    for (u32 k = 0; k < std::size(cases); ++k) {
        shift_width_patches(cases[k].width);
        EXPECT_EQ(static_cast<i32>(get32(width_patches[k].slot)), cases[k].slot)
            << "constant " << cases[k].constant << " mode " << cases[k].mode << " width "
            << cases[k].width;
    }
}

TEST_F(Relocate, FormsAreJudgedByTheBytesBeforeTheConstant) {
    struct Case {
        std::vector<u8> before;
        int known;
        u32 moved_length;
    } cases[] = {
        {{0x81, 0xF8}, 1, 6}, {{0x81, 0xFB}, 1, 6}, {{0x8D, 0xB0}, 1, 6},
        {{0x81, 0x3D}, 1, 5},  // 0x81 and a byte below 0xF8: the one-byte forms judge
        {{0x81, 0xC1}, 0, 0}, {{0x8D, 0xB1}, 0, 0}, {{0x00, 0x6A}, 0, 0},
        {{0x00, 0xC7}, 0, 0}, {{0x00, 0xB7}, 0, 0}, {{0x00, 0xBC}, 1, 5},
    };
    for (const Case& c : cases) {
        put_bytes(kSite, cat({c.before, le32(480)}));
        const std::vector<u8> image = bytes_at(kSite, 6);
        RelocationForm form{};
        EXPECT_EQ(relocation_form(kSite + 2, &form), c.known == 1)
            << std::hex << int(c.before[0]) << " " << int(c.before[1]);
        // commit 0 answers the same and changes nothing.
        EXPECT_EQ(patch_to_slot(kSite + 2, kPatchAdd, 0), c.known);
        EXPECT_EQ(bytes_at(kSite, 6), image);
        EXPECT_EQ(width_patch_count, 0u);
        EXPECT_EQ(patch_area.next, kArea);
        if (c.known) {
            EXPECT_EQ(form.moved_length, c.moved_length);
            EXPECT_EQ(form.start, kSite + 2 - (c.moved_length == 6 ? 2 : 1));
        }
    }
}

TEST_F(Relocate, AFullListOrAreaRefusesAndLeavesTheCodeAlone) {
    for (u32 k = 0; k < kWidthPatchMax; ++k) {
        put_bytes(kSite + 8 * k, with32({0x68}, {640}));
        ASSERT_EQ(patch_to_slot(kSite + 8 * k + 1, kPatchAdd, 1), 1) << k;
    }
    const u32 last = kSite + 8 * kWidthPatchMax;
    put_bytes(last, with32({0x68}, {640}));
    EXPECT_EQ(patch_to_slot(last + 1, kPatchAdd, 1), 0);  // the 65th
    EXPECT_EQ(bytes_at(last, 5), with32({0x68}, {640}));
    EXPECT_EQ(width_patch_count, kWidthPatchMax);

    // 15 bytes left for a push: made exactly; then one byte short: refused.
    reset_patch_area();
    patch_area = {kArea, kArea + kPatchAreaSize - 15};
    EXPECT_TRUE(patch_area_has_room(1, 15));
    EXPECT_EQ(patch_to_slot(last + 1, kPatchAdd, 1), 1);
    EXPECT_EQ(patch_area.next, kArea + kPatchAreaSize);
    patch_area = {kArea, kArea + kPatchAreaSize - 14};
    put_bytes(last + 8, with32({0x68}, {640}));
    EXPECT_FALSE(patch_area_has_room(1, 15));
    EXPECT_EQ(patch_to_slot(last + 9, kPatchAdd, 1), 0);
    EXPECT_EQ(bytes_at(last + 8, 5), with32({0x68}, {640}));
}

TEST_F(Relocate, PlacesOutsideTheGamesMemoryAreNotAForm) {
    // The constant at the very start of the image: the opcode byte would lie
    // in memory that is not there.
    EXPECT_EQ(patch_to_slot(kImage, kPatchAdd, 0), 0);
    EXPECT_EQ(patch_to_slot(kImage + kImageSize - 2, kPatchAdd, 1), 0);
    EXPECT_EQ(patch_to_slot(0x7F000010, kPatchAdd, 1), 0);
    // An area that is not committed: nothing is written at the site.
    put_bytes(kSite, with32({0x68}, {640}));
    patch_area = {0x00900000, 0x00900000};
    EXPECT_EQ(patch_to_slot(kSite + 1, kPatchAdd, 1), 0);
    EXPECT_EQ(bytes_at(kSite, 5), with32({0x68}, {640}));
    EXPECT_EQ(width_patch_count, 0u);
}

TEST_F(Relocate, ARowCountsEveryOccurrenceOnceAndPatchesEach) {
    // 480 three times: as mov, as cmp, and 480 480 back to back in data,
    // where the second starts 4 bytes on and is not part of the first.
    const std::vector<u8> code = cat(
        {with32({0xB8}, {480}), with32({0x81, 0xF9}, {480}), with32({0x90}, {480, 480}), {0xC3}});
    function("W?Draw$n()v", kSite, code);
    const LayoutConstant row{"W?Draw$n()v", 480, 4};
    EXPECT_EQ(layout_constant_places(row, nullptr, 0), 4);
    // The data words are not an instruction that is known.
    EXPECT_EQ(patch_layout_constant(row, 0), 2);
    EXPECT_EQ(width_patch_count, 0u);
    EXPECT_EQ(patch_layout_constant(row, 1), 2);
    EXPECT_EQ(width_patch_count, 2u);

    const LayoutConstant negative{"W?Scroll$n()v", -540, 1};
    function("W?Scroll$n()v", kSite + 0x100, with32({0x05}, {static_cast<u32>(-540)}));
    EXPECT_EQ(patch_layout_constant(negative, 1), 1);
    EXPECT_EQ(width_patches[2].mode, kPatchSubtract);
}

TEST_F(Relocate, FunctionsThatCannotBeScanned) {
    function("W?Short$n()v", kSite, {0xB8, 0xE0, 0x01});
    ASSERT_TRUE(guest_symbol_add(kSite + 0x200, "W?Long$n()v"));
    ASSERT_TRUE(guest_symbol_add(kSite + 0x200 + 0x4001, "W?After$n()v"));
    ASSERT_TRUE(guest_symbol_add(kSite + 0x8000, "W?Last$n()v"));
    // Named, with a next name, but in memory that is not there.
    ASSERT_TRUE(guest_symbol_add(0x00900000, "W?Away$n()v"));
    ASSERT_TRUE(guest_symbol_add(0x00900100, "W?AwayEnd$n()v"));
    const struct {
        const char* name;
        int answer;
    } cases[] = {
        {"W?Missing$n()v", -1}, {"W?Short$n()v", 0},
        {"W?Long$n()v", -1},    {"W?Last$n()v", -1},  // its next name lies far beyond the limit
        {"W?Away$n()v", -1},                          // not mapped
        {"W?AwayEnd$n()v", -1},                       // no name after it: no end
    };
    for (const auto& c : cases) {
        EXPECT_EQ(patch_layout_constant({c.name, 480, 1}, 1), c.answer) << c.name;
    }
    EXPECT_EQ(width_patch_count, 0u);
}

// ---- against Unicorn ----

constexpr u32 kStackBase = 0x00200000;
constexpr u32 kStackTop = kStackBase + 0x8000;

struct CpuState {
    u32 reg[8];  // EAX ECX EDX EBX ESP EBP ESI EDI
    u32 eflags;
    std::vector<u8> stack;
    bool operator==(const CpuState&) const = default;
};

std::string describe(const CpuState& s) {
    static const char* names[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
    std::string out;
    char buf[32];
    for (int i = 0; i < 8; ++i) {
        std::snprintf(buf, sizeof buf, "%s=%08X ", names[i], s.reg[i]);
        out += buf;
    }
    std::snprintf(buf, sizeof buf, "eflags=%08X", s.eflags);
    return out + buf;
}

const int kUcRegs[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                        UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
constexpr u32 kArithFlags = 0x8D5;  // CF PF AF ZF SF OF

// One engine for the whole test; the code and the area are written afresh
// for every run and their translations dropped, since Unicorn keeps them.
uc_engine* unicorn() {
    static uc_engine* uc = [] {
        uc_engine* e = nullptr;
        if (uc_open(UC_ARCH_X86, UC_MODE_32, &e) != UC_ERR_OK)
            return static_cast<uc_engine*>(nullptr);
        uc_mem_map(e, kSite & ~0xFFFu, 0x2000, UC_PROT_ALL);
        uc_mem_map(e, kArea, 0x1000, UC_PROT_ALL);
        uc_mem_map(e, kStackBase, 0x10000, UC_PROT_ALL);
        return e;
    }();
    return uc;
}

// Runs from `from` until execution reaches `until`, with the image and the
// area as they lie in guest memory now.
CpuState run_unicorn(u32 from, u32 until, const CpuState& in) {
    uc_engine* uc = unicorn();
    CpuState out = in;
    EXPECT_NE(uc, nullptr);
    if (!uc) return out;
    const u32 code_base = kSite & ~0xFFFu;
    const std::vector<u8> code = bytes_at(code_base, 0x2000);
    const std::vector<u8> area = bytes_at(kArea, 0x1000);
    uc_mem_write(uc, code_base, code.data(), code.size());
    uc_mem_write(uc, kArea, area.data(), area.size());
    uc_ctl_remove_cache(uc, u64{code_base}, u64{code_base} + 0x2000);
    uc_ctl_remove_cache(uc, u64{kArea}, u64{kArea} + 0x1000);
    uc_mem_write(uc, kStackBase, in.stack.data(), in.stack.size());
    for (int i = 0; i < 8; ++i) uc_reg_write(uc, kUcRegs[i], &in.reg[i]);
    u32 flags = in.eflags | 2;
    uc_reg_write(uc, UC_X86_REG_EFLAGS, &flags);
    EXPECT_EQ(uc_emu_start(uc, from, until, 0, 16), UC_ERR_OK);
    u32 eip = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &eip);
    EXPECT_EQ(eip, until);
    for (int i = 0; i < 8; ++i) uc_reg_read(uc, kUcRegs[i], &out.reg[i]);
    uc_reg_read(uc, UC_X86_REG_EFLAGS, &out.eflags);
    out.eflags &= kArithFlags;
    uc_mem_read(uc, kStackBase, out.stack.data(), out.stack.size());
    return out;
}

struct Rng {
    u64 s;
    u32 next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<u32>(s >> 33);
    }
};

// Values that put the compares on their edges: equal, one off, sign bounds.
u32 register_value(Rng& rng, u32 slot_value) {
    switch (rng.next() % 6) {
        case 0:
            return slot_value;
        case 1:
            return slot_value + 1;
        case 2:
            return slot_value - 1;
        case 3:
            return 0x80000000u;
        case 4:
            return 0x7FFFFFFFu;
        default:
            return rng.next();
    }
}

TEST_F(Relocate, TheMovedInstructionDoesWhatTheOriginalDidInPlace) {
    struct Shape {
        const char* name;
        std::vector<u8> opcode;
        i32 constant;
        i32 mode;
    };
    std::vector<Shape> shapes;
    for (u8 r = 0; r < 8; ++r) {
        shapes.push_back({"cmp r32, imm32", {0x81, static_cast<u8>(0xF8 + r)}, 480, kPatchAdd});
        shapes.push_back({"mov r32, imm32", {static_cast<u8>(0xB8 + r)}, 496, kPatchAdd});
    }
    shapes.push_back({"lea esi, [eax + disp32]", {0x8D, 0xB0}, 496, kPatchAdd});
    shapes.push_back({"add eax, imm32", {0x05}, 534, kPatchAdd});
    shapes.push_back({"add eax, -imm32", {0x05}, -540, kPatchSubtract});
    shapes.push_back({"cmp eax, imm32", {0x3D}, 640, kPatchAdd});
    shapes.push_back({"push imm32", {0x68}, 640, kPatchAdd});
    shapes.push_back({"mov ecx, cells", {0xB9}, 20, kPatchAddCells});

    const i32 widths[] = {640, 664, 1000, 1648};
    Rng rng{20};
    for (const Shape& s : shapes) {
        for (i32 width : widths) {
            const u32 d = static_cast<u32>(width - 640);
            const u32 c = static_cast<u32>(s.constant);
            const u32 wanted = s.mode == kPatchAdd        ? c + d
                               : s.mode == kPatchAddCells ? c + d / 24
                                                          : c - d;
            for (int run = 0; run < 12; ++run) {
                SCOPED_TRACE(std::string(s.name) + " opcode " + std::to_string(s.opcode.back()) +
                             " width " + std::to_string(width) + " run " + std::to_string(run));
                CpuState in{};
                for (u32& r : in.reg) r = register_value(rng, wanted);
                in.reg[4] = kStackTop - 4 * (rng.next() % 16);
                in.eflags = rng.next() & kArithFlags;
                in.stack.resize(0x10000);
                for (u8& b : in.stack) b = static_cast<u8>(rng.next());

                // The original, holding the constant for this width.
                reset_patch_area();
                patch_area = {kArea, kArea};
                put_bytes(kArea, std::vector<u8>(0x100, 0xCC));
                const u32 start = kSite;
                const u32 length = static_cast<u32>(s.opcode.size()) + 4;
                put_bytes(start, cat({s.opcode, le32(wanted), {0xF4}}));
                const CpuState original = run_unicorn(start, start + length, in);

                // The same place moved, its slot filled for this width.
                put_bytes(start, cat({s.opcode, le32(c), {0xF4}}));
                ASSERT_EQ(patch_to_slot(start + static_cast<u32>(s.opcode.size()), s.mode, 1), 1);
                shift_width_patches(width);
                const CpuState moved = run_unicorn(start, start + length, in);

                ASSERT_TRUE(moved == original)
                    << "in place: " << describe(original) << "\nmoved:    " << describe(moved);
            }
        }
    }
}

}  // namespace
