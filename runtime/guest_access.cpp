/*
 * Checks guest ranges and strings against the region list before host code touches them. The range
 * functions walk from region to region through guest_region_find and count the bytes reached, and
 * the span and copy functions act only when that count covers the whole length. The string
 * functions share one scan that looks up each region before reading from it. Sums are done in 64
 * bits, because a range or region may end exactly at 4 GB.
 */
#include "runtime/guest_access.h"

#include <cstring>

namespace {

// Counts from address up to the first gap or, for writing, the first read-only region. With memory
// ending at 0x10010000, address 0x1000FFF0 and length 0x20 give 0x10.
u32 bytes_reachable(GuestAddress address, u32 length, bool for_writing) {
    u64 at = address;
    const u64 end = u64{address} + length;
    while (at < end) {
        u32 start = 0, region_end = 0;
        bool writable = true;
        if (at >= kGuestSpaceSize ||
            !guest_region_find(static_cast<u32>(at), &start, &region_end, &writable) ||
            (for_writing && !writable))
            break;
        // An end of 4 GB does not fit in 32 bits and arrives as 0; taken literally it would send
        // the walk back to the start.
        at = region_end == 0 ? kGuestSpaceSize : region_end;
    }
    // The walk moves by whole regions and may pass end, so the answer is held to the length asked
    // for.
    return static_cast<u32>((at < end ? at : end) - address);
}

}  // namespace

u32 guest_bytes_committed(GuestAddress address, u32 length) {
    return bytes_reachable(address, length, false);
}

bool guest_range_ok(GuestAddress address, u32 length) {
    return length == 0 || guest_bytes_committed(address, length) == length;
}

u32 guest_bytes_writable(GuestAddress address, u32 length) {
    return bytes_reachable(address, length, true);
}

bool guest_range_writable(GuestAddress address, u32 length) {
    return length == 0 || guest_bytes_writable(address, length) == length;
}

u8* guest_span(GuestAddress address, u32 length) {
    if (address == 0 || !guest_range_ok(address, length)) return nullptr;
    return guest_ptr(address);
}

u8* guest_span_writable(GuestAddress address, u32 length) {
    if (address == 0 || !guest_range_writable(address, length)) return nullptr;
    return guest_ptr(address);
}

bool guest_copy_in(void* out, GuestAddress from, u32 length) {
    // The whole range is checked before the first byte moves, so a refused copy leaves out
    // untouched.
    if (!guest_range_ok(from, length)) return false;
    if (length) std::memcpy(out, guest_ptr(from), length);
    return true;
}

bool guest_copy_out(GuestAddress to, const void* in, u32 length) {
    if (!guest_range_writable(to, length)) return false;
    if (length) std::memcpy(guest_ptr(to), in, length);
    return true;
}

namespace {

// Scans committed memory from address for a terminator of unit bytes,
// looking at no more than max units.
bool terminated_length(GuestAddress address, u32 unit, u64 max, u64* units) {
    if (address == 0) return false;
    u64 at = address;
    u64 seen = 0;
    while (seen < max) {
        u32 start = 0, region_end = 0;
        if (at >= kGuestSpaceSize || !guest_region_find(static_cast<u32>(at), &start, &region_end))
            return false;
        const u64 stop = region_end == 0 ? kGuestSpaceSize : region_end;
        const u8* p = guest_ptr(0) + at;
        u64 avail = (stop - at) / unit;
        if (avail == 0) return false;  // a character split across the end of memory
        // max counts units read, the terminator included: "abcd" with max 4 fails, as its NUL is
        // the fifth byte. A max of 0 fails without reading.
        if (avail > max - seen) avail = max - seen;
        if (unit == 1) {
            const void* hit = std::memchr(p, 0, avail);
            if (hit) {
                *units = seen + static_cast<u64>(static_cast<const u8*>(hit) - p);
                return true;
            }
        } else {
            // Both halves are compared as bytes, so the string need not start at an even address.
            // A zero byte inside one character does not end it.
            for (u64 i = 0; i < avail; ++i) {
                if (p[2 * i] == 0 && p[2 * i + 1] == 0) {
                    *units = seen + i;
                    return true;
                }
            }
        }
        seen += avail;
        at += avail * unit;
    }
    return false;
}

}  // namespace

bool guest_strlen_ok(GuestAddress address, u32* length, u32 max) {
    u64 n = 0;
    if (!terminated_length(address, 1, max, &n)) return false;
    if (length) *length = static_cast<u32>(n);
    return true;
}

// The result points into guest memory and is no copy: later guest writes show through it, and it
// must not outlive the region.
const char* guest_cstr(GuestAddress address, u32 max) {
    return guest_strlen_ok(address, nullptr, max) ? guest_str(address) : nullptr;
}

bool guest_string(GuestAddress address, std::string* out, u32 max) {
    u32 n = 0;
    if (!guest_strlen_ok(address, &n, max)) return false;
    // The measured length is passed on, so the copy does not search for the terminator a second
    // time.
    out->assign(guest_str(address), n);
    return true;
}

bool guest_string_or_empty(GuestAddress address, std::string* out, u32 max) {
    if (address == 0) {
        out->clear();
        return true;
    }
    return guest_string(address, out, max);
}

bool guest_wstrlen_ok(GuestAddress address, u32* chars, u32 max_chars) {
    u64 n = 0;
    if (!terminated_length(address, 2, max_chars, &n)) return false;
    if (chars) *chars = static_cast<u32>(n);
    return true;
}
