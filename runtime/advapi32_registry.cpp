/*
 * Answers the guest's registry calls from a tree in memory: six static roots, with heap nodes for
 * the keys and values below them. A shim reads its arguments from the guest stack, checks the
 * guest pointers, turns the handle into a node with key_of, walks the path with registry_walk and
 * hands back a Win32 error. Setting a value, deleting a value and deleting a key each rewrite the
 * text file, provided registry_load has named one. Creating a key does not save, and neither do
 * the host's own setters; the file holds lines for values, so a key without values below it leaves
 * no trace there.
 */
#include "runtime/advapi32_registry.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/file_write.h"
#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/handles.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/log.h"
#include "runtime/shim.h"

namespace {

constexpr u32 kErrorSuccess = 0;
constexpr u32 kErrorFileNotFound = 2;
constexpr u32 kErrorTooManyOpenFiles = 4;
constexpr u32 kErrorInvalidHandle = 6;
constexpr u32 kErrorInvalidParameter = 87;
constexpr u32 kErrorMoreData = 234;
constexpr u32 kErrorNoMoreItems = 259;
constexpr u32 kErrorNoAccess = 998;

constexpr u32 kCreatedNewKey = 1;
constexpr u32 kOpenedExistingKey = 2;

constexpr u32 kRootCount = 6;
constexpr size_t kSavedPathMax = 1023;
constexpr size_t kLoadLineMax = 2047;
constexpr size_t kLoadHexMax = 1024;
constexpr char kUserName[] = "player";

// Indexed like store.roots and by the low bits of the predefined handles, so the three orders must
// stay the same.
const char* const kRootNames[kRootCount] = {
    "HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER",     "HKEY_LOCAL_MACHINE",
    "HKEY_USERS",        "HKEY_PERFORMANCE_DATA", "HKEY_CURRENT_CONFIG",
};

struct RegistryValue {
    char name[kRegistryNameMax + 1];
    u32 type;
    u32 length;
    std::vector<u8> data;  // length bytes, then two zero bytes
    RegistryValue* next;
};

// A key is owned by its parent's child list until it is deleted; after that, its open handles and
// remaining children keep it allocated. The roots have no parent.
struct RegistryKey {
    char name[kRegistryNameMax + 1];
    RegistryKey* parent;
    RegistryKey* first_child;  // newest first
    RegistryKey* next_sibling;
    RegistryValue* first_value;  // newest first
    // Raised in registry_open and lowered in registry_key_closed, once per handle.
    u32 open_handles;
    bool deleted;  // unlinked, kept until its last handle closes
};

struct RegistryStore {
    RegistryKey roots[kRootCount];
    std::string file_path;
    bool has_file_path;
};

// Static storage starts zeroed, so the roots begin without names, parents, children or values.
RegistryStore store;

// Names are compared without regard to case, on their first 127 characters.
bool name_is(const char* stored, const char* name, size_t length) {
    // Clip the asked name as copy_name clips the stored one, so a name of 130 characters still
    // finds its entry of 127. The equal length keeps "Soft" from matching "Software".
    length = std::min<size_t>(length, kRegistryNameMax);
    return std::strlen(stored) == length && ::strncasecmp(stored, name, length) == 0;
}

void copy_name(char* out, const char* name, size_t length) {
    length = std::min<size_t>(length, kRegistryNameMax);
    std::memcpy(out, name, length);
    out[length] = '\0';
}

bool is_root_value(u32 handle) {
    return handle >= kHkeyClassesRoot && handle <= kHkeyCurrentConfig;
}

// Tells the static roots from heap nodes by address; a root must not be unlinked or deleted.
bool is_root(const RegistryKey* key) {
    return key >= store.roots && key < store.roots + kRootCount;
}

RegistryKey* key_of(u32 handle) {
    // The low three bits are the root's index: 0x80000002 & 7 is 2, HKEY_LOCAL_MACHINE.
    if (is_root_value(handle)) return &store.roots[handle & 7];
    return static_cast<RegistryKey*>(handle_get(handle, kHandleRegKey));
}

// An optional name argument: 0 is none (a null name); false for a name that
// does not end in guest memory.
bool name_arg(GuestAddress address, std::string* text, const char** name) {
    *name = nullptr;
    if (address == 0) return true;
    // The name points into text, so the caller's string must outlive every use of the name.
    if (!guest_string(address, text)) return false;
    *name = text->c_str();
    return true;
}

bool tracing() { return std::getenv("HLE_REGTRACE") != nullptr; }

RegistryKey* find_child(RegistryKey* key, const char* name, size_t length) {
    for (RegistryKey* c = key->first_child; c; c = c->next_sibling)
        if (name_is(c->name, name, length)) return c;
    return nullptr;
}

// Walks path from start; runs of '\' are one separator, and a component
// longer than a name may be is taken as pieces of 127 characters.
RegistryKey* registry_walk(RegistryKey* start, const char* path, bool create) {
    RegistryKey* key = start;
    if (!path) return key;
    const char* p = path;
    while (*p) {
        if (*p == '\\') {
            ++p;
            continue;
        }
        const char* end = std::strchr(p, '\\');
        if (!end) end = p + std::strlen(p);
        // A component of 300 characters becomes three nested keys of 127, 127 and 46 characters.
        // Lookup and creation cut the same way, so they meet at the same key.
        for (const char* piece = p; piece < end; piece += kRegistryNameMax) {
            const size_t length = std::min<size_t>(end - piece, kRegistryNameMax);
            RegistryKey* child = find_child(key, piece, length);
            if (!child) {
                if (!create) return nullptr;
                child = new RegistryKey{};
                copy_name(child->name, piece, length);
                child->parent = key;
                child->next_sibling = key->first_child;
                key->first_child = child;
            }
            key = child;
        }
        p = end;
    }
    return key;
}

void free_values(RegistryKey* key) {
    while (RegistryValue* value = key->first_value) {
        key->first_value = value->next;
        delete value;
    }
}

// Frees a deleted key once nothing refers to it. Children count because their parent pointer leads
// here, and a child can still be made through an open handle after the deletion.
void free_if_unreachable(RegistryKey* key) {
    if (!key->deleted || key->open_handles || key->first_child) return;
    free_values(key);
    delete key;
}

// The destructor for key handles. Closing the last handle of a deleted key frees it here; a key
// still in the tree just loses one from its count.
void registry_key_closed(void* object) {
    RegistryKey* key = static_cast<RegistryKey*>(object);
    --key->open_handles;
    free_if_unreachable(key);
}

// The link that points at the value of that name (null name: the default
// value), or null when there is none.
RegistryValue** find_value_link(RegistryKey* key, const char* name) {
    if (!name) name = "";
    const size_t length = std::strlen(name);
    for (RegistryValue** link = &key->first_value; *link; link = &(*link)->next)
        if (name_is((*link)->name, name, length)) return link;
    return nullptr;
}

RegistryValue* find_value(RegistryKey* key, const char* name) {
    RegistryValue** link = find_value_link(key, name);
    return link ? *link : nullptr;
}

// Replaces type and data in place when the name exists, keeping the stored spelling of the name;
// otherwise links a new value at the head. It does not save: that is left to the caller.
void registry_set_value(RegistryKey* key, const char* name, u32 type, const void* bytes,
                        u32 length) {
    RegistryValue* value = find_value(key, name);
    if (!value) {
        if (!name) name = "";
        value = new RegistryValue{};
        copy_name(value->name, name, std::strlen(name));
        value->next = key->first_value;
        key->first_value = value;
    }
    value->type = type;
    value->length = length;
    // The two extra zero bytes end a string whose data came without a terminator; write_value_line
    // depends on them when it prints a string.
    value->data.assign(length + 2, 0);
    // RegSetValueExA passes null bytes with length 0, so the copy is skipped then.
    if (length) std::memcpy(value->data.data(), bytes, length);
}

// Counts from the newest child, so creating or deleting a key between two enumeration calls shifts
// the indexes. Null past the end is what stops an enumeration.
RegistryKey* child_at(RegistryKey* key, u32 index) {
    RegistryKey* c = key->first_child;
    for (; c && index > 0; --index) c = c->next_sibling;
    return c;
}

void write_value_line(std::string* out, const std::string& path, const RegistryValue& value) {
    char piece[32];
    *out += path + "\\" + value.name + "=";
    // A DWORD value whose length is not 4 goes out as hex instead, because the copy below reads
    // four bytes. The number 255 is written as dword:0xFF.
    if (value.type == kRegDword && value.length == 4) {
        u32 number;
        std::memcpy(&number, value.data.data(), 4);
        std::snprintf(piece, sizeof piece, "dword:0x%X\n", number);
        *out += piece;
    } else if (value.type == kRegSz) {
        *out += "sz:";
        *out += reinterpret_cast<const char*>(value.data.data());
        *out += "\n";
    } else {
        *out += "hex:";
        // Two digits for each byte without separators, the form load_line reads in pairs: the
        // bytes 10 and 255 become 0aff.
        for (u32 i = 0; i < value.length; ++i) {
            std::snprintf(piece, sizeof piece, "%02x", value.data[i]);
            *out += piece;
        }
        *out += "\n";
    }
}

// Rewrites the store's file whole (write_file_whole), so a failed write
// never leaves a cut registry behind. The walk keeps its own stack: a key
// path can be nested deeper than the host stack would allow.
void registry_save() {
    // Until registry_load has named a file, changes stay in memory.
    if (!store.has_file_path) return;
    std::string text;
    struct Pending {
        const RegistryKey* key;
        std::string path;
    };
    std::vector<Pending> stack;
    std::vector<const RegistryKey*> children;
    for (u32 r = 0; r < kRootCount; ++r) {
        stack.push_back({&store.roots[r], kRootNames[r]});
        while (!stack.empty()) {
            // Move the entry out before the pop, since the pushes below may reallocate the stack.
            Pending at = std::move(stack.back());
            stack.pop_back();
            for (const RegistryValue* v = at.key->first_value; v; v = v->next)
                write_value_line(&text, at.path, *v);
            children.clear();
            for (const RegistryKey* c = at.key->first_child; c; c = c->next_sibling)
                children.push_back(c);
            // Push in reverse so that the keys are popped in list order, each with its whole
            // subtree before its next sibling.
            for (size_t i = children.size(); i-- > 0;) {
                std::string path = at.path + "\\" + children[i]->name;
                if (path.size() > kSavedPathMax) path.resize(kSavedPathMax);
                stack.push_back({children[i], std::move(path)});
            }
        }
    }
    write_file_whole(store.file_path.c_str(), text);
}

// Takes the full root names and two short forms, in either case; the 2 and 1 are positions in
// kRootNames. With -1, load_line drops the line.
int root_index(const char* name) {
    for (u32 r = 0; r < kRootCount; ++r)
        if (::strcasecmp(name, kRootNames[r]) == 0) return static_cast<int>(r);
    if (::strcasecmp(name, "HKLM") == 0) return 2;
    if (::strcasecmp(name, "HKCU") == 0) return 1;
    return -1;
}

// The caller must have checked the character with is_hex. For 'B' the result is 'b' - 'a' + 10,
// which is 11.
u8 hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<u8>(c - '0');
    return static_cast<u8>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

// The cast matters: isxdigit is undefined for a negative char, which bytes above 127 can be.
bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// One line of a registry text file: ROOT\key\path\name=type:data.
void load_line(char* line) {
    // The first '=' and the first ':' after it are the separators, so the data may contain both.
    // HKLM\Software\Game\Path=sz:C:\Data sets the value Path under Software\Game to C:\Data.
    char* equals = std::strchr(line, '=');
    if (!equals) return;
    char* colon = std::strchr(equals + 1, ':');
    if (!colon) return;
    *equals = '\0';
    *colon = '\0';
    // Looked for after the line was cut at '=', so a backslash in the data is not taken for part
    // of the path.
    char* first = std::strchr(line, '\\');
    if (!first) return;
    char* last = std::strrchr(line, '\\');
    // With a single backslash the value belongs to the root itself and the path is empty. The path
    // is copied before the root's name is cut off below.
    const std::string key_path = first == last ? std::string() : std::string(first + 1, last);
    const char* value_name = last + 1;
    *first = '\0';
    const int root = root_index(line);
    if (root < 0) return;
    RegistryKey* key = registry_walk(&store.roots[root], key_path.c_str(), true);
    const char* type = equals + 1;
    const char* data = colon + 1;
    if (std::strcmp(type, "sz") == 0) {
        // The stored length includes the terminator, as for a string set through
        // registry_set_string.
        registry_set_value(key, value_name, kRegSz, data, static_cast<u32>(std::strlen(data) + 1));
    } else if (std::strcmp(type, "dword") == 0) {
        // Base 0 takes the 0x form that write_value_line prints and plain decimal alike.
        const u32 number = static_cast<u32>(std::strtoul(data, nullptr, 0));
        registry_set_value(key, value_name, kRegDword, &number, 4);
    } else {
        // Any other type word is read as hex and stored as binary. Reading stops at the first
        // character that does not start a full pair, so abc gives the one byte 0xab; at the end of
        // the line p[0] is zero and p[1] is not read.
        std::vector<u8> bytes;
        for (const char* p = data; bytes.size() < kLoadHexMax && is_hex(p[0]) && is_hex(p[1]);
             p += 2)
            bytes.push_back(static_cast<u8>(hex_digit(p[0]) << 4 | hex_digit(p[1])));
        registry_set_value(key, value_name, kRegBinary, bytes.data(),
                           static_cast<u32>(bytes.size()));
    }
}

// Reads one line of at most 2047 characters (the rest of a longer one is
// dropped) without its line end; false at the end of the file.
bool read_line(FILE* file, char (&line)[kLoadLineMax + 2]) {
    // The buffer has room for 2047 characters, the newline and the terminator, so a line of
    // exactly 2047 characters still arrives with its newline.
    if (!std::fgets(line, sizeof line, file)) return false;
    size_t n = std::strlen(line);
    if (n > 0 && line[n - 1] == '\n') {
        line[--n] = '\0';
    } else {
        // Skip the rest of an over-long line.
        int skipped = std::fgetc(file);
        while (skipped != EOF && skipped != '\n') skipped = std::fgetc(file);
    }
    // Without a newline the buffer can hold 2048 characters; the last is dropped to keep the
    // limit.
    if (n > kLoadLineMax) line[n = kLoadLineMax] = '\0';
    // Drop the carriage return of a file with CRLF line ends, or it would become part of the
    // string data.
    if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
    return true;
}

// Out-values are checked with guest_optional_ok before the call acts, so
// these writes cannot fail half-way.
void write_if_given(GuestAddress address, u32 value) {
    if (address) guest_put(address, value);
}

// The open and create calls. A bad key leaves *phkResult alone; a full
// handle table is an error, never success with a null key.
u32 registry_open(u32 hkey, GuestAddress subkey_address, bool create, GuestAddress result) {
    std::string subkey_text;
    const char* subkey;
    // Both pointers are checked before the walk, so a call that fails with kErrorNoAccess has
    // created no keys.
    if (!name_arg(subkey_address, &subkey_text, &subkey) || !guest_optional_ok(result, 4))
        return kErrorNoAccess;
    if (tracing())
        hle_log("[reg] %s key \"%s\"", create ? "create" : "open", subkey ? subkey : "(null)");
    RegistryKey* start = key_of(hkey);
    if (!start) return kErrorInvalidHandle;
    RegistryKey* key = registry_walk(start, subkey, create);
    // Reached without create alone, since a creating walk makes what is missing.
    if (!key) {
        write_if_given(result, 0);
        return kErrorFileNotFound;
    }
    // Must be set before the handle can be closed, or the count raised below would not come down
    // again.
    handle_set_destructor(kHandleRegKey, registry_key_closed);
    const u32 handle = handle_alloc(kHandleRegKey, key);
    // Count a handle only if there is one: the destructor takes one off for each that closes.
    if (handle) ++key->open_handles;
    write_if_given(result, handle);
    return handle ? kErrorSuccess : kErrorTooManyOpenFiles;
}

}  // namespace

