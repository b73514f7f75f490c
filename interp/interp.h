// The interpreter's entry points: code ranges, the block translator, the
// handler selector and runs.
//
// The host registers the guest's code with code_range_add (which also makes
// call_guest and guest_function_at able to run guest addresses), adds its
// hooks (interp/hooks.h), and runs guest code through call_guest; a run ends
// when the guest transfers control to address 0.
#pragma once

#include "interp/record.h"
#include "runtime/shim.h"
#include "runtime/types.h"

// Guest address ranges that hold code, each with one map cell per byte: the
// index of the first record made for the instruction starting there, or 0.
struct CodeRange {
    u32 start;
    u32 length;
    u32* map;
};
constexpr u32 kMaxCodeRanges = 8;
extern CodeRange code_ranges[kMaxCodeRanges];
extern u32 code_range_count;

// Answers 0, or -1 when 8 ranges exist or the map cannot be had.
int code_range_add(u32 start, u32 length);
// The first range that holds address, or null.
CodeRange* code_range_of(u32 address);

// Decoded-code arenas: record index i lies in arena i >> 15 at i & 0x7FFF.
constexpr u32 kArenaRecords = 0x8000;
constexpr u32 kMaxArenas = 1024;
constexpr u32 kRecordLimit = kArenaRecords * kMaxArenas;
extern DecodedRecord* code_arenas[kMaxArenas];
extern u32 next_record;  // starts at 1: index 0 means "not translated"
inline DecodedRecord* record_at(u32 index) {
    return &code_arenas[index >> 15][index & (kArenaRecords - 1)];
}
// Hands out the record at next_record, zeroed (fatal when the arenas are full).
DecodedRecord* allocate_record(u32* index);

// Forgets every translation: maps zeroed, records handed out from 1 again,
// every thread's dispatch cache emptied before its next run. Hooks stay.
// Fatal while any run is active on any thread, since a live chain would go
// on into records that are being reused.
void interp_reset();
// Generation of the records; interp_reset moves it on.
extern u32 records_generation;

// The record to run for addr (translating on first use), or null when addr
// lies in no code range.
DecodedRecord* translate_block(u32 addr);
// A CHAIN record to what cell names when cell is given and not 0, else a JMP
// record to addr.
DecodedRecord* make_stub_record(u32 addr, const u32* cell);

// The switches "INTERP_GENERIC" and "INTERP_NOFUSE", read once.
bool interp_generic_mode();
bool interp_nofuse_mode();

// Chooses the handler of a decoded record; sets *wants_address_record to 1
// when the handler takes its operand address from the EA slot.
HandlerFn select_handler(const DecodedRecord* rec, int* wants_address_record);

// Runs guest code from addr on this thread until the guest transfers control
// to 0. The caller holds the big guest lock and has set guest_cpu, which
// holds the final registers afterwards.
void interp_enter(u32 addr);
// interp_entry_thunk when addr lies in a code range (remembering addr for
// this thread), else null. Installed as call_guest's entry provider.
HostFn interp_entry_for(u32 addr);
void interp_entry_thunk();
// Number of runs in progress on all threads.
extern u32 interp_active_runs;

// The chain exits, entered by tail calls from handlers (interp/handlers.h):
// - interp_dispatch: target in the EA slot; translated code runs, a thunk
//   runs its shim and execution goes on at the return address, 0 ends the
//   run, anything else is fatal.
// - interp_dispatch_jump: interp_dispatch for an indirect jump, to which
//   address 0 is a jump through a null pointer (fatal), not the end of the run.
// - interp_resolve_icall: the same for an indirect call (return address
//   already pushed), except that a target that is neither code nor an import
//   prints the "ICALL" line and returns 0 to the caller.
// - interp_link_branch: rec is a direct branch record being taken; links it.
// - interp_budget_expired: rec is a counted branch record that just spent
//   the last unit of budget; refills it, runs the yield hook, takes the branch.
