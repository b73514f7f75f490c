// The game host's lines about its tunnel that the launcher reads in the
// game's log, as printf formats: the host writes each with its format
// (tunnel_client.cpp, client_join.cpp) and the launcher reads it by the same
// one (QuenforZQ/model/relay_news.cpp), so a line and its reading cannot
// drift apart. The launcher takes a %s for any words, up to the last place
// where the format's words after it stand (the host's own words come before
// a relay's name, which has no blanks), and a %u or %llu for a number of at
// most 9 digits; the whole line is the format's, or it is not this line.
//
// What each tells the player, and what ends it:
//
//   kNetworkDown    this computer's network is down (WHY, the relay): its
//                   sends find no route. Ended by kAnswersAgain or kJoined,
//                   or by a kNotAnswered after it, which the host writes
//                   only once its sends go through again: the network is
//                   back and the relay is what is silent.
//   kNotAnswered    the relay has not answered for N s. Ended by
//                   kAnswersAgain or kJoined.
//   kRefused        a coded game's join refused for want of room (the
//                   relay's words); kOpenRefused the open game refused
//                   (kNoOpenGame: the relay takes only coded games). Ended
//                   by kJoined.
//   kEarlierPort    the relay still holds our number for this computer's
//                   earlier port (only a relay from before the nonce
//                   keep-alive says so). Ended by kOwnAgain.
//   kSharedNumber   another player plays as our number, told again once a
//                   minute while it lasts. Ended by kOwnAgain, written once
//                   the relay has carried the game for the number alone for
//                   5 s.
#pragma once

#include <string_view>

namespace tunnel_lines {

inline constexpr char kPrefix[] = "[wsock32] tunnel: ";

inline constexpr char kJoined[] = "[wsock32] tunnel: joined game %s as id %u";
inline constexpr char kRefused[] =
    "[wsock32] tunnel: the relay refused this game: %s; asking again every %llu s";
inline constexpr char kOpenRefused[] = "[wsock32] tunnel: the relay refused this game: %s";
inline constexpr char kNoOpenGame[] = "this relay has no open game: the players need a game code";
inline constexpr char kAnswersAgain[] = "[wsock32] tunnel: the relay at %s answers again";
inline constexpr char kNotAnswered[] =
    "[wsock32] tunnel: the relay at %s has not answered for %llu s; asking again";
inline constexpr char kNetworkDown[] =
    "[wsock32] tunnel: this computer's network connection seems to be down (%s); asking the "
    "relay at %s again";
inline constexpr char kEarlierPort[] =
    "[wsock32] tunnel: the relay still holds number %u for this computer's earlier port; asking "
    "again";
inline constexpr char kSharedNumber[] =
    "[wsock32] tunnel: another player also plays as number %u in this game: one of you should "
    "choose another number";
inline constexpr char kOwnAgain[] = "[wsock32] tunnel: number %u is this computer's own again";

// The launcher finds a line by its prefix, after whatever the game wrote
// before it on the same line.
static_assert([] {
    for (std::string_view line : {kJoined, kRefused, kOpenRefused, kAnswersAgain, kNotAnswered,
                                  kNetworkDown, kEarlierPort, kSharedNumber, kOwnAgain})
        if (!line.starts_with(kPrefix)) return false;
    return true;
}());

}  // namespace tunnel_lines
