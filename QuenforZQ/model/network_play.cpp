#include "QuenforZQ/model/network_play.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QRandomGenerator>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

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

QString relay_problem(const QString& relay) {
    return QString(
               "The relay \"%1\" is not HOST:PORT: a host name or IPv4 address, a colon and "
               "a port from 1 to 65535, such as relay.example.org:35510.")
        .arg(relay);
}

int number_in(const QSettings& s, const char* key, int lowest, int highest, int otherwise) {
    bool ok = false;
    const int n = s.value(key).toString().trimmed().toInt(&ok);
    return ok && n >= lowest && n <= highest ? n : otherwise;
}

bool in_alphabet(QChar c) {
    return c.unicode() < 0x80 && c.unicode() != 0 &&
           std::strchr(game_code::kAlphabet, static_cast<char>(c.unicode())) != nullptr;
}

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

Probe probe_datagram(const char* word, const unsigned char* nonce) {
    Probe p{};
    std::memcpy(p.data() + 4, word, kProbeWord);
    std::memcpy(p.data() + 4 + kProbeWord, nonce, kNonce);
    return p;
}

}  // namespace

namespace game_code {

QString normalised(const QString& typed) {
    QString out;
    for (QChar c : typed)
        if (c != u'-' && c != u' ') out += c.toUpper();
    return out;
}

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

QString shown(const QString& typed) {
    if (problem(typed)) return typed;
    const QString code = normalised(typed);
    QString out;
    for (qsizetype i = 0; i < code.size(); i += kGroup)
        out += (out.isEmpty() ? "" : "-") + code.mid(i, kGroup);
    return out;
}

QString make() {
    constexpr quint32 kLetters = sizeof kAlphabet - 1;
    QString code;
    for (int i = 0; i < kLength; ++i)
        code += QChar(kAlphabet[QRandomGenerator::system()->bounded(kLetters)]);
    return shown(code);
}

}  // namespace game_code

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
    n.player = number_in(s, kPlayerKey, 1, n.players, 1);
    n.code = s.value(kCodeKey).toString().trimmed();
    return n;
}

void NetworkPlay::save(QSettings& s) const {
    s.setValue(kRelayKey, relay.trimmed());
    s.setValue(kPlayersKey, players);
    s.setValue(kPlayerKey, player);
    s.setValue(kCodeKey, game_code::shown(code.trimmed()));
    s.sync();
}

std::vector<std::string> NetworkPlay::host_environment() const {
    std::vector<std::string> out;
    if (!used()) return out;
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
    for (const auto& [name, value] : wanted)
        if (!std::getenv(name)) out.push_back(std::string(name) + "=" + value);
    return out;
}

