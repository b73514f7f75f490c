/*
 * Checks, stores and words the settings for play through a UDP relay, and asks a relay whether it
 * answers. Settings come from QSettings through load(), or from a host's environment through
 * from_environment(), and leave through save() or host_environment(). Game codes are compared and
 * passed on in a bare upper-case form and shown in dashed groups; the game_code functions turn one
 * into the other. check_relay() and relay_here() block while they resolve and wait, so
 * relay_here_aside() does its lookup on a thread of its own and hands the result back through the
 * event loop.
 */
#include "QuenforZQ/model/network_play.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QPointer>
#include <QRandomGenerator>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "QuenforZQ/model/paths.h"
#include "runtime/ipv4_names.h"

namespace {

const char kRelayKey[] = "relay";
const char kPlayersKey[] = "players";
const char kPlayerKey[] = "player";
const char kCodeKey[] = "code";
constexpr qsizetype kLongestHost = 255;
const char kExampleCode[] = "K7QM-4XPD-9TRW";

// The tunnel's own reading: the host before the last ':', a decimal port.
bool relay_readable(const QString& relay) {
    // In relay.example.org:35510 the colon is at 17, which leaves a host of 17 characters and the
    // port 35510. No colon gives -1 and an empty host gives 0; both are refused.
    const qsizetype colon = relay.lastIndexOf(u':');
    if (colon <= 0 || colon > kLongestHost) return false;
    const QString host = relay.left(colon), port = relay.mid(colon + 1);
    for (QChar c : host)
        if (c.isSpace() || c.unicode() < 0x21 || c.unicode() > 0x7E) return false;
    // At most five digits, so toInt() cannot overflow: 99999 is read and then fails the range,
    // while 00080 passes as 80.
    if (port.isEmpty() || port.size() > 5) return false;
    for (QChar c : port)
        if (c < u'0' || c > u'9') return false;
    const int n = port.toInt();
    return n >= 1 && n <= 65535;
}

QString relay_problem(const QString& relay) {
    return QString(
               "The relay \"%1\" is not HOST:PORT: a host name or IPv4 address, a colon and "
               "a port from 1 to 65535, such as relay.example.org:35510.")
        .arg(relay);
}

// A value that is missing, not a number or out of range becomes otherwise; it is not moved to the
// nearest limit.
int number_in(const QSettings& s, const char* key, int lowest, int highest, int otherwise) {
    bool ok = false;
    const int n = s.value(key).toString().trimmed().toInt(&ok);
    return ok && n >= lowest && n <= highest ? n : otherwise;
}

// strchr() also finds the terminating zero of the alphabet, so a zero character has to be ruled
// out first. The limit of 0x80 keeps the cast to char from turning another character into a letter
// of the alphabet.
bool in_alphabet(QChar c) {
    return c.unicode() < 0x80 && c.unicode() != 0 &&
           std::strchr(game_code::kAlphabet, static_cast<char>(c.unicode())) != nullptr;
}

// Closes the socket on every way out of check_relay().
struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// The probe and its answer: four zero bytes (no player's number), a word,
// the nonce.
constexpr size_t kProbeWord = 5, kNonce = 8, kProbeSize = 4 + kProbeWord + kNonce;
using Probe = std::array<unsigned char, kProbeSize>;

// word must have at least kProbeWord bytes; its terminating zero is not sent. The whole is 4 + 5 +
// 8 = 17 bytes, the first four left zero by the initialiser.
Probe probe_datagram(const char* word, const unsigned char* nonce) {
    Probe p{};
    std::memcpy(p.data() + 4, word, kProbeWord);
    std::memcpy(p.data() + 4 + kProbeWord, nonce, kNonce);
    return p;
}

// 127.0.0.0/8, any address, or one of this computer's own: a relay there
// is no router's matter.
bool on_this_computer(in_addr_t address) {
    const quint32 host = ntohl(address);
    if ((host >> 24) == 127 || host == INADDR_ANY) return true;
    ifaddrs* list = nullptr;
    // When the interfaces cannot be listed, the address counts as another computer's.
    if (::getifaddrs(&list) != 0) return false;
    bool own = false;
    for (const ifaddrs* at = list; at && !own; at = at->ifa_next)
        own = at->ifa_addr && at->ifa_addr->sa_family == AF_INET &&
              reinterpret_cast<const sockaddr_in*>(at->ifa_addr)->sin_addr.s_addr == address;
    ::freeifaddrs(list);
    return own;
}

}  // namespace

