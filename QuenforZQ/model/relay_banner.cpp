#include "QuenforZQ/model/relay_banner.h"

#include <QFile>
#include <algorithm>
#include <utility>

RelayBanner::RelayBanner(QString log, std::function<Clock::time_point()> clock, bool found)
    : log_(std::move(log)), clock_(clock ? clock : &Clock::now), news_(clock_), found_(found) {}

bool RelayBanner::shows_news(const std::optional<Message>& shown) const {
    return shown && told_ && shown->text == shown_text_;
}

bool RelayBanner::shows_over(const std::optional<Message>& shown) const {
    return shown && over_ && shown->kind == Message::Kind::info && shown->text == *over_;
}

// A number the relay holds for this computer's earlier port mends itself:
// nothing to be done.
Message::Kind RelayBanner::kind() const {
    return told_->trouble == RelayTrouble::earlier_port ? Message::Kind::info
                                                        : Message::Kind::error;
}

QString RelayBanner::text(const QString& note) const {
    return note.isEmpty() ? told_->text : told_->text + "\n" + note;
}

RelayBanner::Clock::duration RelayBanner::age_at(qint64 offset) const {
    if (offset >= found_size_ || !found_changed_.isValid()) return Clock::duration::zero();
    // The log's time is the system's: a clock set back makes it none.
    const qint64 ms = found_changed_.msecsTo(QDateTime::currentDateTimeUtc());
    return std::chrono::milliseconds(std::max<qint64>(ms, 0));
}

std::optional<std::optional<Message>> RelayBanner::read(const std::optional<Message>& shown,
                                                        const QString& note) {
    QFile log(log_);
    // What is new, a part of a line included: the news keeps that part
    // until the rest comes. A log that grows faster is caught up with over
    // the next reads.
    constexpr qint64 kMost = 1 << 20;
    if (log.open(QIODevice::ReadOnly)) {
        if (found_ && !std::exchange(looked_, true)) {
            found_size_ = log.size();
            found_changed_ = log.fileTime(QFileDevice::FileModificationTime);
        }
        if (log.size() > log_read_ && log.seek(log_read_)) {
            // What was there when first seen is read apart from what came
            // after: each part has its own time.
            const qint64 most =
                log_read_ < found_size_ ? std::min(kMost, found_size_ - log_read_) : kMost;
            const Clock::duration age = age_at(log_read_);
            const QByteArray bytes = log.read(most);
            log_read_ += bytes.size();
            news_.read(bytes, age);
        }
    }
    const std::optional<RelayNews::Told> told = news_.told();
    if (told == told_) {
        if (shows_over(shown) && clock_() - over_since_ >= kOverShown) {
            over_.reset();
            return std::optional<Message>();
        }
        return std::nullopt;
    }
    // One the player has closed comes back only for another trouble, and
    // any other banner shown since stays.
    const bool was_shown = shows_news(shown);
    const bool same = told && told_ && told->about == told_->about;
    told_ = told;
    if (told && (was_shown || !same)) {
        over_.reset();
        shown_text_ = text(note);
        return std::optional<Message>(Message{kind(), shown_text_});
    }
    if (told || !was_shown) return std::nullopt;
    // Over: the banner says what mended it, as news.
    const std::optional<RelayNews::Told> over = news_.over();
    if (!over) return std::optional<Message>();
    over_ = over->text;
    over_since_ = clock_();
    return std::optional<Message>(Message{Message::Kind::info, *over_});
}

std::optional<Message> RelayBanner::renoted(const std::optional<Message>& shown,
                                            const QString& note) {
    if (!shows_news(shown)) return shown;
    shown_text_ = text(note);
    return Message{kind(), shown_text_};
}

std::optional<std::optional<Message>> RelayBanner::game_ended(const std::optional<Message>& shown) {
    ended_.reset();
    // Its sentence is of the game that ran: it goes with it.
    if (shows_over(shown)) {
        over_.reset();
        return std::optional<Message>();
    }
    if (!shows_news(shown)) return std::nullopt;
    ended_ = news_.ended();
    if (!ended_) return std::optional<Message>();
    return std::optional<Message>(Message{Message::Kind::error, *ended_});
}
