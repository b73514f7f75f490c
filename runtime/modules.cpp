/*
 * Keeps one table of the modules the guest can name, loaded images and built-in system DLLs alike,
 * and answers the Win32 module, resource, string and current-directory calls. A module handle is a
 * guest base address: module_index turns it into a table index, with 0 meaning the main module. A
 * resource search runs from module_resources through open_directory to find_data_entry; the guest
 * address of the data entry found is the resource handle, which resource_data later turns into the
 * data's address. The table is plain shared state without a lock of its own, so it relies on its
 * callers being serialised. Entries are appended and stay put, so indexes and bases remain valid.
 */
#include "runtime/modules.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "runtime/drives.h"
#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/log.h"
#include "runtime/pe_loader.h"

namespace {

constexpr u32 kErrorPathNotFound = 3;
constexpr u32 kErrorModNotFound = 126;
constexpr u32 kErrorProcNotFound = 127;
constexpr u32 kErrorResourceNameNotFound = 1814;
constexpr u32 kErrorNoAccess = 998;

// Byte sizes of the PE resource structures: a table's header, one entry of a table, and the leaf
// that gives a resource's RVA and size.
constexpr u32 kResourceDirectoryHeader = 16;
constexpr u32 kResourceDirectoryEntry = 8;
constexpr u32 kResourceDataEntry = 16;
// Top bit of an entry's words. In the first word it marks the offset of a name string instead of
// an id, in the second a further table instead of a data entry; the other 31 bits are then the
// offset.
constexpr u32 kResourceSubdirectory = 0x80000000;

// The order matters: system_module_handle derives a DLL's base from its position here, so a name
// inserted in the middle changes the handles after it. Names are lower case without ".dll", the
// form system_dll_position compares.
const char* const kSystemDlls[] = {
    "kernel32", "user32", "gdi32", "advapi32", "shell32", "ole32",   "oleaut32", "winmm",
    "wsock32",  "ws2_32", "ddraw", "dsound",   "dinput",  "version", "comctl32", "comdlg32",
    "ntdll",    "msvcrt", "imm32", "mpr",      "rpcrt4",  "uuid",    "dplayx",   "d3dim",
};
constexpr u32 kSystemDllCount = sizeof kSystemDlls / sizeof kSystemDlls[0];

ModuleEntry modules[kMaxModules];
u32 count = 0;
// Stays -1 until a module is registered as main, so handle 0 fails like an unknown handle until
// then.
int main_index = -1;

GuestAddress last_dialog_entry = 0;
u32 last_dialog = 0;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Writes up to max characters plus a terminator, so out needs max + 1 bytes. A null text gives an
// empty string.
void copy_cut(char* out, const char* text, u32 max) {
    u32 n = 0;
    for (; text && text[n] && n < max; ++n) out[n] = text[n];
    out[n] = 0;
}

// Returns the new index, or -1 when the table is full. The name is reduced from the whole path, so
// cutting a long stored path does not affect lookups. Duplicates are not looked for here.
int add_entry(const char* path, u32 base, u32 resource_rva, u32 resource_size, u32 system) {
    if (count >= kMaxModules) return -1;
    ModuleEntry& m = modules[count];
    copy_cut(m.path, path, kModulePathMax);
    module_reduce_name(path, m.name);
    m.base = base;
    m.resource_rva = resource_rva;
    m.resource_size = resource_size;
    m.system = system;
    m.refcount = 1;
    return static_cast<int>(count++);
}

// Position of the reduced name among the system DLLs, or -1.
int system_dll_position(const char* reduced) {
    const size_t n = std::strlen(reduced);
    if (n < 4 || std::strcmp(reduced + n - 4, ".dll") != 0) return -1;
    // Comparing lengths first makes strncmp an exact match; without it "user.dll" would match
    // "user32" on its first four characters.
    for (u32 i = 0; i < kSystemDllCount; ++i)
        if (std::strlen(kSystemDlls[i]) == n - 4 &&
            std::strncmp(kSystemDlls[i], reduced, n - 4) == 0)
            return static_cast<int>(i);
    return -1;
}

// The sum is made in 64 bits so it cannot wrap; a range ending exactly at 4 GiB still fits.
bool fits_guest(u64 address, u64 length) { return address + length <= 0x100000000ull; }

// Whether [address, address + length) lies in the region that holds the
// image at base: a damaged directory must not reach other guest memory.
bool in_image_region(u32 base, u64 address, u64 length) {
    u32 start, end;
    if (!guest_region_find(base, &start, &end)) return false;
    // A region that reaches the top of the address space has its end reported as 0, since 4 GiB
    // does not fit in a u32.
    const u64 limit = end == 0 ? 0x100000000ull : end;
    // The length is compared with what remains instead of added to address, which avoids overflow;
    // address <= limit has to be tested first or the subtraction would wrap.
    return address >= start && address <= limit && length <= limit - address;
}

// The resource directory range of a module: its own fields, or when they are
// empty, the data directory in the image's headers, which is then kept.
bool module_resources(int index, u32* root, u32* size) {
    if (index < 0 || static_cast<u32>(index) >= count) return false;
    ModuleEntry& m = modules[index];
    // A system entry's base is computed from a list position and it is added without resources, so
    // no headers are looked for there.
    if (m.system) return false;
    if (m.resource_rva == 0) {
        const u32 base = m.base;
        // Each header is checked before the reads that depend on it: first the 64-byte DOS header
        // with its "MZ" mark, then the PE headers at the offset stored at 0x3C.
        if (!in_image_region(base, base, 64) || guest_read16(base) != 0x5A4D) return false;
        const u64 nt = u64{base} + guest_read32(base + 0x3C);
        // 248 bytes cover the 4-byte signature, the 20-byte file header and the 224-byte PE32
        // optional header.
        if (!in_image_region(base, nt, 248)) return false;
        const u32 at = static_cast<u32>(nt);
        // Only PE32 (0x10B) is accepted, because PE32+ puts its data directories at other offsets
        // than the ones read below.
        if (guest_read32(at) != 0x00004550 || guest_read16(at + 24) != 0x10B) return false;
        // The data directories start at 24 + 96 = 120 and the resource one is index 2, so it lies
        // at 120 + 2 * 8 = 136. An image without resources leaves the field 0 and has its headers
        // read again on the next call.
        m.resource_rva = guest_read32(at + 136);
        m.resource_size = guest_read32(at + 140);
        if (m.resource_rva == 0) return false;
    }
    *root = m.base + m.resource_rva;
    *size = m.resource_size;
    // This rules out only a range past 4 GiB; open_directory checks the image region before a
    // search.
    return fits_guest(u64{m.base} + m.resource_rva, m.resource_size);
}

// A resource directory in guest memory; every read stays inside it.
struct Directory {
    // Guest address of the root table. Table and name offsets count from here, not from the table
    // that contains them.
    GuestAddress root;
    u32 size;

