// While a network game runs, its log is read as it grows for what the
// tunnel says of the relay, and the banner tells the player of it: the
// news's own banner is updated or taken back, never another one. When a
// trouble is over, its banner says so for a while, as news.
#pragma once

#include <QDateTime>
#include <QString>
#include <chrono>
#include <optional>

#include "QuenforZQ/model/message.h"
#include "QuenforZQ/model/relay_news.h"

class RelayBanner {
public:
    using Clock = RelayNews::Clock;
    // How long the sentence that a trouble is over stays, unless other
    // news takes its place first.
    static constexpr std::chrono::seconds kOverShown{10};

    // found: the game ran before this launcher watched it; what its log
    // holds by then is dated by the log's last change.
    RelayBanner(QString log, std::function<Clock::time_point()> clock, bool found = false);

    // What the banner is to be after reading what the log has added (also
    // by the time alone: a silence's seconds, a clash that is over, the end
    // of a trouble said long enough), given the one shown now; none when it
    // stays as it is. note follows the news's sentence: what File, Network
    // Play... changed for the next game.
    std::optional<std::optional<Message>> read(const std::optional<Message>& shown,
                                               const QString& note);
    // The news's banner with a new note, when shown is the news's.
    std::optional<Message> renoted(const std::optional<Message>& shown, const QString& note);
    // The game has ended: what the banner is to be, when shown is the
    // news's: what it met, in the past (kept as ended()), or none when all
    // was well by then; nothing when shown is another banner.
    std::optional<std::optional<Message>> game_ended(const std::optional<Message>& shown);
    // See RelayNews::set_relay_here; the next read() tells it.
    void set_relay_here(bool here) { news_.set_relay_here(here); }

    const RelayNews& news() const { return news_; }
    // What the ended game met of its relay, told as it ended; none otherwise.
    const std::optional<QString>& ended() const { return ended_; }

private:
    bool shows_news(const std::optional<Message>& shown) const;
    bool shows_over(const std::optional<Message>& shown) const;
    QString text(const QString& note) const;
    Message::Kind kind() const;
    // How long ago the bytes at the log's offset were written, at the
    // latest.
    Clock::duration age_at(qint64 offset) const;

    QString log_;
    std::function<Clock::time_point()> clock_;
    qint64 log_read_ = 0;
    RelayNews news_;
    std::optional<RelayNews::Told> told_;
    QString shown_text_;  // the news's banner as last set
    std::optional<QString> ended_;
    // The end of a trouble, said since then.
    std::optional<QString> over_;
    Clock::time_point over_since_{};
    // A found game's log as it was first seen: its size, and when it was
    // last changed by then.
    bool found_ = false;
    bool looked_ = false;
    qint64 found_size_ = 0;
    QDateTime found_changed_;
};
