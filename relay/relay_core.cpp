#include "relay/relay_core.h"

#include <algorithm>
#include <cstdio>

namespace {

constexpr u64 kMinute = 60000;
// A source address quiet for this long is forgotten (its rate and its
// refusal line start afresh).
constexpr u64 kSourceForgotten = 2 * kMinute;

u16 word_at(const u8* d) { return static_cast<u16>(d[0] << 8 | d[1]); }

std::string seconds(u64 ms) { return std::to_string((ms + 500) / 1000); }

}  // namespace

std::string RelayEndpoint::text() const {
    char out[32];
    std::snprintf(out, sizeof out, "%u.%u.%u.%u:%u", ip >> 24, ip >> 16 & 255, ip >> 8 & 255,
                  ip & 255, port);
    return out;
}

RelayCore::RelayCore(RelayLimits limits, Send send, Log log)
    : limits_(limits), send_(std::move(send)), log_(std::move(log)) {}

void RelayCore::say(const std::string& line, u64 now) {
    if (minute_lines_ == 0 || now - minute_start_ >= kMinute) {
        minute_start_ = now;
        minute_lines_ = 0;
    }
    if (minute_lines_ >= limits_.lines_per_minute) {
        ++counts_.lines_left_out;
        return;
    }
    ++minute_lines_;
    log_(line);
}

void RelayCore::datagram(const u8* data, size_t size, const RelayEndpoint& from, u64 now) {
    if (size < kHeader || size > kLargest) {
        ++counts_.malformed;
        return;
    }
    const u16 sender = word_at(data), receiver = word_at(data + 2);
    if (sender == 0 || receiver == 0 || receiver == sender) {
        ++counts_.malformed;
        return;
    }

    auto found = sources_.find(from.key());
    if (found == sources_.end()) {
        if (sources_.size() >= limits_.max_sources) {
            // Room is made from an address that speaks for no id: otherwise
            // one host sending once from each of that many ports would keep
            // every new player out until they are forgotten.
            auto spare = std::find_if(sources_.begin(), sources_.end(),
                                      [&](const auto& s) { return !owner_.count(s.first); });
            if (spare == sources_.end()) {
                ++counts_.unfollowed;
                return;
            }
            sources_.erase(spare);
        }
        found = sources_.emplace(from.key(), Source{static_cast<double>(limits_.rate), now}).first;
    }
    Source& source = found->second;
    if (limits_.rate) {
        const double burst = limits_.rate;
        source.tokens = std::min(burst, source.tokens + (now - source.seen) * (burst / 1000.0));
        if (source.tokens < 1) {
            source.seen = now;
            ++counts_.over_rate;
            return;
        }
        source.tokens -= 1;
    }
    source.seen = now;

    if (!take_id(sender, from, source, now)) return;

    auto to = peers_.find(receiver);
    if (to != peers_.end() && to->second.active && now - to->second.heard < limits_.idle_ms) {
        send_to(to->second, data, size, now);
        ++counts_.forwarded;
    } else {
        hold(receiver, data, size, now);
    }
}

bool RelayCore::take_id(u16 id, const RelayEndpoint& from, Source& source, u64 now) {
    auto owned = owner_.find(from.key());
    if (owned != owner_.end() && owned->second != id) {
        Peer& other = peers_[owned->second];
        if (now - other.heard < limits_.idle_ms) {
            refuse(from, source,
                   "it speaks for id " + std::to_string(owned->second) + " already, not for " +
                       std::to_string(id),
                   now);
            return false;
        }
        leave(owned->second, other, now);
    }

    auto found = peers_.find(id);
    if (found != peers_.end()) {
        Peer& peer = found->second;
        if (peer.active && peer.at.same_place(from)) {
            peer.heard = now;
            peer.at.local = from.local;
            return true;
        }
        if (peer.active && now - peer.heard < limits_.idle_ms) {
            refuse(from, source, "id " + std::to_string(id) + " belongs to " + peer.at.text(), now);
            return false;
        }
        if (peer.active) leave(id, peer, now);
        if (peer.at.same_place(from))
            say("id " + std::to_string(id) + " joined again from " + from.text(), now);
        else
            say("id " + std::to_string(id) + " changed address from " + peer.at.text() + " to " +
                    from.text(),
                now);
        peer.at = from;
        peer.heard = now;
        peer.sent = now;
        peer.active = true;
        owner_[from.key()] = id;
        release(id, peer, now);
        return true;
    }

    if (peers_.size() >= limits_.max_ids) {
        // Room is made from an id that has gone silent, if there is one.
        auto gone = std::find_if(peers_.begin(), peers_.end(), [&](const auto& p) {
            return !p.second.active || now - p.second.heard >= limits_.idle_ms;
        });
        if (gone == peers_.end()) {
            refuse(from, source,
                   "the relay knows " + std::to_string(limits_.max_ids) + " ids already", now);
            return false;
        }
        if (gone->second.active) leave(gone->first, gone->second, now);
        peers_.erase(gone);
    }
    Peer& peer = peers_[id];
    peer.at = from;
    peer.heard = now;
    peer.sent = now;
    owner_[from.key()] = id;
    say("id " + std::to_string(id) + " joined from " + from.text(), now);
    release(id, peer, now);
    return true;
}

