// The notices of two players on one number: a session that a join took the
// number from, heard again from where it played, has both hosts told under
// their own session keys.
#include "relay/relay_core.h"
#include "relay/relay_core_parts.h"

namespace tw = tunnel_wire;
using namespace relay_parts;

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
