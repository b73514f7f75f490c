/*
 * Keeps the host's own record of the COM objects handed to the guest, and builds the shared
 * IUnknown methods on it, beside a class registry and calls into guest objects. com_object_new
 * pairs a block of guest memory with an entry in objects and writes an id naming that entry into
 * the block. Later lookups go through entry_of, which believes the id only if the entry agrees
 * with it. The count in the entry decides how long an object lives, and the copy in guest memory
 * is rewritten after each change. Freed entries come back through free_entries under a new
 * generation.
 */
#include "runtime/com.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/log.h"

namespace {

// A checked id is the entry's generation above its index. Generations run
// from 1, so no id is 0 and a freed entry's old ids stop matching.
constexpr u32 kIndexBits = 20;
constexpr u32 kIndexMask = (1u << kIndexBits) - 1;
constexpr u32 kMaxObjects = kIndexMask + 1;
// With 20 index bits, 12 are left for the generation, which therefore runs from 1 to 4095.
// Generation 3 at index 5 gives the id 0x00300005.
constexpr u32 kGenerationLimit = 1u << (32 - kIndexBits);

struct ObjectEntry {
    GuestAddress object;  // 0 while the entry is free
    u32 generation;
    u32 count;
    const ComObjectType* type;
    void* state;
};

// Entries are never erased, so an index keeps its meaning, but an ObjectEntry pointer holds only
// until the next push_back, which may move them all.
std::vector<ObjectEntry> objects;
std::vector<u32> free_entries;
u32 live_objects = 0;

struct MadeVtable {
    const ShimTable* table;
    GuestAddress vtable;
};
std::vector<MadeVtable> vtables;

struct HostClass {
    Guid clsid;
    ComClassFactory factory;
};
HostClass host_classes[kMaxHostClasses];
u32 host_class_count = 0;

// Unknown IIDs already logged, per object type.
struct LoggedIid {
    const ComObjectType* type;
    Guid iid;
};
std::vector<LoggedIid> logged_iids;

ObjectEntry* entry_of(GuestAddress object) {
    if (object == 0 || !guest_range_committed(object, kComObjectMinSize)) return nullptr;
    // If the id stays 0, the generation compared below is 0, which no entry has, so the lookup
    // fails.
    u32 id = 0;
    guest_get(object + kComIdOffset, &id);
    const u32 index = id & kIndexMask;
    if (index >= objects.size()) return nullptr;
    ObjectEntry& e = objects[index];
    // The address comparison refuses an id copied into another object. The generation comparison
    // refuses an id left from an earlier use of the same entry.
    if (e.object != object || e.generation != id >> kIndexBits || e.count == 0) return nullptr;
    return &e;
}

void mirror_count(const ObjectEntry& e) { guest_put(e.object + kComRefCountOffset, e.count); }

bool implements(const ComObjectType* type, const Guid& iid) {
    if (guid_equal(iid, kIidIUnknown)) return true;
    // Null slots are skipped rather than ending the search, so a type may leave gaps in its list.
    for (const Guid* own : type->interfaces)
        if (own && guid_equal(iid, *own)) return true;
    return false;
}

void log_unknown_iid_once(const ComObjectType* type, const Guid& iid) {
    for (const LoggedIid& l : logged_iids)
        if (l.type == type && guid_equal(l.iid, iid)) return;
    logged_iids.push_back({type, iid});
    char text[kGuidTextSize];
    guid_format(iid, text);
    hle_log("[ole32] %s::QueryInterface(%s): no such interface", type->name, text);
}

bool writable32(GuestAddress address) { return address != 0 && guest_range_writable(address, 4); }

}  // namespace

// Comparing raw bytes works because the fields fill all 16 bytes of a Guid, with no padding that
// could differ.
bool guid_equal(const Guid& a, const Guid& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool guid_read(GuestAddress address, Guid* out) {
    if (address == 0 || !guest_get(address, out)) {
        std::memset(out, 0, sizeof *out);
        return false;
    }
    return true;
}

bool guid_write(GuestAddress address, const Guid& guid) {
    return address != 0 && guest_put(address, guid);
}

void guid_format(const Guid& g, char out[kGuidTextSize]) {
    std::snprintf(out, kGuidTextSize, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1,
                  g.data2, g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4],
                  g.data4[5], g.data4[6], g.data4[7]);
}

GuestAddress com_make_vtable(const ShimTable* table) {
    for (const MadeVtable& m : vtables)
        if (m.table == table) return m.vtable;
    u32 count = 0;
    while (table[count].name) ++count;
    void* block = guest_calloc(count ? 4 * count : 4);
    if (!block) return 0;
    const GuestAddress vtable = to_guest(block);
    // Registration has to come before the loop below, which looks up by name the thunks it
    // creates.
    shim_register_table(table);
    for (u32 j = 0; j < count; ++j)
        guest_write32(vtable + 4 * j, shim_thunk_by_name(table[j].name));
    // Recorded only once the slots are filled. When the heap was full nothing is remembered, and a
    // later call with the same table tries again.
    vtables.push_back({table, vtable});
    return vtable;
}

GuestAddress com_make_object(GuestAddress vtable, u32 size) {
    void* block = guest_calloc(size < 8 ? 8 : size);
    if (!block) return 0;
    const GuestAddress object = to_guest(block);
    guest_write32(object + kComVtableOffset, vtable);
    guest_write32(object + kComRefCountOffset, 1);
    return object;
}

void com_free_object(GuestAddress object) {
    if (object) guest_free(guest_ptr(object));
}

