/*
 * Finds the real spelling of a name in a folder by looking up its lower-case form in a listing
 * kept per folder path. A query stats the folder first, then under one mutex either answers from
 * the stored listing, if identity and times still agree, or scans the folder again. A fresh scan
 * answers the query at hand in either case, but it is stored only when the folder has been quiet
 * for the trust margin.
 */
#include "runtime/drives_cache.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <unordered_map>

namespace {

// Twice the coarsest time stamp granularity of the usual file systems.
constexpr i64 kTrustMarginNs = 2'000'000'000;
// When the map holds this many folders and a new one is to be stored, the whole map is emptied;
// there is no order of use to evict by.
constexpr size_t kMaxFolders = 256;

struct Listing {
    dev_t dev;
    ino_t ino;
    timespec mtime;
    timespec ctime;
    std::unordered_map<std::string, std::string> by_lower;  // first entry wins
};

std::mutex cache_mutex;
std::unordered_map<std::string, Listing> cache;
u32 scans;

i64 real_clock_ns() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<i64>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

i64 (*clock_ns)() = real_clock_ns;

i64 to_ns(const timespec& t) { return static_cast<i64>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

bool same_time(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Device and inode catch another folder put at the same path; the change time also catches an edit
// whose modification time was set back.
bool still_valid(const Listing& l, const struct stat& st) {
    return l.dev == st.st_dev && l.ino == st.st_ino && same_time(l.mtime, st.st_mtim) &&
           same_time(l.ctime, st.st_ctim);
}

std::string lowered(const std::string& s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return out;
}

// st must be taken before the folder is opened. A change during the scan then leaves older times
// in the listing, and the next query sees the mismatch.
bool scan(const std::string& folder, const struct stat& st, Listing* l) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return false;
    ++scans;
    l->dev = st.st_dev;
    l->ino = st.st_ino;
    l->mtime = st.st_mtim;
    l->ctime = st.st_ctim;
    while (dirent* e = readdir(dir)) {
        std::string name(e->d_name);
        if (name == "." || name == "..") continue;
        // emplace keeps an existing key, so with "Save" listed before "SAVE" the key "save" stays
        // mapped to "Save".
        l->by_lower.emplace(lowered(name), name);
    }
    closedir(dir);
    return true;
}

bool lookup(const Listing& l, const std::string& name, std::string* match) {
    auto it = l.by_lower.find(lowered(name));
    if (it == l.by_lower.end()) return false;
    *match = it->second;
    return true;
}

}  // namespace

bool folder_cache_match(const std::string& folder, const std::string& name, std::string* match) {
    struct stat st;
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::lock_guard<std::mutex> hold(cache_mutex);
    auto it = cache.find(folder);
    if (it != cache.end() && still_valid(it->second, st)) return lookup(it->second, name, match);

    Listing fresh;
    if (!scan(folder, st, &fresh)) return false;
    bool found = lookup(fresh, name, match);
    i64 last_change = std::max(to_ns(st.st_mtim), to_ns(st.st_ctim));
    // With a change at 10.0 s, a scan at 11.5 s is used once and not stored, while one at 12.0 s
    // is. A change time ahead of the clock gives a negative age and is not stored either.
    if (clock_ns() - last_change >= kTrustMarginNs) {
        if (cache.size() >= kMaxFolders && it == cache.end()) cache.clear();
        cache[folder] = std::move(fresh);
    } else if (it != cache.end()) {
        // The old listing has just failed still_valid and the new one is too young to keep, so
        // neither stays.
        cache.erase(it);
    }
    return found;
}

u32 folder_cache_scan_count() {
    std::lock_guard<std::mutex> hold(cache_mutex);
    return scans;
}

void folder_cache_set_clock(i64 (*clock)()) {
    std::lock_guard<std::mutex> hold(cache_mutex);
    clock_ns = clock ? clock : real_clock_ns;
}
