// The inside of the game host's tunnel (tunnel_client.h): its state and
// the functions its files share. Every function that takes a Live runs with
// its lock held.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tunnel/number_standing.h"
#include "tunnel/relay_silence.h"
#include "tunnel/relay_socket.h"
#include "tunnel/tunnel_client.h"
#include "tunnel/tunnel_e2e.h"
#include "tunnel/tunnel_wire.h"

namespace tunnel_client::detail {

namespace tw = tunnel_wire;

// The host sends a keep-alive of its own when it has sent nothing for this
// long (the relay's own period once a coded game's welcome names it), so a
// router that keeps a mapping only for outgoing traffic keeps it.
constexpr u64 kKeepaliveMs = 20000;

// A datagram for the game (id: its sender) or for the relay (id: its
// receiver).
struct Slot {
    u16 id;
    u16 size;
    u8 bytes[tw::kMaxPayload];
};

// A bounded queue of datagrams, oldest first, its room made once.
class Ring {
public:
    explicit Ring(u32 slots) : slots_(slots) {}
    bool empty() const { return count_ == 0; }
    bool full() const { return count_ == slots_.size(); }
    const Slot& front() const { return slots_[head_]; }
    void pop() {
        head_ = (head_ + 1) % slots_.size();
        --count_;
    }
    void push(u16 id, const u8* bytes, u32 size) {
        Slot& s = slots_[(head_ + count_++) % slots_.size()];
        s.id = id;
        s.size = static_cast<u16>(size);
        std::memcpy(s.bytes, bytes, size);
    }
    void clear() { head_ = count_ = 0; }

private:
    std::vector<Slot> slots_;
    u32 head_ = 0;
    u32 count_ = 0;
};

// Where a coded game's join stands.
enum class Step { kHello, kJoin, kJoined };

// The tunnel once it is on. `lock` guards every field below it: the
// tunnel's thread holds it while it takes or answers a batch of datagrams or keeps
// a deadline, the game's socket calls while they send or take a datagram.
// Neither waits for anything under it, and the thread never takes the big
// guest lock, so no guest code runs under it and the two locks never wait
// for each other.
struct Live {
    RelaySocket sock;  // the tunnel's own socket to the relay
    int wake = -1;     // eventfd: the thread is to stop, or to look at its deadlines
    std::thread thread;

    // Held by whoever reads the socket, from the read until what it read is
    // taken, so datagrams are taken in the order they came; taken before
    // `lock`, and by the game's calls only when free.
    std::mutex reading;
    Batch batch;

    std::mutex lock;
    bool stop = false;
    tw::GameKeys keys;
    std::unique_ptr<tw::Session> session;     // a coded game
    std::unique_ptr<tunnel_e2e::Layer> ends;  // its players' own layer
    std::string tag;                          // the game's tag for lines
    Step step = Step::kHello;
    u8 asking[tw::kJoinSize];  // the hello or join that goes again
    size_t asking_size = 0;
    u64 asked_at = 0;
    u64 step_since = 0;
    u64 last_sent = 0;
    std::atomic<u64> game_read_at{0};  // also read by the thread without the lock
    std::string refused;               // why the relay last refused the join, said once
    bool refusal_told = false;         // and a refusal's line was not left out
    u64 refused_until = 0;             // when to ask again
    std::string open_refused;  // why the relay refused the open game, said until it carries it
    u64 shared_said_at = 0;    // the line of another player on our number
    bool shared_said = false;
    NumberStanding number;
    Ring inbox{kInboxSlots};
    Ring waiting{kWaitingSlots};
    u64 lost = 0;
    u64 dropped = 0;  // arrivals the full inbox had no room for
    // An "unknown" of the joined session, not yet acted on, and whether the
    // relay has shown since that it knows the session.
    bool doubted = false;
    bool shown_alive = false;
    u64 doubted_at = 0;
    u32 doubt_asks = 0;   // asks sent since the doubt began
    bool said_again = false;  // "unknown" since the first of them
    u64 ask_sent_at = 0;  // the last ask's
    u64 round_trip = 0;   // the path's, as last measured: hello to cookie, ask to answer
    // When the relay was last heard (a datagram that holds), when a quiet
    // relay was last asked, and the lines that told the player of the
    // silence since.
    RelaySilence silence{0};
    u64 quiet_asked_at = 0;
    u64 nonce_asked_at = 0;           // the open game's ask for a nonce keep-alive
    u8 probe_nonce[tw::kNonce] = {};  // of the last probe
    bool probed = false;
    u64 unknown_rejoin_at = 0;
    bool unknown_rejoined = false;
    u64 unknowns_not_sent = 0;
    LineBudget budget;
};
extern Setup setup;

u64 now_ms();
// Milliseconds from then to now; none when then is the later, as a time
// another thread took after ours may be.
inline u64 since(u64 now, u64 then) { return now > then ? now - then : 0; }
// 1, 10, 100, ...: a line for what may come in floods tells the count then.
inline bool is_tenfold(u64 n) {
    while (n >= 10 && n % 10 == 0) n /= 10;
    return n == 1;
}
bool trace_on();

// An event line of the tunnel's, within its budget; false when left out.
bool say(Live& t, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The relay has told that another host plays as our number.
void number_shared(Live& t, u64 now);
// One datagram to the relay as it is; a failure is the network's loss.
void send_raw(Live& t, const u8* datagram, size_t size);
// A payload to a peer.
void send_datagram(Live& t, u16 receiver, const u8* payload, u32 n);
void send_keepalive(Live& t);
// The thread is to look at its deadlines.
void wake_thread(Live& t);
// The relay carried the game to us.
void carried(Live& t, u64 now);

// A coded game's join and session (client_join.cpp).
void join_anew(Live& t, u64 now);
void send_ask(Live& t, u64 now);
void answer_relay(Live& t, tw::Session::Opened what, const u8* datagram, size_t size, u64 now);
u64 keep_doubt(Live& t, u64 now);
bool keep_join(Live& t, u64 now, u64* next);

}  // namespace tunnel_client::detail
