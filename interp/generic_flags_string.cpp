// Generic handlers of the flag, string and bit ops: PUSHAD/POPAD, the moves
// between the flag parts and EFLAGS or AH, the accumulator sign extensions,
// CLD STD CLC STC CMC, XLAT, CPUID, RDTSC, BSWAP, the string instructions
// with their repeat prefixes, BT BTS BTR BTC, SHLD/SHRD, BSF/BSR, XADD,
// CMPXCHG and the segment-register reads. Every operand is 32-bit unless
// the op name gives another width.
#include "interp/alu.h"
#include "interp/decoder.h"
#include "interp/handlers.h"
#include "interp/register_file.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#elif !defined(__aarch64__)
#include <time.h>
#endif

namespace {

constexpr u32 kEflagsCF = 1u << 0, kEflagsPF = 1u << 2, kEflagsZF = 1u << 6, kEflagsSF = 1u << 7,
              kEflagsDF = 1u << 10, kEflagsOF = 1u << 11;
// Bit 1 is always set; IF (bit 9) reads as set since guest code runs with
// interrupts on.
constexpr u32 kEflagsFixed = (1u << 1) | (1u << 9);

// The EFLAGS image of the flag parts and the direction; AF reads as 0.
inline u32 eflags_image(u32 res, u32 cf, u32 of, u32 pf, const RunBlock& run) {
    return cf | (parity_even(pf) ? kEflagsPF : 0) | (res == 0 ? kEflagsZF : 0) |
           ((res >> 31) << 7) | (run.str_step < 0 ? kEflagsDF : 0) | (of << 11) | kEflagsFixed;
}

// The parts cannot hold ZF and SF together: ZF wins.
inline u32 res_from_image(u32 v) { return v & kEflagsZF ? 0 : v & kEflagsSF ? 0x80000000u : 1; }
inline u32 pf_from_image(u32 v) { return v & kEflagsPF ? 0 : 1; }

// CPUID: a plain Pentium-class processor of our own, without MMX or CMOV.
// The vendor string is "QuenforZQx86" in EBX, EDX, ECX.
constexpr u32 kCpuidMaxLeaf = 1;
constexpr u32 kCpuidVendorEbx = 0x6E657551;  // "Quen"
constexpr u32 kCpuidVendorEdx = 0x5A726F66;  // "forZ"
constexpr u32 kCpuidVendorEcx = 0x36387851;  // "Qx86"
constexpr u32 kCpuidSignature = 0x00000520;  // family 5, model 2, stepping 0
// Only what the interpreter runs: the x87 (bit 0) and RDTSC (bit 4).
// CMPXCHG8B, MMX and CMOV stay unannounced.
constexpr u32 kCpuidFeaturesEdx = (1u << 0) | (1u << 4);

inline u64 host_time_stamp() {
#if defined(__x86_64__) || defined(__i386__)
    return __rdtsc();
#elif defined(__aarch64__)
    u64 t;
    asm volatile("mrs %0, cntvct_el0" : "=r"(t));
    return t;
#else
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return static_cast<u64>(ts.tv_sec) * 1000000000u + static_cast<u64>(ts.tv_nsec);
#endif
}

// ---- Block moves and fills of the repeated string instructions ----

constexpr u64 kGuestSpace = 0x100000000ull;

// k elements of S bytes, one after the other as the processor's REP MOVS
// and REP STOS do, forward or backward from the element at dst (and src):
// the host's own string instructions have exactly that result, overlap or
// not, so an overlapping move spreads a pattern as the guest expects.
template <u32 S>
inline void host_move(u8* dst, const u8* src, u64 k, bool backward) {
#if defined(__x86_64__) || defined(__i386__)
    if (backward) {
        if constexpr (S == 1)
            asm volatile("std\n\trep movsb\n\tcld"
                         : "+D"(dst), "+S"(src), "+c"(k)
                         :
                         : "memory", "cc");
        else if constexpr (S == 2)
            asm volatile("std\n\trep movsw\n\tcld"
                         : "+D"(dst), "+S"(src), "+c"(k)
                         :
                         : "memory", "cc");
        else
            asm volatile("std\n\trep movsl\n\tcld"
                         : "+D"(dst), "+S"(src), "+c"(k)
                         :
                         : "memory", "cc");
    } else {
        if constexpr (S == 1)
            asm volatile("rep movsb" : "+D"(dst), "+S"(src), "+c"(k) : : "memory");
        else if constexpr (S == 2)
            asm volatile("rep movsw" : "+D"(dst), "+S"(src), "+c"(k) : : "memory");
        else
            asm volatile("rep movsl" : "+D"(dst), "+S"(src), "+c"(k) : : "memory");
    }
#else
    const i64 step = backward ? -i64{S} : i64{S};
    for (; k != 0; --k, dst += step, src += step) {
        u8 element[S];
        __builtin_memcpy(element, src, S);
        __builtin_memcpy(dst, element, S);
    }
#endif
}

template <u32 S>
inline void host_fill(u8* dst, u32 value, u64 k, bool backward) {
#if defined(__x86_64__) || defined(__i386__)
    if (backward) {
        if constexpr (S == 1)
            asm volatile("std\n\trep stosb\n\tcld"
                         : "+D"(dst), "+c"(k)
                         : "a"(value)
                         : "memory", "cc");
        else if constexpr (S == 2)
            asm volatile("std\n\trep stosw\n\tcld"
                         : "+D"(dst), "+c"(k)
                         : "a"(value)
                         : "memory", "cc");
        else
            asm volatile("std\n\trep stosl\n\tcld"
                         : "+D"(dst), "+c"(k)
                         : "a"(value)
                         : "memory", "cc");
    } else {
        if constexpr (S == 1)
            asm volatile("rep stosb" : "+D"(dst), "+c"(k) : "a"(value) : "memory");
        else if constexpr (S == 2)
            asm volatile("rep stosw" : "+D"(dst), "+c"(k) : "a"(value) : "memory");
        else
            asm volatile("rep stosl" : "+D"(dst), "+c"(k) : "a"(value) : "memory");
    }
#else
    const i64 step = backward ? -i64{S} : i64{S};
    for (; k != 0; --k, dst += step) __builtin_memcpy(dst, &value, S);
#endif
}

inline u64 min_u64(u64 a, u64 b) { return a < b ? a : b; }

// Elements of S bytes that can be done in one host block from guest
// address p before it would cross 2^32 (forward: p + k * S stays at or
// below 2^32; backward: every element lies at or above 0). 0 when the
// element at p itself straddles the top of the guest space.
template <u32 S>
inline u64 elements_before_wrap(u32 p, bool backward) {
    if (backward) return p > kGuestSpace - S ? 0 : u64{p} / S + 1;
    return (kGuestSpace - p) / S;
}

// REP MOVS (Move) or REP STOS of n elements from EDI (and ESI), stepping
// as the direction says. Guest addresses wrap modulo 2^32: the run is cut
// into host blocks at the top of the space, so no host block runs past it
// and a run that wraps into uncommitted low memory faults there.
template <u32 S, bool Move>
inline void repeat_move_or_fill(u8* guest_base, u32 di, u32 si, u32 n, bool backward, u32 value) {
    constexpr u32 w = S * 8;
    u64 left = n;
    while (left != 0) {
        u64 k = min_u64(left, elements_before_wrap<S>(di, backward));
        if constexpr (Move) k = min_u64(k, elements_before_wrap<S>(si, backward));
        if (k == 0) {
            // An element across 2^32: accessed like any operand there, it
            // faults in the guard band after the guest space.
            handler_write<w>(guest_base, di, Move ? handler_read<w>(guest_base, si) : value);
            k = 1;
        } else if (Move) {
            host_move<S>(guest_base + di, guest_base + si, k, backward);
        } else {
            host_fill<S>(guest_base + di, value, k, backward);
        }
        left -= k;
        const u32 bytes = static_cast<u32>(k * S);  // modulo 2^32
        di = backward ? di - bytes : di + bytes;
        si = backward ? si - bytes : si + bytes;
    }
}

enum StringKind { STR_MOVS, STR_STOS, STR_LODS, STR_SCAS, STR_CMPS };

template <StringKind K, u32 W>
inline void string_op(HANDLER_PARAMS) {
    constexpr u32 s = W / 8;
    const u32 repeat = rec->src;
    if (repeat != REP_NONE && cpu->ecx == 0) TAIL_NEXT();
    const bool backward = cpu->run.str_step < 0;
    const u32 step = static_cast<u32>(cpu->run.str_step) * s;  // modulo 2^32

    if constexpr (K == STR_MOVS || K == STR_STOS) {
        if (repeat == REP_NONE) {
            handler_write<W>(
                guest_base, cpu->edi,
                K == STR_MOVS ? handler_read<W>(guest_base, cpu->esi) : cpu->eax & kWidthMask<W>);
            cpu->edi += step;
            if (K == STR_MOVS) cpu->esi += step;
        } else {
            repeat_move_or_fill<s, K == STR_MOVS>(guest_base, cpu->edi, cpu->esi, cpu->ecx,
                                                  backward, cpu->eax & kWidthMask<W>);
            cpu->edi += cpu->ecx * step;
            if (K == STR_MOVS) cpu->esi += cpu->ecx * step;
            cpu->ecx = 0;
        }
    } else if constexpr (K == STR_LODS) {
        // Only the last element loaded is seen.
        const u32 n = repeat == REP_NONE ? 1 : cpu->ecx;
        const u32 v = handler_read<W>(guest_base, cpu->esi + (n - 1) * step);
        cpu->eax = W == 32 ? v : (cpu->eax & ~kWidthMask<W>) | v;
        cpu->esi += n * step;
        if (repeat != REP_NONE) cpu->ecx = 0;
    } else {
        u32 k = cpu->ecx, a, b;
        for (;;) {
            a = K == STR_SCAS ? cpu->eax & kWidthMask<W> : handler_read<W>(guest_base, cpu->esi);
            b = handler_read<W>(guest_base, cpu->edi);
            cpu->edi += step;
            if (K == STR_CMPS) cpu->esi += step;
            if (repeat == REP_NONE) break;
            if ((repeat == REP_F3 && a != b) || (repeat == REP_F2 && a == b) || k == 1) {
                cpu->ecx = k - 1;
                break;
            }
            --k;
        }
        const AluResult out = alu_compute<FAM_SUB, W>(a, b, 0, 0);
        res = result_part<W>(out.r);
        cf = out.cf;
        of = out.of;
        cpu->pf = out.r & 0xFF;
    }
    TAIL_NEXT();
}

// ---- Bit tests, double shifts, scans, XADD, CMPXCHG ----

template <bool Memory, bool ImmediateIndex>
inline void bit_test(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    u32 bit, kind;
    if constexpr (ImmediateIndex) {
        bit = rec->imm & 31;
        kind = rec->imm >> 8;
    } else {
        bit = file_read<32>(file, rec->src);
        kind = rec->imm;
    }
    u32 address = 0, d;
    if constexpr (Memory) {
        address = file_address(file, rec);
        // A register index addresses a bit string: its signed dword number
        // picks the dword, its low five bits the bit in it.
        if constexpr (!ImmediateIndex) address += static_cast<u32>(static_cast<i32>(bit) >> 5) * 4;
        d = handler_read<32>(guest_base, address);
    } else {
        d = file_read<32>(file, rec->dst);
    }
    bit &= 31;
    const u32 mask = 1u << bit;
    cf = (d >> bit) & 1;
    if (kind != BITTEST_BT) {
        d = kind == BITTEST_BTS ? d | mask : kind == BITTEST_BTR ? d & ~mask : d ^ mask;
        rm_write<32, Memory>(guest_base, file, rec, address, d);
    }
    TAIL_NEXT();
}

template <bool Memory>
inline void double_shift(HANDLER_PARAMS) {
    const u32 count = (rec->imm & kShxdCountCl ? cpu->ecx : rec->imm) & 31;
    if (count == 0) TAIL_NEXT();
    REGISTER_FILE(file);
    const u32 address = Memory ? file_address(file, rec) : 0;
    const u32 d = rm_read<32, Memory>(guest_base, file, rec, address);
    const u32 e = file_read<32>(file, rec->src);
    u32 r;
    if (rec->imm & kShxdRight) {
        r = (d >> count) | (e << (32 - count));
        cf = (d >> (count - 1)) & 1;
    } else {
        r = (d << count) | (e >> (32 - count));
        cf = (d >> (32 - count)) & 1;
    }
    of = ((d ^ r) >> 31) & 1;
    res = r;
    cpu->pf = r & 0xFF;
    rm_write<32, Memory>(guest_base, file, rec, address, r);
    TAIL_NEXT();
}

template <bool Reverse, bool Memory>
inline void bit_scan(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    const u32 v = Memory ? handler_read<32>(guest_base, file_address(file, rec))
                         : file_read<32>(file, rec->src);
    // A zero source leaves the destination as it was.
    if (v != 0) file_write<32>(file, rec->dst, Reverse ? 31 - __builtin_clz(v) : __builtin_ctz(v));
    res = v;
    cf = 0;
    of = 0;
    TAIL_NEXT();
}

template <bool Memory>
inline void exchange_add(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    const u32 address = Memory ? file_address(file, rec) : 0;
    const u32 d = rm_read<32, Memory>(guest_base, file, rec, address);
    const u32 e = file_read<32>(file, rec->src);
    const AluResult out = alu_compute<FAM_ADD, 32>(d, e, 0, 0);
    // Source first, so XADD of a register with itself ends with the sum.
    file_write<32>(file, rec->src, d);
    rm_write<32, Memory>(guest_base, file, rec, address, out.r);
    res = out.r;
    cf = out.cf;
    of = out.of;
    cpu->pf = out.r & 0xFF;
    TAIL_NEXT();
}

template <bool Memory>
inline void compare_exchange(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    const u32 address = Memory ? file_address(file, rec) : 0;
    const u32 d = rm_read<32, Memory>(guest_base, file, rec, address);
    const AluResult out = alu_compute<FAM_SUB, 32>(file.word[REG_EAX], d, 0, 0);
    if (out.r == 0) {
        const u32 e = file_read<32>(file, rec->src);
        rm_write<32, Memory>(guest_base, file, rec, address, e);
    } else {
        // A memory destination is not written when the compare fails.
        file.word[REG_EAX] = d;
    }
    res = out.r;
    cf = out.cf;
    of = out.of;
    cpu->pf = out.r & 0xFF;
    TAIL_NEXT();
}

// ---- Stack, flags and accumulator ----

// PUSHAD and POPAD, or with W = 16 PUSHA and POPA (the low words, ESP
// moving by 16).
template <u32 W>
inline void push_all(u8* guest_base, GuestCpuState* cpu) {
    constexpr u32 s = W / 8;
    // ESP is stored as it was before the first push.
    const u32 sp = cpu->esp;
#pragma GCC unroll 8
    for (u32 n = 0; n < 8; ++n)
        handler_write<W>(guest_base, sp - (n + 1) * s, cpu->register_words[n] & kWidthMask<W>);
    cpu->esp = sp - 8 * s;
}

template <u32 W>
inline void pop_all(const u8* guest_base, GuestCpuState* cpu) {
    constexpr u32 s = W / 8;
    const u32 sp = cpu->esp;
    // The ESP slot, fourth from the top, is skipped.
#pragma GCC unroll 8
    for (u32 n = 0; n < 8; ++n) {
        if (n == REG_ESP) continue;
        u32& r = cpu->register_words[n];
        r = (r & ~kWidthMask<W>) | handler_read<W>(guest_base, sp + (7 - n) * s);
    }
    cpu->esp = sp + 8 * s;
}

}  // namespace

