// The formatter behind guest_snprintf, guest_print and guest_log: it hands
// its output in pieces to a sink, so the callers choose where text goes.
#ifndef GUEST_FORMAT_H
#define GUEST_FORMAT_H

#include <stdarg.h>
#include <stddef.h>

typedef void (*GuestSink)(void* context, const char* data, size_t size);

// Answers the number of characters produced.
int guest_format(GuestSink sink, void* context, const char* format, va_list args);

#endif