    // Ordered so nothing overflows: with size 100, offset 90 and length 16, the test is 16 <= 10
    // and fails.
    bool holds(u64 offset, u64 length) const { return offset <= size && length <= size - offset; }
    // The reads do not check their offset; a caller must first have covered it with holds.
    u32 read32(u32 offset) const { return guest_read32(root + offset); }
    u16 read16(u32 offset) const { return guest_read16(root + offset); }
};

// Checking the whole range against the image region once here lets the later steps of a search
// test offsets with holds alone.
std::optional<Directory> open_directory(u32 base, u32 rva, u32 size) {
    const u64 root = u64{base} + rva;
    if (rva == 0 || size < kResourceDirectoryHeader || !in_image_region(base, root, size))
        return std::nullopt;
    return Directory{static_cast<GuestAddress>(root), size};
}

bool name_matches(const Directory& dir, u32 name_offset, const char* key, size_t key_length) {
    if (!dir.holds(name_offset, 2)) return false;
    const u16 length = dir.read16(name_offset);
    // A stored name is a 16-bit count followed by that many UTF-16 units, with no terminator, so
    // the count must be checked before the units are read.
    if (length != key_length || !dir.holds(u64{name_offset} + 2, u64{length} * 2)) return false;
    for (u32 i = 0; i < length; ++i) {
        u32 unit = dir.read16(name_offset + 2 + 2 * i);
        // Setting bit 0x20 on both sides ignores ASCII letter case: 'A' (0x41) becomes 'a' (0x61).
        if (unit < 128) unit |= 0x20;
        if (unit != (static_cast<u8>(key[i]) | 0x20u)) return false;
    }
    return true;
}

// The OffsetToData of the entry of directory table at offset that matches key.
std::optional<u32> lookup(const Directory& dir, u32 offset, u32 key) {
    if (!dir.holds(offset, kResourceDirectoryHeader)) return std::nullopt;
    // The header counts named entries at 12 and id entries at 14. Both kinds lie in one array, so
    // one loop covers them.
    const u32 entries = u32{dir.read16(offset + 12)} + dir.read16(offset + 14);
    const u64 first = u64{offset} + kResourceDirectoryHeader;
    // Checking the array as a whole lets the loop read entries without further tests. Two named
    // and three id entries need 5 * 8 = 40 bytes after the header.
    if (!dir.holds(first, u64{entries} * kResourceDirectoryEntry)) return std::nullopt;

    // By Win32 convention a value up to 0xFFFF is the id itself and a larger one is the guest
    // address of a name.
    bool by_id = key <= 0xFFFF;
    u32 id = key;
    std::string key_text;
    const char* text = nullptr;
    size_t text_length = 0;
    if (!by_id) {
        // A name the guest handed in that does not end in its memory finds
        // nothing.
        if (!guest_string(key, &key_text)) return std::nullopt;
        text = key_text.c_str();
        // A name such as "#123" means id 123. Parsing stops at the first character that is not a
        // digit, so "#12x" means 12.
        if (text[0] == '#') {
            u64 value = 0;
            // The clamp at 4 GiB keeps a long run of digits from wrapping round to a small id that
            // might exist.
            for (const char* p = text + 1; *p >= '0' && *p <= '9'; ++p)
                value = std::min<u64>(value * 10 + static_cast<u64>(*p - '0'), 0x100000000ull);
            // Ids have the top bit clear in their entry, so a larger number could not match one.
            if (value > 0x7FFFFFFF) return std::nullopt;
            by_id = true;
            id = static_cast<u32>(value);
        } else {
            text_length = std::strlen(text);
        }
    }
    // A linear scan that takes the first match, so it does not depend on the entries being sorted.
    for (u32 i = 0; i < entries; ++i) {
        const u32 at = static_cast<u32>(first) + kResourceDirectoryEntry * i;
        const u32 name = dir.read32(at);
        const bool named = (name & kResourceSubdirectory) != 0;
        const bool match =
            by_id ? !named && name == id
                  : named && name_matches(dir, name & ~kResourceSubdirectory, text, text_length);
        if (match) return dir.read32(at + 4);
    }
    return std::nullopt;
}

// Walks the three levels of the tree: type, then name, then language. The result is the data
// entry's offset from the root; the first two levels must lead to further tables.
std::optional<u32> find_data_entry(const Directory& dir, u32 name, u32 type) {
    std::optional<u32> type_dir = lookup(dir, 0, type);
    if (!type_dir || !(*type_dir & kResourceSubdirectory)) return std::nullopt;
    std::optional<u32> name_dir = lookup(dir, *type_dir & ~kResourceSubdirectory, name);
    if (!name_dir || !(*name_dir & kResourceSubdirectory)) return std::nullopt;
    // The first language is taken, whatever it is.
    const u32 languages = *name_dir & ~kResourceSubdirectory;
    if (!dir.holds(languages, kResourceDirectoryHeader + kResourceDirectoryEntry))
        return std::nullopt;
    // An empty table may be followed by unrelated bytes, so the count is checked before its first
    // entry is read.
    if (u32{dir.read16(languages + 12)} + dir.read16(languages + 14) == 0) return std::nullopt;
    // Skips the language id in the entry's first word and reads the offset in its second.
    const u32 data = dir.read32(languages + kResourceDirectoryHeader + 4);
    if ((data & kResourceSubdirectory) || !dir.holds(data, kResourceDataEntry)) return std::nullopt;
    return data;
}

// The module whose resource directory holds the whole data entry: the one of
// the given base when it does, else the first that does.
int module_holding(u32 module_base, GuestAddress entry, Directory* out) {
    // Fills out only on success. The entry < root test comes first because entry - root would
    // otherwise wrap.
    auto holds = [entry, out](int index) {
        u32 root, size;
        if (!module_resources(index, &root, &size)) return false;
        if (entry < root || !Directory{root, size}.holds(entry - root, kResourceDataEntry))
            return false;
        *out = Directory{root, size};
        return true;
    };
    const int given = module_index(module_base);
    if (given >= 0 && holds(given)) return given;
    for (u32 i = 0; i < count; ++i)
        if (holds(static_cast<int>(i))) return static_cast<int>(i);
    return -1;
}

// Copies string id of the string table block whose data entry is at entry.
u32 copy_string(GuestAddress base, GuestAddress entry, u32 id, char* buffer, i32 size) {
    const u32 data_rva = guest_read32(entry);
    const u32 data_size = guest_read32(entry + 4);
    // The data entry holds an RVA, counted from the image base and not from the directory root.
    const u64 data = u64{base} + data_rva;
    if (!in_image_region(base, data, data_size)) return 0;
    const Directory block{static_cast<GuestAddress>(data), data_size};
    u32 at = 0;
    // A block packs 16 counted strings back to back, so the earlier ones must be stepped over. Id
    // 37 skips 37 % 16 = 5 strings; one of length 3 moves at by 2 + 2 * 3 = 8 bytes. Each step is
    // checked, so a short block ends in 0.
    for (u32 skip = id % 16;; --skip) {
        if (!block.holds(at, 2)) return 0;
        const u32 length = block.read16(at);
        if (!block.holds(u64{at} + 2, u64{length} * 2)) return 0;
        if (skip == 0) {
            // The size must be at least 1, which load_string_in ensures; 0 would wrap to a huge
            // limit. A longer string is cut to leave room for the terminator.
            const u32 n = std::min<u32>(length, static_cast<u32>(size - 1));
            for (u32 i = 0; i < n; ++i) {
                const u16 unit = block.read16(at + 2 + 2 * i);
                buffer[i] = unit < 256 ? static_cast<char>(unit) : '?';
            }
            buffer[n] = 0;
            return n;
        }
        at += 2 + 2 * length;
    }
}

// Blocks are numbered from 1 with 16 ids each: ids 0 to 15 are in block 1, and id 37 is in 37 / 16
// + 1 = 3.
u32 string_block(u32 id) { return id / 16 + 1; }

// Names are cut here before they reach a log line.
constexpr u32 kLoggedNameMax = 260;

// The GetProcAddress "not answered" line.
void proc_not_answered(const char* module, u32 proc, const std::string& name) {
    if (proc <= 0xFFFF)
        hle_log("[module] GetProcAddress(%s, %s%s): not answered", module, "#", "");
    else
        hle_log("[module] GetProcAddress(%s, %s%.*s): not answered", module, "",
                static_cast<int>(kLoggedNameMax), name.c_str());
}

// Copies n characters and a terminator; false, writing nothing, when the
// buffer cannot take them.
bool copy_to_guest(GuestAddress buffer, const char* text, u32 n) {
    u8* to = guest_span_writable(buffer, n + 1);
    if (!to) return false;
    std::memcpy(to, text, n);
    to[n] = 0;
    return true;
}

// As in the other shims here, the second argument of shim_return equals the number of arguments
// the guest call takes.
void GetModuleHandleA() {
    const u32 name = shim_arg(1);
    u32 answer;
    std::string text;
    if (name == 0) {
        // Before a main module is registered this answers with the base set_main_module_path would
        // give it.
        answer = main_index >= 0 ? modules[main_index].base : kDefaultMainBase;
    } else if (!guest_string(name, &text)) {
        answer = win32_fail(kErrorNoAccess, 0);
    } else {
        const int index = module_find(text.c_str());
        // A system DLL gets its entry when first asked for, so it is found even if the guest never
        // loaded it. No reference count is raised.
        answer = index >= 0 ? modules[index].base : system_module_handle(text.c_str());
        if (answer == 0) set_last_error(kErrorModNotFound);
    }
    shim_return(answer, 1);
}

void GetModuleFileNameA() {
    const u32 module = shim_arg(1);
    const GuestAddress buffer = shim_arg(2);
    const u32 size = shim_arg(3);
    const int index = module_index(module);
    if (index < 0) {
        shim_return(win32_fail(kErrorModNotFound, 0), 3);
        return;
    }
    const ModuleEntry& m = modules[index];
    std::string text = m.system ? std::string("C:\\WINDOWS\\SYSTEM32\\") + m.name : m.path;
    u32 answer = 0;
    if (buffer != 0 && size != 0) {
        // A long path is cut and the cut length returned: a 20-character path with size 10 gives 9
        // characters, a terminator and the answer 9.
        answer = std::min<u32>(static_cast<u32>(text.size()), size - 1);
        if (!copy_to_guest(buffer, text.c_str(), answer))
            return shim_return(win32_fail(kErrorNoAccess, 0), 3);
    }
    shim_return(answer, 3);
}

// Tries the table first, then the system names, then the disk. The system names must precede the
// disk, or a file of the same name would be mapped in place of the built-in module.
void LoadLibraryA() {
    const u32 name_arg = shim_arg(1);
    if (name_arg == 0) {
        shim_return(win32_fail(kErrorModNotFound, 0), 1);
        return;
    }
    std::string name;
    if (!guest_string(name_arg, &name)) return shim_return(win32_fail(kErrorNoAccess, 0), 1);
    const int known = module_find(name.c_str());
    if (known >= 0) {
        ++modules[known].refcount;
        shim_return(modules[known].base, 1);
        return;
    }
    char reduced[kModuleNameMax + 1];
    module_reduce_name(name.c_str(), reduced);
    if (system_dll_position(reduced) >= 0) {
        const u32 base = system_module_handle(name.c_str());
        shim_return(base ? base : win32_fail(kErrorModNotFound, 0), 1);
        return;
    }

    char host[kHostPathMax];
    bool found = host_path_for_read(name.c_str(), host, sizeof host);
    // The second try looks in the main module's directory: with "C:\GAME\A.EXE" as main, "X.DLL"
    // becomes "C:\GAME\X.DLL".
    if (!found && main_index >= 0) {
        std::string beside = modules[main_index].path;
        const size_t slash = beside.rfind('\\');
        beside =
            (slash == std::string::npos ? std::string() : beside.substr(0, slash)) + "\\" + name;
        found = host_path_for_read(beside.c_str(), host, sizeof host);
    }
    PeImage image{};
    if (!found || pe_load_library(host, &image) != 0) {
        hle_log("[module] LoadLibraryA(\"%s\"): not found", name.c_str());
        shim_return(win32_fail(kErrorModNotFound, 0), 1);
        return;
    }
    char windows_path[kHostPathMax];
    path_to_guest(host, windows_path, sizeof windows_path);
    // The path registered is that of the file actually found, put back into guest form, so
    // GetModuleFileNameA reports where it lies.
    module_add(windows_path, image.base, image.resource_rva, image.resource_size, false);
    hle_log("[module] LoadLibraryA(\"%s\") -> 0x%08X (its code is not run)", name.c_str(),
            image.base);
    shim_return(image.base, 1);
}

// The count stops at 1 and nothing is unloaded, so handles and resource addresses the guest still
// holds keep working. An unknown handle also reports success.
void FreeLibrary() {
    const int index = module_index(shim_arg(1));
    if (index >= 0 && modules[index].refcount > 1) --modules[index].refcount;
    shim_return(1, 1);
}

// Only system modules can yield an address, that of a shim thunk. A loaded image's exports are not
// searched, as its code is not run.
void GetProcAddress() {
    const u32 module = shim_arg(1);
    const u32 proc = shim_arg(2);
    std::string name;
    if (proc > 0xFFFF && !guest_string(proc, &name))
        return shim_return(win32_fail(kErrorNoAccess, 0), 2);
    const int index = module_index(module);
    if (index < 0) {
        proc_not_answered("?", proc, name);
        shim_return(win32_fail(kErrorProcNotFound, 0), 2);
        return;
    }
    const ModuleEntry& m = modules[index];
    if (m.system) {
        // An ordinal is looked up with its module's name, such as "wsock32.dll#115", because
        // ordinals repeat between DLLs. A name is looked up alone, whichever system module was
        // given.
        const std::string wanted =
            proc <= 0xFFFF ? std::string(m.name) + "#" + std::to_string(proc) : name;
        if (const u32 thunk = shim_thunk_by_name(wanted.c_str())) {
            shim_return(thunk, 2);
            return;
        }
    }
    proc_not_answered(m.name, proc, name);
    shim_return(win32_fail(kErrorProcNotFound, 0), 2);
}

void FindResourceA() {
    const u32 module = shim_arg(1);
    const u32 name = shim_arg(2);
    const u32 type = shim_arg(3);
    const GuestAddress entry = resource_find(module, name, type);
    if (entry == 0) {
        shim_return(win32_fail(kErrorResourceNameNotFound, 0), 3);
        return;
    }
    // Only a dialog found by number is remembered; one found by name leaves the earlier id in
    // place for last_dialog_id.
    if (type == kResourceTypeDialog && name <= 0xFFFF) {
        last_dialog_entry = entry;
        last_dialog = name;
    }
    shim_return(entry, 3);
}

void LoadResource() {
    const u32 module = shim_arg(1);
    const GuestAddress entry = shim_arg(2);
    shim_return(entry ? resource_data(module, entry, nullptr) : 0, 2);
}

// LoadResource already returns the address of the data inside the image, so locking passes it
// through and FreeResource has nothing to release.
void LockResource() { shim_return(shim_arg(1), 1); }

void FreeResource() { shim_return(0, 1); }

void SizeofResource() {
    const u32 module = shim_arg(1);
    const GuestAddress entry = shim_arg(2);
    u32 size = 0;
    // An entry that no module's directory holds gives size 0.
    if (entry == 0 || resource_data(module, entry, &size) == 0) size = 0;
    shim_return(size, 2);
}

void LoadStringA() {
    const u32 module = shim_arg(1);
    const u32 id = shim_arg(2);
    const GuestAddress buffer = shim_arg(3);
    const i32 size = static_cast<i32>(shim_arg(4));
    char* to = nullptr;
    if (buffer && size > 0) {
        // The whole stated size must be writable, even if the string turns out shorter. With no
        // buffer or no size, to stays null and load_string answers 0.
        to = reinterpret_cast<char*>(guest_span_writable(buffer, static_cast<u32>(size)));
        if (!to) return shim_return(win32_fail(kErrorNoAccess, 0), 4);
    }
    shim_return(load_string(module, id, to, size), 4);
}

void GetCurrentDirectoryA() {
    const u32 size = shim_arg(1);
    const GuestAddress buffer = shim_arg(2);
    char host[kHostPathMax];
    char windows_path[kHostPathMax];
    // The host process's own directory is the only copy kept, so this reflects what
    // SetCurrentDirectoryA set with chdir.
    if (!::getcwd(host, sizeof host) || !path_to_guest(host, windows_path, sizeof windows_path)) {
        shim_return(win32_fail(kErrorPathNotFound, 0), 2);
        return;
    }
    const u32 length = static_cast<u32>(std::strlen(windows_path));
    // On success the length excludes the terminator; otherwise the answer is the size needed,
    // including it. For "C:\GAME" (7 characters), size 8 returns 7 and size 7 returns 8 with
    // nothing written.
    if (buffer != 0 && size >= length + 1) {
        if (!copy_to_guest(buffer, windows_path, length))
            return shim_return(win32_fail(kErrorNoAccess, 0), 2);
        shim_return(length, 2);
    } else {
        shim_return(length + 1, 2);
    }
}

void SetCurrentDirectoryA() {
    const u32 path = shim_arg(1);
    char host[kHostPathMax];
    std::string text;
    if (path != 0 && !guest_string(path, &text))
        return shim_return(win32_fail(kErrorNoAccess, 0), 1);
    if (path == 0 || !host_path_for_read(text.c_str(), host, sizeof host) || ::chdir(host) != 0) {
        shim_return(win32_fail(kErrorPathNotFound, 0), 1);
        return;
    }
    shim_return(1, 1);
}

}  // namespace

