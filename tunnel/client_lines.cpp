/*
 * Formats lines and hands them to the output's callback, if there is one; a budget drops those
 * beyond its limit and counts them.
 */
#include "tunnel/client_lines.h"

#include <cstdio>

namespace tunnel_client {

void tell_v(const Output& out, const char* format, va_list args) {
    if (!out.line) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    out.line(text);
}

void tell(const Output& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    tell_v(out, format, args);
    va_end(args);
}

bool LineBudget::say(const Output& out, u64 now, const char* format, va_list args) {
    // The count of dropped lines goes out only when a later say opens a new window, and it spends
    // none of the new budget.
    if (now - since_ >= kMinuteMs || since_ == 0) {
        if (left_out_)
            tell(out, "[wsock32] tunnel: %llu lines left out in the last minute",
                 static_cast<unsigned long long>(left_out_));
        since_ = now;
        lines_ = 0;
        left_out_ = 0;
    }
    if (lines_ >= kLinesPerMinute) {
        ++left_out_;
        return false;
    }
    ++lines_;
    tell_v(out, format, args);
    return true;
}

}  // namespace tunnel_client
