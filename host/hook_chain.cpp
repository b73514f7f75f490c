#include "host/hook_chain.h"

#include <utility>

namespace {

struct Chain {
    PatchHookFn first;
    PatchHookFn second;
};
Chain chains[kChainedHooksMax];
u32 chain_count = 0;

// A hook takes no arguments: one function per chain slot.
template <u32 N>
u32 run_chain() {
    const u32 to = chains[N].first();
    return to != 0 ? to : chains[N].second();
}

template <u32... N>
constexpr PatchHookFn chain_runner(u32 k, std::integer_sequence<u32, N...>) {
    constexpr PatchHookFn runners[] = {run_chain<N>...};
    return runners[k];
}

}  // namespace

bool add_patch_hook_chained(u32 address, PatchHookFn fn) {
    InterpHook* hook = nullptr;
    for (u32 i = 0; i < interp_hook_count; ++i) {
        if (interp_hooks[i].addr == address && interp_hooks[i].kind == HOOK_PATCH) {
            hook = &interp_hooks[i];
            break;
        }
    }
    if (!hook) {
        interp_hook_add_patch(address, fn);
        return true;
    }
    if (chain_count == kChainedHooksMax) return false;
    const u32 k = chain_count++;
    chains[k] = {reinterpret_cast<PatchHookFn>(hook->fn), fn};
    hook->fn = reinterpret_cast<void*>(
        chain_runner(k, std::make_integer_sequence<u32, kChainedHooksMax>{}));
    return true;
}
