// What the host tells of the relay's silence and of this computer's network,
// at exact times: the silence's lines at 4, 10, 30 and 60 s and every
// minute after, this computer's network once instead of them while sends
// find no route, the silence counted from the network's return after it,
// and the end of either once the relay answers.
#include "tunnel/relay_silence.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using tunnel_client::RelaySilence;

enum class Event { kHeard, kWent, kNoRoute, kLine };
struct Step {
    Event event;
    u64 at;
    bool expected = false;  // kHeard: an end told; kNoRoute: the network told; kLine: due
    u64 told_s = 0;         // a line due: the seconds it tells
};

TEST(RelaySilence, TellsTheSilenceOrThisComputersNetworkAndTheirEnd) {
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"a relay that answers",
         {{Event::kLine, 3999}, {Event::kHeard, 3999}, {Event::kLine, 7998}}},
        {"a silence, told at 4, 10, 30, 60 and 120 s",
         {{Event::kLine, 3999},
          {Event::kLine, 4000, true, 4},
          {Event::kLine, 9999},
          {Event::kLine, 10000, true, 10},
          {Event::kLine, 30000, true, 30},
          {Event::kLine, 60000, true, 60},
          {Event::kLine, 119999},
          {Event::kLine, 120000, true, 120},
          {Event::kHeard, 121000, true},
          {Event::kLine, 124999},
          {Event::kLine, 125000, true, 4}}},
        {"a late look tells the silence once",
         {{Event::kLine, 31000, true, 31}, {Event::kLine, 31001}, {Event::kLine, 60000, true, 60}}},
        {"down a minute, then the relay's answer: no silence",
         {{Event::kWent, 50},
          {Event::kNoRoute, 100, true},
          {Event::kNoRoute, 200},
          {Event::kLine, 4000},
          {Event::kLine, 10000},
          {Event::kLine, 60000},
          {Event::kWent, 60400},
          {Event::kLine, 60400},
          {Event::kHeard, 60500, true},
          {Event::kLine, 64499},
          {Event::kNoRoute, 65000, true}}},  // a new episode
        {"down 6 s, back, the relay silent: told from the return",
         {{Event::kNoRoute, 1000, true},
          {Event::kWent, 7000},
          {Event::kLine, 7000},
          {Event::kLine, 10999},
          {Event::kLine, 11000, true, 4},
          {Event::kLine, 16999},
          {Event::kLine, 17000, true, 10},
          {Event::kLine, 37000, true, 30},
          {Event::kHeard, 38000, true},
          {Event::kHeard, 38100}}},
        {"down, back, down again: told again only after a line of the silence, the lines "
         "from the latest return",
         {{Event::kNoRoute, 100, true},
          {Event::kWent, 6000},
          {Event::kLine, 9999},
          {Event::kNoRoute, 10000},
          {Event::kLine, 20000},
          {Event::kWent, 21000},
          {Event::kLine, 24999},
          {Event::kLine, 25000, true, 4},
          // The last line said the network was back: its loss is news.
          {Event::kNoRoute, 26000, true},
          {Event::kNoRoute, 26500},
          {Event::kWent, 27000},
          // A flapping link goes on from the lines told: 10 s next.
          {Event::kLine, 31000},
          {Event::kLine, 37000, true, 10},
          {Event::kHeard, 37500, true}}},
        // A datagram that waited in the socket, or one a route that works
        // one way only lets in, is no answer to sends that never left.
        {"the relay heard while the sends still find no route",
         {{Event::kNoRoute, 100, true},
          {Event::kHeard, 200},
          {Event::kNoRoute, 300},
          {Event::kHeard, 400},
          {Event::kLine, 8000},
          {Event::kWent, 9000},
          {Event::kHeard, 9100, true},
          {Event::kNoRoute, 9200, true}}},
        {"a silence before the network went down: after the return, from the return",
         {{Event::kLine, 4000, true, 4},
          {Event::kLine, 10000, true, 10},
          {Event::kNoRoute, 12000, true},
          {Event::kLine, 30000},
          {Event::kWent, 40000},
          {Event::kLine, 43999},
          {Event::kLine, 44000, true, 4},
          {Event::kHeard, 45000, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelaySilence silence(0);
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.at);
            switch (s.event) {
                case Event::kHeard:
                    EXPECT_EQ(silence.heard(s.at), s.expected);
                    break;
                case Event::kWent:
                    silence.went(s.at);
                    break;
                case Event::kNoRoute:
                    EXPECT_EQ(silence.no_route(), s.expected);
                    break;
                case Event::kLine:
                    EXPECT_EQ(silence.line_due(s.at), s.expected);
                    if (s.expected) {
                        EXPECT_EQ(silence.told_quiet(s.at) / 1000, s.told_s);
                    }
                    break;
            }
        }
    }
}

// The thread keeps the time by the next line, none while the network is
// down; the host asks by the relay's own quiet all through, the return
// aside, so a game that sends nothing sees the return at its next ask; and
// a refused join's wait is no silence.
TEST(RelaySilence, TellsWhenTheNextLineIsDueAndHowLongTheRelayHasBeenQuiet) {
    RelaySilence silence(1000);
    EXPECT_EQ(silence.next_line_in(1000), 4000u);
    EXPECT_TRUE(silence.line_due(5000));
    EXPECT_EQ(silence.next_line_in(5000), 6000u);
    EXPECT_EQ(silence.state(), RelaySilence::State::kSilenceTold);

    EXPECT_TRUE(silence.no_route());
    EXPECT_EQ(silence.state(), RelaySilence::State::kNetworkDown);
    EXPECT_EQ(silence.next_line_in(20000), 0u);
    silence.heard(20000);  // no answer to sends that never left
    EXPECT_EQ(silence.quiet(21000), 20000u);
    silence.went(21000);
    EXPECT_EQ(silence.state(), RelaySilence::State::kNetworkBack);
    EXPECT_EQ(silence.quiet(22000), 21000u);
    EXPECT_EQ(silence.told_quiet(22000), 1000u);
    EXPECT_EQ(silence.next_line_in(22000), 3000u);
    EXPECT_EQ(silence.told_quiet(20500), 0u);  // a time taken before ours

    silence.waits_by_word(30000);
    EXPECT_EQ(silence.quiet(31000), 1000u);
    EXPECT_EQ(silence.told_quiet(31000), 1000u);
    EXPECT_TRUE(silence.heard(31000));
    EXPECT_EQ(silence.state(), RelaySilence::State::kHeard);
}

}  // namespace
