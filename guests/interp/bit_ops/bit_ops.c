// Bit manipulation the way compiled code does it: CRC-32, population
// counts, rotates, parity, 64-bit sums and differences (ADC and SBB),
// byte and word fields in memory, mask tests. Each kernel prints its
// checksum; the output is the same whichever handlers run the code.
#include "guest.h"

// Runs four integer kernels over pseudo-random data and prints a 32-bit checksum for each.
// guest_main first fills buffer and words, which the CRC and field kernels share. The field kernel
// rewrites both arrays, so the CRC is taken before and after it. The other two kernels start from
// fixed seeds of their own and touch no shared data.
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;

// A nonzero state never becomes zero, but a zero state would stay zero for good, so seeds must be
// nonzero.
static u32 next_random(u32* state) {
    *state ^= *state << 13;
    *state ^= *state >> 17;
    *state ^= *state << 5;
    return *state;
}

static u8 buffer[4096];
static u16 words[512];

static u32 crc32(const u8* data, u32 n) {
    u32 crc = 0xFFFFFFFFu;
    for (u32 i = 0; i < n; ++i) {
        crc ^= data[i];
        // Negating the low bit gives a mask of all ones or zero, so the polynomial is applied
        // without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Sums bit counts in place: 0xFF becomes 0xAA, 0x44, then 0x08, and the multiply gathers the byte
// counts in the top byte, giving 8.
static u32 popcount(u32 x) {
    x = x - ((x >> 1) & 0x55555555u);
    x = (x & 0x33333333u) + ((x >> 2) & 0x33333333u);
    x = (x + (x >> 4)) & 0x0F0F0F0Fu;
    return (x * 0x01010101u) >> 24;
}

// Masking both counts keeps n = 0 from shifting by 32, which C leaves undefined; x then comes back
// unchanged.
static u32 rotl(u32 x, u32 n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }

static u32 parity(u32 x) {
    x ^= x >> 16;
    x ^= x >> 8;
    x ^= x >> 4;
    return (0x6996u >> (x & 15)) & 1;
}

static u32 kernel_crc(void) { return crc32(buffer, sizeof buffer); }

static u32 kernel_bits(void) {
    u32 state = 0x12345678u, sum = 0;
    for (int i = 0; i < 20000; ++i) {
        const u32 x = next_random(&state);
        sum += popcount(x) + parity(x) * 7;
        sum ^= rotl(x, i & 31);
        if ((x & 0x80000000u) && !(x & 1)) sum += 3;
        if ((u8)x > (u8)(x >> 8)) sum -= (u8)x;
        if ((short)x < 0) sum |= 0x10;
        sum &= ~(x & 0x00F00000u);
    }
    return sum;
}

static u32 kernel_wide(void) {
    u32 state = 0xCAFEBABEu;
    u64 acc = 0x0123456789ABCDEFull, diff = 0;
    for (int i = 0; i < 20000; ++i) {
        const u64 v = ((u64)next_random(&state) << 32) | next_random(&state);
        acc += v;
        diff -= v ^ acc;
        // A sum below its addend has wrapped past 64 bits, so this counts the carry.
        if (acc < v) diff += 1;
    }
    return (u32)(acc ^ (acc >> 32) ^ diff ^ (diff >> 32));
}

static u32 kernel_fields(void) {
    // volatile keeps each narrow read and write a real memory access. The furthest byte touched is
    // 513, well inside buffer.
    volatile u8* bytes = buffer;
    volatile u16* w = words;
    u32 sum = 0;
    for (int round = 0; round < 8; ++round) {
        for (u32 i = 0; i < 512; ++i) {
            w[i] += (u16)(bytes[i] << 4);
            w[i] ^= (u16)(0x8000u >> (i & 15));
            w[i] &= (u16) ~(i << 3);
            w[i] |= (u16)(bytes[i + 1] & 3);
            bytes[i] -= (u8)(w[i] >> 5);
            bytes[i + 2] ^= bytes[i];
            sum += w[i] + bytes[i];
            if ((w[i] & 0x0100) != 0) sum ^= i;
            if (bytes[i] == 0x7F) sum += 11;
        }
    }
    return sum;
}

int guest_main(void) {
    u32 state = 0xB175u;
    for (u32 i = 0; i < sizeof buffer; ++i) buffer[i] = (u8)next_random(&state);
    for (u32 i = 0; i < 512; ++i) words[i] = (u16)next_random(&state);
    guest_print("crc32 %08X\n", kernel_crc());
    guest_print("bits %08X\n", kernel_bits());
    guest_print("wide %08X\n", kernel_wide());
    guest_print("fields %08X\n", kernel_fields());
    guest_print("crc32 after %08X\n", kernel_crc());
    return 0;
}
