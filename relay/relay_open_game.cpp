// The open game: an id belongs to the address that first used it until that
// address has been silent for the idle time, or until another address
// proves a claim on it that the id's own address does not answer
// (relay/open_claim.h); an address first heard is sent one keep-alive and
// nothing more until it answers.
#include <algorithm>
#include <cstring>

#include "relay/relay_core.h"
#include "relay/relay_core_parts.h"

namespace tw = tunnel_wire;
using namespace relay_parts;

namespace {

// The open game's refusal goes to a source at most this often: a forged
// source draws one small datagram now and then.
constexpr u64 kOpenRefusalEvery = 1000;
// A claim is sent its nonce keep-alive at most this often per source: a
// forged source draws one small datagram now and then.
constexpr u64 kNonceEvery = 1000;

}  // namespace

void RelayCore::open_datagram(const u8* data, size_t size, const RelayEndpoint& from,
                              Source& source, u64 now) {
    const u16 sender = tw::get16(data), receiver = tw::get16(data + 2);
    // Receiver 0 with nothing more, or with a nonce, is a keep-alive's answer.
    if (receiver == sender ||
        (receiver == 0 && size != kHeader && size != tw::kNonceKeepaliveSize)) {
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
    if (receiver == 0 && size == tw::kNonceKeepaliveSize)
        return nonce_answered(sender, data + kHeader, from, source, now);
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
        if (peer.active) apply_claim(id, peer, peer.claim.step(now), nullptr, 0, now);
        if (peer.active && peer.at.same_place(from)) {
            bool made;
            peers_.touch(id, &made);
            peer.heard = now;
            peer.at.local = from.local;
            if (!peer.answered) {
                peer.answered = true;
                release(id, peer, now);
                // At most its round trip, should another address claim the
                // id: a host answers the keep-alive at once.
                peer.round_trip = std::max<u64>(now - peer.keepalive_at, 1);
            }
            apply_claim(id, peer, peer.claim.heard(now), nullptr, 0, now);
            return true;
        }
        if (peer.active && now - peer.heard < limits_.idle_ms) {
            claim_datagram(id, peer, from, source, size, now);
            return false;
        }
        if (peer.active) leave(id, peer, now);
        if (peer.at.same_place(from))
            say([&] { return "id " + std::to_string(id) + " joined again from " + from.text(); },
                now);
        else
            say(
                [&] {
                    return "id " + std::to_string(id) + " changed address from " + peer.at.text() +
                           " to " + from.text();
                },
                now);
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
    peer = Peer{};
    peer.at = from;
    peer.heard = peer.sent = peer.keepalive_at = now;
    owner_[from.key()] = id;
    // The source may be forged: one keep-alive, no larger than any
    // datagram, and what waits for the id once it answers.
    const u8 keepalive[kHeader] = {0, 0, static_cast<u8>(id >> 8), static_cast<u8>(id)};
    send_to(peer, keepalive, sizeof keepalive, now);
    ++counts_.keepalives;
}

void RelayCore::claim_datagram(u16 id, Peer& peer, const RelayEndpoint& from, Source& source,
                               size_t size, u64 now) {
    const OpenClaim& claim = peer.claim;
    if (claim.claimant().same_place(from)) {
        if (claim.state() == OpenClaim::State::kAsking) {
            ++counts_.refused;  // it waits for the verdict
            return;
        }
        if (claim.state() == OpenClaim::State::kRefusing) {
            open_refusal(from, source, tw::kOpenIdTaken, size, now);
            refuse(
                from, &source,
                [&] {
                    return "id " + std::to_string(id) + " belongs to " + peer.at.text() +
                           ", which answers the relay";
                },
                now);
            return;
        }
    }
    // Unproven: it may be forged, so it holds nothing until it shows it
    // hears the relay where it is; its nonce is no larger than the claim
    // (a host asks with one of that size when the relay stays silent).
    ++counts_.refused;
    if (size < tw::kNonceKeepaliveSize || (source.nonced && now - source.nonce_at < kNonceEvery))
        return;
    source.nonced = true;
    source.nonce_at = now;
    send_nonce(id, from, now);
}

void RelayCore::send_nonce(u16 id, const RelayEndpoint& to, u64 now) {
    u8 out[tw::kNonceKeepaliveSize] = {0, 0, static_cast<u8>(id >> 8), static_cast<u8>(id)};
    OpenClaim::nonce_for(claim_secret_.data(), to, id, now, out + kHeader);
    send_(to, out, sizeof out);
    ++counts_.keepalives;
}

void RelayCore::nonce_answered(u16 id, const u8* nonce, const RelayEndpoint& from, Source& source,
                               u64 now) {
    Peer* found = peers_.find(id);
    // An id nobody holds is taken by the address's datagrams as ever.
    if (!found || !found->active || now - found->heard >= limits_.idle_ms) return;
    Peer& peer = *found;
    const std::optional<u64> made = OpenClaim::made_at(claim_secret_.data(), from, id, nonce, now);
    if (peer.at.same_place(from)) {
        // Its own address speaks, whatever the nonce.
        if (made) peer.round_trip = std::max<u64>(now - *made, 1);
        take_id(id, kHeader, from, source, now);
        return;
    }
    // A host's ask for a nonce, or a stale or forged answer: a claim that
    // proves nothing yet.
    if (!made) return claim_datagram(id, peer, from, source, tw::kNonceKeepaliveSize, now);
    const u64 trip = std::max<u64>(now - *made, 1);
    auto owned = owner_.find(from.key());
    if (owned != owner_.end() && owned->second != id) return;  // it speaks for another id
    apply_claim(
        id, peer,
        peer.claim.take(from, trip, {peer.at, peer.heard, peer.round_trip}, limits_.idle_ms, now),
        &from, trip, now);
}

void RelayCore::apply_claim(u16 id, Peer& peer, OpenClaim::Verdict verdict,
                            const RelayEndpoint* from, u64 trip, u64 now) {
    using Verdict = OpenClaim::Verdict;
    const OpenClaim& claim = peer.claim;
    const auto tell_claimant = [&] {
        const RelayEndpoint& to = claim.claimant();
        Source* source = sources_.find(to.key());
        // About once a second, as its claims are refused.
        if (!source || !source->open_refused ||
            now - source->open_refused_at >= kOpenRefusalEvery) {
            if (source) {
                source->open_refused = true;
                source->open_refused_at = now;
            }
            u8 out[tw::kOpenRefusalSize];
            tw::write_open_refusal(out, tw::kOpenIdTaken);
            send_(to, out, sizeof out);
        }
        refuse(
            to, source,
            [&] {
                return "id " + std::to_string(id) + " belongs to " + peer.at.text() +
                       ", which answers the relay";
            },
            now);
    };
    const auto move_to = [&](const RelayEndpoint& to, u64 trip) {
        owner_.erase(peer.at.key());
        peer.at = to;
        owner_[to.key()] = id;
        peer.heard = now;
        peer.answered = true;
        peer.round_trip = trip;
        release(id, peer, now);
    };
    switch (verdict) {
        case Verdict::kNone:
            return;
        case Verdict::kAsk:
            return send_nonce(id, peer.at, now);
        case Verdict::kRefuse:
            return tell_claimant();
        case Verdict::kMove: {
            auto owned = owner_.find(claim.claimant().key());
            if (owned != owner_.end() && owned->second != id) return;
            say(
                [&] {
                    return "id " + std::to_string(id) + " moved from " + peer.at.text() + " to " +
                           claim.claimant().text() + ": " + peer.at.text() +
                           " did not answer the relay and was silent for " +
                           seconds(now - peer.heard) + " s";
                },
                now);
            return move_to(claim.claimant(), claim.claimant_trip());
        }
        case Verdict::kBack:
            say(
                [&] {
                    return "id " + std::to_string(id) + " moved back from " + peer.at.text() +
                           " to " + from->text() + ": " + from->text() + " answered again, so " +
                           peer.at.text() + " is another player";
                },
                now);
            move_to(*from, trip);
            return tell_claimant();
    }
}

void RelayCore::leave(u16 id, Peer& peer, u64 now) {
    peer.claim.clear();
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
        apply_claim(id, peer, peer.claim.step(now), nullptr, 0, now);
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
