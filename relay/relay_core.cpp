#include "relay/relay_core.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "relay/join_cookie.h"

namespace tw = tunnel_wire;

namespace {

constexpr u64 kMinute = 60000;
// A source address quiet for this long is forgotten (its rate and its
// refusal line start afresh).
constexpr u64 kSourceForgotten = 2 * kMinute;
using join_cookie::kJoinRemembered;
// Joins of one number remembered at once: a number joins no more often
// than this in kJoinRemembered, so none is forgotten while its cookie holds.
constexpr size_t kPastJoins = 8;
// What keeping a held datagram costs besides its bytes: its entry and the
// allocator's share.
constexpr size_t kHeldCost = 96;
// The open game's refusal goes to a source at most this often: a forged
// source draws one small datagram now and then.
constexpr u64 kOpenRefusalEvery = 1000;
// How long a session whose number a join took from another address is
// watched for a datagram of its own: longer than a quiet host's keep-alive
// period, so a host still playing is heard.
constexpr u64 kDisplacedWatch = 30000;

const u8* hash_secret() {
    static const auto secret = [] {
        std::array<u8, crypto_shorthash_KEYBYTES> k{};
        tw::ready();
        tw::random_bytes(k.data(), k.size());
        return k;
    }();
    return secret.data();
}

std::string seconds(u64 ms) { return std::to_string((ms + 500) / 1000); }

// The /24 network of an address: one owner's addresses tend to share it.
u32 prefix_of(u32 ip) { return ip >> 8; }

size_t count_of(const std::unordered_map<u32, size_t, RelayHash>& t, u32 key) {
    auto it = t.find(key);
    return it == t.end() ? size_t(0) : it->second;
}

void count_down(std::unordered_map<u32, size_t, RelayHash>& t, u32 key) {
    auto it = t.find(key);
    if (it != t.end() && --it->second == 0) t.erase(it);
}

}  // namespace

size_t RelayHash::operator()(u64 v) const {
    u8 in[8], out[crypto_shorthash_BYTES];
    tw::put64(in, v);
    crypto_shorthash(out, in, sizeof in, hash_secret());
    size_t h;
    std::memcpy(&h, out, sizeof h);
    return h;
}

size_t RelayHash::operator()(const std::array<u8, tunnel_wire::kGameKey>& k) const {
    u8 out[crypto_shorthash_BYTES];
    crypto_shorthash(out, k.data(), k.size(), hash_secret());
    size_t h;
    std::memcpy(&h, out, sizeof h);
    return h;
}

bool RelayCore::Bucket::has(double rate, u64 now) {
    tokens = std::min(rate, tokens + (now - seen) * (rate / 1000.0));
    seen = now;
    return tokens >= 1;
}

bool RelayCore::Bucket::take(double rate, u64 now) {
    if (!has(rate, now)) return false;
    tokens -= 1;
    return true;
}

template <typename K, typename V>
V* RelayCore::Ordered<K, V>::find(const K& k) {
    auto it = map.find(k);
    return it == map.end() ? nullptr : &it->second.value;
}

template <typename K, typename V>
V& RelayCore::Ordered<K, V>::touch(const K& k, bool* made) {
    auto it = map.find(k);
    *made = it == map.end();
    if (*made) {
        order.push_back(k);
        it = map.emplace(k, Entry{V{}, std::prev(order.end())}).first;
    } else {
        order.splice(order.end(), order, it->second.place);
    }
    return it->second.value;
}

template <typename K, typename V>
void RelayCore::Ordered<K, V>::erase(const K& k) {
    auto it = map.find(k);
    if (it == map.end()) return;
    order.erase(it->second.place);
    map.erase(it);
}

RelayCore::RelayCore(RelayLimits limits, Send send, Log log)
    : limits_(limits), send_(std::move(send)), log_(std::move(log)) {
    if (!limits_.rate_per_host) limits_.rate_per_host = 4 * limits_.rate;
    tw::ready();
    tw::random_bytes(cookie_secret_.data(), cookie_secret_.size());
    tw::random_bytes(decoy_key_.data(), decoy_key_.size());
    decoy_.emplace(0, Player{});
    hash_secret();
}

bool RelayCore::room_for_line(u64 now, Minute* budget) {
    Minute& m = budget ? *budget : others_;
    const size_t most = budget == &refusals_ ? limits_.refusal_lines_per_minute
                        : budget             ? limits_.game_lines_per_minute
                                             : limits_.lines_per_minute;
    if (m.lines == 0 || now - m.start >= kMinute) {
        m.start = now;
        m.lines = 0;
    }
    if (m.lines >= most) {
        ++counts_.lines_left_out;
        return false;
    }
    ++m.lines;
    return true;
}