void RegOpenKeyExA() {
    // The count given to shim_return is that of the call's stack arguments, which a stdcall
    // function removes itself; it must fit the guest's prototype on each way out.
    shim_return(registry_open(shim_arg(1), shim_arg(2), false, shim_arg(5)), 5);
}

void RegOpenKeyA() { shim_return(registry_open(shim_arg(1), shim_arg(2), false, shim_arg(3)), 3); }

void RegCreateKeyA() { shim_return(registry_open(shim_arg(1), shim_arg(2), true, shim_arg(3)), 3); }

void RegCreateKeyExA() {
    const u32 hkey = shim_arg(1);
    const GuestAddress subkey = shim_arg(2);
    std::string subkey_text;
    const char* subkey_name;
    if (!name_arg(subkey, &subkey_text, &subkey_name) || !guest_optional_ok(shim_arg(9), 4))
        return shim_return(kErrorNoAccess, 9);
    RegistryKey* start = key_of(hkey);
    // Look before registry_open creates the path; afterwards the key would be found in either
    // case.
    const bool existed = start && registry_walk(start, subkey_name, false);
    const u32 result = registry_open(hkey, subkey, true, shim_arg(8));
    write_if_given(shim_arg(9), existed ? kOpenedExistingKey : kCreatedNewKey);
    shim_return(result, 9);
}

