#include "relay/relay_core.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace tw = tunnel_wire;

namespace {

constexpr u64 kMinute = 60000;
// A source address quiet for this long is forgotten (its rate and its
// refusal line start afresh).
constexpr u64 kSourceForgotten = 2 * kMinute;
// A cookie holds for the half-minute it was made in and the next.
constexpr u64 kCookieSpan = 30000;
// How long a join that made a session is remembered: longer than its cookie.
constexpr u64 kJoinRemembered = 3 * kCookieSpan;
constexpr size_t kPastJoins = 8;
// How long a challenged address may answer; no other is asked meanwhile.
constexpr u64 kChallengeOpen = 1000;
// What keeping a held datagram costs besides its bytes: its entry and the
// allocator's share.
constexpr size_t kHeldCost = 96;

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

}  // namespace

std::string RelayEndpoint::text() const {
    char out[32];
    std::snprintf(out, sizeof out, "%u.%u.%u.%u:%u", ip >> 24, ip >> 16 & 255, ip >> 8 & 255,
                  ip & 255, port);
    return out;
}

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

bool RelayCore::Bucket::take(double rate, u64 now) {
    tokens = std::min(rate, tokens + (now - seen) * (rate / 1000.0));
    seen = now;
    if (tokens < 1) return false;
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
    hash_secret();
}

bool RelayCore::room_for_line(u64 now, Minute* budget) {
    Minute& m = budget ? *budget : others_;
    const size_t most = budget ? limits_.game_lines_per_minute : limits_.lines_per_minute;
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

bool RelayCore::within_rate(const RelayEndpoint& from, u64 now, Source** out) {
    bool made = false;
    if (sources_.size() >= limits_.max_sources && !sources_.find(from.key()))
        sources_.erase(sources_.oldest());
    Source& source = sources_.touch(from.key(), &made);
    *out = &source;
    if (made) source = Source{static_cast<double>(limits_.rate), now};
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
    // What bears a session is rated by the session: datagrams forged with a
    // player's address draw on the address's bucket, not on the player's.
    if ((kind == tw::kToRelay || kind == tw::kChallengeAnswer) && size >= kHeader + 4) {
        auto place = sessions_.find(tw::get32(data + kHeader));
        if (place != sessions_.end()) {
            session_datagram(kind, data, size, from, place->second, now);
            return;
        }
    }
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
        refuse(
            from, &source,
            [&] {
                return std::string("this relay has no open game: the players need a game code");
            },
            now);
        return;
    }
    if (!take_id(sender, from, source, now) || receiver == 0) return;

    Peer* to = peers_.find(receiver);
    if (to && to->active && now - to->heard < limits_.idle_ms) {
        send_to(*to, data, size, now);
        ++counts_.forwarded;
    } else {
        hold(held_, sender, receiver, data, size, now);
    }
}

bool RelayCore::take_id(u16 id, const RelayEndpoint& from, Source& source, u64 now) {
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
            return true;
        }
        if (peer.active && now - peer.heard < limits_.idle_ms) {
            refuse(
                from, &source,
                [&] {
                    return std::string("id " + std::to_string(id) + " belongs to " +
                                       peer.at.text());
                },
                now);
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
        peer = Peer{from, now, now, now, true};
        owner_[from.key()] = id;
        release(id, peer, now);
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
    peer = Peer{from, now, now, now, true};
    owner_[from.key()] = id;
    say([&] { return "id " + std::to_string(id) + " joined from " + from.text(); }, now);
    release(id, peer, now);
    return true;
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

template <typename Why>
void RelayCore::refuse(const RelayEndpoint& from, Source* source, Why why, u64 now, Minute* budget) {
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
        if (size != tw::kHelloSize) {
            ++counts_.malformed;
            return;
        }
        u8 out[tw::kCookieSize] = {0, 0, 'q', tw::kCookieKind};
        std::memcpy(out + kHeader, data + kHeader, tw::kNonce);
        tw::cookie_for(cookie_secret_.data(), from.ip, from.port, data + kHeader, now / kCookieSpan,
                       out + kHeader + tw::kNonce);
        send_(from, out, sizeof out);
    } else if (kind == tw::kJoin) {
        coded_join(data, size, from, now);
    } else if (kind == tw::kToRelay) {
        coded_data(data, size, from);
    } else {
        ++counts_.unproven;  // an answer for no session
    }
}