size_t RelayCore::held_now() const {
    size_t n = held_.queue.size();
    for (const auto& [key, game] : games_) n += game.held.queue.size();
    return n;
}

RelayCore::Source& RelayCore::source_at(const RelayEndpoint& from, u64 now) {
    bool made = false;
    if (sources_.size() >= limits_.max_sources && !sources_.find(from.key()))
        sources_.erase(sources_.oldest());
    Source& source = sources_.touch(from.key(), &made);
    if (made) source = Source{static_cast<double>(limits_.rate), now};
    return source;
}

bool RelayCore::within_rate(const RelayEndpoint& from, u64 now, Source** out) {
    Source& source = source_at(from, now);
    *out = &source;
    if (!limits_.rate) {
        source.seen = now;
        return true;
    }
    // A new port of a known host starts from the host's bucket, so many
    // ports of one machine get no more than one host's worth.
    Host& host = host_of(from.ip, now);
    const bool source_ok = source.take(limits_.rate, now);
    if (!source_ok || !host.take(limits_.rate_per_host, now)) {
        if (source_ok) source.tokens += 1;
        ++counts_.over_rate;
        return false;
    }
    return true;
}

bool RelayCore::own_rate(const RelayEndpoint& from, u64 now) {
    if (!limits_.rate) return true;
    Source& source = source_at(from, now);
    if (source.take(limits_.rate, now)) return true;
    ++counts_.over_rate;
    return false;
}

bool RelayCore::room_at(const RelayEndpoint& from, u64 now) {
    if (!limits_.rate) return true;
    Source& source = source_at(from, now);
    if (source.has(limits_.rate, now) && host_of(from.ip, now).has(limits_.rate_per_host, now))
        return true;
    ++counts_.over_rate;
    return false;
}

RelayCore::Host& RelayCore::host_of(u32 ip, u64 now) {
    bool made = false;
    if (hosts_.size() >= limits_.max_hosts && !hosts_.find(ip)) hosts_.erase(hosts_.oldest());
    Host& host = hosts_.touch(ip, &made);
    if (made) {
        host = Host{};
        host.tokens = limits_.rate_per_host;
        host.seen = now;
        host.joins = Bucket{static_cast<double>(limits_.joins_per_host), now};
    }
    return host;
}

void RelayCore::datagram(const u8* data, size_t size, const RelayEndpoint& from, u64 now) {
    if (size < kHeader || size > kLargest) {
        ++counts_.malformed;
        return;
    }
    const u16 sender = tw::get16(data);
    const u8 kind = tw::coded_kind(data, size);
    const bool probe = tw::is_probe(data, size);
    const bool coded = kind == tw::kHello || kind == tw::kJoin || kind == tw::kToRelay ||
                       kind == tw::kChallengeAnswer;
    if (sender == 0 ? !probe && !coded : size > tw::kOpenLargest) {
        ++counts_.malformed;
        return;
    }
    // What proves its session is rated by the session; what fails, for a
    // live session or none, is its source's and has the same answer.
    if ((kind == tw::kToRelay || kind == tw::kChallengeAnswer) && size >= kHeader + 4) {
        auto place = sessions_.find(tw::get32(data + kHeader));
        if (place != sessions_.end())
            session_datagram(kind, data, size, from, place->second, now);
        else if (kind == tw::kToRelay && displaced_.count(tw::get32(data + kHeader)))
            displaced_datagram(data, size, from, now);
        else
            unknown_session(kind, data, size, from, now);
        return;
    }
    // Hellos and joins have allowances of their own: see coded_datagram.
    if (kind == tw::kHello || kind == tw::kJoin) return coded_datagram(kind, data, size, from, now);
    Source* source = nullptr;
    if (!within_rate(from, now, &source)) return;
    if (probe) {
        u8 alive[tw::kProbeSize];
        std::memcpy(alive, data, sizeof alive);
        tw::answer_probe(alive);
        ++counts_.probes;
        send_(from, alive, sizeof alive);
    } else if (coded) {
        coded_datagram(kind, data, size, from, now);
    } else {
        open_datagram(data, size, from, *source, now);
    }
}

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

