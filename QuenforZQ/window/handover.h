// One window for each set of game files: a launcher started while one is
// open hands its files to import over to it, and the open one comes to the
// front, instead of a second window on the same files.
//
// The address is private: it lies only in a folder of the user's own that
// nobody else may enter ($XDG_RUNTIME_DIR when it is one, else a folder
// made for it in the launcher's state folder), and each side checks that
// the other is the same user before it trusts it.
#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

class QLocalServer;
class QLocalSocket;

class Handover : public QObject {
    Q_OBJECT

public:
    // support: the folder of the game files, which names the window;
    // state: the launcher's state folder, for the address's folder when
    // $XDG_RUNTIME_DIR is no private folder.
    Handover(const QString& support, const QString& state, QObject* parent = nullptr);
    ~Handover() override;

    enum class Passed {
        handed,   // the open window took every file
        none,     // no window is open, or the one that was has closed
        refused,  // one answered but did not take them all: problem() says why
    };
    // Gives files (absolute paths, maybe none) to the window open on the
    // same folder. Blocks until it answered; a window that is closing is
    // waited for (closing is told once it says so) until it has closed, or
    // took them after all.
    Passed pass_on(const QStringList& files, const std::function<void()>& closing = {});
    // From now on this process is the one that the next launcher hands
    // over to; false, with problem() saying why, when the address cannot
    // be taken.
    bool listen();
    // Why there is no handover, or why the last one failed; empty when
    // nothing went wrong.
    const QString& problem() const { return problem_; }
    const QString& address() const { return address_; }
    // While closing answers true, a handover is held, its launcher waiting,
    // and never taken: the window would close with its files.
    void holdWhile(std::function<bool()> closing);
    // The window stays open after all: what was held is taken now.
    void release();

signals:
    // Another launcher started, with these files to import.
    void handed(const QStringList& files);

private:
    void take(QLocalSocket* socket);

    QString address_, problem_;
    QLocalServer* server_ = nullptr;
    std::function<bool()> closing_;
    struct Held {
        QPointer<QLocalSocket> socket;
        QStringList files;
    };
    std::vector<Held> held_;
};
