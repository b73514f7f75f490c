// The Windows sockets shims through their thunks, on real host sockets over
// loopback. Every datagram and connection goes to 127.0.0.1 only.
#include "runtime/wsock32.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/boot_tables.h"
#include "runtime/guest_memory.h"
#include "runtime/ipv4_names.h"
#include "runtime/handles.h"
#include "runtime/mach.h"
#include "tests/support/shim_harness.h"

namespace {

// Kept in host order because sockaddr_in_at and LineServer::start pass it through htonl, which
// puts the bytes 7F 00 00 01 into memory.
constexpr u32 kLoopback = 0x7F000001;  // host order
// These are Winsock's numbers, written out because the host's may differ: the IPX family is 6 here
// but 4 on Linux.
constexpr u32 kAfInet = 2;
constexpr u32 kAfIpx = 6;
constexpr u32 kSockStream = 1;
constexpr u32 kSockDgram = 2;
constexpr u32 kNsprotoIpx = 1000;
constexpr u32 kNsprotoSpx = 1256;
constexpr u32 kSolSocket = 0xFFFF;
constexpr u32 kFionread = 0x4004667F;
constexpr u32 kFionbio = 0x8004667E;
// Fill for guest words that a shim may write. A word that still reads 0xDDDDDDDD after a call was
// left alone, and a zero found there was really written.
constexpr u32 kUntouched = 0xDDDDDDDD;

// Each case calls the shims by name through ws and checks the effect on the host descriptor behind
// the guest socket. What outlives a case, namely open sockets, the post hook and the environment,
// is put back around it.
class Wsock32 : public testing::Test {
protected:
    void SetUp() override {
        // Cleared before any shim runs, so a tunnel set in the environment of the test run cannot
        // change what the IPX cases see.
        unsetenv("HLE_TUNNEL");
        unsetenv("HLE_TUNNEL_ID");
        unsetenv("HLE_TUNNEL_PEERS");
        harness_register(wsock32_table);
    }
    // Closes what the case left open, so cases also run one after another
    // in one process.
    void TearDown() override {
        // Tries the handles from kSocketHandleBase to kSocketHandleBase + 1023. A negative
        // descriptor marks a value the guest does not hold, so the test program's own files are
        // skipped.
        for (u32 fd = 0; fd < 1024; ++fd)
            if (socket_descriptor(kSocketHandleBase + fd) >= 0)
                run_shim("closesocket", {kSocketHandleBase + fd});
        // The hook is shared by the whole process. Left set, it would pass the notifications of a
        // later case to record_post.
        async_select_post = nullptr;
    }

    // The shim's answer; it must pop its arguments and keep the registers.
    static u32 ws(const char* name, std::initializer_list<u32> args) {
        // Clears the last error first, so a code read after the call comes from this call and not
        // from an earlier one. For the same reason WSAGetLastError cannot be tested through ws.
        wsa_set_error(0);
        const ShimCall c = run_shim(name, args);
        // Under stdcall the callee pops its arguments, 4 bytes each, so the list must have the
        // shim's exact argument count: three arguments mean 12 bytes popped.
        EXPECT_TRUE(pops_stdcall(c, static_cast<u32>(args.size()))) << name;
        EXPECT_TRUE(c.regs_kept) << name;
        return c.eax;
    }

    // Puts one 32-bit value into guest memory and returns its address, for parameters passed by
    // pointer such as lengths and option values.
    static GuestAddress word(u32 value = kUntouched) { return put_guest_bytes(&value, 4); }

    static GuestAddress sockaddr_in_at(u32 address, u16 port) {
        u8 b[16] = {};
        b[0] = kAfInet;
        const u16 p = htons(port);
        const u32 a = htonl(address);
        std::memcpy(b + 2, &p, 2);
        std::memcpy(b + 4, &a, 4);
        return put_guest_bytes(b, sizeof b);
    }

    // Builds the 14 bytes of an IPX address: family at 0, a zero network number at 2, node at 6,
    // socket number at 12. The socket number is copied as it is, so the caller must already have
    // it in network order.
    static GuestAddress sockaddr_ipx_at(const u8* node, u16 socket_number_net) {
        u8 b[14] = {};
        b[0] = kAfIpx;
        std::memcpy(b + 6, node, 6);
        std::memcpy(b + 12, &socket_number_net, 2);
        return put_guest_bytes(b, sizeof b);
    }

    // A UDP socket bound to 127.0.0.1 with a port the host chose.
    static u32 udp_socket() {
        // Port 0 lets the host pick a free port, so cases cannot collide on a fixed one; port_of
        // finds it afterwards. The checks are EXPECT because gtest's ASSERT macros do not compile
        // in a function that returns a value.
        const u32 s = ws("socket", {kAfInet, kSockDgram, 0});
        EXPECT_NE(s, kInvalidSocket);
        EXPECT_EQ(ws("bind", {s, sockaddr_in_at(kLoopback, 0), 16}), 0u);
        return s;
    }

    // The host port (host order) of a guest socket.
    static u16 port_of(u32 s) {
        // Asks the host directly instead of the getsockname shim, so the shim's answers can be
        // compared with an independent value.
        sockaddr_in a{};
        socklen_t n = sizeof a;
        EXPECT_EQ(getsockname(socket_descriptor(s), reinterpret_cast<sockaddr*>(&a), &n), 0);
        return ntohs(a.sin_port);
    }

    // Calls recvfrom until something arrives, for at most 5 s.
    static u32 recvfrom_waiting(u32 s, GuestAddress buf, u32 len, GuestAddress from,
                                GuestAddress fromlen) {
        for (int i = 0; i < 5000; ++i) {
            const u32 got = ws("recvfrom", {s, buf, len, 0, from, fromlen});
            // Only "would block" is tried again; data or another error goes back at once, with the
            // last error still set for the caller.
            if (got != kSocketError || wsa_last_error() != kWsaEwouldblock) return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // After the last try the error is still kWsaEwouldblock, left there by the final recvfrom.
        return kSocketError;
    }

    // Takes the length from the caller, because received data carries no terminator.
    static std::string bytes_at(GuestAddress a, u32 n) {
        return std::string(reinterpret_cast<const char*>(guest_ptr(a)), n);
    }
};

// A host TCP server on 127.0.0.1 for one connection: it reads one line,
// answers it in capitals, then closes.
struct LineServer {
    // Stays -1 until start opens the listener, so the destructor knows whether there is anything
    // to close.
    int fd = -1;
    u16 port = 0;
    std::thread thread;

