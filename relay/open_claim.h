// The move rule of an open-game number: in the open game silence is not
// absence, so a number moves only by proof. An address other than the
// number's claims it once it has answered a nonce keep-alive the relay sent
// there (a forged source never sees one: it claims nothing, and its nonce
// costs the relay no entry). The relay then asks the number's own address,
// kAsks times, each given its round trip and half again (kLeastWait at
// least): an answer from it keeps the number there and the claimant is told
// another player plays it; none moves the number to the claimant. After a
// move the earlier address, proven again within the idle time, is a second
// machine that stalled: the number goes back to it and the claimant is told.
//
// One claim per number at most: a second claimant waits until the first is
// settled. It knows nothing of sockets: the relay sends what a verdict asks
// and says where the number is.
#pragma once

#include <optional>

#include "common/int_types.h"
#include "relay/relay_endpoint.h"

class OpenClaim {
public:
    static constexpr u64 kLeastWait = 1000;
    static constexpr u32 kAsks = 2;
    // A round trip counted as at most this (and as this when unknown): a
    // number whose address does not answer moves within seconds.
    static constexpr u64 kLongestTrip = 2000;
    // The number's answer stands this long: the claimant it refused is not
    // asked for again sooner.
    static constexpr u64 kRefuseFor = 5000;
    // A nonce's answer counts this long after the nonce was made.
    static constexpr u64 kNonceLife = 10000;
    static constexpr size_t kNonce = 12;
    static constexpr size_t kSecret = 16;

    enum class State {
        kHeld,      // no claim
        kAsking,    // a proven claimant waits while the number's address is asked
        kRefusing,  // the number's address answered: the claimant is refused
    };
    enum class Verdict {
        kNone,
        kAsk,     // send the number's address a nonce keep-alive
        kRefuse,  // tell the claimant another player plays the number
        kMove,    // the number goes to the claimant
        kBack,    // the number goes back to the earlier address; the claimant is told
    };

    State state() const { return state_; }
    const RelayEndpoint& claimant() const { return claimant_; }
    // The claimant's round trip, as its proof showed it.
    u64 claimant_trip() const { return claimant_trip_; }
    // Where the number moved from, while that may still take it back.
    const RelayEndpoint& earlier() const { return earlier_; }

    struct Holder {
        RelayEndpoint at;
        u64 heard;  // when it last sent
        u64 trip;   // its known round trip, 0: unknown
    };
    // A claim proven at from, its round trip trip, on the number held as
    // holder; idle is the time a silent address keeps a number.
    Verdict take(const RelayEndpoint& from, u64 trip, const Holder& holder, u64 idle, u64 now);
    // The number's own address answered the relay, or sent.
    Verdict heard(u64 now);
    // Time passing: the next ask, or the move.
    Verdict step(u64 now);
    // The number is free (its address left): nothing is claimed or kept.
    void clear() { *this = OpenClaim{}; }

    // The nonce of a keep-alive to `to` for id, made at now: the time and a
    // keyed tag of the address, the id and that time under the relay's
    // secret (kSecret bytes).
    static void nonce_for(const u8* secret, const RelayEndpoint& to, u16 id, u64 now, u8* out);
    // When the nonce that from answered for id was made, if it is one of
    // ours for that address and no older than kNonceLife.
    static std::optional<u64> made_at(const u8* secret, const RelayEndpoint& from, u16 id,
                                      const u8* nonce, u64 now);

private:
    u64 wait() const;

    State state_ = State::kHeld;
    RelayEndpoint claimant_;
    u64 claimant_trip_ = 0;
    Holder holder_{};
    u64 idle_ = 0;
    u32 asks_ = 0;
    u64 asked_at_ = 0;
    u64 until_ = 0;  // the refusal's end
    RelayEndpoint earlier_;
    u64 earlier_heard_ = 0;
};
