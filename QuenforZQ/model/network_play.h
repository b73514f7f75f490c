// Network play through a relay: the relay's address, how many play, which
// player this is and the game's code. Kept in launcher.conf as "relay",
// "players", "player" and "code"; off while the relay is empty. The game
// host hears of it through the tunnel's variables.
#pragma once

#include <QObject>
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
    // What a game started with these settings plays with: off when they
    // cannot be used, the relay and code in the form the host is given.
    NetworkPlay as_used() const;
    // The network play a game host's environment gives it, its tunnel's
    // variables looked up by name: off without HLE_TUNNEL; none when a
    // number there is not one.
    static std::optional<NetworkPlay> from_environment(
        const std::function<std::optional<std::string>(const char*)>& lookup);
    // The window's line about it: none when off.
    std::optional<QString> status_line() const;
    // The window's line about these settings, made while a game with other
    // ones runs: "..., from the next Play."
    QString next_play_line() const;
    // The same said under the relay's banner.
    QString next_play_note() const;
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

// Whether the relay at HOST:PORT is on this computer, as Check decides:
// its address, or the name's as it resolves, is a loopback one, any
// address or one of this computer's own. relay_here_at_once answers only
// where no name needs looking up (an address, localhost), none otherwise;
// relay_here looks the name up, which may block (false when it has none).
std::optional<bool> relay_here_at_once(const QString& relay);
bool relay_here(const QString& relay);
// relay_here on a thread of its own: done hears the answer on the main
// thread, unless context has gone by then.
void relay_here_aside(const QString& relay, QObject* context, std::function<void(bool)> done);

// The launcher's settings file, launcher.conf in the user's configuration
// folder.
QString launcher_settings_path();
