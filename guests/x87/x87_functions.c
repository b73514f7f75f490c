// The compiler's own floating point: float and double arithmetic, the
// conversions to and from integers, comparisons, and a few maths functions
// written out in C (a Newton square root, sine and exponential series, a
// logarithm, powers by squaring). Float expressions take one operation per
// statement, so that with excess precision "standard" every step rounds to
// float on the x87 as it does in SSE.
#include "x87_functions.h"

static double D(uint64_t bits) {
    double d;
    __builtin_memcpy(&d, &bits, 8);
    return d;
}

static float F(uint64_t bits) {
    const uint32_t low = (uint32_t)bits;
    float f;
    __builtin_memcpy(&f, &low, 4);
    return f;
}

static uint64_t bits_of_double(double d) {
    uint64_t bits;
    __builtin_memcpy(&bits, &d, 8);
    return bits;
}

static uint64_t bits_of_float(float f) {
    uint32_t bits;
    __builtin_memcpy(&bits, &f, 4);
    return bits;
}

#define RESULT_D(x) (*out = bits_of_double(x))
#define RESULT_F(x) (*out = bits_of_float(x))

// Double arithmetic.

static void add_d(uint64_t a, uint64_t b, uint64_t* out) { RESULT_D(D(a) + D(b)); }
static void sub_d(uint64_t a, uint64_t b, uint64_t* out) { RESULT_D(D(a) - D(b)); }
static void mul_d(uint64_t a, uint64_t b, uint64_t* out) { RESULT_D(D(a) * D(b)); }
static void div_d(uint64_t a, uint64_t b, uint64_t* out) { RESULT_D(D(a) / D(b)); }

static void expression_d(uint64_t a, uint64_t b, uint64_t* out) {
    const double x = D(a), y = D(b);
    RESULT_D((x * y + x / y) * 0.25 - (y - 3.0) * (x + 1.5));
}

static void negate_abs_d(uint64_t a, uint64_t b, uint64_t* out) {
    (void)b;
    RESULT_D(-__builtin_fabs(D(a)) + __builtin_fabs(-D(a) * 2.0));
}

// The compiler leaves a double square root on the x87 to the library (an
// 80-bit FSQRT rounded to double could round twice), so the guest asks for
// FSQRT itself: at 53-bit precision it rounds once, as SSE does.
static void sqrt_d(uint64_t a, uint64_t b, uint64_t* out) {
    (void)b;
#if defined(__i386__)
    double r;
    __asm__("fsqrt" : "=t"(r) : "0"(D(a)));
    RESULT_D(r);
#else
    RESULT_D(__builtin_sqrt(D(a)));
#endif
}

static void min_max_d(uint64_t a, uint64_t b, uint64_t* out) {
    const double x = D(a), y = D(b);
    const double lo = x < y ? x : y;
    const double hi = x > y ? x : y;
    RESULT_D(hi - lo * 0.5);
}

// Float arithmetic.

static void add_f(uint64_t a, uint64_t b, uint64_t* out) { RESULT_F(F(a) + F(b)); }
static void sub_f(uint64_t a, uint64_t b, uint64_t* out) { RESULT_F(F(a) - F(b)); }
static void mul_f(uint64_t a, uint64_t b, uint64_t* out) { RESULT_F(F(a) * F(b)); }
static void div_f(uint64_t a, uint64_t b, uint64_t* out) { RESULT_F(F(a) / F(b)); }

static void expression_f(uint64_t a, uint64_t b, uint64_t* out) {
    const float x = F(a), y = F(b);
    const float p = x * y;
    const float q = p + 1.25f;
    const float r = q / (y == 0.0f ? 1.0f : y);
    const float s = r - x;
    RESULT_F(s * 0.5f);
}