// Only keys are closed here: a stray value must not close a file or event
// of the game's. The roots need no closing.
void RegCloseKey() {
    const u32 hkey = shim_arg(1);
    u32 result = kErrorSuccess;
    // The kind is tested first, and handle_close runs only for a key handle; registry_open set
    // registry_key_closed as the destructor for that kind.
    if (!is_root_value(hkey))
        result = handle_get(hkey, kHandleRegKey) && handle_close(hkey) ? kErrorSuccess
                                                                       : kErrorInvalidHandle;
    shim_return(result, 1);
}

void RegQueryValueExA() {
    const GuestAddress name_address = shim_arg(2);
    const GuestAddress type_out = shim_arg(4);
    const GuestAddress data = shim_arg(5);
    const GuestAddress size_io = shim_arg(6);
    std::string name_text;
    const char* name;
    // Stays 0 when no size pointer is given, so asking for non-empty data without one ends in
    // kErrorMoreData.
    u32 room = 0;
    if (!name_arg(name_address, &name_text, &name) || !guest_optional_ok(type_out, 4) ||
        !guest_optional_ok(size_io, 4) || (size_io && !guest_get(size_io, &room)))
        return shim_return(kErrorNoAccess, 6);
    RegistryKey* key = key_of(shim_arg(1));
    const RegistryValue* value = key ? find_value(key, name) : nullptr;
    if (tracing())
        hle_log("[reg] query \"%s\" -> %s", name ? name : "(default)", value ? "found" : "MISSING");
    if (!value) {
        shim_return(kErrorFileNotFound, 6);
        return;
    }
    // Test the buffer before the first write, so a bad one leaves type and size as they were. A
    // buffer that is too small is not tested, as nothing is copied to it.
    if (data && room >= value->length && !guest_range_writable(data, value->length))
        return shim_return(kErrorNoAccess, 6);
    write_if_given(type_out, value->type);
    // The size needed is written on success, for a query without a buffer and when the buffer is
    // short. A value of 10 bytes with room for 4 gives size 10 and kErrorMoreData, with the buffer
    // untouched.
    write_if_given(size_io, value->length);
    u32 result = kErrorSuccess;
    if (data && room < value->length)
        result = kErrorMoreData;
    else if (data && value->length)
        guest_copy_out(data, value->data.data(), value->length);
    shim_return(result, 6);
}

