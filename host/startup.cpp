/*
 * Takes the host from parsed options to the running guest program: drives, executable, build,
 * image, imports, command line and entry point. The steps pass their results on through HostRun,
 * so order matters: the executable is looked up under C:, which map_game_drives sets, and names,
 * module entry and import binding need the path, timestamp or image found before them. A step that
 * fails logs its line and answers an exit code, and the caller is to go on only on kGoOn. The last
 * step does not return.
 */
#include "host/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/builds.h"
#include "host/guest_names.h"
#include "host/pending.h"
#include "host/screen_settings.h"
#include "interp/interp.h"
#include "runtime/drives.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/log.h"
#include "runtime/modules.h"
#include "runtime/shim.h"

namespace {

// A PE header that lies beyond this many bytes is not found, and the timestamp then reads as 0.
constexpr u32 kHeadSize = 4096;
constexpr char kDefaultTitle[] = "Zelquor";
// Discs take letters in option order: the first is D:, the second E:.
const char kDiscLetters[] = "DEFG";

// Built byte by byte, so neither the host's byte order nor the pointer's alignment matters: 78 56
// 34 12 gives 0x12345678.
u32 le32(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
           static_cast<u32>(p[3]) << 24;
}

// The line for a folder option that names no folder; false then.
bool folder_found(Folder found, const char* what, const char* folder) {
    if (found == Folder::kMissing) hle_log("no %s at %s", what, folder);
    if (found == Folder::kNotAFolder)
        hle_log("no %s at %s: that is a file, not a folder", what, folder);
    return found == Folder::kResolved;
}

// Only a regular file has a head: a FIFO or a device in the program's place
// is neither waited on nor read without end.
bool read_head(const char* path, u8* head, u64* length) {
    // O_NONBLOCK keeps the open itself from waiting on a FIFO with no writer. The type is then
    // checked on the open descriptor, so it is that of the very file being read.
    int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    // read may give less than asked, so it repeats until the head is full or the file ends. A
    // shorter file still succeeds, with its own length.
    u64 got = 0;
    while (got < kHeadSize) {
        ssize_t n = ::read(fd, head + got, kHeadSize - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<u64>(n);
    }
    ::close(fd);
    *length = got;
    return true;
}

long file_size(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) return 0;
    return static_cast<long>(st.st_size);
}

}  // namespace

// The four bytes at offset 60 say where the PE signature starts, and the timestamp lies 8 bytes
// after that. With a signature at 128 it is bytes 136 to 139, so the head must hold at least 140.
u32 pe_timestamp_of(const u8* head, u64 length) {
    if (length < 64) return 0;
    // Kept in 64 bits so that the check below cannot wrap: 0xFFFFFFFC + 12 would be 8 in 32 bits
    // and pass.
    u64 pe = le32(head + 60);
    if (pe + 12 > length) return 0;
    if (std::memcmp(head + pe, "PE\0\0", 4) != 0) return 0;
    return le32(head + pe + 8);
}

u32 read_pe_timestamp(const char* host_path) {
    u8 head[kHeadSize];
    u64 length = 0;
    if (!read_head(host_path, head, &length)) return 0;
    return pe_timestamp_of(head, length);
}

void apply_immediate_options(const HostOptions& options) {
    if (options.mute) set_master_volume_for_mute();
    if (options.screen_settings_path) read_screen_settings(options.screen_settings_path);
}

// Stops at the first folder that is not found; drives set before it stay set.
int map_game_drives(const HostOptions& options, HostRun* run) {
    if (!folder_found(
            resolve_folder(options.game_folder, run->game_folder, sizeof run->game_folder),
            "game folder", options.game_folder))
        return 1;
    drive_set('C', run->game_folder);
    for (u32 i = 0; i < options.disc_count; ++i) {
        const DiscOption& disc = options.discs[i];
        char folder[kHostFolderMax + 1];
        if (!folder_found(resolve_folder(disc.folder, folder, sizeof folder), "disc folder",
                          disc.folder))
            return 1;
        char letter = kDiscLetters[i];
        drive_set(letter, folder);
        drive_set_labelled(letter, folder, disc.label);
        hle_log("[host] %c: is the CD-ROM %s (%s)", letter, disc.label, folder);
    }
    return kGoOn;
}