namespace game_code {

// "k7qm-4xpd 9trw" becomes "K7QM4XPD9TRW". Other characters are kept, so that problem() can name
// them.
QString normalised(const QString& typed) {
    QString out;
    for (QChar c : typed)
        if (c != u'-' && c != u' ') out += c.toUpper();
    return out;
}

// An empty code is no problem, since a game may go without one. Characters are checked before the
// length, so a wrong letter is named even when the length is wrong too.
std::optional<QString> problem(const QString& typed) {
    const QString code = normalised(typed);
    if (code.isEmpty()) return std::nullopt;
    for (QChar c : code)
        if (!in_alphabet(c))
            return QString(
                       "The game code \"%1\" holds \"%2\": codes are made of letters and digits "
                       "without 0, O, 1, I and L.")
                .arg(typed.trimmed(), QString(c));
    if (code.size() != kLength)
        return QString(
                   "The game code \"%1\" has %2 letters and digits: a code has %3, in three "
                   "groups of four such as %4.")
            .arg(typed.trimmed())
            .arg(code.size())
            .arg(kLength)
            .arg(kExampleCode);
    return std::nullopt;
}

// A code with a problem comes back just as typed, so the user's text is not lost; an empty or
// blank one comes back empty. A good one is grouped afresh wherever its dashes were.
QString shown(const QString& typed) {
    if (problem(typed)) return typed;
    const QString code = normalised(typed);
    QString out;
    for (qsizetype i = 0; i < code.size(); i += kGroup)
        out += (out.isEmpty() ? "" : "-") + code.mid(i, kGroup);
    return out;
}

QString make() {
    // Less one for the terminating zero, which must not be drawn; bounded() excludes its upper
    // limit, so each letter can be.
    constexpr quint32 kLetters = sizeof kAlphabet - 1;
    QString code;
    for (int i = 0; i < kLength; ++i)
        code += QChar(kAlphabet[QRandomGenerator::system()->bounded(kLetters)]);
    return shown(code);
}

}  // namespace game_code

// Gives the first problem found. The number of players is checked before this player's number,
// whose upper limit it is, and the code comes last.
std::optional<QString> NetworkPlay::problem() const {
    if (!on()) return std::nullopt;
    if (!relay_readable(relay.trimmed())) return relay_problem(relay);
    if (players < kFewestPlayers || players > kMostPlayers)
        return QString("The number of players must be from %1 to %2.")
            .arg(kFewestPlayers)
            .arg(kMostPlayers);
    if (player < 1 || player > players)
        return QString("This player's number must be from 1 to %1, the number of players.")
            .arg(players);
    return game_code::problem(code);
}

NetworkPlay NetworkPlay::load(const QSettings& s) {
    NetworkPlay n;
    n.relay = s.value(kRelayKey).toString().trimmed();
    n.players = number_in(s, kPlayersKey, kFewestPlayers, kMostPlayers, kFewestPlayers);
    // Read after players, which limits it: a stored player 4 with players 3 becomes 1.
    n.player = number_in(s, kPlayerKey, 1, n.players, 1);
    n.code = s.value(kCodeKey).toString().trimmed();
    return n;
}

void NetworkPlay::save(QSettings& s) const {
    s.setValue(kRelayKey, relay.trimmed());
    s.setValue(kPlayersKey, players);
    s.setValue(kPlayerKey, player);
    // A code that has a problem is stored as typed, so it is still there to be corrected after the
    // next load.
    s.setValue(kCodeKey, game_code::shown(code.trimmed()));
    s.sync();
}

std::vector<std::string> NetworkPlay::host_environment() const {
    std::vector<std::string> out;
    if (!used()) return out;
    // For player 2 of 4 the peers are "1,3,4": everyone but this player. from_environment() counts
    // them to get the number of players back.
    std::string peers;
    for (int k = 1; k <= players; ++k)
        if (k != player) peers += (peers.empty() ? "" : ",") + std::to_string(k);
    std::vector<std::pair<const char*, std::string>> wanted = {
        {"HLE_TUNNEL", relay.trimmed().toStdString()},
        {"HLE_TUNNEL_ID", std::to_string(player)},
        {"HLE_TUNNEL_PEERS", peers},
    };
    const QString game = game_code::normalised(code);
    if (!game.isEmpty()) wanted.push_back({"HLE_TUNNEL_CODE", game.toStdString()});
    // A variable already set in the launcher's own environment wins, even when it is set to
    // nothing: it is left out of the list.
    for (const auto& [name, value] : wanted)
        if (!std::getenv(name)) out.push_back(std::string(name) + "=" + value);
    return out;
}

