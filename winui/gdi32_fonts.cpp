// gdi32 fonts: the font table, the faces and font resources the game
// registers, the mapping of a Windows face to a host font file, and opening
// SDL2_ttf fonts with their size, hinting and style.
#include <fontconfig/fontconfig.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "runtime/drives.h"
#include "runtime/guest_access.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/log.h"
#include "runtime/shim.h"
#include "winui/gdi32.h"
#include "winui/gdi32_font_file.h"
#include "winui/gdi32_internal.h"
#include "winui/gdi32_shims.h"

namespace {

constexpr u32 kMaxRegisteredFaces = 16;
constexpr u32 kMaxFontResources = 16;
constexpr u32 kFaceMax = 31;
constexpr i32 kBoldWeight = 600;
constexpr u32 kAntialiased = 4, kClearType = 5, kNonAntialiased = 3;
constexpr u32 kErrorFileExists = 80;
constexpr i32 kMaxPixelSize = 512;

// A font handle is kFontHandleBase plus an index into this table. The TTF_Font of a used slot
// stays null until font_open first needs it.
FontRecord fonts[kFontSlots];
// Stands in for the stock font and for any handle without a used slot, so font_record never
// returns null. Its height of -11 asks for 11 pixels.
FontRecord default_font = {true, -11, 400, 0, 0, "MS Sans Serif", nullptr, false, false, 0};

struct RegisteredFace {
    std::string family;
    std::string path;
};
// Faces from AddFontResourceA, searched by family name before any host font. Each path appears at
// most once, because AddFontResourceA checks is_registered_path before adding.
std::vector<RegisteredFace> registered_faces;

struct FontResource {
    std::string name;
    std::string path;
};
// Resource names made by CreateScalableFontResourceA, each with the host path of its font. The
// link lives only in this table, and AddFontResourceA looks names up here before it treats them as
// file names.
std::vector<FontResource> font_resources;

const char* const kFontFolders[] = {
    "/usr/share/fonts/truetype/liberation/",
    "/usr/share/fonts/truetype/liberation2/",
    "/usr/share/fonts/liberation/",
    "/usr/share/fonts/liberation-sans/",
    "/usr/share/fonts/TTF/",
    "/usr/share/fonts/truetype/dejavu/",
};

FontSearch search = font_search_default();
// Font files that did not open, each named once in the log.
std::set<std::string> unopened;

bool readable_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), R_OK) == 0;
}

bool starts_with_nocase(const char* s, const char* prefix) {
    return ::strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

bool ttf_ready() { return TTF_WasInit() || TTF_Init() == 0; }

// At most max bytes of the guest string at address, up to its NUL or the
// end of committed memory.
std::string guest_prefix(GuestAddress address, u32 max) {
    char bytes[256];
    // Clamping to the committed bytes lets a short name that ends just before uncommitted memory
    // still be read, where copying a fixed length would fail.
    const u32 n = std::min<u32>(guest_bytes_committed(address, max), sizeof bytes);
    if (!address || !guest_copy_in(bytes, address, n)) return "";
    return std::string(bytes, strnlen(bytes, n));
}

bool is_registered_path(const std::string& path) {
    for (const RegisteredFace& f : registered_faces)
        if (f.path == path) return true;
    return false;
}

// Opens a font file at a size, from the cache in memory when it can be read.
TTF_Font* open_font_file(const std::string& path, int size, int* cache_index) {
    *cache_index = read_font_file(path.c_str());
    size_t length = 0;
    // SDL_ttf goes on reading from this memory while the font is open, which works because cache
    // entries are never dropped. The 1 makes TTF_CloseFont free the stream object, not the bytes.
    // The length fits an int because the cache refuses files over 64 MiB.
    if (const u8* bytes = font_file_bytes(*cache_index, &length))
        return TTF_OpenFontRW(SDL_RWFromConstMem(bytes, static_cast<int>(length)), 1, size);
    // Reached when the cache gave -1, for example because it is full. The font can still open from
    // disk, but the caller then has no bytes in which to look for a gasp table.
    return TTF_OpenFont(path.c_str(), size);
}

// Fills the lowest free slot without opening a font file, so a missing font shows only when text
// is first drawn or measured. With every slot taken it returns kStockFont, which font_record maps
// to the default font.
u32 new_font(i32 height, i32 weight, u32 italic, u32 underline, u32 quality,
             const std::string& face) {
    for (u32 slot = 0; slot < kFontSlots; ++slot) {
        FontRecord& f = fonts[slot];
        if (f.used) continue;
        f = FontRecord{};
        f.used = true;
        f.height = height;
        f.weight = weight;
        f.italic = italic ? 1 : 0;
        f.underline = underline ? 1 : 0;
        f.quality = quality;
        // A longer name is cut to the 31 characters that fit before the NUL.
        std::snprintf(f.face, sizeof f.face, "%s", face.c_str());
        return kFontHandleBase + slot;
    }
    return kStockFont;
}

std::string trace_text(GuestAddress address) {
    std::string s;
    return address && guest_string(address, &s, 1024) ? s : "";
}

}  // namespace

