// The Winsock 1.1 calls and layouts the network guests use, declared here so
// that they need no platform headers.
#ifndef GUEST_WINSOCK_H
#define GUEST_WINSOCK_H

#include "guest.h"
#include "win32.h"

// The type is unsigned, so a failed socket call can't be found with a test for less than zero;
// compare with GUEST_INVALID_SOCKET, which has all bits set.
typedef unsigned int SOCKET;

#define GUEST_INVALID_SOCKET ((SOCKET)~0u)
#define GUEST_SOCKET_ERROR (-1)
#define GUEST_AF_INET 2
#define GUEST_AF_IPX 6
#define GUEST_SOCK_STREAM 1
#define GUEST_SOCK_DGRAM 2
#define GUEST_IPPROTO_TCP 6
#define GUEST_NSPROTO_IPX 1000
#define GUEST_NSPROTO_SPX 1256
#define GUEST_SOL_SOCKET 0xFFFF
#define GUEST_SO_TYPE 0x1008
#define GUEST_SO_BROADCAST 0x0020
#define GUEST_TCP_NODELAY 0x0001
#define GUEST_FIONREAD 0x4004667FL
// This value has its top bit set and is too large for a positive 32-bit long, so it is written
// unsigned and cast to the type ioctlsocket takes.
#define GUEST_FIONBIO ((long)0x8004667EUL)

// WSAStartup writes straight into this struct, so field order and sizes have to match the system's
// own layout. The odd text sizes are 256 and 128 characters plus a terminator.
typedef struct {
    unsigned short wVersion;
    unsigned short wHighVersion;
    char szDescription[257];
    char szSystemStatus[129];
    unsigned short iMaxSockets;
    unsigned short iMaxUdpDg;
    char* lpVendorInfo;
} GuestWsaData;

typedef struct {
    unsigned long s_addr;
} GuestInAddr;

// With a 4-byte long this is 2 + 2 + 4 + 8 = 16 bytes. Winsock reads the port and the address in
// network byte order, so they go through htons and htonl or inet_addr.
typedef struct {
    short sin_family;
    unsigned short sin_port;
    GuestInAddr sin_addr;
    char sin_zero[8];
} GuestSockaddrIn;

// The fields add up to 2 + 4 + 6 + 2 = 14 bytes with no padding, because the byte arrays keep the
// last short on an even offset.
typedef struct {
    short sa_family;
    unsigned char sa_netnum[4];
    unsigned char sa_nodenum[6];
    unsigned short sa_socket;
} GuestSockaddrIpx;

typedef struct {
    char* h_name;
    char** h_aliases;
    short h_addrtype;
    short h_length;
    // A NULL pointer ends the list; each entry before it points to h_length bytes of address in
    // network order.
    char** h_addr_list;
} GuestHostEnt;

typedef struct {
    DWORD dwServiceFlags;
    int iAddressFamily;
    int iMaxSockAddr;
    int iMinSockAddr;
    int iSocketType;
    int iProtocol;
    DWORD dwMessageSize;
    char* lpProtocol;
} GuestProtocolInfo;

__declspec(dllimport) int WINAPI WSAStartup(unsigned short version, GuestWsaData* data);
__declspec(dllimport) int WINAPI WSACleanup(void);
__declspec(dllimport) int WINAPI WSAGetLastError(void);
__declspec(dllimport) SOCKET WINAPI socket(int af, int type, int protocol);
__declspec(dllimport) int WINAPI bind(SOCKET s, const void* name, int namelen);
__declspec(dllimport) int WINAPI connect(SOCKET s, const void* name, int namelen);
__declspec(dllimport) int WINAPI closesocket(SOCKET s);
__declspec(dllimport) int WINAPI getsockname(SOCKET s, void* name, int* namelen);
__declspec(dllimport) int WINAPI
    getsockopt(SOCKET s, int level, int optname, char* optval, int* optlen);
__declspec(dllimport) int WINAPI
    setsockopt(SOCKET s, int level, int optname, const char* optval, int optlen);
__declspec(dllimport) int WINAPI ioctlsocket(SOCKET s, long cmd, unsigned long* argp);
__declspec(dllimport) int WINAPI recv(SOCKET s, char* buf, int len, int flags);
__declspec(dllimport) int WINAPI
    recvfrom(SOCKET s, char* buf, int len, int flags, void* from, int* fromlen);
__declspec(dllimport) int WINAPI send(SOCKET s, const char* buf, int len, int flags);
__declspec(dllimport) int WINAPI
    sendto(SOCKET s, const char* buf, int len, int flags, const void* to, int tolen);
__declspec(dllimport) unsigned short WINAPI htons(unsigned short value);
__declspec(dllimport) unsigned long WINAPI htonl(unsigned long value);
__declspec(dllimport) unsigned long WINAPI inet_addr(const char* text);
__declspec(dllimport) char* WINAPI inet_ntoa(GuestInAddr in);
__declspec(dllimport) GuestHostEnt* WINAPI gethostbyname(const char* name);
__declspec(dllimport) int WINAPI gethostname(char* name, int namelen);
__declspec(dllimport) int WINAPI EnumProtocolsA(int* protocols, void* buffer, DWORD* buffer_length);