template <typename Why>
void RelayCore::refuse(const RelayEndpoint& from, Source* source, Why why, u64 now,
                       Minute* budget) {
    ++counts_.refused;
    if (source) {
        if (source->told && now - source->refusal_told < limits_.refusal_every_ms) return;
        source->told = true;
        source->refusal_told = now;
    }
    say([&] { return "refused " + from.text() + ": " + why(); }, now, budget);
}

bool RelayCore::hold(HeldQueue& held, u16 sender, u16 receiver, const u8* data, size_t size,
                     u64 now) {
    const size_t cost = size + kHeldCost;
    size_t& waiting = held.per_id[receiver];
    if (held.queue.size() >= limits_.held_total || waiting >= limits_.held_per_id ||
        held.bytes + cost > limits_.held_bytes_per_game ||
        held_bytes_ + cost > limits_.held_bytes) {
        if (waiting == 0) held.per_id.erase(receiver);
        ++counts_.not_held;
        return false;
    }
    ++waiting;
    held.queue.push_back({sender, receiver, now, std::basic_string<u8>(data, size)});
    held.bytes += cost;
    held_bytes_ += cost;
    ++counts_.held;
    return true;
}

void RelayCore::unhold(HeldQueue& held, std::deque<Held>::iterator it) {
    const size_t cost = it->bytes.size() + kHeldCost;
    held.bytes -= cost;
    held_bytes_ -= cost;
    held.queue.erase(it);
}

template <typename Deliver>
void RelayCore::release_held(HeldQueue& held, u16 id, Deliver deliver) {
    auto waiting = held.per_id.find(id);
    if (waiting == held.per_id.end()) return;
    held.per_id.erase(waiting);
    // In the order they came.
    for (auto it = held.queue.begin(); it != held.queue.end();) {
        if (it->receiver != id) {
            ++it;
            continue;
        }
        deliver(*it);
        ++counts_.released;
        const auto at = it - held.queue.begin();
        unhold(held, it);
        it = held.queue.begin() + at;
    }
}

void RelayCore::release(u16 id, Peer& peer, u64 now) {
    release_held(held_, id,
                 [&](const Held& h) { send_to(peer, h.bytes.data(), h.bytes.size(), now); });
}

void RelayCore::release(Game& game, u16 id, Player& player, u64 now) {
    release_held(game.held, id, [&](const Held& h) {
        send_to(player, h.sender, h.bytes.data(), h.bytes.size(), now);
    });
}

void RelayCore::expire(HeldQueue& held, u64 now) {
    while (!held.queue.empty() && now - held.queue.front().since >= limits_.hold_ms) {
        auto waiting = held.per_id.find(held.queue.front().receiver);
        if (waiting != held.per_id.end() && --waiting->second == 0) held.per_id.erase(waiting);
        unhold(held, held.queue.begin());
        ++counts_.not_held;
    }
}

void RelayCore::send_to(Peer& peer, const u8* data, size_t size, u64 now) {
    peer.sent = now;
    send_(peer.at, data, size);
}

void RelayCore::send_to(Player& player, u16 sender, const u8* payload, size_t n, u64 now) {
    u8 out[kLargest];
    const size_t size = tw::write_data(out, tw::kFromRelay, player.session, ++player.to_host,
                                       sender, payload, n, player.key.data());
    player.sent = now;
    send_(player.at, out, size);
}

void RelayCore::coded_datagram(u8 kind, const u8* data, size_t size, const RelayEndpoint& from,
                               u64 now) {
    if (kind == tw::kHello) {
        Source* source = nullptr;
        if (size != tw::kHelloSize) {
            if (within_rate(from, now, &source)) ++counts_.malformed;
            return;
        }
        // Within its own address and port's allowance, not its IP
        // address's: a flood from the IP's other ports, which eats the
        // shared one, keeps no player from joining. A cookie is no larger
        // than the hello, and the relay keeps nothing for it.
        if (!own_rate(from, now)) return;
        u8 out[tw::kCookieSize] = {0, 0, 'q', tw::kCookieKind};
        std::memcpy(out + kHeader, data + kHeader, tw::kNonce);
        join_cookie::make(cookie_secret_.data(), from.ip, from.port, data + kHeader, now,
                          out + kHeader + tw::kNonce);
        send_(from, out, sizeof out);
    } else if (kind == tw::kJoin) {
        coded_join(data, size, from, now);
    } else {
        ++counts_.malformed;  // too short to name a session
    }
}

