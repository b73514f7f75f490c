// Runs: their entry, the dispatcher and the other chain exits, and the
// per-thread dispatch cache and branch budget.
#include <cstdlib>

#include "interp/handlers.h"
#include "interp/interp.h"
#include "runtime/log.h"
#include "runtime/mach.h"
#include "runtime/shim.h"

u32 interp_active_runs = 0;

namespace {

void cache_clear(DispatchCache* cache) {
    // An empty entry holds an address that belongs to another entry, so no
    // probe can hit it: with 0xFFFFFFFF as the empty mark, a probe for
    // 0xFFFFFFFF would hit an empty entry and follow its garbage record.
    for (u32 i = 0; i < kDispatchEntries; ++i) cache->entries[i] = DispatchEntry{i ^ 1, nullptr};
    cache->generation = records_generation;
}

// This thread's cache, made at its first run and emptied when interp_reset
// has handed the records out again since its last run.
DispatchCache* thread_cache() {
    HostThreadState& thread = host_thread();
    auto* cache = static_cast<DispatchCache*>(thread.thread_dispatch_cache);
    if (!cache) {
        cache = static_cast<DispatchCache*>(std::malloc(sizeof(DispatchCache)));
        if (!cache) win32hle_fatal("interp32: no memory");
        cache_clear(cache);
        thread.thread_dispatch_cache = cache;
        thread.thread_budget = kBranchBudget;
    } else if (cache->generation != records_generation) {
        cache_clear(cache);
    }
    return cache;
}

void cache_put(DispatchCache* cache, u32 t, DecodedRecord* q) {
    cache->entries[dispatch_hash(t)] = DispatchEntry{t, q};
}

// Follows target t while it is not translated code, with the registers in
// guest_cpu: runs the shim of a thunk and goes on at the return address it
// leaves behind. Answers the record to continue at, or null when the guest
// has reached address 0 and the run ends. With icall, t is the target of an
// indirect call, and a target that is neither code nor an import behaves as
// a function that answers 0.
[[gnu::noinline]] DecodedRecord* run_outside_code(u32 t, bool icall, DispatchCache* cache) {
    for (;;) {
        // Address 0 ends the run, except as the target of an indirect call:
        // a null function pointer is called like any address that is
        // neither code nor an import.
        if (t == 0 && !icall) return nullptr;
        HostFn code = lifted_function_at(t);
        if (!code) code = shim_for_address(t);
        u32 return_address;
        if (code) {
            // The shim pops the return address itself.
            return_address = guest_read32(guest_cpu.esp);
            code();
        } else if (icall) {
            hle_log("ICALL: unresolved VA 0x%08X from 0x%08X", t, guest_cpu.last_call_site);
            guest_cpu.eax = 0;
            return_address = guest_read32(guest_cpu.esp);
            guest_cpu.esp += 4;
        } else {
            win32hle_fatal(
                "interp32: jump to 0x%08X, which is neither code nor an import (from 0x%08X)", t,
                guest_cpu.last_call_site);
        }
        // What follows is a return, not the indirect call itself.
        icall = false;
        t = return_address;
        if (DecodedRecord* q = translate_block(t)) {
            cache_put(cache, t, q);
            return q;
        }
    }
}

}  // namespace

void interp_dispatch(HANDLER_PARAMS) {
    if (DecodedRecord* q = translate_block(cpu->ea)) {
        cache_put(cpu->run.cache, cpu->ea, q);
        TAIL_TO(q);
    }
    DecodedRecord* q = run_outside_code(cpu->ea, false, cpu->run.cache);
    if (!q) return;
    TAIL_TO(q);
}

void interp_dispatch_jump(HANDLER_PARAMS) {
    // Only a return reaches address 0 to end the run; a jump there went
    // through a null pointer.
    if (cpu->ea == 0)
        win32hle_fatal(
            "interp32: jump to 0x%08X, which is neither code nor an import (from 0x%08X)", cpu->ea,
            guest_cpu.last_call_site);
    TAIL_CALL(interp_dispatch);
}

void interp_resolve_icall(HANDLER_PARAMS) {
    if (DecodedRecord* q = translate_block(cpu->ea)) {
        cache_put(cpu->run.cache, cpu->ea, q);
        TAIL_TO(q);
    }
    DecodedRecord* q = run_outside_code(cpu->ea, true, cpu->run.cache);
    if (!q) return;
    TAIL_TO(q);
}

void interp_link_branch(HANDLER_PARAMS) {
    if (DecodedRecord* q = translate_block(rec->imm)) {
        rec->link = q;
        TAIL_TO(q);
    }
    // An import or address 0: never linked, always through the dispatcher.
    cpu->ea = rec->imm;
    TAIL_CALL(interp_dispatch);
}

void interp_budget_expired(HANDLER_PARAMS) {
    cpu->run.budget = kBranchBudget;
    if (yield_hook) {
        yield_hook();
    }
    TAIL_CALL(interp_link_branch);
}

void interp_enter(u32 addr) {
    DispatchCache* cache = thread_cache();
    HostThreadState& thread = host_thread();
    GuestCpuState* cpu = &guest_cpu;
    // A run nested in a shim gives the enclosing run its own block, EA slot
    // and PF part back.
    const RunBlock outer_run = cpu->run;
    const u32 outer_ea = cpu->ea;
    const u8 outer_pf = cpu->pf;
    // A budget of 0 or less would not reach 0 again for 2^32 branches.
    const i32 budget = thread.thread_budget > 0 ? thread.thread_budget : kBranchBudget;
    cpu->run = RunBlock{cache, budget, 1, 0};
    cpu->ea = addr;
    cpu->pf = kStartPf;
    ++interp_active_runs;
    {
        u8* guest_base = cpu->guest_base;
        DecodedRecord* rec = nullptr;
        u32 res = kStartRes, cf = kStartCf, of = kStartOf;
        interp_run_chain(interp_dispatch, HANDLER_ARGS);
    }
    --interp_active_runs;
    thread.thread_budget = cpu->run.budget;
    cpu->run = outer_run;
    cpu->ea = outer_ea;
    cpu->pf = outer_pf;
}

void interp_chain_start(HandlerFn fn, HANDLER_PARAMS) {
    PINNED_RELOAD(cpu);
    fn(HANDLER_ARGS);
}

void interp_reload_then(HANDLER_PARAMS) {
    PINNED_RELOAD(cpu);
    INTERP_MUSTTAIL return rec->handler(HANDLER_ARGS);
}

void interp_reload_then_call(HandlerFn fn, HANDLER_PARAMS) {
    PINNED_RELOAD(cpu);
    fn(HANDLER_ARGS);
}

HostFn interp_entry_for(u32 addr) {
    const CodeRange* range = code_range_of(addr);
    if (!range || !range->map) return nullptr;
    host_thread().thread_entry_address = addr;
    return interp_entry_thunk;
}

void interp_entry_thunk() { interp_enter(host_thread().thread_entry_address); }