FontSearch font_search_default() {
    FontSearch s{fontconfig_match, {}};
    for (const char* folder : kFontFolders) s.folders.push_back(folder);
    return s;
}

void font_search_set(const FontSearch& s) { search = s; }

std::string fontconfig_match(const char* pattern) {
    if (!FcInit()) return "";
    FcPattern* p = FcNameParse(reinterpret_cast<const FcChar8*>(pattern));
    if (!p) return "";
    // FcFontMatch expects a pattern that has been through both substitutions, the configured rules
    // first and then the defaults for whatever is still unset.
    FcConfigSubstitute(nullptr, p, FcMatchPattern);
    FcDefaultSubstitute(p);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, p, &result);
    std::string file;
    FcChar8* value = nullptr;
    // The string belongs to match, so it is copied into file before match is destroyed.
    if (match && FcPatternGetString(match, FC_FILE, 0, &value) == FcResultMatch)
        file = reinterpret_cast<const char*>(value);
    if (match) FcPatternDestroy(match);
    FcPatternDestroy(p);
    return file;
}

// Tries registered faces, then the matcher, then Liberation files in the folders, then DejaVu
// Sans, and returns the first hit or "" when nothing is readable. Bold "Times New Roman" asks the
// matcher for "Liberation Serif:style=Bold" and then looks for LiberationSerif-Bold.ttf in each
// folder.
std::string font_file_for_face(const char* face, bool bold, bool italic) {
    if (!face) face = "";
    // A registered face wins whatever bold and italic say, since it is a single file. font_open
    // makes up for the missing variants.
    for (const RegisteredFace& f : registered_faces)
        if (::strcasecmp(f.family.c_str(), face) == 0) return f.path;

    std::string family = "Liberation Sans";
    if (starts_with_nocase(face, "Times") || std::strcmp(face, "MS Serif") == 0 ||
        std::strcmp(face, "Georgia") == 0)
        family = "Liberation Serif";
    else if (starts_with_nocase(face, "Courier") || std::strcmp(face, "Fixedsys") == 0 ||
             std::strcmp(face, "Terminal") == 0)
        family = "Liberation Mono";
    const char* style = bold && italic ? "Bold Italic"
                        : bold         ? "Bold"
                        : italic       ? "Italic"
                                       : "Regular";

    if (search.matcher) {
        std::string found = search.matcher((family + ":style=" + style).c_str());
        if (found.size() > 511) found.resize(511);
        // fontconfig answers with its nearest font even when the family is not installed, so this
        // may be another family. The folders below matter only when there is no matcher or its
        // answer cannot be read.
        if (!found.empty() && readable_file(found)) return found;
    }

    const bool serif = family.find("Serif") != std::string::npos;
    const bool mono = family.find("Mono") != std::string::npos;
    const char* stem = serif ? "LiberationSerif" : mono ? "LiberationMono" : "LiberationSans";
    const char* variant = bold && italic ? "BoldItalic"
                          : bold         ? "Bold"
                          : italic       ? "Italic"
                                         : "Regular";
    const std::string file = std::string(stem) + "-" + variant + ".ttf";
    for (const std::string& folder : search.folders)
        if (readable_file(folder + file)) return folder + file;
    // The last resort in the folders is sans serif for every family and ignores italic, as
    // readable text matters more here than the right shape.
    const char* dejavu = bold ? "DejaVuSans-Bold.ttf" : "DejaVuSans.ttf";
    for (const std::string& folder : search.folders)
        if (readable_file(folder + dejavu)) return folder + dejavu;
#ifdef __APPLE__
    const char* mac_face = serif ? "Times New Roman" : mono ? "Courier New" : "Arial";
    const char* mac_style = bold && italic ? " Bold Italic"
                            : bold         ? " Bold"
                            : italic       ? " Italic"
                                           : "";
    const std::string mac =
        std::string("/System/Library/Fonts/Supplemental/") + mac_face + mac_style + ".ttf";
    if (readable_file(mac)) return mac;
#endif
    return "";
}

FontRecord* font_record(u32 handle) {
    // The range test must come first, because it keeps the subtraction from wrapping and the index
    // from being formed out of a foreign handle.
    if (handle >= kFontHandleBase && handle < kStockFont && fonts[handle - kFontHandleBase].used)
        return &fonts[handle - kFontHandleBase];
    return &default_font;
}

