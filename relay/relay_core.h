// The relay's rules, without sockets or clocks: what to do with each tunnel
// datagram that arrives and what the passing of time asks for. The program
// (main.cpp) feeds it datagrams and the time; tests feed it exact times.
// The datagrams themselves are described in tunnel/tunnel_wire.h.
//
// The open game (relay_open_game.cpp): a peer's address is the source of
// the datagrams that carry its id as sender; an id belongs to the address
// that first used it until that address has been silent for the idle time
// (keep-alive answers count as speaking), or until another address proves
// a claim that the id's own address does not answer (relay/open_claim.h).
// Datagrams are forwarded unchanged,
// and only ever to an address that has sent to the relay; an address that
// has not yet answered is sent one keep-alive, no larger than what it sent,
// and nothing more until it answers.
//
// A coded game: known by its game key, each number is a session that a
// signed join made; a datagram counts only under its session's key and
// counter, and only one that does draws on its session's rate: one that
// fails is its source's, and is answered as one for no session is, after
// the same work on the same sizes, so its answer's time tells neither. Its
// number moves to a new address by the rule of relay/path_check.h.
// Numbers, addresses, held datagrams, rates and log lines are the game's
// own. Joins and their cookies (relay_joins.cpp, join_cookie.h): a join
// that the relay has no room for is told why; a hello, and a join whose
// cookie holds, draw on their own address and port's rate, never on the
// one their IP address's other ports share. A session's ask is answered
// under its key, to where the session is; the notices of two players on
// one number are relay_notices.cpp's, the rates and line budgets
// relay_rates.cpp's.
//
// Every table keyed by what a sender chooses uses a keyed hash with a
// secret of the process, and everything kept has a bound: see
// RelayLimits.
#pragma once

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/int_types.h"
#include "relay/open_claim.h"
#include "relay/path_check.h"
#include "relay/relay_endpoint.h"
#include "tunnel/tunnel_wire.h"

// SipHash under a secret made at start: nobody outside can choose keys
// that fall in one bucket.
struct RelayHash {
    size_t operator()(u64 v) const;
    size_t operator()(const std::array<u8, tunnel_wire::kGameKey>& k) const;
    size_t operator()(const std::array<u8, 16>& digest) const;
};

struct RelayLimits {
    u64 idle_ms = 45000;       // two keep-alives unanswered and a while: the id is free
    u64 keepalive_ms = 20000;  // a peer not heard from or sent to is sent a keep-alive
    u32 rate = 2000;           // datagrams per second per source address; 0: no bound
    u32 rate_per_host = 0;     // per IP address, all ports together; 0: 4 x rate
    u64 hold_ms = 10000;       // how long a datagram for an unheard id waits
    size_t held_per_id = 64;
    size_t held_total = 1024;      // in the open game, and in each coded game
    size_t held_bytes = 8u << 20;  // held in all, with what keeping each costs
    size_t held_bytes_per_game = 512u << 10;
    size_t max_ids = 4096;             // open-game ids known at once, silent ones included
    size_t max_sources = 8192;         // source addresses followed for the rate bound
    size_t max_hosts = 8192;           // IP addresses followed for the rate bound
    size_t max_games = 1024;           // coded games at once
    size_t players_per_game = 64;      // numbers in one coded game
    size_t sessions_per_host = 64;     // coded numbers joined from one IP address
    size_t games_per_host = 4;         // coded games one IP address made and holds
    size_t games_per_prefix = 32;      // ... and one /24 network of addresses
    size_t sessions_per_prefix = 512;  // coded numbers joined from one /24 network
    size_t max_sessions = 8192;        // coded numbers at once, all games together
    u32 joins_per_host = 8;            // joins a second checked from one IP address
    // Joins that made a session, each kept while its cookie holds so that a
    // replay makes nothing; past the bound, the oldest is forgotten and every
    // cookie no newer than its own is refused.
    size_t joins_remembered = 8192;
    u64 idle_game_ms = 60000;       // a full table forgets a game that carried nothing this long
    u64 refusal_every_ms = 60000;   // at most one refusal line per address
    size_t lines_per_minute = 120;  // lines of the open game and of strangers
    size_t refusal_lines_per_minute = 60;  // lines of signed joins refused for want of room
    size_t game_lines_per_minute = 30;     // lines of each coded game
    u64 count_every_ms = 600000;
    bool open_game = true;
};

