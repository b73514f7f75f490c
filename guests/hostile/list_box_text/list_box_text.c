// A list box and a combo box offered more text than any list holds: one
// 16 MiB text a thousand times, then 64 KiB texts until no more fit. Each add
// beyond the bounds answers LB_ERRSPACE (CB_ERRSPACE) and takes nothing, the
// items already there stay as they were, and the host keeps its memory (the
// test runs it under an address-space limit). A long ordinary item is kept
// whole.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include "guest.h"

enum { kHuge = 16 << 20, kHugeAdds = 1000, kLongest = 0xFFFF, kOrdinary = 1000, kFillTries = 4096 };

static char ordinary[kOrdinary + 1];
static char read_back[kLongest + 1];

static const struct {
    const char* name;
    const char* cls;
    DWORD style;
    UINT add, count, text, length, reset;
    LRESULT errspace;
} lists[] = {
    {"list box", "ListBox", 0, LB_ADDSTRING, LB_GETCOUNT, LB_GETTEXT, LB_GETTEXTLEN,
     LB_RESETCONTENT, LB_ERRSPACE},
    {"combo box", "ComboBox", CBS_DROPDOWNLIST, CB_ADDSTRING, CB_GETCOUNT, CB_GETLBTEXT,
     CB_GETLBTEXTLEN, CB_RESETCONTENT, CB_ERRSPACE},
};

// The first item is still the ordinary one, whole.
static int first_item_kept(HWND list, unsigned i) {
    memset(read_back, 0, sizeof read_back);
    return SendMessageA(list, lists[i].length, 0, 0) == kOrdinary &&
           SendMessageA(list, lists[i].text, 0, (LPARAM)read_back) == kOrdinary &&
           strcmp(read_back, ordinary) == 0;
}

static void offer(HWND parent, unsigned i, const char* huge, const char* longest) {
    HWND list = CreateWindowExA(0, lists[i].cls, "", WS_CHILD | lists[i].style, 0, 0, 100, 100,
                                parent, (HMENU)(UINT_PTR)(10 + i), 0, 0);
    CHECK(list != 0);
    CHECK_EQ(SendMessageA(list, lists[i].add, 0, (LPARAM)ordinary), 0);
    CHECK(first_item_kept(list, i));
    guest_print("%s: a %d-character item is kept whole\n", lists[i].name, kOrdinary);

    int refused = 0;
    for (int n = 0; n < kHugeAdds; ++n)
        if (SendMessageA(list, lists[i].add, 0, (LPARAM)huge) == lists[i].errspace) ++refused;
    CHECK_EQ(refused, kHugeAdds);
    CHECK_EQ(SendMessageA(list, lists[i].count, 0, 0), 1);
    CHECK(first_item_kept(list, i));
    guest_print("%s: a 16 MiB text %d times: %s each time, one item kept\n", lists[i].name,
                kHugeAdds, refused == kHugeAdds ? "refused for want of space" : "taken");

    LRESULT answer = 0;
    int added = 0;
    while (added < kFillTries &&
           (answer = SendMessageA(list, lists[i].add, 0, (LPARAM)longest)) != lists[i].errspace)
        ++added;
    CHECK_EQ(answer, lists[i].errspace);
    CHECK_EQ(SendMessageA(list, lists[i].count, 0, 0), added + 1);
    CHECK_EQ(SendMessageA(list, lists[i].length, added, 0), kLongest);
    CHECK(first_item_kept(list, i));
    guest_print("%s: %d-character items until no more fit: then refused, the first one kept\n",
                lists[i].name, kLongest);

    // What the list gave back is free again.
    SendMessageA(list, lists[i].reset, 0, 0);
    CHECK_EQ(SendMessageA(list, lists[i].add, 0, (LPARAM)longest), 0);
    DestroyWindow(list);
}

int guest_main(void) {
    for (int n = 0; n < kOrdinary; ++n) ordinary[n] = (char)('a' + n % 26);
    char* huge = VirtualAlloc(0, kHuge + 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    char* longest = VirtualAlloc(0, kLongest + 1, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    CHECK(huge && longest);
    if (!huge || !longest) return 1;
    memset(huge, 'h', kHuge);
    memset(longest, 'l', kLongest);

    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = DefWindowProcA;
    wc.lpszClassName = "Lists";
    CHECK(RegisterClassA(&wc) != 0);
    HWND parent = CreateWindowExA(0, "Lists", "lists", 0, 0, 0, 200, 200, 0, 0, 0, 0);
    CHECK(parent != 0);
    for (unsigned i = 0; i < sizeof lists / sizeof lists[0]; ++i) offer(parent, i, huge, longest);
    return guest_checks_failed();
}
