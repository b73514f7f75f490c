// The bundled demo: a small DirectDraw program that shows what the host
// runs. 640 x 480 in 256 colours: a sky whose palette cycles, bouncing
// colour-keyed balls, a ship the arrow keys move, a marker that follows
// mouse clicks, GDI text, and its own mouse pointer: as in the game, the host
// shows none over the picture. With the argument "window" it runs until
// Escape (or the window is closed), at about 60 frames a second; without
// it, 120 frames as fast as it can, then it reports and ends.
//
// With network play on (the host's relay tunnel), it sends its ship's
// position a few times a second as an IPX broadcast and draws every other
// player's ship in another colour with its number; without a window it then
// runs until it has seen every other player's ship, or for 15 seconds.
#include <ddraw.h>
#include <windows.h>
#include <winsock.h>
#include <wsipx.h>

#include "../ddraw/common/ddraw_guest.h"
#include "guest.h"

enum { kWidth = 640, kHeight = 480, kBall = 24, kShip = 40, kBalls = 6, kSkyColours = 64 };
enum { kArrowWidth = 12, kArrowHeight = 19 };
// Palette: 0 black, 1 white, 2 ship, 3 marker, 4..9 balls, 10 key, 11 the
// other players' ships, 16..79 the cycling sky, 80 the ground.
enum {
    kBlack,
    kWhite,
    kShipColour,
    kMarker,
    kFirstBall,
    kKey = 10,
    kOtherShipColour = 11,
    kSky = 16,
    kGround = 80
};
// The tunnel's limit of other players; the demo's own IPX socket number.
enum { kMostOthers = 16, kShipSocket = 0x5A51 };
enum { kSendEveryMs = 200, kAloneMs = 15000, kLingerMs = 1000, kReadsPerFrame = 64 };

static IDirectDraw* dd;
static IDirectDrawSurface *primary, *back;

static LRESULT CALLBACK window_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    return DefWindowProcA(w, m, wp, lp);
}

static int windowed(void) {
    const char* line = GetCommandLineA();
    for (const char* p = line; *p; ++p)
        if (memcmp(p, "window", 6) == 0) return 1;
    return 0;
}

static void fill(IDirectDrawSurface* s, int l, int t, int r, int b, DWORD colour) {
    RECT rect = {l, t, r, b};
    DDBLTFX fx;
    memset(&fx, 0, sizeof fx);
    fx.dwSize = sizeof fx;
    fx.dwFillColor = colour;
    IDirectDrawSurface_Blt(s, &rect, 0, 0, DDBLT_COLORFILL | DDBLT_WAIT, &fx);
}

static IDirectDrawSurface* surface(int w, int h, int bits) {
    return ddraw_offscreen(dd, w, h, bits);
}

static void set_key(IDirectDrawSurface* s) {
    DDCOLORKEY key = {kKey, kKey};
    IDirectDrawSurface_SetColorKey(s, DDCKEY_SRCBLT, &key);
}

// A filled circle of one colour on the key colour, drawn through Lock.
static IDirectDrawSurface* disc(int size, BYTE colour) {
    IDirectDrawSurface* s = surface(size, size, 8);
    DDSURFACEDESC d;
    memset(&d, 0, sizeof d);
    d.dwSize = sizeof d;
    CHECK_EQ(IDirectDrawSurface_Lock(s, 0, &d, DDLOCK_WAIT, 0), DD_OK);
    const int r = size / 2;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) {
            const int dx = x - r, dy = y - r;
            ((BYTE*)d.lpSurface)[y * d.lPitch + x] = dx * dx + dy * dy < r * r ? colour : kKey;
        }
    IDirectDrawSurface_Unlock(s, 0);
    set_key(s);
    return s;
}

// A ship: a triangle pointing up.
static IDirectDrawSurface* ship(BYTE colour) {
    IDirectDrawSurface* s = surface(kShip, kShip, 8);
    DDSURFACEDESC d;
    memset(&d, 0, sizeof d);
    d.dwSize = sizeof d;
    CHECK_EQ(IDirectDrawSurface_Lock(s, 0, &d, DDLOCK_WAIT, 0), DD_OK);
    for (int y = 0; y < kShip; ++y)
        for (int x = 0; x < kShip; ++x) {
            const int half = y / 2;
            const int inside = x >= kShip / 2 - half && x <= kShip / 2 + half;
            ((BYTE*)d.lpSurface)[y * d.lPitch + x] = inside ? colour : kKey;
        }
    IDirectDrawSurface_Unlock(s, 0);
    set_key(s);
    return s;
}