// Gives relay and code the same trimmed and grouped forms that from_environment() gives them;
// settings that are not used become the defaults.
NetworkPlay NetworkPlay::as_used() const {
    if (!used()) return {};
    NetworkPlay n = *this;
    n.relay = relay.trimmed();
    n.code = game_code::shown(code.trimmed());
    return n;
}

std::optional<NetworkPlay> NetworkPlay::from_environment(
    const std::function<std::optional<std::string>(const char*)>& lookup) {
    NetworkPlay n;
    const std::optional<std::string> relay = lookup("HLE_TUNNEL");
    // No relay means network play is off and gives the defaults, which differs from none: none is
    // for a relay whose player number is missing or unreadable.
    if (!relay || relay->empty()) return n;
    n.relay = QString::fromStdString(*relay).trimmed();
    bool ok = true;
    n.player = QString::fromStdString(lookup("HLE_TUNNEL_ID").value_or("")).toInt(&ok);
    if (!ok) return std::nullopt;
    const QString peers = QString::fromStdString(lookup("HLE_TUNNEL_PEERS").value_or(""));
    // Peers "1,3,4" give 4 players. Empty parts are skipped, so an empty list gives 1 and not 2.
    n.players = 1 + int(peers.split(u',', Qt::SkipEmptyParts).size());
    n.code = game_code::shown(QString::fromStdString(lookup("HLE_TUNNEL_CODE").value_or("")));
    return n;
}

QString NetworkPlay::summary() const {
    QString text = QString("player %1 of %2 via %3").arg(player).arg(players).arg(relay.trimmed());
    if (!game_code::normalised(code).isEmpty()) text += ", game code " + game_code::shown(code);
    return text;
}

QString NetworkPlay::next_play_line() const {
    const std::optional<QString> line = status_line();
    if (!line) return "Network play is off from the next Play.";
    // Takes the reason out of status_line() by cutting after the first ": ", which ends its fixed
    // opening; a later colon inside the reason stays. The wording there and here must change
    // together.
    if (problem())
        return "Network play is off from the next Play: " + line->mid(line->indexOf(": ") + 2);
    // Drops the closing full stop, so that the sentence can go on.
    return line->left(line->size() - 1) + ", from the next Play.";
}

QString NetworkPlay::next_play_note() const {
    const QString line = next_play_line();
    // Each line from next_play_line() begins with "Network", whose capital is replaced by the
    // small n before it. A new wording there must keep that first letter.
    return QString::fromUtf8("Changed in File, Network Play…: n") + line.mid(1);
}

std::optional<QString> NetworkPlay::status_line() const {
    if (!on()) return std::nullopt;
    if (std::optional<QString> why = problem())
        return "Network play is off: " + *why + " (File, Network Play\u2026)";
    QString text = QString("Network play is on: player %1 of %2, through the relay %3")
                       .arg(player)
                       .arg(players)
                       .arg(relay.trimmed());
    if (!game_code::normalised(code).isEmpty()) text += ", game code " + game_code::shown(code);
    return text + ".";
}

// Answers only where no name has to be resolved: a numeric address or a loopback name. None means
// that relay_here() has to find out, which can take a while.
std::optional<bool> relay_here_at_once(const QString& relay) {
    const std::string host = relay.trimmed().left(relay.trimmed().lastIndexOf(u':')).toStdString();
    in_addr numeric{};
    if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) return on_this_computer(numeric.s_addr);
    if (is_loopback_name(host.c_str())) return true;
    return std::nullopt;
}

bool relay_here(const QString& relay) {
    // Without a colon lastIndexOf() gives -1, and left(-1) is the whole text, which is then taken
    // as the host.
    const std::string host = relay.trimmed().left(relay.trimmed().lastIndexOf(u':')).toStdString();
    u32 address = 0;
    // A name that does not resolve counts as not here, the same answer as for another computer.
    return resolve_ipv4(host, &address) && on_this_computer(address);
}

