// COM support: guest COM objects served by shims, the shared IUnknown
// methods, the host class registry and calls into guest COM objects.
//
// A GuestComObject lives in guest memory:
//   +0  GuestAddress of its method table (one thunk address per slot)
//   +4  reference count (a copy for the guest to see; the count that
//       decides is kept on the host)
//   +8  the checked id of its host-side entry (objects of com_object_new)
//   +12 on: the owner's own guest-visible fields, if any
// The guest can write all of it, so nothing there is trusted: every method
// finds its host state through com_object_state, which checks the id, the
// entry's generation and the object's address.
//
// Typical use, once per interface and per object:
//
//   static GuestAddress stream_vtable;            // kept for the process
//   if (!stream_vtable) stream_vtable = com_make_vtable(istream_methods);
//   GuestAddress obj = com_object_new(stream_vtable, &kStreamType, state);
//   ...
//   void shim_IStream_Read() {
//       Stream* s = static_cast<Stream*>(com_object_state(shim_arg(1), &kStreamType));
//       if (!s) return shim_return(kEPointer, 4);
//
// Everything here runs under the big guest lock.
#pragma once

#include <initializer_list>

#include "runtime/shim.h"
#include "runtime/types.h"

// A GUID in its published 16-byte layout.
struct Guid {
    u32 data1;
    u16 data2;
    u16 data3;
    u8 data4[8];
};
static_assert(sizeof(Guid) == 16);

constexpr Guid kIidIUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr Guid kIidIClassFactory = {
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

bool guid_equal(const Guid& a, const Guid& b);
// Copies the GUID at address; false (and *out zeroed) when address is 0 or
// the 16 bytes are not committed guest memory.
bool guid_read(GuestAddress address, Guid* out);
// False, writing nothing, for memory the guest cannot reach.
bool guid_write(GuestAddress address, const Guid& guid);
// "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}": 38 characters.
constexpr u32 kGuidTextSize = 39;
void guid_format(const Guid& guid, char out[kGuidTextSize]);

// HRESULTs shared by the COM shims.
constexpr u32 kSOk = 0;
constexpr u32 kSFalse = 1;
constexpr u32 kENotImpl = 0x80004001;
constexpr u32 kENoInterface = 0x80004002;
constexpr u32 kEPointer = 0x80004003;
constexpr u32 kEFail = 0x80004005;
constexpr u32 kEOutOfMemory = 0x8007000E;
constexpr u32 kEInvalidArg = 0x80070057;
constexpr u32 kRegdbEClassNotReg = 0x80040154;
constexpr u32 kCoEObjNotReg = 0x80040011;
constexpr u32 kCoEClassString = 0x800401F3;

// GuestComObject offsets.
constexpr u32 kComVtableOffset = 0;
constexpr u32 kComRefCountOffset = 4;
constexpr u32 kComIdOffset = 8;
constexpr u32 kComObjectMinSize = 12;  // what com_object_new makes at least

// Method tables. The entries of an interface's table are named
// "Interface::Method" in slot order. The table is registered (each entry
// gets a thunk) and slot j holds shim_thunk_by_name of entry j's name, the
// first registered entry of that name. A second call with the same table
// answers the same method table. 0 when the guest heap is full.
GuestAddress com_make_vtable(const ShimTable* table);

// A bare GuestComObject of max(size, 8) zeroed bytes from the guest heap:
// vtable at 0, count 1 at 4, nothing on the host. For objects that serve
// their own IUnknown; the shared shims below do not serve them. 0 when the
// heap is full.
GuestAddress com_make_object(GuestAddress vtable, u32 size);
void com_free_object(GuestAddress object);

// What kind of object a host-side entry belongs to.
struct ComObjectType {
    const char* name;  // in log lines, e.g. "IStream"
    // The interfaces QueryInterface answers besides IUnknown; unused slots
    // stay null.
    const Guid* interfaces[4];
    // Called once when the count reaches 0, after the id has died and
    // before the object's memory goes back to the heap; may be null.
    void (*final_release)(GuestAddress object, void* state);
};

// Makes an object of max(size, 12) zeroed bytes with a host-side entry of
// that type holding state (the owner keeps ownership of what state points
// to, typically until final_release). Count 1. 0 when the heap or the host
// table is full.
GuestAddress com_object_new(GuestAddress vtable, const ComObjectType* type, void* state,
                            u32 size = kComObjectMinSize);
// The state of a live object of ours, or null when object is not one: 0, not
// committed, a forged or stale id, an id copied from another object, or of
// another type. A null type accepts any type.
void* com_object_state(GuestAddress object, const ComObjectType* type);
// The type of a live object of ours, or null.
const ComObjectType* com_object_type(GuestAddress object);
// The host's count of a live object of ours, 0 for anything else.
u32 com_object_ref_count(GuestAddress object);
// Raise and lower the count; both answer the new count and do nothing (0)
// for what is not a live object of ours, so a Release after the last one is
// harmless. At 0 the entry dies, final_release runs and the object is freed.
u32 com_object_add_ref(GuestAddress object);
u32 com_object_release(GuestAddress object);
// Number of live objects of ours (for tests and leak checks).
u32 com_object_live_count();

// The shared IUnknown shims (stdcall) for objects of com_object_new:
// QueryInterface (this, riid, ppv) answers S_OK with *ppv = this and a
// raised count for IUnknown and the type's interfaces, else E_NOINTERFACE
// with *ppv = 0 (an IID unknown to the object is logged once); a null ppv,
// or a this that is not ours, answers E_POINTER. AddRef and Release answer
// the new count (0 for a this that is not ours).
void com_query_interface();
void com_add_ref();
void com_release();

// Host classes: at most 16, further registrations dropped silently. The
// factory gets a host copy of the requested IID (null when the guest passed
// none) and the guest address of the out pointer (0 for none; when not 0 it
// is committed and already holds 0), and answers the HRESULT.
using ComClassFactory = u32 (*)(const Guid* iid, GuestAddress ppv);
constexpr u32 kMaxHostClasses = 16;
void com_register_class(const Guid& clsid, ComClassFactory factory);
// The factory of the first registration of clsid, or null.
ComClassFactory com_find_class(const Guid& clsid);

// Calls method slot of a guest COM object (the guest's own or ours) through
// call_guest, with the object as the first argument followed by args;
// answers eax. E_POINTER without a call when object or its method table
// cannot be read.
u32 com_call(GuestAddress object, u32 slot, std::initializer_list<u32> args);
