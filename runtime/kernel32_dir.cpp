// Folders and searches, full and temporary names, the fixed system folders,
// and the drive and volume queries that make labelled drives CD-ROM drives.
#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/drives.h"
#include "runtime/guest_memory.h"
#include "runtime/handles.h"
#include "runtime/kernel32_file_internal.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/shim.h"

using namespace k32file;

namespace {

// FindFirstFileA fails with all bits set, not with 0, so the 0 that handle_alloc gives for a full
// table has to be turned into this value before it reaches the guest.
constexpr u32 kInvalidHandle = 0xFFFFFFFF;
constexpr u32 kPatternMax = 259;
// The name starts at byte 44 and takes 260 bytes with its terminator, up to byte 304. The 14-byte
// short name ends at 318, and padding to a multiple of four gives 320.
constexpr u32 kFindDataSize = 320;
constexpr u32 kFindNameOffset = 44;
constexpr u32 kFindNameMax = 259;
// Counted without the terminator. GetFullPathNameA applies it to the name it reads and again to
// the finished name, which can be longer because the current folder was put before it.
constexpr u32 kFullPathMax = 1023;
constexpr u32 kTempNameMax = 260;
constexpr u32 kDriveCdrom = 5;
constexpr u32 kDriveFixed = 3;
constexpr u32 kDriveNoRootDir = 1;

struct FindEntry {
    std::string name;
    // Which folder the name was listed in. Only the bare name is kept, so hand_out needs this to
    // build the path it stats.
    bool from_second;
};

// One open search, owned by its handle. The names are a snapshot taken and sorted by find_first;
// FindNextFileA only steps through them. The details are read when an entry is handed out, so a
// file deleted in between still appears, with its name alone. A search for a plain name leaves
// entries empty, which ends it after the first answer.
struct DirectorySearch {
    std::string first_folder;
    std::string second_folder;  // empty when there is none
    std::vector<FindEntry> entries;
    // Index of the first entry not yet handed out. It never passes entries.size(), because the
    // callers of hand_out check that an entry is left.
    size_t next = 0;
};

// The handle table knows only void pointers, so the cast must name the very type that find_first
// stores under kHandleFind.
void directory_search_free(void* object) { delete static_cast<DirectorySearch*>(object); }

// Copied by bytes because the guest may place its structure at an address that is not aligned for
// a direct store.
void put_word(u8* at, u32 value) { std::memcpy(at, &value, 4); }
void put_time(u8* at, const timespec& t) {
    u64 ft = filetime_from_host(t);
    std::memcpy(at, &ft, 8);
}

// Fills the 320-byte WIN32_FIND_DATAA (whose memory the caller checked) for
// name in host folder; when the file cannot be stat'ed only the name is
// filled. A link that leads out of the folders tells nothing of its target.
void fill_find_data(u8* data, const std::string& folder, const std::string& name) {
    // Clearing first supplies the name's terminator and an empty short name, and makes the early
    // returns below leave zero attributes, times and sizes.
    std::memset(data, 0, kFindDataSize);
    // At most 259 bytes are copied, so byte 44 + 259 = 303 keeps the zero that ends the name.
    size_t n = std::min<size_t>(name.size(), kFindNameMax);
    std::memcpy(data + kFindNameOffset, name.data(), n);
    std::string path = folder;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path += name;
    struct stat st {};
    // lstat looks at the link itself, so that a link can be checked before anything of its target
    // is read.
    if (::lstat(path.c_str(), &st) != 0) return;
    if (S_ISLNK(st.st_mode)) {
        // The link's path is turned into a guest name and mapped back; only if that finds a file
        // does stat replace the link's data in st with the target's. Each failure returns before
        // st is used.
        char guest[kHostPathMax], back[kHostPathMax];
        // Followed only when the drive mapping would follow it.
        if (!path_to_guest(path.c_str(), guest, sizeof guest) ||
            path_map(guest, back, sizeof back) != PathStatus::kFound ||
            ::stat(path.c_str(), &st) != 0)
            return;
    }
    u64 size = static_cast<u64>(st.st_size);
    put_word(data, file_attributes_of(st.st_mode));
    // The creation time at offset 4 gets the same modification time as the last write at offset
    // 20; the access time lies between them.
    put_time(data + 4, st.st_mtim);
    put_time(data + 12, st.st_atim);
    put_time(data + 20, st.st_mtim);
    // The high half of the size comes first: 5 GiB is 0x140000000 and is stored as 1, then
    // 0x40000000.
    put_word(data + 28, static_cast<u32>(size >> 32));
    put_word(data + 32, static_cast<u32>(size));
}

// The caller must have checked that an entry is left and that data spans 320 bytes. The entry is
// used up even if its file can no longer be read.
void hand_out(DirectorySearch* search, u8* data) {
    const FindEntry& e = search->entries[search->next++];
    fill_find_data(data, e.from_second ? search->second_folder : search->first_folder, e.name);
}

// Compares without regard to case, as the guest sees names: "SAVE.DAT" from the first folder hides
// "save.dat" in the second. As the second folder's own names join the same list, two of them that
// differ only in case also give one entry.
bool has_entry(const std::vector<FindEntry>& entries, const char* name) {
    for (const FindEntry& e : entries)
        if (strcasecmp(e.name.c_str(), name) == 0) return true;
    return false;
}

// Appends the matching names of one folder; false when it cannot be opened.
bool list_folder(const std::string& folder, const std::string& pattern, bool second,
                 std::vector<FindEntry>* entries) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return false;
    while (dirent* d = ::readdir(dir)) {
        const char* name = d->d_name;
        bool dots = std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
        // The first folder has already supplied "." and "..", and the guest must see each of them
        // once.
        if (dots && second) continue;
        if (!wildcard_match(pattern.c_str(), name)) continue;
        if (second && has_entry(*entries, name)) continue;
        // The entry must hold its own copy of the name, since the next readdir may overwrite
        // d_name.
        entries->push_back({name, second});
    }
    ::closedir(dir);
    return true;
}

