// A stand-in for the desktop's file manager on the session bus: it takes
// the name org.freedesktop.FileManager1 and writes each call it answers, its
// method and the addresses it was given, one line each, to the file named
// by its argument, and the startup id it was given, one a call, to that
// file's name with ".startup" after it. The line "ready" comes first, once
// the name is its own.
#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusError>
#include <QFile>
#include <QObject>
#include <QStringList>
#include <cstdio>

namespace {

class FileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    explicit FileManager(QString record) : record_(std::move(record)) {}
    void write(const QString& line, const QString& file = {}) {
        QFile out(file.isEmpty() ? record_ : file);
        if (out.open(QIODevice::Append)) out.write((line + "\n").toUtf8());
    }

public slots:
    void ShowFolders(const QStringList& uris, const QString& startup) {
        called("ShowFolders", uris, startup);
    }
    void ShowItems(const QStringList& uris, const QString& startup) {
        called("ShowItems", uris, startup);
    }
    void ShowItemProperties(const QStringList& uris, const QString& startup) {
        called("ShowItemProperties", uris, startup);
    }

private:
    // The id first: a test that sees the call sees its id.
    void called(const QString& method, const QStringList& uris, const QString& startup) {
        write(startup, record_ + ".startup");
        write(method + " " + uris.join(' '));
    }

    QString record_;
};

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) return 2;
    FileManager manager(QString::fromLocal8Bit(argv[1]));
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerObject("/org/freedesktop/FileManager1", &manager,
                            QDBusConnection::ExportAllSlots) ||
        !bus.registerService("org.freedesktop.FileManager1")) {
        std::fprintf(stderr, "fake file manager: %s\n",
                     bus.lastError().message().toLocal8Bit().constData());
        return 1;
    }
    manager.write("ready");
    return app.exec();
}

#include "fake_file_manager.moc"
