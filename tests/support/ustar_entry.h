// One ustar header and its data, written by hand so that a test archive can
// say what no archiver would: forged names, links, a size it does not hold.
#pragma once

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

// size_octal, when given, is the 11-digit size the header declares instead
// of the data's own.
inline std::string ustar_entry(const std::string& name, char type, const std::string& link,
                               const std::string& data, const char* size_octal = nullptr) {
    std::string h(512, '\0');
    std::memcpy(&h[0], name.data(), std::min<size_t>(name.size(), 100));
    std::memcpy(&h[100], "0000644", 7);
    std::memcpy(&h[108], "0000000", 7);
    std::memcpy(&h[116], "0000000", 7);
    char size[13];
    std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(data.size()));
    std::memcpy(&h[124], size_octal ? size_octal : size, 11);
    std::memcpy(&h[136], "14000000000", 11);
    h[156] = type;
    std::memcpy(&h[157], link.data(), std::min<size_t>(link.size(), 100));
    std::memcpy(&h[257], "ustar", 6);
    std::memcpy(&h[263], "00", 2);
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char check[8];
    std::snprintf(check, sizeof check, "%06o", sum);
    std::memcpy(&h[148], check, 7);
    return h + data + std::string((512 - data.size() % 512) % 512, '\0');
}
