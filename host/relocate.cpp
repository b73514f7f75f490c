/*
 * Moves x86 instructions with a layout constant into the patch area, where they read the value
 * from a slot. patch_layout_constant finds the constant's places in a function and gives each to
 * patch_to_slot, which checks the form, builds slot, replacement and jump back, and then redirects
 * the old site. Each success adds an entry to width_patches. shift_width_patches must run
 * afterwards to fill the slots, and again for each new width.
 */
#include "host/relocate.h"

#include <cstring>

#include "host/game_adaptations.h"
#include "host/guest_names.h"
#include "host/patch_write.h"
#include "runtime/guest_access.h"

PatchArea patch_area = {};
WidthPatch width_patches[kWidthPatchMax] = {};
u32 width_patch_count = 0;

namespace {

constexpr u32 kLayoutFunctionMax = 0x4000;
constexpr u8 kJmpRel32 = 0xE9;
constexpr u8 kNop = 0x90;

void put32(u8* at, u32 value) {
    at[0] = static_cast<u8>(value);
    at[1] = static_cast<u8>(value >> 8);
    at[2] = static_cast<u8>(value >> 16);
    at[3] = static_cast<u8>(value >> 24);
}

// The replacement that reads the slot in place of the immediate.
u32 replacement_bytes(u32 place, u32 slot, u8* out) {
    u8 before1 = 0, before2 = 0;
    guest_get(place - 1, &before1);
    guest_get(place - 2, &before2);
    // The low three bits of these opcode or ModRM bytes name the register.
    const u8 r = before1 & 7;
    if (before2 == 0x81 && before1 >= 0xF8) {
        out[0] = 0x3B;  // cmp r32, [slot]
        // ModRM with a plain 32-bit address: cmp ecx has r = 1, so 81 F9 becomes 3B 0D.
        out[1] = static_cast<u8>(r << 3 | 5);
        put32(out + 2, slot);
        return 6;
    }
    // This is lea esi, [eax + constant]. The pair that replaces it leaves eax and the flags alone,
    // as the single lea did.
    if (before2 == 0x8D && before1 == 0xB0) {
        out[0] = 0x8B;  // mov esi, [slot]; lea esi, [esi + eax]
        out[1] = 0x35;
        put32(out + 2, slot);
        out[6] = 0x8D;
        out[7] = 0x34;
        out[8] = 0x06;
        return 9;
    }
    if ((before1 & 0xF8) == 0xB8) {
        out[0] = 0x8B;  // mov r32, [slot]
        out[1] = static_cast<u8>(r << 3 | 5);
    } else if (before1 == 0x05) {
        out[0] = 0x03;  // add eax, [slot]
        out[1] = 0x05;
    } else if (before1 == 0x3D) {
        out[0] = 0x3B;  // cmp eax, [slot]
        out[1] = 0x05;
    } else if (before1 == 0x68) {
        out[0] = 0xFF;  // push dword [slot]
        out[1] = 0x35;
    } else {
        return 0;
    }
    put32(out + 2, slot);
    return 6;
}

}  // namespace

bool relocation_form(u32 place, RelocationForm* form) {
    // The constant and the opcode bytes before it must be the game's own
    // committed code; anything else is not a form this knows.
    if (place < 2 || !guest_range_ok(place, 4)) return false;
    u8 before1 = 0, before2 = 0;
    if (!guest_get(place - 1, &before1)) return false;
    // The second byte back may be unreadable; the forms with a one-byte opcode can still match.
    const bool two_known = guest_get(place - 2, &before2);
    RelocationForm f{};
    if (two_known && before2 == 0x81 && before1 >= 0xF8) {
        f = {place - 2, 6, 6};
    } else if (two_known && before2 == 0x8D && before1 == 0xB0) {
        f = {place - 2, 6, 9};
    } else if ((before1 & 0xF8) == 0xB8 || before1 == 0x05 || before1 == 0x3D || before1 == 0x68) {
        f = {place - 1, 5, 6};
    } else {
        return false;
    }
    // The whole instruction gets overwritten, not just its constant.
    if (!guest_range_writable(f.start, f.moved_length)) return false;
    if (form) *form = f;
    return true;
}

bool patch_area_has_room(u32 records, u32 bytes) {
    if (patch_area.base == 0) return false;
    // Both sums are made in 64 bits, so a huge request cannot wrap round and seem to fit.
    if (u64{width_patch_count} + records > kWidthPatchMax) return false;
    return u64{patch_area.next} + bytes <= u64{patch_area.base} + kPatchAreaSize;
}

