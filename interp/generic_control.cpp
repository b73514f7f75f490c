// Generic control transfers: every register and operand form from the
// record's fields alone. Unlike the specialised branches, whether a taken
// branch is counted is decided when it runs: it is when its target lies at
// or below the branch's own address.
#include "interp/handlers.h"

// Value of a base or index number: EAX..EDI, 0 for none, the FS base.
#define NUMBER_VALUE(n) (cpu->register_words[n])
// The 32-bit register of a register code.
#define CODE_VALUE(code) NUMBER_VALUE((code) >> 2)
#define OPERAND_ADDRESS()                                                       \
    (NUMBER_VALUE(rec->base) + (NUMBER_VALUE(rec->index) << rec->index_shift) + \
     static_cast<u32>(rec->disp))

#define TAKE_BRANCH()                                       \
    do {                                                    \
        if (rec->imm <= rec->eip) TAKE_BRANCH_COUNTED(rec); \
        TAKE_BRANCH_UNCOUNTED(rec);                         \
    } while (0)

#define GENERIC_JCC(name, cc)                                        \
    void generic_##name(HANDLER_PARAMS) {                            \
        if (!condition_holds(cc, res, cf, of, cpu->pf)) TAIL_NEXT(); \
        TAKE_BRANCH();                                               \
    }
GENERIC_JCC(JO, 0)
GENERIC_JCC(JNO, 1)
GENERIC_JCC(JB, 2)
GENERIC_JCC(JAE, 3)
GENERIC_JCC(JE, 4)
GENERIC_JCC(JNE, 5)
GENERIC_JCC(JBE, 6)
GENERIC_JCC(JA, 7)
GENERIC_JCC(JS, 8)
GENERIC_JCC(JNS, 9)
GENERIC_JCC(JP, 10)
GENERIC_JCC(JNP, 11)
GENERIC_JCC(JL, 12)
GENERIC_JCC(JGE, 13)
GENERIC_JCC(JLE, 14)
GENERIC_JCC(JG, 15)

void generic_JMP(HANDLER_PARAMS) { TAKE_BRANCH(); }

void generic_JMP_R(HANDLER_PARAMS) { PROBE_CACHE_OR(CODE_VALUE(rec->dst), interp_dispatch_jump); }

void generic_JMP_M(HANDLER_PARAMS) {
    PROBE_CACHE_OR(handler_read<32>(guest_base, OPERAND_ADDRESS()), interp_dispatch_jump);
}

void generic_CALL(HANDLER_PARAMS) {
    PUSH_RETURN_ADDRESS();
    cpu->last_call_site = rec->imm;
    // Counted like any backward branch, unlike special_CALL.
    TAKE_BRANCH();
}

void generic_CALL_R(HANDLER_PARAMS) {
    const u32 target = CODE_VALUE(rec->dst);
    INDIRECT_CALL_FROM_HERE();
    PROBE_CACHE_OR(target, interp_resolve_icall);
}

void generic_CALL_M(HANDLER_PARAMS) {
    const u32 target = handler_read<32>(guest_base, OPERAND_ADDRESS());
    INDIRECT_CALL_FROM_HERE();
    PROBE_CACHE_OR(target, interp_resolve_icall);
}

void generic_RET(HANDLER_PARAMS) {
    const u32 target = handler_read<32>(guest_base, cpu->esp);
    cpu->esp += 4 + rec->imm;
    PROBE_CACHE_OR(target, interp_dispatch);
}

// The LOOP group and JECXZ/JCXZ change no flag part; ECX is written back
// whether or not the branch is taken.
void generic_LOOP(HANDLER_PARAMS) {
    cpu->ecx -= 1;
    if (cpu->ecx == 0) TAIL_NEXT();
    TAKE_BRANCH();
}

void generic_LOOPE(HANDLER_PARAMS) {
    cpu->ecx -= 1;
    if (cpu->ecx == 0 || res != 0) TAIL_NEXT();
    TAKE_BRANCH();
}

void generic_LOOPNE(HANDLER_PARAMS) {
    cpu->ecx -= 1;
    if (cpu->ecx == 0 || res == 0) TAIL_NEXT();
    TAKE_BRANCH();
}

void generic_JECXZ(HANDLER_PARAMS) {
    if (cpu->ecx != 0) TAIL_NEXT();
    TAKE_BRANCH();
}

void generic_JCXZ(HANDLER_PARAMS) {
    if ((cpu->ecx & 0xFFFF) != 0) TAIL_NEXT();
    TAKE_BRANCH();
}

void generic_LEAVE(HANDLER_PARAMS) {
    const u32 saved_ebp = handler_read<32>(guest_base, cpu->ebp);
    cpu->esp = cpu->ebp + 4;
    cpu->ebp = saved_ebp;
    TAIL_NEXT();
}

// Only nesting level 0 gets here; the decoder makes other levels UD.
void generic_ENTER(HANDLER_PARAMS) {
    cpu->esp -= 4;
    handler_write<32>(guest_base, cpu->esp, cpu->ebp);
    cpu->ebp = cpu->esp;
    cpu->esp -= rec->imm;
    TAIL_NEXT();
}
