#include "runtime/kernel32_system.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/shim.h"

namespace {

constexpr u32 kErrorNotEnoughMemory = 8;
constexpr u32 kErrorCallNotImplemented = 120;
constexpr u32 kErrorEnvvarNotFound = 203;
constexpr u32 kErrorNoAccess = 998;

constexpr u32 kVersion = 0x0A280105;  // 5.1, build 2600 in the high word
constexpr u32 kPlatformWin32Nt = 2;
constexpr u32 kStartupInfoSize = 68;
constexpr u32 kFormatMessageAllocateBuffer = 0x100;
constexpr char kComputerName[] = "HLEPC";

char fold(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

int sign(int difference) { return (difference > 0) - (difference < 0); }

// Bytes compared as unsigned, as a plain byte comparison does.
int compare_bytes(const char* a, const char* b, bool ignore_case) {
    for (;; ++a, ++b) {
        const u8 x = static_cast<u8>(ignore_case ? fold(*a) : *a);
        const u8 y = static_cast<u8>(ignore_case ? fold(*b) : *b);
        if (x != y || x == 0) return sign(x - y);
    }
}

void write_all(int fd, const char* bytes, size_t length) {
    while (length > 0) {
        ssize_t n = ::write(fd, bytes, length);
        if (n <= 0) return;
        bytes += n;
        length -= static_cast<size_t>(n);
    }
}

// Environment block: one guest heap block, at the same address for the run.
GuestAddress environment_address = 0;

GuestAddress environment_block() {
    if (environment_address) return environment_address;
    void* block = guest_calloc(kEnvironmentBlockSize);
    if (!block) return 0;
    static const char initial[] = "PATH=C:\\WINDOWS\\SYSTEM32;C:\\WINDOWS\0WINDIR=C:\\WINDOWS\0";
    std::memcpy(block, initial, sizeof initial);
    // The relay tunnel's other players, for a guest that waits for them (the
    // bundled demo); nothing else of the host's environment reaches the guest.
    const char* peers = std::getenv("HLE_TUNNEL_PEERS");
    constexpr size_t kPeersMost = 256;
    if (peers && std::strlen(peers) < kPeersMost) {
        const std::string entry = std::string("HLE_TUNNEL_PEERS=") + peers;
        std::memcpy(static_cast<char*>(block) + sizeof initial - 1, entry.c_str(),
                    entry.size() + 1);
    }
    environment_address = to_guest(block);
    return environment_address;
}

// A host copy of the block: the guest may have written over its terminators,
// so every walk stays inside these bytes.
struct EnvironmentText {
    char bytes[kEnvironmentBlockSize + 1];
};

void read_environment(GuestAddress block, EnvironmentText* text) {
    if (!guest_copy_in(text->bytes, block, kEnvironmentBlockSize)) text->bytes[0] = '\0';
    text->bytes[kEnvironmentBlockSize] = '\0';
}

// Calls visit(entry, length) for each entry in order.
template <class Visit>
void for_each_entry(const EnvironmentText& text, Visit visit) {
    u32 at = 0;
    while (at < kEnvironmentBlockSize && text.bytes[at] != '\0') {
        const char* entry = text.bytes + at;
        const u32 length = static_cast<u32>(std::strlen(entry));
        visit(entry, length);
        at += length + 1;
    }
}

// Whether the entry is "name=...", the name compared without regard to case.
bool entry_names(const char* entry, u32 length, const char* name, u32 name_length) {
    if (length <= name_length || entry[name_length] != '=') return false;
    for (u32 i = 0; i < name_length; ++i)
        if (fold(entry[i]) != fold(name[i])) return false;
    return true;
}

// The command line text last copied to the guest, and its guest copy.
std::string command_line_copied;
GuestAddress command_line_copy = 0;

std::vector<std::string> atoms;

// Atom values below 0xC000 name themselves, as MAKEINTATOM makes them; a
// pointer below 0x10000 is one.
bool integer_atom(GuestAddress string, u32* atom) {
    if (string >= 0x10000) return false;
    *atom = string < kFirstAtom ? string : 0;
    return true;
}

u32 find_atom(const char* name) {
    for (u32 i = 0; i < atoms.size(); ++i)
        if (atoms[i] == name) return kFirstAtom + i;
    return 0;
}

}  // namespace

void GetVersion() { shim_return(kVersion, 0); }

void GetVersionExA() {
    const GuestAddress info = shim_arg(1);
    static const char service_pack[] = "Service Pack 3";
    if (info == 0) return shim_return(0, 1);
    u8 record[20 + sizeof service_pack];
    if (!guest_copy_in(record, info, sizeof record))
        return shim_return(win32_fail(kErrorNoAccess, 0), 1);
    const u32 words[4] = {5, 1, 2600, kPlatformWin32Nt};
    std::memcpy(record + 4, words, sizeof words);
    std::memcpy(record + 20, service_pack, sizeof service_pack);
    guest_copy_out(info, record, sizeof record);
    shim_return(1, 1);
}

void GetSystemInfo() {
    if (const GuestAddress info = shim_arg(1)) {
        struct {
            u16 processor_architecture, reserved;
            u32 page_size, minimum_address, maximum_address, active_processor_mask;
            u32 number_of_processors, processor_type, allocation_granularity;
            u16 processor_level, processor_revision;
        } s{};
        static_assert(sizeof s == 36);
        s.page_size = 4096;
        s.minimum_address = 0x10000;
        s.maximum_address = 0x7FFEFFFF;
        s.active_processor_mask = 1;
        s.number_of_processors = 1;
        s.processor_type = 586;
        s.allocation_granularity = 0x10000;
        s.processor_level = 6;
        if (!guest_put(info, s)) set_last_error(kErrorNoAccess);
    }
    shim_return(0, 1);
}

void GlobalMemoryStatus() {
    if (const GuestAddress status = shim_arg(1)) {
        const u32 s[8] = {32,         50,         0x40000000, 0x20000000,
                          0x40000000, 0x20000000, 0x7FFE0000, 0x60000000};
        if (!guest_copy_out(status, s, sizeof s)) set_last_error(kErrorNoAccess);
    }
    shim_return(0, 1);
}

void IsProcessorFeaturePresent() { shim_return(0, 1); }

void GetComputerNameA() {
    const GuestAddress buffer = shim_arg(1);
    const GuestAddress size = shim_arg(2);
    u32 room = 0;
    if (buffer == 0 || size == 0) return shim_return(0, 2);
    if (!guest_get(size, &room) || !guest_range_ok(size, 4))
        return shim_return(win32_fail(kErrorNoAccess, 0), 2);
    if (room <= sizeof kComputerName - 1) return shim_return(0, 2);
    if (!guest_copy_out(buffer, kComputerName, sizeof kComputerName))
        return shim_return(win32_fail(kErrorNoAccess, 0), 2);
    guest_put<u32>(size, sizeof kComputerName - 1);
    shim_return(1, 2);
}

// A copy is made when the host text differs from the last one copied; the
// old copy stays, since the guest may still hold it.
void GetCommandLineA() {
    const char* line = command_line();
    if (command_line_copy == 0 || command_line_copied != line) {
        command_line_copy = guest_strdup(line);
        command_line_copied = line;
    }
    shim_return(command_line_copy, 0);
}

void GetStartupInfoA() {
    if (const GuestAddress info = shim_arg(1)) {
        u8 zeros[kStartupInfoSize] = {};
        zeros[0] = kStartupInfoSize;
        if (!guest_copy_out(info, zeros, kStartupInfoSize)) set_last_error(kErrorNoAccess);
    }
    shim_return(0, 1);
}

void SetErrorMode() { shim_return(1, 1); }

void GetEnvironmentStrings() { shim_return(environment_block(), 0); }
void GetEnvironmentStringsA() { GetEnvironmentStrings(); }
void GetEnvironmentStringsW() { shim_return(win32_fail(kErrorCallNotImplemented, 0), 0); }
void FreeEnvironmentStringsA() { shim_return(1, 1); }
void FreeEnvironmentStringsW() { shim_return(1, 1); }

void GetEnvironmentVariableA() {
    const GuestAddress name_address = shim_arg(1);
    const GuestAddress buffer = shim_arg(2);
    const u32 size = shim_arg(3);
    const GuestAddress block = environment_block();
    if (name_address == 0 || block == 0) {
        shim_return(win32_fail(kErrorEnvvarNotFound, 0), 3);
        return;
    }
    std::string name;
    if (!guest_string(name_address, &name, kEnvironmentBlockSize))
        return shim_return(win32_fail(kErrorNoAccess, 0), 3);
    const u32 name_length = static_cast<u32>(name.size());
    EnvironmentText text;
    read_environment(block, &text);
    const char* value = nullptr;
    for_each_entry(text, [&](const char* entry, u32 length) {
        if (!value && entry_names(entry, length, name.c_str(), name_length))
            value = entry + name_length + 1;
    });
    if (!value) {
        shim_return(win32_fail(kErrorEnvvarNotFound, 0), 3);
        return;
    }
    const u32 length = static_cast<u32>(std::strlen(value));
    if (buffer == 0 || size < length + 1) {
        shim_return(length + 1, 3);
        return;
    }
    if (!guest_copy_out(buffer, value, length + 1))
        return shim_return(win32_fail(kErrorNoAccess, 0), 3);
    shim_return(length, 3);
}

// Rebuilds the block without the name's entries and appends "name=value" at
// the end. A value that does not fit leaves the block as it was.
void SetEnvironmentVariableA() {
    const GuestAddress name_address = shim_arg(1);
    const GuestAddress value_address = shim_arg(2);
    const GuestAddress block = environment_block();
    if (block == 0) {
        shim_return(win32_fail(kErrorNotEnoughMemory, 0), 2);
        return;
    }
    std::string name_text, value;
    if (!guest_string_or_empty(name_address, &name_text, kEnvironmentBlockSize) ||
        !guest_string_or_empty(value_address, &value, kEnvironmentBlockSize))
        return shim_return(win32_fail(kErrorNoAccess, 0), 2);
    const char* name = name_address ? name_text.c_str() : nullptr;
    const u32 name_length = static_cast<u32>(name_text.size());
    EnvironmentText old_text;
    read_environment(block, &old_text);
    EnvironmentText built{};
    u32 used = 0;
    for_each_entry(old_text, [&](const char* entry, u32 length) {
        if (name && entry_names(entry, length, name, name_length)) return;
        // Room for the empty entry that ends the block, also when the guest
        // has overwritten the old one's terminators.
        if (used + length + 1 >= kEnvironmentBlockSize) return;
        std::memcpy(built.bytes + used, entry, length + 1);
        used += length + 1;
    });
    if (name && value_address) {
        const u64 value_length = value.size();
        if (value_length + used + name_length + 3 > kEnvironmentBlockSize - 1) {
            shim_return(win32_fail(kErrorNotEnoughMemory, 0), 2);
            return;
        }
        std::memcpy(built.bytes + used, name, name_length);
        built.bytes[used + name_length] = '=';
        std::memcpy(built.bytes + used + name_length + 1, value.c_str(), value_length + 1);
    }
    guest_copy_out(block, built.bytes, kEnvironmentBlockSize);
    shim_return(1, 2);
}

// The lstr functions answer a pointer they cannot read or write as Win32
// does: a length of 0, a null answer for the copies, nothing written.
void lstrlenA() {
    u32 length = 0;
    if (!guest_strlen_ok(shim_arg(1), &length)) length = 0;
    shim_return(length, 1);
}

void lstrlenW() {
    u32 length = 0;
    if (!guest_wstrlen_ok(shim_arg(1), &length)) length = 0;
    shim_return(length, 1);
}

void lstrcpyA() {
    const GuestAddress destination = shim_arg(1);
    const GuestAddress source = shim_arg(2);
    if (!destination) return shim_return(0, 2);
    u32 length = 0;
    if (source) {
        u8* to = guest_strlen_ok(source, &length) ? guest_span_writable(destination, length + 1)
                                                  : nullptr;
        if (!to) return shim_return(0, 2);
        std::memmove(to, guest_ptr(source), length + 1);
    }
    shim_return(destination, 2);
}

// Copies at most max - 1 characters and a terminator. Nothing past the
// terminator is written: callers pass sizes larger than their buffers, which
// Win32 lets go unpunished.
void lstrcpynA() {
    const GuestAddress destination = shim_arg(1);
    const GuestAddress source = shim_arg(2);
    const i32 max = static_cast<i32>(shim_arg(3));
    if (!destination) return shim_return(0, 3);
    if (source && max > 0) {
        // Only the bytes that will be copied need to be readable.
        const u32 limit = static_cast<u32>(max) - 1;
        const u32 readable = guest_bytes_committed(source, limit);
        const u32 length = readable ? static_cast<u32>(strnlen(guest_str(source), readable)) : 0;
        u8* to = guest_span_writable(destination, length + 1);
        if ((length == readable && readable < limit) || !to) return shim_return(0, 3);
        std::memmove(to, guest_ptr(source), length);
        to[length] = 0;
    }
    shim_return(destination, 3);
}

void lstrcatA() {
    const GuestAddress destination = shim_arg(1);
    const GuestAddress source = shim_arg(2);
    if (!destination) return shim_return(0, 2);
    u32 start = 0;
    if (!guest_strlen_ok(destination, &start)) return shim_return(0, 2);
    if (source) {
        u32 length = 0;
        u8* to = guest_strlen_ok(source, &length) && u64{destination} + start < kGuestSpaceSize
                     ? guest_span_writable(destination + start, length + 1)
                     : nullptr;
        if (!to) return shim_return(0, 2);
        std::memmove(to, guest_ptr(source), length + 1);
    }
    shim_return(destination, 2);
}

namespace {

// A string the comparisons cannot read compares as the empty one, with
// ERROR_NOACCESS to tell it from a real result.
std::string comparable(GuestAddress address) {
    std::string text;
    if (!guest_string_or_empty(address, &text)) {
        set_last_error(kErrorNoAccess);
        text.clear();
    }
    return text;
}

}  // namespace

void lstrcmpA() {
    const std::string a = comparable(shim_arg(1)), b = comparable(shim_arg(2));
    shim_return(static_cast<u32>(compare_bytes(a.c_str(), b.c_str(), false)), 2);
}

void lstrcmpiA() {
    const std::string a = comparable(shim_arg(1)), b = comparable(shim_arg(2));
    shim_return(static_cast<u32>(compare_bytes(a.c_str(), b.c_str(), true)), 2);
}

void GlobalAddAtomA() {
    const GuestAddress string = shim_arg(1);
    u32 atom;
    if (!integer_atom(string, &atom)) {
        std::string name;
        if (!guest_string(string, &name)) return shim_return(win32_fail(kErrorNoAccess, 0), 1);
        atom = find_atom(name.c_str());
        if (atom == 0 && atoms.size() < kAtomSlots) {
            atoms.emplace_back(name);
            atom = kFirstAtom + static_cast<u32>(atoms.size() - 1);
        }
    }
    shim_return(atom, 1);
}

void GlobalFindAtomA() {
    const GuestAddress string = shim_arg(1);
    u32 atom;
    if (!integer_atom(string, &atom)) {
        std::string name;
        if (!guest_string(string, &name)) return shim_return(win32_fail(kErrorNoAccess, 0), 1);
        atom = find_atom(name.c_str());
    }
    shim_return(atom, 1);
}

void GlobalDeleteAtom() { shim_return(0, 1); }

void GlobalGetAtomNameA() {
    const u32 atom = shim_arg(1) & 0xFFFF;
    const GuestAddress buffer = shim_arg(2);
    const u32 size = shim_arg(3);
    const char* name = "";
    if (atom >= kFirstAtom && atom - kFirstAtom < atoms.size())
        name = atoms[atom - kFirstAtom].c_str();
    u32 copied = 0;
    if (buffer && size != 0) {
        copied = static_cast<u32>(strnlen(name, size - 1));
        u8* to = guest_span_writable(buffer, copied + 1);
        if (!to) return shim_return(win32_fail(kErrorNoAccess, 0), 3);
        std::memcpy(to, name, copied);
        to[copied] = 0;
    }
    shim_return(copied, 3);
}

// Halves round away from zero: half the divisor goes the product's own way
// before the truncating division, whatever the divisor's sign. A quotient
// that does not fit in 32 bits answers -1, as Win32 does.
void MulDiv() {
    const i64 number = static_cast<i32>(shim_arg(1));
    const i64 numerator = static_cast<i32>(shim_arg(2));
    const i64 denominator = static_cast<i32>(shim_arg(3));
    if (denominator == 0) {
        shim_return(0xFFFFFFFF, 3);
        return;
    }
    i64 product = number * numerator;
    const i64 half = (denominator < 0 ? -denominator : denominator) / 2;
    product += product >= 0 ? half : -half;
    const i64 quotient = product / denominator;
    const bool fits = quotient >= INT32_MIN && quotient <= INT32_MAX;
    shim_return(fits ? static_cast<u32>(quotient) : 0xFFFFFFFF, 3);
}

// The text is the same for every message, source and language.
void FormatMessageA() {
    const u32 flags = shim_arg(1);
    const u32 message_id = shim_arg(3);
    const GuestAddress buffer = shim_arg(5);
    const u32 size = shim_arg(6);
    char text[32];
    const u32 length =
        static_cast<u32>(std::snprintf(text, sizeof text, "Error %u.\r\n", message_id));
    if (flags & kFormatMessageAllocateBuffer) {
        // Checked first, so a pointer that cannot take the answer leaves no
        // block behind.
        if (!guest_optional_ok(buffer, 4)) return shim_return(win32_fail(kErrorNoAccess, 0), 7);
        void* block = guest_calloc(length + 1);
        if (!block) {
            shim_return(0, 7);
            return;
        }
        std::memcpy(block, text, length);
        if (buffer) guest_put(buffer, to_guest(block));
        shim_return(length, 7);
        return;
    }
    if (buffer == 0 || length >= size) {
        shim_return(0, 7);
        return;
    }
    if (!guest_copy_out(buffer, text, length + 1))
        return shim_return(win32_fail(kErrorNoAccess, 0), 7);
    shim_return(length, 7);
}

void OutputDebugStringA() {
    std::string text;
    if (!guest_string_or_empty(shim_arg(1), &text)) text.clear();
    const std::string line = "[guest] " + text;
    write_all(2, line.data(), line.size());
    shim_return(0, 1);
}

void GetLastError() { shim_return(get_last_error(), 0); }

void SetLastError() {
    set_last_error(shim_arg(1));
    shim_return(0, 1);
}