void generic_PUSHAD(HANDLER_PARAMS) {
    if (rec->imm == kStackWords16)
        push_all<16>(guest_base, cpu);
    else
        push_all<32>(guest_base, cpu);
    TAIL_NEXT();
}

void generic_POPAD(HANDLER_PARAMS) {
    if (rec->imm == kStackWords16)
        pop_all<16>(guest_base, cpu);
    else
        pop_all<32>(guest_base, cpu);
    TAIL_NEXT();
}

// PUSHF and POPF move the low word of the image: every flag kept lies there.
void generic_PUSHFD(HANDLER_PARAMS) {
    const u32 image = eflags_image(res, cf, of, cpu->pf, cpu->run);
    if (rec->imm == kStackWords16) {
        handler_write<16>(guest_base, cpu->esp - 2, image & 0xFFFF);
        cpu->esp -= 2;
    } else {
        handler_write<32>(guest_base, cpu->esp - 4, image);
        cpu->esp -= 4;
    }
    TAIL_NEXT();
}

void generic_POPFD(HANDLER_PARAMS) {
    u32 v;
    if (rec->imm == kStackWords16) {
        v = handler_read<16>(guest_base, cpu->esp);
        cpu->esp += 2;
    } else {
        v = handler_read<32>(guest_base, cpu->esp);
        cpu->esp += 4;
    }
    cpu->run.str_step = v & kEflagsDF ? -1 : 1;
    res = res_from_image(v);
    cf = v & kEflagsCF;
    of = (v & kEflagsOF) >> 11;
    cpu->pf = pf_from_image(v);
    TAIL_NEXT();
}

