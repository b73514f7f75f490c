// ole32 and oleaut32: COM start-up, class objects and CoCreateInstance, GUID
// text, BSTRs and VARIANTs. Structured storage is in storage_shims.cpp.
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/boot_tables.h"
#include "runtime/com.h"
#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/log.h"
#include "runtime/shim.h"

namespace {

constexpr u32 kMaxGuestClasses = 512;
// Cookies count up from 0x100 and a revoked one is not handed out again by the next registration,
// so an old cookie does not hit the entry's new owner.
constexpr u32 kFirstCookie = 0x100;
constexpr u32 kGuidTextUnits = 39;  // 38 characters and the terminator
constexpr u32 kClsidTextMax = 63;   // CLSIDFromString reads no further
// The GUID text takes 39 units of 2 bytes, 78 in all, so it fits this block with its terminator.
constexpr u32 kStringFromClsidBlock = 80;
constexpr u32 kVariantSize = 16;
// The FILETIME of 1 January 1970: a FILETIME counts 100 ns steps from 1601, Unix clocks count from
// 1970.
constexpr u64 kFiletimeOf1970 = 0x019DB1DED53E8000ull;

// Positions in a COM object's method table. The first three belong to IUnknown and are the same
// for each interface; slot 3 is CreateInstance only on an IClassFactory.
constexpr u32 kSlotQueryInterface = 0;
constexpr u32 kSlotAddRef = 1;
constexpr u32 kSlotRelease = 2;
constexpr u32 kSlotCreateInstance = 3;

// Tests the sign bit of the HRESULT, so a positive code such as 1 still counts as success.
bool failed(u32 hr) { return (hr & 0x80000000u) != 0; }

bool writable(GuestAddress address, u32 length) {
    return address != 0 && guest_range_writable(address, length);
}

// Class objects the game registered; object 0 marks a free entry.
struct GuestClass {
    Guid clsid;
    // The table holds one reference to it, taken in CoRegisterClassObject and dropped in
    // CoRevokeClassObject.
    GuestAddress object;
    u32 cookie;
};
// Searched from the front, so when one class id is registered twice the lower entry answers
// CoCreateInstance.
GuestClass guest_classes[kMaxGuestClasses];
u32 next_cookie = kFirstCookie;

// Walks a terminated UTF-16 text, calling unit(u16) for each unit before the
// terminator, at most max of them; stops early where the guest's memory
// ends, so a text that runs off a region never faults. Answers the count.
template <class Unit>
u32 walk_wide(GuestAddress text, u32 max, Unit unit) {
    u32 count = 0;
    // 64-bit, so that stepping past 0xFFFFFFFE does not wrap round to address 0.
    u64 at = text;
    // An end of 0 makes the first pass look up the region; later passes ask again only when the
    // next unit would cross the known end.
    u64 end = 0;
    while (count < max) {
        if (at + 2 > end) {
            u32 start, region_end;
            if (at > 0xFFFFFFFEull || !guest_region_find(static_cast<u32>(at), &start, &region_end))
                break;
            // A region end of 0 stands for the top of the 4 GB space, which does not fit in 32
            // bits.
            end = region_end == 0 ? 0x100000000ull : region_end;
            // Stops at a unit cut by the region's end: with an end of 0x2000 and a unit at 0x1FFF,
            // the lookup gives the same end again and 0x2001 lies past it.
            if (at + 2 > end) break;
        }
        u16 u = 0;
        guest_get(static_cast<u32>(at), &u);
        if (u == 0) break;
        unit(u);
        ++count;
        at += 2;
    }
    return count;
}

// Widens the formatted text unit by unit and copies all 39 units, terminator included. The caller
// must have made sure that 78 bytes at buffer can be written.
void write_guid_text(GuestAddress buffer, const Guid& guid) {
    char text[kGuidTextSize];
    guid_format(guid, text);
    u16 units[kGuidTextUnits];
    for (u32 i = 0; i < kGuidTextUnits; ++i) units[i] = static_cast<u8>(text[i]);
    guest_copy_out(buffer, units, sizeof units);
}

// Fills out from the system's random device, reading on after short reads. If the device gives
// fewer than n bytes, the generator below starts again at byte 0 and overwrites what was read.
void random_bytes(u8* out, u32 n) {
    const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        u32 got = 0;
        while (got < n) {
            const ssize_t r = ::read(fd, out + got, n - got);
            if (r <= 0) break;
            got += static_cast<u32>(r);
        }
        ::close(fd);
        if (got == n) return;
    }
    // No random device: a 64-bit linear congruential generator seeded from
    // the clocks, one value per byte.
    static u64 state = 0;
    // Seeded once; the state then carries over between calls, so that two GUIDs made in the same
    // clock tick still differ.
    if (state == 0) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        state = static_cast<u64>(ts.tv_sec) * 1000000007ull ^ static_cast<u64>(ts.tv_nsec) ^
                static_cast<u64>(::getpid()) << 32;
    }
    for (u32 i = 0; i < n; ++i) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods.
        out[i] = static_cast<u8>(state >> 56);
    }
}