void RelayCore::coded_join(const u8* data, size_t size, const RelayEndpoint& from, u64 now) {
    if (size != tw::kJoinSize) {
        ++counts_.malformed;
        return;
    }
    // The cookie first: it is cheap, and only an address that can hear the
    // relay has one, so nobody makes the relay check signatures for a
    // forged address.
    const u8* nonce = data + kHeader + 2 + tw::kGameKey + tw::kBoxKey;
    bool fresh = false;
    for (u64 span : {now / kCookieSpan, now / kCookieSpan - 1}) {
        u8 cookie[tw::kCookie];
        tw::cookie_for(cookie_secret_.data(), from.ip, from.port, nonce, span, cookie);
        fresh = fresh || sodium_memcmp(cookie, nonce + tw::kNonce, tw::kCookie) == 0;
    }
    if (!fresh) {
        ++counts_.unproven;
        return;
    }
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
    if (!join_checks(game, old, from, tag, now)) return;
    if (!game) {
        game = &games_.emplace(key, Game{}).first->second;
        game->key = key;
        game->tag = tag;
        game->made_by = from.ip;
        game->busy = now;
        ++host_games_[from.ip];
    }
    const bool again = old != nullptr;
    std::vector<Player::Past> past;
    if (old) {
        past = std::move(old->past);
        std::erase_if(past, [&](const Player::Past& p) { return now - p.at >= kJoinRemembered; });
        if (past.size() >= kPastJoins) past.erase(past.begin());
        past.push_back({old->join, now});
        drop_player(*game, id);
    }
    Player& player = game->players[id];
    do {
        tw::random_bytes(reinterpret_cast<u8*>(&player.session), sizeof player.session);
    } while (player.session == 0 || sessions_.count(player.session));
    tw::random_bytes(player.key.data(), player.key.size());
    std::memcpy(player.box_key.data(), join.box_key, tw::kBoxKey);
    player.at = from;
    player.joined_ip = from.ip;
    player.heard = player.sent = player.keepalive_at = now;
    player.rate = Bucket{static_cast<double>(limits_.rate), now};
    player.join = digest;
    player.past = std::move(past);
    sessions_[player.session] = {game, id};
    ++host_sessions_[from.ip];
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
                            const std::string& tag, u64 now) {
    Minute* budget = game ? &game->lines : nullptr;
    Source* source = sources_.find(from.key());
    auto count_of = [](const Table<u32, size_t>& t, u32 ip) {
        auto it = t.find(ip);
        return it == t.end() ? size_t(0) : it->second;
    };
    if (!game) {
        const size_t made = count_of(host_games_, from.ip);
        if (made >= limits_.games_per_host) {
            refuse(
                from, source,
                [&] { return "it made " + std::to_string(made) + " games already"; }, now);
            return false;
        }
        if (games_.size() >= limits_.max_games && !forget_an_idle_game(now)) {
            refuse(
                from, source,
                [&] {
                    return std::string("the relay has " + std::to_string(limits_.max_games) +
                                       " games already");
                },
                now);
            return false;
        }
    }
    if (!old && game && game->players.size() >= limits_.players_per_game) {
        refuse(
            from, source,
            [&] {
                return std::string(tag + " has " + std::to_string(limits_.players_per_game) +
                                   " players already");
            },
            now, budget);
        return false;
    }
    const size_t holds = count_of(host_sessions_, from.ip);
    if (holds >= limits_.sessions_per_host && !(old && old->joined_ip == from.ip)) {
        refuse(
            from, source,
            [&] {
                return std::string("it holds " + std::to_string(holds) +
                                   " numbers of games already");
            },
            now, budget);
        return false;
    }
    if (!old && sessions_.size() >= limits_.max_sessions) {
        refuse(
            from, source,
            [&] {
                return std::string("the relay has " + std::to_string(limits_.max_sessions) +
                                   " players already");
            },
            now, budget);
        return false;
    }
    return true;
}