void RegSetValueExA() {
    const GuestAddress data = shim_arg(5);
    const u32 length = shim_arg(6);
    RegistryKey* key = key_of(shim_arg(1));
    std::string name_text;
    const char* name;
    u32 result = kErrorSuccess;
    if (!key) {
        result = kErrorInvalidHandle;
    } else if ((!data && length) || length > kRegistryValueMax) {
        // Null data is fine with length 0, which stores an empty value. A length of exactly
        // kRegistryValueMax still passes.
        result = kErrorInvalidParameter;
    } else if ((length && !guest_range_ok(data, length)) ||
               !name_arg(shim_arg(2), &name_text, &name)) {
        result = kErrorNoAccess;
    } else {
        // Both checks above have passed by now, so name is set and the whole span can be read.
        registry_set_value(key, name, shim_arg(4), length ? guest_span(data, length) : nullptr,
                           length);
        registry_save();
    }
    shim_return(result, 6);
}

void RegDeleteValueA() {
    RegistryKey* key = key_of(shim_arg(1));
    std::string name_text;
    const char* name;
    if (!name_arg(shim_arg(2), &name_text, &name)) return shim_return(kErrorNoAccess, 2);
    RegistryValue** link = key ? find_value_link(key, name) : nullptr;
    u32 result = kErrorFileNotFound;
    if (link) {
        RegistryValue* value = *link;
        *link = value->next;
        delete value;
        registry_save();
        result = kErrorSuccess;
    }
    shim_return(result, 2);
}

