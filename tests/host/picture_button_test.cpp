// The Picture Settings button of the Options box, without the interpreter:
// the game's bytes in guest memory, its functions as host doubles that
// record how they were called.
#include "host/picture_button.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/battlefield.h"
#include "host/game_adaptations.h"
#include "interp/hooks.h"
#include "runtime/cpu_state.h"
#include "runtime/mach.h"
#include "runtime/shim.h"
#include "tests/host/patch_fixture.h"

using namespace patchtest;

namespace {

// All addresses lie inside the region that PatchImage commits and zeroes, so a field no test has
// written reads as 0. The stack is in it too, because run_double reads arguments from there.
constexpr u32 kProcess = kImage + 0x1000;
constexpr u32 kAllocator = kImage + 0x3000;
constexpr u32 kCtor = kImage + 0x3100;
constexpr u32 kLoad = kImage + 0x3200, kFlag = kImage + 0x3300, kRender = kImage + 0x3400;
constexpr u32 kLink = kImage + 0x3500;
constexpr u32 kOptions = kImage + 0x100000, kSeen = kImage + 0x100200;
constexpr u32 kSession = kImage + 0x100300, kMap = kImage + 0x100400;
constexpr u32 kIndexTable = kImage + 0x100500;  // K
constexpr u32 kFrameEbp = kImage + 0x110400;
constexpr u32 kFirst = kImage + 0x120000, kFifth = kImage + 0x120100, kHead = kImage + 0x120200;
constexpr u32 kNewButton = kImage + 0x130000, kNewMethods = kImage + 0x130100;
constexpr u32 kStackTop = kImage + 0x1F0000;

// The registers as they were on entry. The constructor's arguments arrive in eax, edx, ebx and
// ecx, and the rest on the stack.
struct Call {
    u32 address, eax, edx, ebx, ecx;
    std::vector<u32> stack;  // the arguments above the return address
};
std::vector<Call> calls;
// An address counts as a function only if it has an entry here; an empty body is enough to have
// its calls recorded.
std::map<u32, std::function<void()>> doubles;
// A HostFn takes no arguments, so double_at leaves the address here for run_double, which must run
// before the next lookup.
u32 entered_at = 0;

void run_double() {
    Call c{entered_at, guest_cpu.eax, guest_cpu.edx, guest_cpu.ebx, guest_cpu.ecx, {}};
    // Slot 0 holds the return address. Five slots are read for every call, whether or not the
    // function takes stack arguments, so esp needs 24 readable bytes.
    for (u32 i = 1; i <= 5; ++i) c.stack.push_back(get32(guest_cpu.esp + 4 * i));
    calls.push_back(c);
    // The body runs after the call is recorded, so a result it puts in eax does not disturb the
    // recorded arguments.
    if (auto body = doubles[entered_at]) body();
}

HostFn double_at(u32 address) {
    if (!doubles.count(address)) return nullptr;
    entered_at = address;
    return run_double;
}

int opened = 0;
void open_settings() { ++opened; }
// A second, different callback, to show that a repeated install does not replace the first.
void other_open() {}

// GameOptionsClass::Process with the four places the button needs.
struct ProcessCode {
    // The defaults give the one form that gets a button: each place present exactly once. Tests
    // change one field at a time.
    int allocations = 1;
    int presses = 1;
    bool style = true;
    bool store = true;
};

std::vector<u8> process_code(const ProcessCode& p) {
    std::vector<u8> code = {0x55, 0x89, 0xE5};
    for (int k = 0; k < p.allocations; ++k) {
        // Taken before the block is appended, because the call's displacement counts from the end
        // of these 13 bytes. For the first block at is 0x401003, the next instruction is at
        // 0x401010, and 0x403000 - 0x401010 gives 0x1FF0.
        const u32 at = kProcess + static_cast<u32>(code.size());
        // mov [ebx+12], edx; mov eax, 36; call allocator
        code = cat({code,
                    {0x89, 0x53, 0x0C, 0xB8, 0x24, 0x00, 0x00, 0x00},
                    with32({0xE8}, {kAllocator - (at + 13)})});
    }
    // mov eax, [ebp-64]; call [edx+40]; cmp ax, 0x8002. The compare starts 6 bytes into the block,
    // and ebp-64 is the slot where box_on_screen puts the list's head.
    for (int k = 0; k < p.presses; ++k)
        code = cat({code, {0x8B, 0x45, 0xC0, 0xFF, 0x52, 0x28, 0x66, 0x3D, 0x02, 0x80}});
    // mov ecx, 278; mov edx, [edi+K]. The constructor call is later expected to pass the same 278
    // in ecx.
    if (p.style) code = cat({code, with32({0xB9}, {278}), with32({0x8B, 0x97}, {kIndexTable})});
    // mov [eax+ebp-220], ebx stores a button in the frame's array. Its first entry is at ebp-220,
    // so the fifth is 4 x 4 bytes on, at ebp-204.
    if (p.store) code = cat({code, {0x89, 0x9C, 0x28, 0x24, 0xFF, 0xFF, 0xFF}});
    code.resize(code.size() + 16, 0x90);
    code.push_back(0xC3);
    return code;
}

class Button : public PatchImage {
protected:
    // Some tests also call this by hand for each case, so it has to wipe everything an earlier
    // case left: memory, names, hooks, recorded calls and doubles.
    void SetUp() override {
        PatchImage::SetUp();
        reset_game_adaptations();
        reset_picture_button();
        reset_battlefield();
        set_game_image(kImage, kImageSize);
        interp_hook_count = 0;
        calls.clear();
        doubles.clear();
        opened = 0;
        set_guest_entry_provider(double_at);
        mach_enter();
        guest_cpu.esp = kStackTop;
        game_adaptations.session_object = kSession;
        game_adaptations.map_object = kMap;
    }
    void TearDown() override {
        mach_leave();
        set_guest_entry_provider(nullptr);
        interp_hook_count = 0;
        reset_picture_button();
        reset_battlefield();
        PatchImage::TearDown();
    }
    void game(const ProcessCode& p = {}, u32 index = 3) {
        function("W?Process$:GameOptionsClass$n()v", kProcess, process_code(p));
        function("W?$ct:TextButtonClass$n(uipnxa$TextPrintType$$iiiii)_", kCtor, {0x55, 0xC3});
        function("W?Process$:LoadOptionsClass$n()i", kLoad, {0x55, 0xC3});
        function("W?Flag_To_Redraw$:GScreenClass$n(i)v", kFlag, {0x55, 0xC3});
        function("W?Render$:GScreenClass$n()v", kRender, {0x55, 0xC3});
        ASSERT_TRUE(guest_symbol_add(kOptions, "W?Options$n$GameOptionsClass$$"));
        ASSERT_TRUE(guest_symbol_add(kSeen, "W?SeenBuff$n$GraphicViewPortClass$$"));
        // install_picture_button reads the index of the box's own button from K + 60. 3 is
        // accepted, while 0 and 21 leave the button off.
        put32(kIndexTable + 60, index);
    }
    std::string install(void (*open)()) {
        testing::internal::CaptureStderr();
        install_picture_button(open);
        return testing::internal::GetCapturedStderr();
    }
    bool hooked(u32 address) { return interp_hook_find(address, HOOK_PATCH) != nullptr; }
    // The Options box as the game lays it out, and the frame of Process.
    void box_on_screen() {
        // These frame slots hold, in order, the list's head, the Options object and the first and
        // fifth buttons.
        put32(kFrameEbp - 64, kHead);
        put32(kFrameEbp - 40, kOptions);
        put32(kFrameEbp - 220, kFirst);
        put32(kFrameEbp - 204, kFifth);
        put32(kFirst + 12, 100);  // x
        put32(kFirst + 20, 200);  // width
        // Half the difference between the 400 at kSeen + 8 and this 200 is the 100 in the row sum
        // below. A row is 22 high, the button's 20 and a gap of 2.
        put32(kOptions + 126, 200);
        put32(kOptions + 142, 20);  // button height
        put32(kOptions + 150, 30);  // top margin
        put32(kSeen + 8, 400);
        put32(kFifth + 16, 218);  // one row above y = 5 x 22 + 30 + 100 = 240
        guest_cpu.ebp = kFrameEbp;
        doubles[kAllocator] = [] { guest_cpu.eax = kNewButton; };
        // The new button's method table is found through offset 8, and the linking method through
        // offset 16 of that table. The double must write the pointer because the memory starts as
        // zero.
        doubles[kCtor] = [] { put32(kNewButton + 8, kNewMethods); };
        doubles[kLink] = [] {};
        put32(kNewMethods + 16, kLink);
    }
};

TEST_F(Button, InstallFindsTheBoxsPlacesAndSaysSo) {
    game();
    EXPECT_EQ(install(open_settings), "[host] the Options box has a Picture Settings button\n");
    const PictureButton& pb = picture_button;
    EXPECT_EQ(pb.picture_callback, open_settings);
    EXPECT_EQ(pb.button_allocator, kAllocator);
    EXPECT_EQ(pb.options_button_index, 3);
    EXPECT_EQ(pb.text_button_ctor, kCtor);
    EXPECT_EQ(pb.options_object, kOptions);
    // 17 bytes are the 16 letters and the closing zero that ends the string.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(guest_span(pb.picture_label, 17))),
              "Picture Settings");
    // 3 bytes of prologue and the 3-byte mov [ebx+12], edx come first.
    EXPECT_TRUE(hooked(kProcess + 3 + 3));       // the mov eax, 36
    // The prologue, one allocation block of 13 bytes, then 6 bytes into the press block.
    EXPECT_TRUE(hooked(kProcess + 3 + 13 + 6));  // the compare with 0x8002
    EXPECT_TRUE(hooked(kLoad));

