// The module table (the main image, DLL images LoadLibraryA mapped, and
// pseudo-modules for the system DLLs) and the PE resource directory walk.
//
// DLL images are mapped only so that their resources can be read: their code
// never runs and their imports stay unbound. Nothing is mapped at the pseudo
// base of a system module. Resource directories lie in guest memory the game
// can write, so every offset is checked against the directory's range.
#pragma once

#include "runtime/shim.h"
#include "runtime/types.h"

constexpr u32 kMaxModules = 32;
constexpr u32 kModulePathMax = 259;
constexpr u32 kModuleNameMax = 63;
constexpr u32 kSystemModuleBase = 0x7E000000;
constexpr u32 kSystemModuleStride = 0x10000;
constexpr u32 kDefaultMainBase = 0x400000;

constexpr u32 kResourceTypeDialog = 5;
constexpr u32 kResourceTypeString = 6;

struct ModuleEntry {
    char path[kModulePathMax + 1];  // Windows path
    char name[kModuleNameMax + 1];  // reduced file name, e.g. "user32.dll"
    u32 base;
    u32 resource_rva;
    u32 resource_size;
    u32 system;
    u32 refcount;
};

// The file name after the last "/", ":" or "\", lower-cased, cut to 63
// characters, with ".dll" added when it has no "." and room for it.
void module_reduce_name(const char* path, char out[kModuleNameMax + 1]);

// Index of the new entry, or -1 when the table is full.
int module_add(const char* path, u32 base, u32 resource_rva, u32 resource_size, bool main);
// Base 0 is the main module; else the first entry of that base; -1 if none.
int module_index(u32 base);
// The entry whose name is the reduced form of name, or -1.
int module_find(const char* name);
const ModuleEntry* module_entry(int index);
u32 module_count();
int main_module_index();
// Pseudo base of one of the 24 system DLLs (entered on first request), or 0.
u32 system_module_handle(const char* name);
// Stores the Windows form of host_path as the main module's path, adding a
// main module at 0x400000 when there is none.
void set_main_module_path(const char* host_path);

// name and type are integer ids up to 0xFFFF, or else guest addresses of
// narrow strings ("#101" names id 101). Answers the IMAGE_RESOURCE_DATA_ENTRY's
// guest address, or 0.
GuestAddress resource_find(u32 module_base, u32 name, u32 type);
// The data's address and (through size when given) its size; 0 when no
// module's resource directory holds the data entry.
GuestAddress resource_data(u32 module_base, GuestAddress data_entry, u32* size);
// The id of the last dialog template FindResourceA found by integer id.
u32 last_dialog_id();
// Copies string id of the module's string table; answers the count copied.
u32 load_string(u32 module_base, u32 id, char* buffer, i32 size);

// The same walks over a directory given directly (base + rva, size bytes).
GuestAddress resource_find_in(u32 base, u32 rva, u32 size, u32 name, u32 type);
u32 load_string_in(u32 base, u32 rva, u32 size, u32 id, char* buffer, i32 buffer_size);

// GetModuleHandleA ... SetCurrentDirectoryA, in registration order.
extern const ShimTable module_shim_table[];