const ShimTable module_shim_table[] = {
    {"GetModuleHandleA", GetModuleHandleA},
    {"GetModuleFileNameA", GetModuleFileNameA},
    {"LoadLibraryA", LoadLibraryA},
    {"FreeLibrary", FreeLibrary},
    {"GetProcAddress", GetProcAddress},
    {"FindResourceA", FindResourceA},
    {"LoadResource", LoadResource},
    {"LockResource", LockResource},
    {"FreeResource", FreeResource},
    {"SizeofResource", SizeofResource},
    {"LoadStringA", LoadStringA},
    {"GetCurrentDirectoryA", GetCurrentDirectoryA},
    {"SetCurrentDirectoryA", SetCurrentDirectoryA},
    {nullptr, nullptr},
};

// Makes the key by which modules are compared: "C:\WIN\USER32" becomes "user32.dll". Overlong
// names are cut the same way when stored and when looked up, so they still match.
void module_reduce_name(const char* path, char out[kModuleNameMax + 1]) {
    const char* start = path ? path : "";
    for (const char* p = start; *p; ++p)
        if (*p == '/' || *p == ':' || *p == '\\') start = p + 1;
    u32 n = 0;
    bool dotted = false;
    for (; start[n] && n < kModuleNameMax; ++n) {
        out[n] = lower(start[n]);
        dotted |= start[n] == '.';
    }
    out[n] = 0;
    // The extension is added only to a name without a dot, and only where its four characters fit;
    // the fifth byte copied is the terminator.
    if (!dotted && n <= kModuleNameMax - 4) std::memcpy(out + n, ".dll", 5);
}

