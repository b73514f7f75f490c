/*
 * Carries the guest's Winsock calls onto Linux sockets. A shim reads its arguments with shim_arg,
 * checks guest pointers, translates numbers and address layouts between Winsock and Linux, and
 * hands shim_return the result and its argument count. A failed call leaves its code in the
 * calling thread's last error. IPX datagram sockets are host UDP sockets underneath, and with the
 * tunnel on their traffic goes through the tunnel instead; bind, reads, addressed sends and name
 * queries call setup_tunnel before asking tunnel_on. socket_table, indexed by host descriptor, is
 * shared by the shims, socket_send and poll_async_select, which posts the read notices
 * WSAAsyncSelect asked for.
 */
#include "runtime/wsock32.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/boot_tables.h"
#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/ipv4_names.h"
#include "runtime/ipx_tunnel.h"
#include "runtime/log.h"
#include "runtime/mach.h"
#include "runtime/shim.h"

// While this is null, poll_async_select returns at once and leaves the entries armed, so notices
// are held back rather than lost until a callback is set.
AsyncSelectPost async_select_post = nullptr;

namespace {

// Guest-side numbers, compared with what the guest passes in. The IPX family and protocol are
// never handed to the host, which gets an AF_INET datagram socket in their place.
constexpr u32 kAfInet = 2;
constexpr u32 kAfIpx = 6;
constexpr u32 kSockDgram = 2;
constexpr u32 kNsprotoIpx = 1000;

// Winsock's numbers for levels and options. They must go through kOptionMap before a host call,
// since Linux would read the same number as another option or none.
constexpr u32 kSolSocket = 0xFFFF;
constexpr u32 kIpprotoTcp = 6;
constexpr u32 kSoReuseaddr = 0x0004;
constexpr u32 kSoKeepalive = 0x0008;
constexpr u32 kSoBroadcast = 0x0020;
constexpr u32 kSoLinger = 0x0080;
constexpr u32 kSoSndbuf = 0x1001;
constexpr u32 kSoRcvbuf = 0x1002;
constexpr u32 kSoError = 0x1007;
constexpr u32 kSoType = 0x1008;
constexpr u32 kTcpNodelay = 0x0001;
// setsockopt accepts this whole range, both ends included, without doing anything. The last
// constant, 0x400D, lies outside the range and is only answered by getsockopt.
constexpr u32 kIpxFirstOption = 0x4000;
constexpr u32 kIpxLastOption = 0x4009;
constexpr u32 kIpxAddress = 0x4007;
constexpr u32 kIpxMaxAdapterNum = 0x400D;

// The guest's command codes. The host call uses the system's own FIONREAD, and FIONBIO becomes an
// fcntl, so neither value reaches the kernel.
constexpr u32 kFionread = 0x4004667F;
constexpr u32 kFionbio = 0x8004667E;

constexpr u32 kSockaddrInSize = 16;
constexpr u32 kSockaddrIpxSize = 14;
constexpr u32 kIpxAddressDataSize = 24;
constexpr u32 kWsaDataSize = 400;
constexpr u32 kProtocolInfoSize = 32;
constexpr u32 kProtocolListMax = 256;
constexpr u32 kInetNtoaSize = 16;
constexpr u32 kHostEntSize = 344;
constexpr u32 kHostAddressesMax = 8;
constexpr u32 kHostNameMax = 255;
constexpr u32 kHostTextMax = 1024;
constexpr u32 kDottedTextMax = 64;
// Larger than any datagram, so a chunk never splits one.
constexpr u32 kSendChunk = 0x10000;

// Answered when the host did create a socket but its descriptor does not fit socket_table.
constexpr i32 kWsaEmfile = 10024;

// The guest's sockets, by host descriptor.
struct GuestSocket {
    // socket_descriptor refuses a handle whose record has this clear, so a closed handle fails
    // even though its number is in range.
    u8 open;  // made by socket() and not yet closed
    u8 ipx;   // an IPX datagram socket
    // Mirrors O_NONBLOCK on the descriptor and is changed by set_nonblocking only. connect and the
    // sends read it to decide whether they may wait with the big lock released.
    u8 nonblocking;
    u16 ipx_socket_number;  // network order; given to bind while the tunnel is on
};
// A guest handle is kSocketHandleBase plus the index here, so the record needs no search. The
// kernel reuses descriptors, so a record has to be reset on both close and creation.
GuestSocket socket_table[kSocketDescriptors];

struct AsyncSelectEntry {
    u32 socket;  // 0: free
    u32 window;
    u32 message;
    u32 events;
    u32 armed;  // FD_READ may be posted; cleared when posted, set by recv
};
// Holds at most one entry per socket, found by a linear search on the handle. When it is full,
// WSAAsyncSelect fails with kWsaEinval.
AsyncSelectEntry async_select_table[kAsyncSelectEntries];
// The IPX sockets made and not yet closed: with the last one closed, what
// the tunnel holds for the game's reads is gone, as a closed socket's is.
u32 ipx_sockets_open = 0;

// The unread state lets the environment be looked up on first use and not again.
enum : int { kTraceUnread = 0, kTraceOff = 1, kTraceOn = 2 };
// Relaxed order is enough: threads that race on the first read compute the same answer from the
// environment, and no other data depends on it.
std::atomic<int> trace_switch{kTraceUnread};

// How a translated option's value is carried.
enum class OptionForm { kInt, kLinger, kError };

// One row turns a guest (level, name) pair into the host pair, with the form telling getsockopt
// and setsockopt how to convert the value.
struct OptionMap {
    u32 level;
    u32 name;
    int host_level;
    int host_name;
    OptionForm form;
};

// The Winsock levels and options the game uses; Linux numbers them all
// differently (its SOL_SOCKET is 1).
const OptionMap kOptionMap[] = {
    {kSolSocket, kSoBroadcast, SOL_SOCKET, SO_BROADCAST, OptionForm::kInt},
    {kSolSocket, kSoReuseaddr, SOL_SOCKET, SO_REUSEADDR, OptionForm::kInt},
    {kSolSocket, kSoRcvbuf, SOL_SOCKET, SO_RCVBUF, OptionForm::kInt},
    {kSolSocket, kSoSndbuf, SOL_SOCKET, SO_SNDBUF, OptionForm::kInt},
    {kSolSocket, kSoKeepalive, SOL_SOCKET, SO_KEEPALIVE, OptionForm::kInt},
    {kSolSocket, kSoLinger, SOL_SOCKET, SO_LINGER, OptionForm::kLinger},
    {kSolSocket, kSoError, SOL_SOCKET, SO_ERROR, OptionForm::kError},
    {kSolSocket, kSoType, SOL_SOCKET, SO_TYPE, OptionForm::kInt},
    {kIpprotoTcp, kTcpNodelay, IPPROTO_TCP, TCP_NODELAY, OptionForm::kInt},
};

// Both level and name must match, because option numbers repeat across levels. The result points
// into the constant table; null means the option is not carried, and the callers answer
// kWsaEnoprotoopt.
const OptionMap* find_option(u32 level, u32 name) {
    for (const OptionMap& o : kOptionMap)
        if (o.level == level && o.name == name) return &o;
    return nullptr;
}

// Host error names and their BSD numbers, which Winsock codes are built on.
struct BsdNumber {
    // The host number comes from the system's headers and the BSD number is fixed. EAGAIN, for
    // example, is 11 on common Linux targets and 35 here, which gives Winsock's 10035.
    int host;
    i32 bsd;
};
// clang-format off
const BsdNumber kBsdNumbers[] = {
    {EPERM, 1},         {ENOENT, 2},           {ESRCH, 3},
    {EINTR, 4},         {EIO, 5},              {ENXIO, 6},
    {E2BIG, 7},         {ENOEXEC, 8},          {EBADF, 9},
    {ECHILD, 10},       {EDEADLK, 11},         {ENOMEM, 12},
    {EACCES, 13},       {EFAULT, 14},          {ENOTBLK, 15},
    {EBUSY, 16},        {EEXIST, 17},          {EXDEV, 18},
    {ENODEV, 19},       {ENOTDIR, 20},         {EISDIR, 21},
    {EINVAL, 22},       {ENFILE, 23},          {EMFILE, 24},
    {ENOTTY, 25},       {ETXTBSY, 26},         {EFBIG, 27},
    {ENOSPC, 28},       {ESPIPE, 29},          {EROFS, 30},
    {EMLINK, 31},       {EPIPE, 32},           {EDOM, 33},
    {ERANGE, 34},       {EAGAIN, 35},          {EINPROGRESS, 36},
    {EALREADY, 37},     {ENOTSOCK, 38},        {EDESTADDRREQ, 39},
    {EMSGSIZE, 40},     {EPROTOTYPE, 41},      {ENOPROTOOPT, 42},
    {EPROTONOSUPPORT, 43}, {ESOCKTNOSUPPORT, 44}, {EOPNOTSUPP, 45},
    {EPFNOSUPPORT, 46}, {EAFNOSUPPORT, 47},    {EADDRINUSE, 48},
    {EADDRNOTAVAIL, 49}, {ENETDOWN, 50},       {ENETUNREACH, 51},
    {ENETRESET, 52},    {ECONNABORTED, 53},    {ECONNRESET, 54},
    {ENOBUFS, 55},      {EISCONN, 56},         {ENOTCONN, 57},
    {ESHUTDOWN, 58},    {ETOOMANYREFS, 59},    {ETIMEDOUT, 60},
    {ECONNREFUSED, 61}, {ELOOP, 62},           {ENAMETOOLONG, 63},
    {EHOSTDOWN, 64},    {EHOSTUNREACH, 65},    {ENOTEMPTY, 66},
    {EUSERS, 68},       {EDQUOT, 69},          {ESTALE, 70},
    {EREMOTE, 71},      {ENOLCK, 77},          {ENOSYS, 78},
};
// clang-format on

u32 fail(i32 code) {
    // Returning kSocketError lets a shim set the error and leave in one expression. Functions that
    // answer a null pointer or their own code on failure call wsa_set_error themselves or skip it.
    wsa_set_error(code);
    return kSocketError;
}

// Reads errno at the moment of the call, so nothing that may change errno can come between the
// failed host call and this. Where something does, the caller saves errno first and uses
// fail(errno_to_wsa(error)).
u32 fail_errno() { return fail(errno_to_wsa(errno)); }

// A guest buffer of length bytes: present when it has any length, and in
// committed guest memory, so a host call never touches memory that is not
// there; out_ok for the buffers a host call writes.
bool span_ok(GuestAddress address, u32 length) {
    // An empty buffer passes even with a null or bad address, so a zero-length send or receive is
    // not refused for its pointer.
    if (length == 0) return true;
    return address != 0 && guest_range_ok(address, length);
}

bool out_ok(GuestAddress address, u32 length) {
    if (length == 0) return true;
    return address != 0 && guest_range_writable(address, length);
}

// The host descriptor and record of a handle, or null with 10038.
GuestSocket* lookup(u32 handle, int* fd) {
    // Range and open checks both happen in socket_descriptor. *fd is written on success only, so
    // callers must test the returned record before using it.
    const int d = socket_descriptor(handle);
    if (d < 0) {
        wsa_set_error(kWsaEnotsock);
        return nullptr;
    }
    *fd = d;
    return &socket_table[d];
}

// At most max characters of the text at address; false when no end was met.
bool read_text(GuestAddress address, u32 max, std::string* out) {
    out->clear();
    return guest_string(address, out, max + 1);
}

// The callers have checked the whole address with span_ok or out_ok.
sockaddr_in read_sockaddr_in(GuestAddress name) {
    // Only the first 8 of the 16 bytes matter: family, port and address. The guest's family is
    // ignored and AF_INET is set, and port and address are copied unswapped because both sides
    // keep them in network order.
    u8 bytes[8] = {};
    guest_copy_in(bytes, name, sizeof bytes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    std::memcpy(&a.sin_port, bytes + 2, 2);
    std::memcpy(&a.sin_addr.s_addr, bytes + 4, 4);
    return a;
}

void write_sockaddr_in(GuestAddress name, const sockaddr_in& a) {
    // Zeroed first so that the 8 padding bytes after the address reach the guest as zeros and not
    // as stack contents.
    u8 bytes[kSockaddrInSize] = {};
    const u16 family = kAfInet;
    std::memcpy(bytes, &family, 2);
    std::memcpy(bytes + 2, &a.sin_port, 2);
    std::memcpy(bytes + 4, &a.sin_addr.s_addr, 4);
    guest_copy_out(name, bytes, sizeof bytes);
}

// The 14 bytes are family at 0, a 4-byte network number at 2 that stays zero, the node at 6 and
// the socket number at 12. The socket number is already in network order and is not swapped.
void write_sockaddr_ipx(GuestAddress name, const u8* node, u16 socket_number) {
    u8 bytes[kSockaddrIpxSize] = {};
    const u16 family = kAfIpx;
    std::memcpy(bytes, &family, 2);
    std::memcpy(bytes + 6, node, kIpxNodeSize);
    std::memcpy(bytes + 12, &socket_number, 2);
    guest_copy_out(name, bytes, sizeof bytes);
}

// Gives this machine's node number: derived from the tunnel's own id when the tunnel is on,
// otherwise the fixed 00 00 00 00 00 01. Callers run setup_tunnel first, or the wrong branch could
// be taken.
void own_node(u8* node) {
    if (tunnel_on()) {
        tunnel_node(ipx_tunnel().own_id, node);
        return;
    }
    static const u8 kOwnNode[kIpxNodeSize] = {0, 0, 0, 0, 0, 1};
    std::memcpy(node, kOwnNode, kIpxNodeSize);
}

void dotted(u32 address, char* text, size_t size) {
    const u8* b = reinterpret_cast<const u8*>(&address);
    std::snprintf(text, size, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
}

// The record is updated only after the host flag is known to be right, so the two cannot disagree
// after a failed fcntl.
bool set_nonblocking(int fd, bool on) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    const int wanted = on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK;
    // The second fcntl is skipped when the flag already has the wanted value; the other flags are
    // kept as they were read.
    if (wanted != flags && fcntl(fd, F_SETFL, wanted) != 0) return false;
    socket_table[fd].nonblocking = on ? 1 : 0;
    return true;
}

// Needed on close and again on creation: handles are reused, and a leftover entry would send a new
// socket's notices to the old socket's window.
void clear_async_select(u32 handle) {
    for (AsyncSelectEntry& e : async_select_table)
        if (e.socket == handle) e = AsyncSelectEntry{};
}

// recv and recvfrom re-enable FD_READ, as Winsock does.
void rearm_async_select(u32 handle) {
    for (AsyncSelectEntry& e : async_select_table)
        if (e.socket == handle) e.armed = 1;
}

// The inverse of socket_descriptor: descriptor 5 becomes kSocketHandleBase + 5.
u32 handle_of(int fd) { return kSocketHandleBase + static_cast<u32>(fd); }

// The per-thread guest block of size bytes, made on first use.
GuestAddress thread_block(void** slot, u32 size) {
    // The block is kept in the slot and handed out again, so each call overwrites what the
    // previous one on this thread returned. The size counts only on first use, so a slot must
    // always be asked for with the same size. A failed allocation gives 0 and is tried again next
    // time.
    if (!*slot) *slot = guest_calloc(size);
    return *slot ? to_guest(*slot) : 0;
}

// What gethostbyname answers, found with the big guest lock released.
struct HostAnswer {
    // Plain host memory, because resolve_host fills it while other guest threads may be running.
    std::string name;
    u32 addresses[kHostAddressesMax];
    // Never more than kHostAddressesMax; both filling loops stop there, and fill_host_entry relies
    // on it to stay inside its block.
    u32 count;
};

void add_interfaces(HostAnswer* answer) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        for (const ifaddrs* i = list; i && answer->count < kHostAddressesMax; i = i->ifa_next) {
            // getifaddrs may give an interface no address at all, so the null test has to come
            // before the family is read.
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
            answer->addresses[answer->count++] =
                reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
        }
        freeifaddrs(list);
    }
    if (answer->count == 0) answer->addresses[answer->count++] = htonl(INADDR_LOOPBACK);
}

