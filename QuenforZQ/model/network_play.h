// Network play through a relay: the relay's address, how many play and which
// player this is. Kept in launcher.conf as "relay", "players" and "player";
// off while the relay is empty. The game host hears of it through the
// tunnel's three variables.
#pragma once

#include <QSettings>
#include <QString>
#include <optional>
#include <string>
#include <vector>

struct NetworkPlay {
    static constexpr int kFewestPlayers = 2;
    static constexpr int kMostPlayers = 16;

    QString relay;  // HOST:PORT; empty: no network play
    int players = kFewestPlayers;
    int player = 1;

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
    // number) and HLE_TUNNEL_PEERS (the other numbers) when used; a variable
    // that the launcher's own environment sets already is left to it.
    std::vector<std::string> host_environment() const;
    // The window's line about it: none when off.
    std::optional<QString> status_line() const;

    bool operator==(const NetworkPlay&) const = default;
};

// The launcher's settings file, launcher.conf in the user's configuration
// folder.
QString launcher_settings_path();
