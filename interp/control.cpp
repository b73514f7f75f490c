// Control records (NOP, CHAIN, NATIVE, PATCH) and the specialised handlers
// of every transfer of control: direct JMP and CALL, RET, the conditional
// jumps counted and uncounted, and the indirect jumps and calls.
#include "interp/handlers.h"
#include "interp/hooks.h"

namespace {

// The transfers write registers and the EA slot only through reg_set and
// ea_set, so their tails skip the reload (interp/record.h); the control
// records, which run host code, do not.

template <u32 CC, bool Counted>
void jcc(HANDLER_PARAMS) {
    constexpr bool kKeepsPinned = true;
    if (!condition_holds(CC, res, cf, of, cpu->pf)) TAIL_NEXT();
    if constexpr (Counted)
        TAKE_BRANCH_COUNTED(rec);
    else
        TAKE_BRANCH_UNCOUNTED(rec);
}

template <u32 R>
void indirect_jmp_r(HANDLER_PARAMS) {
    constexpr bool kKeepsPinned = true;
    PROBE_CACHE_OR(REG_VALUE(R), interp_dispatch_jump);
}

template <u32 R>
void indirect_call_r(HANDLER_PARAMS) {
    constexpr bool kKeepsPinned = true;
    // CALL ESP goes to the ESP before the push.
    const u32 target = REG_VALUE(R);
    INDIRECT_CALL_FROM_HERE();
    PROBE_CACHE_OR(target, interp_resolve_icall);
}

template <u32 B>
void indirect_jmp_m(HANDLER_PARAMS) {
    constexpr bool kKeepsPinned = true;
    PROBE_CACHE_OR(handler_read<32>(guest_base, REG_VALUE(B) + static_cast<u32>(rec->disp)),
                   interp_dispatch_jump);
}

template <u32 B>
void indirect_call_m(HANDLER_PARAMS) {
    constexpr bool kKeepsPinned = true;
    // Read before the push, so [ESP + d] uses the old ESP.
    const u32 target = handler_read<32>(guest_base, REG_VALUE(B) + static_cast<u32>(rec->disp));
    INDIRECT_CALL_FROM_HERE();
    PROBE_CACHE_OR(target, interp_resolve_icall);
}

}  // namespace

void generic_NOP(HANDLER_PARAMS) {
    constexpr bool kKeepsPinned = true;
    TAIL_NEXT();
}

void generic_CHAIN(HANDLER_PARAMS) {
    constexpr bool kKeepsPinned = true;
    TAIL_TO(static_cast<DecodedRecord*>(rec->link));
}

void generic_NATIVE(HANDLER_PARAMS) {
    const u32 return_address = handler_read<32>(guest_base, cpu->esp);
    cpu->last_call_site = rec->eip;
    reinterpret_cast<NativeHookFn>(rec->link)();
    cpu->ea = return_address;
    TAIL_CALL(interp_dispatch);
}

void generic_PATCH(HANDLER_PARAMS) {
    const u32 go_on_at = reinterpret_cast<PatchHookFn>(rec->link)();
    if (go_on_at == 0) TAIL_NEXT();
    cpu->ea = go_on_at;
    TAIL_CALL(interp_dispatch);
}

void special_JMP_counted(HANDLER_PARAMS) {
    constexpr bool kKeepsPinned = true;
    TAKE_BRANCH_COUNTED(rec);
}

void special_JMP_uncounted(HANDLER_PARAMS) {
    constexpr bool kKeepsPinned = true;
    TAKE_BRANCH_UNCOUNTED(rec);
}

void special_CALL(HANDLER_PARAMS) {
    constexpr bool kKeepsPinned = true;
    PUSH_RETURN_ADDRESS();
    cpu->last_call_site = rec->imm;
    // A direct call never spends budget, whichever way it goes.
    TAKE_BRANCH_UNCOUNTED(rec);
}

void special_RET(HANDLER_PARAMS) {
    constexpr bool kKeepsPinned = true;
    const u32 esp = reg_value<REG_ESP>(cpu);
    const u32 target = handler_read<32>(guest_base, esp);
    reg_set<REG_ESP>(cpu, esp + 4 + rec->imm);
    PROBE_CACHE_OR(target, interp_dispatch);
}

void indirect_JMP_M_EA(HANDLER_PARAMS) {
    constexpr bool kKeepsPinned = true;
    PROBE_CACHE_OR(handler_read<32>(guest_base, ea_value(cpu)), interp_dispatch_jump);
}

void indirect_CALL_M_EA(HANDLER_PARAMS) {
    constexpr bool kKeepsPinned = true;
    const u32 target = handler_read<32>(guest_base, ea_value(cpu));
    INDIRECT_CALL_FROM_HERE();
    PROBE_CACHE_OR(target, interp_resolve_icall);
}

const HandlerFn jcc_handlers[32] = {
    jcc<0, true>,   jcc<1, true>,   jcc<2, true>,   jcc<3, true>,   jcc<4, true>,   jcc<5, true>,
    jcc<6, true>,   jcc<7, true>,   jcc<8, true>,   jcc<9, true>,   jcc<10, true>,  jcc<11, true>,
    jcc<12, true>,  jcc<13, true>,  jcc<14, true>,  jcc<15, true>,  jcc<0, false>,  jcc<1, false>,
    jcc<2, false>,  jcc<3, false>,  jcc<4, false>,  jcc<5, false>,  jcc<6, false>,  jcc<7, false>,
    jcc<8, false>,  jcc<9, false>,  jcc<10, false>, jcc<11, false>, jcc<12, false>, jcc<13, false>,
    jcc<14, false>, jcc<15, false>,
};

const HandlerFn indirect_handlers[36] = {
    indirect_jmp_r<0>,  indirect_jmp_r<1>,
    indirect_jmp_r<2>,  indirect_jmp_r<3>,
    indirect_jmp_r<4>,  indirect_jmp_r<5>,
    indirect_jmp_r<6>,  indirect_jmp_r<7>,
    indirect_call_r<0>, indirect_call_r<1>,
    indirect_call_r<2>, indirect_call_r<3>,
    indirect_call_r<4>, indirect_call_r<5>,
    indirect_call_r<6>, indirect_call_r<7>,
    indirect_jmp_m<0>,  indirect_jmp_m<1>,
    indirect_jmp_m<2>,  indirect_jmp_m<3>,
    indirect_jmp_m<4>,  indirect_jmp_m<5>,
    indirect_jmp_m<6>,  indirect_jmp_m<7>,
    indirect_jmp_m<8>,  nullptr,
    indirect_call_m<0>, indirect_call_m<1>,
    indirect_call_m<2>, indirect_call_m<3>,
    indirect_call_m<4>, indirect_call_m<5>,
    indirect_call_m<6>, indirect_call_m<7>,
    indirect_call_m<8>, nullptr,
};
