// Scripted input for automated runs: one event per script option.
#pragma once

#include <string>

#include "runtime/types.h"

struct ScriptEvent {
    char letter;
    i32 first;
    i32 second;
    double time;  // seconds after the host started
};

constexpr u32 kMaxScriptEvents = 256;

extern ScriptEvent script_events[kMaxScriptEvents];
extern u32 script_event_count;

// Answers 2 when argv[index] is a script option whose value follows and
// scans and there is room for one more event (the event is kept), else 0.
int parse_script_option(int argc, char** argv, int index);
// The form of the value when name is a script option ("vk@s"), else null.
const char* script_option_form(const char* name);

constexpr u32 kStartFolderMax = 1023;
constexpr u32 kSnapshotBase = 0x4F0000;
constexpr u32 kSnapshotSize = 0x100000;

// Taken by a static initialiser when the process starts: the script clock's
// zero and the working folder, where snapshots go.
extern u32 start_ms;
extern char start_folder[kStartFolderMax + 1];

// Sorts the events and starts the detached script thread when there are any.
// Called on the game's thread, whose guest stack the "--stack" event walks.
void start_script();

// One event, replayed as the script thread does it; the caller does not hold
// the big guest lock.
void replay_script_event(const ScriptEvent& event);
// Runs every event in order, waiting for each one's time; the thread's body.
void run_script();

// The stack walk's line for a stack pointer: words upward from it that lie in
// the game's code, up to where committed memory ends.
std::string stack_line(u32 stack_pointer);
// Writes the snapshot file of number n; false when it was not written.
bool write_snapshot(int n);

// Test seams: the millisecond clock and the sleep (null restores both), and
// the thread whose stack "--stack" walks (null: the one that started the script).
void script_set_clock(u32 (*ms_clock)(), void (*sleep_ms)(u32 ms));
void script_set_game_thread(const struct HostThreadState* state);