int dot_rank(const std::string& name) { return name == "." ? 0 : name == ".." ? 1 : 2; }

// Sorts the dot entries first, then by name without case. Names equal but for case fall back to an
// exact comparison, so "A.txt" comes before "a.txt" and the result does not depend on the order in
// which the host lists the folder.
bool find_order(const FindEntry& a, const FindEntry& b) {
    int ra = dot_rank(a.name), rb = dot_rank(b.name);
    if (ra != rb) return ra < rb;
    int c = strcasecmp(a.name.c_str(), b.name.c_str());
    return c != 0 ? c < 0 : a.name < b.name;
}

u32 find_failed(const char* name) {
    file_trace("FindFirstFileA \"%s\": not found", name);
    return win32_fail(kErrorFileNotFound, kInvalidHandle);
}

// Maps the folder part, then takes one of two ways: a pattern lists and sorts the folder or
// folders and hands out the first entry, while a plain name is looked up directly. The search
// belongs to this function until handle_alloc takes it, so each failure before that must delete
// it. data must span 320 bytes.
u32 find_first(const char* name, u8* data) {
    // split ends up just past the last separator: for "C:\SAVE\*.DAT" it is 8, giving the folder
    // "C:\SAVE\" and the pattern "*.DAT". A colon counts too, so "C:*.DAT" splits after "C:".
    size_t split = 0;
    for (size_t i = 0; name[i]; ++i)
        if (name[i] == '/' || name[i] == ':' || name[i] == '\\') split = i + 1;
    std::string folder_part(name, split);
    if (folder_part.empty()) folder_part = ".";
    std::string pattern(name + split);
    // A cut pattern would match other names than the guest asked for.
    if (pattern.size() > kPatternMax) return win32_fail(kErrorFilenameTooLong, kInvalidHandle);
    const bool wildcard = pattern.find_first_of("*?") != std::string::npos;

    char mapped[kHostPathMax], copy[kHostPathMax];
    PathStatus folder_status = path_map(folder_part.c_str(), mapped, sizeof mapped);
    if (!path_status_usable(folder_status)) {
        file_trace("FindFirstFileA \"%s\": not found", name);
        return win32_fail(path_status_error(folder_status), kInvalidHandle);
    }
    auto* search = new DirectorySearch;
    // When overlay_map answers 1, the folder it wrote to copy goes first, so its entries win over
    // those of the same name in the mapped folder.
    if (mapped[0] && overlay_map(mapped, copy, sizeof copy) == 1) {
        search->first_folder = copy;
        search->second_folder = mapped;
    } else {
        search->first_folder = mapped;
    }

    // The whole name goes through the read mapping, so the guest gets back the host's spelling of
    // the file.
    if (!wildcard) {
        char host[kHostPathMax];
        struct stat st {};
        if (!host_path_for_read(name, host, sizeof host) || ::stat(host, &st) != 0) {
            delete search;
            return find_failed(name);
        }
        const char* slash = std::strrchr(host, '/');
        // "/a/b" gives the folder "/a", "/b" gives "/" and a name without a slash gives ".". The
        // root needs its own case, or the folder would come out empty.
        std::string folder = !slash ? "." : slash == host ? "/" : std::string(host, slash - host);
        fill_find_data(data, folder, slash ? slash + 1 : host);
    } else {
        bool opened = !search->first_folder.empty() &&
                      list_folder(search->first_folder, pattern, false, &search->entries);
        // The second folder only adds names, so its failure to open is ignored; the search fails
        // when the first cannot be opened or nothing matches at all.
        if (opened && !search->second_folder.empty())
            list_folder(search->second_folder, pattern, true, &search->entries);
        if (!opened || search->entries.empty()) {
            delete search;
            return find_failed(name);
        }
        std::sort(search->entries.begin(), search->entries.end(), find_order);
        hand_out(search, data);
        file_trace("FindFirstFileA \"%s\" in %s", name, search->first_folder.c_str());
    }
    handle_set_destructor(kHandleFind, directory_search_free);
    u32 handle = handle_alloc(kHandleFind, search);
    // The table did not take the search, so it is still ours to free.
    if (handle == 0) {
        delete search;
        return win32_fail(kErrorTooManyOpenFiles, kInvalidHandle);
    }
    return handle;
}

