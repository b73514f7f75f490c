// IPX datagrams through the relay tunnel between two players: a broadcast,
// a directed datagram and one of the largest payload, each way; payloads
// above the limit refused. The host is given "HLE_TUNNEL", "HLE_TUNNEL_ID"
// and "HLE_TUNNEL_PEERS"; the arguments are the own id and the other
// player's id.
#include "../winsock.h"
#include "guest.h"

// Both players run this same code with the two ids swapped, so what one sends is what the other
// waits for. Each sends all its datagrams first and then polls until the three expected kinds have
// come or TRIES attempts are used up. Arrivals are told apart by length and content, so their
// order does not matter. Repeated or unknown datagrams read before the loop ends show in the
// printed counts.
#define TRIES 5000
#define MAX_PAYLOAD 2044
#define SOCKET_NUMBER 0x4545

// Has one byte more than the limit, for the sends that must be refused. Both players fill it
// alike, so it also serves as the expected content of the other's largest datagram.
static char big[MAX_PAYLOAD + 1];

int guest_main(void) {
    unsigned long ids[2];
    if (guest_argument_numbers(ids, 2) != 2) {
        guest_print("usage: net_ipx_tunnel <own id> <other id>\n");
        return 2;
    }
    GuestWsaData wsa;
    CHECK_EQ(WSAStartup(0x0101, &wsa), 0);

    // The list ends with a zero. It asks for IPX alone, so exactly one entry must come back.
    int protocols[2] = {GUEST_NSPROTO_IPX, 0};
    GuestProtocolInfo info;
    DWORD length = sizeof info;
    CHECK_EQ(EnumProtocolsA(protocols, &info, &length), 1);
    guest_print("protocol %s, family %d, message size %lu\n", info.lpProtocol, info.iAddressFamily,
                info.dwMessageSize);

    SOCKET s = socket(GUEST_AF_IPX, GUEST_SOCK_DGRAM, GUEST_NSPROTO_IPX);
    CHECK(s != GUEST_INVALID_SOCKET);
    unsigned char own[6], other[6], all[6];
    // Node addresses follow from the ids, so each player can work out the other's without an
    // exchange.
    guest_ipx_node(ids[0], own);
    guest_ipx_node(ids[1], other);
    memset(all, 0xFF, sizeof all);
    GuestSockaddrIpx here = guest_ipx_address(own, SOCKET_NUMBER);
    CHECK_EQ(bind(s, &here, sizeof here), 0);
    GuestSockaddrIpx name;
    int namelen = sizeof name;
    CHECK_EQ(getsockname(s, &name, &namelen), 0);
    // An IPX address is 14 bytes: family 2, network 4, node 6 and socket 2.
    CHECK_EQ(namelen, 14);
    CHECK_EQ(memcmp(name.sa_nodenum, own, 6), 0);
    CHECK_EQ(name.sa_socket, htons(SOCKET_NUMBER));
    guest_print("bound: family %d, the own node, socket %04x\n", name.sa_family,
                htons(name.sa_socket));
    unsigned long on = 1;
    // The receive loop below needs recvfrom to return at once when nothing waits.
    CHECK_EQ(ioctlsocket(s, GUEST_FIONBIO, &on), 0);

    char text[32];
    GuestSockaddrIpx to_all = guest_ipx_address(all, SOCKET_NUMBER);
    GuestSockaddrIpx to_other = guest_ipx_address(other, SOCKET_NUMBER);
    int n = guest_snprintf(text, sizeof text, "broadcast from %lu", ids[0]);
    CHECK_EQ(sendto(s, text, n, 0, &to_all, sizeof to_all), n);
    n = guest_snprintf(text, sizeof text, "direct from %lu", ids[0]);
    CHECK_EQ(sendto(s, text, n, 0, &to_other, sizeof to_other), n);
    // The letters repeat every 26 bytes: index 25 is 'z' and index 26 is 'a' again.
    for (int i = 0; i < MAX_PAYLOAD + 1; i++) big[i] = (char)('a' + i % 26);
    CHECK_EQ(sendto(s, big, MAX_PAYLOAD, 0, &to_other, sizeof to_other), MAX_PAYLOAD);
    CHECK_EQ(sendto(s, big, MAX_PAYLOAD + 1, 0, &to_other, sizeof to_other), GUEST_SOCKET_ERROR);
    guest_print("%d bytes to the other player: %d\n", MAX_PAYLOAD + 1, WSAGetLastError());
    CHECK_EQ(sendto(s, big, MAX_PAYLOAD + 1, 0, &to_all, sizeof to_all), GUEST_SOCKET_ERROR);
    guest_print("%d bytes to all: %d\n", MAX_PAYLOAD + 1, WSAGetLastError());

    char want_broadcast[32], want_direct[32];
    guest_snprintf(want_broadcast, sizeof want_broadcast, "broadcast from %lu", ids[1]);
    guest_snprintf(want_direct, sizeof want_direct, "direct from %lu", ids[1]);
    int got_broadcast = 0, got_direct = 0, got_big = 0, other_datagrams = 0;
    static char buf[4096];
    for (int i = 0; i < TRIES && !(got_broadcast && got_direct && got_big); i++) {
        GuestSockaddrIpx from;
        int fromlen = sizeof from;
        int r = recvfrom(s, buf, sizeof buf, 0, &from, &fromlen);
        if (r < 0) {
            // Nothing waiting is the only failure accepted here; another code fails the check, but
            // the polling goes on.
            CHECK_EQ(WSAGetLastError(), 10035);
            Sleep(1);
            continue;
        }
        CHECK_EQ(fromlen, 14);
        CHECK_EQ(from.sa_family, GUEST_AF_IPX);
        // This holds for broadcasts too, so a player that received its own broadcast would fail
        // here.
        CHECK_EQ(memcmp(from.sa_nodenum, other, 6), 0);
        CHECK_EQ(from.sa_socket, htons(SOCKET_NUMBER));
        // Lengths are compared first, so a text that merely begins like the expected one does not
        // match.
        if (r == (int)strlen(want_broadcast) && memcmp(buf, want_broadcast, r) == 0)
            got_broadcast++;
        else if (r == (int)strlen(want_direct) && memcmp(buf, want_direct, r) == 0)
            got_direct++;
        else if (r == MAX_PAYLOAD && memcmp(buf, big, r) == 0)
            got_big++;
        else
            other_datagrams++;
    }
    guest_print("from the other player: %d broadcast, %d direct, %d of %d bytes, %d others\n",
                got_broadcast, got_direct, got_big, MAX_PAYLOAD, other_datagrams);
    // Starts at 1, so a printed 0 must have come from the call.
    unsigned long waiting = 1;
    CHECK_EQ(ioctlsocket(s, GUEST_FIONREAD, &waiting), 0);
    guest_print("waiting after that: %lu\n", waiting);
    CHECK_EQ(closesocket(s), 0);
    CHECK_EQ(WSACleanup(), 0);
    return guest_checks_failed();
}
