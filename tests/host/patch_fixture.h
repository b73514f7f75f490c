// A stand-in for the game's image for the tests of the adaptations that
// search and patch its code: one committed region at the usual image base,
// bytes written at chosen addresses, and the guest-name table filled by hand
// (each function ends where the next name begins).
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "host/game_adaptations.h"
#include "host/guest_names.h"
#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"

namespace patchtest {

constexpr u32 kImage = 0x00400000;
constexpr u32 kImageSize = 0x00200000;

inline std::vector<u8> bytes_at(u32 address, u32 n) {
    std::vector<u8> out(n);
    EXPECT_TRUE(guest_copy_in(out.data(), address, n)) << std::hex << address;
    return out;
}

inline void put_bytes(u32 address, const std::vector<u8>& b) {
    ASSERT_TRUE(guest_copy_out(address, b.data(), static_cast<u32>(b.size())))
        << std::hex << address;
}

inline void put32(u32 address, u32 value) { ASSERT_TRUE(guest_put(address, value)); }

inline u32 get32(u32 address) {
    u32 v = 0;
    EXPECT_TRUE(guest_get(address, &v)) << std::hex << address;
    return v;
}

inline std::vector<u8> le32(u32 v) {
    return {static_cast<u8>(v), static_cast<u8>(v >> 8), static_cast<u8>(v >> 16),
            static_cast<u8>(v >> 24)};
}

// b followed by the little-endian bytes of each value.
inline std::vector<u8> with32(std::vector<u8> b, std::initializer_list<u32> values) {
    for (u32 v : values) {
        const auto w = le32(v);
        b.insert(b.end(), w.begin(), w.end());
    }
    return b;
}

inline std::vector<u8> cat(std::initializer_list<std::vector<u8>> parts) {
    std::vector<u8> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The image region, zeroed again for every test.
class PatchImage : public ::testing::Test {
protected:
    void SetUp() override {
        guest_memory_reserve();
        u32 start = 0, end = 0;
        if (!guest_region_find(kImage, &start, &end)) {
            ASSERT_EQ(guest_region_alloc(kImage, kImageSize), kImage);
        }
        std::vector<u8> zero(kImageSize, 0);
        ASSERT_TRUE(guest_copy_out(kImage, zero.data(), kImageSize));
        guest_symbols_clear();
        // Names outside the image are not the game's.
        set_game_image(kImage, kImageSize);
    }
    void TearDown() override {
        guest_symbols_clear();
        set_game_image(0, 0);
    }

    // A named function of the given bytes at address; an end marker right
    // behind it unless another name follows.
    void function(const char* name, u32 address, const std::vector<u8>& code) {
        put_bytes(address, code);
        ASSERT_TRUE(guest_symbol_add(address, name));
        ASSERT_TRUE(guest_symbol_add(address + static_cast<u32>(code.size()), "W?End$n"));
    }
};

}  // namespace patchtest
