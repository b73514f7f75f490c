// The game's own names (Watcom-mangled) and their guest addresses, from the
// debug information at the end of the executable or a built-in table.
//
// The executable is untrusted input: every offset and size of its debug
// information is checked in 64-bit arithmetic against what was read, so a
// damaged file yields no names, never a read outside the file.
#pragma once

#include "runtime/types.h"

struct GuestSymbol {
    u32 address;  // 0 for a name outside segments 1 and 2
    const char* name;
};

// Watcom's debug information header: the last 14 bytes of the file.
constexpr u16 kWatcomDebugSignature = 0x8386;
constexpr u32 kWatcomDebugHeaderSize = 14;
constexpr u32 kWatcomSectionHeaderSize = 18;
constexpr u32 kWatcomGlobalEntryFixed = 10;
constexpr u64 kWatcomDebugMin = 64;
constexpr u64 kWatcomDebugMax = 64ull << 20;
constexpr u32 kWatcomHeadSize = 4096;
constexpr u32 kWatcomHeadMin = 512;

// A file to read from: the whole of it is size bytes; read answers false on a
// short read.
struct ByteSource {
    u64 size;
    bool (*read)(void* context, u64 offset, void* out, u64 n);
    void* context;
};

// Fills the guest names from the executable's debug information; answers how
// many it added (0 when the file carries none that is usable).
int load_watcom_names(const char* host_path);
int load_watcom_names_from(const ByteSource& file);
// The same over a whole file in host memory (tests, the fuzzer).
int load_watcom_names_from_memory(const u8* data, u64 size);

// Address of the first name equal to name (case-sensitive), or 0.
u32 guest_symbol(const char* name);
// Where the function starting at address ends: from the built-in table when
// it is in use, else the next named address above it; 0 when unknown.
// The first call sorts the table by address.
u32 guest_symbol_end(u32 address);

u32 guest_symbol_count();
const GuestSymbol* guest_symbol_at(u32 index);
// Adds one entry; name must outlive the table. False when memory runs out.
bool guest_symbol_add(u32 address, const char* name);
// Empties the table (the host fills it once; tests and the fuzzer refill it).
void guest_symbols_clear();
