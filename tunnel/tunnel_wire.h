// The relay tunnel's datagrams, as the game host and the relay both write
// and read them. Every number is big-endian.
//
// The open game (no game code), as it always was:
//   sender id u16 (1..65535) | receiver id u16 | payload (0..2044)
//   keep-alive, relay to host:        00 00 | receiver id u16
//   keep-alive answer, host to relay: sender id u16 | 00 00
//   nonce keep-alive, relay to host:  00 00 | receiver id u16 | nonce(12)
//   its answer, host to relay:        sender id u16 | 00 00 | the same nonce(12)
//         (the host answers it from its own thread, so a game on a loading
//         screen answers too; only an address that receives there can answer
//         it: an open-game number moves to another address only once that
//         address has answered one, and stays where its own address answers
//         one, relay/open_claim.h. A host before it answers only the plain
//         keep-alive. The relay sends a claim one about once a second, of
//         whatever size the claim was.)
//
// The check probe, answered by the relay to its source and nothing more:
//   00 00 00 00 "probe" nonce(8)  ->  00 00 00 00 "alive" nonce(8)
//
// A coded game: every datagram starts 00 00 'q' KIND, which no open-game
// datagram does (sender 0 is none). The game is known to the relay by the
// public half of a signing key pair that only the code makes (Argon2id of
// the code, then an Ed25519 key pair from that seed): the relay never sees
// the code and cannot make the key pair's secret half from what it sees.
//   'h' hello, host to relay:   nonce(8) | zero padding to 28 bytes
//   'c' cookie, relay to host:  nonce(8) | cookie(16)
//         cookie = the relay's clock, low 32 bits | keyed BLAKE2b (12) of
//         the host's address and port, the hello's nonce and the relay's
//         whole clock, under a secret of the relay's own: the join proves
//         the address it comes from and when it heard the relay.
//   'j' join, host to relay:    id u16 | game key(32) | one-time X25519
//                               key(32) | nonce(8) | cookie(16) | Ed25519
//                               signature(64) of everything before it
//   'w' welcome, relay to host: sealed box to the one-time key of
//                               session u32 | session key(32) | id u16 |
//                               keep-alive seconds u16
//   'd' data, host to relay:    session u32 | counter u64 | receiver id u16 |
//                               payload | tag(16)
//         (the payload is sealed by the players' own layer on top,
//         tunnel/tunnel_e2e.h: the relay can neither read nor make one)
//   'D' data, relay to host:    session u32 | counter u64 | sender id u16 |
//                               payload | tag(16)
//         tag = keyed BLAKE2b-128 of everything before it, under the
//         session key. Receiver (or sender) 0 with no payload is a
//         keep-alive. Each side takes a counter once, within the last 64.
//   'u' unknown, relay to host: session u32 (the relay has no such session:
//                               it restarted; the host joins again, once
//                               the relay shows nothing of the session, as
//                               anyone who sees its number can send one). A
//                               datagram of a live session that fails its
//                               check from elsewhere than the session's
//                               addresses is answered so too.
//         A 'd' to receiver 0 with an 8-byte nonce asks the relay to
//         show that it knows the session; the relay answers with a 'D'
//         from sender 0 bearing the same nonce. A 'D' from sender 0 with
//         one byte is a notice of the relay's (a Notice).
//   'r' refusal, relay to host: the join's nonce(8) | why u8 | limit u16
//                               (the relay has no room for the join; the
//                               host says why and asks again later)
//   'p' path challenge, relay to host: session u32 | nonce(8) | tag(16)
//   'P' challenge answer, host to relay: session u32 | nonce(8) | tag(16)
//         tag as for data. The relay moves a session to a new address only
//         once that address answers; the answer's tag covers its own kind,
//         so a challenge reflected back is no answer.
// The open game's refusal, relay to host, answering an open-game datagram of
// at least its size:  00 00 'q' 'n' | why u8 (an OpenRefusal)
// The session key is the join's secret: only the host that made the
// one-time key can open the welcome, so a stranger who replays a join gets
// nothing, and without the session key no datagram of a session can be
// made. No answer is larger than what it answers, but the open game's nonce
// keep-alive, at most about once a second to a source.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include "common/int_types.h"