void generic_SAHF(HANDLER_PARAMS) {
    const u32 ah = (cpu->eax >> 8) & 0xFF;
    res = res_from_image(ah);
    cf = ah & kEflagsCF;
    cpu->pf = pf_from_image(ah);
    TAIL_NEXT();
}

void generic_LAHF(HANDLER_PARAMS) {
    const u32 low = eflags_image(res, cf, of, cpu->pf, cpu->run) & 0xFF;
    cpu->eax = (cpu->eax & 0xFFFF00FFu) | (low << 8);
    TAIL_NEXT();
}

void generic_CWDE(HANDLER_PARAMS) {
    cpu->eax = static_cast<u32>(static_cast<i32>(static_cast<i16>(cpu->eax)));
    TAIL_NEXT();
}

void generic_CBW(HANDLER_PARAMS) {
    cpu->eax = (cpu->eax & 0xFFFF0000u) |
               (static_cast<u32>(static_cast<i32>(static_cast<i8>(cpu->eax))) & 0xFFFF);
    TAIL_NEXT();
}

void generic_CDQ(HANDLER_PARAMS) {
    cpu->edx = static_cast<u32>(static_cast<i32>(cpu->eax) >> 31);
    TAIL_NEXT();
}

void generic_CWD(HANDLER_PARAMS) {
    cpu->edx = (cpu->edx & 0xFFFF0000u) | (cpu->eax & 0x8000 ? 0xFFFFu : 0);
    TAIL_NEXT();
}