void relay_here_aside(const QString& relay, QObject* context, std::function<void(bool)> done) {
    // context may be destroyed while the thread resolves the name. The pointer is tested only in
    // the queued call, on the application's thread, and done is dropped when it has become null.
    QPointer<QObject> alive(context);
    std::thread([relay, alive, done = std::move(done)]() mutable {
        const bool here = relay_here(relay);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [alive, here, done = std::move(done)] {
                if (alive) done(here);
            },
            Qt::QueuedConnection);
    }).detach();
}

// Blocks for the name lookup and then for up to wait, so it does not belong on the thread that
// draws the window. Failures come back as a sentence for the user.
RelayAnswer check_relay(const QString& typed, std::chrono::milliseconds wait) {
    const QString relay = typed.trimmed();
    if (!relay_readable(relay)) return {false, relay_problem(relay)};
    const qsizetype colon = relay.lastIndexOf(u':');
    const QString host = relay.left(colon), port = relay.mid(colon + 1);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<quint16>(port.toInt()));
    if (!resolve_ipv4(host.toStdString(), &to.sin_addr.s_addr))
        return {false, QString("The relay's name \"%1\" does not resolve to an IPv4 address: is it "
                               "spelt right?")
                           .arg(host)};
    const Descriptor socket{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (socket.fd < 0)
        return {false, QString("The relay at %1 cannot be asked: %2.")
                           .arg(relay, QString::fromLocal8Bit(std::strerror(errno)))};
    unsigned char nonce[kNonce];
    // fillRange() counts 32-bit words, so 8 bytes are 2 of them. A fresh nonce for each check
    // keeps a late answer to an earlier probe from being taken for this one.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(nonce), kNonce / 4);
    const Probe probe = probe_datagram("probe", nonce), alive = probe_datagram("alive", nonce);
    const bool here = on_this_computer(to.sin_addr.s_addr);
    const auto start = std::chrono::steady_clock::now(), deadline = start + wait;
    // Connected, the socket hears the port unreachable that a computer
    // answers for a port nothing has open.
    (void)::connect(socket.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    // A send that fails is a probe lost on the way: the wait says so.
    (void)::send(socket.fd, probe.data(), probe.size(), MSG_NOSIGNAL);
    for (auto now = start; now < deadline; now = std::chrono::steady_clock::now()) {
        // Rounded up, so that 0.4 ms left waits 1 ms; rounded down it would be a wait of 0 and the
        // loop would spin until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd p{socket.fd, POLLIN, 0};
        // A timeout and an interrupted wait both go back to the loop's condition, which alone
        // decides when time is up.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        // One byte more than an answer has, so that a longer datagram shows as 18 bytes and is
        // refused instead of being cut to a matching 17.
        unsigned char got[kProbeSize + 1];
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = ::recvfrom(socket.fd, got, sizeof got, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
        if (n < 0 && errno == ECONNREFUSED)
            return {false, here ? QString("Nothing answers at %1 on this computer: no relay runs "
                                          "there. Start the relay, or check the port it was "
                                          "given.")
                                      .arg(relay)
                                : QString("Nothing answers at %1: that computer has nothing on "
                                          "UDP port %2. Is the relay running there, and is the "
                                          "port forwarded to it?")
                                      .arg(relay, port)};
        // Anything but the exact answer from the address and port that were asked is passed over,
        // and the wait goes on with the time left.
        if (n != static_cast<ssize_t>(kProbeSize) || from_length < sizeof from ||
            from.sin_addr.s_addr != to.sin_addr.s_addr || from.sin_port != to.sin_port ||
            std::memcmp(got, alive.data(), kProbeSize) != 0)
            continue;
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        return {true, QString("The relay at %1 answered in %2 ms.")
                          .arg(relay)
                          .arg(static_cast<qlonglong>(took.count()))};
    }
    // Whole seconds, rounded down: a wait of 2500 ms is told as 2.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    if (here)
        return {false, QString("No answer from %1 within %2 seconds: whatever has that port on "
                               "this computer is no relay, or is busy.")
                           .arg(relay)
                           .arg(static_cast<qlonglong>(seconds))};
    return {false, QString("No answer from %1 within %2 seconds: is the relay running there, "
                           "and is UDP port %3 forwarded to it?")
                       .arg(relay)
                       .arg(static_cast<qlonglong>(seconds))
                       .arg(port)};
}

QString launcher_settings_path() {
    return xdg_home("XDG_CONFIG_HOME", ".config") + "/Quenfor ZQ/launcher.conf";
}
