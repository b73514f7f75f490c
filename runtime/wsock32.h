// Windows sockets on the host's BSD sockets: the guest's socket table, the
// Winsock error codes, and the window notifications of WSAAsyncSelect.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include "runtime/types.h"

// A socket handle is kSocketHandleBase + the host descriptor. The range lies
// clear of the handle table (0x104..0x40FC) and of window handles, and only
// descriptors the guest made with socket() and has not closed answer to it.
constexpr u32 kSocketHandleBase = 0x20000;
constexpr u32 kSocketDescriptors = 65536;
constexpr u32 kInvalidSocket = 0xFFFFFFFF;
constexpr u32 kSocketError = 0xFFFFFFFF;

constexpr i32 kWsaEfault = 10014;
constexpr i32 kWsaEinval = 10022;
constexpr i32 kWsaEwouldblock = 10035;
constexpr i32 kWsaEinprogress = 10036;
constexpr i32 kWsaEnotsock = 10038;
constexpr i32 kWsaEmsgsize = 10040;
constexpr i32 kWsaEnoprotoopt = 10042;
constexpr i32 kWsaEafnosupport = 10047;
constexpr i32 kWsaEnobufs = 10055;
constexpr i32 kWsaHostNotFound = 11001;

// The Winsock code of a host error: EBADF and ENOTSOCK 10038, EINVAL 10022,
// EAGAIN 10035, EAFNOSUPPORT 10047, EADDRINUSE 10048, ECONNRESET and
// ECONNREFUSED 10054, any other 10000 plus its number in the BSD numbering
// (10000 plus the host number for errors BSD does not have).
i32 errno_to_wsa(int host_errno);

// The calling thread's Winsock error (WSAGetLastError).
void wsa_set_error(i32 code);
i32 wsa_last_error();

// The host descriptor of a live guest socket, or -1.
int socket_descriptor(u32 handle);

// "HLE_NETTRACE", read once: whether the "[net]" lines are written.
bool net_trace_on();

// One host send that never raises SIGPIPE. On a blocking socket that cannot
// take everything at once the rest goes out with the big guest lock released
// (copied out of guest memory first, a chunk at a time); answers the count
// sent or -1 with errno set.
ssize_t socket_send(int fd, const u8* data, u32 length, const sockaddr* to, socklen_t to_length,
                    bool may_wait);

// Whether the guest's socket of this descriptor is in blocking mode.
bool socket_blocking(int fd);

// WSAAsyncSelect notifications. The message queue sets the hook that posts a
// message; until it does, WSAAsyncSelect only records its entry.
using AsyncSelectPost = void (*)(u32 window, u32 message, u32 wparam, u32 lparam);
extern AsyncSelectPost async_select_post;
constexpr u32 kAsyncSelectEntries = 32;
constexpr u32 kFdRead = 1;
// Called by PeekMessageA, WaitMessage and the blocking message wait: posts
// FD_READ (lParam 1) for each entry whose socket has data waiting, once; the
// next recv or recvfrom on that socket arms it again.
void poll_async_select();
