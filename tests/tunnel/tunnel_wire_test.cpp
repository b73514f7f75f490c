// The path challenge between the relay and a joined host: the host answers
// only its own session's challenge, and the relay takes only the answer to
// the challenge it made.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tunnel/tunnel_wire.h"

namespace tw = tunnel_wire;
using Bytes = std::vector<u8>;

namespace {

// Carries a host through the whole handshake in memory, with the test code in the relay's place:
// hello, cookie, join, welcome. Each step needs the one before it, since the cookie returns the
// hello's nonce and the welcome is written for the box key read from the join. From then on
// session and key are the relay's copy of what the host holds, and the tests write challenges and
// data with them to see what each side accepts.
struct Joined {
    tw::GameKeys keys;
    std::array<u8, tw::kSessionKey> key{};
    u32 session = 0x01020304;
    tw::Session host;

    // Members are built in the order they are declared, so keys must stay declared above host,
    // which is built from it.
    Joined() : keys(make_keys()), host(keys, 3) {
        tw::random_bytes(key.data(), key.size());
        Bytes hello(tw::kHelloSize);
        host.hello(hello.data());
        Bytes cookie(tw::kCookieSize, 0);
        cookie[2] = 'q';
        cookie[3] = tw::kCookieKind;
        // The nonce sits just past the header in both datagrams. The cookie bytes not set here
        // stay zero, and the join is expected all the same.
        std::memcpy(cookie.data() + tw::kHeader, hello.data() + tw::kHeader, tw::kNonce);
        Bytes join(tw::kJoinSize);
        EXPECT_EQ(host.join(cookie.data(), cookie.size(), join.data()), tw::kJoinSize);
        tw::Join read;
        EXPECT_TRUE(tw::read_join(join.data(), join.size(), &read));
        Bytes welcome(tw::kWelcomeSize);
        tw::write_welcome(welcome.data(), read.box_key, session, key.data(), 3, 15);
        EXPECT_TRUE(host.welcome(welcome.data(), welcome.size()));
    }
    static tw::GameKeys make_keys() {
        tw::GameKeys k;
        EXPECT_TRUE(tw::game_keys("ABCDEFGHJKMN", &k));
        return k;
    }
    tw::Session::Opened open(const Bytes& d) {
        u16 sender = 0;
        const u8* payload = nullptr;
        size_t n = 0;
        return host.open(d.data(), d.size(), &sender, &payload, &n);
    }
};

const u8 kNonceA[tw::kNonce] = {1, 2, 3, 4, 5, 6, 7, 8};
const u8 kNonceB[tw::kNonce] = {8, 7, 6, 5, 4, 3, 2, 1};

}  // namespace