// The node stays allocated while handles to it are open: they are not invalidated.
void RegDeleteKeyA() {
    RegistryKey* start = key_of(shim_arg(1));
    std::string name_text;
    const char* name;
    if (!name_arg(shim_arg(2), &name_text, &name)) return shim_return(kErrorNoAccess, 2);
    RegistryKey* key = start ? registry_walk(start, name, false) : nullptr;
    u32 result = kErrorFileNotFound;
    // A key with subkeys is refused, with the same error as a missing one. An empty name under a
    // root leads to the root itself, which has no parent to unlink it from.
    if (key && !key->first_child && !is_root(key)) {
        for (RegistryKey** link = &key->parent->first_child; *link; link = &(*link)->next_sibling) {
            if (*link != key) continue;
            *link = key->next_sibling;
            // The node may live on through a handle, so it must not keep pointing at a sibling
            // that can be freed.
            key->next_sibling = nullptr;
            key->deleted = true;
            // The values go at once, even if the node stays: an open handle then sees a key
            // without values.
            free_values(key);
            // Take the parent first, since the next call may free the key.
            RegistryKey* parent = key->parent;
            free_if_unreachable(key);
            free_if_unreachable(parent);  // a deleted key's last child, made through its handle
            registry_save();
            result = kErrorSuccess;
            break;
        }
    }
    shim_return(result, 2);
}

