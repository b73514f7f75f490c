// Host functions that take part in guest execution at fixed guest addresses.
//
// A NATIVE hook's function replaces the guest code at its address: it works
// on guest_cpu like a shim (pops the return address and its arguments, sets
// eax). A PATCH hook's function runs ahead of the guest instruction at its
// address and answers 0 to let it run, or the guest address to go on at.
// Hooks must be registered before their address first runs.
#pragma once

#include "runtime/types.h"

using NativeHookFn = void (*)();
using PatchHookFn = u32 (*)();

enum HookKind : u32 { HOOK_NATIVE = 0, HOOK_PATCH = 1 };

struct InterpHook {
    u32 addr;
    void* fn;
    u32 kind;
};

constexpr u32 kMaxHooks = 256;
extern InterpHook interp_hooks[kMaxHooks];
extern u32 interp_hook_count;

void interp_hook_add_patch(u32 addr, PatchHookFn fn);
void interp_hook_add_native(u32 addr, NativeHookFn fn);
// The first hook of that kind registered for addr, or null.
const InterpHook* interp_hook_find(u32 addr, HookKind kind);