// ole32

void CoInitialize() { shim_return(kSOk, 1); }
// As in the other shims here, the second number given to shim_return is the function's argument
// count, the same on each return path.
void OleInitialize() { shim_return(kSOk, 1); }
// Nothing is counted or torn down: class objects still registered stay in guest_classes until they
// are revoked.
void CoUninitialize() { shim_return(0, 0); }
void OleUninitialize() { shim_return(0, 0); }

void CoCreateGuid() {
    const GuestAddress pguid = shim_arg(1);
    if (!writable(pguid, sizeof(Guid))) return shim_return(kEInvalidArg, 1);
    u8 bytes[16];
    random_bytes(bytes, sizeof bytes);
    // The third GUID field is little-endian at bytes 6 and 7, so its top digit is in byte 7: 0xB7
    // becomes 0x47.
    bytes[7] = static_cast<u8>((bytes[7] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<u8>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    guest_copy_out(pguid, bytes, sizeof bytes);
    shim_return(kSOk, 1);
}

// The guest class path: the class object's IClassFactory, CreateInstance,
// then the factory's Release.
u32 create_through_guest_class(GuestAddress class_object, GuestAddress outer, GuestAddress riid,
                               GuestAddress ppv) {
    // The game's code can only follow guest addresses, so the interface id and the result slot are
    // placed in guest scratch memory for the call.
    const u32 mark = scratch_mark();
    const GuestAddress iid = scratch_copy(&kIidIClassFactory, sizeof(Guid));
    const GuestAddress slot = scratch_alloc(4);
    const u32 hr = com_call(class_object, kSlotQueryInterface, {iid, slot});
    // Read before the reset: a later scratch user may reuse the slot.
    const GuestAddress factory = guest_read32(slot);
    scratch_reset(mark);
    if (failed(hr)) return hr;
    // A QueryInterface that reports success but stores no pointer is answered as a missing
    // interface, so nothing is called through address 0.
    if (factory == 0) return kENoInterface;
    const u32 created = com_call(factory, kSlotCreateInstance, {outer, riid, ppv});
    // Gives back the reference QueryInterface added; the table's own reference to the class object
    // stays. CreateInstance's result is answered afterwards, failures included.
    com_call(factory, kSlotRelease, {});
    return created;
}

// Looks the class up first among the host's own classes, then among those the game registered, so
// a game's registration does not replace a host class. The third argument, the class context, is
// not read.
void CoCreateInstance() {
    const GuestAddress rclsid = shim_arg(1);
    const GuestAddress outer = shim_arg(2);
    const GuestAddress riid = shim_arg(4);
    const GuestAddress ppv = shim_arg(5);
    if (ppv) {
        if (!writable(ppv, 4)) return shim_return(kEPointer, 5);
        // Cleared before any lookup, so that a failure found later leaves the caller a null
        // pointer and not a stale one.
        guest_put<u32>(ppv, 0);
    }
    Guid iid;
    // A null riid is let through and reaches the host factory as nullptr; a non-null one that
    // cannot be read is refused.
    if (riid && !guid_read(riid, &iid)) return shim_return(kEInvalidArg, 5);

    char text[kGuidTextSize] = "(null)";
    if (rclsid) {
        Guid clsid;
        if (!guid_read(rclsid, &clsid)) return shim_return(kEInvalidArg, 5);
        if (ComClassFactory factory = com_find_class(clsid))
            return shim_return(factory(riid ? &iid : nullptr, ppv), 5);
        for (const GuestClass& c : guest_classes)
            if (c.object && guid_equal(c.clsid, clsid))
                return shim_return(create_through_guest_class(c.object, outer, riid, ppv), 5);
        guid_format(clsid, text);
    }
    // Also reached with a null rclsid, which is logged as "(null)" and answered as a class that is
    // not registered.
    hle_log("[ole32] CoCreateInstance(%s): no such class on this host", text);
    shim_return(kRegdbEClassNotReg, 5);
}

// Takes the first free entry; a class id already in the table simply gets a second one. Arguments
// 3 and 4, context and flags, are not read. All arguments are checked before the table changes.
void CoRegisterClassObject() {
    const GuestAddress rclsid = shim_arg(1);
    const GuestAddress object = shim_arg(2);
    const GuestAddress pcookie = shim_arg(5);
    Guid clsid;
    if (!guid_read(rclsid, &clsid) || object == 0 || (pcookie && !writable(pcookie, 4)))
        return shim_return(kEInvalidArg, 5);
    for (GuestClass& c : guest_classes) {
        if (c.object) continue;
        c = GuestClass{clsid, object, next_cookie++};
        // Copied out before the AddRef call, which runs the game's code and may change the entry
        // behind c.
        const u32 cookie = c.cookie;
        com_call(object, kSlotAddRef, {});
        if (pcookie) guest_put(pcookie, cookie);
        return shim_return(kSOk, 5);
    }
    hle_log("[ole32] CoRegisterClassObject: more than %d classes", kMaxGuestClasses);
    shim_return(kEOutOfMemory, 5);
}

void CoRevokeClassObject() {
    const u32 cookie = shim_arg(1);
    for (GuestClass& c : guest_classes) {
        // The object test matters for cookie 0: free entries hold cookie 0 and would match it
        // otherwise.
        if (!c.object || c.cookie != cookie) continue;
        // Freed first, so a Release that registers again finds the entry.
        const GuestAddress object = c.object;
        c = GuestClass{};
        com_call(object, kSlotRelease, {});
        return shim_return(kSOk, 1);
    }
    shim_return(kCoEObjNotReg, 1);
}

// Answers success without touching the object.
void CoDisconnectObject() { shim_return(kSOk, 2); }

void CoFileTimeNow() {
    const GuestAddress pfiletime = shim_arg(1);
    if (pfiletime) {
        if (!writable(pfiletime, 8)) return shim_return(kEInvalidArg, 1);
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        // Seconds become 10,000,000 steps each and nanoseconds are divided by 100: 1 s and 500 ns
        // after 1970 gives 10,000,005 plus the 1970 offset.
        const u64 filetime = static_cast<u64>(ts.tv_sec) * 10000000ull +
                             static_cast<u64>(ts.tv_nsec) / 100 + kFiletimeOf1970;
        guest_put(pfiletime, filetime);
    }
    shim_return(kSOk, 1);
}

// Parses the braced form with its dashes, eleven hex fields in all. A null or unreadable text
// leaves narrow empty and is answered like a malformed one. The output is written only once the
// whole pattern has matched.
void CLSIDFromString() {
    const GuestAddress text = shim_arg(1);
    const GuestAddress pclsid = shim_arg(2);
    std::string narrow;
    if (text)
        walk_wide(text, kClsidTextMax, [&](u16 u) { narrow.push_back(static_cast<char>(u)); });
    unsigned f[11];
    // Eleven fields can be read without the closing brace being there. %n is stored only after the
    // brace has matched, so an end still at -1 shows that it is absent.
    int end = -1;
    const int fields =
        std::sscanf(narrow.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%n", &f[0], &f[1],
                    &f[2], &f[3], &f[4], &f[5], &f[6], &f[7], &f[8], &f[9], &f[10], &end);
    if (fields != 11 || end < 0) return shim_return(kCoEClassString, 2);
    if (!writable(pclsid, sizeof(Guid))) return shim_return(kEInvalidArg, 2);
    Guid g{f[0], static_cast<u16>(f[1]), static_cast<u16>(f[2]), {}};
    // Fields 3 to 10 are the two bytes of the fourth group and the six of the last, in text order.
    for (int i = 0; i < 8; ++i) g.data4[i] = static_cast<u8>(f[3 + i]);
    guid_write(pclsid, g);
    shim_return(kSOk, 2);
}

// size counts characters, not bytes: 38 is refused with 0, while 39 succeeds and answers 39, the
// terminator included.
void StringFromGUID2() {
    const GuestAddress pguid = shim_arg(1);
    const GuestAddress buffer = shim_arg(2);
    const u32 size = shim_arg(3);
    Guid g;
    if (size < kGuidTextUnits || !guid_read(pguid, &g) || !writable(buffer, 2 * kGuidTextUnits))
        return shim_return(0, 3);
    write_guid_text(buffer, g);
    shim_return(kGuidTextUnits, 3);
}

void StringFromCLSID() {
    const GuestAddress pclsid = shim_arg(1);
    const GuestAddress ppsz = shim_arg(2);
    Guid g;
    if (!guid_read(pclsid, &g) || (ppsz && !writable(ppsz, 4))) return shim_return(kEInvalidArg, 2);
    // Allocated after the argument checks, so a refused call leaves no block behind. On success
    // the block is the caller's to free.
    void* block = guest_calloc(kStringFromClsidBlock);
    if (!block) return shim_return(kEOutOfMemory, 2);
    const GuestAddress text = to_guest(block);
    write_guid_text(text, g);
    if (ppsz) guest_put(ppsz, text);
    shim_return(kSOk, 2);
}

// Calls nothing on the object; only a null argument fails.
void OleRun() { shim_return(shim_arg(1) ? kSOk : kEFail, 1); }

// oleaut32

// A BSTR is the address after a u32 byte length; the units end with a
// terminator that the length does not count.
void SysAllocString() {
    const GuestAddress text = shim_arg(1);
    if (!writable(text, 2)) return shim_return(0, 1);
    // The first walk only counts, so that the block can be allocated at its full size and the text
    // copied in one go.
    const u32 units = walk_wide(text, 0x7FFFFFFF, [](u16) {});
    // Four bytes of length and two of terminator: "AB" needs 10 bytes. The sum is 64-bit so that
    // doubling a huge count cannot wrap.
    const u64 size = 2ull * units + 6;
    if (size >= 0xFFFEFFF0ull) return shim_return(0, 1);
    void* block = guest_calloc(static_cast<u32>(size));
    if (!block) return shim_return(0, 1);
    // With a block at 0x1000 the BSTR is 0x1004 and its length is at 0x1000. No terminator is
    // written; the copy relies on the block being zeroed.
    const GuestAddress bstr = to_guest(block) + 4;
    guest_put(bstr - 4, 2 * units);
    // walk_wide counted only units in committed memory.
    guest_copy_out(bstr, guest_span(text, 2 * units), 2 * units);
    shim_return(bstr, 1);
}

// Steps back over the length to the block's start. Null, like any value under 4, is skipped, which
// also keeps the subtraction from wrapping.
void SysFreeString() {
    const GuestAddress bstr = shim_arg(1);
    // The heap refuses (and logs) a block it did not hand out.
    if (bstr >= 4) guest_free(guest_ptr(bstr - 4));
    shim_return(0, 1);
}

// VariantClear is VariantInit: whatever the VARIANT held is not released.
void clear_variant() {
    const GuestAddress pvar = shim_arg(1);
    if (pvar) {
        if (!writable(pvar, kVariantSize)) return shim_return(kEInvalidArg, 1);
        // Type 0 is VT_EMPTY, so sixteen zero bytes make a valid empty VARIANT.
        const u8 zeros[kVariantSize] = {};
        guest_copy_out(pvar, zeros, kVariantSize);
    }
    shim_return(kSOk, 1);
}
void VariantInit() { clear_variant(); }
void VariantClear() { clear_variant(); }

void VariantChangeType() { shim_return(kENotImpl, 4); }

// Answers that there is no error object and clears the caller's pointer if it can be written.
void GetErrorInfo() {
    const GuestAddress pperrinfo = shim_arg(2);
    if (writable(pperrinfo, 4)) guest_put<u32>(pperrinfo, 0);
    shim_return(kSFalse, 2);
}

void SetErrorInfo() { shim_return(kENotImpl, 2); }
void CreateErrorInfo() { shim_return(kENotImpl, 1); }
void LoadTypeLib() { shim_return(kENotImpl, 2); }
void RegisterActiveObject() { shim_return(kENotImpl, 4); }
void RevokeActiveObject() { shim_return(kENotImpl, 2); }

}  // namespace

// Each oleaut32 function is entered twice, by name and as "oleaut32.dll#ordinal", the lower-case
// form pe_bind_imports builds for imports by number. A new function there needs both rows. The
// null pair ends the table.
const ShimTable ole32_table[] = {
    {"CoCreateGuid", CoCreateGuid},
    {"CoInitialize", CoInitialize},
    {"OleInitialize", OleInitialize},
    {"CoUninitialize", CoUninitialize},
    {"OleUninitialize", OleUninitialize},
    {"CoCreateInstance", CoCreateInstance},
    {"CoRegisterClassObject", CoRegisterClassObject},
    {"CoRevokeClassObject", CoRevokeClassObject},
    {"CoDisconnectObject", CoDisconnectObject},
    {"CoFileTimeNow", CoFileTimeNow},
    {"CLSIDFromString", CLSIDFromString},
    {"StringFromGUID2", StringFromGUID2},
    {"StringFromCLSID", StringFromCLSID},
    {"OleRun", OleRun},
    {"oleaut32.dll#2", SysAllocString},
    {"SysAllocString", SysAllocString},
    {"oleaut32.dll#6", SysFreeString},
    {"SysFreeString", SysFreeString},
    {"oleaut32.dll#8", VariantInit},
    {"VariantInit", VariantInit},
    {"oleaut32.dll#9", VariantClear},
    {"VariantClear", VariantClear},
    {"oleaut32.dll#12", VariantChangeType},
    {"VariantChangeType", VariantChangeType},
    {"oleaut32.dll#200", GetErrorInfo},
    {"GetErrorInfo", GetErrorInfo},
    {"oleaut32.dll#201", SetErrorInfo},
    {"SetErrorInfo", SetErrorInfo},
    {"oleaut32.dll#202", CreateErrorInfo},
    {"CreateErrorInfo", CreateErrorInfo},
    {"oleaut32.dll#161", LoadTypeLib},
    {"LoadTypeLib", LoadTypeLib},
    {"oleaut32.dll#33", RegisterActiveObject},
    {"RegisterActiveObject", RegisterActiveObject},
    {"oleaut32.dll#34", RevokeActiveObject},
    {"RevokeActiveObject", RevokeActiveObject},
    {nullptr, nullptr},
};