// Tries three sources in order: loopback names without any lookup, then the system resolver, then
// this machine's own name. The last covers a host whose name the resolver does not know. It runs
// without the big guest lock, so it must not touch guest memory or the socket tables.
bool resolve_host(const std::string& name, HostAnswer* answer) {
    answer->count = 0;
    if (is_loopback_name(name.c_str())) {
        answer->name = "localhost";
        answer->addresses[answer->count++] = htonl(INADDR_LOOPBACK);
        return true;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from returning the same address once per type,
    // which would fill the eight places with duplicates.
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) == 0 && found) {
        for (const addrinfo* a = found; a && answer->count < kHostAddressesMax; a = a->ai_next)
            if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in))
                answer->addresses[answer->count++] =
                    reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
        // The canonical name is attached to the first result only. It must be copied before
        // freeaddrinfo releases the list.
        answer->name = found->ai_canonname ? found->ai_canonname : name;
        freeaddrinfo(found);
        if (answer->count > 0) return true;
    }
    // One byte is held back from gethostname so the buffer stays terminated even if the name is
    // cut. The comparison ignores case, as host names do.
    char own[kHostNameMax + 1] = {};
    if (gethostname(own, sizeof own - 1) != 0 || strcasecmp(own, name.c_str()) != 0) return false;
    answer->name = own;
    answer->count = 0;
    add_interfaces(answer);
    return true;
}