// Copies text into a guest buffer of size bytes when it fits with its
// terminator and answers its length; otherwise writes nothing and answers
// the size needed, terminator included, as Win32's folder queries do.
// A buffer that is not there answers 0 with error 998.
u32 answer_text(const char* text, u32 buffer, u32 size) {
    u32 length = static_cast<u32>(std::strlen(text));
    // size must exceed the length to leave room for the terminator. "C:\WINDOWS" has 10
    // characters: a size of 10 answers 11 and writes nothing, a size of 11 copies 11 bytes and
    // answers 10.
    if (!buffer || size <= length) return length + 1;
    if (!guest_copy_out(buffer, text, length + 1)) return win32_fail(kErrorNoAccess, 0);
    return length;
}

// Copies at most size - 1 characters and a terminator (nothing for size 0);
// false when the buffer is not there.
bool copy_cut(const char* text, u32 buffer, u32 size) {
    if (!buffer || size == 0) return true;
    // With size 3, "NTFS" is cut to "NT" and its terminator.
    u32 n = std::min<u32>(static_cast<u32>(std::strlen(text)), size - 1);
    // Text and terminator are checked as one range, so the two writes below cannot stop halfway.
    if (!guest_range_writable(buffer, n + 1)) return false;
    guest_copy_out(buffer, text, n);
    guest_put(buffer + n, u8{0});
    return true;
}

// The Windows form of a name relative to the current folder: the current
// folder's Windows path, then the name, with "." and ".." resolved and
// never climbing above the drive's root.
std::string full_relative_name(const char* name) {
    char cwd[kHostPathMax], guest[kHostPathMax];
    if (!::getcwd(cwd, sizeof cwd)) std::strcpy(cwd, ".");
    path_to_guest(cwd, guest, sizeof guest);
    // The first three characters are kept apart from the parts, so no ".." can remove the drive.
    std::string root(guest, std::min<size_t>(std::strlen(guest), 3));  // "C:\"
    std::vector<std::string> parts;
    // Splits text at both kinds of slash and applies each part to the shared list. The terminator
    // counts as a separator, so the last part is handled like the others.
    auto add = [&parts](const char* text) {
        std::string part;
        for (const char* p = text;; ++p) {
            if (*p == '\\' || *p == '/' || *p == '\0') {
                if (part == "..") {
                    // At the root there is nothing left to remove: from C:\GAMES, "..\..\A.TXT"
                    // gives "C:\A.TXT".
                    if (!parts.empty()) parts.pop_back();
                } else if (!part.empty() && part != ".") {
                    parts.push_back(part);
                }
                part.clear();
                if (!*p) break;
            } else {
                part.push_back(*p);
            }
        }
    };
    add(guest + root.size());
    add(name);
    std::string full = root;
    for (size_t i = 0; i < parts.size(); ++i) {
        // The root already ends in a backslash, so one is needed only between parts.
        if (i) full.push_back('\\');
        full += parts[i];
    }
    return full;
}

