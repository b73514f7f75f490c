#include "host/call_chain.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

// libiberty would declare basename again, which C++'s string.h already has.
#define HAVE_DECL_BASENAME 1
#include <libiberty/demangle.h>

#include <cerrno>

// Local unwinding only: libunwind's own documentation holds it, and its
// names from the library's symbol tables, safe in a signal handler.
#define UNW_LOCAL_ONLY
#include <libunwind.h>

namespace {

// The demangler works on the stack, by the name's length: longer names stay
// as they are, so a fault's handler keeps to its signal stack.
constexpr size_t kLongestDemangled = 400;

struct Text {
    char* out;
    size_t size;
    size_t len;
};

void append(const char* piece, size_t n, void* opaque) {
    Text& t = *static_cast<Text*>(opaque);
    for (size_t i = 0; i < n && t.len + 1 < t.size; ++i) t.out[t.len++] = piece[i];
    t.out[t.len] = '\0';
}

void copy_text(char* out, size_t size, const char* text) {
    Text t{out, size, 0};
    append(text, std::strlen(text), &t);
}

// Demangled where it is a C++ name, as it is otherwise (C and its kin).
void demangled(const char* name, char* out, size_t size) {
    out[0] = '\0';
    Text t{out, size, 0};
    if (std::strlen(name) <= kLongestDemangled &&
        cplus_demangle_v3_callback(name, DMGL_PARAMS | DMGL_ANSI, append, &t) != 0)
        return;
    copy_text(out, size, name);
}

// One line of /proc/self/maps at a time, read in pieces: no stdio here.
class MapReader {
public:
    MapReader() : fd_(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC)) {}
    ~MapReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    MapReader(const MapReader&) = delete;
    MapReader& operator=(const MapReader&) = delete;

    // The next line without its newline, cut at the buffer's size; false
    // at the end.
    bool next(char* line, size_t size) {
        size_t len = 0;
        for (;;) {
            if (at_ == filled_) {
                if (fd_ < 0) return false;
                ssize_t n = ::read(fd_, buffer_, sizeof buffer_);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    line[len] = '\0';
                    return len > 0;
                }
                at_ = 0;
                filled_ = static_cast<size_t>(n);
            }
            const char c = buffer_[at_++];
            if (c == '\n') break;
            if (len + 1 < size) line[len++] = c;
        }
        line[len] = '\0';
        return true;
    }

private:
    int fd_;
    char buffer_[4096];
    size_t at_ = 0, filled_ = 0;
};

uintptr_t hex_field(const char*& p) {
    uintptr_t v = 0;
    for (;; ++p) {
        const char c = *p;
        if (c >= '0' && c <= '9')
            v = v * 16 + uintptr_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            v = v * 16 + uintptr_t(c - 'a' + 10);
        else
            return v;
    }
}

}  // namespace

bool library_of(uintptr_t ip, char* name, size_t size) {
    MapReader maps;
    char line[512];
    while (maps.next(line, sizeof line)) {
        // start-end perms offset dev inode   path
        const char* p = line;
        const uintptr_t start = hex_field(p);
        if (*p++ != '-') continue;
        const uintptr_t end = hex_field(p);
        if (ip < start || ip >= end) continue;
        const char* path = nullptr;
        for (int field = 0; *p && field < 5; ++field) {
            while (*p == ' ') ++p;
            if (field == 4) break;
            while (*p && *p != ' ') ++p;
        }
        while (*p == ' ') ++p;
        if (*p) path = p;
        if (!path) return false;
        const char* slash = std::strrchr(path, '/');
        copy_text(name, size, slash ? slash + 1 : path);
        return true;
    }
    return false;
}

size_t host_call_chain(void* signal_context, CallFrame* frames, size_t max) {
    unw_cursor_t cursor;
    if (max == 0 || unw_init_local2(&cursor, static_cast<unw_context_t*>(signal_context),
                                    UNW_INIT_SIGNAL_FRAME) != 0)
        return 0;
    size_t n = 0;
    do {
        unw_word_t ip = 0;
        if (unw_get_reg(&cursor, UNW_REG_IP, &ip) != 0 || ip == 0) break;
        CallFrame& frame = frames[n++];
        frame = CallFrame{};
        frame.ip = ip;
        char mangled[kLongestDemangled + 1];
        unw_word_t offset = 0;
        const int named = unw_get_proc_name(&cursor, mangled, sizeof mangled, &offset);
        // A library without its full symbol table gives the nearest name
        // before the address, which may be another function's: the name
        // counts only where it starts the function the unwinder knows.
        unw_proc_info_t info;
        const bool starts = unw_get_proc_info(&cursor, &info) != 0 || info.start_ip == 0 ||
                            info.start_ip == ip - offset;
        if ((named == 0 || named == -UNW_ENOMEM) && mangled[0] && starts)
            demangled(mangled, frame.function, sizeof frame.function);
        library_of(ip, frame.library, sizeof frame.library);
    } while (n < max && unw_step(&cursor) > 0);
    return n;
}

void prepare_call_chain() {
    unw_context_t context;
    unw_getcontext(&context);
    CallFrame frame;
    unw_cursor_t cursor;
    if (unw_init_local(&cursor, &context) != 0) return;
    unw_word_t offset = 0;
    unw_get_proc_name(&cursor, frame.function, sizeof frame.function, &offset);
}