// Lays out a 32-bit hostent and all it points to in one block: the header at 0, nine address
// pointers at 16, eight addresses at 52, an empty alias list at 84 and the name at 88. With two
// addresses, the slots at 16 and 20 point to 52 and 56, and the slot at 24 stays zero and ends the
// list.
void fill_host_entry(GuestAddress block, const HostAnswer& answer) {
    // The zeros do real work: they end the pointer list, form the empty alias list and terminate
    // the name. The block is reused, so without this an earlier, longer answer would show through.
    std::memset(guest_ptr(block), 0, kHostEntSize);
    guest_write32(block + 0, block + 88);
    guest_write32(block + 4, block + 84);
    guest_write16(block + 8, kAfInet);
    guest_write16(block + 10, 4);
    guest_write32(block + 12, block + 16);
    for (u32 i = 0; i < answer.count; ++i) {
        guest_write32(block + 16 + 4 * i, block + 52 + 4 * i);
        guest_write32(block + 52 + 4 * i, answer.addresses[i]);
    }
    // A longer name is cut at 255 characters, which leaves byte 343, the last of the block, as the
    // terminator.
    const size_t length = std::min<size_t>(answer.name.size(), kHostNameMax);
    std::memcpy(guest_ptr(block + 88), answer.name.data(), length);
}

// The shims, in the order of the table at the end of this file.

void ws_EnumProtocolsA() {
    // Describes a single protocol, IPX, so the answer is 1, 0 when the guest's list leaves IPX
    // out, or an error.
    const GuestAddress list = shim_arg(1);
    const GuestAddress buffer = shim_arg(2);
    const GuestAddress length = shim_arg(3);
    // Made once and kept for the life of the process, since guests hold the pointer after the call
    // returns.
    static GuestAddress ipx_name = 0;
    if (!ipx_name) ipx_name = guest_strdup("IPX");
    if (list) {
        bool has_ipx = false;
        // The list is a run of u32 protocol numbers ended by zero. The cap keeps a list without an
        // end from being read on and on through guest memory.
        for (u32 i = 0; i < kProtocolListMax; ++i) {
            u32 protocol = 0;
            if (!guest_get(list + 4 * i, &protocol)) return shim_return(fail(kWsaEfault), 3);
            if (protocol == 0) break;
            if (protocol == kNsprotoIpx) has_ipx = true;
        }
        // A null list asks for every protocol and so skips this test.
        if (!has_ipx) return shim_return(0, 3);
    }
    u32 room = 0;
    if (!length || !guest_get(length, &room) || !out_ok(length, 4))
        return shim_return(fail(kWsaEfault), 3);
    // The usual way to ask for the size: a guest passing 0 gets 32 written back with kWsaEnobufs,
    // and can call again with a large enough buffer.
    if (room < kProtocolInfoSize) {
        guest_put(length, kProtocolInfoSize);
        return shim_return(fail(kWsaEnobufs), 3);
    }
    // XP_CONNECTIONLESS, XP_MESSAGE_ORIENTED, XP_SUPPORTS_BROADCAST and
    // XP_SUPPORTS_MULTICAST.
    const u32 info[kProtocolInfoSize / 4] = {0x609,      kAfIpx,      16,  kSockaddrIpxSize,
                                             kSockDgram, kNsprotoIpx, 576, ipx_name};
    if (!out_ok(buffer, kProtocolInfoSize) || !guest_copy_out(buffer, info, sizeof info))
        return shim_return(fail(kWsaEfault), 3);
    shim_return(1, 3);
}

