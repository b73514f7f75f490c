// Compound files (structured storage on disk): the host tree of storages and
// streams, the reader of version 3 and 4 files and the writer of version 3
// files with 512-byte sectors.
//
// The reader takes files from disk, so nothing in them is trusted: every
// chain walk is bounded, every sector and entry number is checked against
// the file and the tree is built from the root down, so a hostile file reads
// as a short or empty tree, never as a loop. The traversals are iterative,
// so a deep tree cannot exhaust the host stack.
#pragma once

#include <cstddef>
#include <vector>

#include "runtime/types.h"

constexpr u32 kNodeStorage = 1;
constexpr u32 kNodeStream = 2;
constexpr u32 kNodeRoot = 5;
constexpr u32 kNodeNameMax = 31;  // UTF-16 units, without the terminator

constexpr u32 kCfbFreeSect = 0xFFFFFFFF;
constexpr u32 kCfbEndOfChain = 0xFFFFFFFE;
constexpr u32 kCfbFatSect = 0xFFFFFFFD;
constexpr u32 kCfbNoStream = 0xFFFFFFFF;
constexpr u32 kCfbMiniCutoff = 4096;
constexpr u32 kCfbMaxFatSectors = 109;
// What 109 FAT sectors of 512 bytes can map: no stream of a file we write
// can be longer, so a stream never needs to grow past it.
constexpr u32 kCompoundMaxBytes = kCfbMaxFatSectors * 128 * 512;

struct StorageNode {
    u16 name[kNodeNameMax + 1];
    u32 name_length;  // units before the terminator
    u32 type;         // kNodeStorage, kNodeStream or kNodeRoot
    u8 clsid[16];
    u8* data;  // streams: malloc'd, capacity bytes
    u32 size;
    u32 capacity;
    StorageNode* child;    // first child; new children go at the head
    StorageNode* sibling;  // next child of the same parent
    StorageNode* parent;
    u32 refs;  // objects open on this node
};

struct CompoundFile {
    StorageNode* root;
    char path[1024];
    bool writable;
    bool dirty;
    u32 refs;  // storage and stream objects open on the file
    // Subtrees unlinked while objects were still open on them: they stay
    // alive, outside the tree, until the file itself is freed.
    std::vector<StorageNode*> detached;
};

enum class CompoundRead : u32 {
    kOk,
    kUnreadable,  // the file cannot be opened or read
    kInvalid,     // not a compound file this reader takes
};

enum class CompoundWrite : u32 {
    kOk,
    kTooLarge,  // more than 109 FAT sectors would be needed
    kNoSpace,   // the host disk is full
    kDenied,    // the host refuses the file (permissions, read-only medium)
    kNoPath,    // a folder on the path is missing
    kFailed,    // any other host failure
};

// A node with the name (at most 31 units kept) and type, all else zero.
// Answers null when the host is out of memory.
StorageNode* storage_node_new(const u16* name, u32 length, u32 type);
// Frees node, its children (recursively) and its following siblings.
void free_storage_tree(StorageNode* node);
// Frees the tree, the detached subtrees and the record.
void free_compound_file(CompoundFile* file);

// Child names compare by length first, then unit by unit with the letters
// a to z taken as their capitals: < 0, 0 or > 0.
int storage_name_compare(const u16* a, u32 a_length, const u16* b, u32 b_length);
// The first child of storage with that name, or null.
StorageNode* storage_find_child(const StorageNode* storage, const u16* name, u32 length);
// Puts child at the head of the storage's child list.
void storage_link_child(StorageNode* storage, StorageNode* child);
// Takes child out of its parent's list; it keeps its own subtree.
void storage_unlink_child(StorageNode* child);
// Whether any node of the subtree at node (not its siblings) has objects open.
bool storage_subtree_referenced(const StorageNode* node);

// Reads the file whole into a new CompoundFile (dirty clear, no references).
CompoundRead read_compound_file(const char* path, bool writable, CompoundFile** out);
// The reader on bytes in memory: answers the root of the tree, or null for
// an invalid image.
StorageNode* read_compound_image(const u8* bytes, size_t size);

// The file image of the tree at root (which must be the root node).
CompoundWrite build_compound_image(const StorageNode* root, std::vector<u8>* image);
// Writes the image whole through write_file_whole ("<path>.part", then a
// rename). On any failure the file at path is left alone.
CompoundWrite write_compound_file(const char* path, const StorageNode* root);
