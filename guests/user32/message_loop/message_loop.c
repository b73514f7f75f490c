// A window program's life: a class, a top-level window with a menu from the
// resources and a child, a timer, a PeekMessageA loop with TranslateMessage
// and DispatchMessageA, posted messages, WM_QUIT through GetMessageA, and
// DestroyWindow. With the argument "input" it also waits for the keys and
// clicks the test injects: Shift+H, I, a click on the child, then one on the
// main window.
#include <windows.h>

#include "guest.h"
#include "ids.h"

static HWND main_window, child_window;
// The loops in guest_main end on these counts; clicks adds up the presses on both windows.
static int input_mode, timers, clicks;
// At most seven characters are stored, which leaves the eighth byte for the terminator guest_main
// writes.
static char typed[8];
static int typed_count;

static LRESULT CALLBACK main_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    switch (m) {
        case WM_CREATE: {
            const CREATESTRUCTA* cs = (const CREATESTRUCTA*)l;
            guest_print("create main %dx%d at %d,%d \"%s\"\n", cs->cx, cs->cy, cs->x, cs->y,
                        cs->lpszName);
            return 0;
        }
        case WM_PARENTNOTIFY:
            // The low word is the event and the high word the child's id, so the child made in
            // guest_main prints 5.
            if (LOWORD(w) == WM_CREATE)
                guest_print("parent notified of child %d\n", (int)HIWORD(w));
            return 0;
        case WM_TIMER:
            // Tests the count before it is raised: the first two ticks print, and the second
            // raises it to 2 and kills the timer. A further tick would neither print nor kill it
            // again.
            if (timers < 2) guest_print("timer %u\n", (unsigned)w);
            if (++timers == 2) CHECK_EQ(KillTimer(h, 7), TRUE);
            return 0;
        // TranslateMessage in pump makes this from a key press, so Shift+H arrives as one H.
        case WM_CHAR:
            guest_print("char %c\n", (char)w);
            if (typed_count < 7) typed[typed_count++] = (char)w;
            return 0;
        case WM_LBUTTONDOWN:
            // The short casts keep the sign of each 16-bit half, so -1 prints as -1 and not 65535.
            guest_print("click main at %d,%d\n", (short)LOWORD(l), (short)HIWORD(l));
            ++clicks;
            return 0;
        case WM_USER + 1:
            guest_print("user %u %u\n", (unsigned)w, (unsigned)l);
            return 0;
        // No PostQuitMessage here: guest_main posts the quit itself and destroys the window after
        // its loop has ended.
        case WM_DESTROY:
            guest_print("destroy main\n");
            return 0;
    }
    return DefWindowProcA(h, m, w, l);
}

static LRESULT CALLBACK child_proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    switch (m) {
        case WM_CREATE:
            guest_print("create child\n");
            return 0;
        case WM_LBUTTONDOWN:
            guest_print("click child at %d,%d\n", (short)LOWORD(l), (short)HIWORD(l));
            ++clicks;
            return 0;
        case WM_DESTROY:
            guest_print("destroy child\n");
            return 0;
    }
    return DefWindowProcA(h, m, w, l);
}

static void register_class(const char* name, WNDPROC proc) {
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleA(0);
    wc.lpszClassName = name;
    CHECK(RegisterClassA(&wc) != 0);
}

static void show_menus(HMENU menu) {
    HMENU game = GetSubMenu(menu, 0);
    // Positions count from 0, so this is the submenu at the fourth entry of the first menu.
    HMENU level = GetSubMenu(game, 3);
    guest_print("menu: %d items, game %d, level %d, help id %u\n", GetMenuItemCount(menu),
                GetMenuItemCount(game), GetMenuItemCount(level), GetMenuItemID(menu, 1));
    guest_print("game ids %u %u %u\n", GetMenuItemID(game, 0), GetMenuItemID(game, 1),
                GetMenuItemID(game, 4));
    // CheckMenuItem returns the state before the change, so the old mark comes from it and the new
    // one from GetMenuState.
    const unsigned was = CheckMenuItem(menu, ID_SOUND, MF_CHECKED);
    guest_print("check sound: was %u, now %u\n", was,
                (unsigned)(GetMenuState(menu, ID_SOUND, MF_BYCOMMAND) & MF_CHECKED));
    // Checks ID_NORMAL and clears the rest of the range 110 to 112, so the marks print as 0 8 0.
    CheckMenuRadioItem(menu, ID_EASY, ID_HARD, ID_NORMAL, MF_BYCOMMAND);
    guest_print("level checks %u %u %u\n", (unsigned)(GetMenuState(menu, ID_EASY, 0) & MF_CHECKED),
                (unsigned)(GetMenuState(menu, ID_NORMAL, 0) & MF_CHECKED),
                (unsigned)(GetMenuState(menu, ID_HARD, 0) & MF_CHECKED));
}

