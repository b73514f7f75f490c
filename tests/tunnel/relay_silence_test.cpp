// What the host tells of the relay's silence and of this computer's network,
// at exact times: the silence's lines at 4, 10, 30 and 60 s and every
// minute after, this computer's network once instead of them while sends
// find no route, and the end of either once the relay is heard.
#include "tunnel/relay_silence.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using tunnel_client::RelaySilence;

enum class Event { kHeard, kSent, kNoRoute, kLine };
struct Step {
    Event event;
    u64 at;
    bool expected = false;  // kHeard: an end told; kNoRoute: the network told; kLine: due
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
          {Event::kLine, 4000, true},
          {Event::kLine, 9999},
          {Event::kLine, 10000, true},
          {Event::kLine, 30000, true},
          {Event::kLine, 60000, true},
          {Event::kLine, 119999},
          {Event::kLine, 120000, true},
          {Event::kHeard, 121000, true},
          {Event::kLine, 124999},
          {Event::kLine, 125000, true}}},
        {"a late look tells the silence once",
         {{Event::kLine, 31000, true}, {Event::kLine, 31001}, {Event::kLine, 60000, true}}},
        {"no route: this computer's network, once, and no silence",
         {{Event::kNoRoute, 100, true},
          {Event::kNoRoute, 200},
          {Event::kLine, 4000},
          {Event::kLine, 10000},
          {Event::kHeard, 11000, true},
          {Event::kNoRoute, 12000, true}}},
        {"the route back, the relay still silent",
         {{Event::kNoRoute, 100, true},
          {Event::kLine, 5000},
          {Event::kSent, 6000},
          {Event::kLine, 6000, true},
          {Event::kNoRoute, 7000},  // told already: once until the relay is heard
          {Event::kSent, 9000},
          {Event::kLine, 10000, true},
          {Event::kHeard, 10500, true},
          {Event::kHeard, 10600}}},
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
                case Event::kSent:
                    EXPECT_FALSE(silence.sent(false));
                    break;
                case Event::kNoRoute:
                    EXPECT_EQ(silence.sent(true), s.expected);
                    break;
                case Event::kLine:
                    EXPECT_EQ(silence.line_due(s.at), s.expected);
                    break;
            }
        }
    }
}

// The thread keeps the time by the answer, and a refused join's wait is no
// silence.
TEST(RelaySilence, TellsWhenTheNextLineIsDue) {
    RelaySilence silence(1000);
    EXPECT_EQ(silence.next_line_in(1000), 4000u);
    EXPECT_TRUE(silence.line_due(5000));
    EXPECT_EQ(silence.next_line_in(5000), 6000u);
    silence.waits_by_word(8000);
    EXPECT_EQ(silence.quiet(9000), 1000u);
    EXPECT_EQ(silence.quiet(7000), 0u);  // a time taken before ours
    EXPECT_EQ(silence.state(), RelaySilence::State::kSilenceTold);
}

}  // namespace
