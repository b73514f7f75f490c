#include "QuenforZQ/zqtool/import.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "QuenforZQ/model/data_size.h"
#include "QuenforZQ/zqtool/game_folder.h"
#include "QuenforZQ/zqtool/program_check.h"
#include "QuenforZQ/zqtool/store.h"

namespace fs = std::filesystem;

volatile std::sig_atomic_t import_cancelled = 0;

namespace {

// No file of a disc or an installed copy comes near this; an archive that
// declares more is lying or hostile.
constexpr std::uint64_t kLargestFile = std::uint64_t{4} << 30;
constexpr size_t kBlock = 1 << 20;

std::string base_name(const std::string& rel) {
    size_t slash = rel.rfind('/');
    return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

std::uint64_t free_bytes(const std::string& folder) {
    struct statvfs vfs;
    if (::statvfs(folder.c_str(), &vfs) != 0) return UINT64_MAX;
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// The reason of a failed call, as the end of a sentence.
std::string reason(int error) { return std::strerror(error); }

// Makes every folder of rel's parent under target. Answers false with errno
// ENOTDIR when a file of the same archive is in the way.
bool make_parents(const std::string& target, const std::string& rel) {
    size_t at = 0;
    while ((at = rel.find('/', at)) != std::string::npos) {
        std::string folder = target + "/" + rel.substr(0, at);
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
        struct stat st;
        if (::lstat(folder.c_str(), &st) != 0) return false;
        if (!S_ISDIR(st.st_mode)) {
            errno = ENOTDIR;
            return false;
        }
        ++at;
    }
    return true;
}

// A new file under target; a later entry of the same name replaces an
// earlier one, and nothing that is not a plain file is ever opened. -1 with
// errno ENOTDIR or EISDIR when the name is taken by a folder, or leads
// through a file, of the same source.
int create_file(const std::string& target, const std::string& rel) {
    if (!make_parents(target, rel)) return -1;
    std::string path = target + "/" + rel;
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0 && errno == EEXIST) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            errno = EISDIR;
            return -1;
        }
        if (::unlink(path.c_str()) == 0) fd = ::open(path.c_str(), flags, 0644);
    }
    return fd;
}

bool name_taken(int error) { return error == ENOTDIR || error == EISDIR; }

bool write_all(int fd, const char* data, size_t size, off_t offset) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

StageResult failed(std::string message, std::string detail = {}) {
    StageResult r;
    r.ok = false;
    r.error = std::move(message);
    r.detail = std::move(detail);
    return r;
}

// The library's words for what it could not read, without a final stop.
std::string library_words(archive* a) {
    std::string why = archive_error_string(a) ? archive_error_string(a) : "";
    while (!why.empty() && (why.back() == '.' || why.back() == '\n')) why.pop_back();
    return why;
}

// A source that no archive format takes: one whose name says it is a disc
// image or an archive is damaged or another kind of file under that name.
// The library's words go to the details line, not into the sentence.
StageResult unreadable_archive(const std::string& source, const std::string& why) {
    if (is_image_or_archive_name(source))
        return failed(source +
                          " could not be read as a disc image or an archive: it is damaged, or it "
                          "is another kind of file.",
                      why);
    return failed(source + " is not a folder, a disc image or an archive that can be read.", why);
}

// A file of the source that was there when the import began and is gone or
// cannot be reached now: a disc taken out, a folder removed.
bool gone_meanwhile(int error) { return error == ENOENT || error == ENODEV || error == ENXIO; }

StageResult read_failed(const std::string& source, const std::string& file, int error) {
    if (gone_meanwhile(error))
        return failed(source + " could no longer be read during the import (" + file + ": " +
                      reason(error) + ").");
    return failed(file + " could not be read: " + reason(error) + ".");
}

StageResult copy_failed(const std::string& into, int error) {
    return failed("The game files could not be copied into " + into + ": " + reason(error) + ".");
}

std::string size_text(std::uint64_t bytes) { return data_size_text(bytes).toStdString(); }

// needed: what the files staged so far and this one take.
StageResult no_room(const std::string& into, const std::string& rel, const std::string& source,
                    std::uint64_t needed, std::uint64_t room) {
    return failed("There is not room enough in " + into + " for " + rel + " from " + source +
                  ": the files it replaces or adds need at least " + size_text(needed) + ", and " +
                  size_text(room) + " is free.");
}

