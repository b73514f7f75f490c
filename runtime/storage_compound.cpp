/*
 * Reads OLE compound files into a tree of StorageNode and writes such a tree back as a new image.
 * Reading checks the header, gathers the FAT, follows it to the directory, the mini FAT and the
 * mini stream, and makes one node with its data per used directory entry. Only then are the nodes
 * linked, so those the links do not reach can be freed one by one. The functions in between edit
 * the tree in place. Writing gives each node a directory id, lays out the sectors by arithmetic,
 * fills the whole image in memory and hands it to write_file_whole.
 */
#include "runtime/storage_compound.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "runtime/file_write.h"

namespace {

constexpr u8 kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr u32 kHeaderSize = 512;
constexpr u32 kEntrySize = 128;
constexpr u32 kMiniSector = 64;
constexpr u32 kHeaderDifat = 109;
constexpr u32 kChainMax = 1048576;
constexpr u32 kWalkStackMax = 256;
constexpr u32 kSector = 512;  // the writer's sector size

u16 get16(const u8* p) { return static_cast<u16>(p[0] | p[1] << 8); }
u32 get32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}
void put16(u8* p, u32 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}
void put32(u8* p, u32 v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

u16 fold(u16 unit) { return unit >= 'a' && unit <= 'z' ? static_cast<u16>(unit - 32) : unit; }

// The file as the reader sees it: sector s lies at (s + 1) * S. A sector
// that starts inside the file is taken, its part past the end as zeros, so
// files whose writer cut the last sector short still read.
struct Image {
    const u8* bytes;
    size_t size;
    u32 sector_size;

    bool append_sector(u32 s, std::vector<u8>* out) const {
        // Widened first: in 32 bits the sector number 0xFFFFFFFF plus 1 would wrap to 0 and read
        // the header as data.
        const u64 at = (static_cast<u64>(s) + 1) * sector_size;
        if (at >= size) return false;
        const size_t n = static_cast<size_t>(std::min<u64>(sector_size, size - at));
        out->insert(out->end(), bytes + at, bytes + at + n);
        out->resize(out->size() + (sector_size - n), 0);
        return true;
    }

    // Follows a chain from start; stops at ENDOFCHAIN, a number outside the
    // FAT, a sector past the end, at limit bytes or the file's length, or
    // after 1048576 sectors, so a looping chain ends too.
    std::vector<u8> chain(const std::vector<u32>& fat, u32 start, u64 limit) const {
        std::vector<u8> out;
        const u64 stop = std::min<u64>(limit, size);
        u32 s = start;
        for (u32 steps = 0; steps < kChainMax && s < fat.size() && out.size() < stop; ++steps) {
            if (!append_sector(s, &out)) break;
            s = fat[s];
        }
        // Whole sectors were appended, so a limit of 700 with 512-byte sectors has gathered 1024
        // bytes and is cut here.
        if (out.size() > limit) out.resize(static_cast<size_t>(limit));
        return out;
    }
};

// Collects the numbers of the FAT's sectors, the first 109 from the header and the rest from the
// chain of DIFAT sectors, then joins those sectors into one table. A DIFAT chain that ends early
// gives a shorter table, not a failure.
bool read_fat(const Image& im, std::vector<u32>* fat) {
    const u8* h = im.bytes;
    const u32 count = get32(h + 44);
    // The count comes from the file and sizes the table, so it may not exceed the sectors the file
    // has room for: 5120 bytes in 512-byte sectors allow at most 10.
    if (count > im.size / im.sector_size) return false;

    std::vector<u32> sectors;
    for (u32 i = 0; i < std::min(count, kHeaderDifat); ++i)
        sectors.push_back(get32(h + 76 + 4 * i));
    u32 difat = get32(h + 68);
    const u32 difat_count = get32(h + 72);
    const u32 per_difat = im.sector_size / 4 - 1;
    std::vector<u8> sector;
    for (u32 walked = 0; sectors.size() < count && walked < difat_count && difat != kCfbEndOfChain;
         ++walked) {
        sector.clear();
        if (!im.append_sector(difat, &sector)) break;
        for (u32 i = 0; i < per_difat && sectors.size() < count; ++i)
            sectors.push_back(get32(sector.data() + 4 * i));
        difat = get32(sector.data() + 4 * per_difat);
    }

    const u32 per_fat = im.sector_size / 4;
    fat->assign(sectors.size() * per_fat, 0);
    for (size_t k = 0; k < sectors.size(); ++k) {
        sector.clear();
        // A FAT sector beyond the file keeps its slots as zeros instead of being left out, since
        // closing the gap would shift the entries of the sectors after it to wrong numbers.
        if (!im.append_sector(sectors[k], &sector)) continue;
        for (u32 i = 0; i < per_fat; ++i) (*fat)[k * per_fat + i] = get32(sector.data() + 4 * i);
    }
    return true;
}

// A directory entry while the tree is built. The three ids are raw file values, checked only when
// build_tree pops them; node is null for an unused slot or when memory ran out.
struct Entry {
    StorageNode* node;
    u32 left, right, child;
    bool attached;
};

void set_name(StorageNode* node, const u16* name, u32 length) {
    length = std::min(length, kNodeNameMax);
    // The root comes with no name at all; memcpy from null is undefined even for 0 bytes.
    if (length) std::memcpy(node->name, name, length * sizeof(u16));
    node->name[length] = 0;
    node->name_length = length;
}

StorageNode* entry_node(const u8* e) {
    const u32 type = e[66];
    if (type != kNodeStorage && type != kNodeStream && type != kNodeRoot) return nullptr;
    StorageNode* node = new (std::nothrow) StorageNode{};
    if (!node) return nullptr;
    node->type = type;
    const u32 length_field = get16(e + 64);
    if (length_field > 3) {
        u16 units[kNodeNameMax];
        u32 n = 0;
        // The field counts bytes with the terminator: 22 gives 22 / 2 - 1 = 10 units. Values up to
        // 3 hold no character, and 0 would wrap in the subtraction.
        const u32 limit = std::min(length_field / 2 - 1, kNodeNameMax);
        while (n < limit && get16(e + 2 * n) != 0) {
            units[n] = get16(e + 2 * n);
            ++n;
        }
        set_name(node, units, n);
    }
    std::memcpy(node->clsid, e + 80, 16);
    return node;
}

bool give_data(StorageNode* node, const u8* bytes, size_t n) {
    if (n == 0) return true;
    // This has to be malloc, because free_storage_tree releases data with free. Empty data counts
    // as success and leaves the pointer null.
    node->data = static_cast<u8*>(std::malloc(n));
    if (!node->data) return false;
    std::memcpy(node->data, bytes, n);
    node->size = node->capacity = static_cast<u32>(n);
    return true;
}

// A stream below the cut-off: 64-byte pieces of the mini stream, chained
// through the mini FAT; a piece outside the mini stream reads as zeros.
std::vector<u8> mini_chain(const std::vector<u8>& mini_stream, const std::vector<u32>& mini_fat,
                           u32 start, u32 size) {
    std::vector<u8> out;
    u32 m = start;
    for (u32 steps = 0; steps < kChainMax && m < mini_fat.size() && out.size() < size; ++steps) {
        const size_t piece = std::min<size_t>(kMiniSector, size - out.size());
        const u64 at = static_cast<u64>(m) * kMiniSector;
        if (at + piece <= mini_stream.size())
            out.insert(out.end(), mini_stream.begin() + at, mini_stream.begin() + at + piece);
        else
            out.resize(out.size() + piece, 0);
        m = mini_fat[m];
    }
    return out;
}

// Attaches every entry reachable from the root, storage by storage from the
// root down: an entry gets a parent at most once, and only from a storage
// that is itself in the tree, so the result is a tree whatever the ids say.
void build_tree(std::vector<Entry>& entries) {
    const u32 n = static_cast<u32>(entries.size());
    std::vector<u32> storages{0};
    std::vector<u32> stack;
    for (size_t q = 0; q < storages.size(); ++q) {
        const u32 parent = storages[q];
        stack.assign(1, entries[parent].child);
        while (!stack.empty()) {
            const u32 id = stack.back();
            stack.pop_back();
            // Ids are pushed unchecked and judged here. Refusing 0 keeps the root from becoming a
            // child, and attached stops an id met twice, which would otherwise loop or give a node
            // two parents.
            if (id >= n || id == 0 || !entries[id].node || entries[id].attached) continue;
            Entry& e = entries[id];
            e.attached = true;
            storage_link_child(entries[parent].node, e.node);
            if (e.node->type != kNodeStream) storages.push_back(id);
            for (u32 next : {e.right, e.left})
                if (stack.size() < kWalkStackMax) stack.push_back(next);
        }
    }
}

}  // namespace

