/*
 * Writes and checks the datagrams between a host and the relay, and makes a game's keys from its
 * code. A coded game's Session goes through hello(), join() with the relay's cookie, and the
 * welcome that open() reads; from then on seal() and open() work under the session key. The other
 * functions keep no session: each is given the keys, nonces and addresses it needs. Coded
 * datagrams share a four-byte head, and each reader checks the exact or least size before it reads
 * fields. ready() must have succeeded before libsodium is used.
 */
#include "tunnel/tunnel_wire.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>

#include "tunnel/tunnel_lines.h"

namespace tunnel_wire {

namespace {

// Third byte of a coded head. A probe has zero there, so coded_kind() gives 0 for a probe and
// is_probe() is false for a coded datagram.
constexpr u8 kCodedMark = 'q';
const u8 kProbeWord[5] = {'p', 'r', 'o', 'b', 'e'};
const u8 kAliveWord[5] = {'a', 'l', 'i', 'v', 'e'};
// Fixed: the same code must give every player the same game. The last
// character is the game's version: hosts that seal their payloads end to end
// meet in games of their own, never with older hosts of the same code.
const u8 kCodeSalt[crypto_pwhash_SALTBYTES] = {'q', 'u', 'e', 'n', 'f', 'o', 'r', '-',
                                               'z', 'q', ' ', 'g', 'a', 'm', 'e', '2'};
// The players' own key: a key of the code's secret that the key pair does
// not reveal.
const char kEndContext[crypto_kdf_CONTEXTBYTES + 1] = "zqplayer";
constexpr u64 kEndKeyNumber = 1;
// Cheap enough for every start of a game, dear enough per guess.
constexpr unsigned long long kCodeOps = 2;
// 8 MiB, or 8,388,608 bytes. This and kCodeOps shape the hash, so changing either gives the same
// code another game, and players with different values never meet.
constexpr size_t kCodeMemory = 8u << 20;

static_assert(kSealOverhead == crypto_box_SEALBYTES);
static_assert(kGameKey == crypto_sign_PUBLICKEYBYTES);
static_assert(kSecretKey == crypto_sign_SECRETKEYBYTES);
static_assert(kSignature == crypto_sign_BYTES);
static_assert(kBoxKey == crypto_box_PUBLICKEYBYTES);
// The relay's answer is never longer than the datagram that asked for it, so a false sender
// address cannot make the relay send more than it was sent.
static_assert(kHelloSize >= kCookieSize && kJoinSize >= kWelcomeSize);
// game_keys() uses one seed both for the signing pair and as the key that end_key is derived from,
// so the two sizes must agree.
static_assert(kEndKey == crypto_kdf_KEYBYTES && crypto_sign_SEEDBYTES == crypto_kdf_KEYBYTES);

void head(u8* out, u8 kind) {
    out[0] = 0;
    out[1] = 0;
    out[2] = kCodedMark;
    out[3] = kind;
}

// A challenge or its answer: kind, session, nonce, tag.
void write_path(u8* out, u8 kind, u32 session, const u8* nonce, const u8* key) {
    head(out, kind);
    put32(out + kHeader, session);
    std::memcpy(out + kHeader + 4, nonce, kNonce);
    // Written last, since the tag covers all the bytes before it.
    data_tag(key, out, kChallengeSize, out + kChallengeSize - kTag);
}

bool path_ok(const u8* d, size_t size, u8 kind, u32 session, const u8* key) {
    if (size != kChallengeSize || coded_kind(d, size) != kind || get32(d + kHeader) != session)
        return false;
    u8 tag[kTag];
    data_tag(key, d, size, tag);
    // Compared in constant time, so the time taken does not tell how many leading bytes of a tag
    // were right.
    return sodium_memcmp(tag, d + size - kTag, kTag) == 0;
}

}  // namespace

// 0 means not a coded datagram, too short ones included, so callers can switch on the result
// without a size test of their own.
u8 coded_kind(const u8* d, size_t size) {
    if (size < kHeader || d[0] != 0 || d[1] != 0 || d[2] != kCodedMark) return 0;
    return d[3];
}

bool is_probe(const u8* d, size_t size) {
    return size == kProbeSize && get32(d) == 0 && std::memcmp(d + 4, kProbeWord, 5) == 0;
}

// Changes the word in place and leaves the nonce from byte 9 on, by which the asker can match the
// answer. The caller has checked d with is_probe().
void answer_probe(u8* d) { std::memcpy(d + 4, kAliveWord, 5); }

void write_probe(u8* d, const u8* nonce) {
    std::memset(d, 0, kHeader);
    std::memcpy(d + 4, kProbeWord, 5);
    std::memcpy(d + 9, nonce, kNonce);
}

bool ready() {
    // sodium_init() gives 1 when it had already run and a negative number on failure. The static
    // runs it once and keeps the outcome, a failure too.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

void random_bytes(u8* out, size_t n) { randombytes_buf(out, n); }

// "ab-c d" becomes "ABCD". Only a to z are raised, whatever the locale, so the result is the same
// on every computer; other characters stay.
std::string normalise_code(const std::string& code) {
    std::string out;
    for (char c : code) {
        if (c == '-' || c == ' ') continue;
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return out;
}

// The first four bytes as eight hex digits, so 0a ff 00 12 gives "0aff0012"; text holds those and
// the closing zero. Two games can share a tag, so it is for display and not for telling keys
// apart.
std::string game_tag(const u8* game_key) {
    char text[9];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x", game_key[0], game_key[1], game_key[2],
                  game_key[3]);
    return text;
}

// The code is hashed as given: "abc" and "ABC" make different games, so callers pass it through
// normalise_code() first. On false, out is untouched.
bool game_keys(const std::string& code, GameKeys* out) {
    if (!ready() || code.empty()) return false;
    u8 seed[crypto_sign_SEEDBYTES];
    // This fails when the memory for the hash cannot be had.
    if (crypto_pwhash(seed, sizeof seed, code.data(), code.size(), kCodeSalt, kCodeOps, kCodeMemory,
                      crypto_pwhash_ALG_ARGON2ID13) != 0)
        return false;
    crypto_sign_seed_keypair(out->public_key.data(), out->secret_key.data(), seed);
    crypto_kdf_derive_from_key(out->end_key.data(), kEndKey, kEndKeyNumber, kEndContext, seed);
    sodium_memzero(seed, sizeof seed);
    return true;
}

// Bit b of seen stands for counter highest - b. With highest at 100, counter 37 is 63 back and
// still judged by its bit, while 36 is 64 back and refused. The range test comes first because a
// shift by 64 is undefined.
bool ReplayWindow::fresh(u64 counter) const {
    if (counter > highest) return true;
    const u64 back = highest - counter;
    return back < 64 && !(seen >> back & 1);
}

bool ReplayWindow::take(u64 counter) {
    if (!fresh(counter)) return false;
    if (counter > highest) {
        const u64 ahead = counter - highest;
        // From highest 100 to 103 the bits move up by 3, so 100 is now bit 3 and bit 0 is free for
        // 103. A jump of 64 or more leaves nothing of the old window, and shifting that far would
        // be undefined.
        seen = ahead >= 64 ? 0 : seen << ahead;
        highest = counter;
        seen |= 1;
    } else {
        // A late counter marks only its own bit; highest stays, so the window never moves back.
        seen |= u64(1) << (highest - counter);
    }
    return true;
}

// A keyed BLAKE2b hash over all but the last kTag bytes. size must be at least kTag, or the length
// wraps; the place of the tag itself need not be filled yet.
void data_tag(const u8* key, const u8* d, size_t size, u8* tag) {
    crypto_generichash(tag, kTag, d, size - kTag, key, kSessionKey);
}

bool data_tag_ok(const u8* key, const u8* d, size_t size) {
    if (size < kDataOverhead) return false;
    u8 tag[kTag];
    data_tag(key, d, size, tag);
    return sodium_memcmp(tag, d + size - kTag, kTag) == 0;
}

size_t write_data(u8* out, u8 kind, u32 session, u64 counter, u16 id, const u8* payload, size_t n,
                  const u8* key) {
    head(out, kind);
    put32(out + 4, session);
    put64(out + 8, counter);
    put16(out + 16, id);
    // The payload may already lie in out, hence memmove, but not under the head fields written
    // just above. With n at 0 payload is not touched and may be null.
    if (n) std::memmove(out + kDataHead, payload, n);
    const size_t size = kDataOverhead + n;
    data_tag(key, out, size, out + size - kTag);
    return size;
}

// The same address, nonce, time and secret give the same cookie, so it can be checked by making it
// again, with nothing stored for each asker. relay_secret is 32 bytes.
void cookie_for(const u8* relay_secret, u32 ip, u16 port, const u8* nonce, u64 made, u8* out) {
    u8 what[4 + 2 + kNonce + 8];
    put32(what, ip);
    put16(what + 4, port);
    std::memcpy(what + 6, nonce, kNonce);
    put64(what + 6 + kNonce, made);
    crypto_generichash(out, kCookie, what, sizeof what, relay_secret, 32);
}

// The pointers in out lead into d and last only as long as it does. The cookie is only located
// here; checking it is the caller's part.
bool read_join(const u8* d, size_t size, Join* out) {
    if (size != kJoinSize || coded_kind(d, size) != kJoin) return false;
    const u8* p = d + kHeader;
    out->id = get16(p);
    out->game_key = p + 2;
    out->box_key = out->game_key + kGameKey;
    out->nonce = out->box_key + kBoxKey;
    out->cookie = out->nonce + kNonce;
    const u8* signature = out->cookie + kCookie;
    // Id 0 is refused because a sender of 0 means the relay itself in Session::open(). The
    // signature is checked by the key the join carries, which shows that its sender holds that
    // game's secret key.
    return out->id != 0 &&
           crypto_sign_verify_detached(signature, d, kJoinSize - kSignature, out->game_key) == 0;
}

void write_welcome(u8* out, const u8* box_key, u32 session, const u8* session_key, u16 id,
                   u16 keepalive_s) {
    u8 inside[kWelcomeInside];
    put32(inside, session);
    std::memcpy(inside + 4, session_key, kSessionKey);
    put16(inside + 4 + kSessionKey, id);
    put16(inside + 6 + kSessionKey, keepalive_s);
    head(out, kWelcome);
    // Sealed to the box key from the join, so only the host that made that key pair can read the
    // session key.
    crypto_box_seal(out + kHeader, inside, sizeof inside, box_key);
    sodium_memzero(inside, sizeof inside);
}

void write_refusal(u8* out, const u8* nonce, Refusal why, u16 limit) {
    head(out, kRefusal);
    // The join's nonce goes back, and Session::open() takes a refusal only when it matches the
    // join under way.
    std::memcpy(out + kHeader, nonce, kNonce);
    out[kHeader + kNonce] = why;
    put16(out + kHeader + kNonce + 1, limit);
}

std::string refusal_text(const u8* d, size_t size) {
    if (size != kRefusalSize || coded_kind(d, size) != kRefusal) return "";
    const u16 limit = get16(d + kHeader + kNonce + 1);
    const std::string n = std::to_string(limit);
    // A limit of 1 reads "1 game" and a limit of 3 "3 games"; kGameFull with 3 gives "the game has
    // 3 players already".
    const std::string games = n + (limit == 1 ? " game" : " games");
    const std::string players = n + (limit == 1 ? " player" : " players");
    switch (d[kHeader + kNonce]) {
        case kGamesOfAddress:
            return "this address has made " + games + " on it already";
        case kGamesOfNetwork:
            return "addresses of this network have made " + games + " on it already";
        case kRelayFullOfGames:
            return "it has " + games + " already, none of them idle";
        case kGameFull:
            return "the game has " + players + " already";
        case kNumbersOfAddress:
            return "this address plays as " + players + " on it already";
        case kNumbersOfNetwork:
            return "addresses of this network play as " + players + " on it already";
        case kRelayFullOfPlayers:
            return "it has " + players + " already";
        // A reason this host does not know still gives the player a line, with its number.
        default:
            return "no room (" + std::to_string(d[kHeader + kNonce]) + ")";
    }
}

void write_open_refusal(u8* out, OpenRefusal why) {
    head(out, kOpenRefusal);
    out[kHeader] = why;
}

std::string open_refusal_text(const u8* d, size_t size) {
    if (size != kOpenRefusalSize || coded_kind(d, size) != kOpenRefusal) return "";
    switch (d[kHeader]) {
        case kNoOpenGame:
            return tunnel_lines::kNoOpenGame;
        case kOpenIdTaken:
            return "another player plays as this number";
        case kOpenIdOfEarlierPort:
            return "the relay still holds this number for this computer's earlier port";
        default:
            return "refused (" + std::to_string(d[kHeader]) + ")";
    }
}

void write_challenge(u8* out, u32 session, const u8* nonce, const u8* session_key) {
    write_path(out, kChallenge, session, nonce, session_key);
}

bool challenge_answer_ok(const u8* d, size_t size, u32 session, const u8* nonce,
                         const u8* session_key) {
    // The tag shows that the answer was made with the session key, and the nonce that it answers
    // this challenge and not an earlier one.
    return path_ok(d, size, kChallengeAnswer, session, session_key) &&
           sodium_memcmp(d + kHeader + 4, nonce, kNonce) == 0;
}

Session::Session(const GameKeys& keys, u16 own_id) : keys_(keys), own_id_(own_id) {}

// A cookie for an earlier hello no longer matches after this, because each hello draws a new
// nonce.
size_t Session::hello(u8* out) {
    random_bytes(nonce_.data(), nonce_.size());
    // What follows the nonce is padding up to the size the relay's answer needs; zeroing it keeps
    // old buffer contents off the network.
    std::memset(out, 0, kHelloSize);
    head(out, kHello);
    std::memcpy(out + kHeader, nonce_.data(), kNonce);
    asked_ = true;
    joining_ = false;
    // Whatever session there was is gone: nothing may go out on it.
    joined_ = false;
    session_ = 0;
    sodium_memzero(key_.data(), key_.size());
    sent_ = 0;
    received_ = ReplayWindow{};
    return kHelloSize;
}

size_t Session::join(const u8* d, size_t size, u8* out) {
    if (!asked_ || size != kCookieSize || coded_kind(d, size) != kCookieKind ||
        sodium_memcmp(d + kHeader, nonce_.data(), kNonce) != 0)
        return 0;
    // A new pair for each join: when a second cookie comes for the same hello, only the welcome to
    // the newest join can be opened.
    crypto_box_keypair(box_public_.data(), box_secret_.data());
    head(out, kJoin);
    u8* p = out + kHeader;
    put16(p, own_id_);
    std::memcpy(p + 2, keys_.public_key.data(), kGameKey);
    std::memcpy(p + 2 + kGameKey, box_public_.data(), kBoxKey);
    std::memcpy(p + 2 + kGameKey + kBoxKey, nonce_.data(), kNonce);
    std::memcpy(p + 2 + kGameKey + kBoxKey + kNonce, d + kHeader + kNonce, kCookie);
    // Signed last, over every byte before the signature, the cookie included.
    crypto_sign_detached(out + kJoinSize - kSignature, nullptr, out, kJoinSize - kSignature,
                         keys_.secret_key.data());
    joining_ = true;
    return kJoinSize;
}

bool Session::welcome(const u8* d, size_t size) {
    if (!joining_ || size != kWelcomeSize || coded_kind(d, size) != kWelcome) return false;
    u8 inside[kWelcomeInside];
    if (crypto_box_seal_open(inside, d + kHeader, size - kHeader, box_public_.data(),
                             box_secret_.data()) != 0)
        return false;
    // A welcome for another number is not ours, and the join stays under way.
    if (get16(inside + 4 + kSessionKey) != own_id_) return false;
    session_ = get32(inside);
    std::memcpy(key_.data(), inside + 4, kSessionKey);
    keepalive_s_ = get16(inside + 6 + kSessionKey);
    sodium_memzero(inside, sizeof inside);
    joined_ = true;
    // From here a repeated welcome is ignored. Taken again, it would set sent_ back to 0 under the
    // same key and forget which counters had been received.
    joining_ = false;
    asked_ = false;
    sent_ = 0;
    received_ = ReplayWindow{};
    return true;
}

// Adds a tag but no encryption. The first counter of a session is 1. Call it only after the
// welcome, as session_ and key_ are zero after hello().
size_t Session::seal(u16 receiver, const u8* payload, size_t n, u8* out) {
    return write_data(out, kToRelay, session_, ++sent_, receiver, payload, n, key_.data());
}

// Goes to receiver 0, the relay. Only the newest nonce is kept, so an answer to an earlier ask is
// no longer known as one.
size_t Session::ask(u8* out) {
    random_bytes(ask_nonce_.data(), ask_nonce_.size());
    asking_ = true;
    return seal(0, ask_nonce_.data(), ask_nonce_.size(), out);
}

// With take false the caller can look at a player's datagram and open the same one again later;
// with take true a second try gives kNothing. The payload points into d and is not copied.
Session::Opened Session::open(const u8* d, size_t size, u16* sender, const u8** payload, size_t* n,
                              bool take) {
    switch (coded_kind(d, size)) {
        case kCookieKind:
            // Only the size is checked here; join() compares the nonce.
            return asked_ && size == kCookieSize ? Opened::kCookie : Opened::kNothing;
        case kWelcome:
            return welcome(d, size) ? Opened::kWelcome : Opened::kNothing;
        case kUnknown:
            return joined_ && size == kUnknownSize && get32(d + kHeader) == session_
                       ? Opened::kUnknown
                       : Opened::kNothing;
        case kChallenge:
            return joined_ && path_ok(d, size, kChallenge, session_, key_.data())
                       ? Opened::kChallenge
                       : Opened::kNothing;
        case kRefusal:
            // Only for the join under way: its nonce is known to nobody off
            // the path.
            return joining_ && size == kRefusalSize &&
                           sodium_memcmp(d + kHeader, nonce_.data(), kNonce) == 0
                       ? Opened::kRefused
                       : Opened::kNothing;
        case kFromRelay:
            break;
        default:
            return Opened::kNothing;
    }
    // The size comes first so that the reads stay inside d, then the cheap tests, and the hash
    // last. The window is only asked here, not moved, so a datagram with a false tag cannot use up
    // a counter.
    if (!joined_ || size < kDataOverhead || size > kLargest || get32(d + 4) != session_ ||
        !received_.fresh(get64(d + 8)) || !data_tag_ok(key_.data(), d, size))
        return Opened::kNothing;
    *sender = get16(d + 16);
    *payload = d + kDataHead;
    *n = size - kDataOverhead;
    if (*sender == 0) {
        // The relay's own: taken whatever the caller looks ahead for.
        received_.take(get64(d + 8));
        if (*n == 0) return Opened::kKeepalive;
        // The relay's own datagrams are told apart by length: empty is a keep-alive, and an answer
        // must also repeat the nonce of ask().
        if (*n == kNoticePayload) return Opened::kNotice;
        if (*n == kAskPayload && asking_ &&
            sodium_memcmp(*payload, ask_nonce_.data(), kAskPayload) == 0)
            return Opened::kAnswer;
        return Opened::kNothing;
    }
    if (take) received_.take(get64(d + 8));
    return Opened::kData;
}

// Checks the challenge afresh, so it does not rely on an earlier open(). Sending the nonce back
// under the session key shows that whoever answers holds that key; it uses no counter.
size_t Session::answer_challenge(const u8* d, size_t size, u8* out) {
    if (!joined_ || !path_ok(d, size, kChallenge, session_, key_.data())) return 0;
    write_path(out, kChallengeAnswer, session_, d + kHeader + 4, key_.data());
    return kChallengeAnswerSize;
}

}  // namespace tunnel_wire