// A float accumulated in a loop, as a game's physics step would.
static void accumulate_f(uint64_t a, uint64_t b, uint64_t* out) {
    const float step = (float)D(a);
    const float drag = (float)D(b);
    float position = 0.0f, velocity = 1.0f;
    for (int i = 0; i < 64; ++i) {
        const float v = velocity * drag;
        velocity = v + step;
        position = position + velocity;
    }
    RESULT_F(position);
}

// Conversions. The inputs stay in range: C leaves the others undefined.

static void double_to_float(uint64_t a, uint64_t b, uint64_t* out) {
    (void)b;
    RESULT_F((float)D(a));
}
static void float_to_double(uint64_t a, uint64_t b, uint64_t* out) {
    (void)b;
    RESULT_D((double)F(a));
}
static void double_to_i16(uint64_t a, uint64_t b, uint64_t* out) {
    (void)b;
    *out = (uint16_t)(int16_t)D(a);
}
static void double_to_i32(uint64_t a, uint64_t b, uint64_t* out) {
    (void)b;
    *out = (uint32_t)(int32_t)D(a);
}
static void double_to_u32(uint64_t a, uint64_t b, uint64_t* out) {
    (void)b;
    *out = (uint32_t)D(a);
}
static void double_to_i64(uint64_t a, uint64_t b, uint64_t* out) {
    (void)b;
    *out = (uint64_t)(int64_t)D(a);
}
static void double_to_u64(uint64_t a, uint64_t b, uint64_t* out) {
    (void)b;
    *out = (uint64_t)D(a);
}
static void float_to_i32(uint64_t a, uint64_t b, uint64_t* out) {
    (void)b;
    *out = (uint32_t)(int32_t)(float)D(a);
}
static void i32_to_double(uint64_t a, uint64_t b, uint64_t* out) {
    (void)b;
    RESULT_D((double)(int32_t)a);
}
static void u32_to_double(uint64_t a, uint64_t b, uint64_t* out) {
    (void)b;
    RESULT_D((double)(uint32_t)a);
}
static void i64_to_double(uint64_t a, uint64_t b, uint64_t* out) {
    (void)b;
    RESULT_D((double)(int64_t)a);
}
static void u64_to_double(uint64_t a, uint64_t b, uint64_t* out) {
    (void)b;
    RESULT_D((double)a);
}
static void i32_to_float(uint64_t a, uint64_t b, uint64_t* out) {
    (void)b;
    RESULT_F((float)(int32_t)a);
}
static void i16_to_float(uint64_t a, uint64_t b, uint64_t* out) {
    (void)b;
    RESULT_F((float)(int16_t)a);
}

// An integer mean of doubles: conversions both ways in one loop.
static void integer_mean(uint64_t a, uint64_t b, uint64_t* out) {
    const double x = D(a), y = D(b);
    int64_t sum = 0;
    for (int i = 0; i < 16; ++i) sum += (int64_t)(x + y * i);
    RESULT_D((double)sum / 16.0);
}

// Comparisons: one bit per relation; unordered NaNs make every ordered
// relation false and != true.
static void compare_d(uint64_t a, uint64_t b, uint64_t* out) {
    const double x = D(a), y = D(b);
    *out = (uint64_t)((x < y) | (x <= y) << 1 | (x > y) << 2 | (x >= y) << 3 | (x == y) << 4 |
                      (x != y) << 5 | __builtin_isunordered(x, y) << 6 | (x == 0.0) << 7 |
                      (!(x < 1.0)) << 8);
}

static void compare_f(uint64_t a, uint64_t b, uint64_t* out) {
    const float x = F(a), y = F(b);
    *out = (uint64_t)((x < y) | (x <= y) << 1 | (x > y) << 2 | (x >= y) << 3 | (x == y) << 4 |
                      (x != y) << 5 | (x < 0.5f) << 6);
}

