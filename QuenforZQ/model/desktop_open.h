// Folders and files shown by the desktop's own programs: the file manager
// through its D-Bus interface (org.freedesktop.FileManager1), else
// xdg-open, and never by the launcher itself.
#pragma once

#include <QString>
#include <functional>

// How a request to show a folder or a file went.
struct OpenOutcome {
    enum class Kind {
        shown,
        no_program,  // nothing there to show it (or only the launcher)
        failed,      // the program was there and failed
    } kind = Kind::shown;
    QString why;  // for no_program and failed: the reason, a sentence's end without its stop
};
using OpenDone = std::function<void(const OpenOutcome&)>;

// The launcher's own menu entry, as the desktop names the program it would
// open a type with.
inline constexpr char kOwnDesktopEntry[] = "quenfor-zq.desktop";

// Shows the folder at path in the file manager, or the file at path
// selected in its folder. done runs later, on the main thread.
void show_in_file_manager(const QString& path, OpenDone done);
// Opens the file in the program the desktop has for its type. done runs
// later, on the main thread.
void open_in_program(const QString& file, OpenDone done);
// The same with a startup id, which tells the desktop that the user asked
// for it just now: the program's window may come to the front.
void show_in_file_manager_for(const QString& startup_id, const QString& path, OpenDone done);
void open_in_program_for(const QString& startup_id, const QString& file, OpenDone done);