// An IPX socket number doubles as the UDP port when the tunnel is off, so peers find each other by
// it. The tunnel must be set up first because it decides which port the host socket gets.
void ws_bind() {
    setup_tunnel();
    const u32 s = shim_arg(1);
    const GuestAddress name = shim_arg(2);
    int fd;
    GuestSocket* sock = lookup(s, &fd);
    if (!sock) return shim_return(kSocketError, 3);
    const u32 size = sock->ipx ? kSockaddrIpxSize : kSockaddrInSize;
    if (!span_ok(name, size)) return shim_return(fail(kWsaEfault), 3);
    sockaddr_in host{};
    u16 socket_number = 0;
    if (sock->ipx) {
        // Read as raw bytes in network order, which is also what sin_port wants, so it moves
        // across without a swap.
        guest_get(name + 12, &socket_number);
        host.sin_family = AF_INET;
        host.sin_addr.s_addr = htonl(INADDR_ANY);
        // With the tunnel on, port 0 lets the kernel pick any free port. The number the guest
        // asked for is kept in the record instead, for getsockname and recvfrom.
        host.sin_port = tunnel_on() ? 0 : socket_number;
    } else {
        host = read_sockaddr_in(name);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&host), sizeof host) != 0)
        return shim_return(fail_errno(), 3);
    // Stored only once the host bind has succeeded, so a failed bind leaves the earlier number in
    // place.
    if (sock->ipx && tunnel_on()) sock->ipx_socket_number = socket_number;
    shim_return(0, 3);
}

void ws_closesocket() {
    const u32 s = shim_arg(1);
    int fd;
    GuestSocket* sock = lookup(s, &fd);
    if (!sock) return shim_return(kSocketError, 1);
    const int closed = ::close(fd);
    // Saved at once, because the clean-up that follows may overwrite errno.
    const int error = errno;
    // The count is decremented for each IPX socket whether or not the tunnel is on; only the
    // forgetting depends on the tunnel. The test must come before the record is cleared, which
    // erases the ipx mark.
    if (sock->ipx && --ipx_sockets_open == 0 && tunnel_on()) tunnel_forget_waiting();
    *sock = GuestSocket{};
    clear_async_select(s);
    // Linux gives up the descriptor even when close reports an error such as EINTR, so the record
    // is already cleared and the guest is told of success. Only a descriptor that was not open is
    // reported.
    if (closed != 0 && error == EBADF) return shim_return(fail(kWsaEnotsock), 1);
    shim_return(0, 1);
}

void ws_connect() {
    const u32 s = shim_arg(1);
    const GuestAddress name = shim_arg(2);
    int fd;
    GuestSocket* sock = lookup(s, &fd);
    if (!sock) return shim_return(kSocketError, 3);
    if (!span_ok(name, kSockaddrInSize)) return shim_return(fail(kWsaEfault), 3);
    const sockaddr_in host = read_sockaddr_in(name);
    // A blocking connect can take long, so the big lock is released around it and other guest
    // threads run. The address was copied to the host beforehand, so they cannot change it under
    // the call.
    const bool may_wait = !sock->nonblocking;
    if (may_wait) mach_block();
    const int result = ::connect(fd, reinterpret_cast<const sockaddr*>(&host), sizeof host);
    // mach_unblock may change errno, so the value is taken before it.
    const int error = errno;
    if (may_wait) mach_unblock();
    if (result != 0) return shim_return(fail(errno_to_wsa(error)), 3);
    shim_return(0, 3);
}

void ws_getsockname() {
    const u32 s = shim_arg(1);
    const GuestAddress name = shim_arg(2);
    const GuestAddress namelen = shim_arg(3);
    int fd;
    GuestSocket* sock = lookup(s, &fd);
    if (!sock) return shim_return(kSocketError, 3);
    sockaddr_in host{};
    socklen_t host_length = sizeof host;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&host), &host_length) != 0)
        return shim_return(fail_errno(), 3);
    // Must come before own_node and tunnel_on below, since both answers depend on the tunnel.
    setup_tunnel();
    const u32 size = sock->ipx ? kSockaddrIpxSize : kSockaddrInSize;
    // Signed, so that a negative length from the guest fails the size test instead of passing as a
    // huge one.
    i32 room = 0;
    if (!out_ok(namelen, 4) || !out_ok(name, size) || !guest_get(namelen, &room) ||
        room < static_cast<i32>(size))
        return shim_return(fail(kWsaEfault), 3);
    if (sock->ipx) {
        u8 node[kIpxNodeSize];
        own_node(node);
        // Reports the number the guest gave to bind. With the tunnel off that number is the UDP
        // port; with it on, the host port is an arbitrary one and the record is used.
        write_sockaddr_ipx(name, node, tunnel_on() ? sock->ipx_socket_number : host.sin_port);
    } else {
        write_sockaddr_in(name, host);
    }
    guest_put(namelen, size);
    shim_return(0, 3);
}

void ws_getsockopt() {
    const u32 s = shim_arg(1);
    const u32 level = shim_arg(2);
    const u32 optname = shim_arg(3);
    const GuestAddress optval = shim_arg(4);
    const GuestAddress optlen = shim_arg(5);
    int fd;
    if (!lookup(s, &fd)) return shim_return(kSocketError, 5);
    // The length pointer may be null. What it points to is not read on input; for the mapped
    // options it receives 4 on return.
    if (!guest_optional_ok(optlen, 4)) return shim_return(fail(kWsaEfault), 5);
    if (level == kNsprotoIpx) {
        if (optname == kIpxAddress && optval) {
            // The full 24 bytes are checked before the data is built, so the copy out below is not
            // tested again.
            if (!out_ok(optval, kIpxAddressDataSize)) return shim_return(fail(kWsaEfault), 5);
            setup_tunnel();
            u8 data[kIpxAddressDataSize] = {};
            // The node fills bytes 8 to 13, byte 15 is set to 1 and the two u32 values take bytes
            // 16 to 23. All else stays zero.
            own_node(data + 8);
            data[15] = 1;
            const u32 sizes[2] = {1470, 1000000};
            std::memcpy(data + 16, sizes, sizeof sizes);
            guest_copy_out(optval, data, sizeof data);
            return shim_return(0, 5);
        }
        if (optname == kIpxMaxAdapterNum && optval) {
            // Reports one adapter, which agrees with own_node having a single node to give.
            if (!guest_put<u32>(optval, 1)) return shim_return(fail(kWsaEfault), 5);
            return shim_return(0, 5);
        }
        return shim_return(fail(kWsaEnoprotoopt), 5);
    }
    const OptionMap* option = find_option(level, optname);
    if (!option) return shim_return(fail(kWsaEnoprotoopt), 5);
    u32 value = 0;
    if (option->form == OptionForm::kLinger) {
        linger host{};
        socklen_t length = sizeof host;
        if (::getsockopt(fd, option->host_level, option->host_name, &host, &length) != 0)
            return shim_return(fail_errno(), 5);
        // Packs two u16 into one u32, the on flag low and the seconds high: on with 5 seconds
        // becomes 0x00050001. Seconds above 65535 lose their upper bits.
        value = (host.l_onoff ? 1u : 0u) | static_cast<u32>(host.l_linger & 0xFFFF) << 16;
    } else {
        int host = 0;
        socklen_t length = sizeof host;
        if (::getsockopt(fd, option->host_level, option->host_name, &host, &length) != 0)
            return shim_return(fail_errno(), 5);
        value = static_cast<u32>(host);
        // A pending error is a host errno and has to become a Winsock code. Zero means no error
        // and must stay zero, as errno_to_wsa would turn it into 10000.
        if (option->form == OptionForm::kError && host != 0)
            value = static_cast<u32>(errno_to_wsa(host));
    }
    if (!guest_optional_ok(optval, 4)) return shim_return(fail(kWsaEfault), 5);
    if (optval) guest_put(optval, value);
    if (optlen) guest_put<u32>(optlen, 4);
    shim_return(0, 5);
}

