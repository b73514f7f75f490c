// The IPX relay tunnel through the wsock32 shims, against a relay that the
// test plays itself on 127.0.0.1: it reads what the tunnel sends and sends
// the tunnel good and hostile datagrams. The tunnel's own thread answers the
// relay; the game's calls only send and take what passed its checks.
#include "runtime/ipx_tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/boot_tables.h"
#include "runtime/guest_memory.h"
#include "runtime/wsock32.h"
#include "tests/support/coded_player.h"
#include "tests/support/deadline.h"
#include "tests/support/host_run.h"
#include "tests/support/loopback_socket.h"
#include "tests/support/relay_datagram.h"
#include "tests/support/shim_harness.h"
#include "tunnel/number_standing.h"
#include "tunnel/tunnel_e2e.h"
#include "tunnel/tunnel_wire.h"

namespace {

using Bytes = std::vector<u8>;

constexpr u32 kAfIpx = 6;
constexpr u32 kSockDgram = 2;
constexpr u32 kNsprotoIpx = 1000;
constexpr u32 kFionread = 0x4004667F;

struct Posted {
    u32 window, message, wparam, lparam;
};
std::vector<Posted> posted;
void record_post(u32 window, u32 message, u32 wparam, u32 lparam) {
    posted.push_back({window, message, wparam, lparam});
}

class Tunnel : public testing::Test {
protected:
    void SetUp() override {
        relay = loopback_socket(SOCK_DGRAM, &relay_port);
        stranger = loopback_socket(SOCK_DGRAM, &stranger_port);
        ASSERT_GE(relay, 0);
        ASSERT_GE(stranger, 0);
        harness_register(wsock32_table);
    }
    void TearDown() override {
        // Each test starts with no IPX socket of the game's open.
        for (u32 fd = 0; fd < 1024; ++fd)
            if (socket_descriptor(kSocketHandleBase + fd) >= 0)
                run_shim("closesocket", {kSocketHandleBase + fd});
        close(relay);
        close(stranger);
        unsetenv("HLE_TUNNEL");
        unsetenv("HLE_TUNNEL_ID");
        unsetenv("HLE_TUNNEL_PEERS");
        unsetenv("HLE_TUNNEL_CODE");
        tunnel_reset();
    }

    std::string relay_text() const { return "127.0.0.1:" + std::to_string(relay_port); }

    void configure(const std::string& where, const char* id, const char* peers) {
        tunnel_reset();
        setenv("HLE_TUNNEL", where.c_str(), 1);
        setenv("HLE_TUNNEL_ID", id, 1);
        if (peers)
            setenv("HLE_TUNNEL_PEERS", peers, 1);
        else
            unsetenv("HLE_TUNNEL_PEERS");
    }

    // Sets the tunnel up as id 2 with peers 1 and 3, quietly.
    void own_id_2() {
        configure(relay_text(), "2", "1,3");
        testing::internal::CaptureStderr();
        setup_tunnel();
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(tunnel_on());
    }

    static u32 ws(const char* name, std::initializer_list<u32> args) {
        wsa_set_error(0);
        const ShimCall c = run_shim(name, args);
        EXPECT_TRUE(pops_stdcall(c, static_cast<u32>(args.size()))) << name;
        return c.eax;
    }

    static GuestAddress word(u32 value) { return put_guest_bytes(&value, 4); }

    static GuestAddress ipx_address(const Bytes& node, u8 socket_high, u8 socket_low) {
        u8 b[14] = {};
        b[0] = kAfIpx;
        std::memcpy(b + 6, node.data(), 6);
        b[12] = socket_high;
        b[13] = socket_low;
        return put_guest_bytes(b, sizeof b);
    }

    // An IPX socket bound to the socket number 0x4545.
    static u32 ipx_socket() {
        const u32 s = ws("socket", {kAfIpx, kSockDgram, kNsprotoIpx});
        EXPECT_NE(s, kInvalidSocket);
        EXPECT_EQ(ws("bind", {s, ipx_address(Bytes(6, 0), 0x45, 0x45), 14}), 0u);
        return s;
    }

    static u16 host_port(u32 s) {
        sockaddr_in a{};
        socklen_t n = sizeof a;
        EXPECT_EQ(getsockname(socket_descriptor(s), reinterpret_cast<sockaddr*>(&a), &n), 0);
        return ntohs(a.sin_port);
    }

    // To where the relay sees the tunnel, or with game_socket to the
    // game's own IPX socket.
    static void send_from(int fd, const Bytes& d, u32 game_socket = 0) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(game_socket ? host_port(game_socket) : tunnel_port());
        ASSERT_EQ(sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(d.size()));
    }

    // The next datagram the relay got, or nothing after 2 s. A loaded
    // machine can leave this relay silent long enough for the host to ask
    // after it (a probe, an ask in a coded game, an ask for a nonce in the
    // open game), which it leaves unanswered: those are passed over.
    Bytes relay_read(bool asks_too = false) const {
        for (;;) {
            pollfd p{relay, POLLIN, 0};
            if (poll(&p, 1, 2000) != 1) return {};
            Bytes d(4096);
            const ssize_t n = recv(relay, d.data(), d.size(), 0);
            d.resize(n > 0 ? static_cast<size_t>(n) : 0);
            const bool ask = tunnel_wire::coded_kind(d.data(), d.size()) == tunnel_wire::kToRelay &&
                             d.size() == tunnel_wire::kAskSize &&
                             tunnel_wire::get16(d.data() + 16) == 0;
            if (asks_too || (!tunnel_wire::is_probe(d.data(), d.size()) && !ask &&
                             d != nonce_ask(tunnel_wire::get16(d.data()))))
                return d;
        }
    }
    // The open game's ask for a nonce keep-alive, from id.
    static Bytes nonce_ask(u16 id) {
        Bytes d(tunnel_wire::kNonceKeepaliveSize, 0);
        tunnel_wire::put16(d.data(), id);
        return d;
    }

    // Nothing else reached the relay: the next datagram is a fresh marker.
    void expect_nothing_more(u32 s) {
        const Bytes node = {0x0A, 0, 0, 1, 0, 0};
        ASSERT_EQ(ws("sendto", {s, put_guest_string("marker"), 6, 0, ipx_address(node, 0, 0), 14}),
                  6u);
        EXPECT_EQ(relay_read(), datagram(2, 1, "marker"));
    }