// The staged file at path becomes a second name of the game folder's file
// `game` when the two hold the same bytes; true when it did.
bool share_with_game(const std::string& path, const std::string& game) {
    if (game.empty()) return false;
    int a = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    int b = ::open(game.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    bool same = a >= 0 && b >= 0 && same_content(a, b);
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
    if (!same) return false;
    // A name no staged file has: none holds a control character.
    const std::string link = path + "\n.same";
    if (::link(game.c_str(), link.c_str()) != 0) return false;
    if (::rename(link.c_str(), path.c_str()) != 0) {
        ::unlink(link.c_str());
        return false;
    }
    return true;
}

// Two names of one source that differ only in case: the earlier staged
// one, by its folded name, or empty.
class CaseTwins {
public:
    std::string earlier(const std::string& rel) const {
        auto at = spelled_.find(folded_name(rel));
        return at == spelled_.end() || at->second == rel ? std::string() : at->second;
    }
    void take(const std::string& rel) { spelled_[folded_name(rel)] = rel; }

private:
    std::map<std::string, std::string> spelled_;
};

std::uint64_t size_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// With names set, only the names of the files that would be staged are
// listed: no file is opened, nothing is written.
StageResult stage_folder(const std::string& source, const std::string& target,
                         const std::string& into, const std::vector<OwnFolder>& own,
                         ImportProgress* progress, std::vector<std::string>* names,
                         const GameCopyOf& game) {
    StageResult result;
    std::uint64_t weight = names ? 0 : source_weight(source);
    std::uint64_t done = 0, used = 0;  // read, and taking room
    CaseTwins twins;
    const std::uint64_t room = names ? 0 : free_bytes(target);
    // The launcher's own folders as they are on disk, however they are
    // reached (another mount of them): never copied into themselves.
    std::vector<std::pair<struct stat, const OwnFolder*>> own_st;
    for (const OwnFolder& o : own) {
        struct stat st;
        if (::stat(o.path.c_str(), &st) == 0) own_st.push_back({st, &o});
    }
    // A folder that cannot be read is named with the system's reason, never
    // passed over as if it held nothing.
    std::error_code ec;
    fs::recursive_directory_iterator walk(source, ec);
    if (ec) return read_failed(source, source, ec.value());
    std::vector<char> buffer(kBlock);
    for (auto end = fs::recursive_directory_iterator(); walk != end; walk.increment(ec)) {
        if (ec) return read_failed(source, source, ec.value());
        if (import_cancelled) return failed("cancelled");
        std::error_code kind;
        fs::file_status status = walk->symlink_status(kind);
        if (fs::is_directory(status)) {
            // The walk would end at a folder it cannot enter as if the
            // source ended there: named with its reason instead.
            int probe = ::open(walk->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (probe < 0) return read_failed(source, walk->path().string(), errno);
            ::close(probe);
            struct stat st;
            if (::lstat(walk->path().c_str(), &st) != 0) continue;
            for (const auto& [mine, folder] : own_st)
                if (st.st_dev == mine.st_dev && st.st_ino == mine.st_ino)
                    return failed(own_folder_text(source, "holds", *folder));
            continue;
        }
        if (!fs::is_regular_file(status)) {
            ++result.skipped;  // links are not followed out of the folder
            continue;
        }
        std::string rel = walk->path().lexically_relative(source).generic_string();
        if (kind || rel.empty() || rel == ".." || rel.rfind("../", 0) == 0 ||
            has_control_character(rel)) {
            ++result.skipped;
            continue;
        }
        if (names) {
            names->push_back(rel);
            ++result.files;
            continue;
        }
        // The walk's order is the folder's own: of two names that differ
        // only in case, the one that sorts later is copied. The game's
        // program's names are both staged, to be judged whole.
        const std::string earlier = twins.earlier(rel);
        if (!earlier.empty() && is_program_name(base_name(rel))) {
            if (rel < earlier)
                result.program_twins.push_back({rel, earlier});
            else
                result.program_twins.push_back({earlier, rel});
        } else if (!earlier.empty()) {
            if (rel < earlier) {
                result.twins.push_back({rel, earlier});
                continue;
            }
            used -= std::min(used, size_of(target + "/" + earlier));
            ::unlink((target + "/" + earlier).c_str());
            --result.files;
            result.twins.push_back({earlier, rel});
        }
        if (earlier.empty() || rel > earlier) twins.take(rel);
        int in = ::open(walk->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0) return read_failed(source, walk->path().string(), errno);
        struct stat in_st;
        if (::fstat(in, &in_st) != 0) {
            int error = errno;
            ::close(in);
            return read_failed(source, walk->path().string(), error);
        }
        const auto size = static_cast<std::uint64_t>(in_st.st_size);
        if (size > room - std::min(room, used)) {
            ::close(in);
            return no_room(into, rel, source, used + size, room);
        }
        int out = create_file(target, rel);
        if (out < 0) {
            int error = errno;
            ::close(in);
            return copy_failed(into, error);
        }
        std::string name = base_name(rel);
        progress->at(weight, weight ? double(done) / weight : 0, name);
        off_t offset = 0;
        int error = 0;
        bool read_error = false;
        for (;;) {
            if (import_cancelled) break;
            ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) break;
            if (n < 0) {
                error = errno;
                read_error = true;
                break;
            }
            if (!write_all(out, buffer.data(), static_cast<size_t>(n), offset)) {
                error = errno ? errno : EIO;
                break;
            }
            offset += n;
            done += static_cast<std::uint64_t>(n);
            progress->at(weight, weight ? double(done) / weight : 1, name);
        }
        ::close(in);
        if (::close(out) != 0 && !error) error = errno;
        if (import_cancelled) return failed("cancelled");
        if (read_error) return read_failed(source, walk->path().string(), error);
        if (error) return copy_failed(into, error);
        used += static_cast<std::uint64_t>(offset);
        if (game && share_with_game(target + "/" + rel, game(rel)))
            used -= std::min(used, static_cast<std::uint64_t>(offset));
        ++result.files;
    }
    // A failed step ends the walk before the loop's own check.
    if (ec) return read_failed(source, source, ec.value());
    return result;
}

// The archive formats discs and game archives come in. Left out: mtree,
// whose "archive" is a text that names files on this machine to read, and
// the raw and empty readers, which take any file.
void support_formats(archive* a) {
    archive_read_support_filter_all(a);
    archive_read_support_format_7zip(a);
    archive_read_support_format_cab(a);
    archive_read_support_format_cpio(a);
    archive_read_support_format_iso9660(a);
    archive_read_support_format_lha(a);
    archive_read_support_format_rar(a);
    archive_read_support_format_rar5(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_xar(a);
    archive_read_support_format_zip(a);
}

// The entries of one archive staged under target. Hard links name an entry
// staged before them: each name gets its own plain copy of the data (a
// group of names shares it, as the links did).
class ArchiveStager {
public:
    ArchiveStager(archive* a, std::string display, std::uint64_t weight, std::string target,
                  std::string into, ImportProgress* progress, std::uint64_t room,
                  GameCopyOf game = {})
        : a_(a),
          display_(std::move(display)),
          weight_(weight),
          target_(std::move(target)),
          into_(std::move(into)),
          progress_(progress),
          room_(room),
          game_(std::move(game)) {}

    StageResult run();
    // Lists the names of the files run would stage instead, reading the
    // headers only.
    void list_into(std::vector<std::string>* names) { names_ = names; }

private:
    StageResult read_failure(bool any_entry);
    StageResult too_large(const std::string& rel) {
        return failed(display_ + " holds a file too large to import: " + rel + ".");
    }
    StageResult no_room(const std::string& rel, std::uint64_t needed) {
        return ::no_room(into_, rel, display_, needed, room_);
    }
    // The earlier of two names that differ only in case goes: the later is
    // staged whole in its place.
    void drop_twin(const std::string& rel, StageResult* result);
    // rel as run would stage it: false when a file or folder of the same
    // archive has taken its name or its path.
    bool list(const std::string& rel);
    // Stages the data that follows the current header as rel.
    StageResult write_entry(archive_entry* entry, const std::string& rel);
    // rel becomes a plain copy of the staged file from.
    StageResult copy_staged(const std::string& from, const std::string& rel);
    void join(const std::string& rel, int group);

    archive* a_;
    std::string display_;
    std::uint64_t weight_;
    std::string target_, into_;
    ImportProgress* progress_;
    std::uint64_t room_;
    std::uint64_t written_ = 0;
    GameCopyOf game_;
    CaseTwins twins_;
    std::vector<char> buffer_;
    std::map<std::string, int> group_of_;  // staged name -> its group of links
    std::map<int, std::set<std::string>> members_;
    std::map<int, bool> filled_;  // a group whose data has come
    int groups_ = 0;
    std::vector<std::string>* names_ = nullptr;
    std::set<std::string> listed_, listed_folders_;
    std::string too_large_;  // the first listed file that declares too much
};

bool ArchiveStager::list(const std::string& rel) {
    for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1))
        if (listed_.count(rel.substr(0, at))) return false;
    if (listed_folders_.count(rel)) return false;
    for (size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1))
        listed_folders_.insert(rel.substr(0, at));
    if (listed_.insert(rel).second) names_->push_back(rel);
    return true;
}

