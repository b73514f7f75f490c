// The boot tables: every shim table the runtime registers at start-up, in
// the fixed order that gives each shim its thunk address. Each table is a
// null-terminated ShimTable defined in the file of its DLL area.
#pragma once

#include "runtime/pe_loader.h"
#include "runtime/shim.h"
#include "runtime/types.h"

extern const ShimTable kernel32_table_1[];
extern const ShimTable kernel32_table_2[];
extern const ShimTable kernel32_table_3[];
extern const ShimTable module_shim_table[];
extern const ShimTable gdi32_table[];
extern const ShimTable gdi32_dib_table[];
extern const ShimTable user32_table[];
extern const ShimTable winmm_table[];
extern const ShimTable wsock32_table[];
extern const ShimTable ole32_table[];
extern const ShimTable storage_table[];
extern const ShimTable small_library_table[];
extern const ShimTable dsound_table[];
extern const ShimTable ddraw_table[];
extern const ShimTable movie_stub_table[];
extern const ShimTable sound_stub_table[];

struct BootTable {
    const char* label;
    const ShimTable* table;
    u32 full_count;  // entries once every shim of the table is built
};

constexpr u32 kBootTableCount = 16;
extern const BootTable boot_tables[kBootTableCount];

// Registers the boot tables in order; answers the number of entries added.
u32 shim_register_all();

// Maps the executable, enters it as the main module, binds its imports with
// resolver and prints "[host] %s booted: ..."; answers the unresolved count,
// or 1 when the image does not load.
int guest_boot(const char* host_path, PeResolver resolver);
// The image guest_boot mapped, or null before it succeeded.
const PeImage* booted_image();
