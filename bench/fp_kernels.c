// Floating-point kernels of the interpreter benchmark: an n-body simulation,
// Simpson integration, a Mandelbrot grid, matrix products in double and in
// float, and conversions between integers and floating point. Each result is
// folded into the checksum by its bit pattern, so every build must round
// exactly alike. What keeps an x87 build (53-bit precision control, excess
// precision "standard") equal to an SSE one:
//  - every literal is exact in a double (hex floats or short binary
//    fractions): a longer one would be kept at long double precision;
//  - a float sum casts each term to float, so every step rounds to float;
//  - no value leaves the normal double range, where the x87's wider
//    exponent would tell.
#include <stdint.h>

#include "kernels.h"

#define BODIES 8
#define NBODY_STEPS 128
#define SIMPSON_INTERVALS 8192
#define MANDEL_W 96
#define MANDEL_H 64
#define MANDEL_ITERATIONS 64
#define FMATRIX_N 24
#define CONVERT_COUNT 4096

static double body_pos[BODIES][3], body_vel[BODIES][3], body_mass[BODIES];
static double dmat_a[FMATRIX_N][FMATRIX_N], dmat_b[FMATRIX_N][FMATRIX_N];
static float fmat_a[FMATRIX_N][FMATRIX_N], fmat_b[FMATRIX_N][FMATRIX_N];
static int32_t convert_in[CONVERT_COUNT];

// GCC will not inline FSQRT for a double result on the x87, as it cannot
// round to double at the 64-bit precision it assumes; at the 53-bit
// precision the guest and the i386 build run in, the long double square
// root rounds once, to the double SSE answers.
#if defined(__SSE2_MATH__)
#define bench_sqrt(x) __builtin_sqrt(x)
#else
#define bench_sqrt(x) ((double)__builtin_sqrtl(x))
#endif

static uint32_t fold_double(uint32_t h, double v) {
    union {
        double d;
        uint64_t u;
    } b;
    b.d = v;
    h = (bench_rotl(h, 5) ^ (uint32_t)b.u) * 0x9E3779B1u;
    return (bench_rotl(h, 5) ^ (uint32_t)(b.u >> 32)) * 0x9E3779B1u;
}

static uint32_t fold_float(uint32_t h, float v) {
    union {
        float f;
        uint32_t u;
    } b;
    b.f = v;
    return (bench_rotl(h, 5) ^ b.u) * 0x9E3779B1u;
}

// A double in [-1, 1) with 31 random bits: exact, so no rounding yet.
static double random_unit(uint32_t* state) {
    return (double)(int32_t)bench_random(state) * 0x1p-31;
}

// Softened gravity with a fixed step, then the total energy.
static uint32_t kernel_nbody(uint32_t seed) {
    for (uint32_t i = 0; i < BODIES; ++i) {
        for (uint32_t k = 0; k < 3; ++k) {
            body_pos[i][k] = random_unit(&seed) * 4.0;
            body_vel[i][k] = random_unit(&seed) * 0.0625;
        }
        body_mass[i] = 0.5 + (random_unit(&seed) + 1.0) * 0.25;
    }
    const double dt = 0x1p-6, soften = 0x1p-4;
    for (uint32_t step = 0; step < NBODY_STEPS; ++step) {
        for (uint32_t i = 0; i < BODIES; ++i) {
            for (uint32_t j = i + 1; j < BODIES; ++j) {
                const double dx = body_pos[i][0] - body_pos[j][0];
                const double dy = body_pos[i][1] - body_pos[j][1];
                const double dz = body_pos[i][2] - body_pos[j][2];
                const double d2 = dx * dx + dy * dy + dz * dz + soften;
                const double mag = dt / (d2 * bench_sqrt(d2));
                const double mi = body_mass[i] * mag, mj = body_mass[j] * mag;
                body_vel[i][0] -= dx * mj;
                body_vel[i][1] -= dy * mj;
                body_vel[i][2] -= dz * mj;
                body_vel[j][0] += dx * mi;
                body_vel[j][1] += dy * mi;
                body_vel[j][2] += dz * mi;
            }
        }
        for (uint32_t i = 0; i < BODIES; ++i)
            for (uint32_t k = 0; k < 3; ++k) body_pos[i][k] += dt * body_vel[i][k];
    }
    double energy = 0.0;
    uint32_t h = 0;
    for (uint32_t i = 0; i < BODIES; ++i) {
        const double* v = body_vel[i];
        energy += 0.5 * body_mass[i] * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        for (uint32_t j = i + 1; j < BODIES; ++j) {
            const double dx = body_pos[i][0] - body_pos[j][0];
            const double dy = body_pos[i][1] - body_pos[j][1];
            const double dz = body_pos[i][2] - body_pos[j][2];
            energy -=
                body_mass[i] * body_mass[j] / bench_sqrt(dx * dx + dy * dy + dz * dz + soften);
        }
        for (uint32_t k = 0; k < 3; ++k) h = fold_double(fold_double(h, body_pos[i][k]), v[k]);
    }
    return fold_double(h, energy);
}

static double integrand(double x) { return bench_sqrt(x) / (1.0 + x * x) + 4.0 / (2.0 + x); }