bool RelayCore::forget_an_idle_game(u64 now) {
    auto idlest = games_.end();
    for (auto g = games_.begin(); g != games_.end(); ++g) {
        const Game& game = g->second;
        if (game.players.size() <= 1 && now - game.busy >= limits_.idle_game_ms &&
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
    auto made = host_games_.find(game.made_by);
    if (made != host_games_.end() && --made->second == 0) host_games_.erase(made);
    games_.erase(g);
}

void RelayCore::drop_player(Game& game, u16 id) {
    auto p = game.players.find(id);
    if (p == game.players.end()) return;
    sessions_.erase(p->second.session);
    auto holds = host_sessions_.find(p->second.joined_ip);
    if (holds != host_sessions_.end() && --holds->second == 0) host_sessions_.erase(holds);
    game.players.erase(p);
}

void RelayCore::coded_data(const u8* data, size_t size, const RelayEndpoint& from) {
    if (size < tw::kDataOverhead) {
        ++counts_.malformed;
        return;
    }
    // Most likely a host that the relay's restart forgot: it joins again.
    ++counts_.unproven;
    u8 out[tw::kUnknownSize] = {0, 0, 'q', tw::kUnknown};
    tw::put32(out + kHeader, tw::get32(data + 4));
    send_(from, out, sizeof out);
}

void RelayCore::session_datagram(u8 kind, const u8* data, size_t size, const RelayEndpoint& from,
                                 SessionPlace place, u64 now) {
    Game& game = *place.game;
    const u16 id = place.id;
    Player& player = game.players.find(id)->second;
    if (limits_.rate && !player.rate.take(limits_.rate, now)) {
        ++counts_.over_rate;
        return;
    }
    if (kind == tw::kChallengeAnswer) {
        answered(game, id, player, data, size, from, now);
        return;
    }
    if (size < tw::kDataOverhead) {
        ++counts_.malformed;
        return;
    }
    const u64 counter = tw::get64(data + 8);
    if (!player.from_host.fresh(counter) || !tw::data_tag_ok(player.key.data(), data, size)) {
        ++counts_.unproven;
        return;
    }
    player.from_host.take(counter);
    player.heard = now;
    // A proof from elsewhere counts, but the number stays where it is until
    // the new address shows it can hear the session.
    if (player.at.same_place(from))
        player.at.local = from.local;
    else
        challenge(player, from, now);
    const u16 receiver = tw::get16(data + 16);
    const u8* payload = data + tw::kDataHead;
    const size_t n = size - tw::kDataOverhead;
    if (receiver == 0 || receiver == id) {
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
    if (player.challenged && now - player.challenge_at < kChallengeOpen) return;
    player.challenged = true;
    player.challenge_to = to;
    player.challenge_at = now;
    tw::random_bytes(player.challenge_nonce.data(), player.challenge_nonce.size());
    u8 out[tw::kChallengeSize];
    tw::write_challenge(out, player.session, player.challenge_nonce.data(), player.key.data());
    ++counts_.challenges;
    send_(to, out, sizeof out);
}

void RelayCore::answered(Game& game, u16 id, Player& player, const u8* data, size_t size,
                         const RelayEndpoint& from, u64 now) {
    if (!player.challenged || now - player.challenge_at >= kChallengeOpen ||
        !player.challenge_to.same_place(from) ||
        !tw::challenge_answer_ok(data, size, player.session, player.challenge_nonce.data(),
                                 player.key.data())) {
        ++counts_.unproven;
        return;
    }
    player.challenged = false;
    say(
        [&] {
            return game.tag + ": id " + std::to_string(id) + " moved from " + player.at.text() +
                   " to " + from.text();
        },
        now, &game.lines);
    player.at = from;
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
        } else if (keepalive_due(peer.heard, peer.sent, peer.keepalive_at, now)) {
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
    log_("count: " + std::to_string(active) + " ids active, " + std::to_string(games_.size()) +
         " coded games with " + std::to_string(sessions_.size()) + " players, " +
         std::to_string(c.forwarded) + " forwarded, " + std::to_string(c.released) +
         " sent after being held, " + std::to_string(held_now()) + " now held, " +
         std::to_string(c.keepalives) + " keep-alives, " + std::to_string(c.probes) +
         " probes answered, " + std::to_string(dropped) + " dropped (" +
         std::to_string(c.malformed) + " malformed, " + std::to_string(c.refused) + " refused, " +
         std::to_string(c.over_rate) + " over the rate, " + std::to_string(c.not_held) +
         " not held, " + std::to_string(c.unproven) + " without proof), " +
         std::to_string(c.lines_left_out) + " log lines left out");
}
