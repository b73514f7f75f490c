#include "QuenforZQ/window/startup_id.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QInputEvent>
#include <QSysInfo>

namespace {

// X11's server time of the last input, as its events carry it.
class InputTime : public QObject {
public:
    using QObject::QObject;
    quint64 last = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
            case QEvent::MouseButtonPress:
            case QEvent::MouseButtonRelease:
            case QEvent::KeyPress:
            case QEvent::KeyRelease:
                // Only what came from the display: a window system's event
                // reaches its window first.
                if (event->spontaneous() && watched->isWindowType())
                    last = static_cast<QInputEvent*>(event)->timestamp();
                break;
            default:
                break;
        }
        return QObject::eventFilter(watched, event);
    }
};

// The application's one filter, owned by the application. Kept here, not
// found among its children: a class without its own meta-object would match
// any child there (the event dispatcher first).
InputTime* the_input_time = nullptr;

InputTime* input_time() { return the_input_time; }

}  // namespace

void follow_user_input() {
    if (the_input_time) return;
    the_input_time = new InputTime(QCoreApplication::instance());
    QObject::connect(the_input_time, &QObject::destroyed, [] { the_input_time = nullptr; });
    QCoreApplication::instance()->installEventFilter(the_input_time);
}

QString desktop_startup_id() {
    InputTime* time = input_time();
    if (!time || !time->last || QGuiApplication::platformName() != "xcb") return {};
    static int asked = 0;
    return QString("quenfor-zq-%1-%2-%3_TIME%4")
        .arg(::getpid())
        .arg(QSysInfo::machineHostName())
        .arg(++asked)
        .arg(time->last);
}

void show_as_asked(const QString& path, OpenDone done) {
    show_in_file_manager_for(desktop_startup_id(), path, std::move(done));
}

void open_as_asked(const QString& file, OpenDone done) {
    open_in_program_for(desktop_startup_id(), file, std::move(done));
}
