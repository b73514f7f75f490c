#include "QuenforZQ/model/relay_news.h"

namespace {

#define QZ_ELLIPSIS "\u2026"
#define QZ_ROOM_ADVICE                                                                        \
    "Players who share one Internet address (a home, school or mobile network) count as one " \
    "to the relay: ask whoever runs it for more room, or play through another relay."
#define QZ_CODE_ADVICE                                                                   \
    "this relay takes only games with a code: set one in File, Network Play" QZ_ELLIPSIS \
    ", the same code for every player of the game (New Code there makes one to pass on)"
#define QZ_RELAY_ADVICE(NEXT)                                              \
    "Check the relay's address and port in File, Network Play" QZ_ELLIPSIS \
    " (Check there asks it" NEXT                                           \
    "), and that the relay runs there, with UDP port %3 forwarded "        \
    "to it."

// Indexed by RelayTrouble. While a game runs, what File, Network Play...
// changes counts from the next Play: the advice that sends the player there
// says so.
const RelayTexts kTexts[kRelayTroubles] = {
    // network_down: %1 the relay, %2 the system's words
    {"This computer's network connection seems to be down (%2): the game cannot reach the "
     "relay at %1 and goes on asking it. Check this computer's network connection (its cable "
     "or its wireless network).",
     "This computer's network connection seemed to be down (%2) when the last game ended: it "
     "could not reach the relay at %1. Check this computer's network connection before you "
     "play again.",
     "The relay at %1 answers again."},
    // silent: %1 the relay, %2 how long (past: " for N seconds" or none), %3 its port
    {"The relay at %1 has not answered for %2; the game goes on asking it, and the other "
     "players cannot be reached meanwhile. " QZ_RELAY_ADVICE("; a change there counts from the "
                                                             "next Play"),
     "The last game could not reach the relay at %1: it had not answered%2 when the game "
     "ended. " QZ_RELAY_ADVICE(""),
     "The relay at %1 answers again."},
    // no_open_game
    {"The relay refused this network game: " QZ_CODE_ADVICE
     "; it counts from the next Play, so end the game and play again.",
     "The relay refused the last network game: " QZ_CODE_ADVICE ".",
     "The relay has let this network game in."},
    // refused: %1 the relay's words
    {"The relay refused this network game: %1. The game asks it again every 10 "
     "seconds. " QZ_ROOM_ADVICE,
     "The relay refused the last network game: %1. " QZ_ROOM_ADVICE,
     "The relay has let this network game in."},
    // earlier_port: %1 the number
    {"The relay still holds number %1 for this computer's earlier connection to it (the game "
     "before this one, or a new port this computer's router gave it): it lets the number go "
     "within seconds, and the game asks again meanwhile. Nothing needs changing.",
     "The relay still held number %1 for this computer's earlier connection to it when the "
     "last game ended: it lets the number go within seconds, so a game played now finds it "
     "free. Nothing needs changing.",
     "The relay has given number %1 back to this computer."},
    // shared_number: %1 the number
    {"Another player also plays as number %1 in this network game, and the relay passes the "
     "number back and forth between you: one of you should end the game, choose another "
     "number as This player in File, Network Play" QZ_ELLIPSIS " and play again.",
     "Another player also played as number %1 in the last network game: if you play "
     "together again, one of you should choose another number as This player in File, "
     "Network Play" QZ_ELLIPSIS " first.",
     "Nobody else plays as number %1 in this network game any more."},
};

#undef QZ_RELAY_ADVICE
#undef QZ_CODE_ADVICE
#undef QZ_ROOM_ADVICE
#undef QZ_ELLIPSIS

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
const char kNetworkDown[] = "this computer's network connection seems to be down (";
const char kDownAsking[] = "); asking the relay at ";
const char kDownAgain[] = " again";
const char kEarlierPort[] = "the relay still holds number ";
const char kEarlierPortEnd[] = " for this computer's earlier port";
const char kNumber[] = "number ";
const char kOwnAgain[] = " is this computer's own again";
// Longer than any line of the tunnel's: what is longer is passed over, and
// the part of a line that waits for its end never holds more.
constexpr qsizetype kLongestLine = 1024;
// The host's own words within a sentence, cut short if need be.
constexpr qsizetype kLongestWords = 200;

template <size_t N>
constexpr qsizetype length(const char (&)[N]) {
    return N - 1;
}

template <size_t N>
bool starts(const QByteArray& text, const char (&word)[N]) {
    return text.startsWith(QByteArrayView(word, length(word)));
}

template <size_t N>
QByteArray after(const QByteArray& text, const char (&word)[N]) {
    return text.mid(length(word));
}

// Words from the log as a sentence may hold them: no control characters.
QString words(const QByteArray& bytes) {
    QString text = QString::fromUtf8(bytes.left(kLongestWords));
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control) c = u' ';
    return text.trimmed();
}

