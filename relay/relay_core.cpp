/*
 * Decides what becomes of each tunnel datagram and what is due as time passes, acting on the
 * outside through the send and log callbacks. datagram() sorts by kind and session number: a
 * session's traffic is proven first, then forwarded, answered or held, while what fails is charged
 * to its source address. Held datagrams leave when released, expired or dropped with their game,
 * and each way must take their cost off the byte total that all queues share. Sessions point into
 * the table of games, so removing a player or a game has to go through drop_player or drop_game.
 */
#include "relay/relay_core.h"

#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "relay/relay_core_parts.h"

namespace tw = tunnel_wire;
using namespace relay_parts;

namespace {

// A source address quiet for this long is forgotten (its rate and its
// refusal line start afresh).
constexpr u64 kSourceForgotten = 2 * kMinute;
// What keeping a held datagram costs besides its bytes: its entry and the
// allocator's share.
constexpr size_t kHeldCost = 96;
// How long a session whose number a join took from another address is
// watched for a datagram of its own: longer than a quiet host's keep-alive
// period, so a host still playing is heard.
constexpr u64 kDisplacedWatch = 30000;

// The static is filled once, on the first call, and stays the same for the life of the process. It
// must: a changed secret would make every entry already in a table unfindable.
const u8* hash_secret() {
    static const auto secret = [] {
        std::array<u8, crypto_shorthash_KEYBYTES> k{};
        tw::ready();
        tw::random_bytes(k.data(), k.size());
        return k;
    }();
    return secret.data();
}

}  // namespace

// Keys of 16 and 32 bits widen to this overload too, so ids, addresses and session numbers all
// hash as eight bytes.
size_t RelayHash::operator()(u64 v) const {
    u8 in[8], out[crypto_shorthash_BYTES];
    tw::put64(in, v);
    crypto_shorthash(out, in, sizeof in, hash_secret());
    size_t h;
    std::memcpy(&h, out, sizeof h);
    return h;
}

