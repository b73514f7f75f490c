// The guest support library: entry point, memory and string helpers, a small
// formatter, output and CHECK. Freestanding; needs no C runtime.
#ifndef GUEST_H
#define GUEST_H

#include <stdarg.h>
#include <stddef.h>

// Each guest defines it; the entry point passes its value to ExitProcess, or 1
// when it answers 0 but a CHECK failed.
int guest_main(void);

// GCC may emit calls to memcpy, memmove, memset and memcmp itself.
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int value, size_t n);
int memcmp(const void* a, const void* b, size_t n);
size_t strlen(const char* s);
int strcmp(const char* a, const char* b);
char* strcpy(char* dst, const char* src);
char* strcat(char* dst, const char* src);
char* strchr(const char* s, int c);

// %d %i %u %x %X %s %c %p %%, the length modifiers h, l and ll, flags '-' and
// '0', a width (or '*') and a precision for %s. Answers the length the whole
// text needs, like C99 snprintf, and always terminates when size > 0.
int guest_vsnprintf(char* buf, size_t size, const char* format, va_list args);
int guest_snprintf(char* buf, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Formatted text to the standard output handle (GetStdHandle + WriteFile).
void guest_print(const char* format, ...) __attribute__((format(printf, 1, 2)));
void guest_write(const void* data, size_t size);
// One line to the host's log through OutputDebugStringA (the host shows
// "[guest] ..."); the line end is added here.
void guest_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Logs a key, a button or a pointer move a window receives ("key down 0x1B",
// "left up 10,20", "move 5,6", ...); answers 1 when the message was one.
int guest_log_input(unsigned message, unsigned wparam, long lparam);

// CHECK reports "CHECK failed: <expr> at <file>:<line>" through the log and
// counts the failure; end guest_main with `return guest_checks_failed();`.
// CHECK_EQ compares two integers (cast pointers) and shows both values.
#define CHECK(cond) ((cond) ? (void)0 : guest_check_failed(#cond, __FILE__, __LINE__))
#define CHECK_EQ(a, b)                                                                        \
    do {                                                                                      \
        __typeof__(a) guest_a_ = (a);                                                         \
        __typeof__(b) guest_b_ = (b);                                                         \
        if (!(guest_a_ == guest_b_))                                                          \
            guest_check_eq_failed(#a, #b, (long long)guest_a_, (long long)guest_b_, __FILE__, \
                                  __LINE__);                                                  \
    } while (0)

int guest_checks_failed(void);
void guest_check_failed(const char* expr, const char* file, int line);
void guest_check_eq_failed(const char* a, const char* b, long long a_value, long long b_value,
                           const char* file, int line);

#endif
