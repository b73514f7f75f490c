// The open game: an id belongs to the address that first used it until that
// address has been silent for the idle time, or for a few seconds when a
// new port of the same IP address speaks for it (a router's new mapping, a
// restarted host); an address first heard is sent one keep-alive and
// nothing more until it answers.
#include <cstring>

#include "relay/relay_core.h"
#include "relay/relay_core_parts.h"

namespace tw = tunnel_wire;
using namespace relay_parts;

namespace {

// The open game's refusal goes to a source at most this often: a forged
// source draws one small datagram now and then.
constexpr u64 kOpenRefusalEvery = 1000;

}  // namespace

void RelayCore::open_datagram(const u8* data, size_t size, const RelayEndpoint& from,
                              Source& source, u64 now) {
    const u16 sender = tw::get16(data), receiver = tw::get16(data + 2);
    // Receiver 0 with nothing more is a keep-alive's answer.
    if (receiver == sender || (receiver == 0 && size != kHeader)) {
        ++counts_.malformed;
        return;
    }
    if (!limits_.open_game) {
        open_refusal(from, source, tw::kNoOpenGame, size, now);
        refuse(
            from, &source,
            [&] {
                return std::string("this relay has no open game: the players need a game code");
            },
            now);
        return;
    }
    if (!take_id(sender, size, from, source, now) || receiver == 0) return;

    Peer* to = peers_.find(receiver);
    if (to && to->active && to->answered && now - to->heard < limits_.idle_ms) {
        send_to(*to, data, size, now);
        ++counts_.forwarded;
    } else {
        hold(held_, sender, receiver, data, size, now);
    }
}

bool RelayCore::take_id(u16 id, size_t size, const RelayEndpoint& from, Source& source, u64 now) {
    auto owned = owner_.find(from.key());
    if (owned != owner_.end() && owned->second != id) {
        Peer& other = *peers_.find(owned->second);
        if (now - other.heard < limits_.idle_ms) {
            refuse(
                from, &source,
                [&] {
                    return std::string("it speaks for id " + std::to_string(owned->second) +
                                       " already, not for " + std::to_string(id));
                },
                now);
            return false;
        }
        leave(owned->second, other, now);
    }

    if (Peer* found = peers_.find(id)) {
        Peer& peer = *found;
        if (peer.active && peer.at.same_place(from)) {
            bool made;
            peers_.touch(id, &made);
            peer.heard = now;
            peer.at.local = from.local;
            if (!peer.answered) {
                peer.answered = true;
                release(id, peer, now);
            }
            return true;
        }
        const bool earlier_port = peer.active && peer.at.ip == from.ip;
        if (peer.active && now - peer.heard < limits_.idle_ms &&
            (!earlier_port || now - peer.heard < limits_.port_silent_ms)) {
            open_refusal(from, source, earlier_port ? tw::kOpenIdOfEarlierPort : tw::kOpenIdTaken,
                         size, now);
            refuse(
                from, &source,
                [&] {
                    return "id " + std::to_string(id) +
                           (earlier_port ? " is held for its earlier port " : " belongs to ") +
                           peer.at.text();
                },
                now);
            return false;
        }
        if (earlier_port && now - peer.heard < limits_.idle_ms) {
            // A router's new mapping or a restarted host: the same machine.
            peer.active = false;
            owner_.erase(peer.at.key());
            say(
                [&] {
                    return "id " + std::to_string(id) + " moved from " + peer.at.text() + " to " +
                           from.text() + ": the earlier port was silent for " +
                           seconds(now - peer.heard) + " s";
                },
                now);
        } else {
            if (peer.active) leave(id, peer, now);
            if (peer.at.same_place(from))
                say(
                    [&] {
                        return "id " + std::to_string(id) + " joined again from " + from.text();
                    },
                    now);
            else
                say(
                    [&] {
                        return "id " + std::to_string(id) + " changed address from " +
                               peer.at.text() + " to " + from.text();
                    },
                    now);
        }
        bool made;
        peers_.touch(id, &made);
        first_heard(id, peer, from, now);
        return true;
    }

    if (peers_.size() >= limits_.max_ids) {
        // The least recently heard is the one to forget, if it is silent.
        const u16 oldest = peers_.oldest();
        Peer& gone = *peers_.find(oldest);
        if (gone.active && now - gone.heard < limits_.idle_ms) {
            refuse(
                from, &source,
                [&] {
                    return std::string("the relay knows " + std::to_string(limits_.max_ids) +
                                       " ids already");
                },
                now);
            return false;
        }
        if (gone.active) leave(oldest, gone, now);
        peers_.erase(oldest);
    }
    bool made;
    Peer& peer = peers_.touch(id, &made);
    say([&] { return "id " + std::to_string(id) + " joined from " + from.text(); }, now);
    first_heard(id, peer, from, now);
    return true;
}

void RelayCore::first_heard(u16 id, Peer& peer, const RelayEndpoint& from, u64 now) {
    peer = Peer{from, now, now, now, true, false};
    owner_[from.key()] = id;
    // The source may be forged: one keep-alive, no larger than any
    // datagram, and what waits for the id once it answers.
    const u8 keepalive[kHeader] = {0, 0, static_cast<u8>(id >> 8), static_cast<u8>(id)};
    send_to(peer, keepalive, sizeof keepalive, now);
    ++counts_.keepalives;
}

void RelayCore::leave(u16 id, Peer& peer, u64 now) {
    peer.active = false;
    owner_.erase(peer.at.key());
    say(
        [&] {
            return "id " + std::to_string(id) + " left: " + peer.at.text() + " was silent for " +
                   seconds(now - peer.heard) + " s";
        },
        now);
}

void RelayCore::open_refusal(const RelayEndpoint& from, Source& source, tw::OpenRefusal why,
                             size_t size, u64 now) {
    if (size < tw::kOpenRefusalSize ||
        (source.open_refused && now - source.open_refused_at < kOpenRefusalEvery))
        return;
    source.open_refused = true;
    source.open_refused_at = now;
    u8 out[tw::kOpenRefusalSize];
    tw::write_open_refusal(out, why);
    send_(from, out, sizeof out);
}

void RelayCore::tick_open(u64 now) {
    for (auto& [id, entry] : peers_.map) {
        Peer& peer = entry.value;
        if (!peer.active) continue;
        if (now - peer.heard >= limits_.idle_ms) {
            leave(id, peer, now);
        } else if (peer.answered && keepalive_due(peer.heard, peer.sent, peer.keepalive_at, now)) {
            // Sender 0 is no peer: the host answers it and its game never
            // sees it; the players' routers keep their mapping open.
            const u8 keepalive[kHeader] = {0, 0, static_cast<u8>(id >> 8), static_cast<u8>(id)};
            peer.keepalive_at = now;
            send_to(peer, keepalive, sizeof keepalive, now);
            ++counts_.keepalives;
        }
    }
    expire(held_, now);
}
