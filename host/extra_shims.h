// The host's extra shim table: imports that none of the runtime's tables
// serves (a user32 key function, kernel32 and advapi32 stragglers, the
// game's IPX library and DDE). Registered before the boot tables, its 26
// entries take the first thunk addresses, 0x7F000000 to 0x7F000190.
#pragma once

#include "runtime/shim.h"
#include "runtime/types.h"

constexpr u32 kExtraShimCount = 26;
extern const ShimTable extra_shim_table[];

// The virtual key and shift state (0x100) of a character on the United
// States keyboard, or 0xFFFFFFFF (-1) when no key types it.
u32 vk_key_scan(u8 ch);

// shim_register_table of the extra table; runs before shim_register_all.
void register_extra_shims();