void RegEnumKeyExA() {
    RegistryKey* key = key_of(shim_arg(1));
    const GuestAddress name_out = shim_arg(3);
    const GuestAddress size_io = shim_arg(4);
    // A bad handle gives no child and so ends the enumeration with kErrorNoMoreItems.
    const RegistryKey* child = key ? child_at(key, shim_arg(2)) : nullptr;
    u32 result = kErrorNoMoreItems;
    if (child && (!name_out || !size_io)) {
        result = kErrorInvalidParameter;
    } else if (child) {
        const u32 length = static_cast<u32>(std::strlen(child->name));
        u32 room = 0;
        result = kErrorMoreData;
        if (!guest_get(size_io, &room) || !guest_range_writable(size_io, 4)) {
            result = kErrorNoAccess;
        } else if (length < room) {
            // Room counts the terminator: a name of 5 characters needs room 6, and the size
            // written back is 5. When the room is too small, the size stays as it was.
            result =
                guest_copy_out(name_out, child->name, length + 1) ? kErrorSuccess : kErrorNoAccess;
            if (result == kErrorSuccess) guest_put(size_io, length);
        }
    }
    shim_return(result, 8);
}

void RegEnumKeyA() {
    RegistryKey* key = key_of(shim_arg(1));
    const GuestAddress name_out = shim_arg(3);
    const u32 room = shim_arg(4);
    const RegistryKey* child = key ? child_at(key, shim_arg(2)) : nullptr;
    u32 result = kErrorNoMoreItems;
    if (child && !name_out) {
        result = kErrorInvalidParameter;
    } else if (child && room == 0) {
        // No room even for the terminator.
        result = kErrorMoreData;
    } else if (child) {
        // This call cuts a long name and still succeeds: with room 4, Software arrives as Sof and
        // its terminator.
        const u32 length = std::min<u32>(static_cast<u32>(std::strlen(child->name)), room - 1);
        u8* to = guest_span_writable(name_out, length + 1);
        result = kErrorNoAccess;
        if (to) {
            std::memcpy(to, child->name, length);
            to[length] = 0;
            result = kErrorSuccess;
        }
    }
    shim_return(result, 4);
}