StageResult ArchiveStager::read_failure(bool any_entry) {
    // Staging stops at such a file before it reads on: the reason it gives.
    if (!too_large_.empty()) return too_large(too_large_);
    std::string why = library_words(a_);
    if (!any_entry) return unreadable_archive(display_, why);
    return failed(display_ + " is damaged or cut short and could not be read.", why);
}

void ArchiveStager::drop_twin(const std::string& rel, StageResult* result) {
    const std::string earlier = twins_.earlier(rel);
    twins_.take(rel);
    if (earlier.empty()) return;
    if (is_program_name(base_name(rel))) {
        result->program_twins.push_back({earlier, rel});
        return;
    }
    const std::string path = target_ + "/" + earlier;
    written_ -= std::min(written_, size_of(path));
    ::unlink(path.c_str());
    auto was = group_of_.find(earlier);
    if (was != group_of_.end()) {
        members_[was->second].erase(earlier);
        group_of_.erase(was);
    }
    if (result->files) --result->files;
    result->twins.push_back({earlier, rel});
}

void ArchiveStager::join(const std::string& rel, int group) {
    auto was = group_of_.find(rel);
    if (was != group_of_.end()) members_[was->second].erase(rel);
    group_of_[rel] = group;
    members_[group].insert(rel);
}

