// Drive letters and the mapping between Windows paths and host paths.
//
// C: is the game folder, D: and on are disc folders posing as CD-ROM drives;
// a letter without a folder (Z: included) reaches nothing. Guest path
// components are matched to host names without regard to ASCII case.
//
// A mapped path never leaves its drive's folder: ".." stops at the drive's
// root as on Windows, and a symbolic link that leads outside the folder is
// refused. A path that does not fit its buffer is refused, never cut, so no
// caller acts on a different file than the one the guest named.
#pragma once

#include <cstddef>

#include "runtime/types.h"

constexpr u32 kDriveCount = 26;
constexpr u32 kDriveLabelMax = 31;
// The buffer size the file shims use for host paths.
constexpr u32 kHostPathMax = 1024;
constexpr u32 kPathComponentMax = 511;

// The drive table. Letters are taken in either case; others are ignored.
// A folder is stored in canonical form; one that does not resolve leaves
// the drive without a folder. A null folder clears the drive.
void drive_set(char letter, const char* host_folder);
// As drive_set, then the label (cut to 31 characters, null = empty). A drive
// with a folder and a label is a CD-ROM drive.
void drive_set_labelled(char letter, const char* host_folder, const char* label);
// The label, or null for a letter outside A..Z, a drive without a folder or
// an empty label.
const char* drive_label(char letter);
// The canonical host folder of the drive, or null.
const char* drive_folder(char letter);
bool drive_is_cdrom(char letter);
// Bit i for every drive i (A = 0) with a folder.
u32 drive_mask();

enum class PathStatus : u32 {
    kFound,    // every component exists; out holds the host path
    kMissing,  // a component is missing; out holds the path a create uses
    kNoDrive,  // the drive has no folder; out is empty
    kTooLong,  // the host path does not fit the buffer; out is empty
    kEscapes,  // a symbolic link leads outside the drive's folder; out is empty
};

// Whether out holds a path a caller may use (to open, or to create).
inline bool path_status_usable(PathStatus s) {
    return s == PathStatus::kFound || s == PathStatus::kMissing;
}
// The Win32 error for a status: 0, 2 (file not found), 3 (path not found),
// 206 (file name too long) or 5 (access denied).
u32 path_status_error(PathStatus s);

// Maps a Windows path to the host path (drive, rooted or relative to the
// host's current folder). A relative path comes out absolute, held inside the
// drive whose folder holds the current folder; with none, or on a letter
// without a folder, the answer is kNoDrive.
PathStatus path_map(const char* windows_path, char* out, size_t size);
// path_map == kFound. out is empty when the status is not usable.
bool path_to_host(const char* windows_path, char* out, size_t size);

// The Windows path of a host path (relative ones against the current folder):
// the drive whose folder is the longest prefix (the later letter on a tie),
// else the first letter without a folder and the whole path, a name that
// maps nowhere. Answers false when out was too small; out is then cut (and
// still terminated), or empty when every letter has a folder.
bool path_to_guest(const char* host_path, char* out, size_t size);

// The write overlay redirects writes below the game folder into a copy
// folder. Off unless set_write_overlay is given two folders that resolve.
void set_write_overlay(const char* game_folder, const char* copy_folder);
// 1 when the copy of host_path exists whole, 0 when a component is missing
// (out then holds the copy path to create), -1 when the overlay is off, the
// path lies in the copy folder or outside the game folder, or out is too small.
int overlay_map(const char* host_path, char* out, size_t size);

// path_to_host, except that with the overlay on an existing file in the copy
// folder is used instead and counts as found.
bool host_path_for_read(const char* windows_path, char* out, size_t size);
PathStatus host_path_status_for_read(const char* windows_path, char* out, size_t size);
// The host path to create or change. With the overlay on and the path below
// the game folder the answer is the copy path (parents created, the game's
// file copied first when copy_first is set); true then only when copy_first
// was given and the game's file existed. Otherwise as path_to_host.
bool host_path_for_write(const char* windows_path, char* out, size_t size, bool copy_first);