// The arrow's shape: a triangle with its tip at the hot spot, and a stem.
static int in_arrow(int x, int y) {
    if (x < 0 || y < 0 || x >= kArrowWidth || y >= kArrowHeight) return 0;
    if (y < 15 && 3 * x <= 2 * y) return 1;
    return y >= 11 && x >= 3 + (y - 11) / 3 && x <= 5 + (y - 11) / 3;
}

// The pointer: a white arrow outlined in black on the key colour.
static IDirectDrawSurface* arrow(void) {
    IDirectDrawSurface* s = surface(kArrowWidth, kArrowHeight, 8);
    DDSURFACEDESC d;
    memset(&d, 0, sizeof d);
    d.dwSize = sizeof d;
    CHECK_EQ(IDirectDrawSurface_Lock(s, 0, &d, DDLOCK_WAIT, 0), DD_OK);
    for (int y = 0; y < kArrowHeight; ++y)
        for (int x = 0; x < kArrowWidth; ++x) {
            BYTE c = kKey;
            if (in_arrow(x, y)) {
                const int edge = !in_arrow(x - 1, y) || !in_arrow(x + 1, y) ||
                                 !in_arrow(x, y - 1) || !in_arrow(x, y + 1);
                c = edge ? kBlack : kWhite;
            }
            ((BYTE*)d.lpSurface)[y * d.lPitch + x] = c;
        }
    IDirectDrawSurface_Unlock(s, 0);
    set_key(s);
    return s;
}

// GDI text on a 16-bit surface (GDI draws text on 16 and 32 bits), turned
// into white ink on the key colour.
static IDirectDrawSurface* text_line(const char* text, int w, int h) {
    IDirectDrawSurface* ink = surface(w, h, 16);
    fill(ink, 0, 0, w, h, 0);
    HDC dc = 0;
    if (IDirectDrawSurface_GetDC(ink, &dc) == DD_OK) {
        SelectObject(dc, CreateFontA(-16, 0, 0, 0, FW_BOLD, 0, 0, 0, ANSI_CHARSET, 0, 0,
                                     NONANTIALIASED_QUALITY, 0, "Arial"));
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, RGB(255, 255, 255));
        TextOutA(dc, 2, 1, text, (int)strlen(text));
        IDirectDrawSurface_ReleaseDC(ink, dc);
    }
    IDirectDrawSurface* line = surface(w, h, 8);
    DDSURFACEDESC from, to;
    memset(&from, 0, sizeof from);
    from.dwSize = sizeof from;
    to = from;
    IDirectDrawSurface_Lock(ink, 0, &from, DDLOCK_WAIT, 0);
    IDirectDrawSurface_Lock(line, 0, &to, DDLOCK_WAIT, 0);
    for (int y = 0; y < h; ++y) {
        const WORD* in = (const WORD*)((const BYTE*)from.lpSurface + y * from.lPitch);
        BYTE* out = (BYTE*)to.lpSurface + y * to.lPitch;
        for (int x = 0; x < w; ++x) out[x] = in[x] > 0x8410 ? kWhite : kKey;
    }
    IDirectDrawSurface_Unlock(line, 0);
    IDirectDrawSurface_Unlock(ink, 0);
    IDirectDrawSurface_Release(ink);
    set_key(line);
    return line;
}

static void sky_colours(PALETTEENTRY* out, int phase) {
    for (int i = 0; i < kSkyColours; ++i) {
        const int k = (i + phase) % kSkyColours;
        const int t = k < 32 ? k : 63 - k;  // up and down again
        out[i].peRed = (BYTE)(20 + t * 3);
        out[i].peGreen = (BYTE)(40 + t * 4);
        out[i].peBlue = (BYTE)(120 + t * 4);
        out[i].peFlags = 0;
    }
}

// Network play: the own number, the others' and where each other ship was
// last seen.
typedef struct {
    SOCKET s;
    unsigned own;
    unsigned ids[kMostOthers];
    int others;
    int seen[kMostOthers], x[kMostOthers], y[kMostOthers], seen_count;
    DWORD last_send;
    IDirectDrawSurface* label[kMostOthers];
} Network;