StageResult ArchiveStager::write_entry(archive_entry* entry, const std::string& rel) {
    if (archive_entry_size_is_set(entry)) {
        auto declared = static_cast<std::uint64_t>(archive_entry_size(entry));
        if (archive_entry_size(entry) < 0 || declared > kLargestFile) return too_large(rel);
        if (declared > room_ - std::min(room_, written_)) return no_room(rel, written_ + declared);
    }
    int out = create_file(target_, rel);
    if (out < 0) {
        if (name_taken(errno)) {
            StageResult skip;
            skip.skipped = 1;
            return skip;
        }
        return copy_failed(into_, errno);
    }
    std::string name = base_name(rel);
    auto at = [&] {
        double f = weight_ ? double(archive_filter_bytes(a_, -1)) / weight_ : 1;
        progress_->at(weight_, f > 1 ? 1 : f, name);
    };
    at();
    std::uint64_t file_end = 0;
    for (;;) {
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int d = archive_read_data_block(a_, &block, &size, &offset);
        if (d == ARCHIVE_EOF) break;
        // A warning here is a bad checksum: the data is not what was stored.
        if (d != ARCHIVE_OK) {
            ::close(out);
            return read_failure(true);
        }
        std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
        std::uint64_t grow = end > file_end ? end - file_end : 0;
        if (offset < 0 || end > kLargestFile || written_ + grow > room_) {
            ::close(out);
            return written_ + grow > room_ && end <= kLargestFile ? no_room(rel, written_ + grow)
                                                                  : too_large(rel);
        }
        if (!write_all(out, static_cast<const char*>(block), size, offset)) {
            int error = errno ? errno : EIO;
            ::close(out);
            return copy_failed(into_, error);
        }
        if (end > file_end) {
            written_ += end - file_end;
            file_end = end;
        }
        if (import_cancelled) {
            ::close(out);
            return failed("cancelled");
        }
        at();
    }
    // Sparse entries end in a hole: the file takes its declared size (and
    // counts it, as its copies will).
    if (archive_entry_size_is_set(entry) &&
        static_cast<std::uint64_t>(archive_entry_size(entry)) > file_end) {
        if (::ftruncate(out, archive_entry_size(entry)) != 0) {
            int error = errno;
            ::close(out);
            return copy_failed(into_, error);
        }
        written_ += static_cast<std::uint64_t>(archive_entry_size(entry)) - file_end;
    }
    if (::close(out) != 0) return copy_failed(into_, errno);
    StageResult r;
    r.files = 1;
    return r;
}

