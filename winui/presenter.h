// The presenter: the one SDL window that shows the game's frame, scaled by
// the chosen mode, and turns SDL's events into the game's input.
#pragma once

#include "runtime/types.h"

// The desktop size in points: "HLE_DESKTOP" ("%dx%d") wins, else the desktop
// mode of the window's display once SDL's video is up; false without either.
bool desktop_size(i32* width, i32* height);
