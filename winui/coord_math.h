// Coordinate arithmetic as Windows does it: sums, differences and products
// of 32-bit coordinates wrap modulo 2^32, so a guest's extreme rectangle
// gives the same numbers as there and never undefined behaviour here.
// Where a result bounds a loop or a count, saturate instead.
#pragma once

#include <cstdint>

#include "runtime/types.h"

constexpr i32 wrap_add(i32 a, i32 b) {
    return static_cast<i32>(static_cast<u32>(a) + static_cast<u32>(b));
}

constexpr i32 wrap_sub(i32 a, i32 b) {
    return static_cast<i32>(static_cast<u32>(a) - static_cast<u32>(b));
}

constexpr i32 wrap_mul(i32 a, i32 b) {
    return static_cast<i32>(static_cast<u32>(a) * static_cast<u32>(b));
}

// a / b for a nonzero b, with INT32_MIN / -1 wrapping to INT32_MIN.
constexpr i32 wrap_div(i32 a, i32 b) { return b == -1 ? wrap_sub(0, a) : a / b; }

// A 64-bit value held to the 32-bit range.
constexpr i32 saturate32(i64 v) {
    return v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : static_cast<i32>(v);
}