GuestAddress com_object_new(GuestAddress vtable, const ComObjectType* type, void* state, u32 size) {
    u32 index;
    if (!free_entries.empty()) {
        // The entry is only looked at here. It leaves the free list after the guest block has been
        // allocated, so a full heap costs no entry.
        index = free_entries.back();
    } else if (objects.size() < kMaxObjects) {
        index = static_cast<u32>(objects.size());
    } else {
        return 0;
    }
    const GuestAddress object =
        com_make_object(vtable, size < kComObjectMinSize ? kComObjectMinSize : size);
    if (!object) return 0;
    if (index == objects.size()) {
        // A new entry starts at generation 1; a reused one keeps the generation that
        // com_object_release moved it to.
        objects.push_back(ObjectEntry{0, 1, 0, nullptr, nullptr});
    } else {
        free_entries.pop_back();
    }
    ObjectEntry& e = objects[index];
    e.object = object;
    e.count = 1;
    e.type = type;
    e.state = state;
    guest_write32(object + kComIdOffset, e.generation << kIndexBits | index);
    ++live_objects;
    return object;
}

void* com_object_state(GuestAddress object, const ComObjectType* type) {
    ObjectEntry* e = entry_of(object);
    if (!e || (type && e->type != type)) return nullptr;
    return e->state;
}

const ComObjectType* com_object_type(GuestAddress object) {
    ObjectEntry* e = entry_of(object);
    return e ? e->type : nullptr;
}

u32 com_object_ref_count(GuestAddress object) {
    ObjectEntry* e = entry_of(object);
    return e ? e->count : 0;
}

u32 com_object_add_ref(GuestAddress object) {
    ObjectEntry* e = entry_of(object);
    if (!e) return 0;
    // A count that would wrap to 0 stays put rather than free a live object.
    if (e->count != 0xFFFFFFFF) ++e->count;
    // Also done when the count stayed put, so whatever the guest wrote there is replaced by the
    // host's value.
    mirror_count(*e);
    return e->count;
}

u32 com_object_release(GuestAddress object) {
    ObjectEntry* e = entry_of(object);
    if (!e) return 0;
    --e->count;
    mirror_count(*e);
    if (e->count != 0) return e->count;

    // The id dies before anything else runs, so a Release from inside
    // final_release or a later one finds nothing.
    const ComObjectType* type = e->type;
    // Type and state are copied out because the entry is cleared below and, once on the free list,
    // can be taken by an object that final_release makes.
    void* state = e->state;
    const u32 index = static_cast<u32>(e - objects.data());
    e->object = 0;
    e->type = nullptr;
    e->state = nullptr;
    // 4095 is followed by 1, because generation 0 at index 0 would give the id 0.
    e->generation = e->generation + 1 < kGenerationLimit ? e->generation + 1 : 1;
    free_entries.push_back(index);
    --live_objects;
    if (type && type->final_release) type->final_release(object, state);
    com_free_object(object);
    return 0;
}

u32 com_object_live_count() { return live_objects; }

void com_query_interface() {
    const GuestAddress self = shim_arg(1);
    const GuestAddress riid = shim_arg(2);
    const GuestAddress ppv = shim_arg(3);
    if (!writable32(ppv)) return shim_return(kEPointer, 3);
    // Cleared before the object and the IID are checked, so each failure from here on leaves the
    // guest a null pointer.
    guest_put<u32>(ppv, 0);
    const ComObjectType* type = com_object_type(self);
    if (!type) return shim_return(kEPointer, 3);
    Guid iid;
    if (!guid_read(riid, &iid)) return shim_return(kEInvalidArg, 3);
    if (!implements(type, iid)) {
        log_unknown_iid_once(type, iid);
        return shim_return(kENoInterface, 3);
    }
    com_object_add_ref(self);
    guest_put(ppv, self);
    shim_return(kSOk, 3);
}

void com_add_ref() { shim_return(com_object_add_ref(shim_arg(1)), 1); }

void com_release() { shim_return(com_object_release(shim_arg(1)), 1); }

void com_register_class(const Guid& clsid, ComClassFactory factory) {
    if (host_class_count >= kMaxHostClasses) return;
    host_classes[host_class_count++] = HostClass{clsid, factory};
}

ComClassFactory com_find_class(const Guid& clsid) {
    for (u32 i = 0; i < host_class_count; ++i)
        if (guid_equal(host_classes[i].clsid, clsid)) return host_classes[i].factory;
    return nullptr;
}

u32 com_call(GuestAddress object, u32 slot, std::initializer_list<u32> args) {
    GuestAddress vtable = 0;
    if (object == 0 || !guest_get(object + kComVtableOffset, &vtable)) return kEPointer;
    // Computed in 64 bits so that a large slot cannot wrap round to a low address. With a method
    // table at 0xFFFFFFF0, slot 3 gives 0xFFFFFFFC, the last address with room for a word, and
    // slot 4 gives 0x100000000, which is refused.
    const u64 slot_address = u64{vtable} + 4ull * slot;
    u32 method = 0;
    if (vtable == 0 || slot_address > 0xFFFFFFFCull ||
        !guest_get(static_cast<u32>(slot_address), &method))
        return kEPointer;
    // call_guest pushes the words from last to first, so the object ends up nearest the return
    // address. With args {7, 8} the pushes are 8, 7, object and then the return address.
    std::vector<u32> words;
    words.reserve(args.size() + 1);
    words.push_back(object);
    words.insert(words.end(), args.begin(), args.end());
    return call_guest(method, static_cast<u32>(words.size()), words.data());
}
