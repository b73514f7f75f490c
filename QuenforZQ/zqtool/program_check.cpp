/*
 * Decides whether a file can be loaded as a 32-bit Windows program, and answers with a phrase
 * saying what is wrong, or an empty string when nothing was found. The path is opened and its size
 * taken once; the headers are then read piece by piece, each length being confirmed before the
 * fields inside it are used. Section data is not read: its extent is only compared with the file
 * size. A separate name test ignores ASCII case.
 */
#include "QuenforZQ/zqtool/program_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "QuenforZQ/model/data_size.h"

namespace {

// The layout the host's loader reads (runtime/pe_loader.cpp).
constexpr std::uint32_t kDosHeaderSize = 64;
constexpr std::uint32_t kLfanewOffset = 0x3C;
constexpr std::uint32_t kNtHeadersRead = 248;
constexpr std::uint32_t kSectionHeaderSize = 40;
constexpr std::uint16_t kMagicPe32 = 0x10B;
constexpr std::uint64_t kPageSize = 4096;

std::uint16_t at16(const std::vector<unsigned char>& d, std::uint64_t at) {
    return static_cast<std::uint16_t>(d[at] | d[at + 1] << 8);
}
std::uint32_t at32(const std::vector<unsigned char>& d, std::uint64_t at) {
    // The top byte is cast before its shift, since shifting it as an int could run into the sign
    // bit.
    return static_cast<std::uint32_t>(d[at] | d[at + 1] << 8 | d[at + 2] << 16) |
           static_cast<std::uint32_t>(d[at + 3]) << 24;
}

const char kNotAProgram[] = "it is not a 32-bit Windows program";

// Reads the file's first bytes, as far as end reaches (never past the
// file's end); answers whether all of them are there.
class Head {
public:
    Head(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    // Bytes already held are kept, so a later call reads only what is missing. A read error and an
    // early end both give false.
    bool reach(std::uint64_t end) {
        if (end > size_) return false;
        while (bytes_.size() < end) {
            size_t done = bytes_.size();
            bytes_.resize(static_cast<size_t>(end));
            ssize_t n =
                ::pread(fd_, bytes_.data() + done, bytes_.size() - done, static_cast<off_t>(done));
            // Trims the buffer to what really arrived, so its size is also the next file offset,
            // and an interrupted read is retried from the same place.
            bytes_.resize(done + static_cast<size_t>(n > 0 ? n : 0));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
        }
        return true;
    }
    const std::vector<unsigned char>& bytes() const { return bytes_; }

private:
    int fd_;
    std::uint64_t size_;
    std::vector<unsigned char> bytes_;
};

std::string image_damage(Head& file, std::uint64_t size) {
    // Refers to the vector itself, so it stays valid as reach() grows it; pointers to its elements
    // would not.
    const std::vector<unsigned char>& d = file.bytes();
    const std::string cut = "it is cut short at " + data_size_text(size).toStdString();
    if (!file.reach(kDosHeaderSize) || d[0] != 'M' || d[1] != 'Z') return kNotAProgram;
    // Held in 64 bits so that adding to a huge offset cannot wrap past the size check in reach().
    const std::uint64_t nt = at32(d, kLfanewOffset);
    if (!file.reach(nt + 4)) return kNotAProgram;
    if (std::memcmp(&d[nt], "PE\0\0", 4) != 0) return kNotAProgram;
    if (!file.reach(nt + kNtHeadersRead)) return cut + ", inside its headers";
    if (at16(d, nt + 24) != kMagicPe32) return kNotAProgram;

    const std::uint32_t size_of_image = at32(d, nt + 80);
    // Rounds up to whole pages: 0x1234 becomes 0x2000. Sizes above 0xFFFFF000 round to 0x100000000
    // and are refused below.
    const std::uint64_t span = (std::uint64_t{size_of_image} + kPageSize - 1) & ~(kPageSize - 1);
    const std::uint32_t size_of_headers = at32(d, nt + 84);
    const std::uint32_t sections = at16(d, nt + 6);
    const std::uint64_t table = nt + 24 + at16(d, nt + 20);
    const std::uint32_t entry = at32(d, nt + 40);
    if (size_of_image == 0 || span > 0xFFFFFFFFull || size_of_headers > span || entry >= span)
        return "its headers are damaged";
    if (size_of_headers > size) return cut + ", inside its headers";
    if (!file.reach(table + std::uint64_t{kSectionHeaderSize} * sections))
        return cut + ", inside its section table";

    // The bytes the loader copies: the headers and each section's data.
    std::uint64_t needed = size_of_headers;
    for (std::uint32_t i = 0; i < sections; ++i) {
        const std::uint64_t at = table + std::uint64_t{kSectionHeaderSize} * i;
        const std::uint32_t virtual_size = at32(d, at + 8);
        const std::uint32_t address = at32(d, at + 12);
        const std::uint32_t raw_data_size = at32(d, at + 16);
        const std::uint32_t raw_pointer = at32(d, at + 20);
        // With a virtual size of 0x1000 and 0x1200 bytes of raw data, 0x1000 count; a virtual size
        // of zero means the raw size decides.
        std::uint32_t raw = virtual_size ? std::min(virtual_size, raw_data_size) : raw_data_size;
        if (raw_pointer == 0) raw = 0;
        if (std::uint64_t{address} + raw > span) return "its headers are damaged";
        // Keeps the furthest end, not a sum, as sections may lie in any order.
        if (raw) needed = std::max(needed, std::uint64_t{raw_pointer} + raw);
    }
    if (needed > size)
        return cut + ", where its sections need " + data_size_text(needed).toStdString();
    return "";
}

}  // namespace

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

bool is_program_name(const std::string& file_name) {
    std::string key = upper(file_name);
    // The names in the list must be upper case to match.
    for (const char* name : kProgramNames)
        if (key == name) return true;
    return false;
}

std::string program_damage(const std::string& path) {
    // A symbolic link as the last path component makes the open fail, so it is reported as
    // unreadable.
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::string("it cannot be read (") + std::strerror(errno) + ")";
    struct stat st;
    std::string why = "it is not a plain file";
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        Head head(fd, static_cast<std::uint64_t>(st.st_size));
        why = image_damage(head, static_cast<std::uint64_t>(st.st_size));
    }
    ::close(fd);
    return why;
}