void RelayCore::coded_join(const u8* data, size_t size, const RelayEndpoint& from, u64 now) {
    Source* source = nullptr;
    if (size != tw::kJoinSize) {
        if (within_rate(from, now, &source)) ++counts_.malformed;
        return;
    }
    // The cookie first, before any allowance: it is cheap, and only an
    // address that can hear the relay has one, so nobody makes the relay
    // check signatures for a forged address, and junk joins forged from a
    // player's IP address, charged to that address's shared allowance, leave
    // the player's join, which draws on its own address and port's, alone.
    const u8* nonce = data + kHeader + 2 + tw::kGameKey + tw::kBoxKey;
    const u8* cookie = nonce + tw::kNonce;
    const std::optional<u64> made =
        join_cookie::made_at(cookie_secret_.data(), from.ip, from.port, nonce, cookie, now);
    if (!made) {
        if (within_rate(from, now, &source)) ++counts_.unproven;
        return;
    }
    const u64 age = now - *made;
    if (!own_rate(from, now)) return;
    // A join seen before is answered from what was sent then, or not at
    // all: neither costs a signature check or a box.
    Digest digest;
    crypto_generichash(digest.data(), digest.size(), data, size, nullptr, 0);
    Key key;
    std::memcpy(key.data(), data + kHeader + 2, key.size());
    const u16 id = tw::get16(data + kHeader);
    auto found = games_.find(key);
    Game* game = found == games_.end() ? nullptr : &found->second;
    Player* old = nullptr;
    if (game) {
        auto p = game->players.find(id);
        if (p != game->players.end()) old = &p->second;
    }
    if (old) {
        if (sodium_memcmp(old->join.data(), digest.data(), digest.size()) == 0) {
            // Its welcome was lost on the way.
            send_(from, old->welcome.data(), old->welcome.size());
            return;
        }
        for (const Player::Past& past : old->past)
            if (now - past.at < kJoinRemembered &&
                sodium_memcmp(past.join.data(), digest.data(), digest.size()) == 0) {
                ++counts_.unproven;
                return;
            }
        // Room to remember the join it replaces, or none until the oldest
        // may be forgotten: a replay of it is refused meanwhile.
        if (std::count_if(old->past.begin(), old->past.end(), [&](const Player::Past& p) {
                return now - p.at < kJoinRemembered;
            }) >= static_cast<std::ptrdiff_t>(kPastJoins)) {
            ++counts_.over_rate;
            return;
        }
    }
    if (!host_of(from.ip, now).joins.take(limits_.joins_per_host, now)) {
        ++counts_.over_rate;
        return;
    }
    tw::Join join{};
    if (!tw::read_join(data, size, &join)) {
        ++counts_.unproven;
        return;
    }
    const std::string tag = "game " + tw::game_tag(join.game_key);
    if (!join_checks(game, old, from, tag, nonce, now)) return;
    if (!game) {
        game = &games_.emplace(key, Game{}).first->second;
        game->key = key;
        game->tag = tag;
        game->made_by = from.ip;
        game->busy = now;
        ++host_games_[from.ip];
        ++prefix_games_[prefix_of(from.ip)];
    }
    const bool again = old != nullptr;
    std::vector<Player::Past> past;
    u32 displaced = 0;
    if (old) {
        past = std::move(old->past);
        std::erase_if(past, [&](const Player::Past& p) { return now - p.at >= kJoinRemembered; });
        past.push_back({old->join, now});
        // From elsewhere: its host may still play there, or have restarted.
        if (!old->at.same_place(from)) {
            displaced = old->session;
            displaced_[displaced] = {{game, id},     old->key,     old->at,
                                     old->from_host, old->to_host, now};
        }
        drop_player(*game, id);
    }
    Player& player = game->players[id];
    do {
        tw::random_bytes(reinterpret_cast<u8*>(&player.session), sizeof player.session);
    } while (player.session == 0 || sessions_.count(player.session) ||
             displaced_.count(player.session));
    tw::random_bytes(player.key.data(), player.key.size());
    std::memcpy(player.box_key.data(), join.box_key, tw::kBoxKey);
    player.at = from;
    player.joined_ip = from.ip;
    player.heard = player.sent = player.keepalive_at = now;
    player.round_trip = age;
    player.welcomed = now;
    player.rate = Bucket{static_cast<double>(limits_.rate), now};
    player.join = digest;
    player.past = std::move(past);
    player.displaced = displaced;
    sessions_[player.session] = {game, id};
    ++host_sessions_[from.ip];
    ++prefix_sessions_[prefix_of(from.ip)];
    say(
        [&] {
            return tag + ": id " + std::to_string(id) +
                   (again ? " joined again from " : " joined from ") + from.text();
        },
        now, &game->lines);
    tw::write_welcome(player.welcome.data(), player.box_key.data(), player.session,
                      player.key.data(), id,
                      static_cast<u16>(std::min<u64>(limits_.keepalive_ms / 1000, 0xFFFF)));
    send_(player.at, player.welcome.data(), player.welcome.size());
    release(*game, id, player, now);
}