void RegQueryInfoKeyA() {
    const RegistryKey* key = key_of(shim_arg(1));
    if (!key) {
        shim_return(kErrorInvalidHandle, 12);
        return;
    }
    u32 subkeys = 0, longest_subkey = 0, values = 0, longest_name = 0, longest_data = 0;
    for (const RegistryKey* c = key->first_child; c; c = c->next_sibling) {
        ++subkeys;
        longest_subkey = std::max<u32>(longest_subkey, static_cast<u32>(std::strlen(c->name)));
    }
    for (const RegistryValue* v = key->first_value; v; v = v->next) {
        ++values;
        // Name lengths leave out the terminator, so a caller sizing a buffer from them adds one.
        // Data lengths are the stored byte counts.
        longest_name = std::max<u32>(longest_name, static_cast<u32>(std::strlen(v->name)));
        longest_data = std::max(longest_data, v->length);
    }
    // Every out-pointer is checked before the first write. Argument 4 is the reserved one and is
    // skipped; argument 12 is a FILETIME and needs 8 bytes.
    for (u32 arg = 3; arg <= 11; ++arg)
        if (arg != 4 && !guest_optional_ok(shim_arg(arg), 4))
            return shim_return(kErrorNoAccess, 12);
    if (!guest_optional_ok(shim_arg(12), 8)) return shim_return(kErrorNoAccess, 12);
    write_if_given(shim_arg(3), 0);
    write_if_given(shim_arg(5), subkeys);
    write_if_given(shim_arg(6), longest_subkey);
    write_if_given(shim_arg(7), 0);
    write_if_given(shim_arg(8), values);
    write_if_given(shim_arg(9), longest_name);
    write_if_given(shim_arg(10), longest_data);
    write_if_given(shim_arg(11), 0);
    if (const GuestAddress time = shim_arg(12)) guest_put<u64>(time, 0);
    shim_return(kErrorSuccess, 12);
}

void GetUserNameA() {
    const GuestAddress buffer = shim_arg(1);
    const GuestAddress size_io = shim_arg(2);
    u32 room = 0;
    if (buffer == 0 || size_io == 0) return shim_return(0, 2);
    if (!guest_get(size_io, &room) || !guest_range_writable(size_io, 4))
        return shim_return(win32_fail(kErrorNoAccess, 0), 2);
    // The name takes 7 bytes with its terminator: room 6 is refused, room 7 is enough.
    if (room <= sizeof kUserName - 1) return shim_return(0, 2);
    if (!guest_copy_out(buffer, kUserName, sizeof kUserName))
        return shim_return(win32_fail(kErrorNoAccess, 0), 2);
    // Unlike RegEnumKeyExA, the size written back includes the terminator.
    guest_put<u32>(size_io, sizeof kUserName);
    shim_return(1, 2);
}

void registry_load(const char* path) {
    store.file_path = path;
    store.has_file_path = true;
    FILE* file = std::fopen(path, "r");
    // Without a file to read, the tree stays as it is and the path is kept for saving.
    if (!file) return;
    char line[kLoadLineMax + 2];
    while (read_line(file, line)) load_line(line);
    std::fclose(file);
}

bool registry_set_string(u32 key, const char* path, const char* name, const char* text) {
    RegistryKey* start = key_of(key);
    if (!start) return false;
    // A creating walk does not return null, so its result can be used directly.
    registry_set_value(registry_walk(start, path, true), name, kRegSz, text,
                       static_cast<u32>(std::strlen(text) + 1));
    return true;
}

bool registry_set_dword(u32 key, const char* path, const char* name, u32 value) {
    RegistryKey* start = key_of(key);
    if (!start) return false;
    registry_set_value(registry_walk(start, path, true), name, kRegDword, &value, 4);
    return true;
}