// Swapping bytes undoes itself, so the same shim also serves ntohl. 0x01020304 becomes 0x04030201.
void ws_htonl() { shim_return(__builtin_bswap32(shim_arg(1)), 1); }

// Only the low 16 bits of the argument count; the result has its upper half clear.
void ws_htons() { shim_return(__builtin_bswap16(static_cast<u16>(shim_arg(1))), 1); }

void ws_inet_addr() {
    const GuestAddress cp = shim_arg(1);
    std::string text;
    // A null pointer or text longer than 64 characters gets the same answer as text that is not an
    // address. No last error is set.
    if (!cp || !read_text(cp, kDottedTextMax, &text)) return shim_return(INADDR_NONE, 1);
    shim_return(::inet_addr(text.c_str()), 1);
}

void ws_inet_ntoa() {
    const u32 in = shim_arg(1);
    // The text lives in a per-thread block, so another thread cannot overwrite it, but the next
    // call on the same thread does.
    const GuestAddress text = thread_block(&host_thread().inet_ntoa_text, kInetNtoaSize);
    if (!text) return shim_return(0, 1);
    dotted(in, guest_str(text), kInetNtoaSize);
    shim_return(text, 1);
}

void ws_ioctlsocket() {
    const u32 s = shim_arg(1);
    const u32 cmd = shim_arg(2);
    const GuestAddress argp = shim_arg(3);
    int fd;
    GuestSocket* sock = lookup(s, &fd);
    if (!sock) return shim_return(kSocketError, 3);
    if (cmd != kFionread && cmd != kFionbio) return shim_return(fail(kWsaEinval), 3);
    u32 argument = 0;
    // The argument must be writable for both commands, though FIONBIO only reads it.
    if (!out_ok(argp, 4) || !guest_get(argp, &argument)) return shim_return(fail(kWsaEfault), 3);
    if (cmd == kFionbio) {
        if (!set_nonblocking(fd, argument != 0)) return shim_return(fail_errno(), 3);
        return shim_return(0, 3);
    }
    setup_tunnel();
    u32 waiting = 0;
    if (sock->ipx && tunnel_on()) {
        // The tunnel holds the datagrams, so the host socket's own count would say nothing about
        // what the guest can read.
        waiting = tunnel_waiting_payload();
    } else {
        int count = 0;
        if (::ioctl(fd, FIONREAD, &count) != 0) return shim_return(fail_errno(), 3);
        waiting = static_cast<u32>(count);
    }
    guest_put(argp, waiting);
    shim_return(0, 3);
}

void ws_listen() {
    int fd;
    if (!lookup(shim_arg(1), &fd)) return shim_return(kSocketError, 2);
    if (::listen(fd, static_cast<int>(shim_arg(2))) != 0) return shim_return(fail_errno(), 2);
    shim_return(0, 2);
}

void ws_recv() {
    const u32 s = shim_arg(1);
    const GuestAddress buf = shim_arg(2);
    const u32 len = shim_arg(3);
    int fd;
    GuestSocket* sock = lookup(s, &fd);
    if (!sock) return shim_return(kSocketError, 4);
    // Done before the buffer is checked, so even a call that then fails lets the next notice
    // through. Otherwise one bad read could silence the socket.
    rearm_async_select(s);
    // A length of 0x80000000 or more is negative as the guest's int and is refused before it can
    // be used as a size.
    if (static_cast<i32>(len) < 0 || !out_ok(buf, len)) return shim_return(fail(kWsaEfault), 4);
    // With the tunnel on, an IPX socket's datagrams are the tunnel's: its
    // socket is not where they arrive, and what does arrive there is no
    // peer's.
    if (sock->ipx) setup_tunnel();
    // recv has no sender to report, so the address, its length and the socket number are passed as
    // zero.
    if (sock->ipx && tunnel_on()) return shim_return(tunnel_recvfrom(buf, len, 0, 0, 0), 4);
    // MSG_DONTWAIT makes this return at once in either mode, so the big lock is never held through
    // a wait. With nothing queued the guest sees kWsaEwouldblock.
    const ssize_t got = ::recv(fd, guest_ptr(buf), len, MSG_DONTWAIT);
    if (got < 0) return shim_return(fail_errno(), 4);
    shim_return(static_cast<u32>(got), 4);
}

void ws_recvfrom() {
    const u32 s = shim_arg(1);
    const GuestAddress buf = shim_arg(2);
    const u32 len = shim_arg(3);
    const GuestAddress from = shim_arg(5);
    const GuestAddress fromlen = shim_arg(6);
    int fd;
    GuestSocket* sock = lookup(s, &fd);
    if (!sock) return shim_return(kSocketError, 6);
    rearm_async_select(s);
    const u32 size = sock->ipx ? kSockaddrIpxSize : kSockaddrInSize;
    i32 room = 0;
    // The sender's address is optional, but a guest that asks for it must also give a length with
    // room for the whole structure. A length without an address is allowed. All of this is settled
    // before the read, because a datagram taken from the queue could not be put back.
    if (static_cast<i32>(len) < 0 || !out_ok(buf, len) || (fromlen && !out_ok(fromlen, 4)) ||
        (fromlen && !guest_get(fromlen, &room)) ||
        (from && (!fromlen || !out_ok(from, size) || room < static_cast<i32>(size))))
        return shim_return(fail(kWsaEfault), 6);
    setup_tunnel();
    // Taken before the host read, for both the data and the sender's address come from the tunnel.
    if (sock->ipx && tunnel_on())
        return shim_return(tunnel_recvfrom(buf, len, from, fromlen, sock->ipx_socket_number), 6);
    sockaddr_in source{};
    socklen_t source_length = sizeof source;
    const ssize_t got = ::recvfrom(fd, guest_ptr(buf), len, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&source), &source_length);
    if (got < 0) return shim_return(fail_errno(), 6);
    if (net_trace_on()) {
        char text[kInetNtoaSize];
        dotted(source.sin_addr.s_addr, text, sizeof text);
        hle_log("[net] recvfrom %s:%u %d bytes", text, ntohs(source.sin_port), int(got));
    }
    if (from && sock->ipx) {
        u8 node[kIpxNodeSize] = {};
        std::memcpy(node, &source.sin_addr.s_addr, 4);
        write_sockaddr_ipx(from, node, source.sin_port);
    } else if (from) {
        write_sockaddr_in(from, source);
    }
    // Written even when no address was asked for.
    if (fromlen) guest_put(fromlen, size);
    shim_return(static_cast<u32>(got), 6);
}

