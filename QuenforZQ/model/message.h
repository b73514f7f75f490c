// The one banner message the window shows.
#pragma once

#include <QString>

struct Message {
    enum class Kind { info, error };
    Message() = default;
    Message(Kind kind, QString text, QString detail = {})
        : kind(kind), text(std::move(text)), detail(std::move(detail)) {}
    Kind kind = Kind::info;
    QString text;
    // A library's own words behind the text, for a details line under it;
    // empty for most.
    QString detail;
    bool operator==(const Message&) const = default;
};
