// The "[guest]" lines a window procedure logs for the input it receives.
#include <windows.h>

#include "guest.h"

int guest_log_input(unsigned message, unsigned wparam, long lparam) {
    // The position is packed as two signed 16-bit halves. Going through short keeps negative
    // values, which occur when a captured pointer leaves the window: 0xFFFB becomes -5. Key
    // messages carry other data in lparam, so their cases leave x and y alone.
    int x = (int)(short)LOWORD(lparam), y = (int)(short)HIWORD(lparam);
    switch (message) {
        case WM_KEYDOWN:
            guest_log("key down 0x%X", wparam);
            return 1;
        case WM_KEYUP:
            guest_log("key up 0x%X", wparam);
            return 1;
        case WM_LBUTTONDOWN:
            guest_log("left down %d,%d", x, y);
            return 1;
        case WM_LBUTTONUP:
            guest_log("left up %d,%d", x, y);
            return 1;
        case WM_RBUTTONDOWN:
            guest_log("right down %d,%d", x, y);
            return 1;
        case WM_RBUTTONUP:
            guest_log("right up %d,%d", x, y);
            return 1;
        case WM_MOUSEMOVE:
            guest_log("move %d,%d", x, y);
            return 1;
    }
    return 0;
}
