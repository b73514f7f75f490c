/*
 * Adds a Picture Settings button to the guest's options box by hooking guest code at places found
 * through symbol names and byte patterns. install_picture_button finds the places and registers
 * the hooks; add_picture_button then builds the button inside the guest, and on_options_button
 * notes a press, which serve_picture_request later passes to the host's callback. A separate hook
 * redraws an enlarged battlefield around loading. They share the picture_button record, and the
 * button hooks rely on the guest's registers, so they fit only the instructions they are attached
 * to.
 */
#include "host/picture_button.h"

#include <cstring>

#include "host/battlefield.h"
#include "host/game_adaptations.h"
#include "host/game_names.h"
#include "host/game_scan.h"
#include "host/guest_names.h"
#include "interp/hooks.h"
#include "runtime/cpu_state.h"
#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/log.h"

PictureButton picture_button = {};

namespace {

constexpr char kProcess[] = "W?Process$:GameOptionsClass$n()v";
constexpr char kTextButtonCtor[] = "W?$ct:TextButtonClass$n(uipnxa$TextPrintType$$iiiii)_";
constexpr char kLoadProcess[] = "W?Process$:LoadOptionsClass$n()i";
constexpr char kFlagToRedraw[] = "W?Flag_To_Redraw$:GScreenClass$n(i)v";
constexpr char kRender[] = "W?Render$:GScreenClass$n()v";
constexpr u32 kLabelSize = 32;
constexpr u32 kButtonSize = 58;
constexpr u32 kTextStyle = 278;

// The frame of GameOptionsClass::Process, from EBP.
constexpr i32 kFrameListHead = -64, kFrameBox = -40, kFrameFirstButton = -220,
              kFrameFifthButton = -204;
// Of a button and of the box.
constexpr u32 kButtonMethods = 8, kButtonX = 12, kButtonY = 16, kButtonWidth = 20;
constexpr u32 kBoxHeight = 126, kBoxButtonHeight = 142, kBoxTopMargin = 150;
constexpr u32 kLinkMethod = 16;

// A failed read gives 0 and clears *ok, while a good one leaves it alone, so a group of reads
// needs just one test at the end.
u32 read32(u32 address, bool* ok) {
    u32 v = 0;
    if (!guest_get(address, &v)) *ok = false;
    return v;
}

bool begins_with(u32 address, u8 byte) {
    u8 b = 0;
    return address && read_image_u8(address, &b) && b == byte;
}

struct Occurrences {
    u32 first = 0;
    u32 count = 0;
};

// Counts the pattern at offset `at` of the function's bytes (n of them).
void count_at(const u8* code, u32 n, u32 at, u32 base, std::initializer_list<u8> pattern,
              Occurrences* o) {
    // The length is tested first, which keeps memcmp inside the n bytes.
    if (at + pattern.size() > n || std::memcmp(code + at, pattern.begin(), pattern.size()) != 0)
        return;
    // Keeps the first address but goes on counting, so that the caller can insist on a single
    // match.
    if (o->count++ == 0) o->first = base + at;
}

void find_button_places() {
    PictureButton& pb = picture_button;
    const u32 process = game_anchor(kProcess);
    pb.text_button_ctor = game_anchor(kTextButtonCtor);
    pb.options_object = game_anchor(game_names::kOptions);
    pb.seen_buff = game_anchor(game_names::kSeenBuff);
    if (!process || !pb.text_button_ctor || !pb.options_object || !pb.seen_buff) return;
    if (!game_adaptations.session_object) return;
    const u32 end = guest_symbol_end(process);
    // The minimum of 13 also keeps the unsigned n - 13 of the loop below from wrapping to a huge
    // bound.
    if (end <= process || end - process > kUsualSpanMax || end - process < 13) return;
    if (!in_game_image(process, end - process)) return;

    const u32 n = end - process;
    const u8* code = guest_span(process, n);
    if (!code) return;
    Occurrences alloc, press, style, store;
    // Each start leaves room for 13 bytes: the 9 of the first pattern and the 4-byte displacement
    // read right after it.
    for (u32 at = 0; at <= n - 13; ++at) {
        count_at(code, n, at, process, {0x89, 0x53, 0x0C, 0xB8, 0x24, 0x00, 0x00, 0x00, 0xE8},
                 &alloc);
        count_at(code, n, at, process, {0x8B, 0x45, 0xC0, 0xFF, 0x52, 0x28, 0x66, 0x3D, 0x02, 0x80},
                 &press);
        count_at(code, n, at, process, {0xB9, 0x16, 0x01, 0x00, 0x00, 0x8B, 0x97}, &style);
        count_at(code, n, at, process, {0x89, 0x9C, 0x28, 0x24, 0xFF, 0xFF, 0xFF}, &store);
    }
    // Hooks are placed relative to the first two patterns, so each must match exactly once; the
    // other two need only occur.
    if (alloc.count != 1 || press.count != 1 || style.count == 0 || store.count == 0) return;
    u32 displacement = 0, k = 0, index = 0;
    if (!read_image_u32(alloc.first + 9, &displacement) || !read_image_u32(style.first + 7, &k))
        return;
    const u32 a = alloc.first + 3;
    const u32 b = press.first + 6;
    if (!guest_get(k + 60, &index) || index < 1 || index > 20) return;
    // Asked for both hooks together and before anything is allocated, so the box does not get a
    // button whose press goes unnoticed.
    if (!hooks_fit(2)) return;

    void* label = guest_calloc(kLabelSize);
    if (!label) return;
    // Copies 17 bytes, the zero included. The label lives in guest memory because the guest's
    // constructor takes it as a guest address.
    std::memcpy(label, "Picture Settings", sizeof "Picture Settings");
    // The displacement counts from the byte after itself, 9 + 4 = 13 past the match: a match at
    // 0x1000 with displacement 0x200 gives 0x120D. Unsigned wrapping makes backward displacements
    // work too.
    pb.button_allocator = alloc.first + 13 + displacement;
    pb.options_button_index = static_cast<i32>(index);
    pb.picture_label = to_guest(label);
    interp_hook_add_patch(a, add_picture_button);
    interp_hook_add_patch(b, on_options_button);
    hle_log("[host] the Options box has a Picture Settings button");
}

}  // namespace

