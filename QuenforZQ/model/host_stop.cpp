/*
 * Follows one stop of the host from the request to its end: asked() arms a timer that may turn the
 * state from asked to forced, and ended() words the outcome and resets the state.
 */
#include "QuenforZQ/model/host_stop.h"

#include <QTimer>

namespace {

const char kGameWasStopped[] = "The game was stopped.";
const char kGameKilled[] =
    "The game was stopped: it had not ended 5 seconds after it was asked to, and was ended by "
    "force.";

}  // namespace

void HostStop::asked(QObject* owner, QString note, std::function<void()> force) {
    state_ = State::asked;
    note_ = std::move(note);
    const quint64 stop = ++stops_;
    QTimer::singleShot(kGraceMs, owner, [this, stop, force = std::move(force)] {
        // A timer left over from an earlier stop finds another number in stops_ and must not force
        // the current one.
        if (state_ != State::asked || stops_ != stop) return;
        state_ = State::forced;
        force();
    });
}

std::optional<QString> HostStop::ended() {
    QString text;
    switch (state_) {
        case State::none:
            return std::nullopt;
        case State::asked:
            text = kGameWasStopped;
            break;
        case State::forced:
            text = kGameKilled;
            break;
    }
    state_ = State::none;
    ++stops_;
    if (!note_.isEmpty()) text += " " + note_;
    note_.clear();
    return text;
}