// Looks only at the first two characters, so "d:" and "D:\MUSIC" both give 'D'. letter is left
// untouched when the answer is false.
bool drive_root_letter(const char* root, char* letter) {
    if (!root || !root[0] || root[1] != ':') return false;
    char c = root[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return false;
    *letter = c;
    return true;
}

// Bit 0 stands for A:, so bit 2 adds C:, which is present whatever drive_mask reports.
u32 logical_drive_mask() { return drive_mask() | 1u << 2; }

}  // namespace

// Compares pattern and name position by position, recursing only at a star, so the depth is
// bounded by the number of star groups. Both whole-pattern forms answered first match names
// without a dot as well.
bool wildcard_match(const char* pattern, const char* name) {
    if (std::strcmp(pattern, "*.*") == 0 || std::strcmp(pattern, "*") == 0) return true;
    const size_t plen = std::strlen(pattern), nlen = std::strlen(name);
    // Positions already known not to match, so star patterns cost at most
    // pattern x name steps each instead of backtracking without end.
    std::vector<bool> failed((plen + 1) * (nlen + 1), false);
    // Whether the dot at p ends the pattern or is followed only by a final "*"; such a tail may
    // match a name that has no dot.
    auto tail_rule = [&](size_t p) {
        return pattern[p + 1] == '\0' || (pattern[p + 1] == '*' && pattern[p + 2] == '\0');
    };
    // A lambda cannot call itself by name, so it is handed itself as self.
    auto walk = [&](auto& self, size_t p, size_t n) -> bool {
        const size_t start_p = p, start_n = n;
        if (failed[start_p * (nlen + 1) + start_n]) return false;
        bool result = false;
        for (;;) {
            if (pattern[p] == '\0') {
                result = name[n] == '\0';
                break;
            }
            if (pattern[p] == '*') {
                while (pattern[p] == '*') ++p;
                if (pattern[p] == '\0') {
                    result = true;
                    break;
                }
                for (size_t t = n; name[t] && !result; ++t) result = self(self, p, t);
                if (!result && pattern[p] == '.') result = tail_rule(p);
                break;
            }
            // Tested before '?', so '?' needs a real character and "A?" does not match "A". A
            // pattern left at a closing dot still matches: "README.*" accepts "README".
            if (name[n] == '\0') {
                result = pattern[p] == '.' && tail_rule(p);
                break;
            }
            if (pattern[p] != '?' && (pattern[p] & ~0x20) != (name[n] & ~0x20)) break;
            ++p;
            ++n;
        }
        // Filed under the starting positions, since p and n have moved on. Only failures are kept,
        // because the first success ends the whole match.
        if (!result) failed[start_p * (nlen + 1) + start_n] = true;
        return result;
    };
    return walk(walk, 0, 0);
}

namespace {

// The guest name argument at name_at: 0, or the Win32 error (3 for none).
u32 name_arg(u32 name_at, std::string* name) {
    if (!name_at) return kErrorPathNotFound;
    return guest_name(name_at, name);
}

}  // namespace

void CreateDirectoryA() {
    std::string name;
    char host[kHostPathMax];
    if (u32 error = name_arg(shim_arg(1), &name)) return shim_return(win32_fail(error, 0), 2);
    host_path_for_write(name.c_str(), host, sizeof host, false);
    if (!host[0]) {
        // The write mapping left no path and gives no reason, so the name is mapped once more just
        // to learn which error to report.
        PathStatus s = path_map(name.c_str(), host, sizeof host);
        return shim_return(win32_fail(path_status_error(s), 0), 2);
    }
    if (host_path_on_cdrom(host)) return shim_return(win32_fail(kErrorAccessDenied, 0), 2);
    if (::mkdir(host, 0755) != 0) {
        // EEXIST is translated here because CreateDirectoryA reports an existing name as "already
        // exists", whether a folder or a file has it.
        u32 error = errno == EEXIST ? kErrorAlreadyExists : win32_error_from_errno(errno);
        return shim_return(win32_fail(error, 0), 2);
    }
    shim_return(1, 2);
}

void RemoveDirectoryA() {
    std::string name;
    char host[kHostPathMax];
    if (u32 error = name_arg(shim_arg(1), &name)) return shim_return(win32_fail(error, 0), 1);
    PathStatus s = host_path_status_for_read(name.c_str(), host, sizeof host);
    if (!path_status_usable(s)) return shim_return(win32_fail(path_status_error(s), 0), 1);
    if (host_path_on_cdrom(host)) return shim_return(win32_fail(kErrorAccessDenied, 0), 1);
    if (::rmdir(host) != 0) return shim_return(win32_fail(win32_error_from_errno(errno), 0), 1);
    shim_return(1, 1);
}