bool RelayCore::join_checks(Game* game, Player* old, const RelayEndpoint& from,
                            const std::string& tag, const u8* nonce, u64 now) {
    // The join's address has shown it hears the relay (its cookie) and the
    // join is signed: it is told why, in no more bytes than it sent, and
    // its line, once a minute for its IP address whatever its port, is of
    // a budget that nothing unsigned spends.
    // after_one when the limit is 1, after otherwise.
    auto no = [&](tw::Refusal why, size_t limit, const char* before, const char* after_one,
                  const char* after) {
        u8 out[tw::kRefusalSize];
        tw::write_refusal(out, nonce, why, static_cast<u16>(std::min<size_t>(limit, 0xFFFF)));
        send_(from, out, sizeof out);
        Host& host = host_of(from.ip, now);
        if (host.told && now - host.refusal_told < limits_.refusal_every_ms) {
            ++counts_.refused;
            return false;
        }
        host.told = true;
        host.refusal_told = now;
        refuse(
            from, nullptr,
            [&] { return before + std::to_string(limit) + (limit == 1 ? after_one : after); }, now,
            &refusals_);
        return false;
    };
    const u32 prefix = prefix_of(from.ip);
    if (!game) {
        if (count_of(host_games_, from.ip) >= limits_.games_per_host)
            return no(tw::kGamesOfAddress, limits_.games_per_host, "it made ", " game already",
                      " games already");
        if (count_of(prefix_games_, prefix) >= limits_.games_per_prefix)
            return no(tw::kGamesOfNetwork, limits_.games_per_prefix,
                      "the addresses of its /24 network made ", " game already", " games already");
        if (games_.size() >= limits_.max_games && !forget_an_idle_game(now))
            return no(tw::kRelayFullOfGames, limits_.max_games, "the relay has ", " game already",
                      " games already");
    }
    const std::string game_has = tag + " has ";
    if (!old && game && game->players.size() >= limits_.players_per_game)
        return no(tw::kGameFull, limits_.players_per_game, game_has.c_str(), " player already",
                  " players already");
    if (count_of(host_sessions_, from.ip) >= limits_.sessions_per_host &&
        !(old && old->joined_ip == from.ip))
        return no(tw::kNumbersOfAddress, limits_.sessions_per_host, "it plays as ",
                  " player already", " players already");
    if (count_of(prefix_sessions_, prefix) >= limits_.sessions_per_prefix &&
        !(old && prefix_of(old->joined_ip) == prefix))
        return no(tw::kNumbersOfNetwork, limits_.sessions_per_prefix,
                  "the addresses of its /24 network play as ", " player already",
                  " players already");
    if (!old && sessions_.size() >= limits_.max_sessions)
        return no(tw::kRelayFullOfPlayers, limits_.max_sessions, "the relay has ",
                  " player already", " players already");
    return true;
}

bool RelayCore::forget_an_idle_game(u64 now) {
    auto idlest = games_.end();
    for (auto g = games_.begin(); g != games_.end(); ++g) {
        const Game& game = g->second;
        if (now - game.busy >= limits_.idle_game_ms &&
            (idlest == games_.end() || game.busy < idlest->second.busy))
            idlest = g;
    }
    if (idlest == games_.end()) return false;
    Game& game = idlest->second;
    say(
        [&] {
            const size_t n = game.players.size();
            return game.tag + ": forgotten to make room: " + std::to_string(n) +
                   (n == 1 ? " player" : " players") + ", nothing carried for " +
                   seconds(now - game.busy) + " s";
        },
        now, &game.lines);
    drop_game(idlest);
    return true;
}

void RelayCore::drop_game(Table<Key, Game>::iterator g) {
    Game& game = g->second;
    while (!game.players.empty()) drop_player(game, game.players.begin()->first);
    while (!game.held.queue.empty()) unhold(game.held, game.held.queue.begin());
    count_down(host_games_, game.made_by);
    count_down(prefix_games_, prefix_of(game.made_by));
    games_.erase(g);
}