StageResult ArchiveStager::copy_staged(const std::string& from, const std::string& rel) {
    int in = ::open((target_ + "/" + from).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return copy_failed(into_, errno);
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        return copy_failed(into_, EINVAL);
    }
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > room_ - std::min(room_, written_)) {
        ::close(in);
        return no_room(rel, written_ + size);
    }
    int out = create_file(target_, rel);
    if (out < 0) {
        int error = errno;
        ::close(in);
        if (name_taken(error)) {
            StageResult skip;
            skip.skipped = 1;
            return skip;
        }
        return copy_failed(into_, error);
    }
    buffer_.resize(kBlock);
    int error = 0;
    off_t offset = 0;
    for (;;) {
        if (import_cancelled) break;
        ssize_t n = ::read(in, buffer_.data(), buffer_.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n < 0) error = errno;
            break;
        }
        if (!write_all(out, buffer_.data(), static_cast<size_t>(n), offset)) {
            error = errno ? errno : EIO;
            break;
        }
        offset += n;
    }
    ::close(in);
    if (::close(out) != 0 && !error) error = errno;
    if (import_cancelled) return failed("cancelled");
    if (error) return copy_failed(into_, error);
    written_ += size;
    StageResult r;
    r.files = 1;
    return r;
}

StageResult ArchiveStager::run() {
    StageResult result;
    bool any_entry = false;
    archive_entry* entry = nullptr;
    for (;;) {
        int r = archive_read_next_header(a_, &entry);
        // A disc image or an archive by its name that holds nothing at all
        // (all zeros, say) is damaged, not empty.
        if (r == ARCHIVE_EOF && !any_entry && is_image_or_archive_name(display_))
            return unreadable_archive(display_, library_words(a_));
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return read_failure(any_entry);
        any_entry = true;
        if (import_cancelled) return failed("cancelled");
        const char* raw = archive_entry_pathname_utf8(entry);
        if (!raw) raw = archive_entry_pathname(entry);
        std::string rel;
        bool safe = raw && safe_relative_path(raw, &rel);
        auto type = archive_entry_filetype(entry);
        const char* hard = archive_entry_hardlink_utf8(entry);
        if (!hard) hard = archive_entry_hardlink(entry);
        if (type == AE_IFDIR && !hard) continue;
        // Symbolic links and devices are never made: nothing staged can
        // lead out of the folder. Hard links become copies.
        bool plain = type == AE_IFREG || (hard && type == 0);
        if (!plain || !safe) {
            ++result.skipped;
            continue;
        }
        if (names_) {
            std::string to;
            if (hard && !safe_relative_path(hard, &to)) {
                ++result.skipped;
                continue;
            }
            if (hard && !listed_.count(to))
                return failed(display_ + " is damaged: " + rel + " is a link to " + to +
                              ", which it does not hold before it.");
            if (too_large_.empty() && archive_entry_size_is_set(entry) &&
                (archive_entry_size(entry) < 0 ||
                 static_cast<std::uint64_t>(archive_entry_size(entry)) > kLargestFile))
                too_large_ = rel;
            if (archive_read_data_skip(a_) < ARCHIVE_WARN) return read_failure(true);
            if (list(rel))
                ++result.files;
            else
                ++result.skipped;
            continue;
        }
        drop_twin(rel, &result);
        StageResult step;
        if (!hard) {
            step = write_entry(entry, rel);
            if (step.ok && step.files) {
                filled_[groups_] = archive_entry_size(entry) > 0;
                join(rel, groups_++);
            }
        } else {
            std::string to;
            if (!safe_relative_path(hard, &to)) {
                ++result.skipped;  // a link to a name that is never staged
                continue;
            }
            auto group = group_of_.find(to);
            if (group == group_of_.end())
                return failed(display_ + " is damaged: " + rel + " is a link to " + to +
                              ", which it does not hold before it.");
            int g = group->second;
            bool data = archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0;
            if (data) {
                step = write_entry(entry, rel);
                if (step.ok && step.files) {
                    join(rel, g);
                    // The first data of the group (cpio keeps it with the
                    // last link, the names before it empty): every name
                    // takes it. Later data is the same again.
                    if (!filled_[g]) {
                        filled_[g] = true;
                        std::set<std::string> others = members_[g];
                        for (const std::string& other : others) {
                            if (other == rel) continue;
                            StageResult copy = copy_staged(rel, other);
                            if (!copy.ok) return copy;
                        }
                    }
                }
            } else if (to != rel) {
                step = copy_staged(to, rel);
                if (step.ok && step.files) join(rel, g);
            }
        }
        if (!step.ok) return step;
        if (step.files && game_) {
            const std::string path = target_ + "/" + rel;
            const std::uint64_t size = size_of(path);
            if (share_with_game(path, game_(rel))) written_ -= std::min(written_, size);
        }
        result.files += step.files;
        result.skipped += step.skipped;
    }
    return result;
}

