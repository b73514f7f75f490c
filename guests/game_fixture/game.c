// A small game for the host's adaptations: a window and its message loop, a
// movie, a main menu, a battle loop with a map, a sidebar and a pointer, and
// a save. The host finds its functions by the game's names (see names.txt)
// and its byte patterns (game.S); what reaches the game is logged as
// "[guest]" lines, and a script steers it through the control block.
#include <windows.h>

#include "game_layout.h"
#include "guest.h"

// game.S
extern BYTE zq_Map[];
extern DWORD zq_Frame, zq_GameActive, zq_Movie_Key;
extern BYTE zq_Session[];
int zq_Main_Menu(void);
int zq_Select_MPlayer_Game(void);
void zq_Call_Back(void);
void zq_Main_Game(void);
void zq_Process_Mouse(void);
void zq_Draw_Mouse(void);
int zq_VQ_Call_Back(void);
void zq_Sidebar_AI(void);

// The words change from outside this code, so every read must go to memory, hence volatile. The
// pointer is null until guest_main commits the block, so nothing may call control_word before
// that.
static volatile DWORD* control;
static HWND window;
// mouse_drawn_last starts at 1, so a first frame with the pointer processed logs nothing and one
// without it logs "pointer not drawn".
static int mouse_processed, mouse_drawn_last = 1;
static DWORD sidebar_key;

// Offsets are in bytes while control counts DWORDs, so CONTROL_SKIRMISH_ANSWER (0x08) reads
// control[2].
static DWORD control_word(DWORD offset) { return control[offset / 4]; }
static void set_control_word(DWORD offset, DWORD value) { control[offset / 4] = value; }

static LRESULT CALLBACK window_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    switch (m) {
        case WM_KEYDOWN:
            // Escape also leaves its code for the movie's callback, then falls through so that it
            // is logged like other keys.
            if (wp == VK_ESCAPE) zq_Movie_Key = 27;
            // fall through
        case WM_KEYUP:
        case WM_LBUTTONDOWN:
        case WM_LBUTTONUP:
            guest_log_input(m, wp, lp);
            return 0;
    }
    return DefWindowProcA(w, m, wp, lp);
}

// Empties the queue and returns at once when nothing waits, so callers can go on with their frame.
static void pump(void) {
    MSG m;
    while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
}

// The game's once-a-frame work outside the battle's own loop.
void fx_call_back(void) {
    pump();
    zq_Process_Mouse();
    zq_Draw_Mouse();
    // The word is copied and then reset to NO_VALUE, so one poke gives one key. The copy is static
    // because the sidebar receives its address, not its value.
    sidebar_key = control_word(CONTROL_SIDEBAR_KEY);
    if (sidebar_key != NO_VALUE) {
        set_control_word(CONTROL_SIDEBAR_KEY, NO_VALUE);
        // Logged whether or not the sidebar takes it, so a script can tell
        // that the key was read.
        guest_log("sidebar key %u", (unsigned)sidebar_key);
        // EDX carries the address, as the register convention has it for a second argument. The
        // memory clobber makes the compiler store sidebar_key before the call.
        __asm__ volatile("call _zq_Sidebar_AI" : : "d"(&sidebar_key) : "memory");
    }
    Sleep(5);
}

void bf_frame(void);  // battlefield.c

// Runs one frame and answers 0 while the mission goes on, or the poked kind of ending.
int fx_main_loop(void) {
    ++zq_Frame;
    bf_frame();
    zq_Call_Back();
    // Read after zq_Call_Back, so it covers the pointer work of this frame. A line is logged just
    // on a change, and the count then restarts for the next frame.
    int drawn = mouse_processed != 0;
    if (drawn != mouse_drawn_last) guest_log(drawn ? "pointer drawn" : "pointer not drawn");
    mouse_drawn_last = drawn;
    mouse_processed = 0;
    DWORD end = control_word(CONTROL_MISSION_END);
    if (end == NO_VALUE) return 0;
    // Cleared once taken, or the next battle would end on its first frame.
    set_control_word(CONTROL_MISSION_END, NO_VALUE);
    return (int)end;
}

void fx_mission_end(int kind) {
    // Any kind but 1 and 2 is logged as a restart.
    guest_log("mission ends (%s)", kind == 1 ? "win" : kind == 2 ? "lose" : "restart");
    for (int i = 0; i < 4; ++i) zq_Call_Back();
}

void fx_map_redraw(BYTE* map, DWORD full) {
    // Both positions share one DWORD: 0x00800100 is logged as 0100,0080, x first.
    DWORD wanted = *(DWORD*)(map + MAP_VIEW_WANTED);
    guest_log("map drawn (%u) at %04X,%04X", (unsigned)full, (unsigned)(wanted & 0xFFFF),
              (unsigned)(wanted >> 16));
}