bool font_slot_used(u32 handle) {
    return handle >= kFontHandleBase && handle < kStockFont && fonts[handle - kFontHandleBase].used;
}

// The default font has no slot, so it is never closed here. Resetting the record both frees the
// slot for new_font and drops the pointer to the closed font.
void font_close_slot(u32 handle) {
    if (!font_slot_used(handle)) return;
    FontRecord& f = fonts[handle - kFontHandleBase];
    if (f.font) TTF_CloseFont(f.font);
    f = FontRecord{};
}

// A negative height is the character height itself, while a positive one is the cell height with
// its leading, taken here as 87 percent glyph. So -12 gives 12 and 16 gives 1392 / 100 = 13. A
// height of 1 gives 0, which font_open turns into 11. The 64-bit steps keep INT32_MIN, whose
// negation does not fit, and large positive heights from overflowing.
i32 font_pixel_size(i32 height) {
    if (height < 0) return static_cast<i32>(-i64{height} > INT32_MAX ? INT32_MAX : -i64{height});
    if (height > 0) return static_cast<i32>(i64{height} * 87 / 100);
    return 11;
}

// Opens the record's font once and keeps it, so later changes to the record's size or style would
// not reach it. On failure record->font stays null and the next call tries again.
TTF_Font* font_open(FontRecord* record) {
    if (record->font) return record->font;
    if (!ttf_ready()) return nullptr;
    const std::string path =
        font_file_for_face(record->face, record->weight >= kBoldWeight, record->italic != 0);
    if (path.empty()) {
        hle_log("[gdi] no TrueType font for \"%s\": text is not drawn", record->face);
        return nullptr;
    }
    const i32 asked = font_pixel_size(record->height);
    // A hostile height must not make every text call render giant glyphs.
    const int size = asked == 0 ? 11 : std::min(asked, kMaxPixelSize);
    int index;
    TTF_Font* font = open_font_file(path, size, &index);
    if (!font) {
        // insert reports whether the path is new, so repeated tries on the same file log one line.
        if (unopened.insert(path).second)
            hle_log("[gdi] font file %s does not open (%s): text is not drawn", path.c_str(),
                    SDL_GetError());
        return nullptr;
    }
    bool antialias = true;
    // Quality 3 turns smoothing off and 4 or 5 turn it on regardless of the file. Any other value
    // leaves the choice to the gasp table, and without cached bytes the text stays smoothed.
    if (record->quality == kNonAntialiased) {
        antialias = false;
    } else if (record->quality != kAntialiased && record->quality != kClearType) {
        size_t length = 0;
        if (const u8* bytes = font_file_bytes(index, &length))
            antialias = font_gasp_antialias(bytes, length, asked);
    }
    record->no_antialias = !antialias;
    // Mono hinting fits outlines to whole pixels, which glyphs drawn without grey levels need to
    // keep even stems.
    TTF_SetFontHinting(font, antialias ? TTF_HINTING_NORMAL : TTF_HINTING_MONO);
    // Without kerning, a glyph's advance does not depend on its neighbour.
    TTF_SetFontKerning(font, 0);
    int style = TTF_STYLE_NORMAL;
    record->synthetic_bold = false;
    // Host files are looked up by weight and slant, but a registered file is used for all of them,
    // so its italic comes from SDL_ttf. Bold is only flagged in the record and TTF_STYLE_BOLD is
    // not set.
    if (is_registered_path(path)) {
        record->synthetic_bold = record->weight >= kBoldWeight;
        if (record->italic) style |= TTF_STYLE_ITALIC;
    }
    if (record->underline) style |= TTF_STYLE_UNDERLINE;
    TTF_SetFontStyle(font, style);
    record->font = font;
    return font;
}

// Shims.

void CreateFontA() {
    // Arguments count from 1 in the order of the Windows call: 1 is the height, 5 the weight, 6
    // italic, 7 underline, 12 the quality and 14 the face name. A null face means Arial.
    const GuestAddress face = shim_arg(14);
    shim_return(new_font(static_cast<i32>(shim_arg(1)), static_cast<i32>(shim_arg(5)), shim_arg(6),
                         shim_arg(7), shim_arg(12), face ? guest_prefix(face, kFaceMax) : "Arial"),
                14);
}