// Does not check for an entry with the same name or base; lookups return the earliest. When the
// table is full, the main index stays as it was.
int module_add(const char* path, u32 base, u32 resource_rva, u32 resource_size, bool main) {
    const int index = add_entry(path, base, resource_rva, resource_size, 0);
    if (index >= 0 && main) main_index = index;
    return index;
}

int module_index(u32 base) {
    if (base == 0) return main_index;
    for (u32 i = 0; i < count; ++i)
        if (modules[i].base == base) return static_cast<int>(i);
    return -1;
}

// Directories are ignored, so two files of the same name in different places count as one module.
int module_find(const char* name) {
    char reduced[kModuleNameMax + 1];
    module_reduce_name(name, reduced);
    for (u32 i = 0; i < count; ++i)
        if (std::strcmp(modules[i].name, reduced) == 0) return static_cast<int>(i);
    return -1;
}

const ModuleEntry* module_entry(int index) {
    return index >= 0 && static_cast<u32>(index) < count ? &modules[index] : nullptr;
}

u32 module_count() { return count; }

int main_module_index() { return main_index; }

// Returns 0 for a name that is not a system DLL, or when a new entry is needed and the table is
// full.
u32 system_module_handle(const char* name) {
    char reduced[kModuleNameMax + 1];
    module_reduce_name(name, reduced);
    const int position = system_dll_position(reduced);
    if (position < 0) return 0;
    for (u32 i = 0; i < count; ++i)
        if (std::strcmp(modules[i].name, reduced) == 0) return modules[i].base;
    // Depends on the list position alone, so a DLL gets the same base in whatever order modules
    // are requested. "user32" is at position 1 and lies one stride above kSystemModuleBase.
    const u32 base = kSystemModuleBase + kSystemModuleStride * static_cast<u32>(position);
    return add_entry(name, base, 0, 0, 1) >= 0 ? base : 0;
}

