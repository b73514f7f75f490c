// The register file of the generic handlers: the guest CPU state's ten
// register words (EAX..EDI, then 0 for REG_NONE and fs_base for REG_FSBASE),
// used in place. A register code is a byte offset into it (8- and 16-bit
// operands in place, AH..BH included); base and index are word numbers.
#pragma once

#include "interp/alu.h"
#include "interp/record.h"
#include "runtime/cpu_state.h"

struct RegisterFile {
    u32* word;
};

#define REGISTER_FILE(file) \
    const RegisterFile file { cpu->register_words }

// The W-bit register operand with code `code`.
template <u32 W>
inline u32 file_read(const RegisterFile& file, u32 code) {
    const u32 word = file.word[code >> 2];
    if constexpr (W == 32)
        return word;
    else if constexpr (W == 16)
        return word & 0xFFFF;
    else
        return (word >> ((code & 3) * 8)) & 0xFF;
}

// Writes only the operand's bits; value holds W bits.
template <u32 W>
inline void file_write(const RegisterFile& file, u32 code, u32 value) {
    u32& word = file.word[code >> 2];
    if constexpr (W == 32) {
        word = value;
    } else if constexpr (W == 16) {
        word = (word & 0xFFFF0000u) | (value & 0xFFFF);
    } else {
        const u32 shift = (code & 3) * 8;
        word = (word & ~(0xFFu << shift)) | ((value & 0xFF) << shift);
    }
}

// The guest address of the record's memory operand, modulo 2^32.
inline u32 file_address(const RegisterFile& file, const DecodedRecord* rec) {
    return file.word[rec->base] + static_cast<u32>(rec->disp) +
           (file.word[rec->index] << rec->index_shift);
}

// The destination of an r/m form: the memory operand at address when
// Memory, else the register rec->dst.
template <u32 W, bool Memory>
inline u32 rm_read(const u8* guest_base, const RegisterFile& file, const DecodedRecord* rec,
                   u32 address) {
    if constexpr (Memory)
        return handler_read<W>(guest_base, address);
    else
        return file_read<W>(file, rec->dst);
}

template <u32 W, bool Memory>
inline void rm_write(u8* guest_base, const RegisterFile& file, const DecodedRecord* rec,
                     u32 address, u32 value) {
    if constexpr (Memory)
        handler_write<W>(guest_base, address, value);
    else
        file_write<W>(file, rec->dst, value);
}