void RelayCore::drop_player(Game& game, u16 id) {
    auto p = game.players.find(id);
    if (p == game.players.end()) return;
    sessions_.erase(p->second.session);
    close_displaced(p->second);
    count_down(host_sessions_, p->second.joined_ip);
    count_down(prefix_sessions_, prefix_of(p->second.joined_ip));
    game.players.erase(p);
}

void RelayCore::displaced_datagram(const u8* data, size_t size, const RelayEndpoint& from,
                                   u64 now) {
    const u32 session = tw::get32(data + kHeader);
    Displaced& d = displaced_.find(session)->second;
    const SessionPlace place = d.by;
    Game& game = *place.game;
    Player& player = game.players.find(place.id)->second;
    // Only from where it played, within that address's rate, and only a
    // datagram that holds under its key and was not taken before: nobody
    // else can have either player told.
    if (d.at.same_place(from) && size >= tw::kDataOverhead && room_at(from, now) &&
        tw::data_tag_ok(d.key.data(), data, size) && d.from_host.take(tw::get64(data + 8))) {
        const u8 taken = tw::kNumberTaken, elsewhere = tw::kNumberWasElsewhere;
        u8 out[tw::kDataOverhead + tw::kNoticePayload];
        send_(
            d.at, out,
            tw::write_data(out, tw::kFromRelay, session, ++d.to_host, 0, &taken, 1, d.key.data()));
        send_to(player, 0, &elsewhere, 1, now);
        if (!game.shared || now - game.shared_told >= kMinute) {
            game.shared = true;
            game.shared_told = now;
            say(
                [&] {
                    return game.tag + ": two players play as id " + std::to_string(place.id) +
                           ", at " + d.at.text() + " and at " + player.at.text() +
                           ": both are told";
                },
                now, &game.lines);
        }
        close_displaced(player);
    }
    // What the session's host hears besides, as before: "unknown".
    failed(tw::kToRelay, data, size, from, true, now);
}

void RelayCore::close_displaced(Player& player) {
    if (!player.displaced) return;
    displaced_.erase(player.displaced);
    player.displaced = 0;
}

void RelayCore::failed(u8 kind, const u8* data, size_t size, const RelayEndpoint& from, bool answer,
                       u64 now) {
    Source* source = nullptr;
    if (!within_rate(from, now, &source)) return;
    if (kind == tw::kToRelay && size < tw::kDataOverhead) {
        ++counts_.malformed;
        return;
    }
    ++counts_.unproven;
    if (kind != tw::kToRelay || !answer) return;
    // Most likely a host that the relay's restart forgot: it joins again.
    // A stranger hears the same of a live session; the session's own
    // addresses hear nothing, so what is forged with them ends no game.
    u8 out[tw::kUnknownSize] = {0, 0, 'q', tw::kUnknown};
    tw::put32(out + kHeader, tw::get32(data + 4));
    send_(from, out, sizeof out);
}

void RelayCore::unknown_session(u8 kind, const u8* data, size_t size, const RelayEndpoint& from,
                                u64 now) {
    // The steps that a forgery of a live session takes before it fails, on
    // the same sizes: a player found, the source's room, a tag computed
    // under a key nobody has. Its answer then comes no sooner.
    const Player& player = decoy_.find(0)->second;
    const bool own = player.at.same_place(from) || player.check.is_new(from);
    if (!own && !room_at(from, now)) return;
    if (kind == tw::kToRelay) (void)tw::data_tag_ok(decoy_key_.data(), data, size);
    failed(kind, data, size, from, true, now);
}