namespace tunnel_wire {

constexpr size_t kHeader = 4;
constexpr size_t kMaxPayload = 2044;
constexpr size_t kOpenLargest = kHeader + kMaxPayload;

constexpr size_t kProbeSize = 17;
constexpr size_t kNonce = 8;
constexpr size_t kCookie = 16;
constexpr size_t kGameKey = 32;
constexpr size_t kSecretKey = 64;
constexpr size_t kBoxKey = 32;
constexpr size_t kSessionKey = 32;
constexpr size_t kSignature = 64;
constexpr size_t kTag = 16;
// What the players' own layer adds to each payload of a coded game
// (tunnel/tunnel_e2e.h).
constexpr size_t kEndOverhead = 32;
// The players' own key, which the relay never has.
constexpr size_t kEndKey = 32;

constexpr size_t kHelloSize = 28;
constexpr size_t kCookieSize = kHeader + kNonce + kCookie;
constexpr size_t kJoinSize = kHeader + 2 + kGameKey + kBoxKey + kNonce + kCookie + kSignature;
constexpr size_t kWelcomeInside = 4 + kSessionKey + 2 + 2;
constexpr size_t kSealOverhead = 48;
constexpr size_t kWelcomeSize = kHeader + kWelcomeInside + kSealOverhead;
constexpr size_t kDataHead = kHeader + 4 + 8 + 2;
constexpr size_t kDataOverhead = kDataHead + kTag;
constexpr size_t kUnknownSize = kHeader + 4;
constexpr size_t kChallengeSize = kHeader + 4 + kNonce + kTag;
constexpr size_t kChallengeAnswerSize = kChallengeSize;
constexpr size_t kRefusalSize = kHeader + kNonce + 1 + 2;
// The payload of a host's ask and of the relay's answer to it.
constexpr size_t kAskPayload = kNonce;
constexpr size_t kAskSize = kDataOverhead + kAskPayload;
constexpr size_t kNoticePayload = 1;
constexpr size_t kOpenRefusalSize = kHeader + 1;
// The open game's nonce: the relay's time and a 64-bit keyed tag, too long
// to guess in the few seconds it counts.
constexpr size_t kOpenNonce = 12;
constexpr size_t kNonceKeepaliveSize = kHeader + kOpenNonce;
// The largest datagram of either kind: a coded one with the game's largest
// payload, sealed end to end.
constexpr size_t kLargest = kDataOverhead + kEndOverhead + kMaxPayload;

enum Kind : u8 {
    kHello = 'h',
    kCookieKind = 'c',
    kJoin = 'j',
    kWelcome = 'w',
    kToRelay = 'd',
    kFromRelay = 'D',
    kUnknown = 'u',
    kChallenge = 'p',
    kChallengeAnswer = 'P',
    kRefusal = 'r',
    kOpenRefusal = 'n',
};

// Why the relay refused a join.
enum Refusal : u8 {
    kGamesOfAddress = 1,
    kGamesOfNetwork = 2,
    kRelayFullOfGames = 3,
    kGameFull = 4,
    kNumbersOfAddress = 5,
    kNumbersOfNetwork = 6,
    kRelayFullOfPlayers = 7,
};

// What the relay tells a session, from sender 0 with one byte.
enum Notice : u8 {
    // Another join took this number: the session is forgotten.
    kNumberTaken = 1,
    // This join took the number from a session that was still playing
    // elsewhere.
    kNumberWasElsewhere = 2,
};

// Why the relay refused an open-game datagram.
enum OpenRefusal : u8 {
    kNoOpenGame = 1,
    kOpenIdTaken = 2,  // the id is another address's
    // The id is held for another port of the sender's own IP address (its
    // earlier mapping, or the host before a restart) until that port has
    // been silent a few seconds: relays before the nonce keep-alive only.
    kOpenIdOfEarlierPort = 3,
};

inline u16 get16(const u8* p) { return static_cast<u16>(p[0] << 8 | p[1]); }
inline u32 get32(const u8* p) { return u32(get16(p)) << 16 | get16(p + 2); }
inline u64 get64(const u8* p) { return u64(get32(p)) << 32 | get32(p + 4); }
inline void put16(u8* p, u16 v) {
    p[0] = static_cast<u8>(v >> 8);
    p[1] = static_cast<u8>(v);
}
inline void put32(u8* p, u32 v) {
    put16(p, static_cast<u16>(v >> 16));
    put16(p + 2, static_cast<u16>(v));
}
inline void put64(u8* p, u64 v) {
    put32(p, static_cast<u32>(v >> 32));
    put32(p + 4, static_cast<u32>(v));
}

// The kind of a coded-game datagram, or 0 when it is none.
u8 coded_kind(const u8* d, size_t size);
bool is_probe(const u8* d, size_t size);
// The relay's answer to a probe, in place (same size).
void answer_probe(u8* d);
void write_probe(u8* d, const u8* nonce);

// The library's set-up; false when it cannot be had (no entropy).
bool ready();
void random_bytes(u8* out, size_t n);

// A code as players type it, made comparable: letters upper-cased, '-' and
// ' ' left out. Empty: no code.
std::string normalise_code(const std::string& code);
// A short tag of a game key for log lines: 8 hex digits.
std::string game_tag(const u8* game_key);

struct GameKeys {
    std::array<u8, kGameKey> public_key{};
    std::array<u8, kSecretKey> secret_key{};
    // From the same secret as the key pair, under a context of its own.
    std::array<u8, kEndKey> end_key{};
};
// The game's key pair and the players' own key from its normalised code (a
// few milliseconds).
bool game_keys(const std::string& normalised_code, GameKeys* out);

// Which counters of one direction have been taken: the highest and the 63
// below it.
struct ReplayWindow {
    u64 highest = 0;
    u64 seen = 0;  // bit k: highest - k taken
    // Whether counter is new; takes it when it is.
    bool take(u64 counter);
    // Whether it would be new, without taking it.
    bool fresh(u64 counter) const;
};

// The tag of a data datagram of size bytes (tag included) under key.
void data_tag(const u8* key, const u8* d, size_t size, u8* tag);
bool data_tag_ok(const u8* key, const u8* d, size_t size);
// Writes a data datagram: kind, session, counter, id, payload, tag; answers
// its size.
size_t write_data(u8* out, u8 kind, u32 session, u64 counter, u16 id, const u8* payload, size_t n,
                  const u8* key);

// The relay's cookie for an address, a hello's nonce and a time of its own
// (kCookie bytes).
void cookie_for(const u8* relay_secret, u32 ip, u16 port, const u8* nonce, u64 made, u8* out);

// What the relay reads from a join whose signature holds (false otherwise).
struct Join {
    u16 id;
    const u8* game_key;
    const u8* box_key;
    const u8* nonce;
    const u8* cookie;
};
bool read_join(const u8* d, size_t size, Join* out);
// The relay's welcome to the one-time key (kWelcomeSize bytes).
void write_welcome(u8* out, const u8* box_key, u32 session, const u8* session_key, u16 id,
                   u16 keepalive_s);

// The relay's refusal (kRefusalSize bytes) of the join with nonce.
void write_refusal(u8* out, const u8* nonce, Refusal why, u16 limit);
// What a refusal says, in words; "" when it is none.
std::string refusal_text(const u8* d, size_t size);

// The open game's refusal (kOpenRefusalSize bytes).
void write_open_refusal(u8* out, OpenRefusal why);
// What an open-game refusal says, in words; "" when it is none.
std::string open_refusal_text(const u8* d, size_t size);

// The relay's path challenge (kChallengeSize bytes) to the address a
// session's proof came from.
void write_challenge(u8* out, u32 session, const u8* nonce, const u8* session_key);
// Whether d is the answer to that challenge.
bool challenge_answer_ok(const u8* d, size_t size, u32 session, const u8* nonce,
                         const u8* session_key);

// The host's side of a coded game: joining and then sealing and opening
// its datagrams.
class Session {
public:
    Session(const GameKeys& keys, u16 own_id);

