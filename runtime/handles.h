// The typed handle table of kernel objects (files, searches, events, ...).
#pragma once

#include "runtime/types.h"

enum HandleKind : u32 {
    kHandleFree = 0,
    kHandleFile = 1,
    kHandleFind = 2,
    kHandleEvent = 3,
    kHandleMutex = 4,
    kHandleThread = 5,
    kHandleSemaphore = 6,
    kHandleRegKey = 7,
    kHandleMapping = 10,
    kHandleMmio = 11,
};

constexpr u32 kHandleSlots = 4096;
constexpr u32 kHandleFirst = 0x100;
constexpr u32 kHandleLast = 0x40FF;
constexpr u32 kHandleKinds = 32;
constexpr u32 kHandlePins = 16;

using HandleDestructor = void (*)(void* object);

// 0x100 + 4 x slot for the lowest free slot, or 0 when the table is full.
u32 handle_alloc(u32 kind, void* object);
// The object when the handle is open and of the kind (0 = any kind).
void* handle_get(u32 handle, u32 kind);
u32 handle_kind(u32 handle);
void handle_set_destructor(u32 kind, HandleDestructor destructor);
// 1 when the handle was open (its destructor has run), else 0.
int handle_close(u32 handle);
void handle_pin(u32 handle);