void RelayCore::leave(u16 id, Peer& peer, u64 now) {
    peer.active = false;
    owner_.erase(peer.at.key());
    say("id " + std::to_string(id) + " left: " + peer.at.text() + " was silent for " +
            seconds(now - peer.heard) + " s",
        now);
}

void RelayCore::refuse(const RelayEndpoint& from, Source& source, const std::string& why, u64 now) {
    ++counts_.refused;
    if (source.told && now - source.refusal_told < limits_.refusal_every_ms) return;
    source.told = true;
    source.refusal_told = now;
    say("refused " + from.text() + ": " + why, now);
}

void RelayCore::hold(u16 receiver, const u8* data, size_t size, u64 now) {
    size_t& waiting = held_for_[receiver];
    if (held_.size() >= limits_.held_total || waiting >= limits_.held_per_id) {
        if (waiting == 0) held_for_.erase(receiver);
        ++counts_.not_held;
        return;
    }
    ++waiting;
    held_.push_back({receiver, now, std::basic_string<u8>(data, size)});
    ++counts_.held;
}

void RelayCore::release(u16 id, Peer& peer, u64 now) {
    auto waiting = held_for_.find(id);
    if (waiting == held_for_.end()) return;
    held_for_.erase(waiting);
    // In the order they came.
    for (auto it = held_.begin(); it != held_.end();) {
        if (it->receiver != id) {
            ++it;
            continue;
        }
        send_to(peer, it->bytes.data(), it->bytes.size(), now);
        ++counts_.released;
        it = held_.erase(it);
    }
}

void RelayCore::send_to(Peer& peer, const u8* data, size_t size, u64 now) {
    peer.sent = now;
    send_(peer.at, data, size);
}

void RelayCore::tick(u64 now) {
    for (auto& [id, peer] : peers_) {
        if (!peer.active) continue;
        if (now - peer.heard >= limits_.idle_ms) {
            leave(id, peer, now);
        } else if (limits_.keepalive_ms && now - peer.sent >= limits_.keepalive_ms) {
            // Sender 0 is no peer: the host drops it, and the players'
            // routers keep their mapping to the relay open.
            const u8 keepalive[kHeader] = {0, 0, static_cast<u8>(id >> 8), static_cast<u8>(id)};
            send_to(peer, keepalive, sizeof keepalive, now);
            ++counts_.keepalives;
        }
    }
    while (!held_.empty() && now - held_.front().since >= limits_.hold_ms) {
        auto waiting = held_for_.find(held_.front().receiver);
        if (waiting != held_for_.end() && --waiting->second == 0) held_for_.erase(waiting);
        held_.pop_front();
        ++counts_.not_held;
    }
    for (auto it = sources_.begin(); it != sources_.end();) {
        if (now - it->second.seen >= kSourceForgotten && !owner_.count(it->first))
            it = sources_.erase(it);
        else
            ++it;
    }
    if (!counted_once_) {
        counted_once_ = true;
        last_count_ = now;
    } else if (limits_.count_every_ms && now - last_count_ >= limits_.count_every_ms) {
        last_count_ = now;
        count_line();
    }
}

void RelayCore::count_line() {
    size_t active = 0;
    for (const auto& [id, peer] : peers_) active += peer.active;
    const RelayCounts& c = counts_;
    const u64 dropped = c.malformed + c.refused + c.over_rate + c.not_held + c.unfollowed;
    // Counted, never left out: it is how often it comes that bounds it.
    log_("count: " + std::to_string(active) + " ids active, " + std::to_string(c.forwarded) +
         " forwarded, " + std::to_string(c.released) + " sent after being held, " +
         std::to_string(held_.size()) + " now held, " + std::to_string(c.keepalives) +
         " keep-alives, " + std::to_string(dropped) + " dropped (" + std::to_string(c.malformed) +
         " malformed, " + std::to_string(c.refused) + " refused, " + std::to_string(c.over_rate) +
         " over the rate, " + std::to_string(c.not_held) + " not held, " +
         std::to_string(c.unfollowed) + " from too many addresses), " +
         std::to_string(c.lines_left_out) + " log lines left out");
}
