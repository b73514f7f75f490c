// NATIVE and PATCH hooks, kept in registration order.
#include "interp/hooks.h"

#include "interp/interp.h"
#include "runtime/log.h"

InterpHook interp_hooks[kMaxHooks];
u32 interp_hook_count = 0;

namespace {

void add_hook(u32 addr, void* fn, HookKind kind) {
    if (interp_hook_count >= kMaxHooks) win32hle_fatal("interp32: too many hooks");
    // A translated address keeps its records for good, so the hook would
    // never run there.
    if (const CodeRange* range = code_range_of(addr); range && range->map[addr - range->start] != 0)
        win32hle_fatal("interp32: hook at 0x%08X registered after it ran", addr);
    interp_hooks[interp_hook_count++] = InterpHook{addr, fn, kind};
}

}  // namespace

void interp_hook_add_patch(u32 addr, PatchHookFn fn) {
    add_hook(addr, reinterpret_cast<void*>(fn), HOOK_PATCH);
}

void interp_hook_add_native(u32 addr, NativeHookFn fn) {
    add_hook(addr, reinterpret_cast<void*>(fn), HOOK_NATIVE);
}

const InterpHook* interp_hook_find(u32 addr, HookKind kind) {
    for (u32 i = 0; i < interp_hook_count; ++i)
        if (interp_hooks[i].addr == addr && interp_hooks[i].kind == kind) return &interp_hooks[i];
    return nullptr;
}
