#include "QuenforZQ/model/network_play.h"

#include <cstdlib>

#include "QuenforZQ/model/paths.h"

namespace {

const char kRelayKey[] = "relay";
const char kPlayersKey[] = "players";
const char kPlayerKey[] = "player";
constexpr qsizetype kLongestHost = 255;

// The tunnel's own reading: the host before the last ':', a decimal port.
bool relay_readable(const QString& relay) {
    const qsizetype colon = relay.lastIndexOf(u':');
    if (colon <= 0 || colon > kLongestHost) return false;
    const QString host = relay.left(colon), port = relay.mid(colon + 1);
    for (QChar c : host)
        if (c.isSpace() || c.unicode() < 0x21 || c.unicode() > 0x7E) return false;
    if (port.isEmpty() || port.size() > 5) return false;
    for (QChar c : port)
        if (c < u'0' || c > u'9') return false;
    const int n = port.toInt();
    return n >= 1 && n <= 65535;
}

int number_in(const QSettings& s, const char* key, int lowest, int highest, int otherwise) {
    bool ok = false;
    const int n = s.value(key).toString().trimmed().toInt(&ok);
    return ok && n >= lowest && n <= highest ? n : otherwise;
}

}  // namespace

std::optional<QString> NetworkPlay::problem() const {
    if (!on()) return std::nullopt;
    if (!relay_readable(relay.trimmed()))
        return QString(
                   "The relay \"%1\" is not HOST:PORT: a host name or IPv4 address, a colon and "
                   "a port from 1 to 65535, such as relay.example.org:35510.")
            .arg(relay);
    if (players < kFewestPlayers || players > kMostPlayers)
        return QString("The number of players must be from %1 to %2.")
            .arg(kFewestPlayers)
            .arg(kMostPlayers);
    if (player < 1 || player > players)
        return QString("This player's number must be from 1 to %1, the number of players.")
            .arg(players);
    return std::nullopt;
}

NetworkPlay NetworkPlay::load(const QSettings& s) {
    NetworkPlay n;
    n.relay = s.value(kRelayKey).toString().trimmed();
    n.players = number_in(s, kPlayersKey, kFewestPlayers, kMostPlayers, kFewestPlayers);
    n.player = number_in(s, kPlayerKey, 1, n.players, 1);
    return n;
}

void NetworkPlay::save(QSettings& s) const {
    s.setValue(kRelayKey, relay.trimmed());
    s.setValue(kPlayersKey, players);
    s.setValue(kPlayerKey, player);
    s.sync();
}

std::vector<std::string> NetworkPlay::host_environment() const {
    std::vector<std::string> out;
    if (!used()) return out;
    std::string peers;
    for (int k = 1; k <= players; ++k)
        if (k != player) peers += (peers.empty() ? "" : ",") + std::to_string(k);
    const std::pair<const char*, std::string> wanted[] = {
        {"HLE_TUNNEL", relay.trimmed().toStdString()},
        {"HLE_TUNNEL_ID", std::to_string(player)},
        {"HLE_TUNNEL_PEERS", peers},
    };
    for (const auto& [name, value] : wanted)
        if (!std::getenv(name)) out.push_back(std::string(name) + "=" + value);
    return out;
}

std::optional<QString> NetworkPlay::status_line() const {
    if (!on()) return std::nullopt;
    if (std::optional<QString> why = problem())
        return "Network play is off: " + *why + " (File, Network Play\u2026)";
    return QString("Network play is on: player %1 of %2, through the relay %3.")
        .arg(player)
        .arg(players)
        .arg(relay.trimmed());
}

QString launcher_settings_path() {
    return xdg_home("XDG_CONFIG_HOME", ".config") + "/Quenfor ZQ/launcher.conf";
}
