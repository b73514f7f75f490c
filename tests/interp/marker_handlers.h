// Tables of distinct do-nothing handlers, to stand in for handler tables
// that are not built yet and to tell which entry a selector picked.
#pragma once

#include <array>
#include <cstddef>
#include <utility>

#include "interp/record.h"

// Which marker ran last; the distinct stores also keep the linker from
// folding the markers into one function.
inline volatile std::size_t marker_hit = 0;

template <std::size_t Tag, std::size_t I>
void marker_handler(HANDLER_PARAMS) {
    marker_hit = Tag * 100000 + I;
}

template <std::size_t Tag, std::size_t... I>
constexpr std::array<HandlerFn, sizeof...(I)> make_markers(std::index_sequence<I...>) {
    return {marker_handler<Tag, I>...};
}

// N distinct handlers; Tag keeps tables of the same size apart.
template <std::size_t Tag, std::size_t N>
inline constexpr std::array<HandlerFn, N> kMarkers =
    make_markers<Tag>(std::make_index_sequence<N>{});

// Index of fn in table, or -1.
template <std::size_t N>
int marker_index(const std::array<HandlerFn, N>& table, HandlerFn fn) {
    for (std::size_t i = 0; i < N; ++i)
        if (table[i] == fn) return static_cast<int>(i);
    return -1;
}
