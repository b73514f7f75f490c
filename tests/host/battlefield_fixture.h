// A game image that the wider battlefield can prepare: every named function
// whose code holds a layout constant, each constant in a known instruction
// form and as often as the tables expect, the screen set-up site with its
// height places, Activate's cell count, the radar's place and the hooks'
// functions. Options leave out or change one piece at a time, so a test can
// show each check.
#pragma once

#include <string>
#include <vector>

#include "tests/host/patch_fixture.h"

namespace patchtest {

// Data of the game (inside the image, as the real game's data is).
constexpr u32 kSeenBuff = 0x005A0000;
constexpr u32 kHidPage = 0x005A0040;
constexpr u32 kMap = 0x005B0000;
constexpr u32 kScreenWidth = 0x005C0000;   // A - 4
constexpr u32 kScreenHeight = 0x005C0004;  // A
constexpr u32 kWindow1 = 0x005C0100, kWindow2 = 0x005C0110;
constexpr u32 kGadgetValue = 0x005A1000;
constexpr u32 kPlacedBase = 0x005D0000;  // the variables the placed constants go to
constexpr u32 kRadarDisp = 0x120, kColumn0Disp = 0x200, kColumn1Disp = 0x204;

// Code.
constexpr u32 kSetupSite = 0x00402000;
constexpr u32 kActivate = 0x00403000;
constexpr u32 kRadarOneTime = 0x00403100;
constexpr u32 kMainGame = 0x00403200;
constexpr u32 kFunctions = 0x00404000;  // the layout functions, 0x100 apart

struct BattlefieldGame {
    bool activate_named = true;
    bool setup_site = true;
    bool height_choice = true;
    bool test480 = true;
    bool windows = true;
    int cell_counts = 1;  // how often Activate holds mov ecx, 20; mov ebx, 16
    bool radar_place = true;
    int sidebar_draw_480s = 3;
    bool gadget_named = false;
    bool gadget_loaded = true;  // Activate loads it into EAX and EDX
    bool adjust_named = true;
    bool in_radar_bytes = true;
    bool unknown_form = false;  // one 480 of TabClass::Hilite_Tab as mov [m], 480
    int shake_640s = 4;
};

inline std::vector<u8> mov_store(u8 reg, u32 constant, u32 variable) {
    // mov r32, imm32; mov [variable], r32
    return cat({with32({static_cast<u8>(0xB8 + reg)}, {constant}),
                with32({0x89, static_cast<u8>(reg << 3 | 5)}, {variable})});
}

// One layout function: its name and code.
struct LayoutFunction {
    const char* name;
    std::vector<u8> code;
};

inline std::vector<LayoutFunction> layout_functions(const BattlefieldGame& g) {
    auto c = [](std::initializer_list<std::vector<u8>> parts) {
        std::vector<u8> code = {0x55};
        for (const auto& p : parts) code.insert(code.end(), p.begin(), p.end());
        code.push_back(0xC3);
        return code;
    };
    std::vector<u8> sidebar_draw;
    for (int k = 0; k < g.sidebar_draw_480s; ++k) {
        const auto part = with32({0x81, 0xFA}, {480});  // cmp edx, 480
        sidebar_draw.insert(sidebar_draw.end(), part.begin(), part.end());
    }
    std::vector<u8> shake;
    for (int k = 0; k < g.shake_640s; ++k) {
        const auto part = with32({0x68}, {640});
        shake.insert(shake.end(), part.begin(), part.end());
    }
    const u32 neg540 = static_cast<u32>(-540);
    return {
        {"W?One_Time$:PowerClass$n()v", c({mov_store(0, 480, kPlacedBase)})},
        {"W?Draw_It$:PowerClass$n(i)v",
         c({with32({0x81, 0xF9}, {480}), with32({0xB8}, {480}), with32({0x68}, {490}),
            with32({0x05}, {490}), with32({0x3D}, {491}), with32({0xBA}, {491}),
            with32({0x8D, 0xB0}, {492}), with32({0xBB}, {492}), with32({0xB9}, {493}),
            with32({0x81, 0xFB}, {493}), with32({0xBE}, {482})})},
        {"W?Draw_Names$:RadarClass$n()v", c({with32({0xB8}, {534})})},
        {"W?AI$:ScrollClass$n(rn$KeyNumType$$ii)v",
         c({with32({0x3D}, {540}), with32({0x81, 0xFE}, {540}), with32({0x05}, {neg540}),
            with32({0xB8}, {640}), with32({0x68}, {640})})},
        {"W?$ct:SidebarClass$n()_",
         c({with32({0xC7, 0x83}, {kColumn0Disp, 496}), with32({0xC7, 0x83}, {kColumn1Disp, 566})})},
        {"W?One_Time$:SidebarClass$n()v", c({mov_store(1, 496, kPlacedBase + 4)})},
        {"W?Init_IO$:SidebarClass$n()v",
         c({mov_store(2, 498, kPlacedBase + 8), mov_store(3, 543, kPlacedBase + 12),
            mov_store(6, 588, kPlacedBase + 16)})},
        {"W?Draw_It$:SidebarClass$n(i)v", c({sidebar_draw})},
        {"W?$ct:SBGadgetClass$:SidebarClass$n()_", c({with32({0xB8}, {496})})},
        {"W?Draw_Credits_Tab$:TabClass$n()v", c({with32({0x68}, {480})})},
        {"W?Hilite_Tab$:TabClass$n(i)v",
         c({g.unknown_form ? with32({0xC7, 0x05}, {kPlacedBase + 32, 480})
                           : with32({0x3D}, {480})})},
        {"W?Shake_The_Screen$n(i)v", c({shake})},
        {"W?In_Radar$:MapClass$n.x(s)i", c({g.in_radar_bytes ? std::vector<u8>{0x8B, 0x48, 0x08}
                                                             : std::vector<u8>{0x8B, 0x48, 0x0C}})},
        {"W?Draw_It$:CellClass$n.x(iii)v", c({{0x90}})},
        {"W?Restate_Mission$n(pnxaii)i", c({{0x90}})},
        {"W?Play_Movie$n(pnxa$ThemeType$$i)v", c({{0x90}})},
        {"W?Play_Movie$n($VQType$$$ThemeType$$i)v", {0x53, 0x90, 0xC3}},
    };
}

// Writes the game into the image and fills the names; `function` is the
// fixture's way to add a named function with an end behind it.
template <class AddFunction>
void build_battlefield_game(const BattlefieldGame& g, AddFunction function) {
    // The screen set-up site.
    if (g.setup_site) {
        std::vector<u8> site = with32({0xC7, 0x05}, {kScreenHeight, 400});  // i
        const auto head = g.test480 ? cat({with32({0xA1}, {0x005C0020}), with32({0x3D}, {480})})
                                    : std::vector<u8>(10, 0x90);  // i + 10, i + 15
        site = cat({site, head});
        for (int k = 0; k < 4; ++k) site = cat({site, with32({0x68}, {640})});  // i + 20
        site.resize(96, 0x90);
        if (g.windows) {
            site = cat({site,
                        with32({0xA1}, {kSeenBuff + 4}),
                        with32({0xA3}, {kWindow1}),
                        {0x90},
                        with32({0xA3}, {kWindow2})});
        }
        site.resize(300, 0x90);
        if (g.height_choice) {
            site = cat({site,
                        {0xB8, 0xE0, 0x01, 0x00, 0x00, 0xEB, 0x05, 0xB8, 0x90, 0x01, 0x00, 0x00},
                        {0x90, 0x90},
                        with32({0xA3}, {kScreenHeight})});
        }
        site.push_back(0xC3);
        function("W?Setup$n()v", kSetupSite, site);
    }
    put32(kScreenWidth, 640);
    put32(kScreenHeight, 400);
    put32(kWindow1, 640);
    put32(kWindow1 + 4, 400);

    // Activate: the gadget's loads and the cell count.
    std::vector<u8> activate = {0x55};
    if (g.gadget_loaded)
        activate = cat({activate, with32({0xB8}, {kGadgetValue}), with32({0xBA}, {kGadgetValue})});
    for (int k = 0; k < g.cell_counts; ++k)
        activate = cat({activate, {0xB9, 0x14, 0x00, 0x00, 0x00, 0xBB, 0x10, 0x00, 0x00, 0x00}});
    activate.push_back(0xC3);
    function(g.activate_named ? "W?Activate$:SidebarClass$n(i)i" : "W?Activate$n()v", kActivate,
             activate);

    // The radar's place: mov ebx, [SeenBuff + 4], then its store into the Map.
    std::vector<u8> radar = {0x55};
    if (g.radar_place) radar = cat({radar, with32({0x8B, 0x1D}, {kSeenBuff + 4})});
    radar = cat({radar, with32({0x89, 0x9A}, {kRadarDisp}), {0xC3}});
    function("W?One_Time$:RadarClass$n()v", kRadarOneTime, radar);

    // Main_Game: push ebp; call Main_Loop (a ret beside it).
    function("W?Main_Game$n(ipnpna)v", kMainGame,
             cat({{0x55}, with32({0xE8}, {0x40 - 6}), {0x5D, 0xC3}}));

    u32 at = kFunctions;
    for (const LayoutFunction& f : layout_functions(g)) {
        function(f.name, at, f.code);
        at += 0x100;
    }

    ASSERT_TRUE(guest_symbol_add(kSeenBuff, "W?SeenBuff$n$GraphicViewPortClass$$"));
    ASSERT_TRUE(guest_symbol_add(kHidPage, "W?HidPage$n$GraphicViewPortClass$$"));
    ASSERT_TRUE(guest_symbol_add(kMap, "W?Map$n$MouseClass$$"));
    if (g.gadget_named) {
        ASSERT_TRUE(
            guest_symbol_add(kGadgetValue, "W?Background$:SidebarClass$n$SBGadgetClass$:1$"));
    }
    if (g.adjust_named) {
        function("W?Adjust_Variables_For_Resolution$:GameOptionsClass$n()v", 0x00408000,
                 {0x55, 0xC3});
    }
}

}  // namespace patchtest
