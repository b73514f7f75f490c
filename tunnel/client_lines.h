// The game host's lines about its tunnel, for the player's log: where they
// go, and the minute's budget that floods of events are told within.
#pragma once

#include <cstdarg>

#include "common/int_types.h"

namespace tunnel_client {

// Where the host's lines go (one line, without its newline), and whether
// its trace is on; both set once at the start.
struct Output {
    void (*line)(const char* text) = nullptr;
    bool (*trace_on)() = nullptr;
};

// A line outside any budget.
void tell(const Output& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void tell_v(const Output& out, const char* format, va_list args);

// The tunnel's event lines, at most kLinesPerMinute a minute; the next
// minute's first line tells how many were left out.
class LineBudget {
public:
    static constexpr u32 kLinesPerMinute = 8;
    static constexpr u64 kMinuteMs = 60000;

    // The line, unless the minute's lines are spent: false when left out.
    bool say(const Output& out, u64 now, const char* format, va_list args);

private:
    u64 since_ = 0;
    u32 lines_ = 0;
    u64 left_out_ = 0;
};

}  // namespace tunnel_client
