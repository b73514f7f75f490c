// One window for each set of game files: a launcher started while one is
// open hands its files to import over to it, and the open one comes to the
// front, instead of a second window on the same files.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

class Handover : public QObject {
    Q_OBJECT

public:
    // support: the folder of the game files, which names the window.
    explicit Handover(const QString& support, QObject* parent = nullptr);
    ~Handover() override;

    // Gives files (absolute paths, maybe none) to the window open on the
    // same folder; true when one took them. Blocks until it answered.
    bool pass_on(const QStringList& files) const;
    // From now on this process is the one that the next launcher hands
    // over to; false when the address cannot be taken.
    bool listen();
    const QString& address() const { return address_; }

signals:
    // Another launcher started, with these files to import.
    void handed(const QStringList& files);

private:
    void take(class QLocalSocket* socket);

    QString address_;
    QLocalServer* server_ = nullptr;
};