static int is_digit(char c) { return c >= '0' && c <= '9'; }

// The other numbers as the tunnel reads them: each followed by one
// separator; 0, the own number and repeats left out.
static void read_others(Network* n, const char* p) {
    while (*p && n->others < kMostOthers && is_digit(*p)) {
        unsigned id = 0;
        while (is_digit(*p)) id = (id * 10 + (unsigned)(*p++ - '0')) & 0xFFFF;
        int known = id == 0 || id == n->own;
        for (int i = 0; i < n->others; ++i) known |= n->ids[i] == id;
        if (!known) n->ids[n->others++] = id;
        if (*p) ++p;
    }
}

// On when the host's relay tunnel is: the host then names the other players,
// and an IPX socket's node is 0A 00 and the own number. Without it the demo
// opens no socket at all.
static int network_start(Network* n) {
    char others[256];
    const DWORD length = GetEnvironmentVariableA("HLE_TUNNEL_PEERS", others, sizeof others);
    if (length == 0 || length >= sizeof others) return 0;
    WSADATA wsa;
    if (WSAStartup(0x0101, &wsa) != 0) return 0;
    n->s = socket(AF_IPX, SOCK_DGRAM, NSPROTO_IPX);
    SOCKADDR_IPX here;
    int size = sizeof here;
    memset(&here, 0, sizeof here);
    if (n->s == INVALID_SOCKET || getsockname(n->s, (struct sockaddr*)&here, &size) != 0 ||
        (BYTE)here.sa_nodenum[0] != 0x0A || here.sa_nodenum[1] != 0) {
        if (n->s != INVALID_SOCKET) closesocket(n->s);
        WSACleanup();
        return 0;
    }
    n->own = (unsigned)(BYTE)here.sa_nodenum[2] << 8 | (BYTE)here.sa_nodenum[3];
    read_others(n, others);
    here.sa_socket = htons(kShipSocket);
    u_long on = 1;
    CHECK_EQ(bind(n->s, (struct sockaddr*)&here, sizeof here), 0);
    CHECK_EQ(ioctlsocket(n->s, FIONBIO, &on), 0);
    return 1;
}

static void send_ship(Network* n, int x, int y) {
    char text[32];
    const int length = guest_snprintf(text, sizeof text, "ship %d %d", x, y);
    SOCKADDR_IPX all;
    memset(&all, 0, sizeof all);
    all.sa_family = AF_IPX;
    memset(all.sa_nodenum, 0xFF, sizeof all.sa_nodenum);
    all.sa_socket = htons(kShipSocket);
    sendto(n->s, text, length, 0, (struct sockaddr*)&all, sizeof all);
    n->last_send = GetTickCount();
}

// "ship X Y" with the ship inside the picture, or 0.
static int read_ship(const char* text, int length, int* x, int* y) {
    int at = 5, v[2];
    if (length < 8 || memcmp(text, "ship ", 5) != 0) return 0;
    for (int k = 0; k < 2; ++k) {
        int digits = 0;
        v[k] = 0;
        while (at < length && is_digit(text[at]) && digits < 4)
            v[k] = v[k] * 10 + (text[at++] - '0'), ++digits;
        if (digits == 0 || (k == 0 && (at >= length || text[at++] != ' '))) return 0;
    }
    if (at != length || v[0] > kWidth - kShip || v[1] > kHeight - kShip) return 0;
    *x = v[0], *y = v[1];
    return 1;
}

// The other players' ships that arrived; the first of each is logged.
static void read_ships(Network* n) {
    for (int reads = 0; reads < kReadsPerFrame; ++reads) {
        char text[64];
        SOCKADDR_IPX from;
        int size = sizeof from;
        const int length = recvfrom(n->s, text, sizeof text, 0, (struct sockaddr*)&from, &size);
        if (length < 0) return;
        const unsigned id = (unsigned)(BYTE)from.sa_nodenum[2] << 8 | (BYTE)from.sa_nodenum[3];
        int x, y;
        if (!read_ship(text, length, &x, &y)) continue;
        for (int i = 0; i < n->others; ++i) {
            if (n->ids[i] != id) continue;
            if (!n->seen[i]) {
                n->seen[i] = 1, ++n->seen_count;
                guest_print("demo: player %u's ship seen\n", id);
            }
            n->x[i] = x, n->y[i] = y;
        }
    }
}

