// Stop: the host is asked to end (the terminate signal) and, when it has
// not ended 5 seconds later, ended by force; once it has ended, the banner
// says which.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class HostStop {
public:
    enum class State { none, asked, forced };
    static constexpr int kGraceMs = 5000;

    State state() const { return state_; }
    // The terminate signal has gone out: force runs if the host has not
    // ended in time. note is told with the end.
    void asked(QObject* owner, QString note, std::function<void()> force);
    // The host has ended: what the banner says of it when a stop was under
    // way; none otherwise.
    std::optional<QString> ended();

private:
    State state_ = State::none;
    quint64 stops_ = 0;  // numbers each stop, for its force timer
    QString note_;
};
