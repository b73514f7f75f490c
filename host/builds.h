// The builds of the game the host knows by their PE timestamp, and the game
// names built in for the builds whose executable carries none.
#pragma once

#include "runtime/types.h"

struct GuestBuild {
    u32 pe_timestamp;
    const char* exe_name;  // the file name that build ships under
    const char* title;     // for the start-up banner
};

// One row of a built-in name table; a table ends with a row without a name.
struct BuiltinName {
    const char* name;  // Watcom-mangled, as the linker wrote it
    u32 start;
    u32 end;  // at or just past the end: the bound of code scans
};

struct BuiltinNameTable {
    u32 pe_timestamp;
    u32 file_size;
    const BuiltinName* rows;
};

constexpr u32 kBuildCount = 4;
constexpr u32 kBuiltinTableCount = 3;
extern const GuestBuild kBuildTable[kBuildCount];
extern const BuiltinNameTable kBuiltinNameTables[kBuiltinTableCount];
extern const BuiltinName kBuiltinNames_65D7ED3D[];
extern const BuiltinName kBuiltinNames_32858179[];
extern const BuiltinName kBuiltinNames_332D0FAF[];

// The row of the running executable, or null; set by find_build.
extern const GuestBuild* current_build;
// Set when the guest names came from a built-in table.
extern bool builtin_names_in_use;

// The build of that timestamp, or null; stored in current_build.
const GuestBuild* find_build(u32 pe_timestamp);
// The built-in table of exactly this (timestamp, size), or null.
const BuiltinName* builtin_names_for(u32 pe_timestamp, u64 file_size);
// Fills the guest names from the matching built-in table when they are still
// empty; answers the number of rows (0 when nothing matched or names exist).
int load_builtin_names(u32 pe_timestamp, u64 file_size);
// The end of the built-in row that starts at address, or 0.
u32 builtin_name_end(u32 start);