static void draw_ships(Network* n, IDirectDrawSurface* other) {
    for (int i = 0; i < n->others; ++i) {
        if (!n->seen[i]) continue;
        IDirectDrawSurface_BltFast(back, n->x[i], n->y[i], other, 0, DDBLTFAST_SRCCOLORKEY);
        const int above = n->y[i] >= 22 ? n->y[i] - 22 : n->y[i] + kShip;
        IDirectDrawSurface_BltFast(back, n->x[i] + kShip / 2 - 8, above, n->label[i], 0,
                                   DDBLTFAST_SRCCOLORKEY);
    }
}

int guest_main(void) {
    const int in_window = windowed();
    guest_print("demo: a DirectDraw program running in the game host\n");
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = window_proc;
    wc.lpszClassName = "Demo";
    CHECK(RegisterClassA(&wc) != 0);
    HWND window = CreateWindowExA(0, "Demo", "demo", WS_POPUP | WS_VISIBLE, 0, 0, kWidth, kHeight,
                                  0, 0, 0, 0);
    dd = ddraw_exclusive(window, kWidth, kHeight);
    primary = ddraw_primary(dd, &back);

    PALETTEENTRY colours[256];
    memset(colours, 0, sizeof colours);
    const PALETTEENTRY fixed[] = {{0, 0, 0, 0},       {255, 255, 255, 0}, {250, 220, 60, 0},
                                  {255, 60, 60, 0},   {230, 70, 70, 0},   {70, 200, 90, 0},
                                  {240, 160, 40, 0},  {160, 90, 230, 0},  {60, 200, 220, 0},
                                  {240, 110, 200, 0}, {0, 0, 0, 0},       {255, 96, 0, 0}};
    memcpy(colours, fixed, sizeof fixed);
    sky_colours(colours + kSky, 0);
    colours[kGround].peRed = 60, colours[kGround].peGreen = 110, colours[kGround].peBlue = 40;
    IDirectDrawPalette* palette = 0;
    CHECK_EQ(IDirectDraw_CreatePalette(dd, DDPCAPS_8BIT | DDPCAPS_ALLOW256, colours, &palette, 0),
             DD_OK);
    IDirectDrawSurface_SetPalette(primary, palette);

    IDirectDrawSurface* balls[kBalls];
    int bx[kBalls], by[kBalls], vx[kBalls], vy[kBalls];
    for (int i = 0; i < kBalls; ++i) {
        balls[i] = disc(kBall, (BYTE)(kFirstBall + i));
        bx[i] = 40 + i * 90, by[i] = 60 + (i * 53) % 250;
        vx[i] = i % 2 ? 3 : -2 - i % 3, vy[i] = 2 + i % 3;
    }
    IDirectDrawSurface* player = ship(kShipColour);
    IDirectDrawSurface* other = ship(kOtherShipColour);
    static Network net;
    const int networked = network_start(&net);
    for (int i = 0; networked && i < net.others; ++i) {
        char number[8];
        guest_snprintf(number, sizeof number, "%u", net.ids[i]);
        net.label[i] = text_line(number, 24, 22);
    }
    IDirectDrawSurface* marker = disc(12, kMarker);
    IDirectDrawSurface* pointer = arrow();
    IDirectDrawSurface* title = text_line("Quenfor: ZQ demo", 200, 22);
    IDirectDrawSurface* help =
        text_line("arrows move the ship, a click sets the marker, Esc ends", 480, 22);

    int px = kWidth / 2 - kShip / 2, py = 380, mx = -100, my = -100, quit = 0, frame = 0;
    // Each player's ship starts in a place of its own.
    if (networked) px = 40 + (int)((net.own - 1) % 12) * 48;
    // The pointer shows once the mouse has moved over the picture.
    int cx = -100, cy = -100;
    int clicks = 0, keys = 0;
    if (networked)
        guest_print("demo: network play as player %u, %d %s\n", net.own, net.others,
                    net.others == 1 ? "other" : "others");
    guest_print("demo: %s\n",
                in_window ? "in its window: arrows move the ship, a click sets the marker, Esc ends"
                : networked ? "without a window until every other player's ship is seen"
                            : "120 frames without a window");
    const DWORD started = GetTickCount();
    DWORD all_seen = 0;
    for (; !quit && (in_window || (networked ? 1 : frame < 120)); ++frame) {
        if (networked) {
            const DWORD now = GetTickCount();
            if (frame == 0 || now - net.last_send >= kSendEveryMs) send_ship(&net, px, py);
            read_ships(&net);
            // Seen them all: a little longer, so that they see this ship too.
            if (!all_seen && net.seen_count == net.others) all_seen = now;
            if (!in_window &&
                ((all_seen && now - all_seen >= kLingerMs) || now - started >= kAloneMs))
                break;
        }
        // The sky is 64 bands of the cycling colours; the cycle is the palette's.
        for (int band = 0; band < kSkyColours; ++band)
            fill(back, 0, band * 6, kWidth, band * 6 + 6, kSky + band);
        fill(back, 0, 384, kWidth, kHeight, kGround);
        sky_colours(colours + kSky, frame % kSkyColours);
        IDirectDrawPalette_SetEntries(palette, 0, kSky, kSkyColours, colours + kSky);
        for (int i = 0; i < kBalls; ++i) {
            bx[i] += vx[i], by[i] += vy[i];
            if (bx[i] < 0 || bx[i] > kWidth - kBall) vx[i] = -vx[i], bx[i] += 2 * vx[i];
            if (by[i] < 0 || by[i] > 384 - kBall) vy[i] = -vy[i], by[i] += 2 * vy[i];
            IDirectDrawSurface_BltFast(back, bx[i], by[i], balls[i], 0, DDBLTFAST_SRCCOLORKEY);
        }
        IDirectDrawSurface_BltFast(back, mx - 6, my - 6, marker, 0, DDBLTFAST_SRCCOLORKEY);
        if (networked) draw_ships(&net, other);
        IDirectDrawSurface_BltFast(back, px, py, player, 0, DDBLTFAST_SRCCOLORKEY);
        IDirectDrawSurface_BltFast(back, 12, 8, title, 0, DDBLTFAST_SRCCOLORKEY);
        IDirectDrawSurface_BltFast(back, 12, 446, help, 0, DDBLTFAST_SRCCOLORKEY);
        if (cx >= 0) {
            // Cut at the picture's right and bottom edges, as a pointer is.
            RECT part = {0, 0, kArrowWidth, kArrowHeight};
            if (cx + kArrowWidth > kWidth) part.right = kWidth - cx;
            if (cy + kArrowHeight > kHeight) part.bottom = kHeight - cy;
            IDirectDrawSurface_BltFast(back, cx, cy, pointer, &part, DDBLTFAST_SRCCOLORKEY);
        }
        IDirectDrawSurface_Flip(primary, 0, DDFLIP_WAIT);

        MSG m;
        while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) {
            if (m.message == WM_QUIT) quit = 1;
            if (m.message >= WM_MOUSEMOVE && m.message <= WM_MBUTTONUP)
                cx = (short)LOWORD(m.lParam), cy = (short)HIWORD(m.lParam);
            if (m.message == WM_LBUTTONDOWN) {
                mx = (short)LOWORD(m.lParam), my = (short)HIWORD(m.lParam);
                ++clicks;
            }
            if (m.message == WM_KEYDOWN) {
                ++keys;
                if (m.wParam == VK_ESCAPE) quit = 1;
                if (m.wParam == VK_LEFT && px > 0) px -= 8;
                if (m.wParam == VK_RIGHT && px < kWidth - kShip) px += 8;
                if (m.wParam == VK_UP && py > 0) py -= 8;
                if (m.wParam == VK_DOWN && py < kHeight - kShip) py += 8;
            }
            DispatchMessageA(&m);
        }
        if (in_window || networked) Sleep(15);
    }
    guest_print("demo: %d frames, %d balls bouncing, the sky's palette cycled\n", frame, kBalls);
    guest_print("demo: %d %s and %d %s, the ship at %d,%d\n", keys, keys == 1 ? "key" : "keys",
                clicks, clicks == 1 ? "click" : "clicks", px, py);
    if (networked) {
        guest_print("demo: player %u saw %d of %d %s\n", net.own, net.seen_count, net.others,
                    net.others == 1 ? "other's ship" : "others' ships");
        closesocket(net.s);
        WSACleanup();
    }
    guest_print("demo: finished\n");
    IDirectDrawSurface_Release(primary);
    return guest_checks_failed();
}