void FindFirstFileA() {
    const u32 name_at = shim_arg(1), data = shim_arg(2);
    if (!name_at) return shim_return(kInvalidHandle, 2);
    std::string name;
    if (u32 error = guest_name(name_at, &name))
        return shim_return(win32_fail(error, kInvalidHandle), 2);
    // The whole structure is checked before the search starts, so a bad buffer cannot leave behind
    // an open handle the guest never learns of.
    u8* out = guest_span(data, kFindDataSize);
    if (!out) return shim_return(win32_fail(kErrorNoAccess, kInvalidHandle), 2);
    shim_return(find_first(name.c_str(), out), 2);
}

void FindNextFileA() {
    auto* search = static_cast<DirectorySearch*>(handle_get(shim_arg(1), kHandleFind));
    if (!search || search->next >= search->entries.size())
        return shim_return(win32_fail(kErrorNoMoreFiles, 0), 2);
    // Checked before hand_out, so a call with a bad buffer does not skip an entry.
    u8* out = guest_span(shim_arg(2), kFindDataSize);
    if (!out) return shim_return(win32_fail(kErrorNoAccess, 0), 2);
    hand_out(search, out);
    shim_return(1, 2);
}

void FindClose() {
    // Only a search: a stray value must not close the game's files or events.
    const u32 handle = shim_arg(1);
    if (handle_kind(handle) != kHandleFind || !handle_close(handle))
        return shim_return(win32_fail(kErrorInvalidHandle, 0), 1);
    shim_return(1, 1);
}

void GetFullPathNameA() {
    const u32 name_at = shim_arg(1), size = shim_arg(2), buffer = shim_arg(3),
              file_part = shim_arg(4);
    if (!name_at) return shim_return(win32_fail(kErrorInvalidParameter, 0), 4);
    std::string text;
    if (u32 error = guest_name(name_at, &text, kFullPathMax))
        return shim_return(win32_fail(error, 0), 4);
    std::string full;
    if (text[0] == '/' || text[0] == '\\' || (text[0] && text[1] == ':'))
        full = text;
    else
        full = full_relative_name(text.c_str());
    // Never a different, cut name.
    if (full.size() > kFullPathMax) return shim_return(win32_fail(kErrorFilenameTooLong, 0), 4);
    const bool fits = buffer && size > full.size();
    // Both outputs are checked before the name is copied, so a bad pointer here leaves the buffer
    // as it was.
    if (fits && file_part && !guest_range_writable(file_part, 4))
        return shim_return(win32_fail(kErrorNoAccess, 0), 4);
    u32 answer = answer_text(full.c_str(), size ? buffer : 0, size);
    if (fits && answer == 0) return shim_return(0, 4);
    if (fits && file_part) {
        // The guest gets a pointer into its own buffer: in "C:\GAMES\A.TXT" the last backslash is
        // at 8, so the file part is buffer + 9. A name without a separator is all file part.
        size_t cut = full.find_last_of("\\/");
        guest_put(file_part,
                  cut == std::string::npos ? buffer : buffer + static_cast<u32>(cut) + 1);
    }
    shim_return(answer, 4);
}

void GetTempFileNameA() {
    const u32 path_at = shim_arg(1), prefix_at = shim_arg(2), unique = shim_arg(3),
              out = shim_arg(4);
    static u32 counter = 0;
    std::string path = ".", prefix;
    if (path_at) {
        if (u32 error = guest_name(path_at, &path)) return shim_return(win32_fail(error, 0), 4);
    }
    if (prefix_at) {
        // Only three characters count, but the text must be there.
        if (u32 error = guest_name(prefix_at, &prefix)) return shim_return(win32_fail(error, 0), 4);
    }
    u32 number = unique != 0 ? unique : ((counter + 1) & 0xFFFF);
    char tail[16];
    // Pads to four hexadecimal digits, so 26 gives "001A.TMP". A number of eight digits makes 12
    // characters, which still fits tail.
    std::snprintf(tail, sizeof tail, "%04X.TMP", number);
    std::string text = path + "\\" + prefix.substr(0, 3) + tail;
    // The name must fit whole with its terminator, never a shorter one.
    if (text.size() + 1 > kTempNameMax) return shim_return(win32_fail(kErrorFilenameTooLong, 0), 4);
    if (out && !guest_copy_out(out, text.c_str(), static_cast<u32>(text.size() + 1)))
        return shim_return(win32_fail(kErrorNoAccess, 0), 4);
    // The counter moves only once the name is delivered, so a failed call uses up no number.
    if (unique == 0) ++counter;
    shim_return(number, 4);
}