// Sorting network of four doubles taken from the two inputs.
static void sort_d(uint64_t a, uint64_t b, uint64_t* out) {
    double v[4] = {D(a), D(b), D(a) * -0.5, D(b) + 1.0};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j + 1 < 4 - i; ++j)
            if (v[j] > v[j + 1]) {
                const double t = v[j];
                v[j] = v[j + 1];
                v[j + 1] = t;
            }
    RESULT_D(v[0] * 1000.0 + v[1] * 100.0 + v[2] * 10.0 + v[3]);
}

// Maths written out.

// Newton's iteration from a power-of-two start, a fixed number of steps.
static double newton_sqrt(double x) {
    if (!(x > 0.0)) return 0.0;
    double g = 1.0;
    while (g * g < x) g *= 2.0;
    while (g * g > 4.0 * x) g *= 0.5;
    for (int i = 0; i < 12; ++i) g = 0.5 * (g + x / g);
    return g;
}

static void sqrt_newton(uint64_t a, uint64_t b, uint64_t* out) {
    (void)b;
    RESULT_D(newton_sqrt(D(a)));
}

// Taylor series after reduction to [-pi, pi] through an integer multiple.
static double series_sin(double x) {
    const double two_pi = 6.283185307179586;
    const int64_t turns = (int64_t)(x / two_pi + (x < 0 ? -0.5 : 0.5));
    x -= (double)turns * two_pi;
    double term = x, sum = x;
    for (int n = 1; n < 14; ++n) {
        term = -term * x * x / ((2.0 * n) * (2.0 * n + 1.0));
        sum += term;
    }
    return sum;
}

static void sin_series(uint64_t a, uint64_t b, uint64_t* out) {
    (void)b;
    RESULT_D(series_sin(D(a)));
}

static double series_exp(double x) {
    int halvings = 0;
    while (x > 0.5 || x < -0.5) {
        x *= 0.5;
        ++halvings;
    }
    double term = 1.0, sum = 1.0;
    for (int n = 1; n < 18; ++n) {
        term = term * x / n;
        sum += term;
    }
    while (halvings-- > 0) sum *= sum;
    return sum;
}

static void exp_series(uint64_t a, uint64_t b, uint64_t* out) {
    (void)b;
    RESULT_D(series_exp(D(a)));
}

// ln x = k ln 2 + 2 atanh((m - 1) / (m + 1)) with m in [1, 2).
static double series_log(double x) {
    if (!(x > 0.0)) return -1.0;
    int k = 0;
    while (x >= 2.0) {
        x *= 0.5;
        ++k;
    }
    while (x < 1.0) {
        x *= 2.0;
        --k;
    }
    const double t = (x - 1.0) / (x + 1.0);
    const double t2 = t * t;
    double power = t, sum = 0.0;
    for (int n = 0; n < 30; ++n) {
        sum += power / (2 * n + 1);
        power *= t2;
    }
    return k * 0.6931471805599453 + 2.0 * sum;
}

static void log_series(uint64_t a, uint64_t b, uint64_t* out) {
    (void)b;
    RESULT_D(series_log(D(a)));
}

static double power_by_squaring(double x, int n) {
    const int negative = n < 0;
    unsigned int e = negative ? 0u - (unsigned int)n : (unsigned int)n;
    double result = 1.0;
    while (e) {
        if (e & 1) result *= x;
        x *= x;
        e >>= 1;
    }
    return negative ? 1.0 / result : result;
}

// x to an integer power from -30 to 30.
static void pow_int(uint64_t a, uint64_t b, uint64_t* out) {
    RESULT_D(power_by_squaring(D(a), (int)(D(b) * 10.0)));
}

// Distance and a normalised vector, as a game's 3-D code would need.
static void vector_length(uint64_t a, uint64_t b, uint64_t* out) {
    const float x = F(a), y = F(b), z = F(a >> 32);
    const float xx = x * x;
    const float yy = y * y;
    const float zz = z * z;
    const float xy = xx + yy;
    const float sum = xy + zz;
    const float length = (float)newton_sqrt(sum);
    const float scale = length > 0.0f ? 1.0f / length : 0.0f;
    const float nx = x * scale;
    RESULT_F(nx + length);
}

