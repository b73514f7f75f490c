#include "host/game_scan.h"

#include <cstring>
#include <vector>

#include "host/game_adaptations.h"
#include "interp/hooks.h"
#include "runtime/guest_access.h"

namespace {

// The window cut to the image, or an empty one.
ScanWindow cut_to_image(u32 start, u64 end) {
    if (!in_game_image(start)) return {0, 0};
    const u64 image_end = game_image_end();
    return {start, static_cast<u32>(end < image_end ? end : image_end)};
}

// The first position from `from` on where n bytes inside the window match,
// or 0.
template <class Match>
u32 find_first(const ScanWindow& window, u32 n, u32 from, Match match) {
    if (window.end <= window.start || n == 0 || window.end - window.start < n) return 0;
    const u8* bytes = guest_span(window.start, window.end - window.start);
    if (!bytes) return 0;
    const u32 first = from > window.start ? from : window.start;
    for (u64 p = first; p + n <= window.end; ++p)
        if (match(bytes + (p - window.start))) return static_cast<u32>(p);
    return 0;
}

}  // namespace

ScanWindow usual_window(u32 start, u32 function_end) {
    const u64 end = function_end > start && function_end - start <= kUsualSpanMax
                        ? function_end
                        : static_cast<u64>(start) + kUsualFallback;
    return cut_to_image(start, end);
}

ScanWindow fixed_window(u32 start, u32 length) {
    return cut_to_image(start, static_cast<u64>(start) + length);
}

u32 find_bytes(const ScanWindow& window, const u8* pattern, u32 n, u32 from) {
    return find_first(window, n, from,
                      [&](const u8* at) { return std::memcmp(at, pattern, n) == 0; });
}

u32 find_pattern(const ScanWindow& window, std::initializer_list<int> pattern, u32 from) {
    return find_first(window, static_cast<u32>(pattern.size()), from, [&](const u8* at) {
        u32 i = 0;
        for (int b : pattern) {
            if (b != kAnyByte && at[i] != static_cast<u8>(b)) return false;
            ++i;
        }
        return true;
    });
}

bool read_image_u8(u32 address, u8* out) {
    return in_game_image(address, 1) && guest_get(address, out);
}

bool read_image_u32(u32 address, u32* out) {
    return in_game_image(address, 4) && guest_get(address, out);
}

bool is_call_to(u32 position, u32 target) {
    u8 op = 0;
    u32 displacement = 0;
    if (!read_image_u8(position, &op) || op != 0xE8) return false;
    if (!read_image_u32(position + 1, &displacement)) return false;
    return position + 5 + displacement == target;
}

std::vector<u32> calls_to(const ScanWindow& window, u32 target) {
    std::vector<u32> calls;
    for_each_call(window, target, [&calls](u32 at) { calls.push_back(at); });
    return calls;
}

bool hooks_fit(std::size_t n) {
    return interp_hook_count <= kMaxHooks && n <= kMaxHooks - interp_hook_count;
}
