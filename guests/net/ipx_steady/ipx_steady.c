// One player of a game that goes on through the relay tunnel until it is
// told to end: each round it sends every other player a numbered datagram,
// directed and broadcast in turn, and reads all that waits. It ends once the
// file "end" is in its folder and it has heard every other player since,
// then tells the longest silence it had from each, in milliseconds, counted
// from that player's first datagram, and how many datagrams came with a
// round no newer than one it already had from their sender (repeated, or
// held back).
//
// The arguments are the own id and the other players' ids (1 to 31), and
// words: "recv" reads with recv() instead of recvfrom(); "quiet" makes it,
// once bound and having sent one broadcast, call no socket function at all
// until the file "go" is in its folder, as a game does on a loading screen
// or in a long turn.
#include "../winsock.h"
#include "guest.h"

__declspec(dllimport) DWORD WINAPI GetTickCount(void);
__declspec(dllimport) DWORD WINAPI GetFileAttributesA(const char* name);

#define MAX_OTHERS 15
#define ROUND_MS 20
#define LINGER_ROUNDS 25
#define SOCKET_NUMBER 0x4545

static int has_word(const char* word) {
    const char* line = GetCommandLineA();
    size_t n = strlen(word);
    for (const char* p = line; *p; p++)
        if ((p == line || p[-1] == ' ') && memcmp(p, word, n) == 0 && (p[n] == ' ' || p[n] == 0))
            return 1;
    return 0;
}

static int file_there(const char* name) { return GetFileAttributesA(name) != 0xFFFFFFFFu; }

// "s 3 17": the sender and its round; 0 when the text is not one.
static int read_datagram(const char* text, int n, unsigned long* id, unsigned long* round) {
    if (n < 5 || text[0] != 's' || text[1] != ' ') return 0;
    int i = 2;
    unsigned long v = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') v = v * 10 + (unsigned long)(text[i++] - '0');
    *id = v;
    if (i == 2 || i >= n || text[i++] != ' ') return 0;
    int digits = 0;
    unsigned long r = 0;
    while (i < n && text[i] >= '0' && text[i] <= '9') {
        r = r * 10 + (unsigned long)(text[i++] - '0');
        digits++;
    }
    *round = r;
    return digits > 0 && i == n;
}

int guest_main(void) {
    unsigned long ids[MAX_OTHERS + 1];
    int count = guest_ipx_players(ids, MAX_OTHERS + 1,
                                  "net_ipx_steady <own id> <other id>... [recv] [quiet]");
    if (!count) return 2;
    int others = count - 1;
    unsigned long own = ids[0];
    int use_recv = has_word("recv"), quiet = has_word("quiet");
    SOCKET s = guest_ipx_player_socket(own, SOCKET_NUMBER);
    unsigned char all[6];
    memset(all, 0xFF, sizeof all);
    GuestSockaddrIpx to_all = guest_ipx_address(all, SOCKET_NUMBER);
    char text[48];
    int n = guest_snprintf(text, sizeof text, "s %lu 0", own);
    CHECK_EQ(sendto(s, text, n, 0, &to_all, sizeof to_all), n);
    if (quiet) {
        while (!file_there("go")) Sleep(ROUND_MS);
        guest_print("player %lu: awake\n", own);
    }

    DWORD last[MAX_OTHERS + 1] = {0}, longest[MAX_OTHERS + 1] = {0};
    int heard[MAX_OTHERS + 1] = {0}, since_end[MAX_OTHERS + 1] = {0};
    unsigned long newest[MAX_OTHERS + 1] = {0};
    int unexpected = 0, old = 0, linger = -1, ending = 0;
    static char buf[4096];
    for (unsigned long round = 1; linger != 0; round++) {
        if (round % 2) {
            n = guest_snprintf(text, sizeof text, "s %lu %lu", own, round);
            CHECK_EQ(sendto(s, text, n, 0, &to_all, sizeof to_all), n);
        } else {
            n = guest_snprintf(text, sizeof text, "s %lu %lu", own, round);
            for (int i = 1; i < count; i++)
                guest_ipx_send_to_player(s, ids[i], SOCKET_NUMBER, text, n);
        }
        Sleep(ROUND_MS);
        for (;;) {
            GuestSockaddrIpx from;
            int fromlen = sizeof from;
            int r = use_recv ? recv(s, buf, sizeof buf, 0)
                             : recvfrom(s, buf, sizeof buf, 0, &from, &fromlen);
            if (r < 0) {
                CHECK_EQ(WSAGetLastError(), 10035);
                break;
            }
            unsigned long id, their_round = 0;
            int k = 0;
            if (read_datagram(buf, r, &id, &their_round))
                for (int i = 1; i < count; i++)
                    if (ids[i] == id) k = i;
            unsigned char expected_node[6];
            guest_ipx_node(id, expected_node);
            if (!k || (!use_recv && memcmp(from.sa_nodenum, expected_node, 6) != 0)) {
                unexpected++;
                continue;
            }
            if (heard[k] && their_round <= newest[k]) old++;
            if (!heard[k] || their_round > newest[k]) newest[k] = their_round;
            DWORD now = GetTickCount();
            if (!heard[k]) guest_print("player %lu: hears %lu\n", own, id);
            if (heard[k] && now - last[k] > longest[k]) longest[k] = now - last[k];
            heard[k] = 1;
            last[k] = now;
            if (ending) since_end[k] = 1;
        }
        if (!ending && file_there("end")) ending = 1;
        int all_since = ending;
        for (int i = 1; i < count; i++) all_since &= since_end[i];
        if (linger < 0 && all_since)
            linger = LINGER_ROUNDS;
        else if (linger > 0)
            linger--;
    }
    for (int i = 1; i < count; i++)
        guest_print("player %lu: longest silence from %lu: %lu ms\n", own, ids[i], longest[i]);
    guest_print("player %lu: %d others, unexpected datagrams: %d\n", own, others, unexpected);
    guest_print("player %lu: old or repeated datagrams: %d\n", own, old);
    CHECK_EQ(closesocket(s), 0);
    CHECK_EQ(WSACleanup(), 0);
    return guest_checks_failed();
}
