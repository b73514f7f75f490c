// The round trip of one small IPX datagram through the relay tunnel, as a
// game that polls its socket sees it: player 1 sends "p N" to player 2,
// which sends it straight back, and player 1 polls recvfrom until it is
// there; then the next. Player 1 prints the median and the 90th percentile
// in microseconds, then tells player 2 to end.
//
// The arguments are the own id (1 pings, any other answers), the other
// player's id and, for player 1, the number of round trips.
#include "../winsock.h"
#include "guest.h"

__declspec(dllimport) BOOL WINAPI QueryPerformanceCounter(long long* count);
__declspec(dllimport) BOOL WINAPI QueryPerformanceFrequency(long long* frequency);

#define SOCKET_NUMBER 0x4545
#define MAX_ROUNDS 20000
// A round trip this long is taken as lost and sent again.
#define LOST_MS 200

static long long now_us(void) {
    static long long frequency;
    long long count;
    if (!frequency) QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&count);
    return count * 1000000 / frequency;
}

static long long samples[MAX_ROUNDS];

// Shell sort: the guests have no C library.
static void sort(long long* v, int n) {
    for (int gap = n / 2; gap > 0; gap /= 2)
        for (int i = gap; i < n; i++)
            for (int j = i; j >= gap && v[j - gap] > v[j]; j -= gap) {
                long long t = v[j];
                v[j] = v[j - gap];
                v[j - gap] = t;
            }
}

// Sends "p n" to other until it comes back; answers the microseconds of
// the round trip that came back.
static long long ping(SOCKET s, unsigned long other, unsigned long n) {
    static char buf[256];
    char text[32];
    int length = guest_snprintf(text, sizeof text, "p %lu", n);
    for (;;) {
        long long start = now_us();
        guest_ipx_send_to_player(s, other, SOCKET_NUMBER, text, length);
        while (now_us() - start < LOST_MS * 1000) {
            int r = recvfrom(s, buf, sizeof buf, 0, 0, 0);
            if (r == length && memcmp(buf, text, length) == 0) return now_us() - start;
        }
    }
}

int guest_main(void) {
    unsigned long ids[3] = {0, 0, 1000};
    if (guest_argument_numbers(ids, 3) < 2 || !ids[0] || !ids[1]) {
        guest_print("usage: net_ipx_ping <own id> <other id> [round trips]\n");
        return 2;
    }
    SOCKET s = guest_ipx_player_socket(ids[0], SOCKET_NUMBER);
    static char buf[256];
    if (ids[0] != 1) {
        for (;;) {
            int r = recvfrom(s, buf, sizeof buf, 0, 0, 0);
            if (r == 3 && memcmp(buf, "end", 3) == 0) break;
            if (r > 0) guest_ipx_send_to_player(s, ids[1], SOCKET_NUMBER, buf, r);
        }
    } else {
        int rounds = (int)(ids[2] > MAX_ROUNDS ? MAX_ROUNDS : ids[2]);
        ping(s, ids[1], 0);  // both ends known to the relay, joined, warm
        for (int i = 0; i < rounds; i++) samples[i] = ping(s, ids[1], (unsigned long)i + 1);
        sort(samples, rounds);
        guest_print("round trips %d, median %lld us, 90th percentile %lld us\n", rounds,
                    samples[rounds / 2], samples[rounds * 9 / 10]);
        for (int i = 0; i < 20; i++) {
            guest_ipx_send_to_player(s, ids[1], SOCKET_NUMBER, "end", 3);
            Sleep(10);
        }
    }
    CHECK_EQ(closesocket(s), 0);
    CHECK_EQ(WSACleanup(), 0);
    return guest_checks_failed();
}
