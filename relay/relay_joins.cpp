// A coded game's hellos and joins: the cookie that proves a join's address,
// the join remembered so that its replay makes nothing, and the bounds on
// games and numbers that a join may meet.
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "relay/join_cookie.h"
#include "relay/relay_core.h"
#include "relay/relay_core_parts.h"

namespace tw = tunnel_wire;
using namespace relay_parts;

namespace {

using join_cookie::kHolds;

}  // namespace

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
    }
    // A join that made a session before, whatever became of it, makes none
    // again while its cookie holds; after that its cookie holds nothing.
    if (joins_seen_.find(digest) || (join_floor_ && *made <= *join_floor_)) {
        ++counts_.unproven;
        return;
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
    u32 displaced = 0;
    if (old) {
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
    remember_join(digest, *made, now);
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

void RelayCore::remember_join(const Digest& digest, u64 made, u64 now) {
    while (joins_seen_.size() && now - *joins_seen_.find(joins_seen_.oldest()) >= kHolds)
        joins_seen_.erase(joins_seen_.oldest());
    if (joins_seen_.size() && joins_seen_.size() >= limits_.joins_remembered) {
        const u64 forgotten = *joins_seen_.find(joins_seen_.oldest());
        join_floor_ = std::max(join_floor_.value_or(0), forgotten);
        joins_seen_.erase(joins_seen_.oldest());
    }
    bool fresh;
    joins_seen_.touch(digest, &fresh) = made;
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