void ws_send() {
    const u32 s = shim_arg(1);
    const GuestAddress buf = shim_arg(2);
    const u32 len = shim_arg(3);
    int fd;
    GuestSocket* sock = lookup(s, &fd);
    if (!sock) return shim_return(kSocketError, 4);
    if (static_cast<i32>(len) < 0 || !span_ok(buf, len)) return shim_return(fail(kWsaEfault), 4);
    // No address is passed, so the socket must already be connected. The last argument lets
    // socket_send wait only on a blocking socket.
    const ssize_t sent = socket_send(fd, guest_ptr(buf), len, nullptr, 0, !sock->nonblocking);
    if (sent < 0) return shim_return(fail_errno(), 4);
    shim_return(static_cast<u32>(sent), 4);
}

void ws_sendto() {
    const u32 s = shim_arg(1);
    const GuestAddress buf = shim_arg(2);
    const u32 len = shim_arg(3);
    const GuestAddress to = shim_arg(5);
    int fd;
    GuestSocket* sock = lookup(s, &fd);
    if (!sock) return shim_return(kSocketError, 6);
    const u32 size = sock->ipx ? kSockaddrIpxSize : kSockaddrInSize;
    if (static_cast<i32>(len) < 0 || !span_ok(buf, len) || (to && !span_ok(to, size)))
        return shim_return(fail(kWsaEfault), 6);
    // Without an address this behaves as send and never reaches the tunnel, which needs a
    // destination.
    if (!to) {
        const ssize_t sent = socket_send(fd, guest_ptr(buf), len, nullptr, 0, !sock->nonblocking);
        if (sent < 0) return shim_return(fail_errno(), 6);
        return shim_return(static_cast<u32>(sent), 6);
    }
    setup_tunnel();
    if (sock->ipx && tunnel_on()) return shim_return(tunnel_sendto(buf, len, to), 6);
    sockaddr_in host{};
    // Takes the IPv4 address from the first four node bytes and the port from the socket number,
    // the reverse of what recvfrom writes. Both are in network order already.
    if (sock->ipx) {
        host.sin_family = AF_INET;
        guest_copy_in(&host.sin_addr.s_addr, to + 6, 4);
        guest_copy_in(&host.sin_port, to + 12, 2);
    } else {
        host = read_sockaddr_in(to);
    }
    const ssize_t sent =
        socket_send(fd, guest_ptr(buf), len, reinterpret_cast<const sockaddr*>(&host), sizeof host,
                    !sock->nonblocking);
    // Saved before the trace below, whose formatting and logging may change errno.
    const int error = errno;
    if (net_trace_on()) {
        char text[kInetNtoaSize];
        dotted(host.sin_addr.s_addr, text, sizeof text);
        std::string why = sent < 0 ? std::string(" (") + std::strerror(error) + ")" : "";
        hle_log("[net] sendto %s:%u %u bytes -> %d%s", text, ntohs(host.sin_port), len,
                static_cast<int>(sent), why.c_str());
    }
    if (sent < 0) return shim_return(fail(errno_to_wsa(error)), 6);
    shim_return(static_cast<u32>(sent), 6);
}

void ws_setsockopt() {
    const u32 s = shim_arg(1);
    const u32 level = shim_arg(2);
    const u32 optname = shim_arg(3);
    const GuestAddress optval = shim_arg(4);
    int fd;
    if (!lookup(s, &fd)) return shim_return(kSocketError, 5);
    // Four bytes are read whatever length the guest states, so all four must be readable. A null
    // pointer leaves the value at 0.
    if (optval && !span_ok(optval, 4)) return shim_return(fail(kWsaEfault), 5);
    u32 value = 0;
    if (optval) guest_get(optval, &value);
    if (level == kNsprotoIpx) {
        // These IPX options succeed without being stored or passed on, so a guest that sets them
        // can carry on.
        if (optname >= kIpxFirstOption && optname <= kIpxLastOption) return shim_return(0, 5);
        return shim_return(fail(kWsaEnoprotoopt), 5);
    }
    const OptionMap* option = find_option(level, optname);
    if (!option) return shim_return(fail(kWsaEnoprotoopt), 5);
    int result;
    if (option->form == OptionForm::kLinger) {
        // Winsock's LINGER is two u16: l_onoff, then l_linger.
        linger host{};
        // Unpacks what getsockopt packs: 0x00050001 means on, with 5 seconds.
        host.l_onoff = (value & 0xFFFF) != 0;
        host.l_linger = static_cast<int>(value >> 16);
        result = ::setsockopt(fd, option->host_level, option->host_name, &host, sizeof host);
    } else {
        const int host = static_cast<int>(value);
        result = ::setsockopt(fd, option->host_level, option->host_name, &host, sizeof host);
    }
    if (result != 0) return shim_return(fail_errno(), 5);
    shim_return(0, 5);
}

void ws_socket() {
    const i32 af = static_cast<i32>(shim_arg(1));
    const i32 type = static_cast<i32>(shim_arg(2));
    const i32 protocol = static_cast<i32>(shim_arg(3));
    int fd;
    bool ipx = false;
    // Family, type and protocol must all match. The host then gets a UDP socket, marked as IPX so
    // that later calls use the 14-byte address form.
    if (af == kAfIpx && type == kSockDgram && protocol == kNsprotoIpx) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ipx = true;
    } else if (af == kAfInet) {
        // Any type other than datagram is opened as a stream.
        const int host_type = type == kSockDgram ? SOCK_DGRAM : SOCK_STREAM;
        fd = ::socket(AF_INET, host_type | SOCK_CLOEXEC, protocol);
    } else {
        hle_log("[wsock32] socket(af %d, type %d, protocol %d): not on this host", af, type,
                protocol);
        return shim_return(fail(kWsaEafnosupport), 3);
    }
    if (fd < 0) return shim_return(fail_errno(), 3);
    // The descriptor indexes socket_table directly, so one past the end cannot be used. It is
    // closed here, as the guest gets no handle to close it with.
    if (static_cast<u32>(fd) >= kSocketDescriptors) {
        ::close(fd);
        return shim_return(fail(kWsaEmfile), 3);
    }
    // Overwrites whatever an earlier socket left under the same descriptor. Nonblocking starts at
    // 0, which matches the mode of a new host socket.
    socket_table[fd] = GuestSocket{1, static_cast<u8>(ipx ? 1 : 0), 0, 0};
    // Balanced by closesocket, which decrements for records marked as IPX.
    if (ipx) ++ipx_sockets_open;
    clear_async_select(handle_of(fd));
    shim_return(handle_of(fd), 3);
}