void generic_CLD(HANDLER_PARAMS) {
    cpu->run.str_step = 1;
    TAIL_NEXT();
}

void generic_STD(HANDLER_PARAMS) {
    cpu->run.str_step = -1;
    TAIL_NEXT();
}

void generic_CLC(HANDLER_PARAMS) {
    cf = 0;
    TAIL_NEXT();
}

void generic_STC(HANDLER_PARAMS) {
    cf = 1;
    TAIL_NEXT();
}

void generic_CMC(HANDLER_PARAMS) {
    cf ^= 1;
    TAIL_NEXT();
}

void generic_XLAT(HANDLER_PARAMS) {
    cpu->eax =
        (cpu->eax & 0xFFFFFF00u) | guest_base[static_cast<u32>(cpu->ebx + (cpu->eax & 0xFF))];
    TAIL_NEXT();
}

void generic_CPUID(HANDLER_PARAMS) {
    const u32 leaf = cpu->eax;
    if (leaf == 0) {
        cpu->eax = kCpuidMaxLeaf;
        cpu->ebx = kCpuidVendorEbx;
        cpu->edx = kCpuidVendorEdx;
        cpu->ecx = kCpuidVendorEcx;
    } else if (leaf == 1) {
        cpu->eax = kCpuidSignature;
        cpu->ebx = 0;
        cpu->ecx = 0;
        cpu->edx = kCpuidFeaturesEdx;
    } else {
        cpu->eax = cpu->ebx = cpu->ecx = cpu->edx = 0;
    }
    TAIL_NEXT();
}