QString NetworkPlay::summary() const {
    QString text = QString("player %1 of %2 via %3").arg(player).arg(players).arg(relay.trimmed());
    if (!game_code::normalised(code).isEmpty()) text += ", game code " + game_code::shown(code);
    return text;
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

namespace {

// The tunnel's lines, after this. A game's own output in the same log
// cannot pass for them but by copying them, which tells its player nothing
// worse than the game's own words would.
const char kTunnel[] = "[wsock32] tunnel: ";
const char kJoined[] = "joined game ";
const char kRefused[] = "the relay refused this game: ";
const char kNoOpenGame[] = "this relay has no open game";
const char kAskingAgain[] = "; asking again";
const char kRelayAt[] = "the relay at ";
const char kNotAnswered[] = " has not answered for ";
const char kAnswersAgain[] = " answers again";
const char kSharedNumber[] = "another player also plays as number ";
// Longer than any line of the tunnel's: what is longer is passed over, and
// the part of a line that waits for its end never holds more.
constexpr qsizetype kLongestLine = 1024;
// The host's own words within a sentence, cut short if need be.
constexpr qsizetype kLongestWords = 200;

template <size_t N>
bool starts(const QByteArray& text, const char (&word)[N]) {
    return text.startsWith(QByteArrayView(word, N - 1));
}

template <size_t N>
QByteArray after(const QByteArray& text, const char (&)[N]) {
    return text.mid(N - 1);
}

// Words from the log as a sentence may hold them: no control characters.
QString words(const QByteArray& bytes) {
    QString text = QString::fromUtf8(bytes.left(kLongestWords));
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control) c = u' ';
    return text.trimmed();
}

// The whole number at the start of text, or -1.
qlonglong number_at(const QByteArray& text) {
    qsizetype digits = 0;
    while (digits < text.size() && digits < 9 && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    return digits ? text.left(digits).toLongLong() : -1;
}

QString seconds(qlonglong n) { return QString("%1 %2").arg(n).arg(n == 1 ? "second" : "seconds"); }

// The player's sentences for each trouble, now and once the game has ended.
QString silence_advice(const QString& relay) {
    const QString port = relay.mid(relay.lastIndexOf(u':') + 1);
    return QString(
               "Check the relay's address and port in File, Network Play\u2026 (Check there asks "
               "it), and that the relay runs there, with UDP port %1 forwarded to it.")
        .arg(port);
}

const char kRoomAdvice[] =
    "Players who share one Internet address (a home, school or mobile network) count as one to "
    "the relay: ask whoever runs it for more room, or play through another relay.";
const char kCodeAdvice[] =
    "this relay takes only games with a code: set one in File, Network Play\u2026, the same code "
    "for every player of the game (New Code there makes one to pass on).";

QString nobody_else(qlonglong number) {
    return QString("Nobody else plays as number %1 in this network game any more.").arg(number);
}

}  // namespace

void RelayNews::read(const QByteArray& bytes) {
    const Clock::time_point now = clock_();
    qsizetype from = 0;
    for (qsizetype end; (end = bytes.indexOf('\n', from)) >= 0; from = end + 1) {
        if (!overlong_ && part_.size() + (end - from) <= kLongestLine)
            take_line(part_ + bytes.mid(from, end - from), now);
        part_.clear();
        overlong_ = false;
    }
    if (overlong_) return;
    if (part_.size() + (bytes.size() - from) > kLongestLine) {
        overlong_ = true;
        part_.clear();
        return;
    }
    part_ += bytes.mid(from);
}

void RelayNews::take_line(const QByteArray& whole, Clock::time_point now) {
    const qsizetype at = whole.indexOf(kTunnel);
    if (at < 0) return;
    ++lines_;
    const QByteArray line = whole.mid(at + qsizetype(sizeof kTunnel) - 1);
    const std::optional<Told> before = told_at(now);
    // A clash that is over stays over: a relay that answers again after a
    // silence does not bring it back.
    if (shared_number_ && !shared_lasts(now)) {
        mended_ = nobody_else(shared_number_->number);
        mended_at_ = shared_number_->told + kSharedNumberLasts;
        shared_number_.reset();
    }
    QString mended;
    if (starts(line, kJoined)) {
        // A number two players use is taken back by a join each time: it
        // stays told.
        silent_.reset();
        refused_.reset();
        mended = "The relay has let this network game in.";
    } else if (starts(line, kRefused)) {
        QByteArray why = after(line, kRefused);
        silent_.reset();
        if (starts(why, kNoOpenGame)) {
            refused_ = Refusal{true, {}};
        } else {
            const qsizetype asking = why.indexOf(kAskingAgain);
            if (asking >= 0) why.truncate(asking);
            refused_ = Refusal{false, words(why)};
        }
    } else if (starts(line, kRelayAt)) {
        const QByteArray rest = after(line, kRelayAt);
        const qsizetype silent = rest.indexOf(kNotAnswered);
        if (silent > 0) {
            const qlonglong n = number_at(rest.mid(silent + qsizetype(sizeof kNotAnswered) - 1));
            silent_ = Silence{words(rest.left(silent)), std::nullopt};
            if (n >= 0) silent_->since = now - std::chrono::seconds(n);
        } else if (rest.endsWith(kAnswersAgain)) {
            const QString relay =
                words(rest.left(rest.size() - qsizetype(sizeof kAnswersAgain) + 1));
            silent_.reset();
            mended = "The relay at " + relay + " answers again.";
        }
    } else if (starts(line, kSharedNumber)) {
        const qlonglong n = number_at(after(line, kSharedNumber));
        if (n < 0) return;
        silent_.reset();
        refused_.reset();
        shared_number_ = SharedNumber{n, now};
    }
    if (before && !told_at(now)) mended_ = mended, mended_at_ = now;
    if (told_at(now)) mended_.clear();
}

std::optional<RelayNews::Told> RelayNews::told_at(Clock::time_point now) const {
    if (silent_) {
        QString how_long = "a while";
        if (silent_->since)
            how_long = seconds(
                std::chrono::duration_cast<std::chrono::seconds>(now - *silent_->since).count());
        return Told{QString("The relay at %1 has not answered for %2; the game goes on asking it, "
                            "and the other players cannot be reached meanwhile. ")
                            .arg(silent_->relay, how_long) +
                        silence_advice(silent_->relay),
                    "silent " + silent_->relay};
    }
    if (refused_ && refused_->no_open_game)
        return Told{QString("The relay refused this network game: ") + kCodeAdvice, "no open game"};
    if (refused_) {
        const QString text = "The relay refused this network game: " + refused_->why +
                             ". The game asks it again every 10 seconds. " + kRoomAdvice;
        return Told{text, text};
    }
    if (shared_lasts(now)) {
        const QString text =
            QString(
                "Another player also plays as number %1 in this network game, and the "
                "relay passes the number back and forth between you: one of you should end "
                "the game, choose another number as This player in File, Network "
                "Play\u2026 and play again.")
                .arg(shared_number_->number);
        return Told{text, text};
    }
    return std::nullopt;
}

std::optional<RelayNews::Told> RelayNews::told() const { return told_at(clock_()); }

QString RelayNews::mended() const {
    const Clock::time_point now = clock_();
    if (told_at(now)) return {};
    // The clash went by itself, after anything else was mended.
    if (shared_number_ && !shared_lasts(now) &&
        shared_number_->told + kSharedNumberLasts >= mended_at_)
        return nobody_else(shared_number_->number);
    return mended_;
}

std::optional<QString> RelayNews::ended() const {
    const Clock::time_point now = clock_();
    if (silent_) {
        QString how_long;
        if (silent_->since)
            how_long =
                " for " +
                seconds(std::chrono::duration_cast<std::chrono::seconds>(now - *silent_->since)
                            .count());
        return QString(
                   "The last game could not reach the relay at %1: it had not answered%2 "
                   "when the game ended. ")
                   .arg(silent_->relay, how_long) +
               silence_advice(silent_->relay);
    }
    if (refused_ && refused_->no_open_game)
        return QString("The relay refused the last network game: ") + kCodeAdvice;
    if (refused_)
        return "The relay refused the last network game: " + refused_->why + ". " + kRoomAdvice;
    if (shared_lasts(now))
        return QString(
                   "Another player also played as number %1 in the last network game: if you "
                   "play together again, one of you should choose another number as This "
                   "player in File, Network Play\u2026 first.")
            .arg(shared_number_->number);
    return std::nullopt;
}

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
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(nonce), kNonce / 4);
    const Probe probe = probe_datagram("probe", nonce), alive = probe_datagram("alive", nonce);
    const auto start = std::chrono::steady_clock::now(), deadline = start + wait;
    // A send that fails is a probe lost on the way: the wait says so.
    (void)::sendto(socket.fd, probe.data(), probe.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to);
    for (auto now = start; now < deadline; now = std::chrono::steady_clock::now()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        pollfd p{socket.fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        unsigned char got[kProbeSize + 1];
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const ssize_t n = ::recvfrom(socket.fd, got, sizeof got, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &from_length);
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
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait).count();
    return {false, QString("No answer from %1 within %2 seconds: is the relay running there, "
                           "and is UDP port %3 forwarded to it?")
                       .arg(relay)
                       .arg(static_cast<qlonglong>(seconds))
                       .arg(port)};
}

QString launcher_settings_path() {
    return xdg_home("XDG_CONFIG_HOME", ".config") + "/Quenfor ZQ/launcher.conf";
}
