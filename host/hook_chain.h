// PATCH hooks of two adaptations at one guest address. The interpreter runs
// the first hook registered for an address; a second one is chained behind
// it here, so that both run: the first, and the second unless the first
// sends the guest elsewhere.
#pragma once

#include "interp/hooks.h"
#include "runtime/types.h"

constexpr u32 kChainedHooksMax = 8;

// interp_hook_add_patch, or the chain when the address has a PATCH hook.
// False when the chain is full (the hook is then not added).
bool add_patch_hook_chained(u32 address, PatchHookFn fn);