struct RelayCounts {
    u64 forwarded = 0;
    u64 held = 0;      // datagrams that waited for their receiver
    u64 released = 0;  // held datagrams sent when their receiver spoke
    u64 keepalives = 0;
    u64 malformed = 0;  // too short, too long, id 0 or sent to the sender itself
    u64 refused = 0;    // an id held by another address, a second id, no room
    u64 over_rate = 0;
    u64 not_held = 0;    // no room to hold, or held too long
    u64 unproven = 0;    // a coded datagram whose cookie, signature, tag or counter fails
    u64 challenges = 0;  // new addresses asked to prove a session
    u64 raced = 0;       // challenges answered from the old address too: nothing moved
    u64 probes = 0;
    u64 lines_left_out = 0;
};

class RelayCore {
public:
    using Send = std::function<void(const RelayEndpoint& to, const u8* data, size_t size)>;
    using Log = std::function<void(const std::string& line)>;

    RelayCore(RelayLimits limits, Send send, Log log);

    static constexpr size_t kHeader = tunnel_wire::kHeader;
    // The largest datagram it takes: a coded one with the largest payload.
    static constexpr size_t kLargest = tunnel_wire::kLargest;

    // One datagram of size bytes (as received; size may be anything) from
    // the address from, at now (milliseconds on a steady clock).
    void datagram(const u8* data, size_t size, const RelayEndpoint& from, u64 now);
    // Silences, keep-alives, held datagrams that waited too long and the
    // count line; call about once a second.
    void tick(u64 now);
    // The count line, now (at the end of a run).
    void count_line();

    const RelayCounts& counts() const { return counts_; }
    size_t ids() const { return peers_.size(); }
    size_t held_now() const;
    size_t games() const { return games_.size(); }
    size_t sessions() const { return sessions_.size(); }
    size_t held_bytes() const { return held_bytes_; }
    size_t sources() const { return sources_.size(); }

private:
    using Key = std::array<u8, tunnel_wire::kGameKey>;
    using Digest = std::array<u8, 16>;
    template <typename K, typename V>
    using Table = std::unordered_map<K, V, RelayHash>;
    // Least recently used first: what to forget is always at the front.
    template <typename K, typename V>
    struct Ordered {
        struct Entry {
            V value;
            typename std::list<K>::iterator place;
        };
        Table<K, Entry> map;
        std::list<K> order;

        V* find(const K& k);
        // Made, or found and moved to the back.
        V& touch(const K& k, bool* made);
        void erase(const K& k);
        const K& oldest() const { return order.front(); }
        size_t size() const { return map.size(); }
    };