void RelayCore::session_datagram(u8 kind, const u8* data, size_t size, const RelayEndpoint& from,
                                 SessionPlace place, u64 now) {
    Game& game = *place.game;
    const u16 id = place.id;
    Player& player = game.players.find(id)->second;
    PathCheck& check = player.check;
    // The session's own addresses are always heard out, so that forgeries
    // bearing them cannot silence the player; from anywhere else a datagram
    // is checked only while its source has room.
    const bool own = player.at.same_place(from) || check.is_new(from);
    if (!own && !room_at(from, now)) return;
    // Where the number was, the player may still be: never told "unknown".
    const bool answer = !own && !player.moved_from.same_place(from);
    if (kind == tw::kChallengeAnswer) {
        if (!answered(game, id, player, data, size, from, now))
            failed(kind, data, size, from, answer, now);
        return;
    }
    if (!tw::data_tag_ok(player.key.data(), data, size))
        return failed(kind, data, size, from, answer, now);
    // Under the key from the old address, a replay of what a copy used
    // included: the player is still there. A stranger who forges it can at
    // most keep the number where it is.
    check.heard(from);
    // From where the number left, once its check is over: asked again.
    if (check.state() == PathCheck::State::kClosed && player.moved_from.same_place(from))
        challenge(player, from, now);
    const u64 counter = tw::get64(data + 8);
    if (!player.from_host.fresh(counter)) return failed(kind, data, size, from, answer, now);
    if (limits_.rate && !player.rate.take(limits_.rate, now)) {
        ++counts_.over_rate;
        return;
    }
    player.from_host.take(counter);
    player.heard = now;
    settle(game, id, player, now);
    // Newer than anything the new address showed: the player is here.
    apply(game, id, player, check.newer_from(from, counter), now);
    // A proof from elsewhere counts, but the number stays where it is until
    // the new address shows it can hear the session.
    if (player.at.same_place(from)) {
        player.at.local = from.local;
        if (player.welcomed)
            player.round_trip = std::min(player.round_trip, now - *player.welcomed);
        player.welcomed.reset();
    } else {
        challenge(player, from, now);
    }
    check.shown(from, counter);
    const u16 receiver = tw::get16(data + 16);
    const u8* payload = data + tw::kDataHead;
    const size_t n = size - tw::kDataOverhead;
    if (receiver == 0 || receiver == id) {
        // The host's ask: what only the relay that knows the session can
        // answer, no larger, where the session is.
        if (receiver == 0 && n == tw::kAskPayload) return send_to(player, 0, payload, n, now);
        if (n != 0 || receiver == id) ++counts_.malformed;
        return;
    }
    game.busy = now;
    auto to = game.players.find(receiver);
    if (to != game.players.end()) {
        send_to(to->second, id, payload, n, now);
        ++counts_.forwarded;
    } else {
        hold(game.held, id, receiver, payload, n, now);
    }
}

void RelayCore::challenge(Player& player, const RelayEndpoint& to, u64 now) {
    const PathCheck::Ask ask = player.check.proof_from(to, player.at, known(player), now);
    if (ask == PathCheck::Ask::kNobody) return;
    challenge_new(player);
    if (ask != PathCheck::Ask::kBoth) return;
    u8 out[tw::kChallengeSize];
    tw::random_bytes(player.check.old_nonce(), PathCheck::kNonce);
    tw::write_challenge(out, player.session, player.check.old_nonce(), player.key.data());
    send_(player.at, out, sizeof out);
}

void RelayCore::challenge_new(Player& player) {
    u8 out[tw::kChallengeSize];
    tw::random_bytes(player.check.nonce(), PathCheck::kNonce);
    tw::write_challenge(out, player.session, player.check.nonce(), player.key.data());
    send_(player.check.to(), out, sizeof out);
    ++counts_.challenges;
}

bool RelayCore::answered(Game& game, u16 id, Player& player, const u8* data, size_t size,
                         const RelayEndpoint& from, u64 now) {
    PathCheck& check = player.check;
    if (!check.may_answer(from, now)) return false;
    const bool of_new =
        tw::challenge_answer_ok(data, size, player.session, check.nonce(), player.key.data());
    const bool of_old =
        check.is_old(from) &&
        tw::challenge_answer_ok(data, size, player.session, check.old_nonce(), player.key.data());
    const std::optional<PathCheck::Verdict> verdict =
        check.answer(from, of_new, of_old, known(player), now);
    if (!verdict) return false;
    apply(game, id, player, *verdict, now);
    return true;
}

void RelayCore::settle(Game& game, u16 id, Player& player, u64 now) {
    apply(game, id, player, player.check.tick(known(player), now), now);
}