void CreateFontIndirectA() {
    struct {
        i32 height, width, escapement, orientation, weight;
        u8 italic, underline, strike_out, charset, out_precision, clip_precision, quality, pitch;
        char face[32];
    } lf;
    // The struct is filled straight from guest memory, so it must match LOGFONTA: five 4-byte
    // fields, eight single bytes and 32 for the name make 60.
    static_assert(sizeof lf == 60);
    // Without a LOGFONTA the game draws with the default font.
    if (!shim_arg(1) || !guest_copy_in(&lf, shim_arg(1), sizeof lf))
        return shim_return(kStockFont, 1);
    // The guest may fill all 32 bytes without a NUL, so the length is capped instead of relying on
    // one.
    const std::string face(lf.face, strnlen(lf.face, kFaceMax));
    if (trace_flag)
        hle_log(
            "[gdi] CreateFontIndirectA(\"%s\", height %d, width %d, weight %d, italic %d, "
            "underline %d, quality %d)",
            face.c_str(), lf.height, lf.width, lf.weight, lf.italic, lf.underline, lf.quality);
    shim_return(new_font(lf.height, lf.weight, lf.italic, lf.underline, lf.quality, face), 1);
}

void AddFontResourceA() {
    const GuestAddress name_at = shim_arg(1);
    std::string name;
    if (!name_at) return shim_return(0, 1);
    if (!guest_string(name_at, &name, kHostPathMax)) return shim_return(bad_pointer(0), 1);
    std::string path;
    // A name made by CreateScalableFontResourceA stands for the font behind it. Only when none
    // matches is the name resolved as a file of its own.
    for (const FontResource& r : font_resources)
        if (::strcasecmp(r.name.c_str(), name.c_str()) == 0) path = r.path;
    if (path.empty()) {
        char host[kHostPathMax];
        if (host_path_for_read(name.c_str(), host, sizeof host)) path = host;
    }
    if (path.empty() || !ttf_ready()) {
        hle_log("[gdi] AddFontResourceA(\"%s\"): no such file", name.c_str());
        return shim_return(0, 1);
    }
    // Adding the same file again succeeds without a second entry, even under another resource
    // name.
    if (is_registered_path(path)) return shim_return(1, 1);
    int index;
    // The size of 12 has no effect on the result, since the font is opened only to prove that it
    // loads and to read its family name.
    TTF_Font* font = open_font_file(path, 12, &index);
    const char* family = font ? TTF_FontFaceFamilyName(font) : nullptr;
    if (!font || !family || !*family) {
        hle_log("[gdi] AddFontResourceA(\"%s\"): no font in %s (%s)", name.c_str(), path.c_str(),
                SDL_GetError());
        if (font) TTF_CloseFont(font);
        return shim_return(0, 1);
    }
    if (registered_faces.size() < kMaxRegisteredFaces) {
        // The family name belongs to the open font, so it is copied before TTF_CloseFont below.
        registered_faces.push_back({std::string(family).substr(0, 63), path});
        hle_log("[gdi] font \"%s\" from %s", registered_faces.back().family.c_str(), path.c_str());
    }
    TTF_CloseFont(font);
    shim_return(1, 1);
}

// Writes no resource file. It checks that the font exists on the host and remembers the name, so
// that a later AddFontResourceA with that name finds it.
void CreateScalableFontResourceA() {
    const GuestAddress resource_at = shim_arg(2), file_at = shim_arg(3), current_at = shim_arg(4);
    const std::string resource = trace_text(resource_at), file = trace_text(file_at);
    const std::string current = trace_text(current_at);
    if (trace_flag)
        hle_log("[gdi] CreateScalableFontResourceA(%u, \"%s\", \"%s\", \"%s\")", shim_arg(1),
                resource.c_str(), file.c_str(), current.c_str());
    if (!resource_at || !file_at) return shim_return(0, 4);
    // Windows refuses to overwrite an existing resource file, and a name already in the table
    // fails in the same way. This also keeps the names unique for the lookup in AddFontResourceA.
    for (const FontResource& r : font_resources)
        if (::strcasecmp(r.name.c_str(), resource.c_str()) == 0)
            return shim_return(win32_fail(kErrorFileExists, 0), 4);
    if (font_resources.size() >= kMaxFontResources) return shim_return(0, 4);
    // The directory is used only for a bare file name: "a.ttf" with "C:\GAME" becomes
    // "C:\GAME\a.ttf", while a name with a backslash is taken as it is.
    const std::string wanted =
        file.find('\\') != std::string::npos || current.empty() ? file : current + "\\" + file;
    char host[kHostPathMax];
    // If the joined path is not found, the file name is tried alone. Either call leaves its result
    // in host.
    if (host_path_for_read(wanted.c_str(), host, sizeof host) ||
        host_path_for_read(file.c_str(), host, sizeof host)) {
        font_resources.push_back({resource.substr(0, 259), host});
        return shim_return(1, 4);
    }
    hle_log("[gdi] CreateScalableFontResourceA(\"%s\", \"%s\", \"%s\"): no such file",
            resource.c_str(), file.c_str(), current.c_str());
    shim_return(0, 4);
}

// Reports success and leaves the face registered, so font_file_for_face goes on finding it.
void RemoveFontResourceA() { shim_return(1, 1); }
