// What tells the desktop that a program the launcher asks for (the file
// manager) was asked for by the user just now, so that its window may come
// to the front: on X11 a startup id that carries the time of the user's
// last click or key press.
#pragma once

#include <QString>

#include "QuenforZQ/model/desktop_open.h"

// From now on the time of each click and key press is kept; once for each
// application, however often it is called.
void follow_user_input();
// A startup id with the last input's time; empty when none was seen or the
// display is not X11's.
QString desktop_startup_id();

// show_in_file_manager and open_in_program with that id: the launcher's
// ways to the desktop's programs.
void show_as_asked(const QString& path, OpenDone done);
void open_as_asked(const QString& file, OpenDone done);
