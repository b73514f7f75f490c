// Whether a file the tool takes as the game's program is a whole 32-bit
// Windows program: the checks the host's loader makes before it maps one,
// and the sections' bytes all inside the file.
#pragma once

#include <string>

// The names the game's program goes by, the sample game's last; matched
// without regard to case.
inline constexpr const char* kProgramNames[] = {"ZQ95.EXE", "ZQ95.DAT", "DEMO.EXE"};
bool is_program_name(const std::string& file_name);

// s with a-z as A-Z, the way Windows matches file names.
std::string upper(std::string s);

// Empty when the file at path can be loaded; otherwise why not, as the end
// of a sentence ("it is cut short: ...").
std::string program_damage(const std::string& path);
