// What the game host's tunnel lines tell the player, read from the log as
// it grows, at exact times of a clock of the test's own, and the banner
// that tells it.
#include "QuenforZQ/model/relay_news.h"

#include <gtest/gtest.h>

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <cstdio>
#include <string>
#include <vector>

#include "QuenforZQ/model/relay_banner.h"
#include "tunnel/tunnel_lines.h"

namespace {

using std::chrono::seconds;
using Trouble = RelayTrouble;
using Tense = RelayNews::Tense;

const std::string refused =
    "[wsock32] tunnel: the relay refused this game: this address has made 4 games on it "
    "already; asking again every 10 s\n";
const std::string refused_full =
    "[wsock32] tunnel: the relay refused this game: the game has 16 players already; "
    "asking again every 10 s\n";
const std::string joined = "[wsock32] tunnel: joined game 1a2b3c4d as id 1\n";
const std::string silent =
    "[wsock32] tunnel: the relay at relay.example.org:35510 has not answered for 5 s; "
    "asking again\n";
const std::string still_silent =
    "[wsock32] tunnel: the relay at relay.example.org:35510 has not answered for 65 s; "
    "asking again\n";
const std::string again = "[wsock32] tunnel: the relay at relay.example.org:35510 answers again\n";
const std::string no_open =
    "[wsock32] tunnel: the relay refused this game: this relay has no open game: the "
    "players need a game code\n";
const std::string shared =
    "[wsock32] tunnel: another player also plays as number 2 in this game: one of you "
    "should choose another number\n";
const std::string own_again = "[wsock32] tunnel: number 2 is this computer's own again\n";
const std::string earlier =
    "[wsock32] tunnel: the relay still holds number 2 for this computer's earlier port; "
    "asking again\n";
const std::string down =
    "[wsock32] tunnel: this computer's network connection seems to be down (Network is "
    "unreachable); asking the relay at relay.example.org:35510 again\n";
const std::string rejoining =
    "[wsock32] tunnel: the relay no longer knows our session; joining again\n";
std::string silent_for(int seconds) {
    return "[wsock32] tunnel: the relay at relay.example.org:35510 has not answered for " +
           std::to_string(seconds) + " s; asking again\n";
}

const char kRelay[] = "relay.example.org:35510";

// A kind of trouble and its particulars.
struct Said {
    Trouble trouble;
    std::vector<QString> args;
};
const Said refusal{Trouble::refused, {"this address has made 4 games on it already"}};
const Said full{Trouble::refused, {"the game has 16 players already"}};
Said silence(const char* how_long) { return {Trouble::silent, {kRelay, how_long, "35510"}}; }
const Said no_open_game{Trouble::no_open_game, {}};
const Said clash{Trouble::shared_number, {"2"}};
const Said held{Trouble::earlier_port, {"2"}};
const Said network_down{Trouble::network_down, {kRelay, "Network is unreachable"}};
// What mends each: the kind whose "over" sentence tells it.
const Said let_in{Trouble::refused, {}};
const Said answers{Trouble::silent, {kRelay}};
const Said nobody_else{Trouble::shared_number, {"2"}};
const Said given_back{Trouble::earlier_port, {"2"}};

QStringList list(const std::vector<QString>& args) { return QStringList(args.begin(), args.end()); }

// The sentence told, checked against what was expected of it.
void expect_said(const std::optional<RelayNews::Told>& got, const std::optional<Said>& want,
                 Tense tense, const char* what) {
    if (!want) {
        EXPECT_FALSE(got) << what << ": " << got->text.toStdString();
        return;
    }
    ASSERT_TRUE(got) << what;
    EXPECT_EQ(got->trouble, want->trouble) << what << ": " << got->text.toStdString();
    EXPECT_EQ(got->args, list(want->args)) << what << ": " << got->text.toStdString();
    EXPECT_EQ(got->text, RelayNews::say(want->trouble, tense, list(want->args))) << what;
}

// A part of the log as it is read, or the time that passes before the next.
struct Part {
    Part(std::string text) : text(std::move(text)) {}
    Part(const char* text) : text(text) {}
    Part(seconds wait) : wait(wait) {}
    std::string text;
    seconds wait{0};
};

TEST(RelayNewsTest, TheLastLineDecides) {
    const seconds lasts = RelayNews::kSharedNumberLasts;
    const std::optional<Said> none;
    struct Case {
        const char* what;
        std::vector<Part> log;  // in the parts it is read in
        std::optional<Said> told;
        std::optional<Said> mended;
        bool look_at_ended = false;
        std::optional<Said> ended = {};
    } cases[] = {
        {"nothing yet", {"[wsock32] tunnel: id 1 via 127.0.0.1:35510, 1 peers\n"}, none, none},
        {"a refusal", {refused}, refusal, none},
        {"not whole yet", {refused.substr(0, refused.size() - 1)}, none, none},
        {"in parts",
         {refused.substr(0, 30), refused.substr(30, 40), refused.substr(70)},
         refusal,
         none},
        {"the last refusal", {refused, refused_full}, full, none},
        {"a refusal, then joined", {refused, joined}, none, let_in},
        {"refused again after a join", {refused, joined, refused_full}, full, none},
        {"joined without trouble before", {joined}, none, none},
        {"no answer", {silent}, silence("5 seconds"), none},
        {"no answer for longer", {silent, still_silent}, silence("65 seconds"), none},
        {"an answer again", {silent, again}, none, answers},
        {"no answer, then joined", {silent, rejoining, joined}, none, let_in},
        {"no answer outweighs a refusal", {refused, silent}, silence("5 seconds"), none},
        {"the refusal again once it answers", {refused, silent, again}, refusal, none},
        {"the open game refused", {no_open}, no_open_game, none},
        {"a number two players use", {shared}, clash, none},
        // Each time the number goes back and forth the host joins again.
        {"a shared number stays through joins", {shared, rejoining, joined, joined}, clash, none},
        {"a shared number after a refusal", {refused, joined, shared}, clash, none},
        {"no answer outweighs a shared number", {shared, silent}, silence("5 seconds"), none},
        {"the shared number after the answer", {shared, silent, again}, clash, none},
        // The host says when the number is its own again: the clash is
        // over at once, and stays over.
        {"a clash ended by the host", {shared, rejoining, joined, own_again}, none, nobody_else},
        {"and not back with the next answer",
         {shared, own_again, silent, again, seconds(10)},
         none,
         answers},
        {"a line that only looks like the end ends nothing",
         {shared, "[wsock32] tunnel: number 3 is this computer's own again x\n"},
         clash,
         none},
        // The number held for this computer's earlier port: told as what it
        // is, until the host has it again.
        {"a number held for the earlier port", {earlier}, held, none},
        {"it stays held through joins", {earlier, joined}, held, none},
        {"the number given back", {earlier, joined, own_again}, none, given_back},
        {"a clash after the hold is a clash", {earlier, shared}, clash, none},
        // This computer's own network. The host tells the relay's silence
        // only once its sends go through again: the network is back, and
        // the relay is silent, whether the host counts it from the relay's
        // last word (at once) or from the network's return (4 s on).
        {"the network down", {down}, network_down, none},
        {"the network back, the relay silent",
         {down, seconds(6), silent_for(7)},
         silence("7 seconds"),
         none},
        {"counted from the return",
         {down, seconds(10), silent_for(4), seconds(2)},
         silence("6 seconds"),
         none},
        {"and down again after", {down, silent, down}, network_down, none},
        {"the network back", {down, silent, again}, none, answers},
        {"the network back, the relay silent at the end",
         {down, seconds(6), silent_for(7), seconds(3)},
         silence("10 seconds"),
         none,
         true,
         silence(" for 10 seconds")},
        {"a join ends it too", {down, joined}, none, let_in},
        // What else the log holds: the game's own output, mixed in.
        {"after the game's output on its line", {"demo: frame 7" + refused}, refusal, none},
        {"other lines between", {refused, "demo: a line\n", rejoining, "\n"}, refusal, none},
        {"an overlong line is passed over",
         {std::string(2000, 'x') + refused, refused_full},
         full,
         none},
        {"and one that comes in parts",
         {std::string(700, 'x'), std::string(700, 'y'), refused, refused_full},
         full,
         none},
        {"control characters are blanks",
         {"[wsock32] tunnel: the relay refused this game: it\x1b[31m is full; asking again "
          "every 10 s\n"},
         Said{Trouble::refused, {"it [31m is full"}},
         none},
        {"a shared number without one",
         {"[wsock32] tunnel: another player also plays as number x\n"},
         none,
         none},
        {"a held number without one",
         {"[wsock32] tunnel: the relay still holds number for this computer's earlier port\n"},
         none,
         none},
        // The time: a silence counts on from the host's line.
        {"a silence counts on",
         {silent, seconds(20)},
         silence("25 seconds"),
         none,
         true,
         silence(" for 25 seconds")},
        {"a silence ended with its line",
         {silent},
         silence("5 seconds"),
         none,
         true,
         silence(" for 5 seconds")},
        {"a refusal at the end", {refused, seconds(30)}, refusal, none, true, refusal},
        {"the open game refused at the end", {no_open}, no_open_game, none, true, no_open_game},
        {"a shared number at the end", {shared}, clash, none, true, clash},
        {"a held number at the end", {earlier}, held, none, true, held},
        {"the network down at the end", {down}, network_down, none, true, network_down},
        {"all well at the end", {refused, joined}, none, let_in, true, none},
        {"a clash ended by the host at the end",
         {shared, own_again},
         none,
         nobody_else,
         true,
         none},
        // A host that never says its number is its own again tells the
        // clash once a minute while it lasts; without that it is over.
        {"a shared number not told again", {shared, lasts}, none, nobody_else, true, none},
        {"a shared number just before it goes", {shared, lasts - seconds(1)}, clash, none},
        {"a shared number told again", {shared, seconds(60), shared, seconds(60)}, clash, none},
        {"the other lines of a clash keep it no longer",
         {shared, seconds(60), rejoining, joined, lasts - seconds(60)},
         none,
         nobody_else},
        {"a relay restarted after the clash brings it not back",
         {shared, lasts - seconds(10), silent, seconds(20), again, rejoining, joined, seconds(200)},
         none,
         answers,
         true,
         none},
        {"nor one that answers after the clash went",
         {shared, lasts, silent, seconds(5), again},
         none,
         answers},
        {"a relay restarted within the clash",
         {shared, seconds(30), silent, seconds(10), again},
         clash,
         none},
        {"a clash over while the relay was silent",
         {shared, silent, lasts},
         silence("135 seconds"),
         none,
         true,
         silence(" for 135 seconds")},
    };
    for (const Case& c : cases) {
        RelayNews::Clock::time_point now{seconds(1000)};
        RelayNews news([&] { return now; });
        for (const Part& part : c.log) {
            news.read(QByteArray::fromStdString(part.text));
            now += part.wait;
        }
        expect_said(news.told(), c.told, Tense::now, c.what);
        expect_said(news.over(), c.mended, Tense::over, c.what);
        EXPECT_EQ(news.mended(), c.mended ? news.over()->text : QString()) << c.what;
        if (c.look_at_ended) expect_said(news.ended_told(), c.ended, Tense::past, c.what);
    }
    // While one trouble lasts its banner is the same one: a closed one is
    // not shown again as its seconds grow, by the host's lines or the clock.
    RelayNews::Clock::time_point now{seconds(1000)};
    RelayNews first([&] { return now; }), later([&] { return now; });
    first.read(QByteArray::fromStdString(silent));
    later.read(QByteArray::fromStdString(silent + still_silent));
    const RelayNews::Told at_first = *first.told();
    EXPECT_EQ(at_first.about, later.told()->about);
    EXPECT_NE(at_first.text, later.told()->text);
    now += seconds(1);
    EXPECT_EQ(at_first.about, first.told()->about);
    EXPECT_NE(at_first.text, first.told()->text);
    // A terminal is told a silence at each of the host's lines, not as it
    // counts on.
    EXPECT_EQ(first.lines(), 1u);
    EXPECT_EQ(later.lines(), 2u);
}

// What each kind's sentences may and may not advise: the kinds that are
// not the relay's address's fault never send the player to it, a number the
// relay holds for this computer asks for no other number, and advice to
// change the settings during a game says that counts from the next Play.
TEST(RelayNewsTest, EachKindAdvisesWhatHelps) {
    const QStringList args{kRelay, "Network is unreachable", "35510"};
    for (int k = 0; k < kRelayTroubles; ++k) {
        const auto trouble = static_cast<Trouble>(k);
        SCOPED_TRACE(k);
        for (Tense tense : {Tense::now, Tense::past, Tense::over}) {
            const QString text = RelayNews::say(trouble, tense, args);
            EXPECT_FALSE(text.isEmpty());
            EXPECT_FALSE(text.contains(QRegularExpression("%\\d"))) << text.toStdString();
            if (trouble == Trouble::network_down || trouble == Trouble::earlier_port ||
                trouble == Trouble::silent_here) {
                EXPECT_FALSE(text.contains("forward")) << text.toStdString();
                EXPECT_FALSE(text.contains("address and port")) << text.toStdString();
                EXPECT_FALSE(text.contains("another number")) << text.toStdString();
            }
            if (tense == Tense::now && text.contains("in File, Network Play")) {
                EXPECT_TRUE(text.contains("next Play") || text.contains("play again"))
                    << text.toStdString();
            }
            if (tense == Tense::past) {
                EXPECT_FALSE(text.contains("this network game"));
            }
        }
    }
    EXPECT_TRUE(RelayNews::say(Trouble::network_down, Tense::now, args)
                    .contains("This computer's network connection seems to be down"));
    // A relay of this computer's that is silent may not run: as Check says.
    for (Tense tense : {Tense::now, Tense::past})
        EXPECT_TRUE(RelayNews::say(Trouble::silent_here, tense, args)
                        .contains("No relay may run at relay.example.org:35510 on this computer: "
                                  "start the relay, or check the port it was given in File, "
                                  "Network Play"));
}

// The relay of a game is at an address of this computer: its silence is
// told as one that no relay may run there, now, at the end and as it
// reads the log on; what mends it is the same.
TEST(RelayNewsTest, ASilentRelayOnThisComputer) {
    RelayNews::Clock::time_point now{seconds(1000)};
    RelayNews news([&] { return now; });
    news.read(QByteArray::fromStdString(silent));
    expect_said(news.told(), silence("5 seconds"), Tense::now, "elsewhere");
    news.set_relay_here(true);
    const Said here{Trouble::silent_here, {kRelay, "5 seconds", "35510"}};
    expect_said(news.told(), here, Tense::now, "here");
    EXPECT_EQ(news.told()->about, "silent " + QString(kRelay)) << "the same banner, its words new";
    now += seconds(3);
    expect_said(news.ended_told(), Said{Trouble::silent_here, {kRelay, " for 8 seconds", "35510"}},
                Tense::past, "at the end");
    news.read(QByteArray::fromStdString(again));
    expect_said(news.over(), answers, Tense::over, "answering again");
}

// The lines as the host writes them, by its own formats: each is read as
// what it tells.
TEST(RelayNewsTest, TheHostsOwnLines) {
    namespace tl = tunnel_lines;
    const auto written = [](const char* format, auto... values) {
        char line[1024];
        std::snprintf(line, sizeof line, format, values...);
        return std::string(line) + "\n";
    };
    const char* relay = "relay.example.org:35510";
    const std::string shared_line = written(tl::kSharedNumber, 2u);
    const std::string silent_line = written(tl::kNotAnswered, relay, 5ull);
    const std::optional<Said> none;
    struct Case {
        const char* what;
        std::vector<std::string> log;
        std::optional<Said> told, mended;
    } cases[] = {
        {"joined", {refused, written(tl::kJoined, "1a2b3c4d", 2u)}, none, let_in},
        {"refused", {written(tl::kRefused, "the game has 16 players already", 10ull)}, full, none},
        {"the open game refused", {written(tl::kOpenRefused, tl::kNoOpenGame)}, no_open_game, none},
        {"refused otherwise",
         {written(tl::kOpenRefused, "refused (9)")},
         Said{Trouble::refused, {"refused (9)"}},
         none},
        {"silent", {silent_line}, silence("5 seconds"), none},
        {"answering again", {silent_line, written(tl::kAnswersAgain, relay)}, none, answers},
        {"the network down",
         {written(tl::kNetworkDown, "Network is unreachable", relay)},
         network_down,
         none},
        {"the network back",
         {written(tl::kNetworkDown, "No route to host", relay), silent_line},
         silence("5 seconds"),
         none},
        {"a held number", {written(tl::kEarlierPort, 2u)}, held, none},
        {"a shared number", {shared_line}, clash, none},
        {"its own again", {shared_line, written(tl::kOwnAgain, 2u)}, none, nobody_else},
    };
    for (const Case& c : cases) {
        RelayNews::Clock::time_point now{seconds(1000)};
        RelayNews news([&] { return now; });
        for (const std::string& line : c.log) news.read(QByteArray::fromStdString(line));
        expect_said(news.told(), c.told, Tense::now, c.what);
        expect_said(news.over(), c.mended, Tense::over, c.what);
        EXPECT_EQ(news.lines(), c.log.size()) << c.what;
    }
}

// A log read once its game has run a while (a launcher opened during the
// game): what it held by then was written as late as its last change, and
// is read as of then; what it gains later, as of its reading.
TEST(RelayNewsTest, ALogReadLateIsReadAsOfItsWriting) {
    const std::optional<Said> none;
    struct Case {
        const char* what;
        std::string line;
        seconds age;
        std::optional<Said> told, mended;
    } cases[] = {
        {"a silence goes on counting", silent, seconds(50), silence("55 seconds"), none},
        {"a clash that lasts", shared, RelayNews::kSharedNumberLasts - seconds(1), clash, none},
        {"a clash over by the time", shared, RelayNews::kSharedNumberLasts, none, nobody_else},
        {"a time to come is now", silent, seconds(-20), silence("5 seconds"), none},
    };
    for (const Case& c : cases) {
        RelayNews::Clock::time_point now{seconds(1000)};
        RelayNews news([&] { return now; });
        news.read(QByteArray::fromStdString(c.line), c.age);
        expect_said(news.told(), c.told, Tense::now, c.what);
        expect_said(news.over(), c.mended, Tense::over, c.what);
    }
}

// The banner of a game found running reads its log from its start, what
// was there at once dated by the log's last change; a line added later is
// of its reading.
TEST(RelayBannerTest, AFoundGamesLogIsReadFromItsStart) {
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath("game.log");
    const auto append = [&](const std::string& text) {
        QFile log(path);
        ASSERT_TRUE(log.open(QIODevice::Append));
        log.write(QByteArray::fromStdString(text));
    };
    append("[host] the game starts\n" + silent);
    {
        QFile log(path);
        ASSERT_TRUE(log.open(QIODevice::ReadWrite));
        ASSERT_TRUE(log.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-50),
                                    QFileDevice::FileModificationTime));
    }
    const auto wall = std::chrono::steady_clock::now();
    RelayNews::Clock::time_point now{seconds(1000)};
    RelayBanner found(
        path, [&] { return now; }, true),
        own(path, [&] { return now; });
    const auto first = found.read(std::nullopt, {});
    own.read(std::nullopt, {});
    // The seconds it took to read, at most: the log's age grows meanwhile.
    const auto took = std::chrono::ceil<seconds>(std::chrono::steady_clock::now() - wall);
    ASSERT_TRUE(first && *first);
    const QString text = (*first)->text;
    bool counted = false;
    for (seconds n = seconds(55); n <= seconds(55) + took; ++n)
        counted |= text.startsWith(
            QString("The relay at %1 has not answered for %2 seconds;").arg(kRelay).arg(n.count()));
    EXPECT_TRUE(counted) << text.toStdString();
    expect_said(own.news().told(), silence("5 seconds"), Tense::now, "a game of its own");
    append(still_silent);
    found.read(*first, {});
    expect_said(found.news().told(), silence("65 seconds"), Tense::now, "a line added later");
}