void GetWindowsDirectoryA() {
    shim_return(answer_text("C:\\WINDOWS", shim_arg(1), shim_arg(2)), 2);
}

void GetSystemDirectoryA() {
    shim_return(answer_text("C:\\WINDOWS\\SYSTEM32", shim_arg(1), shim_arg(2)), 2);
}

// The size is the first argument here and the buffer the second, the reverse of the two folder
// queries above.
void GetTempPathA() {
    shim_return(answer_text("C:\\WINDOWS\\TEMP\\", shim_arg(2), shim_arg(1)), 2);
}

void GetLogicalDrives() { shim_return(logical_drive_mask(), 0); }

void GetLogicalDriveStringsA() {
    const u32 size = shim_arg(1), buffer = shim_arg(2);
    std::string list;
    u32 mask = logical_drive_mask();
    for (u32 i = 0; i < kDriveCount; ++i) {
        if (!(mask & 1u << i)) continue;
        list.push_back(static_cast<char>('A' + i));
        list += ":\\";
        list.push_back('\0');
    }
    list.push_back('\0');
    // Each drive takes four bytes and a zero ends the list: with C: and D: the total is 9. A
    // buffer too small is answered with 9, a filled one with 8, the last zero not counted.
    u32 total = static_cast<u32>(list.size());
    if (size < total || !buffer) return shim_return(total, 2);
    if (!guest_copy_out(buffer, list.data(), total))
        return shim_return(win32_fail(kErrorNoAccess, 0), 2);
    shim_return(total - 1, 2);
}

void GetDriveTypeA() {
    const u32 root = shim_arg(1);
    if (!root) return shim_return(kDriveFixed, 1);
    std::string text;
    // A root that is not there names no drive.
    if (guest_name(root, &text) != 0) return shim_return(kDriveNoRootDir, 1);
    if (text.empty()) return shim_return(kDriveFixed, 1);
    char letter;
    if (drive_root_letter(text.c_str(), &letter) && drive_label(letter))
        return shim_return(kDriveCdrom, 1);
    // Only the first character is used, so any path on a drive asks about that drive's root.
    char probe[4] = {text[0], ':', '\\', '\0'}, host[kHostPathMax];
    bool found = host_path_for_read(probe, host, sizeof host) && host[0];
    shim_return(found ? kDriveFixed : kDriveNoRootDir, 1);
}

void GetVolumeInformationA() {
    const u32 root = shim_arg(1), label_buffer = shim_arg(2), label_size = shim_arg(3),
              serial = shim_arg(4), component = shim_arg(5), flags = shim_arg(6),
              fs_buffer = shim_arg(7), fs_size = shim_arg(8);
    char letter = 0;
    const char* label = nullptr;
    std::string text;
    if (root) {
        if (u32 error = guest_name(root, &text)) return shim_return(win32_fail(error, 0), 8);
        if (drive_root_letter(text.c_str(), &letter)) label = drive_label(letter);
    }
    // All three words are checked before the first output is written.
    for (u32 at : {serial, component, flags})
        if (at && !guest_range_writable(at, 4)) return shim_return(win32_fail(kErrorNoAccess, 0), 8);
    if (!copy_cut(label ? label : "HLE", label_buffer, label_size) ||
        !copy_cut(label ? "CDFS" : "NTFS", fs_buffer, fs_size))
        return shim_return(win32_fail(kErrorNoAccess, 0), 8);
    if (serial) guest_put(serial, u32{0x1234ABCD});
    if (component) guest_put(component, u32{255});
    if (flags) guest_put(flags, u32{3});
    shim_return(1, 8);
}

void GetDiskFreeSpaceA() {
    const u32 outs[4] = {shim_arg(2), shim_arg(3), shim_arg(4), shim_arg(5)};
    // Sectors per cluster, bytes per sector, free clusters, total clusters. A cluster is 8 * 512 =
    // 4096 bytes, so 0x7FFFF free ones make 0x7FFFF000 bytes, which still fits a signed 32-bit
    // number.
    const u32 values[4] = {8, 512, 0x7FFFF, 0xFFFFF};
    for (u32 at : outs)
        if (at && !guest_range_writable(at, 4)) return shim_return(win32_fail(kErrorNoAccess, 0), 5);
    for (u32 i = 0; i < 4; ++i)
        if (outs[i]) guest_put(outs[i], values[i]);
    shim_return(1, 5);
}
