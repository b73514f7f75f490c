// What the game host's tunnel says of the relay in its log, read as the log
// grows, and what the launcher tells the player of it, now and once the game
// has ended.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <optional>

// The kinds of trouble, the first outweighing the others while both last.
enum class RelayTrouble {
    network_down,   // this computer's sends find no route
    silent,         // the relay does not answer
    silent_here,    // the same, at an address of this computer: no relay may run there
    no_open_game,   // the relay takes only games with a code
    refused,        // the relay refused the game for its own reason
    earlier_port,   // the relay still holds our number for our earlier port
    shared_number,  // another player plays as our number
};
inline constexpr int kRelayTroubles = 7;

// What the player is told of one kind of trouble: while it lasts, once the
// game has ended while it lasted, and when it is over. %1, %2, ... are its
// particulars (RelayNews::Told::args).
struct RelayTexts {
    const char* now;
    const char* past;
    const char* over;
};
const RelayTexts& relay_texts(RelayTrouble trouble);

// Which of the host's lines start and end a trouble is tunnel/tunnel_lines.h,
// which the host writes them by. The host writes each episode's first line
// and its end outside its minute's budget of lines.
//
// A host that never says its number is its own again (one built before it
// could) repeats the clash line once a minute while the clash lasts, or at
// the next minute when the number's going back and forth has spent that
// minute's lines: a clash not told again for two minutes and the slack of
// one tick is over. That fallback is kSharedNumberLasts.
class RelayNews {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kHostRetells{60};
    static constexpr std::chrono::seconds kSharedNumberLasts =
        2 * kHostRetells + std::chrono::seconds(10);

    enum class Tense { now, past, over };
    // A kind's sentence with its particulars.
    static QString say(RelayTrouble trouble, Tense tense, const QStringList& args);

    struct Told {
        RelayTrouble trouble;
        QStringList args;
        QString text;
        // The same while the same trouble lasts (its seconds grow): a
        // banner the player has closed is not shown again for it.
        QString about;
        bool operator==(const Told&) const = default;
    };

    explicit RelayNews(std::function<Clock::time_point()> clock = &Clock::now)
        : clock_(std::move(clock)) {}

    // The log's next bytes, in order: each whole line is read, a line not
    // yet ended waits for the rest. age: how long ago they were written, at
    // the latest (a log read from its start once its game has run a while).
    void read(const QByteArray& bytes, Clock::duration age = Clock::duration::zero());
    // The relay the game plays through is at an address of this computer,
    // where no router plays a part (as Check decides; told once its name
    // has been looked up).
    void set_relay_here(bool here) { relay_here_ = here; }
    // None while all is well.
    std::optional<Told> told() const;
    // After told() has gone: what mended it, in the kind's "over" sentence;
    // none when nothing was wrong.
    std::optional<Told> over() const;
    QString mended() const;
    // What told() would tell, in the past, for a game that has ended now;
    // none when all was well.
    std::optional<Told> ended_told() const;
    std::optional<QString> ended() const;
    // The tunnel's lines taken so far: a terminal tells what a new one
    // says, not each second that a silence grows.
    quint64 lines() const { return lines_; }

private:
    struct Silence {
        QString relay;
        Clock::time_point since;
    };
    struct Down {
        QString relay, why;
    };
    struct SharedNumber {
        qlonglong number;
        Clock::time_point told;  // the host's last line about it
    };
    struct Over {
        RelayTrouble trouble;
        QStringList args;
    };

    void take_line(const QByteArray& line, Clock::time_point now);
    bool shared_lasts(Clock::time_point now) const {
        return shared_number_ && now - shared_number_->told < kSharedNumberLasts;
    }
    std::optional<Told> told_at(Clock::time_point now, Tense tense) const;

    std::function<Clock::time_point()> clock_;
    QByteArray part_;        // a line not yet ended
    bool overlong_ = false;  // it is longer than any line of the tunnel's
    quint64 lines_ = 0;
    std::optional<Down> down_;
    std::optional<Silence> silent_;
    struct Refusal {
        bool no_open_game = false;
        QString why;  // the relay's words otherwise
    };
    std::optional<Refusal> refused_;
    std::optional<qlonglong> earlier_port_;
    std::optional<SharedNumber> shared_number_;
    std::optional<Over> mended_;
    Clock::time_point mended_at_{};
    bool relay_here_ = false;
};
