#include "runtime/small_libraries.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "runtime/advapi32_registry.h"
#include "runtime/boot_tables.h"
#include "runtime/drives.h"
#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/log.h"
#include "runtime/shim.h"

namespace {

constexpr u32 kSuccess = 0;
constexpr u32 kEPointer = 0x80004003;
// Guest text in a log line is cut, so an endless one cannot flood it.
constexpr u32 kLoggedNameMax = 1024;
constexpr u32 kErrorResourceTypeNotFound = 1813;
constexpr u32 kShellNoAssociation = 31;  // SE_ERR_NOASSOC: 32 or less reads as failure
constexpr u32 kNotASurface = 0xFFFFFFFF;
constexpr u32 kNoFile = 0xFFFFFFFF;

// DLLVERSIONINFO fields after cbSize.
constexpr u32 kComctlMajor = 5;
constexpr u32 kComctlMinor = 81;
constexpr u32 kComctlBuild = 4704;
constexpr u32 kPlatformWindows = 1;

// An optional out-value the guest cannot reach is left alone.
void write_if_given(GuestAddress address, u32 value) {
    if (address) guest_put(address, value);
}

// comctl32, version and shell32.

void InitCommonControls() { shim_return(0, 0); }

void InitCommonControlsEx() { shim_return(1, 1); }

void DllGetVersion() {
    const GuestAddress info = shim_arg(1);
    if (info) {
        const u32 fields[4] = {kComctlMajor, kComctlMinor, kComctlBuild, kPlatformWindows};
        if (!guest_copy_out(info + 4, fields, sizeof fields)) return shim_return(kEPointer, 1);
    }
    shim_return(kSuccess, 1);
}

// No drag image is ever drawn.
void ImageList_BeginDrag() { shim_return(0, 4); }
void ImageList_Destroy() { shim_return(0, 1); }
void ImageList_DragEnter() { shim_return(0, 3); }
void ImageList_DragMove() { shim_return(0, 2); }
void ImageList_DragShowNolock() { shim_return(0, 1); }
void ImageList_EndDrag() { shim_return(0, 0); }

// No file carries version resources.
void GetFileVersionInfoSizeA() {
    write_if_given(shim_arg(2), 0);
    shim_return(win32_fail(kErrorResourceTypeNotFound, 0), 2);
}

void GetFileVersionInfoA() { shim_return(win32_fail(kErrorResourceTypeNotFound, 0), 4); }

void VerQueryValueA() {
    write_if_given(shim_arg(4), 0);
    shim_return(0, 4);
}

void FindExecutableA() {
    const GuestAddress result = shim_arg(3);
    if (result) guest_put<u8>(result, 0);
    shim_return(kShellNoAssociation, 3);
}

void ShellExecuteA() {
    const GuestAddress file = shim_arg(3);
    std::string name;
    if (!guest_string_or_empty(file, &name, kLoggedNameMax)) name.clear();
    hle_log("[shell32] ShellExecuteA(%s): not on this host", name.c_str());
    shim_return(kShellNoAssociation, 6);
}

// The movie library: no movie can be opened.

std::string movie_error;
std::string movie_error_copied;
GuestAddress movie_error_copy = 0;

SurfaceInfoFn surface_info = nullptr;

void BinkOpen() {
    movie_error = "no movie decoder on this host";
    shim_return(0, 2);
}

void BinkClose() { shim_return(0, 1); }
void BinkDoFrame() { shim_return(0, 1); }
void BinkNextFrame() { shim_return(0, 1); }
void BinkWait() { shim_return(0, 1); }
void BinkCopyToBuffer() { shim_return(0, 7); }
void BinkGoto() { shim_return(0, 3); }
void BinkPause() { shim_return(0, 2); }
void BinkSetVolume() { shim_return(0, 2); }

// The guest copy is made again only when the text has changed, so the game
// may keep the address it was given.
void BinkGetError() {
    if (!movie_error_copy || movie_error_copied != movie_error) {
        if (const GuestAddress copy = guest_strdup(movie_error.c_str())) {
            movie_error_copy = copy;
            movie_error_copied = movie_error;
        }
    }
    shim_return(movie_error_copy, 0);
}

void BinkSetSoundSystem() { shim_return(1, 2); }
void BinkOpenDirectSound() { shim_return(0, 1); }

void BinkDDSurfaceType() {
    u32 pixels, width, height, pitch, bits;
    u32 answer = kNotASurface;
    if (surface_info && surface_info(shim_arg(1), &pixels, &width, &height, &pitch, &bits)) {
        switch (bits) {
            case 16:
                answer = 10;
                break;
            case 32:
                answer = 3;
                break;
            case 24:
                answer = 1;
                break;
            default:
                answer = 0;
                break;
        }
    }
    shim_return(answer, 1);
}

// The sound library: its file and memory services come from the host.

void AIL_startup() { shim_return(1, 0); }
void AIL_shutdown() { shim_return(0, 0); }

void AIL_set_redist_directory() {
    static GuestAddress empty = 0;
    if (!empty) empty = guest_strdup("");
    shim_return(empty, 1);
}

void AIL_mem_alloc_lock() {
    void* block = guest_calloc(shim_arg(1));
    shim_return(block ? to_guest(block) : 0, 1);
}

void AIL_mem_free_lock() {
    const GuestAddress block = shim_arg(1);
    if (block) guest_free(guest_ptr(block));
    shim_return(0, 1);
}

// An open sound-library file and its size (kNoFile when it cannot be had).
struct SoundFile {
    int fd = -1;
    u32 size = kNoFile;
    ~SoundFile() {
        if (fd >= 0) ::close(fd);
    }
};

// Opens the guest file for reading; false when the name is null, does not
// map to an existing host file, or cannot be opened.
bool sound_file_open(GuestAddress name, SoundFile* file) {
    std::string text;
    if (!name || !guest_string(name, &text)) return false;
    char host[kHostPathMax];
    if (!host_path_for_read(text.c_str(), host, sizeof host)) return false;
    file->fd = ::open(host, O_RDONLY | O_CLOEXEC);
    if (file->fd < 0) return false;
    struct stat st;
    // A folder or device has no size to read.
    if (::fstat(file->fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
    const off_t end = ::lseek(file->fd, 0, SEEK_END);
    if (end >= 0 && static_cast<u64>(end) < kNoFile) file->size = static_cast<u32>(end);
    return true;
}

bool read_whole(int fd, u8* out, u32 size) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    u32 got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, out + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<u32>(n);
    }
    return true;
}

void AIL_file_size() {
    SoundFile file;
    shim_return(sound_file_open(shim_arg(1), &file) ? file.size : kNoFile, 1);
}

// Into dest when it is given (it must hold the whole file), else into a
// new zeroed heap block that the game frees with _AIL_mem_free_lock.
void AIL_file_read() {
    const GuestAddress dest = shim_arg(2);
    SoundFile file;
    GuestAddress answer = 0;
    if (sound_file_open(shim_arg(1), &file) && file.size != kNoFile) {
        if (dest) {
            u8* to = guest_span_writable(dest, file.size);
            if ((file.size == 0 || to) && read_whole(file.fd, to, file.size)) answer = dest;
        } else if (void* block = guest_calloc(file.size)) {
            if (read_whole(file.fd, static_cast<u8*>(block), file.size))
                answer = to_guest(block);
            else
                guest_free(block);
        }
    }
    shim_return(answer, 2);
}

void RIB_find_file_provider() { shim_return(0, 3); }
void RIB_request_interface() { shim_return(1, 4); }

}  // namespace

