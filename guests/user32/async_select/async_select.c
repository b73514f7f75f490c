// WSAAsyncSelect's notification as a window message: a UDP socket on
// 127.0.0.1 (a port the host picks) tied to a window with FD_READ, a
// datagram sent to it, and a PeekMessageA loop that gets the message and
// then reads the datagram.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winsock.h>

#include "guest.h"

#define WM_SOCKET (WM_USER + 5)

static SOCKET receiver;
static int notified;

static LRESULT CALLBACK proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_SOCKET) {
        CHECK_EQ((SOCKET)w, receiver);
        guest_print("socket message: event %u error %u\n", (unsigned)WSAGETSELECTEVENT(l),
                    (unsigned)WSAGETSELECTERROR(l));
        ++notified;
        return 0;
    }
    return DefWindowProcA(h, m, w, l);
}

int guest_main(void) {
    WSADATA wsa;
    CHECK_EQ(WSAStartup(0x0101, &wsa), 0);
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = proc;
    wc.lpszClassName = "Net";
    CHECK(RegisterClassA(&wc) != 0);
    HWND window = CreateWindowExA(0, "Net", "net", 0, 0, 0, 10, 10, 0, 0, 0, 0);
    CHECK(window != 0);

    receiver = socket(AF_INET, SOCK_DGRAM, 0);
    SOCKET sender = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    CHECK_EQ(bind(receiver, (struct sockaddr*)&a, sizeof a), 0);
    int length = sizeof a;
    CHECK_EQ(getsockname(receiver, (struct sockaddr*)&a, &length), 0);
    CHECK_EQ(WSAAsyncSelect(receiver, window, WM_SOCKET, FD_READ), 0);

    MSG msg;
    // Nothing has come yet, so nothing is posted.
    for (int i = 0; i < 20; ++i)
        if (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    CHECK_EQ(notified, 0);

    CHECK_EQ(sendto(sender, "hello", 5, 0, (struct sockaddr*)&a, sizeof a), 5);
    DWORD start = GetTickCount();
    while (!notified && GetTickCount() - start < 10000)
        if (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    CHECK_EQ(notified, 1);

    char buffer[16];
    const int n = recv(receiver, buffer, sizeof buffer - 1, 0);
    CHECK_EQ(n, 5);
    buffer[n > 0 ? n : 0] = 0;
    guest_print("read %d bytes \"%s\"\n", n, buffer);
    closesocket(sender);
    closesocket(receiver);
    DestroyWindow(window);
    return guest_checks_failed();
}