    // Once only: a second install changes nothing.
    const u32 hooks = interp_hook_count;
    EXPECT_EQ(install(other_open), "");
    EXPECT_EQ(picture_button.picture_callback, open_settings);
    EXPECT_EQ(interp_hook_count, hooks);
}

TEST_F(Button, WhatLeavesTheButtonOff) {
    const struct {
        const char* what;
        ProcessCode code;
        u32 index;
        bool session;
    } cases[] = {
        {"two allocations", {2, 1, true, true}, 3, true},
        {"two presses", {1, 2, true, true}, 3, true},
        {"no style", {1, 1, false, true}, 3, true},
        {"no store", {1, 1, true, false}, 3, true},
        {"index 0", {}, 0, true},
        {"index 21", {}, 21, true},
        {"no session", {}, 3, false},
    };
    for (const auto& c : cases) {
        SetUp();
        game(c.code, c.index);
        // Has to come after SetUp, which sets the session object again for each case.
        if (!c.session) game_adaptations.session_object = 0;
        EXPECT_EQ(install(open_settings), "") << c.what;
        EXPECT_EQ(picture_button.picture_label, 0u) << c.what;
        EXPECT_FALSE(hooked(kProcess + 6)) << c.what;
        // The load box's redraw is hooked whatever became of the button.
        EXPECT_TRUE(hooked(kLoad)) << c.what;
        TearDown();
    }
}

