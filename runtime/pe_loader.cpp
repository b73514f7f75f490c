/*
 * Turns a PE32 file into an image in guest memory and points its imports at addresses a resolver
 * supplies. The load functions all end in pe_load_bytes, which checks headers and sections,
 * reserves a region, copies the bytes in, relocates them if the base differs and fills a PeImage.
 * Binding is a separate, later step: it takes that PeImage and reads the import tables from guest
 * memory, no longer from the file. The only state kept between calls is the pool of import names.
 */
#include "runtime/pe_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/guest_memory.h"
#include "runtime/log.h"
#include "runtime/shim.h"

namespace {

constexpr u32 kPageSize = 4096;
constexpr u32 kDosHeaderSize = 64;
constexpr u32 kLfanewOffset = 0x3C;
// Signature, file header and the optional header up to the last directory read.
constexpr u32 kNtHeadersRead = 248;
constexpr u32 kSectionHeaderSize = 40;
// The 64-bit format has 0x20B here and a different header layout, so it is refused.
constexpr u16 kMagicPe32 = 0x10B;

// NT header offsets, from the "PE" signature.
constexpr u32 kNumberOfSections = 6;
constexpr u32 kTimeDateStamp = 8;
constexpr u32 kSizeOfOptionalHeader = 20;
// The optional header starts at 24, after the 4-byte signature and the 20-byte file header.
constexpr u32 kMagic = 24;
constexpr u32 kAddressOfEntryPoint = 40;
constexpr u32 kImageBase = 52;
constexpr u32 kSizeOfImage = 80;
constexpr u32 kSizeOfHeaders = 84;
// The directories start at 120 and take 8 bytes each, an RVA and a size: import is number 1, so
// 128, resource number 2, so 136, and relocation number 5, so 160.
constexpr u32 kImportDirectory = 128;
constexpr u32 kResourceDirectory = 136;
constexpr u32 kRelocationDirectory = 160;

constexpr u32 kImportDescriptorSize = 20;
// Set in a lookup entry that imports by number, with the ordinal in the low 16 bits; clear in one
// that holds the RVA of a name.
constexpr u32 kOrdinalFlag = 0x80000000;
constexpr u32 kOrdinalDllNameMax = 80;
// No real image comes near these; they keep a hostile file from making the
// binder loop for hours or intern megabytes of "names".
constexpr u32 kMaxImports = 0x10000;
constexpr u32 kNameMax = 4096;

// The relocation type that adds the whole 32-bit delta. Entries of another type, such as the type
// 0 padding, are skipped.
constexpr u16 kRelocHighLow = 3;

// Copies the bytes because a field may lie at an unaligned offset. It checks nothing: the caller
// must know that the bytes at at lie inside the file.
u16 file16(const u8* data, u64 at) {
    u16 v;
    std::memcpy(&v, data + at, sizeof v);
    return v;
}

u32 file32(const u8* data, u64 at) {
    u32 v;
    std::memcpy(&v, data + at, sizeof v);
    return v;
}

// Whether [rva, rva + length) lies inside an image of span bytes.
bool in_image(u64 rva, u64 length, u32 span) { return rva <= span && length <= span - rva; }

// Names handed to resolvers live for the process: the registry keeps the
// pointers of the names it registers.
const char* intern(const std::string& name) {
    // Set elements do not move when the table grows, so the pointers stay good, and the pool is
    // never deleted, so they also outlast static destructors. Interning a name again answers the
    // same pointer.
    static std::unordered_set<std::string>* pool = new std::unordered_set<std::string>;
    return pool->insert(name).first->c_str();
}

// The NUL-terminated string at rva, when it ends inside the image within
// kNameMax characters.
bool image_string(const PeImage& image, u32 rva, std::string* out) {
    if (rva >= image.span) return false;
    // One more than kNameMax, so that a name of exactly 4096 characters still has its terminator
    // inside the searched range.
    const u32 limit = std::min<u32>(image.span - rva, kNameMax + 1);
    const char* text = guest_str(image.base + rva);
    const void* end = std::memchr(text, 0, limit);
    if (!end) return false;
    out->assign(text, static_cast<const char*>(end));
    return true;
}

// What the copy step needs of a section header. raw_size is the number of bytes to copy, which can
// be less than the header's own field.
struct Section {
    u32 virtual_address;
    u32 raw_size;
    u32 raw_pointer;
};

bool read_file(const char* path, std::vector<u8>* out) {
    // Non-blocking, so that a FIFO in the program's place is refused at once
    // instead of waiting for a writer.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    // Asks the open descriptor and not the path, so the answer is about the very file that is
    // read.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
              static_cast<u64>(st.st_size) <= 0xFFFFFFFFull;
    if (ok) {
        // A failed allocation is caught here so that the descriptor still gets closed.
        try {
            out->resize(static_cast<size_t>(st.st_size));
        } catch (...) {
            ok = false;
        }
    }
    size_t done = 0;
    while (ok && done < out->size()) {
        ssize_t n = ::read(fd, out->data() + done, out->size() - done);
        // An end of file before the expected size means the file shrank meanwhile, and counts as a
        // failure.
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    ::close(fd);
    return ok;
}

}  // namespace

// Every header and section check comes before the region is reserved, so those failures have
// nothing to undo; only failed relocations must free it. image is written only on success.
int pe_load_bytes(const u8* data, u64 size, const char* label, PeImage* image, int mode) {
    if (size < kDosHeaderSize || data[0] != 'M' || data[1] != 'Z') {
        hle_log("[pe] not MZ");
        return 1;
    }
    // Kept in 64 bits, so that adding to a huge header offset cannot wrap and pass the size check.
    const u64 nt = file32(data, kLfanewOffset);
    if (nt + kNtHeadersRead > size) {
        hle_log("[pe] bad e_lfanew");
        return 1;
    }
    if (std::memcmp(data + nt, "PE\0\0", 4) != 0 || file16(data, nt + kMagic) != kMagicPe32) {
        hle_log("[pe] not a PE32");
        return 1;
    }

    const u32 size_of_image = file32(data, nt + kSizeOfImage);
    // Rounds up to whole pages: 0x5001 gives 0x6000. 0xFFFFF001 gives 0x100000000, which the check
    // below refuses.
    const u64 span64 = (u64{size_of_image} + kPageSize - 1) & ~u64{kPageSize - 1};
    const u32 size_of_headers = file32(data, nt + kSizeOfHeaders);
    const u32 section_count = file16(data, nt + kNumberOfSections);
    // The section table follows the optional header, whose length the file states itself.
    const u64 section_table = nt + 24 + file16(data, nt + kSizeOfOptionalHeader);
    if (size_of_image == 0 || span64 > 0xFFFFFFFFull || size_of_headers > size ||
        size_of_headers > span64 ||
        section_table + u64{kSectionHeaderSize} * section_count > size) {
        hle_log("[pe] bad headers");
        return 1;
    }
    const u32 span = static_cast<u32>(span64);

    std::vector<Section> sections(section_count);
    for (u32 i = 0; i < section_count; ++i) {
        const u64 at = section_table + u64{kSectionHeaderSize} * i;
        const u32 virtual_size = file32(data, at + 8);
        Section& s = sections[i];
        s.virtual_address = file32(data, at + 12);
        const u32 raw_data_size = file32(data, at + 16);
        s.raw_pointer = file32(data, at + 20);
        // With a virtual size of 0x300 and 0x400 bytes in the file, only 0x300 are copied. A
        // virtual size of 0 means that the file's size counts.
        s.raw_size = virtual_size ? std::min(virtual_size, raw_data_size) : raw_data_size;
        // A section without a file position has no bytes to copy and stays zero-filled.
        if (s.raw_pointer == 0) s.raw_size = 0;
        if (u64{s.virtual_address} + s.raw_size > span) {
            hle_log("[pe] a section lies outside the image");
            return 1;
        }
        // A cut-short file would run zeros where its code should be.
        if (s.raw_size != 0 && u64{s.raw_pointer} + s.raw_size > size) {
            hle_log("[pe] a section lies past the end of the file");
            return 1;
        }
    }
    // The main program is run from its entry point, so that must be code the
    // file holds; a library's code is never run.
    const u32 entry_rva = file32(data, nt + kAddressOfEntryPoint);
    if (mode == kPeAtPreferredBase &&
        std::none_of(sections.begin(), sections.end(), [entry_rva](const Section& s) {
            // Measured against the bytes copied, so an entry point in a section's zero-filled tail
            // does not count. The first test keeps the subtraction from wrapping.
            return entry_rva >= s.virtual_address && entry_rva - s.virtual_address < s.raw_size;
        })) {
        hle_log("[pe] the entry point lies outside the file's sections");
        return 1;
    }

    const u32 image_base = file32(data, nt + kImageBase);
    GuestAddress base = 0;
    if (mode == kPeAtPreferredBase) {
        // A wanted address of 0 would ask for the automatic search instead.
        if (image_base != 0) base = guest_region_alloc(image_base, span);
        // The main image is not relocated, so a region at another address is of no use and is
        // given back.
        if (base != 0 && base != image_base) {
            guest_region_free(base, span);
            base = 0;
        }
    } else {
        base = guest_region_alloc(0, span);
    }
    if (base == 0) {
        hle_log("[pe] map @ 0x%08X failed (the range is in use)", image_base);
        return 1;
    }

    // A fresh region is zero-filled, so only the file's bytes are copied.
    std::memcpy(guest_ptr(base), data, size_of_headers);
    // Copied after the headers and in table order, so where ranges overlap the later section's
    // bytes stay.
    for (const Section& s : sections) {
        if (s.raw_size == 0) continue;
        std::memcpy(guest_ptr(base + s.virtual_address), data + s.raw_pointer, s.raw_size);
    }

    // Reached only for kPeAnywhere, as the other mode insists on the preferred base. The delta may
    // wrap: from 0x10000000 to 0x300000 it is 0xF0300000, and adding that to 0x10001000 gives
    // 0x301000 in 32 bits.
    if (base != image_base &&
        !pe_relocate(base, span, file32(data, nt + kRelocationDirectory),
                     file32(data, nt + kRelocationDirectory + 4), base - image_base)) {
        guest_region_free(base, span);
        hle_log("[pe] bad relocations");
        return 1;
    }

    *image = PeImage{base,
                     image_base,
                     span,
                     base + entry_rva,
                     file32(data, nt + kImportDirectory),
                     file32(data, nt + kResourceDirectory),
                     file32(data, nt + kResourceDirectory + 4),
                     file32(data, nt + kTimeDateStamp)};
    hle_log("[pe] %s mapped at 0x%08X, span 0x%X", label, base, span);
    return 0;
}

// The file is held in host memory only during the call; the mapped image is a copy and PeImage
// keeps no pointer into it.
int pe_load(const char* path, PeImage* image, int mode) {
    std::vector<u8> file;
    if (!path || !read_file(path, &file)) {
        hle_log("[pe] cannot read %s", path ? path : "(null)");
        return 1;
    }
    return pe_load_bytes(file.data(), file.size(), path, image, mode);
}

int pe_load_main(const char* path, PeImage* image) {
    return pe_load(path, image, kPeAtPreferredBase);
}

int pe_load_library(const char* path, PeImage* image) { return pe_load(path, image, kPeAnywhere); }

// A PeImage with base 0 is ignored. The structure is not changed, so call this once for each
// loaded image.
void pe_unload(const PeImage& image) {
    if (image.base) guest_region_free(image.base, image.span);
}

// Walks blocks made of a page RVA, a byte size and 16-bit entries. A false answer may leave
// earlier sites already changed, so the caller must drop the image, as pe_load_bytes does.
bool pe_relocate(u32 base, u32 span, u32 rva, u32 size, u32 delta) {
    // An image without a relocation directory is accepted with its addresses as they are.
    if (delta == 0 || size == 0 || rva == 0) return true;
    if (!in_image(rva, size, span)) return false;
    const GuestAddress directory = base + rva;
    u32 offset = 0;
    while (offset < size) {
        if (size - offset < 8) break;
        const u32 page = guest_read32(directory + offset);
        const u32 block_size = guest_read32(directory + offset + 4);
        // A size smaller than the block's own head ends the list. It also keeps the walk moving,
        // since a size of 0 would never advance offset.
        if (block_size < 8) break;
        if (block_size % 2 != 0 || block_size > size - offset) return false;
        // The size includes the 8-byte head: a block of 12 bytes has two entries.
        const u32 count = (block_size - 8) / 2;
        for (u32 i = 0; i < count; ++i) {
            const u16 entry = guest_read16(directory + offset + 8 + 2 * i);
            if (entry >> 12 != kRelocHighLow) continue;
            // The top four bits are the type, the low twelve the place in the page: entry 0x3010
            // in page 0x1000 patches the four bytes at RVA 0x1010.
            const u64 site = u64{page} + (entry & 0xFFF);
            if (!in_image(site, 4, span)) return false;
            const GuestAddress at = base + static_cast<u32>(site);
            guest_write32(at, guest_read32(at) + delta);
        }
        offset += block_size;
    }
    return true;
}

// Turns the address back into a registry index, refusing one that is not on a stride boundary,
// then checks that the entry found there really has this thunk.
bool shim_thunk_is_stub(u32 thunk) {
    if (thunk < kThunkBase || (thunk - kThunkBase) % kThunkStride != 0) return false;
    const ShimEntry* entry = shim_entry((thunk - kThunkBase) / kThunkStride);
    return entry && entry->thunk == thunk && entry->shim == unimplemented_import;
}

int pe_bind_imports(const PeImage& image, PeResolver resolver, PeBindCounts* counts) {
    PeBindCounts c{};
    // Cleared first, so that the early return for an image without imports still leaves zeros.
    if (counts) *counts = c;
    if (image.import_rva == 0) return 0;

    // The inner loop's break leaves only that loop; this flag then ends the outer one too.
    bool damaged = false;
    // Counts lookup entries over all DLLs together, end markers included, so many short lists meet
    // the limit as well.
    u32 entries_seen = 0;
    std::string dll;
    std::string name;
    for (u64 d = image.import_rva; !damaged; d += kImportDescriptorSize) {
        if (!in_image(d, kImportDescriptorSize, image.span)) {
            damaged = true;
            break;
        }
        const GuestAddress descriptor = image.base + static_cast<u32>(d);
        const u32 name_rva = guest_read32(descriptor + 12);
        // A descriptor without a DLL name ends the list.
        if (name_rva == 0) break;
        const u32 original_first_thunk = guest_read32(descriptor);
        const u32 first_thunk = guest_read32(descriptor + 16);
        if (first_thunk == 0 || !image_string(image, name_rva, &dll)) {
            damaged = true;
            break;
        }
        // Some images have no separate lookup table; then the address table serves as both. That
        // works because each entry is read before its slot is overwritten.
        const u32 lookup = original_first_thunk ? original_first_thunk : first_thunk;
        for (u64 k = 0;; ++k) {
            if (++entries_seen > kMaxImports || !in_image(lookup + 4 * k, 4, image.span) ||
                !in_image(first_thunk + 4 * k, 4, image.span)) {
                damaged = true;
                break;
            }
            const u32 entry = guest_read32(image.base + lookup + static_cast<u32>(4 * k));
            if (entry == 0) break;
            // An import by number becomes a name such as "kernel32.dll#5", from "KERNEL32.dll" and
            // ordinal 5. Otherwise the entry is the RVA of a 16-bit hint with the name after it,
            // hence the 2 added below.
            const bool by_ordinal = (entry & kOrdinalFlag) != 0;
            if (by_ordinal) {
                name.assign(dll, 0, kOrdinalDllNameMax);
                for (char& ch : name)
                    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
                name += '#';
                name += std::to_string(entry & 0xFFFF);
            } else if (!image_string(image, entry + 2, &name)) {
                damaged = true;
                break;
            }
            const char* kept = intern(name);
            const u32 thunk = resolver(kept);
            // Written even when the resolver answered 0, so that an unresolved slot holds 0 and
            // not the file's old value.
            guest_write32(image.base + first_thunk + static_cast<u32>(4 * k), thunk);
            if (thunk != 0) {
                ++c.bound;
                if (shim_thunk_is_stub(thunk)) ++c.stubbed;
            } else {
                ++c.unresolved;
                if (by_ordinal)
                    hle_log("[pe] unresolved import %s", kept);
                else
                    hle_log("[pe] unresolved import %s!%s", dll.c_str(), kept);
            }
        }
    }
    if (damaged) {
        hle_log("[pe] bad imports");
        // Damage counts as one more unresolved import, so the answer is not 0 even if each import
        // before it was bound. Those stay bound.
        ++c.unresolved;
    }
    hle_log("[pe] bound %d imports, %d unresolved", c.bound, c.unresolved);
    if (counts) *counts = c;
    return c.unresolved;
}