    // A hello with a new nonce (kHelloSize bytes); forgets any session.
    size_t hello(u8* out);
    // The join for a cookie answer (kJoinSize bytes), or 0 when it answers
    // no hello of ours.
    size_t join(const u8* d, size_t size, u8* out);
    // Takes a welcome to our last join; false when it is none.
    bool welcome(const u8* d, size_t size);
    bool joined() const { return joined_; }
    u32 session() const { return session_; }
    u16 keepalive_s() const { return keepalive_s_; }

    // A data datagram to receiver (0: a keep-alive) of n payload bytes.
    size_t seal(u16 receiver, const u8* payload, size_t n, u8* out);
    // An ask with a new nonce (kAskSize bytes): the relay's answer shows
    // that it knows the session, which nobody else can make.
    size_t ask(u8* out);

    enum class Opened {
        kNothing,
        kData,
        kKeepalive,
        kCookie,
        kWelcome,
        kUnknown,
        kChallenge,
        kRefused,
        kAnswer,  // the relay's answer to our last ask
        kNotice,  // a notice of the relay's: *payload is its one byte
    };
    // What a datagram from the relay's address is; for kData the sender and
    // the payload within d. A datagram that fails its proof is kNothing.
    // Without take, a data datagram's counter stays free (a look ahead).
    Opened open(const u8* d, size_t size, u16* sender, const u8** payload, size_t* n,
                bool take = true);
    // The answer (kChallengeAnswerSize bytes) to a challenge of our session
    // whose tag holds, 0 otherwise.
    size_t answer_challenge(const u8* d, size_t size, u8* out);

private:
    GameKeys keys_;
    u16 own_id_;
    std::array<u8, kNonce> nonce_{};
    std::array<u8, kNonce> ask_nonce_{};
    bool asking_ = false;  // an ask is out
    std::array<u8, kBoxKey> box_public_{};
    std::array<u8, kBoxKey> box_secret_{};
    bool asked_ = false;    // a hello is out
    bool joining_ = false;  // a join is out
    bool joined_ = false;
    u32 session_ = 0;
    std::array<u8, kSessionKey> key_{};
    u16 keepalive_s_ = 0;
    u64 sent_ = 0;
    ReplayWindow received_;
};

}  // namespace tunnel_wire