// A trouble's banner that the host's line ends says what mended it, as
// news, for RelayBanner::kOverShown, then goes; the next trouble takes its
// place at once, and the game's end takes it back. A banner closed or
// replaced meanwhile is left as it is.
TEST(RelayBannerTest, TheEndOfATroubleIsSaidForAWhile) {
    using Kind = Message::Kind;
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString path = folder.filePath("game.log");
    const Message other{Kind::error, "Something else."};
    const QString over_text = RelayNews::say(Trouble::silent, Tense::over, {kRelay});
    struct Case {
        const char* what;
        std::string starts;
        bool closed = false, replaced = false;
        std::string next = {};  // the host's line while the end is said
        bool ends_game = false;
    } cases[] = {
        {"said a while", silent},
        {"closed before", silent, true},
        {"another banner before", silent, false, true},
        {"the next trouble", silent, false, false, refused},
        {"the game's end", silent, false, false, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(path);
        const auto append = [&](const std::string& text) {
            QFile log(path);
            ASSERT_TRUE(log.open(QIODevice::Append));
            log.write(QByteArray::fromStdString(text));
        };
        RelayNews::Clock::time_point now{seconds(1000)};
        RelayBanner banner(path, [&] { return now; });
        std::optional<Message> shown;
        const auto read = [&] {
            if (const auto next = banner.read(shown, {})) shown = *next;
        };
        append(c.starts);
        read();
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->kind, Kind::error);
        if (c.closed) shown.reset();
        if (c.replaced) shown = other;
        const std::optional<Message> before = shown;
        append(again);
        read();
        if (c.closed || c.replaced) {
            EXPECT_EQ(shown, before);
            continue;
        }
        EXPECT_EQ(shown, (Message{Kind::info, over_text}));
        now += RelayBanner::kOverShown - seconds(1);
        read();
        EXPECT_EQ(shown, (Message{Kind::info, over_text}));
        if (!c.next.empty()) {
            append(c.next);
            read();
            expect_said(banner.news().told(), refusal, Tense::now, c.what);
            ASSERT_TRUE(shown);
            EXPECT_EQ(shown->text, banner.news().told()->text);
            continue;
        }
        if (c.ends_game) {
            const auto ended = banner.game_ended(shown);
            ASSERT_TRUE(ended);
            EXPECT_FALSE(*ended) << "it speaks of the game that ran";
            EXPECT_FALSE(banner.ended());
            continue;
        }
        now += seconds(1);
        read();
        EXPECT_FALSE(shown);
        // And not again.
        now += seconds(60);
        read();
        EXPECT_FALSE(shown);
    }
}

// A refusal for the numbers of one address or network says what it counts,
// players, in words that read as the count, one or more.
TEST(RelayNewsTest, ARefusalOfNumbersCountsPlayers) {
    const std::string said[] = {
        "this address plays as 1 player on it already",
        "this address plays as 5 players on it already",
        "addresses of this network play as 1 player on it already",
        "addresses of this network play as 5 players on it already",
    };
    for (const std::string& words : said) {
        SCOPED_TRACE(words);
        RelayNews news;
        news.read(QByteArray::fromStdString("[wsock32] tunnel: the relay refused this game: " +
                                            words + "; asking again every 10 s\n"));
        expect_said(news.told(), Said{Trouble::refused, {QString::fromStdString(words)}},
                    Tense::now, "");
    }
}

}  // namespace
