// Internet sockets over loopback: UDP datagrams with the test's peer, TCP
// connections to the test's line server (blocking and non-blocking), name
// look-up, getsockname, and host errors as Winsock codes.
// Arguments: the peer's UDP port, the server's TCP port, and a TCP port on
// which nobody listens, all on 127.0.0.1.
#include "../winsock.h"
#include "guest.h"

// guest_main runs the steps one after another between WSAStartup and WSACleanup and gives each
// network step its port from the command line. The steps open and close their own sockets, so none
// depends on a socket left by another. Polling loops make at most TRIES attempts with a sleep of 1
// ms between them, so a missing answer there ends in a failed check or an empty line of output.
// WSAGetLastError is read right after the failing call, before another call can replace the code.
#define LOOPBACK 0x7F000001UL
#define TRIES 5000

// Takes the port in host order and stores port and address in network order, as the socket calls
// expect. Port 0 makes bind choose a free port.
static GuestSockaddrIn loopback(unsigned short port) {
    GuestSockaddrIn a;
    memset(&a, 0, sizeof a);
    a.sin_family = GUEST_AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(LOOPBACK);
    return a;
}

// recvfrom never waits, so the guest polls, for at most about 5 s.
static int recvfrom_waiting(SOCKET s, char* buf, int len, GuestSockaddrIn* from) {
    for (int i = 0; i < TRIES; i++) {
        // fromlen is both input and output, so it is set again for each attempt.
        int fromlen = sizeof *from;
        int n = recvfrom(s, buf, len, 0, from, &fromlen);
        if (n >= 0) {
            CHECK_EQ(fromlen, (int)sizeof *from);
            return n;
        }
        // 10035 means that nothing has arrived yet. Any other error ends the wait at once, with
        // its code still there for the caller.
        if (WSAGetLastError() != 10035) return n;
        Sleep(1);
    }
    return -1;
}

// Reads one line of at most size - 1 characters from a stream socket.
static int recv_line(SOCKET s, char* line, int size) {
    // TCP keeps no message boundaries, so a line may come in pieces: "hel" and then "lo\n" take
    // used from 3 to 6. The limit of size - 1 keeps one byte for the terminator.
    int used = 0;
    for (int i = 0; i < TRIES && used < size - 1; i++) {
        int n = recv(s, line + used, size - 1 - used, 0);
        if (n > 0) {
            used += n;
            if (line[used - 1] == '\n') break;
        } else if (n == 0 || WSAGetLastError() != 10035) {
            // Zero means the server closed the connection, and an error other than 10035 is final.
            // Whatever was read before is still returned.
            break;
        } else {
            Sleep(1);
        }
    }
    line[used] = 0;
    return used;
}

static void startup(void) {
    GuestWsaData wsa;
    CHECK_EQ(WSAStartup(0x0101, &wsa), 0);
    guest_print("startup: %04x %04x %s, %s\n", wsa.wVersion, wsa.wHighVersion, wsa.szDescription,
                wsa.szSystemStatus);
}

static void names(void) {
    GuestHostEnt* h = gethostbyname("localhost");
    CHECK(h != 0);
    if (h) {
        CHECK_EQ(h->h_addrtype, GUEST_AF_INET);
        CHECK_EQ(h->h_length, 4);
        GuestInAddr first;
        // The address list holds plain byte pointers, so the four bytes are copied into the
        // structure that inet_ntoa takes.
        memcpy(&first, h->h_addr_list[0], 4);
        guest_print("localhost: %s\n", inet_ntoa(first));
    }
    char name[256];
    CHECK_EQ(gethostname(name, sizeof name), 0);
    CHECK(name[0] != 0);
    // One byte has no room for a name and its terminator. The buffer is printed afterwards to show
    // what the failed call left in it.
    CHECK_EQ(gethostname(name, 1), GUEST_SOCKET_ERROR);
    guest_print("gethostname into 1 byte: %d, \"%s\"\n", WSAGetLastError(), name);
    CHECK_EQ(inet_addr("127.0.0.1"), htonl(LOOPBACK));
}