// The whole number at the start of text, or -1; with its digits' count.
qlonglong number_at(const QByteArray& text, qsizetype* count = nullptr) {
    qsizetype digits = 0;
    while (digits < text.size() && digits < 9 && text[digits] >= '0' && text[digits] <= '9')
        ++digits;
    if (count) *count = digits;
    return digits ? text.left(digits).toLongLong() : -1;
}

QString seconds(qlonglong n) { return QString("%1 %2").arg(n).arg(n == 1 ? "second" : "seconds"); }

QString port_of(const QString& relay) { return relay.mid(relay.lastIndexOf(u':') + 1); }

}  // namespace

const RelayTexts& relay_texts(RelayTrouble trouble) { return kTexts[static_cast<int>(trouble)]; }

QString RelayNews::say(RelayTrouble trouble, Tense tense, const QStringList& args) {
    const RelayTexts& texts = relay_texts(trouble);
    QString text = QString::fromUtf8(tense == Tense::now    ? texts.now
                                     : tense == Tense::past ? texts.past
                                                            : texts.over);
    // One pass: the host's own words may hold a %.
    switch (args.size()) {
        case 0:
            return text;
        case 1:
            return text.arg(args[0]);
        case 2:
            return text.arg(args[0], args[1]);
        default:
            return text.arg(args[0], args[1], args[2]);
    }
}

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
    const QByteArray line = whole.mid(at + length(kTunnel));
    const bool before = told_at(now, Tense::now).has_value();
    // A clash that is over stays over: a relay that answers again after a
    // silence does not bring it back.
    if (shared_number_ && !shared_lasts(now)) {
        mended_ = Over{RelayTrouble::shared_number, {QString::number(shared_number_->number)}};
        mended_at_ = shared_number_->told + kSharedNumberLasts;
        shared_number_.reset();
    }
    std::optional<Over> mended;
    if (starts(line, kJoined)) {
        // A number two players use, or one the relay still holds for our
        // earlier port, is taken back by a join each time: it stays told.
        down_.reset();
        silent_.reset();
        refused_.reset();
        mended = Over{RelayTrouble::refused, {}};
    } else if (starts(line, kRefused)) {
        QByteArray why = after(line, kRefused);
        down_.reset();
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
            const qlonglong n = number_at(rest.mid(silent + length(kNotAnswered)));
            silent_ = Silence{words(rest.left(silent)), std::nullopt};
            if (n >= 0) silent_->since = now - std::chrono::seconds(n);
        } else if (rest.endsWith(kAnswersAgain)) {
            const QString relay = words(rest.left(rest.size() - length(kAnswersAgain)));
            down_.reset();
            silent_.reset();
            mended = Over{RelayTrouble::silent, {relay}};
        }
    } else if (starts(line, kNetworkDown)) {
        const QByteArray rest = after(line, kNetworkDown);
        const qsizetype asking = rest.lastIndexOf(kDownAsking);
        if (asking < 0 || !rest.endsWith(kDownAgain)) return;
        const qsizetype from = asking + length(kDownAsking);
        down_ = Down{words(rest.mid(from, rest.size() - length(kDownAgain) - from)),
                     words(rest.left(asking))};
    } else if (starts(line, kEarlierPort)) {
        qsizetype digits = 0;
        const QByteArray rest = after(line, kEarlierPort);
        const qlonglong n = number_at(rest, &digits);
        if (n < 0 || !rest.mid(digits).startsWith(kEarlierPortEnd)) return;
        down_.reset();
        silent_.reset();
        refused_.reset();
        earlier_port_ = n;
    } else if (starts(line, kNumber) && line.endsWith(kOwnAgain)) {
        qsizetype digits = 0;
        const QByteArray rest = after(line, kNumber);
        const qlonglong n = number_at(rest, &digits);
        if (n < 0 || digits != rest.size() - length(kOwnAgain)) return;
        if (shared_number_) {
            mended = Over{RelayTrouble::shared_number, {QString::number(shared_number_->number)}};
            shared_number_.reset();
        }
        if (earlier_port_) {
            mended = Over{RelayTrouble::earlier_port, {QString::number(*earlier_port_)}};
            earlier_port_.reset();
        }
    } else if (starts(line, kSharedNumber)) {
        const qlonglong n = number_at(after(line, kSharedNumber));
        if (n < 0) return;
        down_.reset();
        silent_.reset();
        refused_.reset();
        earlier_port_.reset();
        shared_number_ = SharedNumber{n, now};
    }
    const bool after_line = told_at(now, Tense::now).has_value();
    if (before && !after_line) mended_ = mended, mended_at_ = now;
    if (after_line) mended_.reset();
}

