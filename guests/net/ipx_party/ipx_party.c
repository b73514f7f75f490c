// One player of a network game of several, through the relay tunnel: it
// sends a broadcast and a datagram to each other player again and again
// until it has had both from every other player and every other player says
// it has had both of its own; a datagram lost on the way is made good by the
// next round. Each datagram says which players' pair its sender has had.
// The arguments are the own id and the other players' ids (1 to 31). The
// output names nothing that depends on how many rounds it took.
#include "../winsock.h"
#include "guest.h"

#define MAX_OTHERS 15
#define ROUNDS 20000
#define ROUND_MS 20
#define LINGER_ROUNDS 25
#define SOCKET_NUMBER 0x4545

// "b 3 have 5" or "d 3 have 5": the kind, the sender and its mask of
// players whose pair it has had; 0 when the text is none of those.
static int read_datagram(const char* text, int n, char* kind, unsigned long* id,
                         unsigned long* mask) {
    if (n < 3 || (text[0] != 'b' && text[0] != 'd') || text[1] != ' ') return 0;
    *kind = text[0];
    int i = 2;
    unsigned long v = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') v = v * 10 + (unsigned long)(text[i++] - '0');
    *id = v;
    if (i + 6 > n || memcmp(text + i, " have ", 6) != 0) return 0;
    i += 6;
    v = 0;
    int digits = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        v = v * 10 + (unsigned long)(text[i++] - '0');
        digits++;
    }
    *mask = v;
    return digits > 0 && i == n;
}

int guest_main(void) {
    unsigned long ids[MAX_OTHERS + 1];
    int count = guest_ipx_players(ids, MAX_OTHERS + 1, "net_ipx_party <own id> <other id>...");
    if (!count) return 2;
    int others = count - 1;
    unsigned long own = ids[0];
    SOCKET s = guest_ipx_player_socket(own, SOCKET_NUMBER);
    unsigned char all[6];
    memset(all, 0xFF, sizeof all);

    unsigned long got_broadcast = 0, got_direct = 0, they_have_ours = 0, wanted = 0;
    for (int i = 1; i < count; i++) wanted |= 1ul << ids[i];
    int unexpected = 0, linger = -1, round;
    static char buf[4096];
    GuestSockaddrIpx to_all = guest_ipx_address(all, SOCKET_NUMBER);
    for (round = 0; round < ROUNDS && linger != 0; round++) {
        unsigned long have = got_broadcast & got_direct;
        char text[48];
        int n = guest_snprintf(text, sizeof text, "b %lu have %lu", own, have);
        CHECK_EQ(sendto(s, text, n, 0, &to_all, sizeof to_all), n);
        for (int i = 1; i < count; i++) {
            n = guest_snprintf(text, sizeof text, "d %lu have %lu", own, have);
            guest_ipx_send_to_player(s, ids[i], SOCKET_NUMBER, text, n);
        }
        Sleep(ROUND_MS);
        for (;;) {
            GuestSockaddrIpx from;
            int fromlen = sizeof from;
            int r = recvfrom(s, buf, sizeof buf, 0, &from, &fromlen);
            if (r < 0) {
                CHECK_EQ(WSAGetLastError(), 10035);
                break;
            }
            char kind;
            unsigned long id, mask;
            unsigned char expected_node[6];
            if (!read_datagram(buf, r, &kind, &id, &mask) || !(wanted & (1ul << (id & 31)))) {
                unexpected++;
                continue;
            }
            guest_ipx_node(id, expected_node);
            if (memcmp(from.sa_nodenum, expected_node, 6) != 0) {
                unexpected++;
                continue;
            }
            if (kind == 'b')
                got_broadcast |= 1ul << id;
            else
                got_direct |= 1ul << id;
            if (mask & (1ul << own)) they_have_ours |= 1ul << id;
        }
        // Done: the others still hear the last word a while.
        if (linger < 0 && (got_broadcast & got_direct) == wanted && they_have_ours == wanted)
            linger = LINGER_ROUNDS;
        else if (linger > 0)
            linger--;
    }
    int pairs = 0, ours = 0;
    for (int i = 1; i < count; i++) {
        pairs += (got_broadcast & got_direct & (1ul << ids[i])) != 0;
        ours += (they_have_ours & (1ul << ids[i])) != 0;
    }
    guest_print("player %lu: a broadcast and a direct datagram from %d of %d others\n", own, pairs,
                others);
    guest_print("player %lu: %d of %d others have both of ours\n", own, ours, others);
    guest_print("unexpected datagrams: %d\n", unexpected);
    CHECK_EQ(closesocket(s), 0);
    CHECK_EQ(WSACleanup(), 0);
    return guest_checks_failed();
}
