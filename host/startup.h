// The steps of the game host's start-up; main.cpp calls them in order. Each
// step that can fail answers kGoOn or the exit code, after its one line.
#pragma once

#include "host/options.h"
#include "runtime/pe_loader.h"
#include "runtime/types.h"

constexpr int kGoOn = -1;
constexpr u32 kExeWindowsPathMax = 79;
constexpr u32 kExeHostPathMax = 1039;
constexpr u32 kGuestCommandLineMax = 399;

// What start-up keeps for the whole run.
struct HostRun {
    char game_folder[kHostFolderMax + 1];
    char exe_windows_path[kExeWindowsPathMax + 1];
    char exe_host_path[kExeHostPathMax + 1];
    u32 pe_timestamp;
    PeImage image;
    char command_line[kGuestCommandLineMax + 1];  // handed to set_command_line
};

// The PE timestamp from the first 4096 bytes of the file, 0 when it has none.
u32 read_pe_timestamp(const char* host_path);
u32 pe_timestamp_of(const u8* head, u64 length);

void apply_immediate_options(const HostOptions& options);
int map_game_drives(const HostOptions& options, HostRun* run);
int find_executable(const HostOptions& options, HostRun* run);
void identify_build(HostRun* run);
void print_banner();
int map_executable(HostRun* run);
void load_guest_names(const HostRun& run);
void enter_main_module(const HostRun& run);
int dry_run_bind(const HostRun& run);

int bind_for_run(const HostRun& run);
int set_guest_command_line(const HostOptions& options, HostRun* run);
int enter_game_folder(const HostRun& run);
[[noreturn]] void run_entry_point(const HostRun& run);
