// The whole state a handler chain carries, as tests set and see it: the
// eight registers, the four flag parts, the EA slot and the run block.
//
//   enter_chain(&records[0], base, {.reg = {...}, .res = 1, .pf = 1});
//   ... a capture handler behind the records: seen = CHAIN_STATE();
#pragma once

#include "interp/record.h"
#include "runtime/cpu_state.h"

struct ChainState {
    u32 reg[8] = {};
    u32 res = kStartRes, cf = kStartCf, of = kStartOf, pf = kStartPf;
    u32 ea = 0;
    RunBlock run = {nullptr, 0, 1, 0};
};

// Puts s into guest_cpu and runs the chain from record r until a handler
// returns.
inline void enter_chain(DecodedRecord* r, u8* guest_base, const ChainState& s) {
    GuestCpuState* cpu = &guest_cpu;
    for (int i = 0; i < 8; ++i) cpu->register_words[i] = s.reg[i];
    cpu->ea = s.ea;
    cpu->pf = static_cast<u8>(s.pf);
    cpu->run = s.run;
    DecodedRecord* rec = r;
    u32 res = s.res, cf = s.cf, of = s.of;
    interp_run_chain(r->handler, HANDLER_ARGS);
}

inline ChainState chain_state(const GuestCpuState* cpu, u32 res, u32 cf, u32 of) {
    ChainState s;
    for (int i = 0; i < 8; ++i) s.reg[i] = cpu->register_words[i];
    s.res = res;
    s.cf = cf;
    s.of = of;
    s.pf = cpu->pf;
    s.ea = cpu->ea;
    s.run = cpu->run;
    return s;
}
// Inside a handler: the state it would go on with.
#define CHAIN_STATE() chain_state(cpu, res, cf, of)