void set_main_module_path(const char* host_path) {
    char windows_path[kHostPathMax];
    path_to_guest(host_path, windows_path, sizeof windows_path);
    // Without a main module, one is made at the default base with an empty resource range, which
    // module_resources fills from the headers when first needed. Otherwise only the path and name
    // change.
    if (main_index < 0) {
        module_add(windows_path, kDefaultMainBase, 0, 0, true);
        return;
    }
    ModuleEntry& m = modules[main_index];
    copy_cut(m.path, windows_path, kModulePathMax);
    module_reduce_name(windows_path, m.name);
}

// Takes the image's base and directory range directly, so the image need not be in the module
// table.
GuestAddress resource_find_in(u32 base, u32 rva, u32 size, u32 name, u32 type) {
    const std::optional<Directory> dir = open_directory(base, rva, size);
    if (!dir) return 0;
    const std::optional<u32> entry = find_data_entry(*dir, name, type);
    return entry ? dir->root + *entry : 0;
}

GuestAddress resource_find(u32 module_base, u32 name, u32 type) {
    u32 root, size;
    const int index = module_index(module_base);
    // Also rejects index -1, so it must come before modules[index] is used.
    if (!module_resources(index, &root, &size)) return 0;
    return resource_find_in(modules[index].base, root - modules[index].base, size, name, type);
}