void generic_RDTSC(HANDLER_PARAMS) {
    const u64 t = host_time_stamp();
    cpu->eax = static_cast<u32>(t);
    cpu->edx = static_cast<u32>(t >> 32);
    TAIL_NEXT();
}

void generic_BSWAP(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    file_write<32>(file, rec->dst, __builtin_bswap32(file_read<32>(file, rec->dst)));
    TAIL_NEXT();
}

// ---- String instructions ----

#define DEFINE_STRING(kind, name)                                                    \
    void generic_##name##_S8(HANDLER_PARAMS) { string_op<kind, 8>(HANDLER_ARGS); }   \
    void generic_##name##_S16(HANDLER_PARAMS) { string_op<kind, 16>(HANDLER_ARGS); } \
    void generic_##name##_S32(HANDLER_PARAMS) { string_op<kind, 32>(HANDLER_ARGS); }
DEFINE_STRING(STR_MOVS, MOVS)
DEFINE_STRING(STR_STOS, STOS)
DEFINE_STRING(STR_LODS, LODS)
DEFINE_STRING(STR_SCAS, SCAS)
DEFINE_STRING(STR_CMPS, CMPS)
#undef DEFINE_STRING

// ---- Bit ops, XADD, CMPXCHG, segment reads ----

void generic_BT_RR(HANDLER_PARAMS) { bit_test<false, false>(HANDLER_ARGS); }
void generic_BT_MR(HANDLER_PARAMS) { bit_test<true, false>(HANDLER_ARGS); }
void generic_BT_RI(HANDLER_PARAMS) { bit_test<false, true>(HANDLER_ARGS); }
void generic_BT_MI(HANDLER_PARAMS) { bit_test<true, true>(HANDLER_ARGS); }
void generic_SHXD_R(HANDLER_PARAMS) { double_shift<false>(HANDLER_ARGS); }
void generic_SHXD_M(HANDLER_PARAMS) { double_shift<true>(HANDLER_ARGS); }
void generic_BSF_RR(HANDLER_PARAMS) { bit_scan<false, false>(HANDLER_ARGS); }
void generic_BSF_RM(HANDLER_PARAMS) { bit_scan<false, true>(HANDLER_ARGS); }
void generic_BSR_RR(HANDLER_PARAMS) { bit_scan<true, false>(HANDLER_ARGS); }
void generic_BSR_RM(HANDLER_PARAMS) { bit_scan<true, true>(HANDLER_ARGS); }
void generic_XADD_R32(HANDLER_PARAMS) { exchange_add<false>(HANDLER_ARGS); }
void generic_XADD_M32(HANDLER_PARAMS) { exchange_add<true>(HANDLER_ARGS); }
void generic_CMPXCHG_R32(HANDLER_PARAMS) { compare_exchange<false>(HANDLER_ARGS); }
void generic_CMPXCHG_M32(HANDLER_PARAMS) { compare_exchange<true>(HANDLER_ARGS); }

void generic_SEG_R(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    file_write<32>(file, rec->dst, rec->imm);
    TAIL_NEXT();
}

void generic_SEG_M(HANDLER_PARAMS) {
    REGISTER_FILE(file);
    handler_write<16>(guest_base, file_address(file, rec), rec->imm);
    TAIL_NEXT();
}