std::optional<RelayNews::Told> RelayNews::told_at(Clock::time_point now, Tense tense) const {
    const auto told = [tense](RelayTrouble trouble, QStringList args, QString about = {}) {
        Told t{trouble, args, say(trouble, tense, args), std::move(about)};
        if (t.about.isEmpty()) t.about = t.text;
        return t;
    };
    const auto for_how_long = [&](const Silence& s) -> QString {
        if (!s.since) return tense == Tense::now ? "a while" : "";
        const QString n =
            seconds(std::chrono::duration_cast<std::chrono::seconds>(now - *s.since).count());
        return tense == Tense::now ? n : " for " + n;
    };
    if (down_)
        return told(RelayTrouble::network_down, {down_->relay, down_->why}, "down " + down_->relay);
    if (silent_)
        return told(RelayTrouble::silent,
                    {silent_->relay, for_how_long(*silent_), port_of(silent_->relay)},
                    "silent " + silent_->relay);
    if (refused_ && refused_->no_open_game)
        return told(RelayTrouble::no_open_game, {}, "no open game");
    if (refused_) return told(RelayTrouble::refused, {refused_->why});
    if (earlier_port_) return told(RelayTrouble::earlier_port, {QString::number(*earlier_port_)});
    if (shared_lasts(now))
        return told(RelayTrouble::shared_number, {QString::number(shared_number_->number)});
    return std::nullopt;
}

std::optional<RelayNews::Told> RelayNews::told() const { return told_at(clock_(), Tense::now); }

std::optional<RelayNews::Told> RelayNews::over() const {
    const Clock::time_point now = clock_();
    if (told_at(now, Tense::now)) return std::nullopt;
    std::optional<Over> over = mended_;
    // The clash went by itself, after anything else was mended.
    if (shared_number_ && !shared_lasts(now) &&
        shared_number_->told + kSharedNumberLasts >= mended_at_)
        over = Over{RelayTrouble::shared_number, {QString::number(shared_number_->number)}};
    if (!over) return std::nullopt;
    const QString text = say(over->trouble, Tense::over, over->args);
    return Told{over->trouble, over->args, text, text};
}

QString RelayNews::mended() const {
    const std::optional<Told> o = over();
    return o ? o->text : QString();
}

std::optional<RelayNews::Told> RelayNews::ended_told() const {
    return told_at(clock_(), Tense::past);
}

std::optional<QString> RelayNews::ended() const {
    const std::optional<Told> t = ended_told();
    return t ? std::optional<QString>(t->text) : std::nullopt;
}
