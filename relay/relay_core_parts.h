// What the files of the relay's rules share: a few constants, helpers of
// the tables and the templates of RelayCore that more than one of them uses.
#pragma once

#include <iterator>
#include <string>
#include <unordered_map>

#include "relay/relay_core.h"

namespace relay_parts {

constexpr u64 kMinute = 60000;

inline std::string seconds(u64 ms) { return std::to_string((ms + 500) / 1000); }

// The /24 network of an address: one owner's addresses tend to share it.
inline u32 prefix_of(u32 ip) { return ip >> 8; }

inline size_t count_of(const std::unordered_map<u32, size_t, RelayHash>& t, u32 key) {
    auto it = t.find(key);
    return it == t.end() ? size_t(0) : it->second;
}

inline void count_down(std::unordered_map<u32, size_t, RelayHash>& t, u32 key) {
    auto it = t.find(key);
    if (it != t.end() && --it->second == 0) t.erase(it);
}

}  // namespace relay_parts

template <typename K, typename V>
V* RelayCore::Ordered<K, V>::find(const K& k) {
    auto it = map.find(k);
    return it == map.end() ? nullptr : &it->second.value;
}

template <typename K, typename V>
V& RelayCore::Ordered<K, V>::touch(const K& k, bool* made) {
    auto it = map.find(k);
    *made = it == map.end();
    if (*made) {
        order.push_back(k);
        it = map.emplace(k, Entry{V{}, std::prev(order.end())}).first;
    } else {
        order.splice(order.end(), order, it->second.place);
    }
    return it->second.value;
}

template <typename K, typename V>
void RelayCore::Ordered<K, V>::erase(const K& k) {
    auto it = map.find(k);
    if (it == map.end()) return;
    order.erase(it->second.place);
    map.erase(it);
}

template <typename Why>
void RelayCore::refuse(const RelayEndpoint& from, Source* source, Why why, u64 now,
                       Minute* budget) {
    ++counts_.refused;
    if (source) {
        if (source->told && now - source->refusal_told < limits_.refusal_every_ms) return;
        source->told = true;
        source->refusal_told = now;
    }
    say([&] { return "refused " + from.text() + ": " + why(); }, now, budget);
}