int patch_to_slot(u32 place, i32 mode, int commit) {
    RelocationForm form{};
    if (!relocation_form(place, &form)) return 0;
    if (!commit) return 1;

    // A 6-byte replacement takes 15 bytes of the area, a 9-byte one 18.
    const u32 used = form.replacement_length + kRelocationOverhead;
    if (!patch_area_has_room(1, used)) return 0;
    if (!guest_range_writable(patch_area.next, used)) return 0;

    const u32 slot = patch_area.next;
    const u32 replacement = slot + 4;
    u32 constant = 0;
    // Must be read before the jump overwrites the site.
    guest_get(place, &constant);

    // The first four bytes stay zero, so the slot reads 0 until shift_width_patches fills it; the
    // game must not run the moved code before that.
    u8 area[4 + 9 + 5] = {};
    const u32 n = replacement_bytes(place, slot, area + 4);
    // The two functions match the forms separately; a form added to just one of them is refused
    // here.
    if (n != form.replacement_length) return 0;
    const u32 jump_back = replacement + n;
    area[4 + n] = kJmpRel32;
    // A jump's distance counts from its own end: from 200 back to 105 it is 105 - 205 = -100,
    // stored as a wrapped u32.
    put32(area + 4 + n + 1, (form.start + form.moved_length) - (jump_back + 5));

    u8 site[6] = {kJmpRel32, 0, 0, 0, 0, kNop};
    put32(site + 1, replacement - (form.start + 5));

    // Both writes were checked above; the site last, so that the game never
    // jumps into a replacement that is not there yet.
    if (!patch_write(slot, area, used)) return 0;
    if (!patch_write(form.start, site, form.moved_length)) return 0;

    // Listed only after both writes succeed; until then the area's space is not taken either.
    width_patches[width_patch_count++] = {slot, static_cast<i32>(constant), mode};
    patch_area.next += used;
    return 1;
}

int layout_constant_places(const LayoutConstant& row, u32* places, u32 max_places) {
    const u32 start = game_anchor(row.name);
    if (start == 0) return -1;
    const u32 end = guest_symbol_end(start);
    if (end == 0 || end < start || end - start > kLayoutFunctionMax) return -1;
    if (end - start < 4) return 0;
    // The names come from the executable: a function that is not mapped
    // cannot be scanned.
    const u8* code = guest_span(start, end - start);
    if (!code) return -1;
    const u32 length = end - start;
    const u32 constant = static_cast<u32>(row.constant);
    int count = 0;
    // Tries every byte offset, as x86 constants have no alignment.
    for (u32 p = 0; p + 4 <= length;) {
        u32 value;
        std::memcpy(&value, code + p, 4);
        if (value != constant) {
            ++p;
            continue;
        }
        // Counting goes on past max_places, which lets the caller notice that its array was too
        // small.
        if (places && static_cast<u32>(count) < max_places) places[count] = start + p;
        ++count;
        p += 4;
    }
    return count;
}

int patch_layout_constant(const LayoutConstant& row, int commit) {
    u32 places[kWidthPatchMax];
    const int count = layout_constant_places(row, places, kWidthPatchMax);
    if (count <= 0) return count;
    // More places than the list can ever take: none of them is known here.
    if (static_cast<u32>(count) > kWidthPatchMax) return 0;
    // A negative constant must grow more negative with the width: at 800 pixels -640 becomes -800,
    // while 480 becomes 640.
    const i32 mode = row.constant < 0 ? kPatchSubtract : kPatchAdd;
    int sum = 0;
    // Refused places add 0, so a sum below count means that some were not in a known form or not
    // moved.
    for (int k = 0; k < count; ++k) sum += patch_to_slot(places[k], mode, commit);
    return sum;
}

void shift_width_patches(i32 width) {
    const u32 d = static_cast<u32>(width) - 640u;
    for (u32 k = 0; k < width_patch_count; ++k) {
        const WidthPatch& p = width_patches[k];
        const u32 c = static_cast<u32>(p.constant);
        u32 value;
        // Each value starts from the original constant and not from the slot, so repeated calls do
        // not add up. In cell mode a width of 1024 adds 384 / 24 = 16.
        if (p.mode == kPatchAdd)
            value = c + d;
        else if (p.mode == kPatchAddCells)
            value = c + d / 24;
        else
            value = c - d;
        guest_put(p.slot, value);
    }
}

// Only the host's records are cleared; instructions already moved in guest memory still jump to
// the area.
void reset_patch_area() {
    patch_area = {};
    width_patch_count = 0;
    std::memset(width_patches, 0, sizeof width_patches);
}
