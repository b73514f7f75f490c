// Network play through a relay: the relay's address, how many play, which
// player this is and the game's code. Kept in launcher.conf as "relay",
// "players", "player" and "code"; off while the relay is empty. The game
// host hears of it through the tunnel's variables.
#pragma once

#include <QSettings>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

struct NetworkPlay {
    static constexpr int kFewestPlayers = 2;
    static constexpr int kMostPlayers = 16;

    QString relay;  // HOST:PORT; empty: no network play
    int players = kFewestPlayers;
    int player = 1;
    QString code;  // as typed; empty: the relay's open game

    bool on() const { return !relay.trimmed().isEmpty(); }
    // Why these settings cannot be used, or none (also none when off).
    std::optional<QString> problem() const;
    // On and without a problem: the host is told.
    bool used() const { return on() && !problem(); }

    // What the settings file holds; numbers it does not hold, or holds out of
    // their range, are the defaults.
    static NetworkPlay load(const QSettings& settings);
    void save(QSettings& settings) const;

    // "NAME=value" for each of HLE_TUNNEL, HLE_TUNNEL_ID (this player's
    // number), HLE_TUNNEL_PEERS (the other numbers) and, with a code,
    // HLE_TUNNEL_CODE when used; a variable that the launcher's own
    // environment sets already is left to it.
    std::vector<std::string> host_environment() const;
    // The window's line about it: none when off.
    std::optional<QString> status_line() const;
    // "player K of N via HOST:PORT[, game code XXXX-XXXX-XXXX]": the state
    // line's value when used.
    QString summary() const;

    bool operator==(const NetworkPlay&) const = default;
};

// Game codes: three groups of four characters of kCodeAlphabet, which has no
// characters that look alike (no 0, O, 1, I or L), easy to pass on by chat.
namespace game_code {
inline constexpr char kAlphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr int kLength = 12;
inline constexpr int kGroup = 4;

// Letters upper-cased, '-' and spaces dropped: the form the host is given.
QString normalised(const QString& typed);
// Why typed is no code, or none (also none for an empty one).
std::optional<QString> problem(const QString& typed);
// XXXX-XXXX-XXXX for a good code, else typed as it is.
QString shown(const QString& typed);
// A new code from the system's random source, shown.
QString make();
}  // namespace game_code

// What the game host's tunnel last said of the relay in its log, read as
// the log grows, and what the launcher tells the player of it. The host's
// lines: "joined game ...", "the relay refused this game: ...", "the relay
// at HOST:PORT has not answered for N s; asking again", "... answers
// again" and "another player also plays as number N in this game: ...".
// What is told holds at the clock's time: a silence's seconds count on from
// the host's line, and a number two players use is told only while the host
// still tells it.
class RelayNews {
public:
    using Clock = std::chrono::steady_clock;
    // While another player plays as our number the host tells it once a
    // minute, or at the next minute when the number's going back and forth
    // has spent that minute's lines: once it has not told it for this long,
    // the clash is over.
    static constexpr std::chrono::seconds kSharedNumberLasts{130};

    // What to show the player while something is wrong.
    struct Told {
        QString text;
        // The same while the same trouble lasts (its seconds grow): a
        // banner the player has closed is not shown again for it.
        QString about;
        bool operator==(const Told&) const = default;
    };

    explicit RelayNews(std::function<Clock::time_point()> clock = &Clock::now)
        : clock_(std::move(clock)) {}

    // The log's next bytes, in order: each whole line is read, a line not
    // yet ended waits for the rest.
    void read(const QByteArray& bytes);
    // None while all is well. A relay that does not answer comes first,
    // then a refusal, then a number that two players use.
    std::optional<Told> told() const;
    // After told() has gone: what mended it ("The relay ... answers
    // again.", "The relay has let this network game in.", "Nobody else
    // plays as number N ..."), else empty.
    QString mended() const;
    // What told() would tell, in the past, for a game that has ended now;
    // none when all was well.
    std::optional<QString> ended() const;
    // The tunnel's lines taken so far: a terminal tells what a new one
    // says, not each second that a silence grows.
    quint64 lines() const { return lines_; }

private:
    struct Silence {
        QString relay;
        std::optional<Clock::time_point> since;  // none: the line gave no seconds
    };
    struct Refusal {
        bool no_open_game = false;
        QString why;  // the relay's words otherwise
    };
    struct SharedNumber {
        qlonglong number;
        Clock::time_point told;  // the host's last line about it
    };

    void take_line(const QByteArray& line, Clock::time_point now);
    bool shared_lasts(Clock::time_point now) const {
        return shared_number_ && now - shared_number_->told < kSharedNumberLasts;
    }
    std::optional<Told> told_at(Clock::time_point now) const;

    std::function<Clock::time_point()> clock_;
    QByteArray part_;        // a line not yet ended
    bool overlong_ = false;  // it is longer than any line of the tunnel's
    quint64 lines_ = 0;
    std::optional<Silence> silent_;
    std::optional<Refusal> refused_;
    std::optional<SharedNumber> shared_number_;
    QString mended_;
    Clock::time_point mended_at_{};
};

// What asking a relay found: whether it answered, and the sentence to show.
struct RelayAnswer {
    bool answered = false;
    QString text;
};

inline constexpr std::chrono::milliseconds kRelayCheckWait{3000};

// Sends the relay at HOST:PORT its probe (four zero bytes, "probe", 8 random
// bytes) over IPv4 and waits up to wait for its answer (four zero bytes,
// "alive", the same 8 bytes) from that address; anything else that arrives
// is ignored. Blocks: the name is looked up first.
RelayAnswer check_relay(const QString& relay, std::chrono::milliseconds wait = kRelayCheckWait);

// The launcher's settings file, launcher.conf in the user's configuration
// folder.
QString launcher_settings_path();