StageResult stage_archive(const std::string& source, const std::string& target,
                          const std::string& into, ImportProgress* progress,
                          std::vector<std::string>* names, const GameCopyOf& game) {
    struct stat st;
    if (::stat(source.c_str(), &st) != 0)
        return failed(source + " could not be read: " + reason(errno) + ".");
    archive* a = archive_read_new();
    support_formats(a);
    StageResult result;
    if (archive_read_open_filename(a, source.c_str(), 65536) != ARCHIVE_OK) {
        // A file that cannot be opened at all says why; one that opens but
        // is no archive is "not a folder, a disc image or an archive".
        int error = archive_errno(a);
        if (error == EACCES || error == EIO || error == EISDIR)
            result = failed(source + " could not be read: " + reason(error) + ".");
        else if (gone_meanwhile(error))
            result = read_failed(source, source, error);
        else
            result = unreadable_archive(source, library_words(a));
    } else {
        ArchiveStager stager(a, source, static_cast<std::uint64_t>(st.st_size), target, into,
                             progress, names ? 0 : free_bytes(target), game);
        stager.list_into(names);
        result = stager.run();
    }
    archive_read_free(a);
    return result;
}

}  // namespace

bool is_image_or_archive_name(const std::string& path) {
    static const char* const kEndings[] = {".iso", ".img",  ".bin",  ".nrg", ".mdf", ".zip",
                                           ".7z",  ".rar",  ".cab",  ".tar", ".tgz", ".tbz2",
                                           ".txz", ".gz",   ".bz2",  ".xz",  ".lzo", ".lz4",
                                           ".zst", ".lzma", ".cpio", ".lha", ".lzh"};
    std::string name = path.substr(path.rfind('/') + 1);
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (const char* ending : kEndings) {
        size_t n = std::strlen(ending);
        if (name.size() > n && name.compare(name.size() - n, n, ending) == 0) return true;
    }
    return false;
}

void ImportProgress::at(std::uint64_t weight, double fraction, const std::string& name) {
    double overall = (double(done_) + fraction * double(weight)) / double(total_);
    if (overall > 1) overall = 1;
    // An archive's reading jumps (a 7z index sits at its end): never back.
    if (overall < last_) overall = last_;
    // A line per file, and within a file at every hundredth.
    if (name == last_name_ && overall - last_ < 0.01) return;
    show(overall, name);
}

void ImportProgress::show(double overall, const std::string& name) {
    last_ = overall;
    last_name_ = name;
    char number[32];
    auto [end, error] =
        std::to_chars(number, number + sizeof number, overall, std::chars_format::fixed, 4);
    say("progress", std::string(number, error == std::errc() ? end : number) + " " + name);
}

void ImportProgress::finish() {
    if (last_ < 1) show(1, last_name_);
}

std::uint64_t source_weight(const std::string& path) {
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
        auto size = fs::file_size(path, ec);
        return ec ? 0 : size;
    }
    std::uint64_t total = 0;
    fs::recursive_directory_iterator walk(path, fs::directory_options::skip_permission_denied, ec);
    for (auto end = fs::recursive_directory_iterator(); !ec && walk != end; walk.increment(ec)) {
        std::error_code kind;
        fs::file_status status = walk->symlink_status(kind);
        if (fs::is_regular_file(status)) total += walk->file_size(kind);
    }
    return total;
}