void ws_gethostbyname() {
    const GuestAddress name = shim_arg(1);
    std::string text;
    // A null, unreadable or overlong name is answered as an unknown host.
    if (!name || !read_text(name, kHostTextMax, &text)) {
        wsa_set_error(kWsaHostNotFound);
        return shim_return(0, 1);
    }
    HostAnswer answer{};
    // The resolver may wait seconds; other guest threads run meanwhile.
    mach_block();
    const bool found = resolve_host(text, &answer);
    mach_unblock();
    if (!found) {
        wsa_set_error(kWsaHostNotFound);
        return shim_return(0, 1);
    }
    // Allocated and filled only after mach_unblock, since it works in guest memory. The guest may
    // read the result until its next gethostbyname on this thread.
    const GuestAddress block = thread_block(&host_thread().host_entry_block, kHostEntSize);
    if (!block) {
        wsa_set_error(kWsaEnobufs);
        return shim_return(0, 1);
    }
    fill_host_entry(block, answer);
    shim_return(block, 1);
}

void ws_gethostname() {
    const GuestAddress name = shim_arg(1);
    const i32 namelen = static_cast<i32>(shim_arg(2));
    if (namelen <= 0 || !out_ok(name, static_cast<u32>(namelen)))
        return shim_return(fail(kWsaEfault), 2);
    char own[kHostNameMax + 1] = {};
    if (gethostname(own, sizeof own - 1) != 0) return shim_return(fail_errno(), 2);
    const size_t length = std::strlen(own);
    // The terminator needs room too: a 7-character name takes a buffer of 8. If it does not fit,
    // the guest gets an empty string and an error, not a cut name.
    if (length + 1 > static_cast<size_t>(namelen)) {
        guest_put<u8>(name, 0);
        return shim_return(fail(kWsaEfault), 2);
    }
    guest_copy_out(name, own, static_cast<u32>(length + 1));
    shim_return(0, 2);
}

void ws_WSAAsyncSelect() {
    const u32 s = shim_arg(1);
    const u32 window = shim_arg(2);
    const u32 message = shim_arg(3);
    const u32 events = shim_arg(4);
    int fd;
    if (!lookup(s, &fd)) return shim_return(kSocketError, 4);
    // As in Winsock, asking for notices also makes the socket nonblocking. This happens before the
    // table is searched, so it stays in effect even if no entry is free.
    if (!set_nonblocking(fd, true)) return shim_return(fail_errno(), 4);
    AsyncSelectEntry* entry = nullptr;
    // An existing entry is reused, so a second call replaces the first and does not add to it.
    // With events 0 the entry is stored with socket 0, which frees it. A new entry starts armed,
    // so data already waiting is reported at the next poll.
    for (AsyncSelectEntry& e : async_select_table)
        if (e.socket == s) entry = &e;
    if (!entry)
        for (AsyncSelectEntry& e : async_select_table)
            if (e.socket == 0) {
                entry = &e;
                break;
            }
    if (!entry) return shim_return(fail(kWsaEinval), 4);
    *entry = AsyncSelectEntry{events != 0 ? s : 0, window, message, events, 1};
    shim_return(0, 4);
}

// Always fails: lookups here finish before they return, so there is no pending request to cancel.
void ws_WSACancelAsyncRequest() { shim_return(fail(kWsaEinval), 1); }

// Reading the error does not clear it, and successful calls leave it alone, so it is meaningful
// only right after a failure.
void ws_WSAGetLastError() { shim_return(static_cast<u32>(wsa_last_error()), 0); }

void ws_WSASetLastError() {
    wsa_set_error(static_cast<i32>(shim_arg(1)));
    shim_return(0, 1);
}

// WSAStartup answers its error instead of setting one.
void ws_WSAStartup() {
    // The version the guest asks for, the first argument, is not looked at; the same record is
    // given to all.
    const GuestAddress data = shim_arg(2);
    u8 record[kWsaDataSize] = {};
    // Version 1.1 is reported as the one in use and 2.2 as the highest supported.
    const u16 versions[2] = {0x0101, 0x0202};
    std::memcpy(record, versions, sizeof versions);
    std::strcpy(reinterpret_cast<char*>(record + 4), "win32hle Winsock");
    // The description begins at 4 and has 257 bytes, so the status text begins at 261. That has
    // 129 bytes, which puts the two limits at 390.
    std::strcpy(reinterpret_cast<char*>(record + 261), "Running");
    const u16 limits[2] = {100, 65467};
    std::memcpy(record + 390, limits, sizeof limits);
    if (!out_ok(data, kWsaDataSize) || !guest_copy_out(data, record, sizeof record))
        return shim_return(static_cast<u32>(kWsaEfault), 2);
    shim_return(0, 2);
}

// Closes nothing; sockets stay open until the guest closes them.
void ws_WSACleanup() { shim_return(0, 0); }

}  // namespace

// The cases on top come first because they differ from the table or are common: EBADF would be
// 10009 by the table but is given as kWsaEnotsock, and ECONNREFUSED would be 10061 but is given as
// 10054. Others become 10000 plus the BSD number, so ETIMEDOUT gives 10060. A number not in the
// table is added to 10000 as it is.
i32 errno_to_wsa(int host_errno) {
    if (host_errno == EBADF || host_errno == ENOTSOCK) return kWsaEnotsock;
    if (host_errno == EINVAL) return kWsaEinval;
    if (host_errno == EAGAIN || host_errno == EWOULDBLOCK) return kWsaEwouldblock;
    if (host_errno == EAFNOSUPPORT) return kWsaEafnosupport;
    if (host_errno == EADDRINUSE) return 10048;
    if (host_errno == ECONNRESET || host_errno == ECONNREFUSED) return 10054;
    for (const BsdNumber& n : kBsdNumbers)
        if (n.host == host_errno) return 10000 + n.bsd;
    return 10000 + host_errno;
}

// Kept per host thread, so one guest thread's failure does not disturb what another reads.
void wsa_set_error(i32 code) { host_thread().wsa_last_error = code; }

i32 wsa_last_error() { return host_thread().wsa_last_error; }

int socket_descriptor(u32 handle) {
    // The lower bound is tested first because the subtraction is unsigned and would wrap for
    // smaller handles.
    if (handle < kSocketHandleBase || handle - kSocketHandleBase >= kSocketDescriptors) return -1;
    const u32 fd = handle - kSocketHandleBase;
    return socket_table[fd].open ? static_cast<int>(fd) : -1;
}

bool socket_blocking(int fd) {
    // A descriptor outside the table counts as not blocking. Whether the record is open is not
    // checked.
    return fd >= 0 && static_cast<u32>(fd) < kSocketDescriptors && !socket_table[fd].nonblocking;
}

