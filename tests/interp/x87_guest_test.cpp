// The x87 guests (guests/x87: float and double code as MinGW builds it for
// a Pentium and for a Pentium Pro) run through the interpreter function by
// function, and each result compared bit for bit with the same source built
// for the host in SSE double precision. With the control word at 53 bits the
// x87 code rounds every operation as SSE does, so nothing may differ.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

extern "C" {
#include "guests/x87/x87_functions.h"
}
#include "interp/interp.h"
#include "runtime/guest_memory.h"
#include "runtime/pe_loader.h"
#include "runtime/shim.h"

namespace {

struct Rng {
    u64 state;
    u64 next() {
        u64 z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    u32 below(u32 n) { return static_cast<u32>(next() % n); }
    double unit() { return static_cast<double>(next() >> 11) * 0x1p-53; }
};

u64 bits(double d) { return std::bit_cast<u64>(d); }
u64 bits(float f) { return std::bit_cast<u32>(f); }

double random_double(Rng& rng) {
    static const double specials[] = {0.0,
                                      -0.0,
                                      1.0,
                                      -1.0,
                                      0.5,
                                      3.0,
                                      -2.5,
                                      HUGE_VAL,
                                      -HUGE_VAL,
                                      std::bit_cast<double>(u64{0xFFF8000000000000}),
                                      std::bit_cast<double>(u64{0x7FF8000000000000}),
                                      std::numeric_limits<double>::max(),
                                      std::numeric_limits<double>::min(),
                                      std::numeric_limits<double>::denorm_min(),
                                      1e308,
                                      -1e-308};
    const u32 pick = rng.below(8);
    if (pick == 0) return specials[rng.below(std::size(specials))];
    // Mostly moderate magnitudes; now and then anything at all.
    const u64 fraction = rng.next() & 0xFFFFFFFFFFFFFull;
    const u64 exponent = pick == 1 ? rng.below(2047) : 1023 - 60 + rng.below(121);
    return std::bit_cast<double>((rng.next() & 0x8000000000000000ull) | exponent << 52 | fraction);
}

float random_float(Rng& rng) {
    if (rng.below(4) == 0) return static_cast<float>(random_double(rng));
    const u32 exponent = 127 - 30 + rng.below(61);
    return std::bit_cast<float>(static_cast<u32>(rng.next() & 0x807FFFFF) | exponent << 23);
}

u64 random_input(Rng& rng, const X87FunctionInfo& f, u32 n) {
    switch (f.inputs) {
        case X87_DOUBLES:
            return bits(random_double(rng));
        case X87_FLOATS:
            return bits(random_float(rng)) | bits(random_float(rng)) << 32;
        case X87_RANGE: {
            // The ends, halves and plain random values in between.
            if (n == 0) return bits(f.lo);
            const double x = f.lo + (f.hi - f.lo) * rng.unit();
            return bits(rng.below(4) == 0 ? std::floor(x) + 0.5 : x);
        }
        default: {
            const i64 lo = static_cast<i64>(f.lo);
            // In u64: the widest ranges overflow an i64 difference.
            const u64 span =
                static_cast<u64>(static_cast<i64>(f.hi - 1)) - static_cast<u64>(lo) + 1;
            if (n == 0) return static_cast<u64>(lo);
            if (n == 1) return static_cast<u64>(lo) + span - 1;
            return static_cast<u64>(lo) + rng.next() % span;
        }
    }
}

struct GuestFunctions {
    std::vector<u32> entries;
    u32 out;  // guest address of the result
};

// Both guests sit at 0x400000, so each test loads one in its own process
// (ctest runs every test case as a process of its own).
GuestFunctions load_guest(const char* path) {
    guest_memory_reserve();
    PeImage image{};
    testing::internal::CaptureStderr();
    const int loaded = pe_load_main(path, &image);
    testing::internal::GetCapturedStderr();
    GuestFunctions g{{}, 0};
    if (loaded != 0) {
        ADD_FAILURE() << "cannot load " << path;
        return g;
    }
    EXPECT_EQ(code_range_add(image.base, image.span), 0);
    const u32 table = call_guest(image.entry, 0, nullptr);
    for (u32 k = 0;; ++k) {
        const u32 fn = guest_read<u32>(table + 4 * k);
        if (fn == 0) break;
        g.entries.push_back(fn);
    }
    g.out = to_guest(guest_calloc(8));
    return g;
}

void expect_guest_matches_host(const char* path) {
    const GuestFunctions guest = load_guest(path);
    size_t count = 0;
    while (x87_function_info[count].name) ++count;
    ASSERT_EQ(guest.entries.size(), count) << "the guest's table and the host's differ";

    Rng rng{0x587};
    for (size_t k = 0; k < count; ++k) {
        const X87FunctionInfo& f = x87_function_info[k];
        u32 failures = 0;
        for (u32 n = 0; n < 400; ++n) {
            const u64 a = random_input(rng, f, n), b = random_input(rng, f, n + 1);
            u64 expected = 0;
            x87_functions[k](a, b, &expected);
            guest_write<u64>(guest.out, ~expected);
            const u32 args[5] = {static_cast<u32>(a), static_cast<u32>(a >> 32),
                                 static_cast<u32>(b), static_cast<u32>(b >> 32), guest.out};
            call_guest(guest.entries[k], 5, args);
            const u64 got = guest_read<u64>(guest.out);
            if (got != expected && ++failures <= 5)
                ADD_FAILURE() << f.name << "(" << std::hex << "0x" << a << ", 0x" << b
                              << "): guest 0x" << got << ", host 0x" << expected << " ("
                              << std::bit_cast<double>(got) << " vs "
                              << std::bit_cast<double>(expected) << ")";
        }
    }
}

#ifdef GUEST_X87_PATH
TEST(X87Guest, PentiumCodeMatchesTheHost) { expect_guest_matches_host(GUEST_X87_PATH); }
#endif
#ifdef GUEST_X87_P6_PATH
TEST(X87Guest, PentiumProCodeMatchesTheHost) { expect_guest_matches_host(GUEST_X87_P6_PATH); }
#endif

}  // namespace
