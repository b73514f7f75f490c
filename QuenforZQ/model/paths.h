// Where the launcher keeps its files and finds its helpers.
#pragma once

#include <QString>

struct LauncherPaths {
    QString support;       // game files and the host's screen.txt
    QString logs;          // the host's game.log
    QString helpers;       // the import tool and the game host
    QString tool;          // helpers + "/zqtool"
    QString game_program;  // helpers + "/quenfor-zq-game"

    QString screen_settings() const { return support + "/screen.txt"; }
    // The import tool's list of the copied files.
    QString copied_files() const { return support + "/imported.txt"; }
    QString game_log() const { return logs + "/game.log"; }
    // The run before's, kept when the next one starts.
    QString previous_game_log() const { return game_log() + ".1"; }

    // The user's XDG data and state folders plus "Quenfor ZQ", and the helper
    // folder beside the launcher's own executable; nothing is created.
    static LauncherPaths standard(const QString& launcher_folder);
    static LauncherPaths with_helpers(const QString& support, const QString& logs,
                                      const QString& helpers);
};

// The folder below the XDG data and state folders that holds the launcher's,
// the import tool's and the host's files.
inline constexpr char kFolderName[] = "Quenfor ZQ";

// $variable when it is an absolute path, else the home folder's below_home
// (".local/share" for XDG_DATA_HOME, say).
QString xdg_home(const char* variable, const QString& below_home);

// The helper folder relative to the launcher's folder, both installed
// (bin/ and libexec/quenfor-zq/) and in the build tree.
#ifndef QZ_HELPERS_FROM_LAUNCHER
#define QZ_HELPERS_FROM_LAUNCHER "../libexec/quenfor-zq"
#endif
inline constexpr char kHelpersFromLauncher[] = QZ_HELPERS_FROM_LAUNCHER;
