// The game host's log, game.log in the state folder: a new one for each
// game (the one before kept beside it as game.log.1), the line that tells
// how a game ended, and what the host's screen settings file says of full
// screen.
#pragma once

#include <QString>

#include "QuenforZQ/model/paths.h"

namespace game_log {

// A new, empty log for the next game: its descriptor, or -1 and why
// (errno) it cannot be written.
struct NewLog {
    int fd = -1;
    int error = 0;
};
NewLog start(const LauncherPaths& paths);

// The last line of the host's log at path that tells of its end (a program
// that cannot be mapped with the loader's reason before it); empty when no
// line does.
QString last_line(const QString& path);
// The function the host's own crash came in, from its line; empty when the
// line is another.
QString host_crash_place(const QString& line);

// Whether the game host opens full screen with the screen settings file at
// path, read as the host reads it: full screen unless a "fullscreen=" piece
// (of at most 127 characters, up to a line feed) says 0; a file that is
// not a regular one of at most 64 KiB leaves the host at its default.
bool starts_full_screen(const QString& path);

}  // namespace game_log
