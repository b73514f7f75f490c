// A player of a coded game, played by a test through the host's own session
// code (tunnel/tunnel_wire.h): it joins through whatever carries its
// datagrams to the relay and back, then seals and opens datagrams.
//
//   CodedPlayer p("ABCD-EFGH-JKMN", 2);
//   ASSERT_TRUE(p.join([&](const Bytes& d) { return exchange(d); }));
//   Bytes d = p.seal(1, "hello");
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tunnel/tunnel_wire.h"

class CodedPlayer {
public:
    using Bytes = std::vector<u8>;
    // Sends one datagram to the relay and answers the relay's answer to it
    // (empty when none came).
    using Exchange = std::function<Bytes(const Bytes&)>;

    CodedPlayer(const std::string& code, u16 id) : id_(id), session_(keys_of(code), id) {}

    static tunnel_wire::GameKeys keys_of(const std::string& code) {
        tunnel_wire::GameKeys keys;
        tunnel_wire::game_keys(tunnel_wire::normalise_code(code), &keys);
        return keys;
    }

    // Hello, cookie, join, welcome.
    bool join(const Exchange& exchange) {
        Bytes hello(tunnel_wire::kHelloSize);
        session_.hello(hello.data());
        const Bytes cookie = exchange(hello);
        Bytes join(tunnel_wire::kJoinSize);
        if (!session_.join(cookie.data(), cookie.size(), join.data())) return false;
        last_join_ = join;
        const Bytes welcome = exchange(join);
        return session_.welcome(welcome.data(), welcome.size());
    }
    const Bytes& last_join() const { return last_join_; }

    Bytes seal(u16 receiver, const std::string& payload) {
        Bytes out(tunnel_wire::kLargest);
        out.resize(session_.seal(receiver, reinterpret_cast<const u8*>(payload.data()),
                                 payload.size(), out.data()));
        return out;
    }
    Bytes keepalive() { return seal(0, ""); }

    // The payload of a data datagram from sender, or "?" when it is not one
    // that holds; keep-alives are "(keep-alive)".
    std::string open(const Bytes& d, u16* sender = nullptr) {
        u16 from = 0;
        const u8* payload = nullptr;
        size_t n = 0;
        const auto what = session_.open(d.data(), d.size(), &from, &payload, &n);
        if (sender) *sender = from;
        if (what == tunnel_wire::Session::Opened::kKeepalive) return "(keep-alive)";
        if (what != tunnel_wire::Session::Opened::kData) return "?";
        return std::string(reinterpret_cast<const char*>(payload), n);
    }

    tunnel_wire::Session& session() { return session_; }
    u16 id() const { return id_; }

private:
    u16 id_;
    tunnel_wire::Session session_;
    Bytes last_join_;
};
