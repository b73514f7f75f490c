// Whether the host's number is its own again after a clash or the relay's
// hold for an earlier port, at exact times: the line that ends the
// launcher's clash banner comes once, 5 s after the relay carried the game,
// and never while the clash goes on.
#include "tunnel/number_standing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using tunnel_client::NumberStanding;

enum class Event { kClash, kHeld, kCarried, kAsk };
struct Step {
    Event event;
    u64 at;
    bool expected = false;  // kHeld: told; kAsk: own again
};

TEST(NumberStanding, OwnAgainOnceFiveSecondsAfterTheRelayCarriedTheGameWithNoNewClash) {
    const struct {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"nothing happened", {{Event::kCarried, 1000}, {Event::kAsk, 10000}}},
        {"a clash, then the game carried",
         {{Event::kClash, 1000},
          {Event::kAsk, 9000},  // nothing carried yet
          {Event::kCarried, 10000},
          {Event::kCarried, 12000},  // counts from the first
          {Event::kAsk, 14999},
          {Event::kAsk, 15000, true},
          {Event::kAsk, 15001},  // once
          {Event::kCarried, 16000},
          {Event::kAsk, 30000}}},
        {"a clash that goes on",
         {{Event::kClash, 1000},
          {Event::kCarried, 1100},
          {Event::kClash, 4000},
          {Event::kCarried, 4100},
          {Event::kAsk, 6100},
          {Event::kClash, 9000},
          {Event::kCarried, 9100},
          {Event::kAsk, 14000},
          {Event::kAsk, 14100, true}}},
        {"the earlier port's hold, told once an episode",
         {{Event::kHeld, 1000, true},
          {Event::kHeld, 1500},
          {Event::kCarried, 4000},
          {Event::kHeld, 4500},  // not own yet: the count starts again
          {Event::kCarried, 5000},
          {Event::kAsk, 9999},
          {Event::kAsk, 10000, true},
          {Event::kHeld, 20000, true},  // a new episode
          {Event::kCarried, 21000},
          {Event::kAsk, 26000, true}}},
        {"a clash after the hold",
         {{Event::kHeld, 1000, true},
          {Event::kCarried, 2000},
          {Event::kClash, 3000},
          {Event::kCarried, 3500},
          {Event::kAsk, 8499},
          {Event::kAsk, 8500, true}}},
        {"a time taken before the carry's",
         {{Event::kClash, 1000}, {Event::kCarried, 5000}, {Event::kAsk, 4000}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NumberStanding number;
        for (const Step& s : c.steps) {
            SCOPED_TRACE(s.at);
            u64 due = 0;
            switch (s.event) {
                case Event::kClash:
                    number.clash(s.at);
                    break;
                case Event::kHeld:
                    EXPECT_EQ(number.held(s.at), s.expected);
                    break;
                case Event::kCarried:
                    number.carried(s.at);
                    break;
                case Event::kAsk:
                    EXPECT_EQ(number.own_again(s.at, &due), s.expected);
                    break;
            }
        }
    }
}

// The thread keeps the time by the answer: due when the line is.
TEST(NumberStanding, TellsWhenTheLineIsDue) {
    NumberStanding number;
    u64 due = 1;
    EXPECT_FALSE(number.own_again(0, &due));
    EXPECT_EQ(due, 0u);
    number.clash(100);
    EXPECT_FALSE(number.own_again(200, &due));
    EXPECT_EQ(due, 0u);  // nothing carried: nothing due
    EXPECT_TRUE(number.carried(300));
    EXPECT_FALSE(number.carried(400));
    EXPECT_FALSE(number.own_again(1300, &due));
    EXPECT_EQ(due, 4000u);
    EXPECT_TRUE(number.own_again(1300 + due, &due));
    EXPECT_EQ(number.state(), NumberStanding::State::kOwn);
}

}  // namespace