namespace {

StageResult take_source(const std::string& path, const std::string& target, const std::string& into,
                        const std::vector<OwnFolder>& own, ImportProgress* progress,
                        std::vector<std::string>* names, const GameCopyOf& game) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return failed((path.empty() ? std::string("An empty path") : path) +
                      " could not be read: " + reason(errno) + ".");
    if (S_ISDIR(st.st_mode)) return stage_folder(path, target, into, own, progress, names, game);
    // A pipe or a character device has no end of its own to read to (a
    // pipe whose writer has gone waits for another for good); a disc
    // drive is a block device.
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) {
        const char* kind = S_ISFIFO(st.st_mode)   ? "a named pipe"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                           : S_ISCHR(st.st_mode)  ? "a character device"
                                                  : "something else";
        return failed(path + " is " + kind +
                      ", not a folder, a disc image or an archive that can be read.");
    }
    return stage_archive(path, target, into, progress, names, game);
}

}  // namespace

StageResult stage_source(const std::string& path, const std::string& target,
                         const std::string& into, const std::vector<OwnFolder>& own,
                         ImportProgress* progress, const GameCopyOf& game) {
    return take_source(path, target, into, own, progress, nullptr, game);
}

StageResult list_source(const std::string& path, const std::vector<OwnFolder>& own,
                        std::vector<std::string>* names) {
    return take_source(path, "", "", own, nullptr, names, {});
}

StageResult stage_archive_bytes(const void* data, size_t size, const std::string& label,
                                const std::string& target, const std::string& into,
                                ImportProgress* progress, std::uint64_t room) {
    archive* a = archive_read_new();
    support_formats(a);
    StageResult result;
    if (archive_read_open_memory(a, data, size) != ARCHIVE_OK)
        result = failed(label + " is not a folder, a disc image or an archive that can be read.");
    else
        result = ArchiveStager(a, label, size, target, into, progress, room).run();
    archive_read_free(a);
    return result;
}

namespace {

// Whether path's own name, spelled so, is an entry of its folder: a file
// system that folds case finds a name in any case, but lists it in one.
bool listed_as_named(const std::string& path) {
    const fs::path p(path);
    std::error_code ec;
    for (auto at = fs::directory_iterator(p.parent_path(), ec);
         !ec && at != fs::directory_iterator(); at.increment(ec))
        if (at->path().filename() == p.filename()) return true;
    return false;
}

}  // namespace

std::vector<TwinSaid> resolve_program_twins(const StageResult& staged, const std::string& target,
                                            const std::string& prefix, const std::string& source,
                                            std::string* neither) {
    std::vector<TwinSaid> said;
    for (const auto& [left, copied] : staged.program_twins) {
        const std::string left_path = target + "/" + left, copied_path = target + "/" + copied;
        struct stat l, c;
        // One of them was not staged, or a file system that folds case
        // has made them one file: there is nothing to choose. (Two names
        // of the game folder's own program, staged as links to it, are
        // one file with two names, and named.)
        if (::lstat(left_path.c_str(), &l) != 0 || ::lstat(copied_path.c_str(), &c) != 0 ||
            (l.st_dev == c.st_dev && l.st_ino == c.st_ino &&
             !(listed_as_named(left_path) && listed_as_named(copied_path))))
            continue;
        const std::string names =
            left + " and " + copied + " in " + source + " differ only in case: ";
        const bool top = left.size() > prefix.size() &&
                         left.compare(0, prefix.size(), prefix) == 0 &&
                         left.find('/', prefix.size()) == std::string::npos;
        const std::string left_damage = top ? program_damage(left_path) : "";
        const std::string copied_damage = top ? program_damage(copied_path) : "";
        if (top && !copied_damage.empty() && left_damage.empty()) {
            ::unlink(copied_path.c_str());
            said.push_back({names, left,
                            ", the game's program, and left out " + copied + ": " + copied_damage,
                            left_path});
            continue;
        }
        ::unlink(left_path.c_str());
        // The refusal names the copied one; the other is named beside it.
        if (!left_damage.empty() && !copied_damage.empty() && neither)
            *neither += " " + left +
                        " beside it, whose name differs only in case, is no whole "
                        "program either: " +
                        left_damage + ".";
        if (top && !left_damage.empty() && copied_damage.empty())
            said.push_back({names, copied,
                            ", the game's program, and left out " + left + ": " + left_damage,
                            copied_path});
        else
            said.push_back({names, copied, ", the later", copied_path});
    }
    return said;
}
