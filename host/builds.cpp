/*
 * Recognises a guest executable by its PE timestamp and can supply guest names for it from a
 * built-in table. The chosen rows stay remembered, so builtin_name_end finds ends only after
 * load_builtin_names has succeeded.
 */
#include "host/builds.h"

#include "host/guest_names.h"

// Three rows share one exe name, so the timestamp alone tells the builds apart.
const GuestBuild kBuildTable[kBuildCount] = {
    {0x34159303, "ZQ95.EXE", "Dravosk: Zelquor"},
    {0x65D7ED3D, "ZQ95.DAT", "Dravosk: Zelquor"},
    {0x32858179, "ZQ95.EXE", "Dravosk: Zelquor"},
    {0x332D0FAF, "ZQ95.EXE", "Dravosk: Zelquor"},
};

// A build's names are known only by its timestamp and its size together.
const BuiltinNameTable kBuiltinNameTables[kBuiltinTableCount] = {
    {0x65D7ED3D, 2547760, kBuiltinNames_65D7ED3D},
    {0x32858179, 2181632, kBuiltinNames_32858179},
    {0x332D0FAF, 2211840, kBuiltinNames_332D0FAF},
};

const GuestBuild* current_build = nullptr;
bool builtin_names_in_use = false;

namespace {

const BuiltinName* rows_in_use = nullptr;

}  // namespace

const GuestBuild* find_build(u32 pe_timestamp) {
    // Cleared first so that a failed lookup doesn't leave an earlier build current.
    current_build = nullptr;
    for (const GuestBuild& b : kBuildTable) {
        if (b.pe_timestamp == pe_timestamp) {
            current_build = &b;
            break;
        }
    }
    return current_build;
}

const BuiltinName* builtin_names_for(u32 pe_timestamp, u64 file_size) {
    for (const BuiltinNameTable& t : kBuiltinNameTables) {
        if (t.pe_timestamp == pe_timestamp && t.file_size == file_size) return t.rows;
    }
    return nullptr;
}

int load_builtin_names(u32 pe_timestamp, u64 file_size) {
    if (guest_symbol_count() != 0) return 0;
    const BuiltinName* rows = builtin_names_for(pe_timestamp, file_size);
    if (!rows) return 0;
    int count = 0;
    for (const BuiltinName* r = rows; r->name; ++r) {
        // All or nothing: one refused row empties the symbols again, and since there were none on
        // entry, no other names are lost.
        if (!guest_symbol_add(r->start, r->name)) {
            guest_symbols_clear();
            return 0;
        }
        ++count;
    }
    rows_in_use = rows;
    builtin_names_in_use = true;
    return count;
}

u32 builtin_name_end(u32 start) {
    if (!builtin_names_in_use || !rows_in_use) return 0;
    // Matches exact starts only; an address inside a row yields 0.
    for (const BuiltinName* r = rows_in_use; r->name; ++r) {
        if (r->start == start) return r->end;
    }
    return 0;
}
