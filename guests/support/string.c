// Memory and string helpers. Built with -fno-tree-loop-distribute-patterns so
// that GCC does not turn these loops back into calls to themselves.
#include "guest.h"

void* memcpy(void* dst, const void* src, size_t n) {
    unsigned char* d = dst;
    const unsigned char* s = src;
    while (n--) *d++ = *s++;
    return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
    unsigned char* d = dst;
    const unsigned char* s = src;
    // The direction matters when the ranges overlap: each source byte must be read before it is
    // overwritten. A lower destination is copied from the front, a higher one from the back.
    if (d < s) {
        while (n--) *d++ = *s++;
    } else if (d > s) {
        while (n--) d[n] = s[n];
    }
    return dst;
}

void* memset(void* dst, int value, size_t n) {
    unsigned char* d = dst;
    while (n--) *d++ = (unsigned char)value;
    return dst;
}

int memcmp(const void* a, const void* b, size_t n) {
    // Bytes compare as unsigned, so 0x80 ranks above 0x7F.
    const unsigned char* x = a;
    const unsigned char* y = b;
    for (; n; n--, x++, y++) {
        if (*x != *y) return *x < *y ? -1 : 1;
    }
    return 0;
}

size_t strlen(const char* s) {
    const char* p = s;
    while (*p) p++;
    return (size_t)(p - s);
}

int strcmp(const char* a, const char* b) {
    const unsigned char* x = (const unsigned char*)a;
    const unsigned char* y = (const unsigned char*)b;
    while (*x && *x == *y) x++, y++;
    // A string that is a prefix of the other ranks lower, as its terminator is 0: "ab" against
    // "abc" gives -1.
    return *x < *y ? -1 : *x > *y;
}

char* strcpy(char* dst, const char* src) {
    char* d = dst;
    while ((*d++ = *src++)) {
    }
    return dst;
}

char* strcat(char* dst, const char* src) {
    strcpy(dst + strlen(dst), src);
    return dst;
}

char* strchr(const char* s, int c) {
    for (;; s++) {
        // Testing for a match before the end lets a search for 0 find the terminator.
        if (*s == (char)c) return (char*)s;
        if (!*s) return NULL;
    }
}