// A value through long double and back: the 80-bit spill is exact.
static void long_double_round_trip(uint64_t a, uint64_t b, uint64_t* out) {
    (void)b;
    volatile long double wide = D(a);
    RESULT_D((double)wide);
}

#define X87_FUNCTION_LIST(X)                                    \
    X(add_d, X87_DOUBLES, 0, 0)                                 \
    X(sub_d, X87_DOUBLES, 0, 0)                                 \
    X(mul_d, X87_DOUBLES, 0, 0)                                 \
    X(div_d, X87_DOUBLES, 0, 0)                                 \
    X(expression_d, X87_DOUBLES, 0, 0)                          \
    X(negate_abs_d, X87_DOUBLES, 0, 0)                          \
    X(sqrt_d, X87_DOUBLES, 0, 0)                                \
    X(min_max_d, X87_DOUBLES, 0, 0)                             \
    X(add_f, X87_FLOATS, 0, 0)                                  \
    X(sub_f, X87_FLOATS, 0, 0)                                  \
    X(mul_f, X87_FLOATS, 0, 0)                                  \
    X(div_f, X87_FLOATS, 0, 0)                                  \
    X(expression_f, X87_FLOATS, 0, 0)                           \
    X(accumulate_f, X87_RANGE, -0.01, 0.99)                     \
    X(double_to_float, X87_DOUBLES, 0, 0)                       \
    X(float_to_double, X87_FLOATS, 0, 0)                        \
    X(double_to_i16, X87_RANGE, -32768.9, 32767.9)              \
    X(double_to_i32, X87_RANGE, -2147483648.9, 2147483647.9)    \
    X(double_to_u32, X87_RANGE, 0, 4294967295.9)                \
    X(double_to_i64, X87_RANGE, -9.2e18, 9.2e18)                \
    X(double_to_u64, X87_RANGE, 0, 1.8e19)                      \
    X(float_to_i32, X87_RANGE, -2.1e9, 2.1e9)                   \
    X(i32_to_double, X87_INTEGERS, -2147483648.0, 2147483648.0) \
    X(u32_to_double, X87_INTEGERS, 0, 4294967296.0)             \
    X(i64_to_double, X87_INTEGERS, -9.2e18, 9.2e18)             \
    X(u64_to_double, X87_INTEGERS, 0, 9.2e18)                   \
    X(i32_to_float, X87_INTEGERS, -2147483648.0, 2147483648.0)  \
    X(i16_to_float, X87_INTEGERS, -32768, 32768)                \
    X(integer_mean, X87_RANGE, -1e6, 1e6)                       \
    X(compare_d, X87_DOUBLES, 0, 0)                             \
    X(compare_f, X87_FLOATS, 0, 0)                              \
    X(sort_d, X87_RANGE, -1e3, 1e3)                             \
    X(sqrt_newton, X87_RANGE, 1e-6, 1e12)                       \
    X(sin_series, X87_RANGE, -20, 20)                           \
    X(exp_series, X87_RANGE, -30, 30)                           \
    X(log_series, X87_RANGE, 1e-9, 1e9)                         \
    X(pow_int, X87_RANGE, -3, 3)                                \
    X(vector_length, X87_FLOATS, 0, 0)                          \
    X(long_double_round_trip, X87_DOUBLES, 0, 0)

#define X87_INFO(name, inputs, lo, hi) {#name, inputs, lo, hi},
#define X87_POINTER(name, inputs, lo, hi) name,

const struct X87FunctionInfo x87_function_info[] = {X87_FUNCTION_LIST(X87_INFO){0, 0, 0, 0}};
const X87Function x87_functions[] = {X87_FUNCTION_LIST(X87_POINTER) 0};

const X87Function* x87_table(void) { return x87_functions; }
