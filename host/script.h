// Scripted input for automated runs: one event per script option.
#pragma once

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