// One PeekMessageA round; false once the loop has run for 20 s.
static int pump(MSG* msg, DWORD start) {
    // The unsigned difference stays right when the tick count wraps: start 0xFFFFFFF0 and now 0x10
    // give 32.
    if (GetTickCount() - start > 20000) {
        guest_print("timed out\n");
        return 0;
    }
    // PeekMessageA does not wait, so an empty queue still returns 1 and the caller tests its
    // counts and the time limit again.
    if (PeekMessageA(msg, 0, 0, 0, PM_REMOVE)) {
        TranslateMessage(msg);
        DispatchMessageA(msg);
    }
    return 1;
}

int guest_main(void) {
    const char* line = GetCommandLineA();
    // All that follows the first space has to equal "input"; with no space the && stops before
    // strcmp gets a null-based pointer.
    input_mode = strchr(line, ' ') && strcmp(strchr(line, ' ') + 1, "input") == 0;
    HINSTANCE self = GetModuleHandleA(0);
    register_class("LoopMain", main_proc);
    register_class("LoopChild", child_proc);
    HMENU menu = LoadMenuA(self, MAKEINTRESOURCEA(1));
    CHECK(menu != 0);
    // WM_CREATE is sent before CreateWindowExA returns, so main_proc runs while main_window is
    // still null.
    main_window =
        CreateWindowExA(0, "LoopMain", "Loop", WS_VISIBLE, 10, 20, 200, 150, 0, menu, self, 0);
    child_window = CreateWindowExA(0, "LoopChild", 0, WS_CHILD | WS_VISIBLE, 30, 40, 50, 30,
                                   main_window, (HMENU)5, self, 0);
    CHECK(main_window != 0 && child_window != 0);
    CHECK(GetMenu(main_window) == menu);
    show_menus(menu);
    HCURSOR corner = LoadCursorA(self, MAKEINTRESOURCEA(2));
    guest_print("cursors %x %x %x\n", (unsigned)(UINT_PTR)corner,
                (unsigned)(UINT_PTR)LoadCursorA(self, MAKEINTRESOURCEA(2)),
                (unsigned)(UINT_PTR)LoadCursorA(0, IDC_ARROW));
    SetCursor(corner);
    // Keys go to the window with the focus, and only main_proc collects characters.
    SetFocus(main_window);

    MSG msg;
    DWORD start = GetTickCount();
    // The injected input first, then the timer, so the order is the same
    // however fast the host runs.
    while (input_mode && (clicks < 2 || typed_count < 2) && pump(&msg, start)) {
    }
    typed[typed_count] = 0;
    if (input_mode) guest_print("typed \"%s\"\n", typed);
    CHECK_EQ(SetTimer(main_window, 7, 5, 0), (UINT_PTR)7);
    // start is not renewed, so the input and the timer share one limit of 20 s.
    while (timers < 2 && pump(&msg, start)) {
    }

    PostMessageA(main_window, WM_USER + 1, 3, 4);
    // WM_QUIT comes out only when no posted message is left, so "user 3 4" prints before the loop
    // ends. GetMessageA then returns 0 with the 5 in wParam.
    PostQuitMessage(5);
    while (GetMessageA(&msg, 0, 0, 0)) DispatchMessageA(&msg);
    guest_print("quit %u\n", (unsigned)msg.wParam);
    // Takes the child with it, and both procedures hear WM_DESTROY before this returns.
    CHECK(DestroyWindow(main_window));
    CHECK(!IsWindow(child_window));
    return guest_checks_failed();
}
