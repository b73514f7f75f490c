// Checked access to guest memory for shims. Every pointer a shim takes from
// the guest (strings, out-values, records, buffers) goes through these: they
// answer false at uncommitted memory, the thunk area included, where a raw
// access would fault the host. Only interpreter handlers touch guest memory
// raw.
#pragma once

#include <string>

#include "runtime/guest_memory.h"
#include "runtime/types.h"

// How many of the length bytes from address lie in committed memory
// (regions that follow one another count as one run).
u32 guest_bytes_committed(GuestAddress address, u32 length);
// Whether all of [address, address + length) is committed; a length of 0 is.
bool guest_range_ok(GuestAddress address, u32 length);
// The same for writing: committed and not a read-only view.
u32 guest_bytes_writable(GuestAddress address, u32 length);
bool guest_range_writable(GuestAddress address, u32 length);

// Host view of [address, address + length), or null when any of it is not
// committed. Null for address 0 too, whatever the length.
u8* guest_span(GuestAddress address, u32 length);
// The same for a shim that writes through the view.
u8* guest_span_writable(GuestAddress address, u32 length);

// Whether an optional pointer is either not given (0) or may take length
// bytes: an out-value checked before the action it reports, so a pointer
// the shim cannot write leaves nothing half-done.
inline bool guest_optional_ok(GuestAddress address, u32 length) {
    return address == 0 || guest_range_writable(address, length);
}

bool guest_copy_in(void* out, GuestAddress from, u32 length);
bool guest_copy_out(GuestAddress to, const void* in, u32 length);

template <class T>
inline bool guest_get(GuestAddress address, T* out) {
    return guest_copy_in(out, address, sizeof(T));
}

template <class T>
inline bool guest_put(GuestAddress address, const T& value) {
    return guest_copy_out(address, &value, sizeof(T));
}

// The length (without its terminator) of the NUL-terminated string at
// address, reading at most max bytes and no further than committed memory.
// False for address 0 and when no terminator lies within reach.
bool guest_strlen_ok(GuestAddress address, u32* length, u32 max = 0xFFFFFFFFu);
// Host view of such a string, or null.
const char* guest_cstr(GuestAddress address, u32 max = 0xFFFFFFFFu);
// A copy of such a string.
bool guest_string(GuestAddress address, std::string* out, u32 max = 0xFFFFFFFFu);

// A copy of an optional string: 0 reads as the empty string; false only for
// a string that does not end in committed memory.
bool guest_string_or_empty(GuestAddress address, std::string* out, u32 max = 0xFFFFFFFFu);

// The same for strings of 16-bit characters; lengths count characters.
bool guest_wstrlen_ok(GuestAddress address, u32* chars, u32 max_chars = 0x7FFFFFFFu);
