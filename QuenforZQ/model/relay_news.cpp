#include "QuenforZQ/model/relay_news.h"

#include <algorithm>
#include <string_view>

#include "tunnel/tunnel_lines.h"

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
// A relay of this computer needs no router: it may not run.
#define QZ_HERE_ADVICE(NEXT)                                                                    \
    "No relay may run at %1 on this computer: start the relay, or check the port it was given " \
    "in File, Network Play" QZ_ELLIPSIS " (Check there asks it" NEXT ")."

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
    // silent: %1 the relay, %2 how long (past: " for N seconds"), %3 its port
    {"The relay at %1 has not answered for %2; the game goes on asking it, and the other "
     "players cannot be reached meanwhile. " QZ_RELAY_ADVICE("; a change there counts from the "
                                                             "next Play"),
     "The last game could not reach the relay at %1: it had not answered%2 when the game "
     "ended. " QZ_RELAY_ADVICE(""),
     "The relay at %1 answers again."},
    // silent_here: the same, of a relay at an address of this computer
    {"The relay at %1 has not answered for %2; the game goes on asking it, and the other "
     "players cannot be reached meanwhile. " QZ_HERE_ADVICE("; a change there counts from the "
                                                            "next Play"),
     "The last game could not reach the relay at %1: it had not answered%2 when the game "
     "ended. " QZ_HERE_ADVICE(""),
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

#undef QZ_HERE_ADVICE
#undef QZ_RELAY_ADVICE
#undef QZ_CODE_ADVICE
#undef QZ_ROOM_ADVICE
#undef QZ_ELLIPSIS

// The tunnel's lines are tunnel_lines.h's. A game's own output in the same
// log cannot pass for them but by copying them, which tells its player
// nothing worse than the game's own words would.

// Longer than any line of the tunnel's: what is longer is passed over, and
// the part of a line that waits for its end never holds more.
constexpr qsizetype kLongestLine = 1024;
// The host's own words within a sentence, cut short if need be.
constexpr qsizetype kLongestWords = 200;

// Words from the log as a sentence may hold them: no control characters.
QString words(const QByteArray& bytes) {
    QString text = QString::fromUtf8(bytes.left(kLongestWords));
    for (QChar& c : text)
        if (c.category() == QChar::Other_Control) c = u' ';
    return text.trimmed();
}

// The most digits a number of the host's lines has here: more is no line
// of its.
constexpr qsizetype kMostDigits = 9;

// The line read as the tunnel's format (tunnel_lines.h says how): its
// fields in order, or none when it is not that line. It never goes back:
// at most one scan of the line for each field, whatever the line holds.
std::optional<QList<QByteArray>> read_as(QByteArrayView line, std::string_view format) {
    QList<QByteArray> fields;
    qsizetype at = 0;
    while (!format.empty()) {
        const size_t field = format.find('%');
        const std::string_view text = format.substr(0, field);
        if (!line.sliced(at).startsWith(QByteArrayView(text.data(), qsizetype(text.size()))))
            return std::nullopt;
        at += qsizetype(text.size());
        if (field == std::string_view::npos) break;
        format.remove_prefix(field + 1);
        const bool number = !format.starts_with('s');
        format.remove_prefix(format.starts_with("llu") ? 3 : 1);
        const std::string_view next = format.substr(0, format.find('%'));
        qsizetype end = at;
        if (number) {
            while (end < line.size() && end - at < kMostDigits && line[end] >= '0' &&
                   line[end] <= '9')
                ++end;
            if (end == at) return std::nullopt;
        } else if (next.empty()) {
            end = line.size();
        } else {
            end = line.lastIndexOf(QByteArrayView(next.data(), qsizetype(next.size())));
            if (end < at) return std::nullopt;
        }
        fields.push_back(line.sliced(at, end - at).toByteArray());
        at = end;
    }
    if (at != line.size()) return std::nullopt;
    return fields;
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
    // As many as the sentence names; one pass, as the host's own words may
    // hold a %.
    qsizetype named = 0;
    for (qsizetype at = 0; (at = text.indexOf(u'%', at)) >= 0 && at + 1 < text.size(); ++at)
        if (text[at + 1] >= u'1' && text[at + 1] <= u'3')
            named = std::max<qsizetype>(named, text[at + 1].unicode() - u'0');
    switch (std::min(args.size(), named)) {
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

void RelayNews::read(const QByteArray& bytes, Clock::duration age) {
    const Clock::time_point now = clock_() - std::max(age, Clock::duration::zero());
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
    namespace tl = tunnel_lines;
    const qsizetype at = whole.indexOf(tl::kPrefix);
    if (at < 0) return;
    ++lines_;
    const QByteArrayView line = QByteArrayView(whole).sliced(at);
    const bool before = told_at(now, Tense::now).has_value();
    // A clash that is over stays over: a relay that answers again after a
    // silence does not bring it back.
    if (shared_number_ && !shared_lasts(now)) {
        mended_ = Over{RelayTrouble::shared_number, {QString::number(shared_number_->number)}};
        mended_at_ = shared_number_->told + kSharedNumberLasts;
        shared_number_.reset();
    }
    std::optional<Over> mended;
    std::optional<QList<QByteArray>> f;
    if ((f = read_as(line, tl::kJoined))) {
        // A number two players use, or one the relay still holds for our
        // earlier port, is taken back by a join each time: it stays told.
        down_.reset();
        silent_.reset();
        refused_.reset();
        mended = Over{RelayTrouble::refused, {}};
    } else if ((f = read_as(line, tl::kRefused)) || (f = read_as(line, tl::kOpenRefused))) {
        down_.reset();
        silent_.reset();
        refused_ = (*f)[0] == tl::kNoOpenGame ? Refusal{true, {}} : Refusal{false, words((*f)[0])};
    } else if ((f = read_as(line, tl::kNotAnswered))) {
        // The host tells a silence only while its sends go through: after
        // this computer's network was down, it is back.
        down_.reset();
        silent_ = Silence{words((*f)[0]), now - std::chrono::seconds((*f)[1].toLongLong())};
    } else if ((f = read_as(line, tl::kAnswersAgain))) {
        down_.reset();
        silent_.reset();
        mended = Over{RelayTrouble::silent, {words((*f)[0])}};
    } else if ((f = read_as(line, tl::kNetworkDown))) {
        down_ = Down{words((*f)[1]), words((*f)[0])};
    } else if ((f = read_as(line, tl::kEarlierPort))) {
        down_.reset();
        silent_.reset();
        refused_.reset();
        earlier_port_ = (*f)[0].toLongLong();
    } else if ((f = read_as(line, tl::kOwnAgain))) {
        if (shared_number_) {
            mended = Over{RelayTrouble::shared_number, {QString::number(shared_number_->number)}};
            shared_number_.reset();
        }
        if (earlier_port_) {
            mended = Over{RelayTrouble::earlier_port, {QString::number(*earlier_port_)}};
            earlier_port_.reset();
        }
    } else if ((f = read_as(line, tl::kSharedNumber))) {
        down_.reset();
        silent_.reset();
        refused_.reset();
        earlier_port_.reset();
        shared_number_ = SharedNumber{(*f)[0].toLongLong(), now};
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
        const QString n =
            seconds(std::chrono::duration_cast<std::chrono::seconds>(now - s.since).count());
        return tense == Tense::now ? n : " for " + n;
    };
    if (down_)
        return told(RelayTrouble::network_down, {down_->relay, down_->why}, "down " + down_->relay);
    if (silent_)
        return told(relay_here_ ? RelayTrouble::silent_here : RelayTrouble::silent,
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
