// One line per event on the standard error stream. Each line leaves in a
// single write so lines of different threads never interleave.
#pragma once

#include <cstdarg>

// Writes the formatted text and a newline.
void hle_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void hle_vlog(const char* format, va_list args);

// Prints "[win32hle] FATAL: " and the message, then aborts. Safe to call from
// any thread, with or without the big guest lock.
[[noreturn]] void win32hle_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