void set_surface_info_provider(SurfaceInfoFn provider) { surface_info = provider; }

const ShimTable small_library_table[] = {
    {"RegOpenKeyExA", RegOpenKeyExA},
    {"RegOpenKeyA", RegOpenKeyA},
    {"RegCreateKeyA", RegCreateKeyA},
    {"RegCreateKeyExA", RegCreateKeyExA},
    {"RegCloseKey", RegCloseKey},
    {"RegQueryValueExA", RegQueryValueExA},
    {"RegSetValueExA", RegSetValueExA},
    {"RegDeleteValueA", RegDeleteValueA},
    {"RegDeleteKeyA", RegDeleteKeyA},
    {"RegEnumKeyExA", RegEnumKeyExA},
    {"RegEnumKeyA", RegEnumKeyA},
    {"RegQueryInfoKeyA", RegQueryInfoKeyA},
    {"GetUserNameA", GetUserNameA},
    {"comctl32.dll#17", InitCommonControls},
    {"InitCommonControls", InitCommonControls},
    {"InitCommonControlsEx", InitCommonControlsEx},
    {"DllGetVersion", DllGetVersion},
    {"ImageList_BeginDrag", ImageList_BeginDrag},
    {"ImageList_Destroy", ImageList_Destroy},
    {"ImageList_DragEnter", ImageList_DragEnter},
    {"ImageList_DragMove", ImageList_DragMove},
    {"ImageList_DragShowNolock", ImageList_DragShowNolock},
    {"ImageList_EndDrag", ImageList_EndDrag},
    {"GetFileVersionInfoSizeA", GetFileVersionInfoSizeA},
    {"GetFileVersionInfoA", GetFileVersionInfoA},
    {"VerQueryValueA", VerQueryValueA},
    {"FindExecutableA", FindExecutableA},
    {"ShellExecuteA", ShellExecuteA},
    {nullptr, nullptr},
};

// Decorated stdcall names: each pops the bytes after its '@'.
const ShimTable movie_stub_table[] = {
    {"_BinkOpen@8", BinkOpen},
    {"_BinkClose@4", BinkClose},
    {"_BinkDoFrame@4", BinkDoFrame},
    {"_BinkNextFrame@4", BinkNextFrame},
    {"_BinkWait@4", BinkWait},
    {"_BinkCopyToBuffer@28", BinkCopyToBuffer},
    {"_BinkGoto@12", BinkGoto},
    {"_BinkPause@8", BinkPause},
    {"_BinkSetVolume@8", BinkSetVolume},
    {"_BinkGetError@0", BinkGetError},
    {"_BinkSetSoundSystem@8", BinkSetSoundSystem},
    {"_BinkOpenDirectSound@4", BinkOpenDirectSound},
    {"_BinkDDSurfaceType@4", BinkDDSurfaceType},
    {nullptr, nullptr},
};

const ShimTable sound_stub_table[] = {
    {"_AIL_startup@0", AIL_startup},
    {"_AIL_shutdown@0", AIL_shutdown},
    {"_AIL_set_redist_directory@4", AIL_set_redist_directory},
    {"_AIL_mem_alloc_lock@4", AIL_mem_alloc_lock},
    {"_AIL_mem_free_lock@4", AIL_mem_free_lock},
    {"_AIL_file_size@4", AIL_file_size},
    {"_AIL_file_read@8", AIL_file_read},
    {"RIB_find_file_provider", RIB_find_file_provider},
    {"RIB_request_interface", RIB_request_interface},
    {nullptr, nullptr},
};
