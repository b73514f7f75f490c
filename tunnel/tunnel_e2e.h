// The players' own layer of a coded game: each payload that one host sends
// another through the relay is sealed under the players' key, which every
// host makes from the game code (GameKeys::end_key) and the relay never
// sees. The relay carries it as the payload of its data datagrams
// (tunnel/tunnel_wire.h) and can still drop it, delay it and see its size,
// its sender and its receiver, but cannot read it, make one, change one or
// have one taken twice.
//
// A sealed payload, every number big-endian:
//   salt(8) | counter u64 | the payload, encrypted | tag(16)
// XChaCha20-Poly1305 under the players' key, the 24-byte nonce being
//   sender id u16 | receiver id u16 | salt(8) | counter u64 | 00 00 00 00
// so that a datagram made for one receiver, or said by the relay to come
// from another sender, fails its tag.
//
// A nonce must never come twice under the key, across a host's restarts
// too, and the host keeps nothing between runs. So the salt is random for
// each run, and the counters to each receiver start at the run's start on
// the wall clock, in milliseconds, times 2^20, and go up by one a datagram:
// a later run starts above all that an earlier one can have sent (which
// would take 2^20 datagrams to one player for each millisecond between
// their starts), so a player's newer run is taken at once.
//
// Each host keeps, for each sender, the windows of its last kRuns runs by
// their salt, and takes a counter of a run once, and only within the 64
// below the highest it has taken of that run (tunnel_wire::ReplayWindow),
// so a datagram replayed, or held back beyond the window, is never the
// game's. The run last taken leads: another run's
// datagram is taken only when its counter is above all that the leader has
// sent (a later run), or when the leader has been silent for kLeadMs. So
// what an earlier run sent is not taken while the later one plays, and a
// player's own run is heard again within kLeadMs of one that another
// holder of the code forged in its name with a higher counter, however
// high; a sender's clock that went back costs it kLeadMs at most.
// A host that itself restarts knows nothing of what it took before.

#pragma once

#include <array>
#include <cstddef>

#include "tunnel/tunnel_wire.h"
#include "common/int_types.h"

namespace tunnel_e2e {

constexpr size_t kSalt = 8;
constexpr size_t kCounter = 8;
constexpr size_t kTag = 16;
constexpr size_t kHead = kSalt + kCounter;
constexpr size_t kOverhead = kHead + kTag;
constexpr size_t kMaxPeers = 16;
// Counters of a run start at its start time in milliseconds shifted by this.
constexpr unsigned kCounterShift = 20;
// A sender's runs whose windows are kept; the one longest not taken is
// forgotten for a new one.
constexpr size_t kRuns = 32;
// How long the run last taken leads without being heard.
constexpr u64 kLeadMs = 2000;

static_assert(kOverhead == tunnel_wire::kEndOverhead);

// Milliseconds since 1970 on the wall clock.
u64 wall_clock_ms();
// Milliseconds on a steady clock.
u64 steady_ms();

class Layer {
public:
    // The players' key, the own id and the ids of the other players; the
    // run's start and salt (tests give their own; by default the wall clock
    // and random bytes).
    Layer(const u8* key, u16 own_id, const u16* peers, size_t peer_count,
          u64 start_ms = wall_clock_ms(), const u8* salt = nullptr);
    ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    // Seals n payload bytes for receiver into out (n + kOverhead bytes, apart
    // from the payload); 0 when receiver is not a player.
    size_t seal(u16 receiver, const u8* payload, size_t n, u8* out);

    enum class Opened { kTaken, kStranger, kForged, kReplayed };
    // Opens what sender sent of size bytes into out (size - kOverhead bytes,
    // apart from d) at now_ms; *n is the payload's length when taken. Only
    // a taken one moves the sender's windows.
    Opened open(u16 sender, const u8* d, size_t size, u8* out, size_t* n, u64 now_ms = steady_ms());

    struct Counts {
        u64 taken = 0;
        u64 stranger = 0;  // not a player, or too short to be sealed
        u64 forged = 0;    // its tag fails: another key, sender or receiver, or changed
        u64 replayed = 0;  // taken before, older than the window, or an earlier run's
    };
    const Counts& counts() const { return counts_; }
    u64 dropped() const { return counts_.stranger + counts_.forged + counts_.replayed; }

private:
    struct Run {
        std::array<u8, kSalt> salt{};
        tunnel_wire::ReplayWindow taken;
        u64 heard = 0;  // when one of it was last taken
    };
    struct Peer {
        u16 id = 0;
        u64 sent = 0;  // the last counter sent to it
        std::array<Run, kRuns> runs{};
        size_t run_count = 0;
        size_t lead = 0;  // the run last taken, when run_count
    };
    Peer* peer(u16 id);
    // The run of that salt, or a place for it: free, or the one longest
    // not taken.
    Run* run_of(Peer& peer, const u8* salt, bool* kept);
    void nonce(u16 sender, u16 receiver, const u8* salt, u64 counter, u8* out) const;

    std::array<u8, tunnel_wire::kEndKey> key_{};
    u16 own_id_;
    std::array<u8, kSalt> salt_{};
    std::array<Peer, kMaxPeers> peers_{};
    size_t peer_count_ = 0;
    Counts counts_;
};

}  // namespace tunnel_e2e