    static u32 recvfrom_waiting(u32 s, GuestAddress buf, u32 len, GuestAddress from,
                                GuestAddress fromlen) {
        for (int i = 0; i < 5000; ++i) {
            const u32 got = ws("recvfrom", {s, buf, len, 0, from, fromlen});
            if (got != kSocketError || wsa_last_error() != kWsaEwouldblock) return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return kSocketError;
    }

    int relay = -1;
    u16 relay_port = 0;
    int stranger = -1;
    u16 stranger_port = 0;
};

TEST_F(Tunnel, SetUpReadsTheThreeVariables) {
    const std::string here = relay_text();
    const std::string line2 = "[wsock32] tunnel: id 2 via " + here + ", 2 peers\n";
    const struct {
        std::string where;
        const char* id;
        const char* peers;
        bool on;
        std::vector<u16> list;
        std::string log;
    } cases[] = {
        {here, "2", "1,2,3", true, {1, 3}, line2},
        {here, "2", "1 3", true, {1, 3}, line2},
        {here, "2", "1,1,3,3,0,2", true, {1, 3}, line2},
        {here, "2", "5;7,,9", true, {5, 7}, "[wsock32] tunnel: id 2 via " + here + ", 2 peers\n"},
        {here, "65538", "1", true, {1}, "[wsock32] tunnel: id 2 via " + here + ", 1 peers\n"},
        {here,
         "7",
         "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20",
         true,
         {1, 2, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17},
         "[wsock32] tunnel: id 7 via " + here + ", 16 peers\n"},
        {here, "2", "", true, {}, "[wsock32] tunnel: id 2 via " + here + ", 0 peers\n"},
        {"localhost:" + std::to_string(relay_port),
         "2",
         "1",
         true,
         {1},
         "[wsock32] tunnel: id 2 via localhost:" + std::to_string(relay_port) + ", 1 peers\n"},
        {here, "0", "1,3", false, {}, ""},
        {here, "x", "1,3", false, {}, ""},
        {here, "2", nullptr, false, {}, ""},
        {"127.0.0.1", "2", "1", false, {}, ""},
        {":" + std::to_string(relay_port), "2", "1", false, {}, ""},
        {"127.0.0.1:0", "2", "1", false, {}, ""},
        {"127.0.0.1:70000", "2", "1", false, {}, ""},
        {"127.0.0.1:12x", "2", "1", false, {}, ""},
        {"127.0.0.1:", "2", "1", false, {}, ""},
        {std::string(256, 'h') + ":9", "2", "1", false, {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where + " / " + c.id + " / " + (c.peers ? c.peers : "(unset)"));
        configure(c.where, c.id, c.peers);
        testing::internal::CaptureStderr();
        setup_tunnel();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.log);
        EXPECT_EQ(tunnel_on(), c.on);
        const IpxTunnel& t = ipx_tunnel();
        EXPECT_EQ(std::vector<u16>(t.peers, t.peers + t.peer_count), c.list);
        if (c.on) {
            EXPECT_EQ(t.relay_address, htonl(INADDR_LOOPBACK));
            EXPECT_EQ(ntohs(t.relay_port), relay_port);
        }
    }
}

TEST_F(Tunnel, SetUpHappensOnceARun) {
    own_id_2();
    setenv("HLE_TUNNEL_ID", "9", 1);
    setup_tunnel();
    EXPECT_EQ(ipx_tunnel().own_id, 2);
}

TEST_F(Tunnel, OwnIdZeroLeavesIpxOnPlainUdp) {
    configure(relay_text(), "0", "1,3");
    const u32 s = ipx_socket();
    EXPECT_FALSE(tunnel_on());
    EXPECT_EQ(host_port(s), 0x4545) << "the socket number is the UDP port";
    const GuestAddress name = alloc_guest_buffer(14);
    ASSERT_EQ(ws("getsockname", {s, name, word(14)}), 0u);
    const u8 own[6] = {0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(guest_ptr(name + 6), own, 6), 0);
}

TEST_F(Tunnel, OwnNodeCarriesTheOwnId) {
    configure(relay_text(), "258", "1");
    testing::internal::CaptureStderr();
    const u32 s = ws("socket", {kAfIpx, kSockDgram, kNsprotoIpx});
    ASSERT_EQ(ws("bind", {s, ipx_address(Bytes(6, 0), 0x12, 0x34), 14}), 0u);
    testing::internal::GetCapturedStderr();
    EXPECT_NE(host_port(s), 0) << "bound to a port the host chose";

    const GuestAddress name = alloc_guest_buffer(14);
    const GuestAddress namelen = word(14);
    ASSERT_EQ(ws("getsockname", {s, name, namelen}), 0u);
    const u8 node[6] = {0x0A, 0x00, 0x01, 0x02, 0x00, 0x00};
    EXPECT_EQ(guest_read16(name), kAfIpx);
    EXPECT_EQ(guest_read32(name + 2), 0u);
    EXPECT_EQ(std::memcmp(guest_ptr(name + 6), node, 6), 0);
    EXPECT_EQ(guest_read8(name + 12), 0x12);
    EXPECT_EQ(guest_read8(name + 13), 0x34);

    const GuestAddress data = alloc_guest_buffer(24);
    ASSERT_EQ(ws("getsockopt", {s, kNsprotoIpx, 0x4007, data, word(24)}), 0u);
    EXPECT_EQ(std::memcmp(guest_ptr(data + 8), node, 6), 0);
}

TEST_F(Tunnel, BroadcastGoesOnceToEachPeer) {
    own_id_2();
    const u32 s = ipx_socket();
    const std::string payload(100, 'b');
    const GuestAddress to = ipx_address(Bytes(6, 0xFF), 0x45, 0x45);
    EXPECT_EQ(ws("sendto", {s, put_guest_string(payload.c_str()), 100, 0, to, 14}), 100u);
    EXPECT_EQ(relay_read(), datagram(2, 1, payload));
    EXPECT_EQ(relay_read(), datagram(2, 3, payload));
    expect_nothing_more(s);
}

TEST_F(Tunnel, DirectedSendsReachPeersOnly) {
    own_id_2();
    const u32 s = ipx_socket();
    const GuestAddress text = put_guest_string("to three");
    EXPECT_EQ(ws("sendto", {s, text, 8, 0, ipx_address({0x0A, 0, 0, 3, 9, 9}, 1, 2), 14}), 8u);
    EXPECT_EQ(relay_read(), datagram(2, 3, "to three"));
    const Bytes elsewhere[] = {
        {0x0A, 0, 0, 5, 0, 0},  // not a peer
        {0x0A, 0, 0, 0, 0, 0},  // id 0
        {0x0A, 0, 0, 2, 0, 0},  // the own id
        {0x7F, 0, 0, 1, 0, 0},  // not a tunnel node
        {0x0A, 1, 0, 3, 0, 0},
    };
    for (const Bytes& node : elsewhere)
        EXPECT_EQ(ws("sendto", {s, text, 8, 0, ipx_address(node, 0, 0), 14}), 8u);
    expect_nothing_more(s);
}

TEST_F(Tunnel, PayloadsAboveTheLimitAreRefused) {
    own_id_2();
    const u32 s = ipx_socket();
    const GuestAddress big = alloc_guest_buffer(kTunnelMaxPayload + 1);
    std::memset(guest_ptr(big), 'p', kTunnelMaxPayload + 1);
    const GuestAddress all = ipx_address(Bytes(6, 0xFF), 0, 0);
    const GuestAddress three = ipx_address({0x0A, 0, 0, 3, 0, 0}, 0, 0);
    const std::string full(kTunnelMaxPayload, 'p');

    EXPECT_EQ(ws("sendto", {s, big, kTunnelMaxPayload, 0, all, 14}), kTunnelMaxPayload);
    EXPECT_EQ(relay_read(), datagram(2, 1, full));
    EXPECT_EQ(relay_read(), datagram(2, 3, full));
    EXPECT_EQ(ws("sendto", {s, big, kTunnelMaxPayload, 0, three, 14}), kTunnelMaxPayload);
    EXPECT_EQ(relay_read(), datagram(2, 3, full));

    for (GuestAddress to : {all, three}) {
        EXPECT_EQ(ws("sendto", {s, big, kTunnelMaxPayload + 1, 0, to, 14}), kSocketError);
        EXPECT_EQ(wsa_last_error(), kWsaEmsgsize);
    }
    expect_nothing_more(s);
}

TEST_F(Tunnel, ReceivesFromPeersThroughTheRelay) {
    own_id_2();
    const u32 s = ipx_socket();
    send_from(relay, datagram(3, 2, "from three"));
    const GuestAddress buf = alloc_guest_buffer(64);
    const GuestAddress from = alloc_guest_buffer(16);
    std::memset(guest_ptr(from), 0xCC, 16);
    const GuestAddress fromlen = word(16);
    ASSERT_EQ(recvfrom_waiting(s, buf, 64, from, fromlen), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(guest_ptr(buf)), 10), "from three");
    const u8 sender[14] = {6, 0, 0, 0, 0, 0, 0x0A, 0, 0, 3, 0, 0, 0x45, 0x45};
    EXPECT_EQ(std::memcmp(guest_ptr(from), sender, 14), 0);
    EXPECT_EQ(guest_read8(from + 14), 0xCC);
    EXPECT_EQ(guest_read32(fromlen), 14u);

