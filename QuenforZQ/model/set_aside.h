// What the launcher and its tool find in the place of a file of their own
// that is not a file (a folder, a link, a named pipe): never followed or
// read, but moved out of the way under a name of its own.
#pragma once

#include <string>

// What stands at path when it is there but is not a regular file ("a
// folder", "a link", "a named pipe", "a socket", "a device"), or empty.
std::string odd_file_kind(const std::string& path);

// The first of base, base-2, base-3, ... that nothing has taken, looked at
// without following a link. The search stops at the first look that fails
// otherwise than "not there" (a file or a pipe on the way, a folder that
// may not be searched): then empty, with the error number in *error.
std::string free_name(const std::string& base, int* error);

struct SetAside {
    std::string kind;   // what was there, or empty when a file or nothing was
    std::string aside;  // where it went, when it was moved
    std::string error;  // why it could not be moved, when it was not
};
// Moves what is not a file at path to path + ".not-a-file" (or the first
// free name after it).
SetAside set_aside_odd(const std::string& path);
