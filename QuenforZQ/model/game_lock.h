// One launcher at a time acts on the game (plays it, imports or removes its
// files, resets its settings): an flock on a file in the launcher's state
// folder. The launcher holds it for the whole action, and so does every
// helper it starts for the action, which inherits the descriptor: the game
// host outlives a launcher that is killed, and the kernel lets go of the
// lock only when the last of them has ended, killed or not.
#pragma once

#include <QString>

class GameLock {
public:
    // What the holder does, written into the file for the launcher that
    // is turned away.
    enum class Use { play, change };

    GameLock() = default;
    GameLock(const GameLock&) = delete;
    GameLock& operator=(const GameLock&) = delete;
    ~GameLock() { release(); }

    enum class Result {
        taken,
        held,         // another launcher acts: refused() says which and how
        unavailable,  // the folder or file cannot be made: nobody can hold it
    };
    // Takes the lock file in folder, which is made when missing unless
    // make_folder is false (a folder nobody made holds no lock). window
    // tells the holder's kind of launcher.
    Result take(const QString& folder, Use use, bool window, bool make_folder = true);
    void release();
    bool held() const { return fd_ >= 0; }
    // The descriptor for the helpers to inherit, or -1.
    int fd() const { return fd_; }
    // Why an action was turned away, after take answered held.
    const QString& refused() const { return refused_; }

    static QString file(const QString& folder) { return folder + "/launcher.lock"; }

private:
    int fd_ = -1;
    QString refused_;
};
