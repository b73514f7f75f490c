#include "runtime/handles.h"

namespace {

struct HandleSlot {
    u32 kind;
    void* object;
};

HandleSlot slots[kHandleSlots];
HandleDestructor destructors[kHandleKinds];
u32 pins[kHandlePins];

// A slot number for a value that can name a slot, else 0 (slot 0 is never
// handed out, so 0 doubles as "no slot").
u32 slot_of(u32 handle) {
    if (handle % 4 != 0 || handle < kHandleFirst || handle > kHandleLast) return 0;
    return (handle - kHandleFirst) / 4;
}

bool pinned(u32 handle) {
    for (u32 pin : pins)
        if (pin == handle) return true;
    return false;
}

}  // namespace

u32 handle_alloc(u32 kind, void* object) {
    if (kind == kHandleFree) return 0;
    for (u32 s = 1; s < kHandleSlots; s++) {
        if (slots[s].kind != kHandleFree) continue;
        slots[s] = {kind, object};
        return kHandleFirst + 4 * s;
    }
    return 0;
}

void* handle_get(u32 handle, u32 kind) {
    u32 s = slot_of(handle);
    if (s == 0 || slots[s].kind == kHandleFree) return nullptr;
    if (kind != 0 && slots[s].kind != kind) return nullptr;
    return slots[s].object;
}

u32 handle_kind(u32 handle) { return slots[slot_of(handle)].kind; }

void handle_set_destructor(u32 kind, HandleDestructor destructor) {
    if (kind >= 1 && kind < kHandleKinds) destructors[kind] = destructor;
}

int handle_close(u32 handle) {
    u32 s = slot_of(handle);
    if (s == 0 || slots[s].kind == kHandleFree) return 0;
    if (pinned(handle)) return 1;
    HandleSlot closed = slots[s];
    // Cleared before the destructor, so a destructor that closes or opens
    // handles itself sees a consistent table.
    slots[s] = {kHandleFree, nullptr};
    if (closed.kind < kHandleKinds && destructors[closed.kind])
        destructors[closed.kind](closed.object);
    return 1;
}

void handle_pin(u32 handle) {
    for (u32& pin : pins) {
        if (pin == 0) {
            pin = handle;
            return;
        }
    }
}
