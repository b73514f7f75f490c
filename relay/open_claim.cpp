/*
 * Settles who keeps a number when another address has proven a claim to it. take() opens a claim
 * and step(), driven by the passing of time, repeats the ask and finally gives the move, unless
 * heard() ends the claim first in a refusal. A move leaves the former holder in earlier_, which a
 * later take() checks to hand the number back. The nonce functions use none of this state: they
 * rebuild the tag from the address, id and time.
 */
#include "relay/open_claim.h"

#include <sodium.h>

#include <algorithm>

#include "tunnel/tunnel_wire.h"

namespace tw = tunnel_wire;

static_assert(OpenClaim::kSecret == crypto_shorthash_KEYBYTES);
// The relay's time (4 bytes) and the whole keyed tag.
static_assert(OpenClaim::kNonce == tw::kOpenNonce && OpenClaim::kNonce == 4 + crypto_shorthash_BYTES);

u64 OpenClaim::wait() const {
    // An unknown trip of 0 gives 2000 + 1000 = 3000; a trip of 200 gives 300, raised to 1000.
    const u64 trip = holder_.trip ? std::min(holder_.trip, kLongestTrip) : kLongestTrip;
    return std::max(kLeastWait, trip + trip / 2);
}

OpenClaim::Verdict OpenClaim::take(const RelayEndpoint& from, u64 trip, const Holder& holder,
                                   u64 idle, u64 now) {
    if (state_ == State::kRefusing) {
        if (from.same_place(claimant_)) return Verdict::kRefuse;
        return Verdict::kNone;
    }
    if (state_ == State::kAsking) return Verdict::kNone;
    if (earlier_.port && from.same_place(earlier_) && now - earlier_heard_ < idle) {
        // The earlier address is still there: a second machine, which the
        // number left while it stalled.
        state_ = State::kRefusing;
        // The roles swap: the address now losing the number becomes the refused claimant, so its
        // own retries get kRefuse until until_.
        claimant_ = holder.at;
        claimant_trip_ = holder.trip;
        until_ = now + kRefuseFor;
        earlier_ = RelayEndpoint{};
        return Verdict::kBack;
    }
    state_ = State::kAsking;
    claimant_ = from;
    claimant_trip_ = trip;
    // Kept as it was when the claim opened, since step() later takes the earlier address from it.
    holder_ = holder;
    idle_ = idle;
    asks_ = 1;
    asked_at_ = now;
    return Verdict::kAsk;
}

OpenClaim::Verdict OpenClaim::heard(u64 now) {
    if (state_ != State::kAsking) return Verdict::kNone;
    state_ = State::kRefusing;
    until_ = now + kRefuseFor;
    return Verdict::kRefuse;
}

OpenClaim::Verdict OpenClaim::step(u64 now) {
    switch (state_) {
        case State::kHeld:
            if (earlier_.port && now - earlier_heard_ >= idle_) earlier_ = RelayEndpoint{};
            return Verdict::kNone;
        case State::kRefusing:
            if (now >= until_) state_ = State::kHeld;
            return Verdict::kNone;
        case State::kAsking:
            if (now - asked_at_ < wait()) return Verdict::kNone;
            if (asks_ < kAsks) {
                ++asks_;
                asked_at_ = now;
                return Verdict::kAsk;
            }
            state_ = State::kHeld;
            earlier_ = holder_.at;
            // The time to take the number back runs from the old holder's last datagram, not from
            // the move.
            earlier_heard_ = holder_.heard;
            return Verdict::kMove;
    }
    return Verdict::kNone;
}

namespace {

// The tag of a nonce: its time, the address and the id under the secret.
void nonce_tag(const u8* secret, const RelayEndpoint& at, u16 id, u32 made, u8* out) {
    u8 in[12];
    tw::put32(in, at.ip);
    tw::put16(in + 4, at.port);
    tw::put16(in + 6, id);
    tw::put32(in + 8, made);
    u8 tag[crypto_shorthash_BYTES];
    crypto_shorthash(tag, in, sizeof in, secret);
    std::copy(tag, tag + OpenClaim::kNonce - 4, out);
}

}  // namespace

void OpenClaim::nonce_for(const u8* secret, const RelayEndpoint& to, u16 id, u64 now, u8* out) {
    tw::put32(out, static_cast<u32>(now));
    nonce_tag(secret, to, id, static_cast<u32>(now), out + 4);
}

std::optional<u64> OpenClaim::made_at(const u8* secret, const RelayEndpoint& from, u16 id,
                                      const u8* nonce, u64 now) {
    const u32 stamp = tw::get32(nonce);
    // The relay's clock, of which the nonce holds the low 32 bits.
    const u64 age = static_cast<u32>(static_cast<u32>(now) - stamp);
    // The 32-bit subtraction survives a clock wrap: stamp 0xFFFFFF00 and low bits 0x100 give age
    // 512. A stamp ahead of the clock gives a huge age and fails; age > now would underflow the
    // result.
    if (age > kNonceLife || age > now) return std::nullopt;
    u8 tag[kNonce - 4];
    nonce_tag(secret, from, id, stamp, tag);
    if (sodium_memcmp(tag, nonce + 4, sizeof tag) != 0) return std::nullopt;
    return now - age;
}