    // The thread starts last, after listen. A client may therefore connect as soon as start
    // returns, since the backlog holds the connection until serve accepts it. If an ASSERT fails,
    // start returns early without a thread, and the destructor copes with that.
    void start() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(kLoopback);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t n = sizeof a;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n), 0);
        // The port exists only after bind, so it is read back through getsockname, which
        // overwrites the 0 in the address.
        port = ntohs(a.sin_port);
        ASSERT_EQ(listen(fd, 4), 0);
        // The thread uses this object, so the object must stay in place until the destructor has
        // joined it.
        thread = std::thread([this] { serve(); });
    }

    // Each wait is limited to 5 s, so the join in the destructor ends even when no client connects
    // or the line never comes.
    void serve() {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) return;
        const int c = accept(fd, nullptr, nullptr);
        if (c < 0) return;
        std::string line;
        char ch;
        pollfd q{c, POLLIN, 0};
        // Reads single bytes so that it stops exactly at the newline. End of file, 5 s of silence
        // or 256 bytes end the line too.
        while (line.size() < 256 && poll(&q, 1, 5000) > 0 && read(c, &ch, 1) == 1) {
            // Lower case letters lie 32 above their capitals in ASCII: 'h' is 104 and becomes 72,
            // 'H'. Other bytes, the newline among them, pass unchanged.
            line.push_back(ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 32) : ch);
            if (ch == '\n') break;
        }
        (void)!write(c, line.data(), line.size());
        // The close is what lets the client's recv answer 0 after the reply.
        close(c);
    }

    // Joins before closing, because serve may still be polling the listener. Closed first, the
    // descriptor number could be given to another file while the thread uses it.
    ~LineServer() {
        if (thread.joinable()) thread.join();
        if (fd >= 0) close(fd);
    }
};

TEST(Wsock32Table, EachEntryUnderItsOrdinalThenItsNameInTheOrderOfThePart) {
    const struct {
        u32 ordinal;
        const char* name;
    } rows[] = {
        {1111, "EnumProtocolsA"},
        {2, "bind"},
        {3, "closesocket"},
        {4, "connect"},
        {6, "getsockname"},
        {7, "getsockopt"},
        {8, "htonl"},
        {9, "htons"},
        {10, "inet_addr"},
        {11, "inet_ntoa"},
        {12, "ioctlsocket"},
        {13, "listen"},
        {14, "ntohl"},
        {15, "ntohs"},
        {16, "recv"},
        {17, "recvfrom"},
        {19, "send"},
        {20, "sendto"},
        {21, "setsockopt"},
        {23, "socket"},
        {52, "gethostbyname"},
        {57, "gethostname"},
        {101, "WSAAsyncSelect"},
        {108, "WSACancelAsyncRequest"},
        {111, "WSAGetLastError"},
        {112, "WSASetLastError"},
        {115, "WSAStartup"},
        {116, "WSACleanup"},
    };
    // Walks the table two entries at a time: the even index holds the ordinal form, such as
    // "wsock32.dll#2", and the next one the plain name.
    u32 i = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Stops the case if the table ends early, because building a std::string from the null
        // name below would be undefined.
        ASSERT_NE(wsock32_table[i].name, nullptr);
        EXPECT_EQ(std::string(wsock32_table[i].name), "wsock32.dll#" + std::to_string(row.ordinal));
        EXPECT_STREQ(wsock32_table[i + 1].name, row.name);
        // Both spellings must lead to the same function, so a guest importing by ordinal gets what
        // one importing by name gets.
        EXPECT_EQ(wsock32_table[i].shim, wsock32_table[i + 1].shim);
        i += 2;
    }
    // A null name ends the table. The 28 rows above with two entries each put it at index 56, so
    // an extra entry at the end fails here.
    EXPECT_EQ(wsock32_table[i].name, nullptr);
    EXPECT_EQ(i, 56u);
}

TEST_F(Wsock32, ByteOrderShimsAnswerUnderOrdinalAndName) {
    // The guest is little-endian, so converting reverses the bytes, and both directions are the
    // same operation.
    EXPECT_EQ(ws("wsock32.dll#8", {0x11223344}), 0x44332211u);
    EXPECT_EQ(ws("ntohl", {0x11223344}), 0x44332211u);
    // A 16-bit argument still fills a 32-bit stack slot. The upper half, 0xFFFF here, must be
    // ignored and must not show up in the answer.
    EXPECT_EQ(ws("wsock32.dll#9", {0xFFFF1234}), 0x3412u);
    EXPECT_EQ(ws("ntohs", {0x00001234}), 0x3412u);
}

// Several host codes may share one Winsock code: EBADF and ENOTSOCK both give 10038, and
// ECONNREFUSED gives 10054 just as ECONNRESET does. The connect cases rely on that last pair.
TEST(Wsock32Errors, HostErrorsMapToWinsockCodes) {
    const struct {
        int host;
        i32 wsa;
    } cases[] = {
        {EBADF, 10038},        {ENOTSOCK, 10038},      {EINVAL, 10022},      {EAGAIN, 10035},
        {EWOULDBLOCK, 10035},  {EAFNOSUPPORT, 10047},  {EADDRINUSE, 10048},  {ECONNRESET, 10054},
        {ECONNREFUSED, 10054}, {EINPROGRESS, 10036},   {EALREADY, 10037},    {EMSGSIZE, 10040},
        {ENOPROTOOPT, 10042},  {EADDRNOTAVAIL, 10049}, {ENETUNREACH, 10051}, {ECONNABORTED, 10053},
        {ENOBUFS, 10055},      {EISCONN, 10056},       {ENOTCONN, 10057},    {ETIMEDOUT, 10060},
        {EHOSTUNREACH, 10065}, {EACCES, 10013},        {EFAULT, 10014},      {EMFILE, 10024},
        {EINTR, 10004},        {EPIPE, 10032},
    };
    for (const auto& c : cases) EXPECT_EQ(errno_to_wsa(c.host), c.wsa) << strerror(c.host);
}

TEST_F(Wsock32, StartupFillsWsaData) {
    const GuestAddress data = alloc_guest_buffer(400);
    // Filled with 0xCC so that the zeros and string ends expected below must have been written by
    // the shim.
    std::memset(guest_ptr(data), 0xCC, 400);
    EXPECT_EQ(ws("WSAStartup", {0x0202, data}), 0u);
    // The first word is the version agreed on, 0x0101 although 0x0202 was asked for; the second is
    // the highest version offered.
    EXPECT_EQ(guest_read16(data), 0x0101);
    EXPECT_EQ(guest_read16(data + 2), 0x0202);
    EXPECT_EQ(read_guest_string(data + 4), "win32hle Winsock");
    // The description field starts at 4 and is 257 bytes long, so the status text starts at 261.
    // That one is 129 bytes long, which puts the next field at 390.
    EXPECT_EQ(read_guest_string(data + 261), "Running");
    EXPECT_EQ(guest_read16(data + 390), 100);
    EXPECT_EQ(guest_read16(data + 392), 65467);
    EXPECT_EQ(guest_read32(data + 396), 0u);
    EXPECT_EQ(guest_read8(data + 399), 0);
    // WSAStartup answers its error; it has no other way to report one.
    EXPECT_EQ(ws("WSAStartup", {0x0101, 0}), 10014u);
    EXPECT_EQ(ws("WSACleanup", {}), 0u);
}