    // Cut to the buffer; the rest is lost.
    send_from(relay, datagram(1, 2, "0123456789"));
    ASSERT_EQ(recvfrom_waiting(s, buf, 4, 0, 0), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(guest_ptr(buf)), 4), "0123");
    EXPECT_EQ(ws("recvfrom", {s, buf, 64, 0, 0, 0}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEwouldblock);
}

// Strangers' datagrams to the tunnel's port or to the game's own socket, and
// the relay's malformed ones, never reach any read of the game: recvfrom,
// recv, FIONREAD or the window notice.
TEST_F(Tunnel, HostileDatagramsReachNoReadOfTheGame) {
    own_id_2();
    const u32 s = ipx_socket();
    async_select_post = record_post;
    posted.clear();
    ASSERT_EQ(ws("WSAAsyncSelect", {s, 0x10020, 0x8001, 1}), 0u);
    const GuestAddress buf = alloc_guest_buffer(4096);
    const Bytes hostile[] = {
        {},
        {0x00},
        {0x00, 0x03, 0x00},                      // shorter than the header
        datagram(3, 2, std::string(2045, 'L')),  // longer than a tunnel datagram
        datagram(3, 2, std::string(3000, 'L')),
        datagram(3, 5, "not for us"),
        datagram(9, 2, "not a peer"),
        datagram(2, 2, "not a peer either"),
        datagram(0, 2, "no sender"),
        datagram(0, 2, ""),  // the relay's keep-alive
    };
    for (const Bytes& d : hostile) send_from(relay, d);
    send_from(stranger, datagram(3, 2, "not from the relay"));
    send_from(stranger, datagram(3, 2, "straight to the game"), s);
    send_from(relay, datagram(1, 2, "good"));

    // The first notice comes for the good one, which the tunnel took after
    // all the others.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 5000 && posted.empty(); ++i) {
            poll_async_select();
            if (posted.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return !posted.empty();
    }());
    const GuestAddress count = word(0);
    EXPECT_EQ(ws("ioctlsocket", {s, kFionread, count}), 0u);
    EXPECT_EQ(guest_read32(count), 4u);
    EXPECT_EQ(ws("recv", {s, buf, 4096, 0}), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(guest_ptr(buf)), 4), "good");
    for (const char* read : {"recv", "recvfrom"}) {
        SCOPED_TRACE(read);
        const u32 got = std::string(read) == "recv" ? ws("recv", {s, buf, 4096, 0})
                                                    : ws("recvfrom", {s, buf, 4096, 0, 0, 0});
        EXPECT_EQ(got, kSocketError);
        EXPECT_EQ(wsa_last_error(), kWsaEwouldblock);
    }
    EXPECT_EQ(ws("ioctlsocket", {s, kFionread, count}), 0u);
    EXPECT_EQ(guest_read32(count), 0u);
    for (int i = 0; i < 5; ++i) poll_async_select();
    EXPECT_EQ(posted.size(), 1u) << "the game's own socket holds a stranger's datagram";
    async_select_post = nullptr;
}

