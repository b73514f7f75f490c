// A program that stops asking for messages: it shows a picture (left half
// blue, right half green, a white border), writes "hanging: <kind>" and then,
// by its argument, loops for ever without a call ("loop"), waits for ever on
// an event no one sets ("event") or sleeps for ever ("sleep"). Only its
// window's close can end it.
#include <ddraw.h>
#include <windows.h>

#include "../../ddraw/common/ddraw_guest.h"
#include "guest.h"

enum { kWidth = 640, kHeight = 480 };
enum { kBlack, kWhite, kBlue, kGreen };

static const char* kind(void) {
    const char* line = GetCommandLineA();
    const char* last = line;
    for (const char* p = line; *p; ++p)
        if (*p == ' ') last = p + 1;
    return last;
}

int guest_main(void) {
    const char* how = kind();
    HWND window = ddraw_plain_window("Hang", kWidth, kHeight);
    IDirectDraw* dd = ddraw_exclusive(window, kWidth, kHeight);
    IDirectDrawSurface* primary = ddraw_primary(dd, 0);
    PALETTEENTRY colours[256];
    memset(colours, 0, sizeof colours);
    const PALETTEENTRY used[] = {{0, 0, 0, 0}, {255, 255, 255, 0}, {0, 0, 200, 0}, {0, 160, 0, 0}};
    memcpy(colours, used, sizeof used);
    IDirectDrawPalette* palette = 0;
    CHECK_EQ(IDirectDraw_CreatePalette(dd, DDPCAPS_8BIT | DDPCAPS_ALLOW256, colours, &palette, 0),
             DD_OK);
    CHECK_EQ(IDirectDrawSurface_SetPalette(primary, palette), DD_OK);
    ddraw_fill(primary, 0, 0, kWidth, kHeight, kWhite);
    ddraw_fill(primary, 4, 4, kWidth / 2, kHeight - 4, kBlue);
    ddraw_fill(primary, kWidth / 2, 4, kWidth - 4, kHeight - 4, kGreen);

    guest_print("hanging: %s\n", how);
    if (strcmp(how, "event") == 0) {
        HANDLE never = CreateEventA(0, TRUE, FALSE, 0);
        CHECK(never != 0);
        WaitForSingleObject(never, INFINITE);
    } else if (strcmp(how, "sleep") == 0) {
        Sleep(INFINITE);
    } else {
        // A jump to itself: no call, no message, only the branch budget.
        for (;;) __asm__ volatile("");
    }
    guest_print("hang: woke\n");
    return 1;
}