static void udp(unsigned short peer_port) {
    SOCKET u = socket(GUEST_AF_INET, GUEST_SOCK_DGRAM, 0);
    CHECK(u != GUEST_INVALID_SOCKET);
    GuestSockaddrIn here = loopback(0);
    CHECK_EQ(bind(u, &here, sizeof here), 0);
    GuestSockaddrIn name;
    int namelen = sizeof name;
    CHECK_EQ(getsockname(u, &name, &namelen), 0);
    CHECK_EQ(namelen, (int)sizeof name);
    // The chosen port differs from run to run, so it is checked here and left out of the output.
    CHECK(name.sin_port != 0);
    guest_print("udp bound to %s, family %d\n", inet_ntoa(name.sin_addr), name.sin_family);
    // One byte less than the 16 that the address needs.
    namelen = 15;
    CHECK_EQ(getsockname(u, &name, &namelen), GUEST_SOCKET_ERROR);
    guest_print("getsockname into 15 bytes: %d\n", WSAGetLastError());

    char buf[64];
    // The socket has not been made non-blocking yet, but this recv must still fail at once and not
    // wait.
    CHECK_EQ(recv(u, buf, sizeof buf, 0), GUEST_SOCKET_ERROR);
    guest_print("udp recv with nothing waiting: %d\n", WSAGetLastError());

    GuestSockaddrIn peer = loopback(peer_port);
    CHECK_EQ(sendto(u, "ping", 4, 0, &peer, sizeof peer), 4);
    GuestSockaddrIn from;
    int n = recvfrom_waiting(u, buf, sizeof buf - 1, &from);
    CHECK(n > 0);
    // A failed read gives -1, which becomes index 0, so buf prints as an empty string. The read
    // was limited to sizeof buf - 1 to leave room for this byte.
    buf[n > 0 ? n : 0] = 0;
    CHECK_EQ(from.sin_port, peer.sin_port);
    CHECK_EQ(from.sin_addr.s_addr, peer.sin_addr.s_addr);
    guest_print("udp answer: %s\n", buf);

    unsigned long on = 1;
    CHECK_EQ(ioctlsocket(u, GUEST_FIONBIO, &on), 0);
    CHECK_EQ(sendto(u, "again", 5, 0, &peer, sizeof peer), 5);
    unsigned long waiting = 0;
    // FIONREAD reports waiting data without taking it, so the datagram is still there for the
    // short read below.
    for (int i = 0; i < TRIES && waiting == 0; i++) {
        CHECK_EQ(ioctlsocket(u, GUEST_FIONREAD, &waiting), 0);
        if (!waiting) Sleep(1);
    }
    guest_print("udp waiting: %lu bytes\n", waiting);
    n = recvfrom_waiting(u, buf, 4, &from);
    buf[n > 0 ? n : 0] = 0;
    guest_print("udp answer cut to 4 bytes: %s\n", buf);
    // The short read must use up the whole datagram: the bytes that did not fit are not kept for a
    // later recv.
    CHECK_EQ(recv(u, buf, sizeof buf, 0), GUEST_SOCKET_ERROR);
    CHECK_EQ(WSAGetLastError(), 10035);

    CHECK_EQ(closesocket(u), 0);
    CHECK_EQ(closesocket(u), GUEST_SOCKET_ERROR);
    guest_print("closesocket twice: %d\n", WSAGetLastError());
}

