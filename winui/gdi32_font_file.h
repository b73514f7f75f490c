// Font files as the game's text reads them: the cache of whole files in host
// memory and the one table read from them by hand, 'gasp'. Font files are
// untrusted (the game can register its own), so nothing here reads outside
// the bytes it is given.
#pragma once

#include <cstddef>

#include "runtime/types.h"

constexpr u32 kFontFileCacheSize = 32;
// Files past this are not read into memory.
constexpr u64 kFontFileMaxBytes = 64ull << 20;

// Whether text of this pixel size is drawn anti-aliased, from the file's
// 'gasp' table: false only when the first range whose upper size limit is at
// least pixel_size lacks the grey-scale bit. A file without a sound table
// directory or 'gasp' table, or without such a range, is anti-aliased.
bool font_gasp_antialias(const u8* data, size_t size, i32 pixel_size);

// The cache index of the file's contents, read on first use, or -1 (the
// cache is full, the file does not open, is empty, too large or reads short).
int read_font_file(const char* path);
// The bytes of a cache entry; null for an index that holds none.
const u8* font_file_bytes(int index, size_t* size);