// Simpson's rule over [0, b], b from the seed; the abscissas come from the
// interval index through an int-to-double conversion.
static uint32_t kernel_integrate(uint32_t seed) {
    const double b = 1.0 + (double)(seed & 7) * 0.5;
    const double h = b / SIMPSON_INTERVALS;
    double odd = 0.0, even = 0.0;
    for (int32_t i = 1; i < SIMPSON_INTERVALS; ++i) {
        const double f = integrand((double)i * h);
        if (i & 1)
            odd += f;
        else
            even += f;
    }
    const double sum = (integrand(0.0) + integrand(b) + 4.0 * odd + 2.0 * even) * h / 3.0;
    return fold_double(fold_double(fold_double(0, sum), odd), even);
}

// Escape counts over a grid that moves with the seed: compares decide the
// loop, so this is the branchy one.
static uint32_t kernel_mandelbrot(uint32_t seed) {
    const double x0 = -2.0 + (double)(seed & 15) * 0x1p-8;
    const double y0 = -1.0 + (double)((seed >> 4) & 15) * 0x1p-8;
    uint32_t total = 0, h = 0;
    for (int32_t py = 0; py < MANDEL_H; ++py) {
        const double ci = y0 + (double)py * 0x1p-5;
        for (int32_t px = 0; px < MANDEL_W; ++px) {
            const double cr = x0 + (double)px * 0x1p-5;
            double zr = 0.0, zi = 0.0;
            uint32_t n = 0;
            while (n < MANDEL_ITERATIONS) {
                const double rr = zr * zr, ii = zi * zi;
                if (rr + ii > 4.0) break;
                zi = 2.0 * zr * zi + ci;
                zr = rr - ii + cr;
                ++n;
            }
            total += n;
            if (n == MANDEL_ITERATIONS) h = fold_double(h, zr - zi);
        }
    }
    return total ^ h;
}

// C = A x B in double, and again in float with a float accumulator.
static uint32_t kernel_fmatrix(uint32_t seed) {
    for (uint32_t i = 0; i < FMATRIX_N; ++i) {
        for (uint32_t j = 0; j < FMATRIX_N; ++j) {
            dmat_a[i][j] = random_unit(&seed);
            dmat_b[i][j] = random_unit(&seed);
            fmat_a[i][j] = (float)dmat_a[i][j];
            fmat_b[i][j] = (float)(dmat_b[i][j] * 3.0);
        }
    }
    uint32_t h = 0;
    for (uint32_t i = 0; i < FMATRIX_N; ++i) {
        for (uint32_t j = 0; j < FMATRIX_N; ++j) {
            double s = 0.0;
            float f = 0.0f;
            for (uint32_t k = 0; k < FMATRIX_N; ++k) {
                s += dmat_a[i][k] * dmat_b[k][j];
                f += (float)(fmat_a[i][k] * fmat_b[k][j]);
            }
            h = fold_float(fold_double(h, s), f);
        }
    }
    return h;
}

// Integers to floating point and back: truncation to int32, int64 and
// uint32, rounding half away from zero, float narrowing, and int64 values
// too wide for a double's significand.
static uint32_t kernel_convert(uint32_t seed) {
    for (uint32_t i = 0; i < CONVERT_COUNT; ++i) convert_in[i] = (int32_t)bench_random(&seed);
    uint32_t h = 0;
    int64_t wide = 0;
    float fsum = 0.0f;
    for (uint32_t i = 0; i < CONVERT_COUNT; ++i) {
        const int32_t n = convert_in[i];
        const double d = (double)n * 0.75 + 0.375;
        const int32_t truncated = (int32_t)d;
        const int32_t rounded = (int32_t)(d < 0.0 ? d - 0.5 : d + 0.5);
        const int64_t scaled = (int64_t)(d * 1048576.0);
        const uint32_t unsigned_part = (uint32_t)(d < 0.0 ? -d : d);
        const float narrow = (float)d;
        const float from_int = (float)n;
        const int32_t back = (int32_t)(narrow * 0.5f);
        // Wraps like the guest's own 64-bit arithmetic, without signed overflow.
        wide = (int64_t)((uint64_t)wide * 31u + (uint64_t)scaled);
        const double from_wide = (double)wide;
        fsum += (float)(from_int * 0x1p-20f);
        h = bench_rotl(h, 3) ^ (uint32_t)truncated;
        h = bench_rotl(h, 3) ^ (uint32_t)rounded;
        h = bench_rotl(h, 3) ^ (uint32_t)scaled ^ (uint32_t)(scaled >> 32);
        h = bench_rotl(h, 3) ^ unsigned_part ^ (uint32_t)back;
        h = fold_float(fold_float(h, narrow), from_int);
        h = fold_double(h, from_wide);
        h = fold_double(h, (double)unsigned_part * 0.5 + (double)wide);
    }
    return fold_float(h, fsum);
}

uint32_t bench_fp_kernels(uint32_t rounds) {
    uint32_t result = 0x2545F491u;
    for (uint32_t r = 0; r < rounds; ++r) {
        const uint32_t seed = 0x9E3779B9u * (r + 1);
        result = bench_rotl(result, 1) ^ kernel_nbody(seed);
        result = bench_rotl(result, 1) ^ kernel_integrate(seed);
        result = bench_rotl(result, 1) ^ kernel_mandelbrot(seed);
        result = bench_rotl(result, 1) ^ kernel_fmatrix(seed);
        result = bench_rotl(result, 1) ^ kernel_convert(seed);
    }
    return result;
}