TEST_F(Button, NothingAtAllWithoutAFunctionToOpen) {
    game();
    EXPECT_EQ(install(nullptr), "");
    // Unlike a box that does not match, a null function also leaves out the load box's hook.
    EXPECT_EQ(interp_hook_count, 0u);
    EXPECT_EQ(picture_button.picture_callback, nullptr);
}

TEST_F(Button, TheNewButtonIsMadeByTheGamesOwnCodeUnderTheColumn) {
    game();
    install(open_settings);
    box_on_screen();
    EXPECT_EQ(add_picture_button(), 0u);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].address, kAllocator);
    // The new button asks for 58 bytes, not the 36 of the game's own allocation in Process.
    EXPECT_EQ(calls[0].eax, 58u);
    EXPECT_EQ(calls[1].address, kCtor);
    EXPECT_EQ(calls[1].eax, kNewButton);
    // This 100 is the button's number, not its x: a press of it comes back as 0x8064, which is
    // 0x8000 + 100.
    EXPECT_EQ(calls[1].edx, 100u);
    EXPECT_EQ(calls[1].ebx, picture_button.picture_label);
    EXPECT_EQ(calls[1].ecx, 278u);
    // x and width are copied from the first button, and y is the row below the fifth: 218 + 22 =
    // 240.
    EXPECT_EQ(calls[1].stack, (std::vector<u32>{100, 240, 200, 0xFFFFFFFFu, 0}));
    EXPECT_EQ(calls[2].address, kLink);
    EXPECT_EQ(calls[2].eax, kNewButton);
    EXPECT_EQ(calls[2].edx, kHead);
    // Offset 20 is the width. The constructor's double does not write it, so add_picture_button
    // must have done so itself.
    EXPECT_EQ(get32(kNewButton + 20), 200u);
}

