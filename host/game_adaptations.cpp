/*
 * Keeps the one shared record of what was found in the game and the state it is in, answers
 * questions about that state, and runs the game's own functions on the guest's registers and
 * stack. Anchors come from guest names and count only when they lie inside the image range, so
 * set_game_image has to run before a lookup: with a span of 0 in_game_image refuses every address.
 * The battle queries read guest memory through those anchors and answer 0 or false when one is
 * missing or unreadable.
 */
#include "host/game_adaptations.h"

#include <cstring>

#include "host/guest_names.h"
#include "runtime/cpu_state.h"
#include "runtime/guest_access.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/mach.h"
#include "runtime/shim.h"

GameAdaptations game_adaptations;
BattleLayoutHooks battle_layout_hooks;

namespace {

constexpr i32 kExitTestAnswer = 6;
constexpr u32 kStackDataSize = 64;
constexpr u32 kMapBattleField = 16;

u32 image_base = 0;
u64 image_span = 0;
u32 (*clock_fn)() = nullptr;

// Runs during static initialization, so the exit-test answer is 6 without an explicit reset. It
// stands below game_adaptations in the same file, which is therefore initialized first.
[[maybe_unused]] const bool state_ready = [] {
    reset_game_adaptations();
    return true;
}();

// ESP moves only after the write succeeded, so a failed push leaves it at the last good slot.
bool push(u32 value) {
    const u32 at = guest_cpu.esp - 4;
    if (!guest_put(at, value)) return false;
    guest_cpu.esp = at;
    return true;
}

}  // namespace

void reset_game_adaptations() {
    GameAdaptations& g = game_adaptations;
    // All zero (the two atomics are plain words), then the one field that is not.
    std::memset(static_cast<void*>(&g), 0, sizeof g);
    g.exit_test_answer = kExitTestAnswer;
}

void set_game_image(u32 base, u32 span) {
    image_base = base;
    image_span = span;
}

// Added in 64 bits, so an image that ends at the top of the address space does not wrap: base
// 0xFFFF0000 with span 0x10000 gives 0x100000000, not 0.
u64 game_image_end() { return static_cast<u64>(image_base) + image_span; }

// With base 0x400000 and span 0x1000, address 0x400FFF is inside for length 1 (it ends at
// 0x401000) but not for length 2.
bool in_game_image(u32 address, u32 length) {
    if (image_span == 0 || address < image_base) return false;
    return static_cast<u64>(address) + length <= game_image_end();
}

u32 game_anchor(const char* name) {
    const u32 address = guest_symbol(name);
    return in_game_image(address) ? address : 0;
}

namespace {

// The Map object's battle field; 0 when it cannot be read.
i32 map_battle_field() {
    i32 value = 0;
    const u32 map = game_adaptations.map_object;
    if (!map || !guest_get(map + kMapBattleField, &value)) return 0;
    return value;
}

}  // namespace

bool battle_state_known() { return game_adaptations.battle_hooks; }

bool battle_map_active() { return game_adaptations.battle_hooks && map_battle_field() > 0; }

u32 guest_frame() {
    const GameAdaptations& g = game_adaptations;
    u32 frame = 0;
    if (!g.battle_hooks || !g.frame_counter || !guest_get(g.frame_counter, &frame)) return 0;
    return frame;
}

bool in_battle() {
    const GameAdaptations& g = game_adaptations;
    if (!g.battle_hooks || !g.battle_started || g.mission_ending) return false;
    u32 active = 0;
    if (!g.game_active || !guest_get(g.game_active, &active) || active == 0) return false;
    return map_battle_field() > 0;
}

bool sidebar_toggle_available() { return game_adaptations.sidebar_activate != 0; }

bool call_game_function(u32 address, const GameCall& call, u32* result) {
    mach_enter();
    HostFn run = address ? guest_function_at(address) : nullptr;
    if (!run) {
        mach_leave();
        return false;
    }
    GuestCpuState& c = guest_cpu;
    const u32 eax = c.eax, ebx = c.ebx, ecx = c.ecx, edx = c.edx, esp = c.esp;
    const auto put_back = [&] {
        c.eax = eax;
        c.ebx = ebx;
        c.ecx = ecx;
        c.edx = edx;
        c.esp = esp;
    };

    u32 edx_value = call.edx;
    bool stack_ok = true;
    if (call.stack_data) {
        // The block is reserved before the arguments are pushed, so it lies above them and they
        // cannot overwrite it. Bytes past stack_data_size are zero, and the block's address
        // replaces call.edx.
        c.esp -= kStackDataSize;
        u8 data[kStackDataSize] = {};
        std::memcpy(data, call.stack_data,
                    call.stack_data_size < kStackDataSize ? call.stack_data_size : kStackDataSize);
        stack_ok = guest_copy_out(c.esp, data, kStackDataSize);
        edx_value = c.esp;
    }
    // Counts down, so with two arguments stack[1] is pushed first and stack[0] ends up right above
    // the return address.
    for (u32 i = call.stack_count; stack_ok && i-- > 0;) stack_ok = push(call.stack[i]);
    // A return to address 0 ends the run.
    stack_ok = stack_ok && push(0);
    if (!stack_ok) {
        // A stack the game cannot take the call on: the call is not made.
        put_back();
        mach_leave();
        return false;
    }
    c.eax = call.eax;
    c.edx = edx_value;
    c.ebx = call.ebx;
    if (call.ecx) c.ecx = *call.ecx;
    // Whatever the game left there, the thread's entry is this function.
    run = guest_function_at(address);
    run();
    // EAX has to be read here, since put_back overwrites it with the caller's value.
    if (result) *result = c.eax;
    put_back();
    mach_leave();
    return true;
}

u32 return_at_once() {
    u32 return_address = 0;
    if (!guest_get(guest_cpu.esp, &return_address)) return 0;
    guest_cpu.esp += 4;
    return return_address;
}

u32 adaptations_now() { return clock_fn ? clock_fn() : monotonic_ms(); }

void set_adaptations_clock(u32 (*clock)()) { clock_fn = clock; }

bool request_battlefield_size(i32 width, i32 height) {
    return battle_layout_hooks.request_battlefield_size &&
           battle_layout_hooks.request_battlefield_size(width, height);
}