void RelayCore::apply(Game& game, u16 id, Player& player, PathCheck::Verdict verdict, u64 now) {
    using Verdict = PathCheck::Verdict;
    const PathCheck& check = player.check;
    const auto line = [&](const std::string& what) {
        say([&] { return game.tag + ": id " + std::to_string(id) + what; }, now, &game.lines);
    };
    switch (verdict) {
        case Verdict::kNone:
            return;
        case Verdict::kGiveWay:
            return challenge_new(player);
        case Verdict::kMove:
            line(" moved from " + player.at.text() + " to " + check.to().text());
            player.moved_from = player.at;
            player.at = check.to();
            player.heard = now;
            player.round_trip = check.round_trip();
            return;
        case Verdict::kMoveBack:
            line(" moved back from " + player.at.text() + " to " + check.to().text());
            player.moved_from = RelayEndpoint{};
            player.at = check.to();
            player.heard = now;
            player.round_trip = check.round_trip();
            return;
        case Verdict::kStay:
            ++counts_.raced;
            player.round_trip = check.old_round_trip();
            line(" stays at " + player.at.text() + ": " + check.to().text() +
                 " answered too, as a copy of it would");
            return;
        case Verdict::kTakeBackLate:
            player.round_trip = check.old_round_trip();
            return take_back(game, id, player, "answered late", now);
        case Verdict::kTakeBackNewer:
            return take_back(game, id, player, "sent a newer datagram", now);
    }
}

void RelayCore::take_back(Game& game, u16 id, Player& player, const char* why, u64 now) {
    const PathCheck& check = player.check;
    say(
        [&] {
            return game.tag + ": id " + std::to_string(id) + " back at " + check.old().text() +
                   " from " + player.at.text() + ": the old address " + why;
        },
        now, &game.lines);
    // What the number left was no place of the player's.
    player.moved_from = RelayEndpoint{};
    player.at = check.old();
    player.heard = now;
}

bool RelayCore::keepalive_due(u64 heard, u64 sent, u64 keepalive_at, u64 now) const {
    const u64 k = limits_.keepalive_ms;
    return k && now - keepalive_at >= k && (now - sent >= k || now - heard >= k);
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

void RelayCore::tick_games(u64 now) {
    for (auto g = games_.begin(); g != games_.end();) {
        Game& game = g->second;
        for (auto p = game.players.begin(); p != game.players.end();) {
            Player& player = p->second;
            const u16 id = p->first;
            ++p;
            settle(game, id, player, now);
            if (player.displaced &&
                now - displaced_.find(player.displaced)->second.since >= kDisplacedWatch)
                close_displaced(player);
            if (now - player.heard >= limits_.idle_ms) {
                say(
                    [&] {
                        return game.tag + ": id " + std::to_string(id) +
                               " left: " + player.at.text() + " was silent for " +
                               seconds(now - player.heard) + " s";
                    },
                    now, &game.lines);
                drop_player(game, id);
            } else if (keepalive_due(player.heard, player.sent, player.keepalive_at, now)) {
                player.keepalive_at = now;
                send_to(player, 0, nullptr, 0, now);
                ++counts_.keepalives;
            }
        }
        expire(game.held, now);
        if (game.players.empty() && game.held.queue.empty())
            drop_game(g++);
        else
            ++g;
    }
}

void RelayCore::tick(u64 now) {
    tick_open(now);
    tick_games(now);
    while (sources_.size() && now - sources_.find(sources_.oldest())->seen >= kSourceForgotten)
        sources_.erase(sources_.oldest());
    while (hosts_.size() && now - hosts_.find(hosts_.oldest())->seen >= kSourceForgotten)
        hosts_.erase(hosts_.oldest());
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
    for (const auto& [id, entry] : peers_.map) active += entry.value.active;
    const RelayCounts& c = counts_;
    const u64 dropped = c.malformed + c.refused + c.over_rate + c.not_held + c.unproven;
    // Counted, never left out: it is how often it comes that bounds it.
    // Words of one for a count of one.
    const auto many = [](u64 n, const char* one, const char* more) {
        return std::to_string(n) + (n == 1 ? one : more);
    };
    log_("count: " + many(active, " id active, ", " ids active, ") +
         many(games_.size(), " coded game", " coded games") + " with " +
         many(sessions_.size(), " player, ", " players, ") + std::to_string(c.forwarded) +
         " forwarded, " + std::to_string(c.released) + " sent after being held, " +
         std::to_string(held_now()) + " now held, " +
         many(c.keepalives, " keep-alive, ", " keep-alives, ") +
         many(c.probes, " probe answered, ", " probes answered, ") + std::to_string(dropped) +
         " dropped (" + std::to_string(c.malformed) + " malformed, " + std::to_string(c.refused) +
         " refused, " + std::to_string(c.over_rate) + " over the rate, " +
         std::to_string(c.not_held) + " not held, " + std::to_string(c.unproven) +
         " without proof), " + many(c.lines_left_out, " log line left out", " log lines left out"));
}