StorageNode* storage_node_new(const u16* name, u32 length, u32 type) {
    StorageNode* node = new (std::nothrow) StorageNode{};
    if (!node) return nullptr;
    set_name(node, name, length);
    node->type = type;
    return node;
}

// Also frees the siblings that follow node, so a node still in a parent's list must be unlinked
// first. Null is allowed.
void free_storage_tree(StorageNode* node) {
    // The child list of each node is spliced in before its siblings, so the
    // walk needs neither recursion nor a stack.
    while (node) {
        if (node->child) {
            // With children B and C and sibling D, node A is followed by B, C and D once this is
            // done, so nothing is lost when A goes.
            StorageNode* last = node->child;
            while (last->sibling) last = last->sibling;
            last->sibling = node->sibling;
            node->sibling = node->child;
            node->child = nullptr;
        }
        StorageNode* next = node->sibling;
        std::free(node->data);
        delete node;
        node = next;
    }
}

void free_compound_file(CompoundFile* file) {
    if (!file) return;
    free_storage_tree(file->root);
    // A detached tree must not also hang below the root, or it would be freed twice.
    for (StorageNode* n : file->detached) free_storage_tree(n);
    delete file;
}

// Length decides first, then the upper-cased units: "zz" sorts before "abc". The writer sorts
// siblings by this order, and storage_find_child takes names as equal by it.
int storage_name_compare(const u16* a, u32 a_length, const u16* b, u32 b_length) {
    if (a_length != b_length) return a_length < b_length ? -1 : 1;
    for (u32 i = 0; i < a_length; ++i) {
        const u16 x = fold(a[i]), y = fold(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

StorageNode* storage_find_child(const StorageNode* storage, const u16* name, u32 length) {
    // Cut as set_name cuts, so an overlong name finds the node that was stored under its shortened
    // form.
    length = std::min(length, kNodeNameMax);
    for (StorageNode* c = storage->child; c; c = c->sibling)
        if (storage_name_compare(c->name, c->name_length, name, length) == 0) return c;
    return nullptr;
}

// Puts the child in front, so the newest comes first. The child must not be in another list: its
// old sibling link is overwritten.
void storage_link_child(StorageNode* storage, StorageNode* child) {
    child->parent = storage;
    child->sibling = storage->child;
    storage->child = child;
}

// The node and its subtree stay alive and are the caller's to free or link again.
void storage_unlink_child(StorageNode* child) {
    StorageNode* parent = child->parent;
    if (parent) {
        for (StorageNode** link = &parent->child; *link; link = &(*link)->sibling) {
            if (*link == child) {
                *link = child->sibling;
                break;
            }
        }
    }
    child->parent = nullptr;
    child->sibling = nullptr;
}

bool storage_subtree_referenced(const StorageNode* node) {
    if (node->refs) return true;
    std::vector<const StorageNode*> stack;
    // The walk starts at the child, since node's own siblings are not part of its subtree.
    if (node->child) stack.push_back(node->child);
    while (!stack.empty()) {
        const StorageNode* n = stack.back();
        stack.pop_back();
        if (n->refs) return true;
        if (n->sibling) stack.push_back(n->sibling);
        if (n->child) stack.push_back(n->child);
    }
    return false;
}

// Answers null for a bad signature, an unsupported sector size, too large a FAT count, an empty
// directory, a first entry that is not the root, or lack of memory. Other damage, such as a broken
// chain of a stream, only costs data.
StorageNode* read_compound_image(const u8* bytes, size_t size) {
    if (size < kHeaderSize || std::memcmp(bytes, kSignature, 8) != 0) return nullptr;
    const u32 shift = get16(bytes + 30);
    if (shift != 9 && shift != 12) return nullptr;
    const Image im{bytes, size, 1u << shift};

    std::vector<u32> fat;
    if (!read_fat(im, &fat)) return nullptr;
    const std::vector<u8> dir = im.chain(fat, get32(bytes + 48), size);
    const u32 count = static_cast<u32>(dir.size() / kEntrySize);
    if (count == 0) return nullptr;

    std::vector<u32> mini_fat;
    const std::vector<u8> mini_fat_bytes = im.chain(fat, get32(bytes + 60), size);
    for (size_t i = 0; i + 4 <= mini_fat_bytes.size(); i += 4)
        mini_fat.push_back(get32(mini_fat_bytes.data() + i));

    const u8* root_entry = dir.data();
    if (root_entry[66] != kNodeRoot) return nullptr;
    const u64 root_size = std::min<u64>(get32(root_entry + 120), size);
    const std::vector<u8> mini_stream = im.chain(fat, get32(root_entry + 116), root_size);
    const u32 cutoff = get32(bytes + 56);

    // In a sound file the streams share the file's sectors, so together they
    // never hold more than the file; entries that point many streams at one
    // long chain get what is left of that budget, not a copy each.
    u64 budget = size;
    std::vector<Entry> entries(count);
    bool failed = false;
    for (u32 i = 0; i < count && !failed; ++i) {
        const u8* e = dir.data() + static_cast<size_t>(i) * kEntrySize;
        Entry& entry = entries[i];
        entry.left = get32(e + 68);
        entry.right = get32(e + 72);
        entry.child = get32(e + 76);
        entry.node = entry_node(e);
        if (!entry.node) {
            // A null node of a known type means the allocation failed; an unused slot is simply
            // skipped.
            failed = e[66] == kNodeStorage || e[66] == kNodeStream || e[66] == kNodeRoot;
            continue;
        }
        // Only entry 0 is the root; another root entry reads as a storage.
        if (i != 0 && entry.node->type == kNodeRoot) entry.node->type = kNodeStorage;
        if (entry.node->type != kNodeStream) continue;

        u32 length = get32(e + 120);
        // A stream cannot be longer than its file; such a length is taken as damage and the stream
        // reads as empty.
        if (length > size) length = 0;
        length = static_cast<u32>(std::min<u64>(length, budget));
        const u32 start = get32(e + 116);
        // The file's own cut-off decides where start points: with 4096, a stream of 4096 bytes is
        // in regular sectors and one of 4095 in the mini stream.
        const std::vector<u8> data = length >= cutoff
                                         ? im.chain(fat, start, length)
                                         : mini_chain(mini_stream, mini_fat, start, length);
        // Neither chain answers more than length bytes, and length was capped at the budget, so
        // the subtraction cannot wrap.
        budget -= data.size();
        failed = !give_data(entry.node, data.data(), data.size());
    }

    if (failed) {  // the host ran out of memory; nothing is linked yet
        for (Entry& e : entries) free_storage_tree(e.node);
        return nullptr;
    }
    build_tree(entries);
    // Unattached nodes have no links, so each is freed alone. Entry 0 is left out: it is the
    // result, though its attached flag stays false.
    for (u32 i = 1; i < count; ++i)
        if (entries[i].node && !entries[i].attached) free_storage_tree(entries[i].node);
    return entries[0].node;
}

// Fills *out only on kOk; the caller then frees it with free_compound_file. kInvalid also stands
// for lack of memory.
CompoundRead read_compound_file(const char* path, bool writable, CompoundFile** out) {
    if (std::strlen(path) >= sizeof(CompoundFile::path)) return CompoundRead::kUnreadable;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return CompoundRead::kUnreadable;
    std::vector<u8> bytes;
    struct stat st {};
    // Only a hint for the buffer: the read loop goes on until end of file, so a file that changes
    // size meanwhile, or is no regular file, does not depend on it.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        bytes.reserve(static_cast<size_t>(st.st_size));
    u8 chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return CompoundRead::kUnreadable;
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);

    StorageNode* root = read_compound_image(bytes.data(), bytes.size());
    if (!root) return CompoundRead::kInvalid;
    CompoundFile* file = new (std::nothrow) CompoundFile{};
    if (!file) {
        free_storage_tree(root);
        return CompoundRead::kInvalid;
    }
    file->root = root;
    std::snprintf(file->path, sizeof file->path, "%s", path);
    file->writable = writable;
    *out = file;
    return CompoundRead::kOk;
}

namespace {

// A node's place in the written directory; its index in the vector is its id. For a stream, start
// counts 512-byte sectors, or 64-byte ones below the cut-off.
struct Placed {
    const StorageNode* node;
    u32 left = kCfbNoStream, right = kCfbNoStream, child = kCfbNoStream;
    u32 start = 0;
    u32 size = 0;
};

// Rounds up: 513 bytes need 2 sectors of 512, and 0 bytes need none.
u64 sectors_for(u64 bytes, u32 unit) { return (bytes + unit - 1) / unit; }

bool name_less(const Placed& a, const Placed& b) {
    return storage_name_compare(a.node->name, a.node->name_length, b.node->name,
                                b.node->name_length) < 0;
}

// The sorted ids [low, high) as a balanced binary tree; answers its root.
u32 balance(std::vector<Placed>& entries, const std::vector<u32>& sorted, size_t low, size_t high) {
    if (low >= high) return kCfbNoStream;
    const size_t mid = (low + high) / 2;
    Placed& e = entries[sorted[mid]];
    // Halving keeps both the recursion and the tree shallow: 7 children give 3 levels, with
    // sorted[3] on top.
    e.left = balance(entries, sorted, low, mid);
    e.right = balance(entries, sorted, mid + 1, high);
    return sorted[mid];
}

// Entries in pre-order (a node, then each child in list order with its
// subtree), each storage's children linked as one balanced tree, however
// many there are.
std::vector<Placed> place_entries(const StorageNode* root) {
    std::vector<Placed> entries;
    std::unordered_map<const StorageNode*, u32> ids;
    std::vector<const StorageNode*> stack{root};
    std::vector<const StorageNode*> kids;
    while (!stack.empty()) {
        const StorageNode* n = stack.back();
        stack.pop_back();
        ids[n] = static_cast<u32>(entries.size());
        entries.push_back({n});
        kids.clear();
        for (const StorageNode* c = n->child; c; c = c->sibling) kids.push_back(c);
        stack.insert(stack.end(), kids.rbegin(), kids.rend());
    }
    std::vector<u32> sorted;
    for (Placed& storage : entries) {
        if (storage.node->type == kNodeStream) continue;
        sorted.clear();
        for (const StorageNode* c = storage.node->child; c; c = c->sibling)
            sorted.push_back(ids[c]);
        std::stable_sort(sorted.begin(), sorted.end(),
                         [&](u32 a, u32 b) { return name_less(entries[a], entries[b]); });
        storage.child = balance(entries, sorted, 0, sorted.size());
    }
    return entries;
}

// Consecutive sectors [first, first + count) as one chain.
void chain_run(u8* table, u32 first, u64 count) {
    // With first 5 and count 3, slots 5, 6 and 7 get 6, 7 and the end mark; a count of 0 writes
    // nothing.
    for (u64 i = 0; i < count; ++i)
        put32(table + 4 * (first + i),
              i + 1 < count ? static_cast<u32>(first + i + 1) : kCfbEndOfChain);
}

void put_entry(u8* e, const Placed& p, bool root) {
    static const u16 kRootName[] = {'R', 'o', 'o', 't', ' ', 'E', 'n', 't', 'r', 'y'};
    const u16* name = root ? kRootName : p.node->name;
    const u32 length = root ? 10 : p.node->name_length;
    for (u32 i = 0; i < length; ++i) put16(e + 2 * i, name[i]);
    // Bytes with the terminator, which the zeroed image already holds: 10 units give 22, the
    // inverse of the sum in entry_node.
    put16(e + 64, (length + 1) * 2);
    e[66] = static_cast<u8>(root ? kNodeRoot : p.node->type);
    e[67] = 1;  // black
    put32(e + 68, p.left);
    put32(e + 72, p.right);
    put32(e + 76, p.child);
    std::memcpy(e + 80, p.node->clsid, 16);
    put32(e + 116, p.start);
    put32(e + 120, p.size);
}

CompoundWrite write_failure(int error) {
    switch (error) {
        case ENOSPC:
        case EDQUOT:
        case EFBIG:
            return CompoundWrite::kNoSpace;
        case EACCES:
        case EPERM:
        case EROFS:
            return CompoundWrite::kDenied;
        case ENOENT:
        case ENOTDIR:
            return CompoundWrite::kNoPath;
        default:
            return CompoundWrite::kFailed;
    }
}

}  // namespace

// Sizes come first, then the bytes. The sectors hold, in this order, long streams, mini stream,
// mini FAT, directory and FAT, each part one consecutive run, so all positions follow from the
// counts. On kTooLarge the image is left untouched.
CompoundWrite build_compound_image(const StorageNode* root, std::vector<u8>* image) {
    std::vector<Placed> entries = place_entries(root);

    // Streams in entry order: long ones to regular sectors from 0, short ones
    // to mini sectors.
    u64 big_sectors = 0, mini_sectors = 0;
    for (size_t i = 1; i < entries.size(); ++i) {
        Placed& p = entries[i];
        if (p.node->type != kNodeStream) continue;
        p.size = p.node->size;
        if (p.size == 0) {
            p.start = kCfbEndOfChain;
        } else if (p.size >= kCfbMiniCutoff) {
            p.start = static_cast<u32>(big_sectors);
            big_sectors += sectors_for(p.size, kSector);
        } else {
            p.start = static_cast<u32>(mini_sectors);
            mini_sectors += sectors_for(p.size, kMiniSector);
        }
        // Stop before the sums can pass what 109 FAT sectors map.
        if (big_sectors + mini_sectors / 8 > 128 * kCfbMaxFatSectors)
            return CompoundWrite::kTooLarge;
    }
    const u64 mini_length = mini_sectors * kMiniSector;
    const u64 mini_stream_sectors = sectors_for(mini_length, kSector);
    const u64 mini_fat_sectors = sectors_for(4 * mini_sectors, kSector);
    const u64 dir_sectors = sectors_for(u64{kEntrySize} * entries.size(), kSector);
    const u64 before_fat = big_sectors + mini_stream_sectors + mini_fat_sectors + dir_sectors;
    // A FAT sector maps 128 sectors and the FAT must map itself too, which leaves 127: 127 sectors
    // need 1, but 128 need 2, since 128 + 1 is more than one can map.
    const u64 fat_sectors = sectors_for(before_fat, 127);  // 128 k >= before_fat + k
    if (fat_sectors > kCfbMaxFatSectors) return CompoundWrite::kTooLarge;

    const u32 mini_stream_first = static_cast<u32>(big_sectors);
    const u32 mini_fat_first = static_cast<u32>(mini_stream_first + mini_stream_sectors);
    const u32 dir_first = static_cast<u32>(mini_fat_first + mini_fat_sectors);
    const u32 fat_first = static_cast<u32>(dir_first + dir_sectors);
    const u64 total = before_fat + fat_sectors;

    image->assign(kHeaderSize + total * kSector, 0);
    u8* out = image->data();
    auto sector = [&](u64 s) { return out + kHeaderSize + s * kSector; };

    u8* fat = sector(fat_first);
    // All ones marks a slot as free, so the slots past the last sector need no further care.
    std::memset(fat, 0xFF, fat_sectors * kSector);
    u8* mini_fat = sector(mini_fat_first);
    std::memset(mini_fat, 0xFF, mini_fat_sectors * kSector);
    for (size_t i = 1; i < entries.size(); ++i) {
        const Placed& p = entries[i];
        if (p.node->type != kNodeStream || p.size == 0) continue;
        if (p.size >= kCfbMiniCutoff) {
            std::memcpy(sector(p.start), p.node->data, p.size);
            chain_run(fat, p.start, sectors_for(p.size, kSector));
        } else {
            // Short streams lie back to back in the mini stream, whose sectors are consecutive, so
            // one copy may cross sector borders. A start of 9 means byte 576.
            std::memcpy(sector(mini_stream_first) + u64{p.start} * kMiniSector, p.node->data,
                        p.size);
            chain_run(mini_fat, p.start, sectors_for(p.size, kMiniSector));
        }
    }
    chain_run(fat, mini_stream_first, mini_stream_sectors);
    chain_run(fat, mini_fat_first, mini_fat_sectors);
    chain_run(fat, dir_first, dir_sectors);
    for (u64 k = 0; k < fat_sectors; ++k) put32(fat + 4 * (fat_first + k), kCfbFatSect);

    // The root entry carries the mini stream, whose size is in whole 64-byte pieces. Both fields
    // must be set before put_entry writes them out.
    entries[0].start = mini_length ? mini_stream_first : kCfbEndOfChain;
    entries[0].size = static_cast<u32>(mini_length);
    u8* dir = sector(dir_first);
    for (size_t i = 0; i < entries.size(); ++i) put_entry(dir + i * kEntrySize, entries[i], i == 0);
    // Four entries fill a sector: 5 nodes take 2 sectors and leave slots 5 to 7. Their type stays
    // 0, but a link of 0 would name the root, so the links need the no-entry mark.
    for (u64 i = entries.size(); i < dir_sectors * (kSector / kEntrySize); ++i) {
        u8* e = dir + i * kEntrySize;
        put32(e + 68, kCfbNoStream);
        put32(e + 72, kCfbNoStream);
        put32(e + 76, kCfbNoStream);
    }

    std::memcpy(out, kSignature, 8);
    put16(out + 24, 0x003E);
    put16(out + 26, 3);
    put16(out + 28, 0xFFFE);
    // The shifts 9 here and 6 below must agree with kSector and kMiniSector, as 1 << 9 = 512 and 1
    // << 6 = 64.
    put16(out + 30, 9);
    put16(out + 32, 6);
    put32(out + 44, static_cast<u32>(fat_sectors));
    put32(out + 48, dir_first);
    put32(out + 56, kCfbMiniCutoff);
    put32(out + 60, mini_fat_sectors ? mini_fat_first : kCfbEndOfChain);
    put32(out + 64, static_cast<u32>(mini_fat_sectors));
    put32(out + 68, kCfbEndOfChain);
    put32(out + 72, 0);
    // The header alone lists the FAT sectors, as no DIFAT sector is written; this is what limits
    // the size of an image.
    for (u32 i = 0; i < kHeaderDifat; ++i)
        put32(out + 76 + 4 * i, i < fat_sectors ? fat_first + i : kCfbFreeSect);
    return CompoundWrite::kOk;
}

CompoundWrite write_compound_file(const char* path, const StorageNode* root) {
    std::vector<u8> image;
    const CompoundWrite built = build_compound_image(root, &image);
    if (built != CompoundWrite::kOk) return built;

    // The image is complete before the path is touched, so a tree that is too large leaves the
    // file as it was.
    const int error = write_file_whole(path, image.data(), image.size());
    if (error) return write_failure(error);
    return CompoundWrite::kOk;
}