    struct Peer {
        RelayEndpoint at;
        u64 heard = 0;         // when it last sent
        u64 sent = 0;          // when the relay last sent to it
        u64 keepalive_at = 0;  // when the relay last sent it a keep-alive
        bool active = true;
        // It has sent again since the relay first sent to it: until then it
        // may be a forged source, and is sent one keep-alive only.
        bool answered = false;
        u64 round_trip = 0;  // as its last nonce keep-alive's answer showed it; 0: unknown
        OpenClaim claim;     // another address's claim on the id
    };
    struct Bucket {
        double tokens = 0;
        u64 seen = 0;
        // Whether one may go, filling at rate a second up to rate; takes it.
        bool take(double rate, u64 now);
        // Whether one could go, taking nothing.
        bool has(double rate, u64 now);
    };
    struct Source : Bucket {
        u64 refusal_told = 0;
        bool told = false;
        u64 open_refused_at = 0;  // the open game's refusal datagram, about once a second
        bool open_refused = false;
        u64 nonce_at = 0;  // the open game's nonce keep-alive to a claim, about once a second
        bool nonced = false;
    };
    struct Host : Bucket {
        Bucket joins;
        u64 refusal_told = 0;  // a signed join's refusal line, once a minute per IP address
        bool told = false;
    };
    struct Held {
        u16 sender;
        u16 receiver;
        u64 since;
        std::basic_string<u8> bytes;  // the open game: the datagram; a coded game: the payload
    };
    struct HeldQueue {
        std::deque<Held> queue;
        Table<u16, size_t> per_id;
        size_t bytes = 0;
    };
    struct Minute {
        u64 start = 0;
        size_t lines = 0;
    };
    struct Game;
    struct Player {
        u32 session = 0;
        std::array<u8, tunnel_wire::kSessionKey> key{};
        std::array<u8, tunnel_wire::kBoxKey> box_key{};  // of the join that made it
        RelayEndpoint at;
        u32 joined_ip = 0;  // what it counts against, wherever it moves
        tunnel_wire::ReplayWindow from_host;
        u64 to_host = 0;
        u64 heard = 0;
        u64 sent = 0;
        u64 keepalive_at = 0;
        Bucket rate;
        // The join that made it and the welcome that answered it: the same
        // join again is answered with the same welcome.
        Digest join{};
        std::array<u8, tunnel_wire::kWelcomeSize> welcome{};
        // Where a new address's proof stands: relay/path_check.h.
        PathCheck check;
        // The path's round trip as the last check showed it, or as the join
        // did: from its cookie to the join, which counts every join the path
        // lost, or from the welcome to the session's first datagram from
        // there (the answered join's round trip), whichever is shorter.
        u64 round_trip = 0;
        std::optional<u64> welcomed;  // the welcome's time, until that datagram
        u32 displaced = 0;            // the session this join took the number from, while watched
        // The address the number last moved from: the player may still be
        // there, so its datagrams never draw "unknown", and one under the
        // key asks it to prove the session again.
        RelayEndpoint moved_from;
    };
    struct Game {
        Key key;
        std::string tag;
        Table<u16, Player> players;
        HeldQueue held;
        Minute lines;
        u32 made_by = 0;
        u64 busy = 0;         // when it last carried a datagram between players
        u64 shared_told = 0;  // the line of two players on one number, once a minute
        bool shared = false;
    };
    struct SessionPlace {
        Game* game;
        u16 id;
    };
    // The session a join took the number from, at another address: kept a
    // while without its number, so that a datagram of it that holds shows
    // two players on one number (a restarted host's old session says
    // nothing more) and both can be told.
    struct Displaced {
        SessionPlace by;  // the number's new player
        std::array<u8, tunnel_wire::kSessionKey> key{};
        RelayEndpoint at;
        tunnel_wire::ReplayWindow from_host;
        u64 to_host = 0;
        u64 since = 0;
    };
    // The source's bucket, made full when it is new (the least recently
    // heard is forgotten to make room).
    Source& source_at(const RelayEndpoint& from, u64 now);
    bool within_rate(const RelayEndpoint& from, u64 now, Source** source);
    // Whether its source's bucket has room, whatever its host's; takes it.
    bool own_rate(const RelayEndpoint& from, u64 now);
    // Whether its source's and its host's buckets have room, taking nothing.
    bool room_at(const RelayEndpoint& from, u64 now);
    Host& host_of(u32 ip, u64 now);
    void open_datagram(const u8* data, size_t size, const RelayEndpoint& from, Source& source,
                       u64 now);
    void coded_datagram(u8 kind, const u8* data, size_t size, const RelayEndpoint& from, u64 now);
    void coded_join(const u8* data, size_t size, const RelayEndpoint& from, u64 now);
    // A datagram of a session that a join took the number from: when it
    // holds, both players on the number are told.
    void displaced_datagram(const u8* data, size_t size, const RelayEndpoint& from, u64 now);
    void close_displaced(Player& player);
    // A datagram bearing a live session: rated by the session once it
    // proves it.
    void session_datagram(u8 kind, const u8* data, size_t size, const RelayEndpoint& from,
                          SessionPlace place, u64 now);
    // A datagram bearing no live session: it takes the time that one
    // bearing a live session takes to fail.
    void unknown_session(u8 kind, const u8* data, size_t size, const RelayEndpoint& from, u64 now);
    // A session datagram that failed its check, from from: its source's.
    void failed(u8 kind, const u8* data, size_t size, const RelayEndpoint& from, bool answer,
                u64 now);
    // Challenges whom player's check names, at its new address and where
    // the number is.
    void challenge(Player& player, PathCheck::Ask ask);
    // The check's new address is challenged under a nonce of its own.
    void challenge_new(Player& player);
    static PathCheck::Known known(const Player& player) {
        return {player.at, player.round_trip, player.moved_from};
    }
    // Whether it is an answer that a path check waits for.
    bool answered(Game& game, u16 id, Player& player, const u8* data, size_t size,
                  const RelayEndpoint& from, u64 now);
    // Moves the number, keeps it or closes the check once it may.
    void settle(Game& game, u16 id, Player& player, u64 now);
    // What the check decided, done: the number moved, kept or taken back,
    // and its line.
    void apply(Game& game, u16 id, Player& player, PathCheck::Verdict verdict, u64 now);
    // Whether a join whose signature holds may have a number; when not, the
    // join's nonce is told why.
    // Remembers a join that made a session, its cookie made at made.
    void remember_join(const Digest& digest, u64 made, u64 now);
    bool join_checks(Game* game, Player* old, const RelayEndpoint& from, const std::string& tag,
                     const u8* nonce, u64 now);
    bool forget_an_idle_game(u64 now);
    void drop_game(Table<Key, Game>::iterator g);
    bool take_id(u16 id, size_t size, const RelayEndpoint& from, Source& source, u64 now);
    // The open game's refusal to an open-game datagram of size bytes: only
    // to one at least as large, and about once a second per source.
    void open_refusal(const RelayEndpoint& from, Source& source, tunnel_wire::OpenRefusal why,
                      size_t size, u64 now);
    void first_heard(u16 id, Peer& peer, const RelayEndpoint& from, u64 now);
    // A datagram from an address other than the id's, while the id's is heard.
    void claim_datagram(u16 id, Peer& peer, const RelayEndpoint& from, Source& source, size_t size,
                        u64 now);
    // An answer to a nonce keep-alive, from from for id.
    void nonce_answered(u16 id, const u8* nonce, const RelayEndpoint& from, Source& source,
                        u64 now);
    void send_nonce(u16 id, const RelayEndpoint& to, u64 now);
    // What the id's claim decided, done; from is the address whose proof
    // led to it, if any, and trip that proof's round trip.
    void apply_claim(u16 id, Peer& peer, OpenClaim::Verdict verdict, const RelayEndpoint* from,
                     u64 trip, u64 now);
    void leave(u16 id, Peer& peer, u64 now);
    // why makes the reason's text, only when the line is said.
    template <typename Why>
    void refuse(const RelayEndpoint& from, Source* source, Why why, u64 now,
                Minute* budget = nullptr);
    bool hold(HeldQueue& held, u16 sender, u16 receiver, const u8* data, size_t size, u64 now);
    void unhold(HeldQueue& held, std::deque<Held>::iterator it);
    template <typename Deliver>
    void release_held(HeldQueue& held, u16 id, Deliver deliver);
    void release(u16 id, Peer& peer, u64 now);
    void release(Game& game, u16 id, Player& player, u64 now);
    void expire(HeldQueue& held, u64 now);
    void send_to(Peer& peer, const u8* data, size_t size, u64 now);
    void send_to(Player& player, u16 sender, const u8* payload, size_t n, u64 now);
    void drop_player(Game& game, u16 id);
    void tick_open(u64 now);
    void tick_games(u64 now);
    bool keepalive_due(u64 heard, u64 sent, u64 keepalive_at, u64 now) const;
    // An event line, within its budget of lines a minute (a coded game's
    // own, or that of the open game and strangers); line makes its text,
    // only when it is said, so a stranger's left-out line costs little.
    bool room_for_line(u64 now, Minute* budget);
    template <typename Line>
    void say(Line line, u64 now, Minute* budget = nullptr) {
        if (room_for_line(now, budget)) log_(line());
    }