__declspec(dllimport) void WINAPI Sleep(DWORD milliseconds);
__declspec(dllimport) char* WINAPI GetCommandLineA(void);

// The decimal numbers among the program's arguments, at most max of them;
// answers how many it found.
static inline int guest_argument_numbers(unsigned long* numbers, int max) {
    const char* p = GetCommandLineA();
    int count = 0;
    // The command line starts with the program's own name, which must be skipped first; a quoted
    // name may contain spaces, so it ends at the next quote instead.
    if (*p == '"') {
        p++;
        while (*p && *p != '"') p++;
        // Without a closing quote p already rests on the terminator and must not move past it.
        if (*p) p++;
    } else {
        while (*p && *p != ' ') p++;
    }
    while (*p && count < max) {
        while (*p == ' ') p++;
        // Ends the scan at the first thing that is not a number, and also at the terminator after
        // trailing spaces. Arguments "1 2 x 3" give 1 and 2; the 3 is not reached.
        if (*p < '0' || *p > '9') break;
        unsigned long n = 0;
        while (*p >= '0' && *p <= '9') n = n * 10 + (unsigned long)(*p++ - '0');
        numbers[count++] = n;
    }
    return count;
}

// The node number the relay tunnel gives player id: 0A 00, the id in two
// bytes, 00 00.
static inline void guest_ipx_node(unsigned long id, unsigned char* node) {
    // Bytes 1, 4 and 5 are not set below and rely on this clearing. Id 300 is 0x012C and gives 0A
    // 00 01 2C 00 00; bits of the id above the low 16 are dropped.
    memset(node, 0, 6);
    node[0] = 0x0A;
    node[2] = (unsigned char)(id >> 8);
    node[3] = (unsigned char)id;
}

// The IPX address of socket number socket_number on node (network 0).
static inline GuestSockaddrIpx guest_ipx_address(const unsigned char* node,
                                                 unsigned short socket_number) {
    GuestSockaddrIpx a;
    // The clearing is what sets sa_netnum to network 0, as no later line writes it.
    memset(&a, 0, sizeof a);
    a.sa_family = GUEST_AF_IPX;
    memcpy(a.sa_nodenum, node, 6);
    a.sa_socket = htons(socket_number);
    return a;
}

// The players of a tunnel guest from its arguments: the own id, then the
// others' (1 to 31 each, at least one other); answers how many, 0 after the
// usage line.
static inline int guest_ipx_players(unsigned long* ids, int max, const char* usage) {
    int count = guest_argument_numbers(ids, max);
    // Two is the smallest useful count: the own id and one other player.
    if (count < 2) {
        guest_print("usage: %s\n", usage);
        return 0;
    }
    // A failing CHECK only logs and counts, so an id out of range is still handed to the caller;
    // it shows up later in guest_checks_failed.
    for (int i = 0; i < count; i++) CHECK(ids[i] >= 1 && ids[i] <= 31);
    return count;
}

// After WSAStartup: a non-blocking IPX datagram socket bound to player
// own's node at socket_number.
static inline SOCKET guest_ipx_player_socket(unsigned long own, unsigned short socket_number) {
    GuestWsaData wsa;
    // Winsock needs this call before any other; 0x0101 asks for version 1.1.
    CHECK_EQ(WSAStartup(0x0101, &wsa), 0);
    SOCKET s = socket(GUEST_AF_IPX, GUEST_SOCK_DGRAM, GUEST_NSPROTO_IPX);
    CHECK(s != GUEST_INVALID_SOCKET);
    unsigned char node[6];
    guest_ipx_node(own, node);
    // guest_ipx_send_to_player builds its destination from an id in the same way, so a player is
    // reachable only when bound to the node of its own id and the socket number the sender uses.
    GuestSockaddrIpx here = guest_ipx_address(node, socket_number);
    CHECK_EQ(bind(s, &here, sizeof here), 0);
    // A nonzero value switches blocking off. From then on a receive with nothing waiting returns
    // GUEST_SOCKET_ERROR at once instead of holding up the guest.
    unsigned long on = 1;
    CHECK_EQ(ioctlsocket(s, GUEST_FIONBIO, &on), 0);
    return s;
}

// n bytes of text to player id's socket_number, all of them sent.
static inline void guest_ipx_send_to_player(SOCKET s, unsigned long id,
                                            unsigned short socket_number, const char* text, int n) {
    unsigned char node[6];
    guest_ipx_node(id, node);
    GuestSockaddrIpx to = guest_ipx_address(node, socket_number);
    // Comparing with n also catches GUEST_SOCKET_ERROR. A terminator travels only if the caller
    // counts it in n.
    CHECK_EQ(sendto(s, text, n, 0, &to, sizeof to), n);
}

#endif
