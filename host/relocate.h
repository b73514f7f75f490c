// Moving the game's instructions that hold a layout constant into the patch
// area, where each reads its constant from a slot beside it: a later change
// of battlefield width rewrites only the slots, never the game's code.
//
// One relocation, from the area's next free byte upward: the 4-byte slot, the
// replacement instruction (6 or 9 bytes), a 5-byte jump back to the
// instruction after the moved one. The moved instruction's place becomes a
// jump to the replacement (and a nop in the sixth byte of a 6-byte one).
#pragma once

#include "runtime/types.h"

constexpr u32 kPatchAreaSize = 4096;
constexpr u32 kWidthPatchMax = 64;
// The slot and the jump back around every replacement.
constexpr u32 kRelocationOverhead = 9;

struct PatchArea {
    u32 base;  // first byte of the zeroed area; 0 until it is set up
    u32 next;  // first free byte; only grows
};

enum WidthPatchMode : i32 { kPatchAdd = 0, kPatchSubtract = 1, kPatchAddCells = 2 };

struct WidthPatch {
    u32 slot;      // the 4 bytes the moved instruction reads
    i32 constant;  // its immediate in the game's code
    i32 mode;      // WidthPatchMode
};

// A row of the layout tables: a function of the game, a constant its code
// holds and how many times it must hold it.
struct LayoutConstant {
    const char* name;
    i32 constant;
    i32 count;
};

extern PatchArea patch_area;
extern WidthPatch width_patches[kWidthPatchMax];
extern u32 width_patch_count;

// The relocation that a place (the address of a 32-bit immediate) needs:
// where the moved instruction starts, its length and the replacement's
// length; false when the instruction there is not in a known form.
struct RelocationForm {
    u32 start;
    u32 moved_length;        // 5 or 6
    u32 replacement_length;  // 6 or 9
};
bool relocation_form(u32 place, RelocationForm* form);

// commit 0: 1 when the instruction at place is in a known form, changing
// nothing. Otherwise relocates it and answers 1, or answers 0 having
// written nothing (unknown form, full list, no room in the area, or the
// instruction or the area outside committed writable memory).
int patch_to_slot(u32 place, i32 mode, int commit);

// patch_to_slot over every occurrence of the row's constant in its function
// (mode 1 for a negative constant); the sum of the answers, -1 when the
// function cannot be scanned, 0 when it is shorter than 4 bytes.
int patch_layout_constant(const LayoutConstant& row, int commit);

// Where the row's constant occurs in its function, as patch_layout_constant
// scans: the count (-1 or 0 as there) and, when places is given, up to
// max_places of the addresses.
int layout_constant_places(const LayoutConstant& row, u32* places, u32 max_places);

// Whether records more relocations taking bytes more of the area still fit;
// the dry pass asks before anything is written, so that the commits that
// follow cannot run out of room half way.
bool patch_area_has_room(u32 records, u32 bytes);

// Every slot for a battlefield width, in list order.
void shift_width_patches(i32 width);

// Forgets the area and the list; for tests.
void reset_patch_area();