static void tcp_blocking(unsigned short port) {
    SOCKET t = socket(GUEST_AF_INET, GUEST_SOCK_STREAM, GUEST_IPPROTO_TCP);
    CHECK(t != GUEST_INVALID_SOCKET);
    GuestSockaddrIn server = loopback(port);
    CHECK_EQ(connect(t, &server, sizeof server), 0);
    int one = 1;
    CHECK_EQ(setsockopt(t, GUEST_IPPROTO_TCP, GUEST_TCP_NODELAY, (const char*)&one, 4), 0);
    int type = 0, typelen = 4;
    CHECK_EQ(getsockopt(t, GUEST_SOL_SOCKET, GUEST_SO_TYPE, (char*)&type, &typelen), 0);
    CHECK_EQ(type, GUEST_SOCK_STREAM);
    // The option is one the shim must refuse. The code it gives is printed as SO_DEBUG.
    CHECK_EQ(getsockopt(t, GUEST_SOL_SOCKET, 0x0001, (char*)&type, &typelen), GUEST_SOCKET_ERROR);
    guest_print("SO_DEBUG: %d\n", WSAGetLastError());
    CHECK_EQ(send(t, "hello tcp\n", 10, 0), 10);
    char line[64];
    recv_line(t, line, sizeof line);
    guest_print("tcp answer: %s", line);
    CHECK_EQ(closesocket(t), 0);
}

static void tcp_nonblocking(unsigned short port) {
    SOCKET t = socket(GUEST_AF_INET, GUEST_SOCK_STREAM, GUEST_IPPROTO_TCP);
    unsigned long on = 1;
    CHECK_EQ(ioctlsocket(t, GUEST_FIONBIO, &on), 0);
    GuestSockaddrIn server = loopback(port);
    int r = connect(t, &server, sizeof server);
    // A non-blocking connect may succeed at once or report 10036, still in progress.
    CHECK(r == 0 || WSAGetLastError() == 10036);
    int sent = GUEST_SOCKET_ERROR;
    // send fails until the connection is up, so it is repeated. The error code is not looked at,
    // so a connection that never opens shows only as a failed check after the last attempt.
    for (int i = 0; i < TRIES && sent < 0; i++) {
        sent = send(t, "hello again\n", 12, 0);
        if (sent < 0) Sleep(1);
    }
    CHECK_EQ(sent, 12);
    char line[64];
    recv_line(t, line, sizeof line);
    guest_print("non-blocking tcp answer: %s", line);
    CHECK_EQ(closesocket(t), 0);
}

static void errors(unsigned short refused_port) {
    SOCKET t = socket(GUEST_AF_INET, GUEST_SOCK_STREAM, GUEST_IPPROTO_TCP);
    GuestSockaddrIn nobody = loopback(refused_port);
    CHECK_EQ(connect(t, &nobody, sizeof nobody), GUEST_SOCKET_ERROR);
    guest_print("connect to a closed port: %d\n", WSAGetLastError());
    CHECK_EQ(closesocket(t), 0);

    CHECK_EQ(socket(GUEST_AF_IPX, GUEST_SOCK_STREAM, GUEST_NSPROTO_SPX), GUEST_INVALID_SOCKET);
    guest_print("SPX socket: %d\n", WSAGetLastError());
    // A handle that socket never returned here must be refused with an error code.
    CHECK_EQ(send(0x1234, "x", 1, 0), GUEST_SOCKET_ERROR);
    guest_print("send on a made-up socket: %d\n", WSAGetLastError());
    CHECK(gethostbyname(0) == 0);
    guest_print("gethostbyname(null): %d\n", WSAGetLastError());
}

int guest_main(void) {
    unsigned long ports[3];
    // Wrong arguments return 2 before Winsock is started, so there is nothing to clean up.
    if (guest_argument_numbers(ports, 3) != 3) {
        guest_print("usage: net_inet <udp peer port> <tcp server port> <closed tcp port>\n");
        return 2;
    }
    startup();
    names();
    udp((unsigned short)ports[0]);
    tcp_blocking((unsigned short)ports[1]);
    tcp_nonblocking((unsigned short)ports[1]);
    errors((unsigned short)ports[2]);
    CHECK_EQ(WSACleanup(), 0);
    return guest_checks_failed();
}
