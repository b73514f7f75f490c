// One launcher at a time acts on the game (plays it, imports or removes its
// files, resets its settings): an flock on a file in the launcher's state
// folder. The launcher holds it for the whole action, and so does every
// helper it starts for the action, which inherits the descriptor: the game
// host outlives a launcher that is killed, and the kernel lets go of the
// lock only when the last of them has ended, killed or not.
//
// Where that file cannot be opened (a read-only folder, no inodes left, a
// folder or a link in its place), every launcher falls back alike: to the
// data folder itself, else to a file in $XDG_RUNTIME_DIR named for the
// state folder. The holder holds the fallbacks after its place as well,
// so that launchers that see the places differently (a file set right or
// made since) still meet on one. An action for which no lock at all can be
// had is refused, never run without it.
#pragma once

#include <sys/types.h>

#include <QString>
#include <optional>
#include <vector>

class GameLock {
public:
    // What the holder does, written into the file for the launcher that
    // is turned away.
    enum class Use { play, change };
    // Who holds it: a launcher's window, its command line, or the import
    // tool run by hand.
    enum class Holder { window, command, tool };

    GameLock() = default;
    GameLock(const GameLock&) = delete;
    GameLock& operator=(const GameLock&) = delete;
    ~GameLock() { release(); }

    enum class Result {
        taken,
        held,         // another launcher acts: refused() says which and how
        unavailable,  // no lock can be had: refused() says why
    };
    // Takes the lock file in folder, which is made when missing unless
    // make_folder is false (a folder nobody made holds no lock: then the
    // answer is unavailable, with no fallback). window tells the holder's
    // kind of launcher.
    Result take(const QString& folder, Use use, bool window, bool make_folder = true) {
        return take_as(folder, use, window ? Holder::window : Holder::command, make_folder);
    }
    Result take_as(const QString& folder, Use use, Holder holder, bool make_folder = true);
    void release();
    // The data folder, for the fallback; made when it is needed.
    void fall_back_to(const QString& data) { data_ = data; }
    bool held() const { return fd_ >= 0; }
    // The descriptor for the helpers to inherit, or -1.
    int fd() const { return fd_; }
    // Why an action was turned away, after take answered held or
    // unavailable.
    const QString& refused() const { return refused_; }
    // The place that another launcher held, after take answered held; and
    // whether its holder's line says it plays (none when it has no line).
    struct HeldPlace {
        dev_t device = 0;
        ino_t inode = 0;
    };
    const std::optional<HeldPlace>& held_place() const { return held_place_; }
    std::optional<bool> held_for_play() const { return held_for_play_; }

    static QString file(const QString& folder) { return folder + "/launcher.lock"; }
    // The fallback in $XDG_RUNTIME_DIR for the state folder, or empty.
    static QString fallback(const QString& folder);
    // Whether the open descriptor fd is on one of the lock's places (a
    // helper's inherited lock): by the name it was opened under.
    static bool is_lock(int fd);

private:
    struct Place {
        QString path;
        bool folder;
    };
    // Locks the places from..end after the one open as taken, which is
    // closed when one of them is held by another: then false, with
    // refused() set.
    bool hold_later(const Place* from, const Place* end, int taken);
    // Another holds the place open as fd, which is closed: refused() and
    // the held place are set from it.
    void turned_away(int fd, bool folder);

    int fd_ = -1;
    // The later places' locks, the launcher's own: no helper inherits them.
    std::vector<int> later_;
    QString refused_, data_;
    std::optional<HeldPlace> held_place_;
    std::optional<bool> held_for_play_;
};
