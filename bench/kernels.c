// Integer kernels of the interpreter benchmark: checksums, sorting, a sieve,
// string search and a small matrix product. Plain C with no library calls,
// so the same file builds as a guest, natively and as an i386 program, and
// every build must answer the same checksum.
#include "kernels.h"

#include <stdint.h>

#define BUFFER_BYTES 32768
#define SORT_COUNT 4096
#define SIEVE_LIMIT 65536
#define TEXT_BYTES 16384
#define MATRIX_N 24

static uint8_t buffer[BUFFER_BYTES];
static uint32_t numbers[SORT_COUNT];
static uint8_t composite[SIEVE_LIMIT];
static uint8_t text[TEXT_BYTES];
static uint32_t mat_a[MATRIX_N][MATRIX_N], mat_b[MATRIX_N][MATRIX_N], mat_c[MATRIX_N][MATRIX_N];

// Adler-32 and FNV-1a over a generated buffer.
static uint32_t kernel_checksums(uint32_t seed) {
    for (uint32_t i = 0; i < BUFFER_BYTES; ++i) buffer[i] = (uint8_t)(bench_random(&seed) >> 24);
    uint32_t a = 1, b = 0, fnv = 2166136261u;
    for (uint32_t i = 0; i < BUFFER_BYTES; ++i) {
        a += buffer[i];
        if (a >= 65521) a -= 65521;
        b += a;
        if (b >= 65521) b -= 65521;
        fnv = (fnv ^ buffer[i]) * 16777619u;
    }
    return ((b << 16) | a) ^ fnv;
}

// Heap sort, then a position-weighted sum that depends on the order.
static void sift_down(uint32_t* v, uint32_t start, uint32_t end) {
    uint32_t root = start;
    while (2 * root + 1 <= end) {
        uint32_t child = 2 * root + 1, swap = root;
        if (v[swap] < v[child]) swap = child;
        if (child + 1 <= end && v[swap] < v[child + 1]) swap = child + 1;
        if (swap == root) return;
        uint32_t t = v[root];
        v[root] = v[swap];
        v[swap] = t;
        root = swap;
    }
}

static uint32_t kernel_sort(uint32_t seed) {
    for (uint32_t i = 0; i < SORT_COUNT; ++i) numbers[i] = bench_random(&seed) >> 8;
    for (uint32_t start = SORT_COUNT / 2; start-- > 0;) sift_down(numbers, start, SORT_COUNT - 1);
    for (uint32_t end = SORT_COUNT - 1; end > 0; --end) {
        uint32_t t = numbers[0];
        numbers[0] = numbers[end];
        numbers[end] = t;
        sift_down(numbers, 0, end - 1);
    }
    uint32_t sum = 0, sorted = 1;
    for (uint32_t i = 0; i < SORT_COUNT; ++i) {
        sum = bench_rotl(sum, 5) ^ (numbers[i] + i);
        if (i && numbers[i - 1] > numbers[i]) sorted = 0;
    }
    return sum ^ sorted;
}

// Sieve of Eratosthenes: count and sum of the primes below a limit that
// moves with the seed.
static uint32_t kernel_sieve(uint32_t seed) {
    const uint32_t limit = SIEVE_LIMIT - (seed & 1023);
    for (uint32_t i = 0; i < limit; ++i) composite[i] = 0;
    uint32_t count = 0, sum = 0;
    for (uint32_t i = 2; i < limit; ++i) {
        if (composite[i]) continue;
        ++count;
        sum += i;
        for (uint32_t j = i * 2; j < limit; j += i) composite[j] = 1;
    }
    return count * 65599u + sum;
}

// Occurrences of a few patterns in text over a small alphabet: a naive scan
// and a Horspool search, which must agree.
static uint32_t horspool(const uint8_t* hay, uint32_t n, const uint8_t* needle, uint32_t m) {
    uint32_t skip[256];
    for (uint32_t i = 0; i < 256; ++i) skip[i] = m;
    for (uint32_t i = 0; i + 1 < m; ++i) skip[needle[i]] = m - 1 - i;
    uint32_t found = 0;
    for (uint32_t at = 0; at + m <= n; at += skip[hay[at + m - 1]]) {
        uint32_t k = m;
        while (k > 0 && hay[at + k - 1] == needle[k - 1]) --k;
        if (k == 0) ++found;
    }
    return found;
}

static uint32_t naive(const uint8_t* hay, uint32_t n, const uint8_t* needle, uint32_t m) {
    uint32_t found = 0;
    for (uint32_t at = 0; at + m <= n; ++at) {
        uint32_t k = 0;
        while (k < m && hay[at + k] == needle[k]) ++k;
        if (k == m) ++found;
    }
    return found;
}

static uint32_t kernel_search(uint32_t seed) {
    for (uint32_t i = 0; i < TEXT_BYTES; ++i)
        text[i] = (uint8_t)('a' + (bench_random(&seed) >> 29));
    uint32_t result = 0;
    for (uint32_t p = 0; p < 6; ++p) {
        const uint32_t m = 2 + p;
        const uint8_t* needle = text + (bench_random(&seed) >> 20) % (TEXT_BYTES - m);
        const uint32_t a = horspool(text, TEXT_BYTES, needle, m);
        const uint32_t b = naive(text, TEXT_BYTES, needle, m);
        result = bench_rotl(result, 7) ^ a ^ (a == b ? 0 : 0x80000000u);
    }
    return result;
}

// C = A x B over 32-bit integers (wrapping), then a weighted sum.
static uint32_t kernel_matrix(uint32_t seed) {
    for (uint32_t i = 0; i < MATRIX_N; ++i) {
        for (uint32_t j = 0; j < MATRIX_N; ++j) {
            mat_a[i][j] = (bench_random(&seed) >> 16) - 32768;
            mat_b[i][j] = (bench_random(&seed) >> 16) - 32768;
        }
    }
    for (uint32_t i = 0; i < MATRIX_N; ++i) {
        for (uint32_t j = 0; j < MATRIX_N; ++j) {
            uint32_t s = 0;
            for (uint32_t k = 0; k < MATRIX_N; ++k) s += mat_a[i][k] * mat_b[k][j];
            mat_c[i][j] = s;
        }
    }
    uint32_t sum = 0;
    for (uint32_t i = 0; i < MATRIX_N; ++i)
        for (uint32_t j = 0; j < MATRIX_N; ++j) sum = bench_rotl(sum, 3) + mat_c[i][j] * (i + 1);
    return sum;
}

uint32_t bench_int_kernels(uint32_t rounds) {
    uint32_t result = 0x12345678u;
    for (uint32_t r = 0; r < rounds; ++r) {
        const uint32_t seed = 0x9E3779B9u * (r + 1);
        result = bench_rotl(result, 1) ^ kernel_checksums(seed);
        result = bench_rotl(result, 1) ^ kernel_sort(seed);
        result = bench_rotl(result, 1) ^ kernel_sieve(seed);
        result = bench_rotl(result, 1) ^ kernel_search(seed);
        result = bench_rotl(result, 1) ^ kernel_matrix(seed);
    }
    return result;
}