TEST(PathChallenge, TheJoinedHostAnswersAndTheRelayTakesOnlyThatAnswer) {
    Joined j;
    Bytes challenge(tw::kChallengeSize);
    tw::write_challenge(challenge.data(), j.session, kNonceA, j.key.data());
    EXPECT_EQ(tw::coded_kind(challenge.data(), challenge.size()), tw::kChallenge);
    EXPECT_EQ(j.open(challenge), tw::Session::Opened::kChallenge);
    Bytes answer(tw::kChallengeAnswerSize);
    ASSERT_EQ(j.host.answer_challenge(challenge.data(), challenge.size(), answer.data()),
              tw::kChallengeAnswerSize);
    EXPECT_EQ(tw::coded_kind(answer.data(), answer.size()), tw::kChallengeAnswer);
    EXPECT_TRUE(tw::challenge_answer_ok(answer.data(), answer.size(), j.session, kNonceA,
                                        j.key.data()));

    std::array<u8, tw::kSessionKey> other_key = j.key;
    other_key[0] ^= 1;
    // The relay's side: what is not the answer to its open challenge.
    struct Case {
        const char* what;
        Bytes d;
        u32 session;
        const u8* nonce;
        const u8* key;
    };
    Bytes flipped = answer;
    // The index comes from the challenge's size, so it is inside the answer only while an answer
    // is no shorter than a challenge.
    flipped[tw::kChallengeSize - 1] ^= 0x40;
    Bytes short_one(answer.begin(), answer.end() - 1);
    // The reflected challenge has the right session, nonce and key, so only its kind can get it
    // refused. The next three keep the good answer and change what the relay expects; the last two
    // damage the answer.
    const Case cases[] = {
        {"the challenge reflected back", challenge, j.session, kNonceA, j.key.data()},
        {"another challenge's answer", answer, j.session, kNonceB, j.key.data()},
        {"another session's", answer, j.session + 1, kNonceA, j.key.data()},
        {"under another key", answer, j.session, kNonceA, other_key.data()},
        {"a flipped tag", flipped, j.session, kNonceA, j.key.data()},
        {"one byte short", short_one, j.session, kNonceA, j.key.data()},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(tw::challenge_answer_ok(c.d.data(), c.d.size(), c.session, c.nonce, c.key))
            << c.what;
}

TEST(PathChallenge, TheHostAnswersNoChallengeThatIsNotOfItsSession) {
    Joined j;
    std::array<u8, tw::kSessionKey> other_key = j.key;
    other_key[5] ^= 2;
    Bytes wrong_session(tw::kChallengeSize), wrong_key(tw::kChallengeSize),
        answer_kind(tw::kChallengeSize);
    tw::write_challenge(wrong_session.data(), j.session + 1, kNonceA, j.key.data());
    tw::write_challenge(wrong_key.data(), j.session, kNonceA, other_key.data());
    // An answer sent to the host is no challenge, or hosts could be made to
    // answer each other.
    Bytes good(tw::kChallengeSize);
    tw::write_challenge(good.data(), j.session, kNonceA, j.key.data());
    // Shows that the good challenge is answered and leaves a real answer, of the right session and
    // key, in answer_kind. That buffer has a challenge's size, so an answer must fit in it.
    ASSERT_TRUE(j.host.answer_challenge(good.data(), good.size(), answer_kind.data()));
    Bytes longer = good;
    longer.push_back(0);
    const Bytes* cases[] = {&wrong_session, &wrong_key, &answer_kind, &longer};
    for (const Bytes* d : cases) {
        EXPECT_EQ(j.open(*d), tw::Session::Opened::kNothing);
        Bytes out(tw::kChallengeAnswerSize);
        // answer_challenge has to refuse by its own checks, as nothing makes a caller open the
        // datagram first.
        EXPECT_EQ(j.host.answer_challenge(d->data(), d->size(), out.data()), 0u);
    }
}

TEST(PathChallenge, AHostNotYetJoinedAnswersNothing) {
    const tw::GameKeys keys = Joined::make_keys();
    tw::Session host(keys, 2);
    std::array<u8, tw::kSessionKey> key{};
    Bytes challenge(tw::kChallengeSize), out(tw::kChallengeAnswerSize);
    // Session 0 is also what session() gives after a hello, so a matching number must not pass for
    // having joined.
    tw::write_challenge(challenge.data(), 0, kNonceA, key.data());
    EXPECT_EQ(host.answer_challenge(challenge.data(), challenge.size(), out.data()), 0u);
}

TEST(PathChallenge, AHelloForgetsTheSessionItHad) {
    Joined j;
    ASSERT_TRUE(j.host.joined());
    Bytes hello(tw::kHelloSize);
    j.host.hello(hello.data());
    EXPECT_FALSE(j.host.joined());
    EXPECT_EQ(j.host.session(), 0u);
    // The old session's challenge and data are no longer ours to answer.
    Bytes challenge(tw::kChallengeSize);
    // Written with the fixture's own copies, which the hello leaves alone, so before the hello the
    // host would have answered it.
    tw::write_challenge(challenge.data(), j.session, kNonceA, j.key.data());
    EXPECT_EQ(j.open(challenge), tw::Session::Opened::kNothing);
    Bytes data(tw::kDataOverhead + 4);
    const u8 payload[4] = {1, 2, 3, 4};
    data.resize(tw::write_data(data.data(), tw::kFromRelay, j.session, 1, 2, payload, 4,
                               j.key.data()));
    EXPECT_EQ(j.open(data), tw::Session::Opened::kNothing);
}