    RelayLimits limits_;
    Send send_;
    Log log_;
    RelayCounts counts_;
    std::array<u8, 32> cookie_secret_{};
    std::array<u8, OpenClaim::kSecret> claim_secret_{};  // the open game's nonce keep-alives
    // What a datagram of no live session is checked with: a table of one
    // player, never at any address, and a key of the process's own.
    Table<u16, Player> decoy_;
    std::array<u8, tunnel_wire::kSessionKey> decoy_key_{};

    Ordered<u16, Peer> peers_;
    Table<u64, u16> owner_;  // address key -> the active id it speaks for
    Ordered<u64, Source> sources_;
    Ordered<u32, Host> hosts_;
    HeldQueue held_;
    size_t held_bytes_ = 0;  // in all queues

    Table<Key, Game> games_;
    Table<u32, SessionPlace> sessions_;
    Table<u32, Displaced> displaced_;     // at most one for each player
    Table<u32, size_t> host_sessions_;    // IP -> coded numbers joined from it
    Table<u32, size_t> host_games_;       // IP -> coded games it made
    Table<u32, size_t> prefix_sessions_;  // /24 -> coded numbers joined from it
    Table<u32, size_t> prefix_games_;     // /24 -> coded games made from it
    // Joins that made a session, by digest, with their cookies' times, in the
    // order they came; and the newest cookie time forgotten to make room.
    Ordered<Digest, u64> joins_seen_;
    std::optional<u64> join_floor_;

    Minute others_;
    Minute refusals_;  // signed joins refused: players', which strangers cannot spend
    u64 last_count_ = 0;
    bool counted_once_ = false;
};