void install_picture_button(void (*open)()) {
    PictureButton& pb = picture_button;
    // The callback doubles as the mark that installation was attempted; a second call does nothing
    // until reset_picture_button clears it.
    if (!open || pb.picture_callback) return;
    pb.picture_callback = open;
    find_button_places();

    // Does not depend on the button: the redraw hook can be installed even when find_button_places
    // gave up.
    const u32 load = game_anchor(kLoadProcess);
    pb.flag_to_redraw = game_anchor(kFlagToRedraw);
    pb.render = game_anchor(kRender);
    if (load && pb.flag_to_redraw && pb.render && game_adaptations.map_object &&
        begins_with(load, 0x55) && begins_with(pb.flag_to_redraw, 0x55) &&
        begins_with(pb.render, 0x55) && hooks_fit(1))
        interp_hook_add_patch(load, redraw_after_load);
}

u32 add_picture_button() {
    const PictureButton& pb = picture_button;
    const u32 ebp = guest_cpu.ebp;
    bool ok = true;
    const u32 head = read32(ebp + kFrameListHead, &ok);
    const u32 box = read32(ebp + kFrameBox, &ok);
    const u32 first = read32(ebp + kFrameFirstButton, &ok);
    const u32 fifth = read32(ebp + kFrameFifthButton, &ok);
    u8 session = 1;
    if (!ok || !pb.picture_callback || !guest_get(game_adaptations.session_object, &session) ||
        session != 0 || !head || !first || !fifth || box != pb.options_object)
        return 0;

    const u32 width = read32(first + kButtonWidth, &ok);
    const u32 x = read32(first + kButtonX, &ok);
    const u32 h = read32(box + kBoxButtonHeight, &ok);
    const u32 margin = read32(box + kBoxTopMargin, &ok);
    const u32 box_height = read32(box + kBoxHeight, &ok);
    const u32 view_height = read32(pb.seen_buff + 8, &ok);
    const u32 fifth_y = read32(fifth + kButtonY, &ok);
    if (!ok) return 0;
    // Where a sixth row belongs: five rows of h + 2 below the margin of a box centred in the view.
    // With h 18, margin 30, box height 200 and view height 400, this is 100 + 30 + 100 = 230.
    const u32 y = 5 * (h + 2) + margin + ((view_height - box_height) >> 1);
    // The fifth button must sit exactly one row higher, at 210 in that example, or no button is
    // added. The values are unsigned, so a negative one turns huge and fails its upper bound.
    if (width < 40 || width > 400 || x > 2000 || h < 6 || h > 38 || fifth_y + h + 2 != y) return 0;

    u32 button = 0;
    if (!call_game_function(pb.button_allocator, GameCall(kButtonSize), &button) || button == 0)
        return 0;
    GameCall make(button, kPictureButtonId, pb.picture_label);
    make.ecx = kTextStyle;
    make.set_stack({x, y, width, 0xFFFFFFFFu, 0});
    call_game_function(pb.text_button_ctor, make);
    guest_put(button + kButtonWidth, width);
    // The entry is taken from the button's own method table and called with the list head; if
    // either read fails, the button is not linked.
    u32 methods = 0, link = 0;
    if (guest_get(button + kButtonMethods, &methods) && guest_get(methods + kLinkMethod, &link))
        call_game_function(link, GameCall(button, head));
    return 0;
}

u32 on_options_button() {
    u32& eax = guest_cpu.eax;
    if ((eax & 0xFFFF) == kPictureButtonPress) {
        // Replaces the low 15 bits and keeps the rest: with index 5, a low half of 0x80C8 would
        // become 0x8005. The guest code that follows thus sees one of its own indexes.
        eax = (eax & ~0x7FFFu) | (static_cast<u32>(picture_button.options_button_index) & 0x7FFF);
        picture_button.picture_requested = true;
    }
    return 0;
}

u32 redraw_after_load() {
    const PictureButton& pb = picture_button;
    if (battlefield_enlarged() && in_battle()) {
        const u32 map = game_adaptations.map_object;
        call_game_function(pb.flag_to_redraw, GameCall(map, 1));
        call_game_function(pb.render, GameCall(map));
    }
    return 0;
}

void serve_picture_request() {
    PictureButton& pb = picture_button;
    if (!pb.picture_requested) return;
    // Cleared before the callback, so a request made during it survives for the next call. A
    // request that is served outside a battle is dropped, not postponed.
    pb.picture_requested = false;
    if (pb.picture_callback && in_battle()) pb.picture_callback();
}

void reset_picture_button() { picture_button = {}; }