TEST_F(Tunnel, WaitingCountIsWhatRecvfromWouldDeliver) {
    own_id_2();
    const u32 s = ipx_socket();
    const GuestAddress count = word(0xFFFF);
    EXPECT_EQ(ws("ioctlsocket", {s, kFionread, count}), 0u);
    EXPECT_EQ(guest_read32(count), 0u);
    send_from(stranger, datagram(3, 2, "stranger"));
    send_from(relay, datagram(3, 5, "elsewhere"));
    send_from(relay, datagram(3, 2, "twelve bytes"));
    for (int i = 0; i < 5000 && guest_read32(count) == 0; ++i) {
        EXPECT_EQ(ws("ioctlsocket", {s, kFionread, count}), 0u);
        if (guest_read32(count) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(guest_read32(count), 12u);
    const GuestAddress buf = alloc_guest_buffer(64);
    EXPECT_EQ(ws("recvfrom", {s, buf, 64, 0, 0, 0}), 12u);
}

// The relay's keep-alive is answered by the tunnel itself, with the own id
// and receiver 0, while the game makes no call; the game never sees it.
TEST_F(Tunnel, AnOpenGameKeepAliveIsAnsweredWithoutTheGame) {
    own_id_2();
    const u32 s = ipx_socket();
    send_from(relay, datagram(0, 2, ""));
    EXPECT_EQ(relay_read(), (Bytes{0, 2, 0, 0}));
    send_from(relay, datagram(1, 2, "after"));
    const GuestAddress buf = alloc_guest_buffer(64);
    ASSERT_EQ(recvfrom_waiting(s, buf, 64, 0, 0), 5u);
    expect_nothing_more(s);
}

// The open game's nonce keep-alive too, with its nonce (the plain one as
// ever); one for another id, or of another size, is no keep-alive.
TEST_F(Tunnel, AnOpenGameNonceKeepAliveIsAnsweredWithoutTheGame) {
    own_id_2();
    const u32 s = ipx_socket();
    send_from(relay, Bytes{0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    EXPECT_EQ(relay_read(), (Bytes{0, 2, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
    send_from(relay, datagram(0, 2, ""));
    EXPECT_EQ(relay_read(), (Bytes{0, 2, 0, 0}));
    send_from(relay, Bytes{0, 0, 0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    send_from(relay, Bytes{0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
    send_from(relay, Bytes{0, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
    send_from(relay, datagram(1, 2, "after"));
    const GuestAddress buf = alloc_guest_buffer(64);
    ASSERT_EQ(recvfrom_waiting(s, buf, 64, 0, 0), 5u);
    expect_nothing_more(s);
}

// A send the host cannot make (here a broadcast address without the
// broadcast option) is a datagram lost on the way, directed or broadcast,
// never the game's error.
TEST_F(Tunnel, AFailedLocalSendIsALostDatagram) {
    configure("255.255.255.255:" + std::to_string(relay_port), "2", "1,3");
    const u32 s = ipx_socket();
    ASSERT_TRUE(tunnel_on());
    const GuestAddress text = put_guest_string("lost");
    EXPECT_EQ(ws("sendto", {s, text, 4, 0, ipx_address(Bytes(6, 0xFF), 0x45, 0x45), 14}), 4u);
    EXPECT_EQ(ws("sendto", {s, text, 4, 0, ipx_address({0x0A, 0, 0, 3, 0, 0}, 0x45, 0x45), 14}),
              4u);
    EXPECT_EQ(tunnel_lost(), 3u);
}

// With the game's last IPX socket closed, what waited for it is gone.
TEST_F(Tunnel, ClosingTheLastIpxSocketForgetsWhatWaited) {
    own_id_2();
    const u32 s = ipx_socket();
    send_from(relay, datagram(3, 2, "old"));
    const GuestAddress count = word(0);
    for (int i = 0; i < 5000 && guest_read32(count) == 0; ++i) {
        ws("ioctlsocket", {s, kFionread, count});
        if (guest_read32(count) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(guest_read32(count), 3u);
    ASSERT_EQ(ws("closesocket", {s}), 0u);
    const u32 again = ipx_socket();
    send_from(relay, datagram(3, 2, "new"));
    const GuestAddress buf = alloc_guest_buffer(64);
    ASSERT_EQ(recvfrom_waiting(again, buf, 64, 0, 0), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(guest_ptr(buf)), 3), "new");
}

// A coded game, with the test as its relay and as players 1 and 3: the
// host joins with a signed proof of the code as soon as the tunnel is set
// up, whatever the game calls, then takes only what its session's key and
// counter prove and a player sealed for it, answers sealed keep-alives and
// challenges, keeps its mapping with its own, and joins anew when the relay
// no longer knows its session.
class CodedTunnel : public Tunnel {
protected:
    static constexpr const char* kCode = "test-code-game";
    static constexpr u32 kSession = 0x01020304;

    // The next datagram of kind the relay got, past hellos and joins sent
    // again; nothing after 2 s of quiet or at the test's deadline.
    Bytes relay_read_kind(u8 kind) {
        for (Bytes d = relay_read();
             !d.empty() && std::chrono::steady_clock::now() < test_deadline(); d = relay_read()) {
            const u8 k = tunnel_wire::coded_kind(d.data(), d.size());
            if (k == kind) return d;
            if (k != tunnel_wire::kHello && k != tunnel_wire::kJoin) return d;
        }
        return {};
    }

    // Plays the relay's side of a join from the hello the host has sent:
    // cookie, join, welcome to session under key; with refusals, the join is
    // first refused that many times, for a count of players each.
    void welcome_join(const Bytes& hello, u32 session, u16 keepalive_s,
                      const std::vector<Bytes>& unknowns = {}, u16 refusals = 0) {
        EXPECT_EQ(tunnel_wire::coded_kind(hello.data(), hello.size()), tunnel_wire::kHello);
        EXPECT_EQ(hello.size(), tunnel_wire::kHelloSize);
        Bytes cookie(tunnel_wire::kCookieSize, 0x77);
        const u8 head[4] = {0, 0, 'q', tunnel_wire::kCookieKind};
        std::copy(head, head + 4, cookie.begin());
        if (hello.size() >= 12)
            std::copy(hello.begin() + 4, hello.begin() + 12, cookie.begin() + 4);
        for (const Bytes& u : unknowns) send_from(relay, u);
        send_from(relay, cookie);
        const Bytes join = relay_read_kind(tunnel_wire::kJoin);
        tunnel_wire::Join j{};
        ASSERT_TRUE(tunnel_wire::read_join(join.data(), join.size(), &j));
        EXPECT_EQ(j.id, 2);
        EXPECT_EQ(Bytes(j.game_key, j.game_key + 32),
                  Bytes(keys.public_key.begin(), keys.public_key.end()));
        EXPECT_EQ(Bytes(j.cookie, j.cookie + 16), Bytes(16, 0x77));
        for (const Bytes& u : unknowns) send_from(relay, u);
        for (u16 n = 1; n <= refusals; ++n) {
            Bytes refusal(tunnel_wire::kRefusalSize);
            tunnel_wire::write_refusal(refusal.data(), hello.data() + 4,
                                       tunnel_wire::kNumbersOfAddress, n);
            send_from(relay, refusal);
        }
        Bytes welcome(tunnel_wire::kWelcomeSize);
        tunnel_wire::write_welcome(welcome.data(), j.box_key, session, key, 2, keepalive_s);
        send_from(relay, welcome);
    }

    // Player 1 or 3 (or 9, who is none), as the host knows the players.
    tunnel_e2e::Layer& player(u16 id) {
        static const u16 all[] = {1, 2, 3, 9};
        for (auto& p : players)
            if (p.first == id) return *p.second;
        players.emplace_back(
            id, std::make_unique<tunnel_e2e::Layer>(keys.end_key.data(), id, all, std::size(all)));
        return *players.back().second;
    }

    // The payloads of the next count datagrams the relay got, each to peer
    // 3 or 1 under session and key, as that peer opens them.
    std::vector<std::string> sealed_payloads(size_t count, u32 session) {
        std::vector<std::string> out;
        while (out.size() < count) {
            const Bytes d = relay_read_kind(tunnel_wire::kToRelay);
            if (d.empty()) break;
            EXPECT_EQ(tunnel_wire::get32(d.data() + 4), session);
            EXPECT_TRUE(tunnel_wire::data_tag_ok(key, d.data(), d.size()));
            const u16 receiver = tunnel_wire::get16(d.data() + tunnel_wire::kDataHead - 2);
            EXPECT_TRUE(receiver == 3 || receiver == 1) << receiver;
            const Bytes sealed(d.begin() + tunnel_wire::kDataHead, d.end() - tunnel_wire::kTag);
            Bytes plain(sealed.size());
            size_t n = 0;
            EXPECT_EQ(player(receiver).open(2, sealed.data(), sealed.size(), plain.data(), &n),
                      tunnel_e2e::Layer::Opened::kTaken);
            out.emplace_back(plain.begin(), plain.begin() + static_cast<long>(n));
        }
        return out;
    }

    // Sets the coded game up and sends early datagrams "early 0".. to 3
    // before any answer of the relay's; answers the socket once welcomed,
    // with what the relay received after the welcome checked: the newest
    // kTunnelWaitingSlots of the early ones, in order, sealed. What the host
    // said meanwhile is kept in joining_said.
    u32 joined_socket(u16 keepalive_s = 20, u32 early = 1, u16 refusals = 0) {
        configure(relay_text(), "2", "1,3");
        setenv("HLE_TUNNEL_CODE", kCode, 1);
        testing::internal::CaptureStderr();
        const u32 s = ipx_socket();
        keys = CodedPlayer::keys_of(kCode);
        const GuestAddress three = ipx_address({0x0A, 0, 0, 3, 0, 0}, 0, 0);
        for (u32 i = 0; i < early; ++i) {
            const std::string text = "early " + std::to_string(i);
            EXPECT_EQ(
                ws("sendto", {s, put_guest_string(text.c_str()), u32(text.size()), 0, three, 14}),
                text.size());
        }
        for (u8& b : key) b = static_cast<u8>(&b - key);
        welcome_join(relay_read(), kSession, keepalive_s, {}, refusals);
        std::vector<std::string> expected;
        for (u32 i = early > kTunnelWaitingSlots ? early - kTunnelWaitingSlots : 0; i < early; ++i)
            expected.push_back("early " + std::to_string(i));
        EXPECT_EQ(sealed_payloads(expected.size(), kSession), expected);
        const std::string said = testing::internal::GetCapturedStderr();
        joining_said = said;
        EXPECT_NE(said.find("tunnel: a game of its own by its code (game " +
                            tunnel_wire::game_tag(keys.public_key.data()) + ")"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("tunnel: joined game " + tunnel_wire::game_tag(keys.public_key.data()) +
                            " as id 2"),
                  std::string::npos)
            << said;
        EXPECT_EQ(said.find("TEST"), std::string::npos) << said;
        EXPECT_EQ(said.find("test"), std::string::npos) << said;
        EXPECT_EQ(tunnel_lost(), early > kTunnelWaitingSlots ? early - kTunnelWaitingSlots : 0);
        return s;
    }

    // A datagram of the relay's from sender, whose payload the sender
    // sealed for the host (but not a keep-alive's).
    Bytes from_relay(u16 sender, const std::string& payload, u64 counter, u32 session = kSession,
                     const u8* with = nullptr) {
        Bytes sealed(payload.size() + tunnel_e2e::kOverhead);
        const u8* text = reinterpret_cast<const u8*>(payload.data());
        sealed.resize(sender ? player(sender).seal(2, text, payload.size(), sealed.data()) : 0);
        return relay_made(sender, sealed, counter, session, with);
    }
    // A datagram of the relay's with the payload as it is.
    Bytes relay_made(u16 sender, const Bytes& payload, u64 counter, u32 session = kSession,
                     const u8* with = nullptr) {
        Bytes d(tunnel_wire::kLargest);
        d.resize(tunnel_wire::write_data(d.data(), tunnel_wire::kFromRelay, session, counter,
                                         sender, payload.data(), payload.size(),
                                         with ? with : key));
        return d;
    }
    static Bytes payload_of(const Bytes& d) {
        return Bytes(d.begin() + tunnel_wire::kDataHead, d.end() - tunnel_wire::kTag);
    }

    tunnel_wire::GameKeys keys;
    u8 key[32];
    std::string joining_said;
    std::vector<std::pair<u16, std::unique_ptr<tunnel_e2e::Layer>>> players;
};

// Refusals that use up the minute's lines: the join that ends them is told
// all the same, or the player would be left with a refusal that is over.
TEST_F(CodedTunnel, AJoinAfterRefusalsIsToldThoughTheyUsedUpTheMinutesLines) {
    joined_socket(20, 1, 12);
    EXPECT_EQ(lines_with(joining_said, "tunnel: the relay refused this game: ").size(), 8u)
        << joining_said;
    EXPECT_EQ(lines_with(joining_said, "tunnel: joined game ").size(), 1u) << joining_said;
}

TEST_F(CodedTunnel, WhatTheGameSendsBeforeTheWelcomeWaitsTheOldestLostFirst) {
    for (const u32 early : {1u, kTunnelWaitingSlots + 8}) {
        SCOPED_TRACE(early);
        joined_socket(20, early);
        tunnel_reset();
    }
}

// A relay slower than the tunnel's patience: the hello goes again
// unchanged, so the cookie for the first still answers it, and so does the
// join until its welcome comes.
TEST_F(CodedTunnel, AnUnansweredHelloOrJoinGoesAgainUnchanged) {
    configure(relay_text(), "2", "1,3");
    setenv("HLE_TUNNEL_CODE", kCode, 1);
    testing::internal::CaptureStderr();
    ipx_socket();
    keys = CodedPlayer::keys_of(kCode);
    const Bytes hello = relay_read();
    EXPECT_EQ(relay_read(), hello);
    Bytes cookie(tunnel_wire::kCookieSize, 0x77);
    const u8 head[4] = {0, 0, 'q', tunnel_wire::kCookieKind};
    std::copy(head, head + 4, cookie.begin());
    ASSERT_EQ(hello.size(), tunnel_wire::kHelloSize);
    std::copy(hello.begin() + 4, hello.begin() + 12, cookie.begin() + 4);
    send_from(relay, cookie);
    const Bytes join = relay_read_kind(tunnel_wire::kJoin);
    ASSERT_EQ(tunnel_wire::coded_kind(join.data(), join.size()), tunnel_wire::kJoin);
    send_from(relay, cookie);  // a cookie for the hello sent again
    EXPECT_EQ(relay_read(), join);
    testing::internal::GetCapturedStderr();
}

TEST_F(CodedTunnel, OnlyTheSessionsProvenDatagramsReachTheGame) {
    const u32 s = joined_socket();
    const GuestAddress buf = alloc_guest_buffer(4096);
    const GuestAddress from = alloc_guest_buffer(16);
    const GuestAddress fromlen = word(16);
    const Bytes good = from_relay(3, "from three", 1);
    send_from(relay, good);
    ASSERT_EQ(recvfrom_waiting(s, buf, 4096, from, fromlen), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(guest_ptr(buf)), 10), "from three");
    EXPECT_EQ(guest_read8(from + 9), 3);

    u8 other_key[32] = {};
    Bytes spoilt = from_relay(1, "spoilt", 5);
    spoilt[20] ^= 1;
    const Bytes hostile[] = {
        good,  // a replay
        from_relay(1, "other key", 2, kSession, other_key),
        from_relay(1, "other session", 3, kSession + 1),
        from_relay(9, "not a peer", 4),
        spoilt,
        datagram(1, 2, "the open game's"),
    };
    for (const Bytes& d : hostile) send_from(relay, d);
    send_from(stranger, from_relay(1, "not from the relay", 6));
    send_from(stranger, from_relay(1, "straight to the game", 6), s);
    send_from(relay, from_relay(1, "good", 7));
    ASSERT_EQ(recvfrom_waiting(s, buf, 4096, 0, 0), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(guest_ptr(buf)), 4), "good");
    EXPECT_EQ(ws("recv", {s, buf, 4096, 0}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEwouldblock);
    const u64 dropped_before = tunnel_end_dropped();

    // The relay itself, with the session key it gave out: what it makes,
    // replays or moves between players under its own fresh counters is
    // never the game's either.
    std::vector<Bytes> late;
    for (int k = 0; k < 66; ++k) late.push_back(payload_of(from_relay(1, "late", 100)));
    const std::string text = "made by the relay";
    const Bytes relays[] = {
        relay_made(1, Bytes(text.begin(), text.end()), 8),
        relay_made(3, payload_of(good), 9),   // player 3's, again
        relay_made(1, payload_of(good), 10),  // player 3's, said to be player 1's
        relay_made(1, late.back(), 11),       // taken: the highest of player 1's so far
        relay_made(1, late.front(), 12),      // older than the window by then
        relay_made(1, late.back(), 13),       // again
        relay_made(9, payload_of(from_relay(9, "not a peer", 14)), 14),
    };
    for (const Bytes& d : relays) send_from(relay, d);
    send_from(relay, from_relay(3, "good again", 15));
    ASSERT_EQ(recvfrom_waiting(s, buf, 4096, from, fromlen), 4u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(guest_ptr(buf)), 4), "late");
    EXPECT_EQ(guest_read8(from + 9), 1);
    ASSERT_EQ(recvfrom_waiting(s, buf, 4096, from, fromlen), 10u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(guest_ptr(buf)), 10), "good again");
    EXPECT_EQ(guest_read8(from + 9), 3);
    EXPECT_EQ(ws("recv", {s, buf, 4096, 0}), kSocketError);
    EXPECT_EQ(tunnel_end_dropped() - dropped_before, 6u);

    // What the game sends goes sealed under the session, the largest
    // payload included.
    const GuestAddress big = alloc_guest_buffer(kTunnelMaxPayload);
    std::memset(guest_ptr(big), 'p', kTunnelMaxPayload);
    EXPECT_EQ(
        ws("sendto", {s, big, kTunnelMaxPayload, 0, ipx_address({0x0A, 0, 0, 1, 0, 0}, 0, 0), 14}),
        kTunnelMaxPayload);
    const Bytes sent = relay_read();
    ASSERT_EQ(sent.size(), tunnel_wire::kLargest);
    EXPECT_EQ(tunnel_wire::coded_kind(sent.data(), sent.size()), tunnel_wire::kToRelay);
    EXPECT_EQ(tunnel_wire::get32(sent.data() + 4), kSession);
    EXPECT_EQ(tunnel_wire::get16(sent.data() + 16), 1);
    EXPECT_TRUE(tunnel_wire::data_tag_ok(key, sent.data(), sent.size()));
    const Bytes sealed = payload_of(sent);
    EXPECT_EQ(std::search_n(sealed.begin(), sealed.end(), 16, 'p'), sealed.end());
    Bytes plain(sealed.size());
    size_t n = 0;
    EXPECT_EQ(player(1).open(2, sealed.data(), sealed.size(), plain.data(), &n),
              tunnel_e2e::Layer::Opened::kTaken);
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + static_cast<long>(n)),
              Bytes(kTunnelMaxPayload, 'p'));
}

// The game makes no call from here on: the tunnel answers the relay's
// keep-alive, sends its own once quiet for the welcome's period, and
// answers the relay's challenge of its path, but not a forged one.
TEST_F(CodedTunnel, KeepAlivesAndChallengesAreAnsweredWithoutTheGame) {
    joined_socket(1);
    send_from(relay, from_relay(0, "", 1));
    const Bytes answer = relay_read();
    ASSERT_EQ(answer.size(), tunnel_wire::kDataOverhead);
    EXPECT_EQ(tunnel_wire::coded_kind(answer.data(), answer.size()), tunnel_wire::kToRelay);
    EXPECT_EQ(tunnel_wire::get16(answer.data() + 16), 0);
    EXPECT_TRUE(tunnel_wire::data_tag_ok(key, answer.data(), answer.size()));
    // The welcome named 1 s: the host's own comes within that and a bit.
    const Bytes own = relay_read();
    ASSERT_EQ(own.size(), tunnel_wire::kDataOverhead);
    EXPECT_GT(tunnel_wire::get64(own.data() + 8), tunnel_wire::get64(answer.data() + 8));

    // Each with a nonce of its own: an answer to any but the last would
    // come first and fail the check.
    const u8 nonces[4][8] = {{1}, {2}, {3}, {4}};
    u8 other_key[32] = {};
    Bytes challenges[4];
    for (Bytes& c : challenges) c.resize(tunnel_wire::kChallengeSize);
    tunnel_wire::write_challenge(challenges[0].data(), kSession, nonces[0], key);
    tunnel_wire::write_challenge(challenges[1].data(), kSession, nonces[1], other_key);
    tunnel_wire::write_challenge(challenges[2].data(), kSession + 1, nonces[2], key);
    tunnel_wire::write_challenge(challenges[3].data(), kSession, nonces[3], key);
    send_from(stranger, challenges[0]);
    for (int i = 1; i < 4; ++i) send_from(relay, challenges[i]);
    Bytes got = relay_read();
    while (got.size() == tunnel_wire::kDataOverhead) got = relay_read();  // its own keep-alives
    EXPECT_TRUE(tunnel_wire::challenge_answer_ok(got.data(), got.size(), kSession, nonces[3], key));
}

// "Unknown": anyone who sees the session's number can say it in the
// relay's name. The session goes on, and is forgotten only when the relay
// shows nothing of it for a while and says "unknown" to the host's ask, as
// a relay that forgot it does: then nothing more goes on it, the game's
// datagrams wait for the new one, and further "unknown"s of the old session
// (a storm of them, as every datagram sent on it draws) change nothing in
// the join under way. An "unknown" of the new session has the host join
// again no sooner than a second after the last time. A relay that says
// nothing to the asks may only be slow: they go on for 3 s before the host
// joins again.
TEST_F(CodedTunnel, AnUnknownEndsTheSessionOnlyWhenTheRelayShowsNothingOfIt) {
    using Clock = std::chrono::steady_clock;
    const u32 s = joined_socket();
    testing::internal::CaptureStderr();
    const Bytes unknown = {0, 0, 'q', tunnel_wire::kUnknown, 1, 2, 3, 4};
    const GuestAddress buf = alloc_guest_buffer(64);
    send_from(relay, unknown);
    send_from(relay, from_relay(3, "still here", 2));
    ASSERT_EQ(recvfrom_waiting(s, buf, 64, 0, 0), 10u);
    const GuestAddress one = ipx_address({0x0A, 0, 0, 1, 0, 0}, 0, 0);
    const auto watch_until = Clock::now() + std::chrono::milliseconds(600);
    for (int k = 0; Clock::now() < watch_until; ++k) {
        const std::string text = "kept " + std::to_string(k);
        ASSERT_EQ(ws("sendto", {s, put_guest_string(text.c_str()), u32(text.size()), 0, one, 14}),
                  text.size());
        const Bytes d = relay_read();
        ASSERT_EQ(tunnel_wire::coded_kind(d.data(), d.size()), tunnel_wire::kToRelay);
        EXPECT_EQ(tunnel_wire::get32(d.data() + 4), kSession);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    // Says "unknown" as the relay, then again to the host's next ask.
    auto forgotten = [&](const Bytes& unknown) {
        send_from(relay, unknown);
        for (Bytes d = relay_read(true); !d.empty(); d = relay_read(true))
            if (d.size() == tunnel_wire::kAskSize &&
                tunnel_wire::coded_kind(d.data(), d.size()) == tunnel_wire::kToRelay)
                return send_from(relay, unknown);
        ADD_FAILURE() << "no ask";
    };
    const auto told = Clock::now();
    forgotten(unknown);
    const Bytes hello = relay_read_kind(tunnel_wire::kHello);
    const auto first_hello = Clock::now();
    // The host keeps whole milliseconds: its 250 may be a little less here.
    EXPECT_GE(first_hello - told, std::chrono::milliseconds(249));
    EXPECT_LT(first_hello - told, std::chrono::milliseconds(2500));
    const GuestAddress text = put_guest_string("meanwhile");
    EXPECT_EQ(ws("sendto", {s, text, 9, 0, one, 14}), 9u);
    for (u8& b : key) b = static_cast<u8>(0xA0 ^ (&b - key));
    welcome_join(hello, kSession + 1, 20, std::vector<Bytes>(5, unknown));
    EXPECT_EQ(sealed_payloads(1, kSession + 1), std::vector<std::string>{"meanwhile"});

    forgotten({0, 0, 'q', tunnel_wire::kUnknown, 1, 2, 3, 5});
    const Bytes again = relay_read_kind(tunnel_wire::kHello);
    EXPECT_EQ(tunnel_wire::coded_kind(again.data(), again.size()), tunnel_wire::kHello)
        << again.size() << " bytes to "
        << (again.size() >= 18 ? tunnel_wire::get16(again.data() + 16) : 0) << " of session "
        << (again.size() >= 8 ? tunnel_wire::get32(again.data() + 4) : 0);
    EXPECT_GE(Clock::now() - first_hello, std::chrono::milliseconds(900));

    // Nothing but the "unknown": asked on, then joined again all the same.
    welcome_join(again, kSession + 2, 20);
    const auto silent = Clock::now();
    send_from(relay, {0, 0, 'q', tunnel_wire::kUnknown, 1, 2, 3, 6});
    int asks = 0;
    for (Bytes d = relay_read(true);
         !d.empty() && tunnel_wire::coded_kind(d.data(), d.size()) != tunnel_wire::kHello;
         d = relay_read(true))
        asks += d.size() == tunnel_wire::kAskSize;
    EXPECT_GE(Clock::now() - silent, std::chrono::milliseconds(2999));
    EXPECT_GE(asks, 12);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(
        lines_with(said, "an \"unknown\" of our session that the relay did not send (1 so far)")
            .size(),
        1u)
        << said;
    EXPECT_EQ(lines_with(said, "the relay no longer knows our session").size(), 3u) << said;
    EXPECT_EQ(lines_with(said, "joined game").size(), 2u) << said;
}

// A clock that moves a millisecond more at every reading: whatever the
// tunnel stamps during a pass is past the pass's own time, as when the
// clock ticks in between.
u64 clock_moving_at_every_reading() {
    static std::atomic<u64> readings{0};
    const auto real = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return static_cast<u64>(real.count()) + readings.fetch_add(1) + 1;
}

// The ask an "unknown" draws stamps its send after the pass's time; that
// is no silence of the host's own, so no keep-alive goes before the join.
TEST_F(CodedTunnel, ASendStampedAfterThePassesTimeDrawsNoKeepalive) {
    joined_socket(20);
    tunnel_clock_for_tests(clock_moving_at_every_reading);
    send_from(relay, {0, 0, 'q', tunnel_wire::kUnknown, 1, 2, 3, 4});
    const Bytes next = relay_read();
    EXPECT_EQ(tunnel_wire::coded_kind(next.data(), next.size()), tunnel_wire::kHello)
        << next.size() << " bytes";
}

// What the relay tells the host in the open game, in its log: that it has
// no open game, once until the relay carries the game and once again after;
// that another host plays as its number, once a minute. A datagram the game
// reads shows the tunnel has taken all that came before it.
TEST_F(Tunnel, TheRelaysOpenGameRefusalsAreToldOnceUntilItCarriesTheGame) {
    own_id_2();
    const u32 s = ipx_socket();
    const GuestAddress buf = alloc_guest_buffer(64);
    auto refusal = [](tunnel_wire::OpenRefusal why) {
        Bytes d(tunnel_wire::kOpenRefusalSize);
        tunnel_wire::write_open_refusal(d.data(), why);
        return d;
    };
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) send_from(relay, refusal(tunnel_wire::kNoOpenGame));
    send_from(stranger, refusal(tunnel_wire::kOpenIdTaken));
    send_from(relay, datagram(1, 2, "carried"));
    ASSERT_EQ(recvfrom_waiting(s, buf, 64, 0, 0), 7u);
    for (int i = 0; i < 2; ++i) send_from(relay, refusal(tunnel_wire::kNoOpenGame));
    for (int i = 0; i < 3; ++i) send_from(relay, refusal(tunnel_wire::kOpenIdTaken));
    send_from(relay, datagram(3, 2, "sync"));
    ASSERT_EQ(recvfrom_waiting(s, buf, 64, 0, 0), 4u);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(said,
                         "[wsock32] tunnel: the relay refused this game: this relay has no "
                         "open game: the players need a game code")
                  .size(),
              2u)
        << said;
    EXPECT_EQ(lines_with(said,
                         "[wsock32] tunnel: another player also plays as number 2 in this "
                         "game: one of you should choose another number")
                  .size(),
              1u)
        << said;
    EXPECT_EQ(lines_with(said, "asking again").size(), 0u) << said;
}

// Either notice of the relay's tells the host that another host plays as
// its number, once a minute; a notice made without the session key is
// nothing, and the session goes on.
TEST_F(CodedTunnel, TheRelaysNoticesOfAnotherPlayerOnTheNumberAreToldOnceAMinute) {
    const u32 s = joined_socket();
    const GuestAddress buf = alloc_guest_buffer(64);
    const std::string line =
        "[wsock32] tunnel: another player also plays as number 2 in this "
        "game: one of you should choose another number";
    u8 other_key[32] = {};
    testing::internal::CaptureStderr();
    send_from(relay, relay_made(0, {tunnel_wire::kNumberTaken}, 2, kSession, other_key));
    send_from(relay, relay_made(0, {9}, 3));
    send_from(relay, from_relay(3, "sync", 4));
    ASSERT_EQ(recvfrom_waiting(s, buf, 64, 0, 0), 4u);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(said, line).size(), 0u) << said;

    testing::internal::CaptureStderr();
    send_from(relay, relay_made(0, {tunnel_wire::kNumberWasElsewhere}, 5));
    send_from(relay, relay_made(0, {tunnel_wire::kNumberTaken}, 6));
    send_from(relay, from_relay(3, "plays on", 7));
    ASSERT_EQ(recvfrom_waiting(s, buf, 64, 0, 0), 8u);
    said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(lines_with(said, line).size(), 1u) << said;
}

// What the process writes to its standard error meanwhile, readable as it
// comes: for lines the tunnel's thread writes at times of its own.
class StderrWatch {
public:
    StderrWatch() {
        char name[] = "/tmp/stderr_watch_XXXXXX";
        file_ = mkstemp(name);
        unlink(name);
        saved_ = dup(2);
        dup2(file_, 2);
    }
    ~StderrWatch() {
        dup2(saved_, 2);
        close(saved_);
        close(file_);
    }
    std::string text() const {
        std::string out(1 << 16, '\0');
        const ssize_t n = pread(file_, out.data(), out.size(), 0);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }

private:
    int file_ = -1, saved_ = -1;
};

std::atomic<u64> test_now{1000000};
u64 test_clock() { return test_now.load(); }

// A game that sends while the open game's relay has been silent a second
// (it may hold our number for another address, and wait for proof of this
// one) asks it for a nonce keep-alive, once a second while that lasts; a
// relay heard meanwhile is asked nothing.
TEST_F(Tunnel, ASilentOpenGameRelayIsAskedForANonceOnceASecond) {
    configure(relay_text(), "2", "1,3");
    tunnel_clock_for_tests(test_clock);
    testing::internal::CaptureStderr();
    setup_tunnel();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(tunnel_on());
    const u32 s = ipx_socket();
    const Bytes node = {0x0A, 0, 0, 1, 0, 0};
    const auto send = [&](const char* text) {
        ASSERT_EQ(ws("sendto", {s, put_guest_string(text), static_cast<u32>(std::strlen(text)), 0,
                                ipx_address(node, 0, 0), 14}),
                  std::strlen(text));
    };
    send("soon");
    EXPECT_EQ(relay_read(true), datagram(2, 1, "soon"));
    test_now += 1000;
    send("a second");
    EXPECT_EQ(relay_read(true), datagram(2, 1, "a second"));
    EXPECT_EQ(relay_read(true), nonce_ask(2));
    send("again");
    EXPECT_EQ(relay_read(true), datagram(2, 1, "again")) << "not again within the second";
    send_from(relay, datagram(1, 2, "heard"));
    const GuestAddress buf = alloc_guest_buffer(64);
    ASSERT_EQ(recvfrom_waiting(s, buf, 64, 0, 0), 5u);
    test_now += 999;
    send("heard lately");
    EXPECT_EQ(relay_read(true), datagram(2, 1, "heard lately"));
    test_now += 1;
    send("silent");
    EXPECT_EQ(relay_read(true), datagram(2, 1, "silent"));
    EXPECT_EQ(relay_read(true), nonce_ask(2));
    ASSERT_EQ(ws("closesocket", {s}), 0u);
}

// The open game's refusals for the number, of another address's or of this
// computer's earlier port: each told once as what it is (the hold never as
// another player), and once the relay has carried the game for 5 s on the
// tunnel's clock, that the number is this computer's own again, once.
TEST_F(Tunnel, TheNumberIsToldOwnAgainFiveSecondsAfterTheRelayCarriesTheGame) {
    const std::string other =
        "[wsock32] tunnel: another player also plays as number 2 in this game: one of you should "
        "choose another number";
    const std::string held =
        "[wsock32] tunnel: the relay still holds number 2 for this computer's earlier port; "
        "asking again";
    const std::string own = "[wsock32] tunnel: number 2 is this computer's own again";
    const struct {
        const char* name;
        tunnel_wire::OpenRefusal why;
        const std::string& told;
        const std::string& never;
    } cases[] = {
        {"another address's", tunnel_wire::kOpenIdTaken, other, held},
        {"this computer's earlier port's", tunnel_wire::kOpenIdOfEarlierPort, held, other},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(relay_text(), "2", "1,3");
        tunnel_clock_for_tests(test_clock);
        StderrWatch watch;
        setup_tunnel();
        ASSERT_TRUE(tunnel_on());
        const u32 s = ipx_socket();
        const GuestAddress buf = alloc_guest_buffer(64);
        Bytes refusal(tunnel_wire::kOpenRefusalSize);
        tunnel_wire::write_open_refusal(refusal.data(), c.why);
        for (int i = 0; i < 3; ++i) send_from(relay, refusal);
        send_from(relay, datagram(1, 2, "carried"));
        ASSERT_EQ(recvfrom_waiting(s, buf, 64, 0, 0), 7u);
        test_now += tunnel_client::NumberStanding::kOwnForMs - 1;
        send_from(relay, datagram(3, 2, "sync"));
        ASSERT_EQ(recvfrom_waiting(s, buf, 64, 0, 0), 4u);
        EXPECT_EQ(lines_with(watch.text(), own).size(), 0u) << watch.text();
        test_now += 1;
        EXPECT_TRUE(wait_until([&] { return !lines_with(watch.text(), own).empty(); }))
            << watch.text();
        test_now += 60000;
        send_from(relay, datagram(3, 2, "later"));
        ASSERT_EQ(recvfrom_waiting(s, buf, 64, 0, 0), 5u);
        const std::string said = watch.text();
        EXPECT_EQ(lines_with(said, c.told).size(), 1u) << said;
        EXPECT_EQ(lines_with(said, c.never).size(), 0u) << said;
        EXPECT_EQ(lines_with(said, "the relay refused this game").size(), 0u) << said;
        EXPECT_EQ(lines_with(said, own).size(), 1u) << said;
        ASSERT_EQ(ws("closesocket", {s}), 0u);
    }
}

// Either notice of another player on the number in a coded game: once the
// relay has carried the game for 5 s on the tunnel's clock with no notice
// since, the number is this computer's own again, once; a notice meanwhile
// starts the 5 s again.
TEST_F(CodedTunnel, TheNumberIsToldOwnAgainFiveSecondsAfterTheLastNotice) {
    const u32 s = joined_socket();
    const GuestAddress buf = alloc_guest_buffer(64);
    const std::string own = "[wsock32] tunnel: number 2 is this computer's own again";
    test_now = static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count());
    tunnel_clock_for_tests(test_clock);
    StderrWatch watch;
    u64 counter = 2;
    auto carried = [&](const char* text) {
        send_from(relay, from_relay(3, text, counter++));
        ASSERT_EQ(recvfrom_waiting(s, buf, 64, 0, 0), std::strlen(text));
    };
    send_from(relay, relay_made(0, {tunnel_wire::kNumberTaken}, counter++));
    ASSERT_NO_FATAL_FAILURE(carried("one"));
    test_now += 3000;
    send_from(relay, relay_made(0, {tunnel_wire::kNumberWasElsewhere}, counter++));
    ASSERT_NO_FATAL_FAILURE(carried("two"));
    test_now += tunnel_client::NumberStanding::kOwnForMs - 1;
    ASSERT_NO_FATAL_FAILURE(carried("three"));
    EXPECT_EQ(lines_with(watch.text(), own).size(), 0u) << watch.text();
    test_now += 1;
    EXPECT_TRUE(wait_until([&] { return !lines_with(watch.text(), own).empty(); })) << watch.text();
    ASSERT_NO_FATAL_FAILURE(carried("four"));
    const std::string said = watch.text();
    EXPECT_EQ(lines_with(said, own).size(), 1u) << said;
    EXPECT_EQ(lines_with(said, "another player also plays as number 2").size(), 1u) << said;
}

}  // namespace
