// Structured storage: StgCreateDocfile and StgOpenStorage hand out IStorage
// objects over a compound file read whole into memory; the file is written
// back on Commit and when its last object is released.
//
// The objects are COM objects of com_object_new: what they stand for (file,
// node, stream position) lives in a host record reached through the checked
// id, never in guest memory. A failed write is answered as a failure and
// leaves the file dirty, so the data is still there for another Commit.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/boot_tables.h"
#include "runtime/com.h"
#include "runtime/drives.h"
#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/kernel32_file_internal.h"
#include "runtime/log.h"
#include "runtime/shim.h"
#include "runtime/storage_compound.h"

namespace {

// These are HRESULT values with the top bit set, so failed() takes each of them as a failure.
// Success here is kSOk or kSFalse.
constexpr u32 kStgEFileNotFound = 0x80030002;
constexpr u32 kStgEPathNotFound = 0x80030003;
constexpr u32 kStgEAccessDenied = 0x80030005;
constexpr u32 kStgEInvalidHandle = 0x80030006;
constexpr u32 kStgEInsufficientMemory = 0x80030008;
constexpr u32 kStgEInvalidPointer = 0x80030009;
constexpr u32 kStgESeekError = 0x80030019;
constexpr u32 kStgEWriteFault = 0x8003001D;
constexpr u32 kStgEReadFault = 0x8003001E;
constexpr u32 kStgEFileAlreadyExists = 0x80030050;
constexpr u32 kStgEMediumFull = 0x80030070;
constexpr u32 kStgEInvalidHeader = 0x800300FB;
constexpr u32 kStgEInvalidName = 0x800300FC;

// Bit of the mode word that lets StgCreateDocfile replace an existing file; without it an existing
// file is answered with kStgEFileAlreadyExists.
constexpr u32 kStgmCreate = 0x1000;
constexpr u32 kStatFlagNoName = 1;
constexpr u32 kStatStgSize = 72;
// Bytes of the name block that Stat hands out: 32 units of two bytes, which is the 31-unit name
// limit plus the terminator.
constexpr u32 kStatNameBlock = 64;
constexpr u32 kClsctxInprocServer = 1;
// Longest guest file name in units. With its terminator it fills the 1024-byte text buffer of
// map_file_name exactly.
constexpr u32 kFileNameMax = 1023;

constexpr Guid kIidIStorage = {
    0x0000000B, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr Guid kIidIStream = {
    0x0000000C, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr Guid kIidIPersistStream = {
    0x00000109, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Method slots of the guest objects that OleSaveToStream and
// OleLoadFromStream drive.
constexpr u32 kSlotQueryInterface = 0;
// Slot numbers count from 0 in the vtable of the interface being called, so one number can name
// two methods: slot 3 is Read on a stream and GetClassID on a persist object.
constexpr u32 kSlotRelease = 2;
constexpr u32 kSlotStreamRead = 3;
constexpr u32 kSlotStreamWrite = 4;
constexpr u32 kSlotGetClassId = 3;
constexpr u32 kSlotPersistLoad = 5;
constexpr u32 kSlotPersistSave = 6;

// What a storage or stream object stands for.
struct StgObject {
    // Borrowed, not owned by this record: the file lives as long as its refs count is above 0, and
    // the last final_release frees it.
    CompoundFile* file;
    // Stays valid while this object is open, because drop_subtree keeps a referenced subtree
    // instead of freeing it, even after the element is destroyed or replaced.
    StorageNode* node;
    // Belongs to the object, not to the node, so two streams open on one node move independently.
    // It may lie beyond the node's size: a read there gives 0 bytes, and a write there first fills
    // the gap with zeros.
    u64 position;  // streams; never above 0xFFFFFFFF
};

// Declared early because the two type records below name it as their release function.
void final_release(GuestAddress object, void* state);

// The address of the record is the type tag: new_object gives it to com_object_new, and storage_of
// and stream_of ask for state under the same address.
const ComObjectType kStorageType = {"IStorage", {&kIidIStorage}, final_release};
const ComObjectType kStreamType = {"IStream", {&kIidIStream}, final_release};

// Guest vtables shared by the objects of one kind; 0 until make_vtables has run. They must be set
// before new_object is called.
GuestAddress storage_vtable = 0;
GuestAddress stream_vtable = 0;

// Tests the sign bit only, so kSFalse, the answer of a short read, counts as success.
bool failed(u32 hr) { return (hr & 0x80000000u) != 0; }

// Readability check for guest input; a null address fails even when length is 0, so callers skip
// it where a zero count allows a null buffer.
bool committed(GuestAddress address, u32 length) {
    return address != 0 && guest_range_ok(address, length);
}

// An out-value is checked writable before the action it reports: a
// read-only view there would otherwise leave a made object or element
// behind that the guest never hears of.
bool writable(GuestAddress address, u32 length) {
    return address != 0 && guest_range_writable(address, length);
}

// Discs and read-only files refuse to be written, as CreateFileA refuses,
// also when the host's (root) user could write them.
bool refuses_writes(const char* host) {
    // When stat fails, as for a file that does not exist yet, only the disc test counts, so a new
    // file can still be created. The permission bit is read from the mode itself because asking
    // the host for access would answer yes for root.
    struct stat st {};
    return k32file::host_path_on_cdrom(host) ||
           (::stat(host, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0);
}

// Null when self is not an object of this type; the methods turn that into kStgEInvalidHandle
// before they touch the state.
StgObject* stream_of(GuestAddress self) {
    return static_cast<StgObject*>(com_object_state(self, &kStreamType));
}
StgObject* storage_of(GuestAddress self) {
    return static_cast<StgObject*>(com_object_state(self, &kStorageType));
}
// For the methods that stand in both vtables (Commit, Revert and Stat), where self may be a stream
// or a storage.
StgObject* any_of(GuestAddress self) {
    if (StgObject* s = stream_of(self)) return s;
    return storage_of(self);
}

// Up to max UTF-16 units before the terminator, read only from the guest
// region that holds the text; false for a null or uncommitted address and
// (when too_long is given) for a text longer than max.
bool read_wide(GuestAddress address, u32 max, u16* out, u32* length, bool* too_long = nullptr) {
    if (address == 0) return false;
    u32 n = 0;
    // The scan is given max + 1 units, so a text of exactly max units still has its terminator
    // within reach.
    if (!guest_wstrlen_ok(address, &n, max + 1)) {
        // No terminator within reach: too long when all of it is there,
        // else a text that runs into memory that is not there.
        if (guest_range_ok(address, 2 * (max + 1))) {
            if (too_long) {
                *too_long = true;
                return false;
            }
            n = max;
        } else {
            // The text runs into uncommitted memory, so what is there is taken as the name: with
            // 10 bytes committed, n becomes 5 units. Nothing readable at all is a failure.
            n = guest_bytes_committed(address, 2 * (max + 1)) / 2;
            if (n == 0) return false;
        }
    }
    // Keeps the copy below inside out, which holds only max units.
    if (n > max) {
        if (too_long) {
            *too_long = true;
            return false;
        }
        n = max;
    }
    if (!guest_copy_in(out, address, 2 * n)) return false;
    *length = n;
    return true;
}

// name must hold kNodeNameMax units. No too_long is passed, so a longer name is cut to its first
// 31 units, and creating, opening and destroying all cut it alike.
bool read_child_name(GuestAddress address, u16* name, u32* length) {
    return read_wide(address, kNodeNameMax, name, length);
}

// The guest's file name narrowed to host text (units above 255 as "_") and
// mapped to a host path. A name too long to keep whole is refused rather
// than cut, so no other file is touched.
u32 map_file_name(GuestAddress name, char* host, PathStatus* status) {
    u16 units[kFileNameMax];
    u32 length = 0;
    bool too_long = false;
    if (!read_wide(name, kFileNameMax, units, &length, &too_long))
        return too_long ? kStgEInvalidName : kStgEInvalidPointer;
    char text[kFileNameMax + 1];
    for (u32 i = 0; i < length; ++i) text[i] = units[i] < 256 ? static_cast<char>(units[i]) : '_';
    text[length] = 0;
    *status = host_path_status_for_read(text, host, kHostPathMax);
    return 0;
}

// A tree too large for the format and a full disk get the same answer, since the guest knows only
// one code for having no room. The switch has no default, so a compiler can warn when a new result
// is added without a case.
u32 write_error(CompoundWrite result) {
    switch (result) {
        case CompoundWrite::kOk:
            return kSOk;
        case CompoundWrite::kTooLarge:
        case CompoundWrite::kNoSpace:
            return kStgEMediumFull;
        case CompoundWrite::kDenied:
            return kStgEAccessDenied;
        case CompoundWrite::kNoPath:
            return kStgEPathNotFound;
        case CompoundWrite::kFailed:
            break;
    }
    return kStgEWriteFault;
}

// Writes a writable, dirty file; it stays dirty when the write fails, so
// nothing is lost and a later Commit or the last Release tries again.
u32 commit_file(CompoundFile* file) {
    // A read-only or unchanged file answers success without touching the disk.
    if (!file->writable || !file->dirty) return kSOk;
    const CompoundWrite result = write_compound_file(file->path, file->root);
    if (result != CompoundWrite::kOk) {
        hle_log("[storage] cannot write %s", file->path);
        return write_error(result);
    }
    // Cleared only after the whole image is written; clearing it earlier would make a retry skip
    // the write.
    file->dirty = false;
    return kSOk;
}

// Makes the guest object that stands for node, with the kind chosen by the node's type. Both
// counts rise only once the object exists, so on 0 nothing has changed and the caller still owns
// what it passed in. The state record belongs to the object, and final_release deletes it.
GuestAddress new_object(CompoundFile* file, StorageNode* node, u64 position) {
    const bool stream = node->type == kNodeStream;
    StgObject* state = new (std::nothrow) StgObject{file, node, position};
    if (!state) return 0;
    const GuestAddress object = com_object_new(stream ? stream_vtable : storage_vtable,
                                               stream ? &kStreamType : &kStorageType, state);
    if (!object) {
        delete state;
        return 0;
    }
    ++file->refs;
    ++node->refs;
    return object;
}

// A subtree taken out of the tree while objects are open on it stays alive
// beside the file until the last of them goes.
void drop_subtree(CompoundFile* file, StorageNode* node) {
    // Unlinking comes first in both cases: the free must not leave the parent's list pointing at
    // the node, and free_detached_if_unused expects a detached top to have no parent.
    storage_unlink_child(node);
    if (storage_subtree_referenced(node))
        file->detached.push_back(node);
    else
        free_storage_tree(node);
}

// Climbs from the node just released to the top of its tree and frees that tree if it is detached
// and no object is open in it. Example: storage A is destroyed while its stream B is open;
// releasing B climbs to A, finds no references left and frees A together with B.
void free_detached_if_unused(CompoundFile* file, StorageNode* node) {
    StorageNode* top = node;
    while (top->parent) top = top->parent;
    // Reaching file->root means the node is still part of the file and must stay, whatever its
    // count.
    if (top == file->root || storage_subtree_referenced(top)) return;
    auto it = std::find(file->detached.begin(), file->detached.end(), top);
    if (it == file->detached.end()) return;
    // Taken off the list before it is freed, or free_compound_file would free the same subtree
    // again.
    file->detached.erase(it);
    free_storage_tree(top);
}

// Runs when the guest object's last reference goes, and undoes the counts new_object raised. The
// node's count must drop before the check for unused detached trees, which would otherwise still
// see this object. The node pointer is copied out because the state record is deleted first.
void final_release(GuestAddress, void* state) {
    StgObject* s = static_cast<StgObject*>(state);
    CompoundFile* file = s->file;
    --s->node->refs;
    StorageNode* node = s->node;
    delete s;
    // Other objects are still open on the file, so at most a detached subtree can go now. At 0 the
    // whole file goes, detached subtrees included, and no separate check is needed.
    if (--file->refs != 0) {
        free_detached_if_unused(file, node);
        return;
    }
    // Last chance to save what was changed without a Commit. There is no answer to give the guest
    // here, so a failure is only logged.
    if (file->writable && file->dirty) {
        const CompoundWrite result = write_compound_file(file->path, file->root);
        if (result != CompoundWrite::kOk) hle_log("[storage] cannot write %s", file->path);
    }
    free_compound_file(file);
}

// Makes the stream new_size bytes long; a grown part reads as zeros.
bool resize_stream(StorageNode* node, u32 new_size) {
    if (new_size > node->capacity) {
        // Doubling keeps a run of small writes from reallocating each time: 1000 bytes ask for
        // 2256, while 5,000,000 would ask for over ten million and get the cap of 7,143,424.
        const u64 wanted = std::min<u64>(u64{new_size} * 2 + 256, kCompoundMaxBytes);
        u8* data = static_cast<u8*>(std::realloc(node->data, static_cast<size_t>(wanted)));
        if (!data) return false;
        node->data = data;
        node->capacity = static_cast<u32>(wanted);
    }
    // Shrinking keeps the buffer and its old bytes, and realloc does not clear new ones, so the
    // part from the old size up must be zeroed here.
    if (new_size > node->size) std::memset(node->data + node->size, 0, new_size - node->size);
    node->size = new_size;
    return true;
}

// A stream's length may grow only as far as a file we write can hold.
u32 grow_to(StorageNode* node, u64 end) {
    if (end <= node->size) return kSOk;
    if (end > kCompoundMaxBytes) return kStgEMediumFull;
    return resize_stream(node, static_cast<u32>(end)) ? kSOk : kStgEInsufficientMemory;
}

// ---- IStream

void IStream_Read() {
    StgObject* s = stream_of(shim_arg(1));
    const GuestAddress buffer = shim_arg(2);
    const u32 count = shim_arg(3);
    const GuestAddress read = shim_arg(4);
    if (!s) return shim_return(kStgEInvalidHandle, 4);
    const StorageNode* node = s->node;
    // Position may be beyond the end, so the subtraction is done only when it cannot go below
    // zero.
    const u64 avail = s->position >= node->size ? 0 : node->size - s->position;
    const u32 n = static_cast<u32>(std::min<u64>(count, avail));
    // Both guest ranges are checked before anything moves, so a refused call leaves the position
    // as it was. Only the n bytes really delivered must be writable, not the full count.
    if ((n && !writable(buffer, n)) || (read && !writable(read, 4)))
        return shim_return(kStgEInvalidPointer, 4);
    if (n) guest_copy_out(buffer, node->data + s->position, n);
    s->position += n;
    if (read) guest_put<u32>(read, n);
    // With size 100, position 90 and count 20, ten bytes are copied, the position becomes 100 and
    // the answer is kSFalse.
    shim_return(avail < count ? kSFalse : kSOk, 4);
}

void IStream_Write() {
    StgObject* s = stream_of(shim_arg(1));
    const GuestAddress buffer = shim_arg(2);
    const u32 count = shim_arg(3);
    const GuestAddress written = shim_arg(4);
    if (!s) return shim_return(kStgEInvalidHandle, 4);
    if (!s->file->writable) return shim_return(kStgEAccessDenied, 4);
    // Checked before the stream grows, so a bad buffer changes neither size nor position.
    if ((count && !committed(buffer, count)) || (written && !writable(written, 4)))
        return shim_return(kStgEInvalidPointer, 4);
    // The sum is 64 bits wide and both parts fit in 32, so it cannot wrap. With size 10, position
    // 100 and count 4, grow_to makes the stream 104 bytes long and bytes 10 to 99 read as zeros.
    const u64 end = s->position + count;
    const u32 grown = grow_to(s->node, end);
    if (grown != kSOk) return shim_return(grown, 4);
    // The data pointer is taken after grow_to, which may have moved the buffer.
    if (count) guest_copy_in(s->node->data + s->position, buffer, count);
    s->position = end;
    s->file->dirty = true;
    if (written) guest_put<u32>(written, count);
    shim_return(kSOk, 4);
}

void IStream_Seek() {
    StgObject* s = stream_of(shim_arg(1));
    // The signed 64-bit move arrives as two words, low word first. Words 0xFFFFFFF6 and 0xFFFFFFFF
    // make -10, which from the end (origin 2) of a 100-byte stream gives position 90.
    const i64 move = static_cast<i64>(u64{shim_arg(3)} << 32 | shim_arg(2));
    const u32 origin = shim_arg(4);
    const GuestAddress out = shim_arg(5);
    if (!s) return shim_return(kStgEInvalidHandle, 5);
    if (out && !writable(out, 8)) return shim_return(kStgEInvalidPointer, 5);
    // Origin 1 counts from the position and 2 from the end; other values count from the start.
    const i64 base = origin == 1   ? static_cast<i64>(s->position)
                     : origin == 2 ? static_cast<i64>(s->node->size)
                                   : 0;
    // The base is below 2^32, so only a move beyond 2^62 can overflow.
    __int128 target = static_cast<__int128>(move) + base;
    // Seeking beyond the end is allowed and does not grow the stream. The upper limit keeps the
    // position within 32 bits, which is why the high word of the result is always 0.
    if (target < 0 || target > 0xFFFFFFFF) return shim_return(kStgESeekError, 5);
    s->position = static_cast<u64>(target);
    if (out) {
        guest_put<u32>(out, static_cast<u32>(s->position));
        guest_put<u32>(out + 4, 0);
    }
    shim_return(kSOk, 5);
}

// Leaves the stream position alone, even when it ends up beyond the new end. The 64-bit size takes
// two argument words, so the call has three with self.
void IStream_SetSize() {
    StgObject* s = stream_of(shim_arg(1));
    const u64 size = u64{shim_arg(3)} << 32 | shim_arg(2);
    if (!s) return shim_return(kStgEInvalidHandle, 3);
    // The full 64-bit size is compared before it is narrowed for resize_stream.
    if (size > kCompoundMaxBytes) return shim_return(kStgEMediumFull, 3);
    if (!resize_stream(s->node, static_cast<u32>(size)))
        return shim_return(kStgEInsufficientMemory, 3);
    s->file->dirty = true;
    shim_return(kSOk, 3);
}

void IStream_CopyTo() {
    StgObject* s = stream_of(shim_arg(1));
    // The target must be one of our own stream objects, since its node is written directly and not
    // through the guest's Write method.
    StgObject* target = stream_of(shim_arg(2));
    const u32 count_low = shim_arg(3), count_high = shim_arg(4);
    const GuestAddress read = shim_arg(5), written = shim_arg(6);
    if (!s) return shim_return(kStgEInvalidHandle, 6);
    if (!target) return shim_return(kStgEInvalidPointer, 6);
    if ((read && !writable(read, 8)) || (written && !writable(written, 8)))
        return shim_return(kStgEInvalidPointer, 6);
    if (!target->file->writable) return shim_return(kStgEAccessDenied, 6);
    const u64 avail = s->position >= s->node->size ? 0 : s->node->size - s->position;
    // A nonzero high word asks for at least 4 GiB, more than a stream here can hold, so everything
    // left is taken. From position 30 of 100 bytes, a count of 50 copies 50 and a count of 100
    // copies 70.
    const u32 n = static_cast<u32>(count_high ? avail : std::min<u64>(count_low, avail));
    // A copy first: source and target may be one node, and growing the
    // target may move the source's buffer.
    std::vector<u8> bytes(s->node->data + s->position, s->node->data + s->position + n);
    const u64 end = target->position + n;
    const u32 grown = grow_to(target->node, end);
    if (grown != kSOk) return shim_return(grown, 6);
    if (n) std::memcpy(target->node->data + target->position, bytes.data(), n);
    // Both positions move only after the copy succeeded. When source and target are the same
    // object, the two sums are equal and it advances once by n.
    const u64 source_end = s->position + n;
    s->position = source_end;
    target->position = end;
    target->file->dirty = true;
    for (GuestAddress out : {read, written}) {
        if (!out) continue;
        guest_put<u32>(out, n);
        guest_put<u32>(out + 4, 0);
    }
    shim_return(kSOk, 6);
}

void IStream_Commit() {
    StgObject* s = any_of(shim_arg(1));
    if (!s) return shim_return(kStgEInvalidHandle, 2);
    shim_return(commit_file(s->file), 2);
}

void IStream_Revert() { shim_return(any_of(shim_arg(1)) ? kSOk : kStgEInvalidHandle, 1); }

void IStream_LockRegion() { shim_return(stream_of(shim_arg(1)) ? kSOk : kStgEInvalidHandle, 6); }

// Stat of both interfaces: STATSTG is 72 bytes, the name a 64-byte block.
void Stat() {
    // Serves both vtables, so self may be either kind.
    StgObject* s = any_of(shim_arg(1));
    const GuestAddress out = shim_arg(2);
    const u32 flag = shim_arg(3);
    if (!s) return shim_return(kStgEInvalidHandle, 3);
    if (!writable(out, kStatStgSize)) return shim_return(kStgEInvalidPointer, 3);
    const StorageNode* node = s->node;
    GuestAddress name = 0;
    if (!(flag & kStatFlagNoName)) {
        // The block goes to the guest with the result and is not freed here. A name has at most 31
        // units, 62 bytes, so the last two of the 64 zeroed bytes remain as the terminator.
        void* block = guest_calloc(kStatNameBlock);
        if (!block) return shim_return(kStgEInsufficientMemory, 3);
        name = to_guest(block);
        guest_copy_out(name, node->name, 2 * node->name_length);
    }
    u8 stat[kStatStgSize] = {};
    // The first three words of STATSTG: name pointer, type (2 for a stream, 1 for a storage or the
    // root) and the low word of the size. The class id goes to offset 48, and the fields in
    // between stay 0.
    const u32 words[3] = {name, node->type == kNodeStream ? 2u : 1u,
                          node->type == kNodeStream ? node->size : 0u};
    std::memcpy(stat, words, sizeof words);
    std::memcpy(stat + 48, node->clsid, 16);
    guest_copy_out(out, stat, kStatStgSize);
    shim_return(kSOk, 3);
}

void IStream_Clone() {
    StgObject* s = stream_of(shim_arg(1));
    const GuestAddress out = shim_arg(2);
    if (!s) return shim_return(kStgEInvalidHandle, 2);
    if (!writable(out, 4)) return shim_return(kStgEInvalidPointer, 2);
    // The clone shares the node, so it sees writes made through the original, but starts with its
    // own copy of the position.
    const GuestAddress clone = new_object(s->file, s->node, s->position);
    if (!clone) return shim_return(kStgEInsufficientMemory, 2);
    guest_put<u32>(out, clone);
    shim_return(kSOk, 2);
}

// ---- IStorage

// Creates a child of the storage, replacing one of the same name.
u32 create_child(StgObject* s, GuestAddress name_address, u32 type, StorageNode** out) {
    u16 name[kNodeNameMax];
    u32 length = 0;
    if (!read_child_name(name_address, name, &length)) return kStgEInvalidPointer;
    if (!s->file->writable) return kStgEAccessDenied;
    // The new node is made before the old one is dropped, so running out of memory leaves the
    // existing element in place.
    StorageNode* node = storage_node_new(name, length, type);
    if (!node) return kStgEInsufficientMemory;
    // The search goes by name only, so creating a stream over a storage of the same name drops
    // that storage with its whole subtree. It must run before the new node is linked, or it would
    // find that one.
    if (StorageNode* old = storage_find_child(s->node, name, length)) drop_subtree(s->file, old);
    s->file->dirty = true;
    storage_link_child(s->node, node);
    *out = node;
    return kSOk;
}

void create_element(u32 type, u32 arg_words) {
    StgObject* s = storage_of(shim_arg(1));
    const GuestAddress name = shim_arg(2);
    // Both create methods have the out pointer as argument 6, after the name, the mode and two
    // further words.
    const GuestAddress out = shim_arg(6);
    if (!s) return shim_return(kStgEInvalidHandle, arg_words);
    if (!writable(out, 4)) return shim_return(kStgEInvalidPointer, arg_words);
    StorageNode* node = nullptr;
    const u32 hr = create_child(s, name, type, &node);
    if (hr != kSOk) return shim_return(hr, arg_words);
    const GuestAddress object = new_object(s->file, node, 0);
    if (!object) return shim_return(kStgEInsufficientMemory, arg_words);
    guest_put<u32>(out, object);
    shim_return(kSOk, arg_words);
}

// out is a parameter because its place differs: argument 6 for OpenStream, 7 for OpenStorage. A
// null out only asks whether the element exists, and no object is made.
void open_element(u32 type, GuestAddress out, u32 arg_words) {
    StgObject* s = storage_of(shim_arg(1));
    if (!s) return shim_return(kStgEInvalidHandle, arg_words);
    if (out && !writable(out, 4)) return shim_return(kStgEInvalidPointer, arg_words);
    u16 name[kNodeNameMax];
    u32 length = 0;
    if (!read_child_name(shim_arg(2), name, &length))
        return shim_return(kStgEInvalidPointer, arg_words);
    StorageNode* child = storage_find_child(s->node, name, length);
    // An element of the other kind counts as not found, so a stream cannot be opened as a storage.
    if (!child || child->type != type) {
        if (out) guest_put<u32>(out, 0);
        return shim_return(kStgEFileNotFound, arg_words);
    }
    if (out) {
        const GuestAddress object = new_object(s->file, child, 0);
        if (!object) return shim_return(kStgEInsufficientMemory, arg_words);
        guest_put<u32>(out, object);
    }
    shim_return(kSOk, arg_words);
}

void IStorage_CreateStream() { create_element(kNodeStream, 6); }
void IStorage_OpenStream() { open_element(kNodeStream, shim_arg(6), 6); }
void IStorage_CreateStorage() { create_element(kNodeStorage, 6); }
void IStorage_OpenStorage() { open_element(kNodeStorage, shim_arg(7), 7); }

void IStorage_DestroyElement() {
    StgObject* s = storage_of(shim_arg(1));
    if (!s) return shim_return(kStgEInvalidHandle, 2);
    u16 name[kNodeNameMax];
    u32 length = 0;
    if (!read_child_name(shim_arg(2), name, &length)) return shim_return(kStgEInvalidPointer, 2);
    StorageNode* child = storage_find_child(s->node, name, length);
    // Unlike opening, destroying does not look at the type: a stream or a whole storage goes by
    // name.
    if (!child) return shim_return(kStgEFileNotFound, 2);
    drop_subtree(s->file, child);
    s->file->dirty = true;
    shim_return(kSOk, 2);
}

void IStorage_SetClass() {
    StgObject* s = storage_of(shim_arg(1));
    if (!s) return shim_return(kStgEInvalidHandle, 2);
    Guid clsid;
    if (!guid_read(shim_arg(2), &clsid)) return shim_return(kStgEInvalidPointer, 2);
    // Kept on the node, where Stat reads it back.
    std::memcpy(s->node->clsid, &clsid, 16);
    s->file->dirty = true;
    shim_return(kSOk, 2);
}

void IStorage_SetStateBits() {
    shim_return(storage_of(shim_arg(1)) ? kSOk : kStgEInvalidHandle, 3);
}

// CopyTo, MoveElementTo, EnumElements and SetElementTimes: five words each.
void IStorage_NotImplemented5() { shim_return(kENotImpl, 5); }
void IStorage_RenameElement() { shim_return(kENotImpl, 3); }

// The order is the vtable layout that guest code calls by slot number, so rows must not be moved
// or left out; Read and Write must stay at kSlotStreamRead and kSlotStreamWrite. LockRegion and
// UnlockRegion take the same argument words and share a function.
const ShimTable istream_methods[] = {
    {"IStream::QueryInterface", com_query_interface},
    {"IStream::AddRef", com_add_ref},
    {"IStream::Release", com_release},
    {"IStream::Read", IStream_Read},
    {"IStream::Write", IStream_Write},
    {"IStream::Seek", IStream_Seek},
    {"IStream::SetSize", IStream_SetSize},
    {"IStream::CopyTo", IStream_CopyTo},
    {"IStream::Commit", IStream_Commit},
    {"IStream::Revert", IStream_Revert},
    {"IStream::LockRegion", IStream_LockRegion},
    {"IStream::UnlockRegion", IStream_LockRegion},
    {"IStream::Stat", Stat},
    {"IStream::Clone", IStream_Clone},
    {nullptr, nullptr},
};

// Also in fixed slot order. Commit, Revert and Stat are shared with the stream table, which is why
// they look up self through any_of.
const ShimTable istorage_methods[] = {
    {"IStorage::QueryInterface", com_query_interface},
    {"IStorage::AddRef", com_add_ref},
    {"IStorage::Release", com_release},
    {"IStorage::CreateStream", IStorage_CreateStream},
    {"IStorage::OpenStream", IStorage_OpenStream},
    {"IStorage::CreateStorage", IStorage_CreateStorage},
    {"IStorage::OpenStorage", IStorage_OpenStorage},
    {"IStorage::CopyTo", IStorage_NotImplemented5},
    {"IStorage::MoveElementTo", IStorage_NotImplemented5},
    {"IStorage::Commit", IStream_Commit},
    {"IStorage::Revert", IStream_Revert},
    {"IStorage::EnumElements", IStorage_NotImplemented5},
    {"IStorage::DestroyElement", IStorage_DestroyElement},
    {"IStorage::RenameElement", IStorage_RenameElement},
    {"IStorage::SetElementTimes", IStorage_NotImplemented5},
    {"IStorage::SetClass", IStorage_SetClass},
    {"IStorage::SetStateBits", IStorage_SetStateBits},
    {"IStorage::Stat", Stat},
    {nullptr, nullptr},
};

// Builds the tables on first use and keeps them. If one of the two fails, a later call builds only
// the missing one.
bool make_vtables() {
    if (!stream_vtable) stream_vtable = com_make_vtable(istream_methods);
    if (!storage_vtable) storage_vtable = com_make_vtable(istorage_methods);
    return stream_vtable && storage_vtable;
}

// ---- ole32 entry points

void StgCreateDocfile() {
    const GuestAddress name = shim_arg(1);
    const u32 mode = shim_arg(2);
    const GuestAddress out = shim_arg(4);
    if (!name || !writable(out, 4)) return shim_return(kStgEInvalidPointer, 4);
    char host[kHostPathMax];
    PathStatus status{};
    if (const u32 hr = map_file_name(name, host, &status)) return shim_return(hr, 4);
    if (!path_status_usable(status)) {
        const u32 error = path_status_error(status);
        // 5 is the Win32 code for access denied; other unusable paths are answered as a missing
        // path.
        return shim_return(error == 5 ? kStgEAccessDenied : kStgEPathNotFound, 4);
    }
    const int fd = ::open(host, O_RDONLY | O_CLOEXEC);
    // The open only tests whether the file exists; its contents are not read.
    if (fd >= 0) {
        ::close(fd);
        if (!(mode & kStgmCreate)) return shim_return(kStgEFileAlreadyExists, 4);
    }
    if (refuses_writes(host)) return shim_return(kStgEAccessDenied, 4);
    if (!make_vtables()) return shim_return(kStgEInsufficientMemory, 4);

    // Everything that can fail is taken before the old file is replaced.
    CompoundFile* file = new (std::nothrow) CompoundFile{};
    StorageNode* root = storage_node_new(nullptr, 0, kNodeRoot);
    if (!file || !root) {
        delete file;
        free_storage_tree(root);
        return shim_return(kStgEInsufficientMemory, 4);
    }
    file->root = root;
    std::snprintf(file->path, sizeof file->path, "%s", host);
    file->writable = true;
    // From here the file belongs to the object and is freed through its release. Before this
    // succeeds nothing counts as open on it, so the failure path frees the file directly.
    const GuestAddress object = new_object(file, root, 0);
    if (!object) {
        free_compound_file(file);
        return shim_return(kStgEInsufficientMemory, 4);
    }
    // The empty storage goes to disk at once, so the file exists when the call returns. dirty is
    // still false afterwards, and a release without changes writes nothing more.
    const CompoundWrite result = write_compound_file(file->path, root);
    if (result != CompoundWrite::kOk) {
        hle_log("[storage] cannot create %s", file->path);
        file->dirty = false;  // so the release writes nothing
        // Drops the only reference, which runs final_release and frees file; it must not be used
        // after this.
        com_object_release(object);
        return shim_return(write_error(result), 4);
    }
    guest_put<u32>(out, object);
    shim_return(kSOk, 4);
}

void StgOpenStorage() {
    const GuestAddress name = shim_arg(1);
    const u32 mode = shim_arg(3);
    const GuestAddress out = shim_arg(6);
    if (!name || !writable(out, 4)) return shim_return(kStgEInvalidPointer, 6);
    char host[kHostPathMax];
    PathStatus status{};
    if (const u32 hr = map_file_name(name, host, &status)) return shim_return(hr, 6);
    if (status != PathStatus::kFound) return shim_return(kStgEFileNotFound, 6);
    // The low two bits of the mode hold the access, where 0 is read-only. From here on this local
    // hides the writable() check of the same name, so out has to be checked above.
    const bool writable = (mode & 3) != 0;
    if (writable && refuses_writes(host)) return shim_return(kStgEAccessDenied, 6);
    if (!make_vtables()) return shim_return(kStgEInsufficientMemory, 6);

    CompoundFile* file = nullptr;
    switch (read_compound_file(host, writable, &file)) {
        case CompoundRead::kOk:
            break;
        case CompoundRead::kUnreadable:
            return shim_return(kStgEFileNotFound, 6);
        case CompoundRead::kInvalid:
            return shim_return(kStgEInvalidHeader, 6);
    }
    const GuestAddress object = new_object(file, file->root, 0);
    if (!object) {
        free_compound_file(file);
        return shim_return(kStgEInsufficientMemory, 6);
    }
    // Written only on success; the failure answers above leave the guest's out value unchanged.
    guest_put<u32>(out, object);
    shim_return(kSOk, 6);
}

void OleSaveToStream() {
    const GuestAddress persist = shim_arg(1);
    const GuestAddress stream = shim_arg(2);
    const u32 mark = scratch_mark();
    const GuestAddress clsid = scratch_alloc(16);
    u32 hr;
    if (persist) {
        // Stores the 16-byte class id in front of the object's own data, the order in which
        // OleLoadFromStream reads them back. A failing step skips the ones after it, and its code
        // is the answer.
        hr = com_call(persist, kSlotGetClassId, {clsid});
        if (!failed(hr)) hr = com_call(stream, kSlotStreamWrite, {clsid, 16, 0});
        if (!failed(hr)) hr = com_call(persist, kSlotPersistSave, {stream, 1});
    } else {
        hr = com_call(stream, kSlotStreamWrite, {clsid, 16, 0});
    }
    // Gives back the scratch memory on success and failure alike; clsid must not be used after it.
    scratch_reset(mark);
    shim_return(hr, 2);
}

// A failure after the object was made releases it again, so *ppv is 0
// whenever the answer is a failure.
void OleLoadFromStream() {
    const GuestAddress stream = shim_arg(1);
    const GuestAddress iid = shim_arg(2);
    const GuestAddress out = shim_arg(3);
    if (!writable(out, 4)) return shim_return(kEPointer, 3);
    guest_put<u32>(out, 0);
    const u32 mark = scratch_mark();
    const GuestAddress clsid = scratch_alloc(16);
    const GuestAddress count = scratch_alloc(4);
    const GuestAddress persist_slot = scratch_alloc(4);
    const GuestAddress persist_iid = scratch_copy(&kIidIPersistStream, 16);

    u32 hr = com_call(stream, kSlotStreamRead, {clsid, 16, count});
    u32 count_read = 0;
    // A stream that ends early answers kSFalse, which failed() lets through, so the byte count has
    // to be checked as well. Fewer than 16 bytes is no usable class id.
    if (!failed(hr) && (!guest_get(count, &count_read) || count_read < 16)) hr = kStgEReadFault;
    if (!failed(hr)) {
        const u32 create = shim_thunk_by_name("CoCreateInstance");
        // The arguments in CoCreateInstance's order: class id, no outer object, in-process server,
        // the wanted interface and the caller's out pointer, which receives the object directly.
        const u32 args[] = {clsid, 0, kClsctxInprocServer, iid, out};
        hr = create ? call_guest(create, 5, args) : kRegdbEClassNotReg;
    }
    if (!failed(hr)) {
        GuestAddress object = 0;
        guest_get(out, &object);
        // The caller chose the interface in out, which need not be IPersistStream, so that one is
        // asked for separately to load the data.
        hr = com_call(object, kSlotQueryInterface, {persist_iid, persist_slot});
        if (!failed(hr)) {
            GuestAddress persist = 0;
            guest_get(persist_slot, &persist);
            hr = com_call(persist, kSlotPersistLoad, {stream});
            // Gives back only the reference from QueryInterface, whether or not Load succeeded; hr
            // keeps Load's result. The reference in out stays with the caller on success.
            com_call(persist, kSlotRelease, {});
        }
        if (failed(hr)) {
            com_call(object, kSlotRelease, {});
            guest_put<u32>(out, 0);
        }
    }
    scratch_reset(mark);
    shim_return(hr, 3);
}

}  // namespace

// The exported functions by name, closed by a pair of nulls.
const ShimTable storage_table[] = {
    {"StgCreateDocfile", StgCreateDocfile},
    {"StgOpenStorage", StgOpenStorage},
    {"OleSaveToStream", OleSaveToStream},
    {"OleLoadFromStream", OleLoadFromStream},
    {nullptr, nullptr},
};