void fx_process_mouse(void) { ++mouse_processed; }
void fx_draw_mouse(void) {}
void fx_draw_cursor(DWORD cursor) { guest_log("cursor %u shown", (unsigned)cursor); }
void fx_hide_mouse(void) { guest_log("Hide_Mouse"); }
void fx_show_mouse(void) { guest_log("Show_Mouse"); }

void fx_sidebar_activate(DWORD control_value) {
    guest_log("sidebar activate %u", (unsigned)control_value);
}

// Reads table[1] whatever count says, so the table needs at least two entries. It then polls for a
// pick with zq_Call_Back between reads. 0 is a real pick, as NO_VALUE marks the empty word.
int fx_menu_wait(DWORD* table, int count) {
    guest_log("main menu: %d entries, the second %u", count, (unsigned)table[1]);
    DWORD pick;
    while ((pick = control_word(CONTROL_MENU_PICK)) == NO_VALUE) zq_Call_Back();
    set_control_word(CONTROL_MENU_PICK, NO_VALUE);
    return (int)pick;
}

int fx_multiplayer_dialog(void) {
    guest_log("the multiplayer choice");
    return 0;
}

int fx_skirmish_setup(int how) {
    // Unlike the menu pick, this word is not reset, so a poked answer holds for later set-ups too.
    DWORD answer = control_word(CONTROL_SKIRMISH_ANSWER);
    guest_log("skirmish set-up %d: %u", how, (unsigned)answer);
    return (int)answer;
}

// Answers 1 when the whole text was written, and 0 when the file cannot be created or the write
// falls short. Slot 7 goes to SAVEGAME.007.
int fx_save_game(int slot, const char* description) {
    // The game's own Call_Back runs inside a save, as the game's does.
    zq_Call_Back();
    char name[32];
    guest_snprintf(name, sizeof name, SAVE_FILE_FORMAT, slot);
    HANDLE f = CreateFileA(name, GENERIC_WRITE, 0, 0, CREATE_ALWAYS, 0, 0);
    if (f == INVALID_HANDLE_VALUE) return 0;
    char text[128];
    int n = guest_snprintf(text, sizeof text, "%s\nframe %u\n", description, (unsigned)zq_Frame);
    DWORD written = 0;
    WriteFile(f, text, (DWORD)n, &written, 0);
    CloseHandle(f);
    guest_log("saved slot %d", slot);
    return written == (DWORD)n;
}

static void play_movie(void) {
    guest_log("movie starts");
    for (int frame = 0; frame < 2000; ++frame) {
        // Messages come first, so an Escape that is waiting has set zq_Movie_Key before
        // zq_VQ_Call_Back runs. Left alone, 2000 turns of 5 ms last at least about ten seconds.
        pump();
        if (zq_VQ_Call_Back()) {
            guest_log("movie left at a frame");
            return;
        }
        Sleep(5);
    }
    guest_log("movie played to its end");
}

static void battle(void) {
    *(int*)(zq_Map + MAP_BATTLE) = 1;
    // Both marks of a running battle are set before zq_Main_Game and cleared after it returns, so
    // the menu never runs with them up.
    zq_GameActive = 1;
    guest_log("battle starts");
    zq_Main_Game();
    *(int*)(zq_Map + MAP_BATTLE) = 0;
    zq_GameActive = 0;
    guest_log("battle over");
}

int guest_main(void) {
    // The address is fixed because scripts poke it by number; a block placed elsewhere would be of
    // no use.
    control = (volatile DWORD*)VirtualAlloc((void*)CONTROL_BASE, CONTROL_SIZE,
                                            MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    CHECK_EQ((DWORD)control, (DWORD)CONTROL_BASE);
    if (!control) return guest_checks_failed();
    // Fresh pages hold zeros, and a zero would count as a poke: the menu would take it as
    // ANSWER_NEW_GAME.
    for (DWORD i = 0; i < 16; ++i) control[i] = NO_VALUE;
    set_control_word(CONTROL_SKIRMISH_ANSWER, 1);

    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = window_proc;
    wc.lpszClassName = "GameFixture";
    CHECK(RegisterClassA(&wc) != 0);
    window = CreateWindowExA(0, "GameFixture", "game", WS_POPUP | WS_VISIBLE, 0, 0, 640, 480, 0, 0,
                             0, 0);
    CHECK(window != 0);
    SetFocus(window);
    guest_log("ready");

    play_movie();
    for (;;) {
        // An answer of 0 plays a battle and 1 opens the multiplayer choice. 6, or 99 and above,
        // leaves the loop; another answer, such as 3, brings the menu back.
        int answer = zq_Main_Menu();
        guest_log("menu answer %d", answer);
        if (answer == ANSWER_NEW_GAME) {
            battle();
        } else if (answer == ANSWER_MULTIPLAYER) {
            int game = zq_Select_MPlayer_Game();
            guest_log("multiplayer answered %d, session %u", game, (unsigned)zq_Session[0]);
        } else if (answer == ANSWER_EXIT || answer >= ANSWER_QUIT) {
            break;
        }
    }
    guest_log("done");
    return guest_checks_failed();
}
