/*
 * Lists the shim tables in the order of their registration, registers them, and boots the guest's
 * main executable: map it, enter it as a module, bind its imports. The mapped image is then kept
 * for booted_image.
 */
#include "runtime/boot_tables.h"

#include <cstring>

#include "runtime/drives.h"
#include "runtime/log.h"
#include "runtime/modules.h"
#include "winui/dsound.h"

const BootTable boot_tables[kBootTableCount] = {
    {"kernel32 1", kernel32_table_1, 114},
    {"kernel32 2", kernel32_table_2, 56},
    {"kernel32 3", kernel32_table_3, 54},
    {"modules", module_shim_table, 13},
    {"gdi32", gdi32_table, 64},
    {"gdi32 dib", gdi32_dib_table, 3},
    {"user32", user32_table, 171},
    {"winmm", winmm_table, 32},
    {"wsock32", wsock32_table, 56},
    {"ole32", ole32_table, 36},
    {"storage", storage_table, 4},
    {"small libraries", small_library_table, 28},
    {"dsound", dsound_table, 4},
    {"ddraw", ddraw_table, 2},
    {"movie stubs", movie_stub_table, 13},
    {"sound stubs", sound_stub_table, 9},
};

namespace {

PeImage booted;
bool has_booted = false;

}  // namespace

u32 shim_register_all() {
    // Counts table entries alone; the dsound class registered afterwards is not part of the
    // answer.
    u32 added = 0;
    for (const BootTable& t : boot_tables) added += shim_register_table(t.table);
    register_dsound_class();
    return added;
}

int guest_boot(const char* host_path, PeResolver resolver) {
    PeImage image{};
    // Leaves booted untouched on failure, so after a first boot booted_image tells a failed load
    // from one unresolved import.
    if (pe_load_main(host_path, &image) != 0) return 1;
    char windows_path[kHostPathMax];
    path_to_guest(host_path, windows_path, sizeof windows_path);
    module_add(windows_path, image.base, image.resource_rva, image.resource_size, true);
    const int unresolved = pe_bind_imports(image, resolver);
    // Kept even with imports unresolved; those do not fail the boot.
    booted = image;
    has_booted = true;
    hle_log("[host] %s booted: entry 0x%08X, %d unresolved imports", host_path, image.entry,
            unresolved);
    return unresolved;
}

const PeImage* booted_image() { return has_booted ? &booted : nullptr; }