TEST_F(Wsock32, LastErrorIsTheThreadsOwn) {
    EXPECT_EQ(ws("WSASetLastError", {10060}), 0u);
    // Called without ws, which would set the error to 0 before the shim could read it.
    const ShimCall c = run_shim("WSAGetLastError", {});
    EXPECT_EQ(c.eax, 10060u);
    EXPECT_TRUE(pops_stdcall(c, 0));
    // There is no asynchronous request to cancel, so the call fails, and its code replaces the 0
    // that ws has set.
    EXPECT_EQ(ws("WSACancelAsyncRequest", {1}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEinval);
}

TEST_F(Wsock32, SocketsLieOutsideTheHandleTable) {
    const u32 ipx = ws("socket", {kAfIpx, kSockDgram, kNsprotoIpx});
    const u32 tcp = ws("socket", {kAfInet, kSockStream, 6});
    // Socket values must lie above the last handle of the handle table, so one number cannot mean
    // both a socket and a kernel object.
    for (u32 s : {ipx, tcp}) {
        EXPECT_GE(s, kSocketHandleBase);
        EXPECT_GT(s, kHandleLast);
        EXPECT_GE(socket_descriptor(s), 0);
    }
    int type = 0;
    socklen_t n = sizeof type;
    // Asks the host what it opened: the IPX datagram socket is backed by a host datagram socket
    // too.
    ASSERT_EQ(getsockopt(socket_descriptor(ipx), SOL_SOCKET, SO_TYPE, &type, &n), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    ASSERT_EQ(getsockopt(socket_descriptor(tcp), SOL_SOCKET, SO_TYPE, &type, &n), 0);
    EXPECT_EQ(type, SOCK_STREAM);

    testing::internal::CaptureStderr();
    // IPX as a stream is refused, and the log line repeats the guest's own numbers. The capture
    // starts just before this call, so the text must match in full.
    EXPECT_EQ(ws("socket", {kAfIpx, kSockStream, kNsprotoSpx}), kInvalidSocket);
    EXPECT_EQ(wsa_last_error(), kWsaEafnosupport);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[wsock32] socket(af 6, type 1, protocol 1256): not on this host\n");
}

// A value the guest did not get from socket() reaches no host descriptor.
TEST_F(Wsock32, ValuesThatAreNotTheGuestsSocketsAnswerNotASocket) {
    // Opened directly on the host, so it is a live descriptor that the guest was never given.
    const int host_file = open("/dev/null", O_RDWR | O_CLOEXEC);
    ASSERT_GE(host_file, 0);
    // Opened after the host file, so it had a descriptor of its own. Its value must stop working
    // once closesocket has answered.
    const u32 closed = ws("socket", {kAfInet, kSockDgram, 0});
    ASSERT_EQ(ws("closesocket", {closed}), 0u);
    // Covers zero, small values, the live host descriptor behind two different bases, a socket
    // already closed, the first value past the socket range, and all bits set.
    const u32 values[] = {
        0,
        0x104,
        0x1000 + static_cast<u32>(host_file),
        kSocketHandleBase + static_cast<u32>(host_file),
        closed,
        kSocketHandleBase + kSocketDescriptors,
        0xFFFFFFFF,
    };
    const GuestAddress buf = alloc_guest_buffer(64);
    const GuestAddress arg = word(1);
    // Each value goes through five shims, and each must refuse it by itself. The error is checked
    // after every call because ws resets it at the start of the next one.
    for (u32 v : values) {
        SCOPED_TRACE(v);
        EXPECT_EQ(ws("closesocket", {v}), kSocketError);
        EXPECT_EQ(wsa_last_error(), kWsaEnotsock);
        EXPECT_EQ(ws("send", {v, buf, 8, 0}), kSocketError);
        EXPECT_EQ(wsa_last_error(), kWsaEnotsock);
        EXPECT_EQ(ws("recv", {v, buf, 8, 0}), kSocketError);
        EXPECT_EQ(wsa_last_error(), kWsaEnotsock);
        EXPECT_EQ(ws("ioctlsocket", {v, kFionbio, arg}), kSocketError);
        EXPECT_EQ(wsa_last_error(), kWsaEnotsock);
        EXPECT_EQ(ws("WSAAsyncSelect", {v, 0x10010, 0x8000, 1}), kSocketError);
        EXPECT_EQ(wsa_last_error(), kWsaEnotsock);
    }
    // If a shim had let the value through, closesocket would have closed this file, or FIONBIO
    // with its argument 1 would have made it non-blocking.
    EXPECT_NE(fcntl(host_file, F_GETFD), -1) << "the host's own descriptor was closed";
    EXPECT_EQ(fcntl(host_file, F_GETFL) & O_NONBLOCK, 0);
    close(host_file);
}

TEST_F(Wsock32, UdpDatagramsOverLoopback) {
    const u32 a = udp_socket();
    const u32 b = udp_socket();
    const GuestAddress buf = alloc_guest_buffer(64);

    // recv never waits, also on a blocking socket.
    EXPECT_EQ(ws("recv", {b, buf, 64, 0}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEwouldblock);

    const GuestAddress text = put_guest_string("datagram one");
    // The length 12 leaves out the terminator of the string, so exactly the text travels.
    EXPECT_EQ(ws("sendto", {a, text, 12, 0, sockaddr_in_at(kLoopback, port_of(b)), 16}), 12u);
    const GuestAddress count = word();
    // Loopback delivery may take a moment, so the pending size is polled. The count starts as
    // 0xDDDDDDDD, so the loop cannot end before the shim has written 12.
    for (int i = 0; i < 5000 && guest_read32(count) != 12; ++i) {
        EXPECT_EQ(ws("ioctlsocket", {b, kFionread, count}), 0u);
        if (guest_read32(count) != 12) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(guest_read32(count), 12u);

    const GuestAddress from = alloc_guest_buffer(16);
    const GuestAddress fromlen = word(16);
    ASSERT_EQ(recvfrom_waiting(b, buf, 64, from, fromlen), 12u);
    EXPECT_EQ(bytes_at(buf, 12), "datagram one");
    EXPECT_EQ(guest_read32(fromlen), 16u);
    EXPECT_EQ(guest_read16(from), kAfInet);
    // The source port lies in network order in guest memory and needs ntohs before it can be
    // compared with port_of.
    EXPECT_EQ(ntohs(guest_read16(from + 2)), port_of(a));
    EXPECT_EQ(ntohl(guest_read32(from + 4)), kLoopback);

    // A datagram longer than the buffer is cut; the rest is lost.
    EXPECT_EQ(ws("sendto", {a, put_guest_string("0123456789"), 10, 0,
                            sockaddr_in_at(kLoopback, port_of(b)), 16}),
              10u);
    // Null for both the source and its length is allowed and means the caller does not want the
    // address.
    ASSERT_EQ(recvfrom_waiting(b, buf, 4, 0, 0), 4u);
    EXPECT_EQ(bytes_at(buf, 4), "0123");
    // Had the six bytes "456789" stayed queued, this call would return them instead of failing.
    EXPECT_EQ(ws("recv", {b, buf, 64, 0}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEwouldblock);
}

// Without the tunnel an IPX node's first four bytes are an IPv4 address and
// the socket number is the UDP port.
TEST_F(Wsock32, IpxWithoutTheTunnelRidesOnUdp) {
    const u8 any_node[6] = {};
    const u32 a = ws("socket", {kAfIpx, kSockDgram, kNsprotoIpx});
    const u32 b = ws("socket", {kAfIpx, kSockDgram, kNsprotoIpx});
    // Socket number 0 asks the host for a port, as port 0 does for IPv4.
    for (u32 s : {a, b}) ASSERT_EQ(ws("bind", {s, sockaddr_ipx_at(any_node, 0), 14}), 0u);

    const GuestAddress name = alloc_guest_buffer(16);
    const GuestAddress namelen = word(14);
    ASSERT_EQ(ws("getsockname", {b, name, namelen}), 0u);
    EXPECT_EQ(guest_read32(namelen), 14u);
    EXPECT_EQ(guest_read16(name), kAfIpx);
    EXPECT_EQ(guest_read32(name + 2), 0u);
    // The name reports this fixed node, although the socket was bound with an all-zero one. Only
    // the socket number at offset 12 comes from the host port.
    const u8 own[6] = {0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(guest_ptr(name + 6), own, 6), 0);
    EXPECT_EQ(ntohs(guest_read16(name + 12)), port_of(b));

    const u8 loopback_node[6] = {0x7F, 0, 0, 1, 0, 0};
    const GuestAddress to = sockaddr_ipx_at(loopback_node, htons(port_of(b)));
    EXPECT_EQ(ws("sendto", {a, put_guest_string("ipx"), 3, 0, to, 14}), 3u);
    const GuestAddress buf = alloc_guest_buffer(16);
    const GuestAddress from = alloc_guest_buffer(16);
    const GuestAddress fromlen = word(14);
    ASSERT_EQ(recvfrom_waiting(b, buf, 16, from, fromlen), 3u);
    EXPECT_EQ(bytes_at(buf, 3), "ipx");
    EXPECT_EQ(guest_read32(fromlen), 14u);
    EXPECT_EQ(guest_read16(from), kAfIpx);
    // The sender was bound to no particular address, but a datagram over loopback comes from
    // 127.0.0.1. The receiver therefore sees the same node that a would be reached under.
    EXPECT_EQ(std::memcmp(guest_ptr(from + 6), loopback_node, 6), 0);
    EXPECT_EQ(ntohs(guest_read16(from + 12)), port_of(a));
}

TEST_F(Wsock32, IpxOptions) {
    const u32 s = ws("socket", {kAfIpx, kSockDgram, kNsprotoIpx});
    const GuestAddress data = alloc_guest_buffer(24);
    // With this fill, the zeros expected at offsets 0 to 7 and at 14 must come from the shim.
    std::memset(guest_ptr(data), 0xCC, 24);
    const GuestAddress optlen = word();
    EXPECT_EQ(ws("getsockopt", {s, kNsprotoIpx, 0x4007, data, optlen}), 0u);
    const u8 own[6] = {0, 0, 0, 0, 0, 1};
    EXPECT_EQ(guest_read32(data), 0u);
    EXPECT_EQ(guest_read32(data + 4), 0u);
    EXPECT_EQ(std::memcmp(guest_ptr(data + 8), own, 6), 0);
    EXPECT_EQ(guest_read8(data + 14), 0);
    EXPECT_EQ(guest_read8(data + 15), 1);
    EXPECT_EQ(guest_read32(data + 16), 1470u);
    EXPECT_EQ(guest_read32(data + 20), 1000000u);
    // This answer leaves the length word alone, unlike the socket-level options, which write 4
    // into it.
    EXPECT_EQ(guest_read32(optlen), kUntouched);

    const GuestAddress count = word();
    EXPECT_EQ(ws("getsockopt", {s, kNsprotoIpx, 0x400D, count, optlen}), 0u);
    EXPECT_EQ(guest_read32(count), 1u);
    EXPECT_EQ(ws("getsockopt", {s, kNsprotoIpx, 0x4001, count, optlen}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEnoprotoopt);
    // A null data pointer gets the same code as an unknown option here, not kWsaEfault.
    EXPECT_EQ(ws("getsockopt", {s, kNsprotoIpx, 0x4007, 0, optlen}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEnoprotoopt);

    // Setting accepts these two options and must refuse the neighbouring number 0x400A.
    EXPECT_EQ(ws("setsockopt", {s, kNsprotoIpx, 0x4000, word(1), 4}), 0u);
    EXPECT_EQ(ws("setsockopt", {s, kNsprotoIpx, 0x4009, word(1), 4}), 0u);
    EXPECT_EQ(ws("setsockopt", {s, kNsprotoIpx, 0x400A, word(1), 4}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEnoprotoopt);
}

// Winsock numbers its levels and options unlike the host; each one the game
// uses must reach the host option of the same meaning.
TEST_F(Wsock32, SocketOptionsAreTranslatedForTheHost) {
    // Two sockets are needed because TCP_NODELAY and LINGER are tried on a stream and the
    // broadcast and buffer options on a datagram socket.
    const u32 udp = ws("socket", {kAfInet, kSockDgram, 0});
    const u32 tcp = ws("socket", {kAfInet, kSockStream, 6});
    const struct {
        const char* what;
        u32 s;
        u32 level, name, value;
        int host_level, host_name;
    } cases[] = {
        {"SO_BROADCAST", udp, kSolSocket, 0x20, 1, SOL_SOCKET, SO_BROADCAST},
        {"SO_REUSEADDR", udp, kSolSocket, 0x04, 1, SOL_SOCKET, SO_REUSEADDR},
        {"SO_KEEPALIVE", tcp, kSolSocket, 0x08, 1, SOL_SOCKET, SO_KEEPALIVE},
        {"TCP_NODELAY", tcp, 6, 0x01, 1, IPPROTO_TCP, TCP_NODELAY},
        {"SO_RCVBUF", udp, kSolSocket, 0x1002, 32768, SOL_SOCKET, SO_RCVBUF},
        {"SO_SNDBUF", udp, kSolSocket, 0x1001, 32768, SOL_SOCKET, SO_SNDBUF},
    };
    const GuestAddress value = word();
    const GuestAddress optlen = word();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        int host = 0;
        socklen_t n = sizeof host;
        ASSERT_EQ(ws("setsockopt", {c.s, c.level, c.name, word(c.value), 4}), 0u);
        ASSERT_EQ(getsockopt(socket_descriptor(c.s), c.host_level, c.host_name, &host, &n), 0);
        // At least, not equal: Linux doubles a requested buffer size for its own bookkeeping, so
        // 32768 may read back as 65536. The on/off options read back as 1.
        EXPECT_GE(static_cast<u32>(host), c.value);
        ASSERT_EQ(ws("getsockopt", {c.s, c.level, c.name, value, optlen}), 0u);
        // The shim must pass on the host's present value, so a doubled buffer size reaches the
        // guest doubled.
        EXPECT_EQ(guest_read32(value), static_cast<u32>(host));
        EXPECT_EQ(guest_read32(optlen), 4u);
    }

    // LINGER is two u16 in Winsock, two ints on the host.
    EXPECT_EQ(ws("setsockopt", {tcp, kSolSocket, 0x80, word(0x00070001), 4}), 0u);
    linger l{};
    socklen_t n = sizeof l;
    ASSERT_EQ(getsockopt(socket_descriptor(tcp), SOL_SOCKET, SO_LINGER, &l, &n), 0);
    // In 0x00070001 the low half is the switch, 1, and the high half the time, 7 seconds. Passing
    // the word on as it is would not fit the host's two ints.
    EXPECT_EQ(l.l_onoff, 1);
    EXPECT_EQ(l.l_linger, 7);
    EXPECT_EQ(ws("getsockopt", {tcp, kSolSocket, 0x80, value, optlen}), 0u);
    EXPECT_EQ(guest_read32(value), 0x00070001u);

    // The answer must be in Winsock's numbers for the socket type, whichever socket is asked.
    EXPECT_EQ(ws("getsockopt", {udp, kSolSocket, 0x1008, value, optlen}), 0u);
    EXPECT_EQ(guest_read32(value), kSockDgram);
    EXPECT_EQ(ws("getsockopt", {tcp, kSolSocket, 0x1008, value, optlen}), 0u);
    EXPECT_EQ(guest_read32(value), kSockStream);
    // No error is pending on a socket that has done nothing yet, so the answer is 0.
    EXPECT_EQ(ws("getsockopt", {tcp, kSolSocket, 0x1007, value, optlen}), 0u);
    EXPECT_EQ(guest_read32(value), 0u);

    // Read-only on the host as on Winsock.
    EXPECT_EQ(ws("setsockopt", {udp, kSolSocket, 0x1008, word(1), 4}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEnoprotoopt);

    const struct {
        u32 level, name;
    } unknown[] = {
        {kSolSocket, 0x0001},  // SO_DEBUG
        {kSolSocket, 0x0010},  // SO_DONTROUTE
        {kSolSocket, 0x0100},  // SO_OOBINLINE
        {kSolSocket, 0x1005},  // SO_SNDTIMEO
        {0, 2},                // IPPROTO_IP, IP_MULTICAST_IF of Winsock 1.1
        {6, 2},
        {1, SO_BROADCAST},  // the host's own numbers mean nothing here
    };
    // Both directions must refuse each pair. Handed to the host untranslated, a number could hit
    // an option with another meaning; level 1, for one, is SOL_SOCKET on Linux.
    for (const auto& u : unknown) {
        SCOPED_TRACE(testing::Message() << u.level << "/" << u.name);
        EXPECT_EQ(ws("setsockopt", {udp, u.level, u.name, word(1), 4}), kSocketError);
        EXPECT_EQ(wsa_last_error(), kWsaEnoprotoopt);
        EXPECT_EQ(ws("getsockopt", {udp, u.level, u.name, value, optlen}), kSocketError);
        EXPECT_EQ(wsa_last_error(), kWsaEnoprotoopt);
    }
}

TEST_F(Wsock32, IoctlSetsBlockingModeAndRefusesOtherCommands) {
    const u32 s = udp_socket();
    const int fd = socket_descriptor(s);
    EXPECT_EQ(ws("ioctlsocket", {s, kFionbio, word(1)}), 0u);
    // Reads the flag from the host descriptor, because the answer 0 alone would not prove that the
    // mode changed.
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(ws("ioctlsocket", {s, kFionbio, word(0)}), 0u);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // Differs from kFionbio in the top bits only, so the whole command must be compared and not
    // just its low part.
    EXPECT_EQ(ws("ioctlsocket", {s, 0x4004667E, word(0)}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEinval);
    // A known command with a null argument is a fault, while the unknown command above is an
    // invalid argument.
    EXPECT_EQ(ws("ioctlsocket", {s, kFionread, 0}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEfault);
    const GuestAddress count = word();
    EXPECT_EQ(ws("ioctlsocket", {s, kFionread, count}), 0u);
    // An empty queue is a success with count 0, and that 0 must replace the fill.
    EXPECT_EQ(guest_read32(count), 0u);
}

TEST_F(Wsock32, TcpConnectSendAndReceive) {
    LineServer server;
    server.start();
    const u32 s = ws("socket", {kAfInet, kSockStream, 6});
    ASSERT_EQ(ws("connect", {s, sockaddr_in_at(kLoopback, server.port), 16}), 0u);

    const GuestAddress name = alloc_guest_buffer(16);
    const GuestAddress namelen = word(16);
    ASSERT_EQ(ws("getsockname", {s, name, namelen}), 0u);
    EXPECT_EQ(guest_read16(name), kAfInet);
    EXPECT_EQ(ntohl(guest_read32(name + 4)), kLoopback);
    // The socket was never bound, so a nonzero port shows that the host assigned one during
    // connect.
    EXPECT_NE(guest_read16(name + 2), 0);

    EXPECT_EQ(ws("send", {s, put_guest_string("hello tcp\n"), 10, 0}), 10u);
    const GuestAddress buf = alloc_guest_buffer(64);
    std::string got;
    // The reply may arrive late or in pieces, so the pieces are joined until all 10 bytes are
    // there. recv answers at once even on this blocking socket, which makes kWsaEwouldblock the
    // one error expected.
    for (int i = 0; i < 5000 && got.size() < 10; ++i) {
        const u32 n = ws("recv", {s, buf, 64, 0});
        if (n == kSocketError) {
            EXPECT_EQ(wsa_last_error(), kWsaEwouldblock);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else {
            got += bytes_at(buf, n);
            // 0 means that the server has closed, so no more will come and further tries would be
            // wasted.
            if (n == 0) break;
        }
    }
    EXPECT_EQ(got, "HELLO TCP\n");
    EXPECT_EQ(ws("closesocket", {s}), 0u);
}

TEST_F(Wsock32, ConnectFailuresCarryWinsockCodes) {
    // A bound port that nobody listens on refuses at once.
    const int idle = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(bind(idle, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ASSERT_EQ(getsockname(idle, reinterpret_cast<sockaddr*>(&a), &n), 0);
    const GuestAddress refused = sockaddr_in_at(kLoopback, ntohs(a.sin_port));

    const u32 s = ws("socket", {kAfInet, kSockStream, 6});
    EXPECT_EQ(ws("connect", {s, refused, 16}), kSocketError);
    EXPECT_EQ(wsa_last_error(), 10054);
    // The address pointer is checked as well: null gives a fault, not the refusal seen before.
    EXPECT_EQ(ws("connect", {s, 0, 16}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEfault);

    // A non-blocking connect reports its failure through SO_ERROR.
    const u32 t = ws("socket", {kAfInet, kSockStream, 6});
    ASSERT_EQ(ws("ioctlsocket", {t, kFionbio, word(1)}), 0u);
    // A refusal over loopback may be known at once or only later, and both are valid. The branches
    // below check the same code, 10054, by the two ways it can reach the guest.
    const u32 r = ws("connect", {t, refused, 16});
    ASSERT_EQ(r, kSocketError);
    if (wsa_last_error() == kWsaEinprogress) {
        pollfd p{socket_descriptor(t), POLLOUT, 0};
        // A failed connect also wakes the poll, so the result is final before the pending error is
        // read.
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        const GuestAddress value = word();
        EXPECT_EQ(ws("getsockopt", {t, kSolSocket, 0x1007, value, word()}), 0u);
        // The value itself must be translated too; the guest would not understand the host's own
        // errno here.
        EXPECT_EQ(guest_read32(value), 10054u);
    } else {
        EXPECT_EQ(wsa_last_error(), 10054);
    }
    // Held open until now so that nobody else could take the port and start listening on it, which
    // would make the connects succeed.
    close(idle);
}

TEST_F(Wsock32, NonBlockingConnectCompletesLater) {
    LineServer server;
    server.start();
    const u32 s = ws("socket", {kAfInet, kSockStream, 6});
    ASSERT_EQ(ws("ioctlsocket", {s, kFionbio, word(1)}), 0u);
    const u32 r = ws("connect", {s, sockaddr_in_at(kLoopback, server.port), 16});
    // The connect may also finish at once, so an answer of 0 is accepted, and an error must be "in
    // progress".
    if (r == kSocketError) {
        EXPECT_EQ(wsa_last_error(), kWsaEinprogress);
    }
    // Writable means the connection is complete; a send before that could fail.
    pollfd p{socket_descriptor(s), POLLOUT, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    // The newline ends the server's read, so its destructor need not sit out the 5 s limit.
    EXPECT_EQ(ws("send", {s, put_guest_string("x\n"), 2, 0}), 2u);
}

// Short, null and out-of-space buffers get WSAEFAULT and nothing written.
TEST_F(Wsock32, ShortOrNullBuffersAnswerFault) {
    const u32 udp = udp_socket();
    const u32 ipx = ws("socket", {kAfIpx, kSockDgram, kNsprotoIpx});
    const GuestAddress name = alloc_guest_buffer(16);
    std::memset(guest_ptr(name), 0xCC, 16);
    // 15 and 13 are each one byte short, for 16 bytes of IPv4 and 14 of IPX. 0xFFFFFFF0 is huge
    // unsigned but -16 as a signed int, and must be refused as well.
    const struct {
        u32 s;
        GuestAddress name;
        GuestAddress namelen;
    } faults[] = {
        {udp, name, word(15)}, {udp, name, word(0)}, {udp, name, word(0xFFFFFFF0)},
        {udp, name, 0},        {udp, 0, word(16)},   {ipx, name, word(13)},
    };
    for (const auto& f : faults) {
        EXPECT_EQ(ws("getsockname", {f.s, f.name, f.namelen}), kSocketError);
        EXPECT_EQ(wsa_last_error(), kWsaEfault);
        // The first byte still holds the fill, so the failing call did not write a partial name.
        EXPECT_EQ(guest_read8(name), 0xCC);
    }
    // Exactly 14 bytes are enough for IPX, and the name is available even before the socket is
    // bound.
    const GuestAddress ipx_len = word(14);
    EXPECT_EQ(ws("getsockname", {ipx, name, ipx_len}), 0u);
    EXPECT_EQ(guest_read16(name), kAfIpx);

    // A receive buffer that runs past the top of the guest space.
    EXPECT_EQ(ws("recv", {udp, 0xFFFFFF00, 0x1000, 0}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEfault);
    EXPECT_EQ(ws("send", {udp, 0, 8, 0}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEfault);

    // recvfrom checks the room for the source before it takes the datagram.
    const u32 b = udp_socket();
    EXPECT_EQ(ws("sendto",
                 {udp, put_guest_string("kept"), 4, 0, sockaddr_in_at(kLoopback, port_of(b)), 16}),
              4u);
    const GuestAddress buf = alloc_guest_buffer(16);
    EXPECT_EQ(ws("recvfrom", {b, buf, 16, 0, name, word(15)}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEfault);
    EXPECT_EQ(ws("recvfrom", {b, buf, 16, 0, name, 0}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEfault);
    // The datagram sent before the two failing calls can still be received, so neither of them
    // took it from the queue.
    EXPECT_EQ(recvfrom_waiting(b, buf, 16, name, word(16)), 4u);
}

TEST_F(Wsock32, HostNameFitsOrFaultsAndIsAlwaysTerminated) {
    // One byte less than the array is offered, and the array starts zeroed, so the name is
    // terminated even if the host cuts it.
    char own[256] = {};
    ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
    const u32 length = static_cast<u32>(std::strlen(own));
    const GuestAddress name = alloc_guest_buffer(length + 8);
    std::memset(guest_ptr(name), 'x', length + 8);
    // Room for the letters but not for the terminator: with a name of 3 letters, size 3 fails and
    // size 4 fits. The failing call still leaves an empty string, not a cut name.
    EXPECT_EQ(ws("gethostname", {name, length}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEfault);
    EXPECT_EQ(guest_read8(name), 0);
    EXPECT_EQ(ws("gethostname", {name, length + 1}), 0u);
    EXPECT_EQ(read_guest_string(name), own);
    // With size 0 there is no room even for a terminator, so the call must fail without writing.
    EXPECT_EQ(ws("gethostname", {name, 0}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEfault);
    EXPECT_EQ(ws("gethostname", {0, 64}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEfault);
}

TEST_F(Wsock32, EnumProtocolsOffersIpx) {
    const GuestAddress info = alloc_guest_buffer(32);
    // 16 is less than the 32 bytes one record needs. The call fails but writes the needed size
    // back, so the guest can ask again with a larger buffer.
    const GuestAddress small = word(16);
    EXPECT_EQ(ws("EnumProtocolsA", {0, info, small}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEnobufs);
    EXPECT_EQ(guest_read32(small), 32u);

    // A list of wanted protocols ends with 0; the null list used above asks for all of them.
    const u32 ipx_list[] = {1000, 0};
    const GuestAddress length = word(32);
    EXPECT_EQ(ws("EnumProtocolsA", {put_guest_bytes(ipx_list, 8), info, length}), 1u);
    EXPECT_EQ(guest_read32(info + 0), 0x609u);
    EXPECT_EQ(guest_read32(info + 4), kAfIpx);
    EXPECT_EQ(guest_read32(info + 8), 16u);
    EXPECT_EQ(guest_read32(info + 12), 14u);
    EXPECT_EQ(guest_read32(info + 16), kSockDgram);
    EXPECT_EQ(guest_read32(info + 20), 1000u);
    EXPECT_EQ(guest_read32(info + 24), 576u);
    // The name is reached through a guest pointer in the last four bytes of the 32-byte record.
    EXPECT_EQ(read_guest_string(guest_read32(info + 28)), "IPX");

    const u32 other_list[] = {6, 17, 0};
    // A list without IPX is not an error; the answer is simply that no protocols were found.
    EXPECT_EQ(ws("EnumProtocolsA", {put_guest_bytes(other_list, 12), info, length}), 0u);
    EXPECT_EQ(ws("EnumProtocolsA", {0, 0, word(32)}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEfault);
    EXPECT_EQ(ws("EnumProtocolsA", {0, info, 0}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEfault);
}

TEST_F(Wsock32, DottedAddresses) {
    // The result is in network order, so the bytes 7F 00 00 01 read as a little-endian word give
    // 0x0100007F.
    EXPECT_EQ(ws("inet_addr", {put_guest_string("127.0.0.1")}), 0x0100007Fu);
    EXPECT_EQ(ws("inet_addr", {put_guest_string("10.1.2.3")}), 0x0302010Au);
    // Text that is no address gives all bits set, and so does a null pointer.
    EXPECT_EQ(ws("inet_addr", {put_guest_string("not an address")}), 0xFFFFFFFFu);
    EXPECT_EQ(ws("inet_addr", {0}), 0xFFFFFFFFu);

    const u32 first = ws("inet_ntoa", {0x0100007F});
    EXPECT_EQ(read_guest_string(first), "127.0.0.1");
    // This gives the longest text possible, 15 characters. It overwrites the first result, so a
    // guest must copy the text before the next call.
    const u32 second = ws("inet_ntoa", {0xFFFFFFFF});
    EXPECT_EQ(second, first) << "the thread's one buffer";
    EXPECT_EQ(read_guest_string(second), "255.255.255.255");
}

// Compares each word of the hosts file with the name, ignoring case. If the file cannot be opened
// the answer is false, and the caller then skips its lookup.
bool hosts_file_lists(const std::string& name) {
    std::ifstream hosts("/etc/hosts");
    for (std::string word; hosts >> word;)
        if (strcasecmp(word.c_str(), name.c_str()) == 0) return true;
    return false;
}

TEST_F(Wsock32, HostLookUpFillsTheHostEntry) {
    // The answer is one block whose pointers lead to places inside it: the entry at 0, the address
    // list at 16, the addresses from 52, the alias list at 84 and the name at 88. From 16 to 52
    // there is room for nine pointers, from 52 to 84 for eight addresses.
    const GuestAddress h = ws("gethostbyname", {put_guest_string("localhost")});
    ASSERT_NE(h, 0u);
    EXPECT_EQ(guest_read32(h), h + 88);
    EXPECT_FALSE(read_guest_string(guest_read32(h)).empty());
    EXPECT_EQ(guest_read32(h + 4), h + 84);
    // The alias list is present but empty: its first pointer is the null that ends it.
    EXPECT_EQ(guest_read32(h + 84), 0u);
    EXPECT_EQ(guest_read16(h + 8), kAfInet);
    EXPECT_EQ(guest_read16(h + 10), 4);
    EXPECT_EQ(guest_read32(h + 12), h + 16);
    EXPECT_EQ(guest_read32(h + 16), h + 52);
    EXPECT_EQ(ntohl(guest_read32(h + 52)), kLoopback);

    // The own name, only where the hosts file answers it: a test must not
    // ask a name server.
    char own[256] = {};
    ASSERT_EQ(gethostname(own, sizeof own - 1), 0);
    if (hosts_file_lists(own)) {
        const GuestAddress mine = ws("gethostbyname", {put_guest_string(own)});
        // The second lookup overwrites the first result, so h now describes the own name.
        ASSERT_EQ(mine, h) << "the thread's one block";
        EXPECT_NE(guest_read32(h + 16), 0u);
    }

    // A null name is answered with 0 and "host not found", not with a fault.
    EXPECT_EQ(ws("gethostbyname", {0}), 0u);
    EXPECT_EQ(wsa_last_error(), kWsaHostNotFound);
}

// "localhost" and the names below it are answered without the resolver,
// which on a bare system knows none of them.
TEST(Wsock32Names, LoopbackNames) {
    // Case does not matter and one final dot is allowed, but not two. "localhost" must be the
    // whole name or follow a dot, so "game.localhost" counts and "notlocalhost" does not.
    const struct {
        const char* name;
        bool loopback;
    } cases[] = {
        {"localhost", true},      {"LocalHost", true},          {"localhost.", true},
        {"game.localhost", true}, {"a.b.LOCALHOST.", true},     {"", false},
        {"notlocalhost", false},  {"localhost.example", false}, {".", false},
        {"localhost..", false},   {"ocalhost", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_loopback_name(c.name), c.loopback) << c.name;
}

struct Posted {
    u32 window, message, wparam, lparam;
};
// Shared by the cases that install record_post, so each of them clears it before use.
std::vector<Posted> posted;
// Takes the place of the message queue and keeps each message in the order it was posted.
void record_post(u32 window, u32 message, u32 wparam, u32 lparam) {
    posted.push_back({window, message, wparam, lparam});
}

TEST_F(Wsock32, AsyncSelectPostsReadOnceUntilTheNextReceive) {
    async_select_post = record_post;
    posted.clear();
    const u32 a = udp_socket();
    const u32 b = udp_socket();
    ASSERT_EQ(ws("WSAAsyncSelect", {b, 0x10020, 0x8001, kFdRead}), 0u);
    // Asking for notifications also switches the socket to non-blocking on the host.
    EXPECT_NE(fcntl(socket_descriptor(b), F_GETFL) & O_NONBLOCK, 0);
    poll_async_select();
    EXPECT_TRUE(posted.empty());

    const GuestAddress to = sockaddr_in_at(kLoopback, port_of(b));
    // Two datagrams are sent so that one is still waiting after the first recv, which is needed to
    // see a second message.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(ws("sendto", {a, put_guest_string("x"), 1, 0, to, 16}), 1u);
    pollfd p{socket_descriptor(b), POLLIN, 0};
    // Waits on the host until data is there, so the count checked next does not depend on how fast
    // loopback delivers.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    // The first round posts and the other four stay silent: the event is not posted again until
    // the guest receives, although the data is still there.
    for (int i = 0; i < 5; ++i) poll_async_select();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].window, 0x10020u);
    EXPECT_EQ(posted[0].message, 0x8001u);
    EXPECT_EQ(posted[0].wparam, b);
    // The low half is the event, 1 for reading, and the high half the error, 0.
    EXPECT_EQ(posted[0].lparam, 1u);

    const GuestAddress buf = alloc_guest_buffer(8);
    EXPECT_EQ(ws("recv", {b, buf, 8, 0}), 1u);
    // The recv has armed the event again, and the second datagram makes it post.
    for (int i = 0; i < 5000 && posted.size() < 2; ++i) poll_async_select();
    EXPECT_EQ(posted.size(), 2u) << "the second datagram still waits";
    EXPECT_EQ(recvfrom_waiting(b, buf, 8, 0, 0), 1u);
    // This receive armed the event as well, but the queue is now empty, so the count stays at 2.
    for (int i = 0; i < 5; ++i) poll_async_select();
    EXPECT_EQ(posted.size(), 2u);

    // lEvent 0 frees the entry.
    ASSERT_EQ(ws("WSAAsyncSelect", {b, 0x10020, 0x8001, 0}), 0u);
    EXPECT_EQ(ws("sendto", {a, put_guest_string("x"), 1, 0, to, 16}), 1u);
    // Makes sure that the datagram has arrived, so the silence that follows comes from the removed
    // entry and not from missing data.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    poll_async_select();
    EXPECT_EQ(posted.size(), 2u);
}

TEST_F(Wsock32, ClosingASocketEndsItsNotifications) {
    async_select_post = record_post;
    posted.clear();
    const u32 a = udp_socket();
    const u32 b = udp_socket();
    ASSERT_EQ(ws("WSAAsyncSelect", {b, 0x10020, 0x8001, kFdRead}), 0u);
    ASSERT_EQ(ws("closesocket", {b}), 0u);
    // The descriptor comes back for the next socket, and a host file would
    // always poll readable.
    const u32 c = udp_socket();
    // The host hands out the lowest free descriptor, so the new socket gets the old value. That is
    // the condition this case needs: a leftover entry for b would now match c.
    EXPECT_EQ(c, b);
    EXPECT_EQ(
        ws("sendto", {a, put_guest_string("x"), 1, 0, sockaddr_in_at(kLoopback, port_of(c)), 16}),
        1u);
    pollfd p{socket_descriptor(c), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    // c has data waiting but never asked for notifications, so a message here could only come from
    // the entry of the closed socket.
    poll_async_select();
    EXPECT_TRUE(posted.empty());
}

TEST_F(Wsock32, AsyncSelectWithoutAMessageQueueOnlyRecords) {
    async_select_post = nullptr;
    posted.clear();
    const u32 a = udp_socket();
    const u32 b = udp_socket();
    ASSERT_EQ(ws("WSAAsyncSelect", {b, 0x10020, 0x8001, kFdRead}), 0u);
    EXPECT_EQ(
        ws("sendto", {a, put_guest_string("x"), 1, 0, sockaddr_in_at(kLoopback, port_of(b)), 16}),
        1u);
    pollfd p{socket_descriptor(b), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    // Without a hook the event must not be used up, or the later poll would have nothing left to
    // post.
    poll_async_select();
    EXPECT_TRUE(posted.empty());
    // The recorded entry posts once the queue is there.
    async_select_post = record_post;
    poll_async_select();
    EXPECT_EQ(posted.size(), 1u);
}

TEST_F(Wsock32, AsyncSelectTableHoldsThirtyTwoSockets) {
    std::vector<u32> sockets;
    // Fills every entry of the table; the sockets stay open, so none of the entries is freed on
    // the way.
    for (u32 i = 0; i < kAsyncSelectEntries; ++i) {
        sockets.push_back(ws("socket", {kAfInet, kSockDgram, 0}));
        ASSERT_EQ(ws("WSAAsyncSelect", {sockets.back(), 0x10020, 0x8001, kFdRead}), 0u);
    }
    // A socket's own entry is changed in place.
    EXPECT_EQ(ws("WSAAsyncSelect", {sockets[3], 0x10030, 0x8002, kFdRead}), 0u);
    const u32 extra = ws("socket", {kAfInet, kSockDgram, 0});
    // The table is full, so a new socket is refused, whereas sockets[3] above could still change
    // the entry it already had.
    EXPECT_EQ(ws("WSAAsyncSelect", {extra, 0x10020, 0x8001, kFdRead}), kSocketError);
    EXPECT_EQ(wsa_last_error(), kWsaEinval);
    // Closing a socket frees its entry, and the same request that failed before now succeeds.
    ASSERT_EQ(ws("closesocket", {sockets[0]}), 0u);
    EXPECT_EQ(ws("WSAAsyncSelect", {extra, 0x10020, 0x8001, kFdRead}), 0u);
}

// A blocking send that waits for the peer lets other guest threads run.
TEST_F(Wsock32, BlockingSendReleasesTheBigLock) {
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(kLoopback);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t n = sizeof a;
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &n), 0);
    ASSERT_EQ(listen(listener, 1), 0);

    const u32 s = ws("socket", {kAfInet, kSockStream, 6});
    // With buffers this small at both ends, the 8 MiB below cannot all be stored on the way, so
    // the send has to wait for the peer to read.
    const int small = 65536;
    ASSERT_EQ(setsockopt(socket_descriptor(s), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    ASSERT_EQ(ws("connect", {s, sockaddr_in_at(kLoopback, ntohs(a.sin_port)), 16}), 0u);
    // The host completes the connect from the listen backlog, so accepting afterwards in the same
    // thread does not deadlock.
    const int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    ASSERT_EQ(setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);

    constexpr u32 kTotal = 8 << 20;
    const GuestAddress big = alloc_guest_buffer(kTotal);
    std::atomic<bool> sending{false};
    std::atomic<bool> entered_while_sending{false};
    std::atomic<bool> done{false};
    std::thread other([&] {
        while (!sending.load()) std::this_thread::yield();
        // The test's main thread already holds the lock when sending turns true, so this waits
        // until the send releases it or the test leaves it.
        mach_enter();
        // Read while holding the lock, so true means that the lock was obtained before the send
        // had returned.
        entered_while_sending = sending.load();
        mach_leave();
    });
    // The peer drains only once the other thread had its turn (or after 10 s,
    // so a send that keeps the lock fails the test instead of hanging it).
    std::thread drain([&] {
        for (int i = 0; i < 10000 && !entered_while_sending.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<char> sink(65536);
        u64 total = 0;
        pollfd p{peer, POLLIN, 0};
        // Ends after all bytes, at a closed connection or after 10 s of silence, so the join below
        // cannot wait for ever.
        while (total < kTotal && poll(&p, 1, 10000) > 0) {
            const ssize_t r = read(peer, sink.data(), sink.size());
            if (r <= 0) break;
            total += static_cast<u64>(r);
        }
        done = true;
    });
    // Taken before sending is set. The other order would let the second thread enter before the
    // send had begun and pass the test without proving anything.
    mach_enter();
    sending = true;
    const u32 sent = ws("send", {s, big, kTotal, 0});
    // Cleared before the lock is given up, so a thread that gets in only after the send reads
    // false.
    sending = false;
    mach_leave();
    other.join();
    drain.join();
    // Releasing the lock must not cut the send short: a blocking send answers the full 8388608
    // bytes.
    EXPECT_EQ(sent, kTotal);
    EXPECT_TRUE(entered_while_sending.load());
    close(peer);
    close(listener);
}

}  // namespace
