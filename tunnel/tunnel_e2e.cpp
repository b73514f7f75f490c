/*
 * Seals what this host sends to another player and opens what other players send it, under one key
 * they share. seal() takes the receiver's next counter, writes the salt and counter in front of
 * the ciphertext, and builds the nonce from them and the two ids. open() builds the same nonce
 * from that head, after asking the sender's replay windows whether the counter can still be taken.
 * Nothing in a window changes until the tag has passed. There is no lock here, so calls on one
 * Layer must not overlap.
 */
#include "tunnel/tunnel_e2e.h"

#include <sodium.h>

#include <chrono>
#include <cstring>

namespace tunnel_e2e {

namespace {

constexpr size_t kNonce = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// 2 + 2 + 8 + 8 + 4 = 24 bytes: nonce() fills its whole buffer, and a part that changed size would
// stop the build.
static_assert(kNonce == 2 + 2 + kSalt + kCounter + 4);
static_assert(kTag == crypto_aead_xchacha20poly1305_ietf_ABYTES);
static_assert(tunnel_wire::kEndKey == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);

}  // namespace

u64 wall_clock_ms() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count());
}

u64 steady_ms() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

Layer::Layer(const u8* key, u16 own_id, const u16* peers, size_t peer_count, u64 start_ms,
             const u8* salt)
    : own_id_(own_id) {
    std::memcpy(key_.data(), key, key_.size());
    if (salt)
        std::memcpy(salt_.data(), salt, kSalt);
    else
        tunnel_wire::random_bytes(salt_.data(), kSalt);
    for (size_t i = 0; i < peer_count && peer_count_ < kMaxPeers; ++i) {
        // peer() searches only the entries added so far, which is how a repeated id is found. A
        // skipped id uses up no place.
        if (peers[i] == 0 || peers[i] == own_id || peer(peers[i])) continue;
        Peer& p = peers_[peer_count_++];
        p.id = peers[i];
        // A start at 1000 ms gives 1,048,576,000; seal() adds one before use, so the first counter
        // sent is 1,048,576,001.
        p.sent = start_ms << kCounterShift;
    }
}

Layer::~Layer() { sodium_memzero(key_.data(), key_.size()); }

Layer::Peer* Layer::peer(u16 id) {
    for (size_t i = 0; i < peer_count_; ++i)
        if (peers_[i].id == id) return &peers_[i];
    return nullptr;
}

Layer::Run* Layer::run_of(Peer& peer, const u8* salt, bool* kept) {
    for (size_t i = 0; i < peer.run_count; ++i)
        if (std::memcmp(peer.runs[i].salt.data(), salt, kSalt) == 0) {
            *kept = true;
            return &peer.runs[i];
        }
    *kept = false;
    // A free place is handed out without being counted. open() counts it only once the tag has
    // passed, so a forged salt takes up no place.
    if (peer.run_count < kRuns) return &peer.runs[peer.run_count];
    // Never the leader: it is the one last taken.
    Run* oldest = nullptr;
    for (size_t i = 0; i < kRuns; ++i)
        if (i != peer.lead && (!oldest || peer.runs[i].heard < oldest->heard))
            oldest = &peer.runs[i];
    return oldest;
}

void Layer::nonce(u16 sender, u16 receiver, const u8* salt, u64 counter, u8* out) const {
    tunnel_wire::put16(out, sender);
    tunnel_wire::put16(out + 2, receiver);
    std::memcpy(out + 4, salt, kSalt);
    tunnel_wire::put64(out + 4 + kSalt, counter);
    std::memset(out + 4 + kSalt + kCounter, 0, 4);
}

size_t Layer::seal(u16 receiver, const u8* payload, size_t n, u8* out) {
    Peer* to = peer(receiver);
    if (!to) return 0;
    // Counted up before the encryption, so a datagram that is lost later still has used its
    // counter and no nonce comes twice.
    const u64 counter = ++to->sent;
    std::memcpy(out, salt_.data(), kSalt);
    tunnel_wire::put64(out + kSalt, counter);
    u8 iv[kNonce];
    nonce(own_id_, receiver, salt_.data(), counter, iv);
    unsigned long long sealed = 0;
    // No additional data is needed: ids, salt and counter are all in the nonce, so a change to any
    // of them fails the tag.
    crypto_aead_xchacha20poly1305_ietf_encrypt(out + kHead, &sealed, payload, n, nullptr, 0,
                                               nullptr, iv, key_.data());
    return kHead + static_cast<size_t>(sealed);
}

Layer::Opened Layer::open(u16 sender, const u8* d, size_t size, u8* out, size_t* n, u64 now_ms) {
    Peer* from = peer(sender);
    // The size test must come before the head is read and before size - kHead, which would wrap.
    // Exactly 32 bytes is an empty payload.
    if (!from || size < kOverhead) {
        ++counts_.stranger;
        return Opened::kStranger;
    }
    // The windows first: a replay costs no decryption.
    const u64 counter = tunnel_wire::get64(d + kSalt);
    bool kept = false;
    Run* run = run_of(*from, d, &kept);
    const Run* lead = from->run_count ? &from->runs[from->lead] : nullptr;
    // With a leader at counter 500, another run's 501 may be tried at once, but its 500 only after
    // 2000 ms of silence. now_ms must not go back, since the unsigned difference would wrap and
    // end the lead.
    const bool may_lead = !lead || (kept && run == lead) || counter > lead->taken.highest ||
                          now_ms - lead->heard >= kLeadMs;
    if ((kept && !run->taken.fresh(counter)) || !may_lead) {
        ++counts_.replayed;
        return Opened::kReplayed;
    }
    u8 iv[kNonce];
    nonce(sender, own_id_, d, counter, iv);
    unsigned long long opened = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(out, &opened, nullptr, d + kHead, size - kHead,
                                                   nullptr, 0, iv, key_.data()) != 0) {
        ++counts_.forged;
        return Opened::kForged;
    }
    if (!kept) {
        // Only a place just past the last run is a new one; a place taken over from an old run
        // leaves the count as it is.
        if (from->run_count < kRuns && run == from->runs.data() + from->run_count)
            ++from->run_count;
        std::memcpy(run->salt.data(), d, kSalt);
        // A place taken over still holds the old run's window, whose highest counter would refuse
        // good datagrams of the new one.
        run->taken = {};
    }
    run->taken.take(counter);
    run->heard = now_ms;
    from->lead = static_cast<size_t>(run - from->runs.data());
    ++counts_.taken;
    *n = static_cast<size_t>(opened);
    return Opened::kTaken;
}

}  // namespace tunnel_e2e
