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

// Makes every folder of rel's parent under target.
bool make_parents(const std::string& target, const std::string& rel) {
    size_t at = 0;
    while ((at = rel.find('/', at)) != std::string::npos) {
        std::string folder = target + "/" + rel.substr(0, at);
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) return false;
        struct stat st;
        if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        ++at;
    }
    return true;
}

// A new file under target; a later entry of the same name replaces an
// earlier one, and nothing that is not a plain file is ever opened.
int create_file(const std::string& target, const std::string& rel) {
    if (!make_parents(target, rel)) return -1;
    std::string path = target + "/" + rel;
    int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(path.c_str(), flags, 0644);
    if (fd < 0 && errno == EEXIST) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::unlink(path.c_str()) == 0)
            fd = ::open(path.c_str(), flags, 0644);
    }
    return fd;
}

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

StageResult failed(std::string message) {
    StageResult r;
    r.ok = false;
    r.error = std::move(message);
    return r;
}

StageResult stage_folder(const std::string& source, const std::string& target,
                         ImportProgress* progress) {
    StageResult result;
    std::uint64_t weight = source_weight(source);
    std::uint64_t done = 0;
    std::error_code ec;
    fs::recursive_directory_iterator walk(source, fs::directory_options::skip_permission_denied,
                                          ec);
    if (ec) return failed(source + " could not be read: " + ec.message() + ".");
    std::vector<char> buffer(kBlock);
    for (auto end = fs::recursive_directory_iterator(); walk != end; walk.increment(ec)) {
        if (ec) return failed(source + " could not be read: " + ec.message() + ".");
        if (import_cancelled) return failed("cancelled");
        std::error_code kind;
        fs::file_status status = walk->symlink_status(kind);
        if (fs::is_directory(status)) continue;
        if (!fs::is_regular_file(status)) {
            ++result.skipped;  // links are not followed out of the folder
            continue;
        }
        std::string rel = walk->path().lexically_relative(source).generic_string();
        if (kind || rel.empty() || rel.rfind("..", 0) == 0) {
            ++result.skipped;
            continue;
        }
        int in = ::open(walk->path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (in < 0)
            return failed(walk->path().string() + " could not be read: " + std::strerror(errno) +
                          ".");
        int out = create_file(target, rel);
        if (out < 0) {
            int error = errno;
            ::close(in);
            return failed(
                "The game files could not be copied: " + std::string(std::strerror(error)) + ".");
        }
        std::string name = base_name(rel);
        progress->at(weight, weight ? double(done) / weight : 0, name);
        off_t offset = 0;
        bool ok = true;
        for (;;) {
            if (import_cancelled) {
                ok = false;
                break;
            }
            ssize_t n = ::read(in, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n == 0) break;
            if (n < 0 || !write_all(out, buffer.data(), static_cast<size_t>(n), offset)) {
                ok = false;
                break;
            }
            offset += n;
            done += static_cast<std::uint64_t>(n);
            progress->at(weight, weight ? double(done) / weight : 1, name);
        }
        int error = errno;
        ::close(in);
        if (::close(out) != 0 && ok) {
            ok = false;
            error = errno;
        }
        if (import_cancelled) return failed("cancelled");
        if (!ok)
            return failed(
                "The game files could not be copied: " + std::string(std::strerror(error)) + ".");
        ++result.files;
    }
    return result;
}

StageResult stage_archive(const std::string& source, const std::string& target,
                          ImportProgress* progress) {
    struct stat st;
    if (::stat(source.c_str(), &st) != 0)
        return failed(source + " could not be read: " + std::strerror(errno) + ".");
    std::uint64_t weight = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t room = free_bytes(target);
    std::uint64_t written_total = 0;

    archive* a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    std::string display = fs::path(source).filename().string();
    auto read_failure = [&](bool any_entry) {
        std::string why = archive_error_string(a) ? archive_error_string(a) : "unknown error";
        StageResult r = any_entry ? failed(display + " could not be read: " + why + ".")
                                  : failed(display +
                                           " is not a folder, a disc image or an "
                                           "archive that can be read.");
        archive_read_free(a);
        return r;
    };
    if (archive_read_open_filename(a, source.c_str(), 65536) != ARCHIVE_OK)
        return read_failure(false);

    StageResult result;
    bool any_entry = false;
    std::vector<char> buffer;
    archive_entry* entry = nullptr;
    for (;;) {
        int r = archive_read_next_header(a, &entry);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return read_failure(any_entry);
        any_entry = true;
        if (import_cancelled) {
            archive_read_free(a);
            return failed("cancelled");
        }
        const char* raw = archive_entry_pathname_utf8(entry);
        if (!raw) raw = archive_entry_pathname(entry);
        std::string rel;
        bool safe = raw && safe_relative_path(raw, &rel);
        auto type = archive_entry_filetype(entry);
        if (type == AE_IFDIR) continue;
        // Links, hard links and devices are never made: nothing staged can
        // lead out of the folder.
        if (type != AE_IFREG || archive_entry_hardlink(entry) || !safe) {
            ++result.skipped;
            continue;
        }
        std::string name = base_name(rel);
        if (archive_entry_size_is_set(entry)) {
            auto declared = static_cast<std::uint64_t>(archive_entry_size(entry));
            if (archive_entry_size(entry) < 0 || declared > kLargestFile ||
                declared > room - std::min(room, written_total)) {
                archive_read_free(a);
                return failed(display + " holds a file too large to import: " + name + ".");
            }
        }
        int out = create_file(target, rel);
        if (out < 0) {
            int error = errno;
            archive_read_free(a);
            return failed(
                "The game files could not be copied: " + std::string(std::strerror(error)) + ".");
        }
        auto at = [&] {
            double f = weight ? double(archive_filter_bytes(a, -1)) / weight : 1;
            progress->at(weight, f > 1 ? 1 : f, name);
        };
        at();
        std::uint64_t file_end = 0;
        for (;;) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            int d = archive_read_data_block(a, &block, &size, &offset);
            if (d == ARCHIVE_EOF) break;
            if (d != ARCHIVE_OK && d != ARCHIVE_WARN) {
                ::close(out);
                return read_failure(true);
            }
            std::uint64_t end = static_cast<std::uint64_t>(offset) + size;
            std::uint64_t grow = end > file_end ? end - file_end : 0;
            if (offset < 0 || end > kLargestFile || written_total + grow > room) {
                ::close(out);
                archive_read_free(a);
                return failed(display + " holds a file too large to import: " + name + ".");
            }
            if (!write_all(out, static_cast<const char*>(block), size, offset)) {
                int error = errno;
                ::close(out);
                archive_read_free(a);
                return failed("The game files could not be copied: " +
                              std::string(std::strerror(error)) + ".");
            }
            if (end > file_end) {
                written_total += end - file_end;
                file_end = end;
            }
            if (import_cancelled) {
                ::close(out);
                archive_read_free(a);
                return failed("cancelled");
            }
            at();
        }
        // Sparse entries end in a hole: the file takes its declared size.
        if (archive_entry_size_is_set(entry) &&
            static_cast<std::uint64_t>(archive_entry_size(entry)) > file_end)
            ::ftruncate(out, archive_entry_size(entry));
        if (::close(out) != 0) {
            int error = errno;
            archive_read_free(a);
            return failed(
                "The game files could not be copied: " + std::string(std::strerror(error)) + ".");
        }
        ++result.files;
    }
    archive_read_free(a);
    return result;
}

}  // namespace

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

StageResult stage_source(const std::string& path, const std::string& target,
                         ImportProgress* progress) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return stage_folder(path, target, progress);
    if (!fs::exists(path, ec))
        return failed(path + " could not be read: " + std::strerror(ENOENT) + ".");
    return stage_archive(path, target, progress);
}

bool safe_relative_path(const std::string& name, std::string* out) {
    std::string rel;
    size_t at = 0;
    while (at <= name.size()) {
        size_t next = name.find_first_of("/\\", at);
        if (next == std::string::npos) next = name.size();
        std::string part = name.substr(at, next - at);
        at = next + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        if (!rel.empty()) rel += '/';
        rel += part;
    }
    if (rel.empty()) return false;
    *out = rel;
    return true;
}