// This overload and the one for game keys can both exist only while kGameKey is not 16; otherwise
// their signatures would be the same.
size_t RelayHash::operator()(const std::array<u8, 16>& digest) const {
    u8 out[crypto_shorthash_BYTES];
    crypto_shorthash(out, digest.data(), digest.size(), hash_secret());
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

RelayCore::RelayCore(RelayLimits limits, Send send, Log log)
    : limits_(limits), send_(std::move(send)), log_(std::move(log)) {
    // Zero asks for the derived bound: a rate of 2000 gives 8000 for the whole IP address. A rate
    // of 0 leaves this at 0 as well.
    if (!limits_.rate_per_host) limits_.rate_per_host = 4 * limits_.rate;
    tw::ready();
    tw::random_bytes(cookie_secret_.data(), cookie_secret_.size());
    tw::random_bytes(claim_secret_.data(), claim_secret_.size());
    tw::random_bytes(decoy_key_.data(), decoy_key_.size());
    // unknown_session looks up id 0 here without testing the result, so this entry must exist
    // before the first datagram and stay.
    decoy_.emplace(0, Player{});
    hash_secret();
}

// Walks all the games, so its cost grows with their number; the queue lengths are not kept as a
// running total.
size_t RelayCore::held_now() const {
    size_t n = held_.queue.size();
    for (const auto& [key, game] : games_) n += game.held.queue.size();
    return n;
}

void RelayCore::datagram(const u8* data, size_t size, const RelayEndpoint& from, u64 now) {
    // This comes before any read: the sender and the kind are taken from the header, which a
    // shorter datagram would not have.
    if (size < kHeader || size > kLargest) {
        ++counts_.malformed;
        return;
    }
    const u16 sender = tw::get16(data);
    const u8 kind = tw::coded_kind(data, size);
    const bool probe = tw::is_probe(data, size);
    const bool coded = kind == tw::kHello || kind == tw::kJoin || kind == tw::kToRelay ||
                       kind == tw::kChallengeAnswer;
    // Sender 0 is left to probes and the four coded kinds. Any other sender is an open-game id,
    // held to the smaller size bound.
    if (sender == 0 ? !probe && !coded : size > tw::kOpenLargest) {
        ++counts_.malformed;
        return;
    }
    // What proves its session is rated by the session; what fails, for a
    // live session or none, is its source's and has the same answer.
    if ((kind == tw::kToRelay || kind == tw::kChallengeAnswer) && size >= kHeader + 4) {
        // The size test above guarantees the four bytes of the session number. A live session is
        // looked for first, then one whose number a join took, for data only; what matches neither
        // goes the way of an unknown session.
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
    // within_rate fills this in when it lets the datagram through; the open game's branch below
    // dereferences it.
    Source* source = nullptr;
    if (!within_rate(from, now, &source)) return;
    if (probe) {
        // The answer is made in a copy of exactly the probe's size, as the received bytes are
        // const.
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

bool RelayCore::hold(HeldQueue& held, u16 sender, u16 receiver, const u8* data, size_t size,
                     u64 now) {
    // Each datagram is charged 96 bytes over its own size, so many tiny ones cannot slip under the
    // byte bounds. By the default limits a game may hold 1024 datagrams or 512 KiB, which is 512
    // bytes each: payloads averaging over 416 bytes meet the byte bound first, smaller ones the
    // count.
    const size_t cost = size + kHeldCost;
    // Indexing makes a zero entry for a receiver not seen before; a refusal below has to take it
    // out again, or refused ids would pile up in the table.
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

// Leaves per_id alone: release_held removes the receiver's whole entry, expire lowers it by one,
// and drop_game discards the table. A new caller must settle that count itself. The iterator is
// dead afterwards.
void RelayCore::unhold(HeldQueue& held, std::deque<Held>::iterator it) {
    const size_t cost = it->bytes.size() + kHeldCost;
    held.bytes -= cost;
    held_bytes_ -= cost;
    held.queue.erase(it);
}

template <typename Deliver>
void RelayCore::release_held(HeldQueue& held, u16 id, Deliver deliver) {
    auto waiting = held.per_id.find(id);
    // A receiver with nothing waiting costs one lookup, not a walk through the queue.
    if (waiting == held.per_id.end()) return;
    held.per_id.erase(waiting);
    // In the order they came.
    for (auto it = held.queue.begin(); it != held.queue.end();) {
        if (it->receiver != id) {
            ++it;
            continue;
        }
        // Delivery comes before unhold, which destroys the bytes being sent.
        deliver(*it);
        ++counts_.released;
        // Erasing from a deque can invalidate its iterators, so the place is kept as an index.
        // After index 3 is erased, the next datagram to look at is again at index 3.
        const auto at = it - held.queue.begin();
        unhold(held, it);
        it = held.queue.begin() + at;
    }
}

void RelayCore::release(u16 id, Peer& peer, u64 now) {
    release_held(held_, id,
                 [&](const Held& h) { send_to(peer, h.bytes.data(), h.bytes.size(), now); });
}

// A coded game holds bare payloads, so each is framed only now, under the key and the next counter
// of the session the receiver has at this moment. The open game's overload sends the stored
// datagram as it came.
void RelayCore::release(Game& game, u16 id, Player& player, u64 now) {
    release_held(game.held, id, [&](const Held& h) {
        send_to(player, h.sender, h.bytes.data(), h.bytes.size(), now);
    });
}

void RelayCore::expire(HeldQueue& held, u64 now) {
    // Entries are added at the back with the time they came, so the front is the oldest and the
    // loop may stop at the first that is still young. With the default 10000 ms, one held at 5000
    // goes at the first tick from 15000 on.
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
    // The counter rises before each use, so the first datagram carries 1 and no number is used
    // twice under one key. Forwarded data, released data, keep-alives and answers to an ask all
    // share it.
    const size_t size = tw::write_data(out, tw::kFromRelay, player.session, ++player.to_host,
                                       sender, payload, n, player.key.data());
    player.sent = now;
    send_(player.at, out, size);
}

// The order matters: players go first, to clear their sessions and address counts, then held
// datagrams, to return their bytes to the shared total. The entry goes last because game refers
// into it; g is invalid afterwards.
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
    // The session goes before the player: session_datagram takes a session found in the table as
    // proof that its player exists.
    sessions_.erase(p->second.session);
    close_displaced(p->second);
    // Uses the address of the join, not the present one, since the number may have moved and the
    // count was made against the former.
    count_down(host_sessions_, p->second.joined_ip);
    count_down(prefix_sessions_, prefix_of(p->second.joined_ip));
    game.players.erase(p);
}

// The common end of datagrams that prove nothing. They draw on the source's rate, and one that is
// over it gets no answer. Only data can be answered; a failed challenge answer is counted and left
// at that.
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
    // The result is thrown away on purpose: the computation is wanted for the time it takes, and
    // the datagram fails whatever it says.
    if (kind == tw::kToRelay) (void)tw::data_tag_ok(decoy_key_.data(), data, size);
    failed(kind, data, size, from, true, now);
}

void RelayCore::session_datagram(u8 kind, const u8* data, size_t size, const RelayEndpoint& from,
                                 SessionPlace place, u64 now) {
    // The bare pointer holds good while the table grows, because unordered_map does not move its
    // elements when it rehashes.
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
    // A challenge answer is checked against the nonces in answered(), not by the data tag, so it
    // branches off here.
    if (kind == tw::kChallengeAnswer) {
        if (!answered(game, id, player, data, size, from, now))
            failed(kind, data, size, from, answer, now);
        return;
    }
    // The counter and receiver are read only after the tag holds; before that they are whatever
    // the sender wrote.
    if (!tw::data_tag_ok(player.key.data(), data, size))
        return failed(kind, data, size, from, answer, now);
    const u64 counter = tw::get64(data + 8);
    // Asking and recording are separate steps. A replay never draws on the session's rate, and a
    // datagram over the rate does not use up its counter or count as hearing the player.
    const bool fresh = player.from_host.fresh(counter);
    const bool counts = fresh && (!limits_.rate || player.rate.take(limits_.rate, now));
    if (counts) {
        player.from_host.take(counter);
        player.heard = now;
    }
    // A replay too says something of the old address: relay/path_check.h.
    const PathCheck::Step step =
        check.proven(from, counts ? std::optional(counter) : std::nullopt, known(player), now);
    // What was already due is applied before what this datagram decides. The challenge follows
    // both, since it may write to player.at, which either of them can change.
    apply(game, id, player, step.settled, now);
    apply(game, id, player, step.verdict, now);
    challenge(player, step.ask);
    // A replay has had its say in the path check by now; from here on it is treated like any other
    // failure and never forwarded.
    if (!fresh) return failed(kind, data, size, from, answer, now);
    if (!counts) {
        ++counts_.over_rate;
        return;
    }
    if (player.at.same_place(from)) {
        player.at.local = from.local;
        // Only the first datagram after the welcome measures the path. If the join showed 80 ms,
        // the welcome went at 1000 and this arrives at 1050, the round trip becomes 50; the reset
        // below keeps later datagrams out of it.
        if (player.welcomed)
            player.round_trip = std::min(player.round_trip, now - *player.welcomed);
        player.welcomed.reset();
    }
    const u16 receiver = tw::get16(data + 16);
    const u8* payload = data + tw::kDataHead;
    // The subtraction must not wrap: it relies on the tag check above having turned away anything
    // shorter than the overhead.
    const size_t n = size - tw::kDataOverhead;
    if (receiver == 0 || receiver == id) {
        // The host's ask: what only the relay that knows the session can
        // answer, no larger, where the session is.
        if (receiver == 0 && n == tw::kAskPayload) return send_to(player, 0, payload, n, now);
        // An empty datagram to receiver 0 is a plain keep-alive, whose work was done when heard
        // was set. Other sizes to 0, and anything to the sender's own id, are malformed.
        if (n != 0 || receiver == id) ++counts_.malformed;
        return;
    }
    // Set even when the receiver is absent and the payload is only held; keep-alives and asks have
    // returned before this.
    game.busy = now;
    auto to = game.players.find(receiver);
    if (to != game.players.end()) {
        send_to(to->second, id, payload, n, now);
        ++counts_.forwarded;
    } else {
        hold(game.held, id, receiver, payload, n, now);
    }
}

void RelayCore::challenge(Player& player, PathCheck::Ask ask) {
    if (ask == PathCheck::Ask::kNobody) return;
    challenge_new(player);
    if (ask != PathCheck::Ask::kBoth) return;
    u8 out[tw::kChallengeSize];
    // The old address gets a nonce different from the new one's, so that answered() can tell which
    // of the two challenges an answer belongs to. Only the new address's challenge is counted.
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
    // The cheap test of address and time comes first, so no answer is verified when none is
    // awaited. Returning false sends the datagram to failed().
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
    if (verdict == Verdict::kNone) return;
    const PathCheck& check = player.check;
    // Worked out before anything changes, so the lines below can name both the present address and
    // the next.
    const PathCheck::Known next = check.after(verdict, known(player));
    const auto line = [&](const std::string& what) {
        say([&] { return game.tag + ": id " + std::to_string(id) + what; }, now, &game.lines);
    };
    const auto back = [&](const char* why) {
        line(" back at " + next.at.text() + " from " + player.at.text() + ": the old address " +
             why);
    };
    switch (verdict) {
        case Verdict::kNone:
            return;
        case Verdict::kGiveWay:
            // Nothing moves yet: the new address is challenged again under a fresh nonce, and the
            // return skips the assignments at the end.
            return challenge_new(player);
        case Verdict::kMove:
            line(" moved from " + player.at.text() + " to " + next.at.text());
            break;
        case Verdict::kMoveBack:
            line(" moved back from " + player.at.text() + " to " + next.at.text());
            break;
        case Verdict::kStay:
            ++counts_.raced;
            line(" stays at " + player.at.text() + ": " + check.to().text() +
                 " answered too, as a copy of it would");
            break;
        case Verdict::kTakeBackLate:
            back("answered late");
            break;
        case Verdict::kTakeBackNewer:
            back("sent a newer datagram");
            break;
    }
    // Where the number goes, it was heard just now.
    if (verdict != Verdict::kStay) player.heard = now;
    player.at = next.at;
    player.round_trip = next.round_trip;
    player.moved_from = next.moved_from;
}

bool RelayCore::keepalive_due(u64 heard, u64 sent, u64 keepalive_at, u64 now) const {
    const u64 k = limits_.keepalive_ms;
    // Silence in either direction is enough, but no more than one goes out per period. With 20000
    // ms, a player heard at 1000 and sent to at 15000 is due at 21000, if its last keep-alive is
    // as old; a period of 0 turns them off.
    return k && now - keepalive_at >= k && (now - sent >= k || now - heard >= k);
}

void RelayCore::tick_games(u64 now) {
    for (auto g = games_.begin(); g != games_.end();) {
        Game& game = g->second;
        for (auto p = game.players.begin(); p != game.players.end();) {
            Player& player = p->second;
            const u16 id = p->first;
            // The iterator steps on before drop_player can erase the entry it stood on.
            ++p;
            // Comes before the silence test, because a number that moves now counts as heard now
            // and must not be dropped in the same pass.
            settle(game, id, player, now);
            if (player.displaced &&
                now - displaced_.find(player.displaced)->second.since >= kDisplacedWatch)
                close_displaced(player);
            if (now - player.heard >= limits_.idle_ms) {
                // The line is said before the drop, as its text reads the player that the drop
                // destroys.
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
        // A game without players stays while datagrams still wait in it, and they expire by
        // hold_ms. The iterator is advanced before drop_game erases its entry.
        if (game.players.empty() && game.held.queue.empty())
            drop_game(g++);
        else
            ++g;
    }
}

void RelayCore::tick(u64 now) {
    tick_open(now);
    tick_games(now);
    // The least recently used is at the front, so the loop ends at the first source still
    // remembered instead of visiting them all.
    while (sources_.size() && now - sources_.find(sources_.oldest())->seen >= kSourceForgotten)
        sources_.erase(sources_.oldest());
    while (hosts_.size() && now - hosts_.find(hosts_.oldest())->seen >= kSourceForgotten)
        hosts_.erase(hosts_.oldest());
    // The first tick only starts the period. The clock may begin at any value: at 5000000,
    // measuring from 0 would print a count line at once.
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
    // The table also keeps ids that are no longer active, so its size would overstate the number.
    for (const auto& [id, entry] : peers_.map) active += entry.value.active;
    const RelayCounts& c = counts_;
    // These are totals since the start, not since the last line. The numbers of ids, games,
    // players and datagrams now held are the state at this moment.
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
