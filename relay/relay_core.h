// The relay's rules, without sockets or clocks: what to do with each tunnel
// datagram that arrives and what the passing of time asks for. The program
// (main.cpp) feeds it datagrams and the time; tests feed it exact times.
//
// A tunnel datagram is a 16-bit sender id, a 16-bit receiver id (both
// big-endian) and at most 2044 payload bytes. A peer's address is the
// source of the datagrams that carry its id as sender; an id belongs to the
// address that first used it until that address has been silent for the
// idle time. Datagrams are forwarded unchanged, and only ever to an address
// that has sent to the relay.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "runtime/types.h"

// An IPv4 address and UDP port, host order. local is the relay's own address
// that the datagram came in on (network order, 0 when not known): the answer
// leaves from there.
struct RelayEndpoint {
    u32 ip = 0;
    u16 port = 0;
    u32 local = 0;

    u64 key() const { return u64(ip) << 16 | port; }
    bool same_place(const RelayEndpoint& o) const { return ip == o.ip && port == o.port; }
    std::string text() const;
};

struct RelayLimits {
    u64 idle_ms = 60000;       // an id's address is free after this much silence
    u64 keepalive_ms = 20000;  // an idle peer is sent a keep-alive after this
    u32 rate = 2000;           // datagrams per second per source address; 0: no bound
    u64 hold_ms = 10000;       // how long a datagram for an unheard id waits
    size_t held_per_id = 64;
    size_t held_total = 1024;
    size_t max_ids = 4096;          // ids known at once, silent ones included
    size_t max_sources = 8192;      // source addresses followed for the rate bound
    u64 refusal_every_ms = 60000;   // at most one refusal line per address
    size_t lines_per_minute = 120;  // every event line, all addresses together
    u64 count_every_ms = 600000;
};

struct RelayCounts {
    u64 forwarded = 0;
    u64 held = 0;      // datagrams that waited for their receiver
    u64 released = 0;  // held datagrams sent when their receiver spoke
    u64 keepalives = 0;
    u64 malformed = 0;  // too short, too long, id 0 or sent to the sender itself
    u64 refused = 0;    // an id held by another address, or a second id
    u64 over_rate = 0;
    u64 not_held = 0;    // no room to hold, or held too long
    u64 unfollowed = 0;  // from a new address while every followed one had an id
    u64 lines_left_out = 0;
};

class RelayCore {
public:
    using Send = std::function<void(const RelayEndpoint& to, const u8* data, size_t size)>;
    using Log = std::function<void(const std::string& line)>;

    RelayCore(RelayLimits limits, Send send, Log log);

    static constexpr size_t kHeader = 4;
    static constexpr size_t kLargest = 2048;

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
    size_t held_now() const { return held_.size(); }

private:
    struct Peer {
        RelayEndpoint at;
        u64 heard = 0;  // when it last sent
        u64 sent = 0;   // when the relay last sent to it
        bool active = true;
    };
    struct Source {
        double tokens = 0;
        u64 seen = 0;
        u64 refusal_told = 0;
        bool told = false;
    };
    struct Held {
        u16 receiver;
        u64 since;
        std::basic_string<u8> bytes;
    };

    bool take_id(u16 id, const RelayEndpoint& from, Source& source, u64 now);
    void leave(u16 id, Peer& peer, u64 now);
    void refuse(const RelayEndpoint& from, Source& source, const std::string& why, u64 now);
    void hold(u16 receiver, const u8* data, size_t size, u64 now);
    void release(u16 id, Peer& peer, u64 now);
    void send_to(Peer& peer, const u8* data, size_t size, u64 now);
    // An event line, within the budget of lines a minute.
    void say(const std::string& line, u64 now);

    RelayLimits limits_;
    Send send_;
    Log log_;
    RelayCounts counts_;
    std::unordered_map<u16, Peer> peers_;
    std::unordered_map<u64, u16> owner_;  // address key -> the active id it speaks for
    std::unordered_map<u64, Source> sources_;
    std::deque<Held> held_;
    std::unordered_map<u16, size_t> held_for_;
    u64 minute_start_ = 0;
    size_t minute_lines_ = 0;
    u64 last_count_ = 0;
    bool counted_once_ = false;
};