// "C:\" takes 3 of the 79 characters, which leaves 76 for the file name.
int find_executable(const HostOptions& options, HostRun* run) {
    int n = std::snprintf(run->exe_windows_path, sizeof run->exe_windows_path, "C:\\%s",
                          options.exe_file);
    // A name that does not fit is not looked for under a cut name.
    bool fits = n > 0 && static_cast<size_t>(n) < sizeof run->exe_windows_path;
    if (!fits ||
        !host_path_for_read(run->exe_windows_path, run->exe_host_path, sizeof run->exe_host_path)) {
        hle_log("no %s in %s", options.exe_file, run->game_folder);
        return 1;
    }
    return kGoOn;
}

// An unknown build is no failure, so this step answers nothing and start-up goes on.
void identify_build(HostRun* run) {
    run->pe_timestamp = read_pe_timestamp(run->exe_host_path);
    if (!find_build(run->pe_timestamp)) {
        hle_log(
            "[host] %s is not a build in the table (PE timestamp 0x%08X): running it with no "
            "addresses",
            run->exe_host_path, run->pe_timestamp);
    }
}

void print_banner() {
    std::printf("%s host (interpreted: no game code in the host)\n",
                current_build ? current_build->title : kDefaultTitle);
}

int map_executable(HostRun* run) {
    if (pe_load_main(run->exe_host_path, &run->image) != 0) {
        hle_log("cannot map %s", run->exe_host_path);
        return 1;
    }
    // Needs the base and span that pe_load_main has just filled in.
    if (code_range_add(run->image.base, run->image.span) != 0) {
        hle_log("no memory for the code index");
        return 1;
    }
    return kGoOn;
}

// Names carried by the program itself win. The built-in ones are asked for only when it has none,
// and are chosen by timestamp and file size together.
void load_guest_names(const HostRun& run) {
    int named = load_watcom_names(run.exe_host_path);
    if (named > 0) {
        hle_log("[host] the program names %d of its own addresses", named);
        return;
    }
    long size = file_size(run.exe_host_path);
    int known = load_builtin_names(run.pe_timestamp, static_cast<u64>(size));
    hle_log(
        "[host] the program carries no names; %d known for this build (stamp 0x%08X, %ld "
        "bytes)",
        known, run.pe_timestamp, size);
}

void enter_main_module(const HostRun& run) {
    module_add(run.exe_windows_path, run.image.base, run.image.resource_rva,
               run.image.resource_size, true);
}

// Answers 0, an exit code and not kGoOn, so a dry run ends here with success.
int dry_run_bind(const HostRun& run) {
    pe_bind_imports(run.image, shim_thunk_by_name);
    return 0;
}

int bind_for_run(const HostRun& run) {
    PeBindCounts counts{};
    pe_bind_imports(run.image, shim_bind_or_stub, &counts);
    // The second address is one past the end: base 0x400000 with span 0x100000 prints
    // 0x00400000-0x00500000.
    std::printf("  mapped %s: 0x%08X-0x%08X, %d imports not implemented yet\n", run.exe_host_path,
                run.image.base, run.image.base + run.image.span, counts.stubbed);
    return kGoOn;
}

int set_guest_command_line(const HostOptions& options, HostRun* run) {
    const char* args = options.guest_args ? options.guest_args : "";
    // The program's path comes first, in quotes so that a space in it does not split it. Without
    // arguments no space follows the closing quote.
    int n = args[0] ? std::snprintf(run->command_line, sizeof run->command_line, "\"%s\" %s",
                                    run->exe_windows_path, args)
                    : std::snprintf(run->command_line, sizeof run->command_line, "\"%s\"",
                                    run->exe_windows_path);
    // A cut command line would hand the game other arguments than asked.
    if (n < 0 || static_cast<size_t>(n) >= sizeof run->command_line) {
        hle_log("guest command line longer than %u characters", kGuestCommandLineMax);
        return 1;
    }
    set_command_line(run->command_line);
    return kGoOn;
}

int enter_game_folder(const HostRun& run) {
    // Changes the folder for the whole process, so relative host paths used after this step
    // resolve against the game folder.
    if (::chdir(run.game_folder) != 0) {
        hle_log("cannot enter %s", run.game_folder);
        return 1;
    }
    return kGoOn;
}

void run_entry_point(const HostRun& run) {
    std::printf("  entering 0x%08X\n\n", run.image.entry);
    // Flushed before guest code runs, because on_fault_signal ends the process with _exit, which
    // would drop buffered output.
    std::fflush(stdout);
    u32 eax = call_guest(run.image.entry, 0, nullptr);
    std::printf("\nentry returned eax=%08X\n", eax);
    // The value the guest leaves in EAX becomes the exit code.
    orderly_exit(static_cast<int>(eax));
}