// On failure returns 0 and leaves size untouched.
GuestAddress resource_data(u32 module_base, GuestAddress data_entry, u32* size) {
    Directory dir{};
    const int index = module_holding(module_base, data_entry, &dir);
    if (index < 0) return 0;
    if (size) *size = guest_read32(data_entry + 4);
    // Uses the base of the module that holds the entry, which may differ from the one passed in;
    // the wrong base would give a wrong address.
    return modules[index].base + guest_read32(data_entry);
}

u32 last_dialog_id() { return last_dialog; }

u32 load_string_in(u32 base, u32 rva, u32 size, u32 id, char* buffer, i32 buffer_size) {
    if (!buffer || buffer_size <= 0) return 0;
    // Emptied first, so each later failure leaves a valid empty string.
    buffer[0] = 0;
    // A block number above 0xFFFF would be taken for a string's address.
    if (string_block(id) > 0xFFFF) return 0;
    const GuestAddress entry =
        resource_find_in(base, rva, size, string_block(id), kResourceTypeString);
    return entry ? copy_string(base, entry, id, buffer, buffer_size) : 0;
}

u32 load_string(u32 module_base, u32 id, char* buffer, i32 size) {
    u32 root, directory_size;
    const int index = module_index(module_base);
    if (!module_resources(index, &root, &directory_size)) {
        // Keeps the same promise as load_string_in, which is not reached on this path.
        if (buffer && size > 0) buffer[0] = 0;
        return 0;
    }
    const u32 base = modules[index].base;
    return load_string_in(base, root - base, directory_size, id, buffer, size);
}