TEST_F(Button, NoButtonWhenTheBoxIsNotAsExpected) {
    const struct {
        const char* what;
        u32 address, value;
    } cases[] = {
        {"a skirmish game", kSession, 5},       {"another box", kFrameEbp - 40, kOptions + 4},
        {"no list", kFrameEbp - 64, 0},         {"no fifth button", kFrameEbp - 204, 0},
        {"too narrow", kFirst + 20, 39},        {"too wide", kFirst + 20, 401},
        {"too far right", kFirst + 12, 2001},   {"too low a row", kOptions + 142, 5},
        {"too high a row", kOptions + 142, 39}, {"the fifth button elsewhere", kFifth + 16, 217},
    };
    for (const auto& c : cases) {
        SetUp();
        game();
        install(open_settings);
        box_on_screen();
        put32(c.address, c.value);
        EXPECT_EQ(add_picture_button(), 0u) << c.what;
        // No call at all, not even to the allocator: the checks come before anything is made, so a
        // refusal leaves nothing half built.
        EXPECT_TRUE(calls.empty()) << c.what;
        TearDown();
    }
    // An allocation that fails makes no button.
    SetUp();
    game();
    install(open_settings);
    box_on_screen();
    doubles[kAllocator] = [] { guest_cpu.eax = 0; };
    add_picture_button();
    // The allocator's call is the only one; the constructor must not run on a null pointer.
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(Button, APressStandsForTheBoxsOwnButtonAndOpensInABattleOnly) {
    game();
    install(open_settings);
    const struct {
        u32 eax, after;
        bool requested;
    } cases[] = {
        {0x8064, 0x8003, true},  {0x18064, 0x18003, true}, {0xFFFF8064, 0xFFFF8003, true},
        {0x0064, 0x0064, false}, {0x8002, 0x8002, false},
    };
    for (const auto& c : cases) {
        picture_button.picture_requested = false;
        guest_cpu.eax = c.eax;
        EXPECT_EQ(on_options_button(), 0u);
        EXPECT_EQ(guest_cpu.eax, c.after) << std::hex << c.eax;
        EXPECT_EQ(picture_button.picture_requested, c.requested) << std::hex << c.eax;
    }

    // Outside a battle the press is forgotten.
    picture_button.picture_requested = true;
    // The request is dropped even though nothing opens; otherwise it would wait and open the
    // settings when a later battle starts.
    serve_picture_request();
    EXPECT_EQ(opened, 0);
    EXPECT_FALSE(picture_button.picture_requested);
    serve_picture_request();
    EXPECT_EQ(opened, 0);
    // In a battle it opens the picture settings, once.
    GameAdaptations& g = game_adaptations;
    // A battle needs both flags, a nonzero word where game_active points and a nonzero word at
    // kMap + 16.
    g.battle_hooks = g.battle_started = true;
    g.game_active = kMap + 0x80;
    put32(g.game_active, 1);
    put32(kMap + 16, 1);
    picture_button.picture_requested = true;
    serve_picture_request();
    // The first call used up the request, so this one must not open the settings again.
    serve_picture_request();
    EXPECT_EQ(opened, 1);
}

TEST_F(Button, TheLoadBoxRedrawsAnEnlargedBattlefield) {
    game();
    install(open_settings);
    doubles[kFlag] = [] {};
    doubles[kRender] = [] {};
    GameAdaptations& g = game_adaptations;
    g.battle_hooks = g.battle_started = true;
    g.game_active = kMap + 0x80;
    put32(g.game_active, 1);
    put32(kMap + 16, 1);
    redraw_after_load();
    EXPECT_TRUE(calls.empty());  // not enlarged
    // A nonzero pages_width is what marks the battlefield as enlarged here.
    battlefield.pages_width = 1000;
    redraw_after_load();
    // The order matters: the map is first flagged for a redraw, with 1 in edx, and then rendered.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].address, kFlag);
    EXPECT_EQ(calls[0].eax, kMap);
    EXPECT_EQ(calls[0].edx, 1u);
    EXPECT_EQ(calls[1].address, kRender);
    EXPECT_EQ(calls[1].eax, kMap);
    // Clearing this word alone ends the battle. The recorded calls are not cleared, so the count
    // staying at 2 shows that nothing was added.
    put32(kMap + 16, 0);  // no battle
    redraw_after_load();
    EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