bool net_trace_on() {
    int s = trace_switch.load(std::memory_order_relaxed);
    if (s == kTraceUnread) {
        // The variable only has to exist; its value does not matter. A change after the first call
        // has no effect.
        s = std::getenv("HLE_NETTRACE") ? kTraceOn : kTraceOff;
        trace_switch.store(s, std::memory_order_relaxed);
    }
    return s == kTraceOn;
}

ssize_t socket_send(int fd, const u8* data, u32 length, const sockaddr* to, socklen_t to_length,
                    bool may_wait) {
    // The first try goes straight from the guest's buffer without waiting, so the common case
    // needs no copy and keeps the big lock. MSG_NOSIGNAL turns a send to a closed peer into an
    // error instead of a SIGPIPE that would end the process.
    const ssize_t first = ::sendto(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT, to, to_length);
    // A nonblocking socket returns whatever the first try gave, a short count included. A blocking
    // one goes on only if the try was short or the socket was full.
    if (!may_wait || (first < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return first;
    u32 done = first < 0 ? 0 : static_cast<u32>(first);
    if (done == length) return first;
    // The rest waits for the peer without the big lock; another guest thread
    // may change or free the guest's buffer meanwhile, so each chunk goes
    // from a host copy.
    std::vector<u8> chunk;
    while (done < length) {
        // With 150000 bytes of which the first try took 20000, 130000 remain: one chunk of 65536
        // and one of 64464, if each goes out whole.
        const u32 n = std::min(length - done, kSendChunk);
        // The copy must be made before mach_block, while the lock still protects the guest's
        // memory.
        chunk.assign(data + done, data + done + n);
        mach_block();
        // Without MSG_DONTWAIT this waits for room in the socket.
        const ssize_t sent = ::sendto(fd, chunk.data(), n, MSG_NOSIGNAL, to, to_length);
        const int error = errno;
        mach_unblock();
        if (sent < 0) {
            // Bytes already sent must be reported, so an error after a partial send is dropped
            // here and the count returned. Only a send that moved nothing fails, with errno put
            // back for the caller.
            if (done) return done;
            errno = error;
            return -1;
        }
        done += static_cast<u32>(sent);
    }
    return done;
}

// Runs in three steps: collect the armed FD_READ entries, ask the host about all of them in one
// poll, then post. One post is made per entry until recv or recvfrom arms it again, so unread data
// does not flood the window with messages.
void poll_async_select() {
    if (!async_select_post) return;
    pollfd fds[kAsyncSelectEntries];
    u32 slots[kAsyncSelectEntries];
    nfds_t count = 0;
    bool ready[kAsyncSelectEntries] = {};
    for (u32 i = 0; i < kAsyncSelectEntries; ++i) {
        const AsyncSelectEntry& e = async_select_table[i];
        if (!e.socket || !(e.events & kFdRead) || !e.armed) continue;
        const int fd = socket_descriptor(e.socket);
        // A handle that is no longer open is skipped, since its descriptor may be gone.
        if (fd < 0) continue;
        // A tunnel socket has data when the tunnel holds a datagram for the
        // game, never for what reached its own socket.
        if (socket_table[fd].ipx && tunnel_on()) {
            ready[i] = tunnel_has_waiting();
            continue;
        }
        fds[count] = pollfd{fd, POLLIN, 0};
        // Remembers which table entry each pollfd belongs to, since skipped entries make the two
        // arrays' indexes differ.
        slots[count++] = i;
    }
    // A timeout of 0 only looks and never waits. With an error or nothing ready, the tunnel's
    // results in ready still stand.
    if (count > 0 && ::poll(fds, count, 0) > 0)
        for (nfds_t k = 0; k < count; ++k)
            if (fds[k].revents & POLLIN) ready[slots[k]] = true;
    for (u32 i = 0; i < kAsyncSelectEntries; ++i) {
        if (!ready[i]) continue;
        AsyncSelectEntry& e = async_select_table[i];
        // Cleared before the post, so that if the callback leads to a recv, its rearming is not
        // overwritten.
        e.armed = 0;
        async_select_post(e.window, e.message, e.socket, kFdRead);
    }
}

// Each entry point under "wsock32.dll#<ordinal>" and under its name.
const ShimTable wsock32_table[] = {
    {"wsock32.dll#1111", ws_EnumProtocolsA},
    {"EnumProtocolsA", ws_EnumProtocolsA},
    {"wsock32.dll#2", ws_bind},
    {"bind", ws_bind},
    {"wsock32.dll#3", ws_closesocket},
    {"closesocket", ws_closesocket},
    {"wsock32.dll#4", ws_connect},
    {"connect", ws_connect},
    {"wsock32.dll#6", ws_getsockname},
    {"getsockname", ws_getsockname},
    {"wsock32.dll#7", ws_getsockopt},
    {"getsockopt", ws_getsockopt},
    {"wsock32.dll#8", ws_htonl},
    {"htonl", ws_htonl},
    {"wsock32.dll#9", ws_htons},
    {"htons", ws_htons},
    {"wsock32.dll#10", ws_inet_addr},
    {"inet_addr", ws_inet_addr},
    {"wsock32.dll#11", ws_inet_ntoa},
    {"inet_ntoa", ws_inet_ntoa},
    {"wsock32.dll#12", ws_ioctlsocket},
    {"ioctlsocket", ws_ioctlsocket},
    {"wsock32.dll#13", ws_listen},
    {"listen", ws_listen},
    {"wsock32.dll#14", ws_htonl},
    {"ntohl", ws_htonl},
    {"wsock32.dll#15", ws_htons},
    {"ntohs", ws_htons},
    {"wsock32.dll#16", ws_recv},
    {"recv", ws_recv},
    {"wsock32.dll#17", ws_recvfrom},
    {"recvfrom", ws_recvfrom},
    {"wsock32.dll#19", ws_send},
    {"send", ws_send},
    {"wsock32.dll#20", ws_sendto},
    {"sendto", ws_sendto},
    {"wsock32.dll#21", ws_setsockopt},
    {"setsockopt", ws_setsockopt},
    {"wsock32.dll#23", ws_socket},
    {"socket", ws_socket},
    {"wsock32.dll#52", ws_gethostbyname},
    {"gethostbyname", ws_gethostbyname},
    {"wsock32.dll#57", ws_gethostname},
    {"gethostname", ws_gethostname},
    {"wsock32.dll#101", ws_WSAAsyncSelect},
    {"WSAAsyncSelect", ws_WSAAsyncSelect},
    {"wsock32.dll#108", ws_WSACancelAsyncRequest},
    {"WSACancelAsyncRequest", ws_WSACancelAsyncRequest},
    {"wsock32.dll#111", ws_WSAGetLastError},
    {"WSAGetLastError", ws_WSAGetLastError},
    {"wsock32.dll#112", ws_WSASetLastError},
    {"WSASetLastError", ws_WSASetLastError},
    {"wsock32.dll#115", ws_WSAStartup},
    {"WSAStartup", ws_WSAStartup},
    {"wsock32.dll#116", ws_WSACleanup},
    {"WSACleanup", ws_WSACleanup},
    {nullptr, nullptr},
};
