// The list model that list boxes and combo boxes share, their procedures,
// owner-draw painting and the measuring run after creation. Every access
// to an item through the selection word tests it against the count first.
#include <strings.h>

#include <cstring>
#include <string>

#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "winui/coord_math.h"
#include "winui/user32_internal.h"

namespace {

// Holds the items of list boxes and combo boxes in host memory and answers the messages sent to
// them. Both window procedures offer a message to list_common_message first; what it does not
// handle goes to their own switch and then to default_window_proc. The selection is one word of
// the window's control state, 0xFFFFFFFF when nothing is selected. Drawing, focus changes and
// parent notices can run guest code that destroys the window, so code that needs the record
// afterwards looks it up again by handle.
constexpr u32 kWmMeasureItem = 0x2C;
constexpr u32 kWmGetDlgCode = 0x87;
constexpr u32 kWmCommand = 0x111;
constexpr u32 kWmLButtonDown = 0x201;
constexpr u32 kWmLButtonDblClk = 0x203;
constexpr u32 kVkUp = 0x26;
constexpr u32 kVkDown = 0x28;

constexpr u32 kLbErr = 0xFFFFFFFF;
constexpr u32 kLbErrSpace = 0xFFFFFFFE;
// A list box of Windows 95 holds at most 32,767 items, each text within a
// 64 KiB block with its terminator; beyond the memory there is, an add
// answers LB_ERRSPACE. The host's memory for the items of every list and
// combo box together is bounded likewise, so a guest cannot make the host
// take its memory through them.
constexpr u32 kMaxListItems = 32767;
constexpr u32 kMaxItemText = 0xFFFF;
// 64 MiB, shared by all lists together.
constexpr u64 kListMemoryBudget = u64{64} << 20;

// The sum of array_cost and text_cost over what the lists hold now. Whatever allocates or frees an
// array or a text must adjust it by the same amount, since insert_list_item subtracts it from the
// budget in unsigned arithmetic.
u64 list_memory_held = 0;

// A list holds its item array as allocated (it does not shrink when items
// go) and each text with its terminator.
u64 array_cost(u32 capacity) { return u64{capacity} * sizeof(ListItem); }
u64 text_cost(const char* text) { return std::strlen(text) + 1; }

constexpr u32 kLbnSelChange = 1;
constexpr u32 kLbnDblClk = 2;
constexpr u32 kCbnDropDown = 7;
constexpr u32 kCbnCloseUp = 8;
constexpr u32 kLbsNotify = 1;

constexpr u32 kOdtListBox = 2;
constexpr u32 kOdtComboBox = 3;
constexpr u32 kOdsSelected = 1;
constexpr u32 kOdsFocus = 0x10;
constexpr u32 kOdsComboBoxEdit = 0x1000;

// The messages list_common_message serves, named by their list box form.
enum ListMessage : u32 {
    kAddString = 0x180,
    kInsertString = 0x181,
    kDeleteString = 0x182,
    kResetContent = 0x184,
    kSetSel = 0x185,
    kSetCurSel = 0x186,
    kGetSel = 0x187,
    kGetCurSel = 0x188,
    kGetText = 0x189,
    kGetTextLen = 0x18A,
    kGetCount = 0x18B,
    kSelectString = 0x18C,
    kGetTopIndex = 0x18E,
    kFindString = 0x18F,
    kGetSelCount = 0x190,
    kGetSelItems = 0x191,
    kSetTopIndex = 0x197,
    kGetItemRect = 0x198,
    kGetItemData = 0x199,
    kSetItemData = 0x19A,
    kSetItemHeight = 0x1A0,
    kGetItemHeight = 0x1A1,
    kFindStringExact = 0x1A2,
    kItemFromPoint = 0x1A9,
    kNotAList = 0,
};

constexpr u32 kCbLimitText = 0x141;
constexpr u32 kCbSetCurSel = 0x14E;
constexpr u32 kCbShowDropDown = 0x14F;
constexpr u32 kCbGetDroppedControlRect = 0x152;
constexpr u32 kCbSetExtendedUi = 0x155;
constexpr u32 kCbGetExtendedUi = 0x156;
constexpr u32 kCbGetDroppedState = 0x157;

// Combo box numbers (0x143 to 0x158) and list box numbers (0x180 to 0x1A9) do not overlap, so one
// function serves both classes without knowing which it has: 0x14E and 0x186 both give kSetCurSel.
// The second switch lets through just the list box numbers that are served.
ListMessage list_message(u32 message) {
    switch (message) {
        case 0x143:
            return kAddString;
        case 0x14A:
            return kInsertString;
        case 0x144:
            return kDeleteString;
        case 0x14B:
            return kResetContent;
        case 0x14E:
            return kSetCurSel;
        case 0x147:
            return kGetCurSel;
        case 0x148:
            return kGetText;
        case 0x149:
            return kGetTextLen;
        case 0x146:
            return kGetCount;
        case 0x14D:
            return kSelectString;
        case 0x14C:
            return kFindString;
        case 0x150:
            return kGetItemData;
        case 0x151:
            return kSetItemData;
        case 0x153:
            return kSetItemHeight;
        case 0x154:
            return kGetItemHeight;
        case 0x158:
            return kFindStringExact;
    }
    switch (message) {
        case kAddString:
        case kInsertString:
        case kDeleteString:
        case kResetContent:
        case kSetSel:
        case kSetCurSel:
        case kGetSel:
        case kGetCurSel:
        case kGetText:
        case kGetTextLen:
        case kGetCount:
        case kSelectString:
        case kGetTopIndex:
        case kFindString:
        case kGetSelCount:
        case kGetSelItems:
        case kSetTopIndex:
        case kGetItemRect:
        case kGetItemData:
        case kSetItemData:
        case kSetItemHeight:
        case kGetItemHeight:
        case kFindStringExact:
        case kItemFromPoint:
            return static_cast<ListMessage>(message);
    }
    return kNotAList;
}

bool is_combo(const WindowRecord* w) { return w->class_kind == kClassKindComboBox; }

bool owner_drawn(const WindowRecord* w) { return (w->style & 0x30) != 0; }

// An owner-drawn list without the has-strings style keeps the guest's 32-bit value in place of a
// text. That style bit differs between the two classes, as the sort bit does below.
bool holds_data(const WindowRecord* w) {
    return owner_drawn(w) && !(w->style & (is_combo(w) ? 0x200u : 0x40u));
}

bool sorted(const WindowRecord* w) { return (w->style & (is_combo(w) ? 0x100u : 2u)) != 0; }

// A height of zero is read as 1 because callers divide by the result.
i32 item_height(const WindowRecord* w) {
    const i32 h = static_cast<i32>(w->control_state[kControlItemHeight]);
    return h == 0 ? 1 : h;
}

u32& selection(WindowRecord* w) { return w->control_state[kControlCurSel]; }

// The item at index, or null for any index outside the list.
ListItem* item_at(WindowRecord* w, u32 index) {
    // The count stays at or below 32,767, so the no-selection value 0xFFFFFFFF fails this test too
    // and callers need no separate check for it.
    return w->list_items && index < w->list_count ? &w->list_items[index] : nullptr;
}

// Null gives an allocated empty string, so an item's text can be measured and compared without a
// null test. The list owns the copy and frees it with delete[].
char* copy_text(const char* text) {
    const size_t n = text ? std::strlen(text) : 0;
    char* copy = new char[n + 1];
    if (n) std::memcpy(copy, text, n);
    copy[n] = 0;
    return copy;
}

// Looks from the item after start, wraps round and tests start itself last: with 5 items and start
// 3 the order is 4, 0, 1, 2, 3. A start of -1 begins at item 0. Case is ignored; without exact, an
// item matches when it begins with the wanted text.
u32 search(WindowRecord* w, u32 start, u32 text_at, bool exact) {
    if (text_at == 0 || w->list_count == 0) return kLbErr;
    std::string wanted;
    if (!guest_string(text_at, &wanted, 0x10000)) return kLbErr;
    // Held in 64 bits so that adding 1 to the largest 32-bit start cannot overflow.
    i64 from = static_cast<i32>(start);
    if (from < -1) from = -1;
    const u64 n = w->list_count;
    for (u64 k = 0; k < n; ++k) {
        const u32 i = static_cast<u32>((static_cast<u64>(from + 1) + k) % n);
        const char* t = w->list_items[i].text;
        if (exact ? strcasecmp(t, wanted.c_str()) == 0
                  : strncasecmp(t, wanted.c_str(), wanted.size()) == 0)
            return i;
    }
    return kLbErr;
}

// A combo box shows its selected item in its window text.
void show_selection(WindowRecord* w) {
    const ListItem* it = item_at(w, selection(w));
    if (!it) return;
    // The window text has 512 bytes, so a longer item is cut to 511 characters and its terminator.
    const size_t n = std::strlen(it->text) < 511 ? std::strlen(it->text) : 511;
    std::memcpy(w->text, it->text, n);
    w->text[n] = 0;
}

// Owner-drawn lists are painted by asking the parent to draw item by item; for other lists this
// just clears the pending paint. The handle is saved first because the record may be gone after
// any of those sends.
void paint_list(WindowRecord* w) {
    const u32 handle = w->handle;
    if (owner_drawn(w)) {
        if (is_combo(w)) {
            const u32 s = kOdsComboBoxEdit | (focus_window == handle ? kOdsFocus : 0);
            send_draw_item(w, kOdtComboBox, selection(w), s, 3, 3, wrap_sub(w->width, 19),
                           wrap_sub(w->height, 3));
        } else {
            // One row more than fits whole, so a row cut by the lower edge is drawn as well:
            // height 100 with rows of 13 gives 7 + 1 = 8 rows, the last from 91 to 104.
            const i32 h = item_height(w);
            // The rows that fit; the item count ends the walk long before.
            const i64 rows = i64{w->height} / h + 1;
            const u32 top = w->control_state[kControlTopIndex];
            if (top < w->list_count) {
                send_draw_item(w, kOdtListBox, top, selection(w) == top ? kOdsSelected : 0, 0, 0,
                               w->width, h);
                for (i64 n = 1; n < rows; ++n) {
                    const i32 i = static_cast<i32>(n);
                    // The parent's drawing code may have destroyed the window, scrolled it or
                    // changed its items, so the record, top index, count and row height are read
                    // afresh for this row.
                    if (!(w = window_record(handle))) return;
                    const u32 t = w->control_state[kControlTopIndex];
                    const u32 item = t + static_cast<u32>(i);
                    // The sum is smaller than t when the 32-bit addition wrapped, which a huge top
                    // index set by the guest can cause.
                    if (item < t || item >= w->list_count) break;
                    const i32 ih = item_height(w);
                    send_draw_item(w, kOdtListBox, item, selection(w) == item ? kOdsSelected : 0, 0,
                                   wrap_mul(i, ih), w->width, wrap_mul(wrap_add(i, 1), ih));
                }
            }
        }
    }
    if ((w = window_record(handle))) w->paint_pending = 0;
}

// VK_UP and VK_DOWN: true when the selection moved to an item of the list.
bool move_selection(WindowRecord* w, u32 key) {
    // With nothing selected, sel + 1 wraps to 0, so Down picks the first item of a list that has
    // one. Up does nothing then, as the signed value is -1.
    const u32 sel = selection(w);
    if (key == kVkDown && sel + 1 < w->list_count) {
        selection(w) = sel + 1;
        return true;
    }
    if (key == kVkUp && static_cast<i32>(sel) >= 1 && sel - 1 < w->list_count) {
        selection(w) = sel - 1;
        return true;
    }
    return false;
}

}  // namespace

// A text's cost is taken before its delete because text_cost reads the string. The fields are left
// empty, so another call subtracts nothing and an insert can start over; the selection word is the
// caller's to reset.
void free_list_items(WindowRecord* w) {
    if (w->list_items)
        for (u32 i = 0; i < w->list_count; ++i) {
            list_memory_held -= text_cost(w->list_items[i].text);
            delete[] w->list_items[i].text;
        }
    list_memory_held -= array_cost(w->list_capacity);
    delete[] w->list_items;
    w->list_items = nullptr;
    w->list_count = 0;
    w->list_capacity = 0;
}

// Answers the place the item took, or LB_ERRSPACE. The limits are tested before anything is
// allocated or moved, so a refused item leaves the list as it was.
u32 insert_list_item(WindowRecord* w, i32 index, const char* text, u32 data, bool sort) {
    const char* const kept = text ? text : "";
    const size_t length = std::strlen(kept);
    u32 capacity = w->list_capacity;
    if (w->list_count == capacity) capacity = capacity ? capacity * 2 : 16;
    // The text with its terminator, plus the added slots if the array must grow. A first item
    // "abc" costs 4 bytes and 16 slots; the 17th item costs its text and another 16 slots, as the
    // array doubles to 32.
    const u64 cost = length + 1 + array_cost(capacity) - array_cost(w->list_capacity);
    if (w->list_count >= kMaxListItems || length > kMaxItemText ||
        cost > kListMemoryBudget - list_memory_held)
        return kLbErrSpace;
    if (capacity != w->list_capacity) {
        ListItem* grown = new ListItem[capacity];
        if (w->list_count) std::memcpy(grown, w->list_items, w->list_count * sizeof(ListItem));
        delete[] w->list_items;
        w->list_items = grown;
        w->list_capacity = capacity;
    }
    u32 place = w->list_count;
    // A sorted item goes before the first one that compares greater, so it follows its equals: "b"
    // into "a", "B", "c" takes place 2. Otherwise a valid index is used, and -1 or one past the
    // count appends.
    if (sort && text) {
        for (u32 i = 0; i < w->list_count; ++i)
            if (strcasecmp(w->list_items[i].text, text) > 0) {
                place = i;
                break;
            }
    } else if (index >= 0 && static_cast<u32>(index) <= w->list_count) {
        place = static_cast<u32>(index);
    }
    std::memmove(w->list_items + place + 1, w->list_items + place,
                 (w->list_count - place) * sizeof(ListItem));
    w->list_items[place] = ListItem{copy_text(text), data};
    list_memory_held += cost;
    ++w->list_count;
    // The selection stays with its item, not its number: inserting at 1 while item 2 is selected
    // moves the selection to 3.
    u32& sel = selection(w);
    if (sel != kLbErr && sel >= place) ++sel;
    return place;
}

// Clears handled just for a message that is no list message, so the caller can tell that case from
// a genuine answer of 0.
u32 list_common_message(WindowRecord* w, u32 message, u32 wparam, u32 lparam, bool* handled) {
    *handled = true;
    const ListMessage m = list_message(message);
    u32& sel = selection(w);
    switch (m) {
        case kAddString:
        case kInsertString: {
            std::string text;
            const bool data = holds_data(w);
            // Read no further than an item may hold: a longer text is refused
            // for want of space, an unreadable one as an error.
            if (!data && lparam && !guest_string(lparam, &text, kMaxItemText + 1))
                return guest_bytes_committed(lparam, kMaxItemText + 1) == kMaxItemText + 1
                           ? kLbErrSpace
                           : kLbErr;
            // Adding passes -1 for the end and lets the sort style choose the place; inserting
            // takes the guest's index and ignores the sort style.
            const i32 index = m == kAddString ? -1 : static_cast<i32>(wparam);
            return insert_list_item(w, index, !data && lparam ? text.c_str() : nullptr,
                                    data ? lparam : 0, m == kAddString && sorted(w));
        }
        case kDeleteString: {
            ListItem* it = item_at(w, wparam);
            if (!it) return kLbErr;
            // Gives back the text's cost alone, since the array keeps its capacity. Removing item
            // 1 of 4 then moves 4 - 1 - 1 = 2 entries down.
            list_memory_held -= text_cost(it->text);
            delete[] it->text;
            std::memmove(it, it + 1, (w->list_count - wparam - 1) * sizeof(ListItem));
            --w->list_count;
            // Deleting the selected item leaves no selection; deleting one before it lowers the
            // index so the same item stays selected.
            if (sel == wparam)
                sel = kLbErr;
            else if (sel != kLbErr && sel > wparam)
                --sel;
            return w->list_count;
        }
        case kResetContent:
            free_list_items(w);
            sel = kLbErr;
            w->control_state[kControlTopIndex] = 0;
            repaint_window(w);
            return 0;
        case kSetSel:
            if (wparam == 0) {
                sel = kLbErr;
            } else {
                if (!item_at(w, lparam)) return kLbErr;
                sel = lparam;
            }
            repaint_window(w);
            return 0;
        case kSetCurSel: {
            const bool in_range = item_at(w, wparam) != nullptr;
            // An index outside the list, -1 included, clears the selection and answers LB_ERR.
            sel = in_range ? wparam : kLbErr;
            repaint_window(w);
            return in_range ? wparam : kLbErr;
        }
        case kGetSel:
            return wparam == sel ? 1 : 0;
        case kGetCurSel:
            return sel;
        case kGetText: {
            const ListItem* it = item_at(w, wparam);
            if (!it) return kLbErr;
            // A data item writes its 32-bit value and answers 4, the bytes written. A text item
            // copies its terminator too but leaves it out of the answered length.
            if (holds_data(w)) return guest_put<u32>(lparam, it->data) ? 4 : kLbErr;
            const u32 n = static_cast<u32>(std::strlen(it->text));
            return guest_copy_out(lparam, it->text, n + 1) ? n : kLbErr;
        }
        case kGetTextLen: {
            const ListItem* it = item_at(w, wparam);
            return it ? static_cast<u32>(std::strlen(it->text)) : kLbErr;
        }
        case kGetCount:
            return w->list_count;
        case kSelectString: {
            const u32 found = search(w, wparam, lparam, false);
            if (found != kLbErr) {
                sel = found;
                repaint_window(w);
            }
            return found;
        }
        case kGetTopIndex:
            return w->control_state[kControlTopIndex];
        case kFindString:
            return search(w, wparam, lparam, false);
        case kFindStringExact:
            return search(w, wparam, lparam, true);
        case kGetSelCount:
            return sel != kLbErr ? 1 : 0;
        case kGetSelItems:
            if (sel == kLbErr || wparam == 0) return 0;
            return guest_put<u32>(lparam, sel) ? 1 : kLbErr;
        case kSetTopIndex:
            w->control_state[kControlTopIndex] = wparam;
            repaint_window(w);
            return 0;
        case kGetItemRect:
            if (lparam) {
                // Rows are placed relative to the top index: item 5 with top 2 and height 13 is
                // row 3, from 39 to 52. Items above the top get negative coordinates.
                const i32 h = item_height(w);
                const i32 row = static_cast<i32>(wparam - w->control_state[kControlTopIndex]);
                const i32 rect[4] = {0, wrap_mul(row, h), w->width, wrap_mul(wrap_add(row, 1), h)};
                if (!guest_copy_out(lparam, rect, sizeof rect)) return kLbErr;
            }
            return 1;
        case kGetItemData: {
            const ListItem* it = item_at(w, wparam);
            return it ? it->data : kLbErr;
        }
        case kSetItemData:
            if (ListItem* it = item_at(w, wparam)) it->data = lparam;
            return 0;
        case kSetItemHeight:
            // For a combo box, wparam -1 means the selection field and not the rows, so the row
            // height must stay as it is.
            if (!(is_combo(w) && wparam == kLbErr))
                w->control_state[kControlItemHeight] = lparam & 0xFFFF;
            return 0;
        case kGetItemHeight:
            return w->control_state[kControlItemHeight];
        case kItemFromPoint: {
            if (w->list_count == 0) return 0x10000;
            // The high word of lparam is y: 40 with rows of 13 and top index 2 gives 3 + 2 = item
            // 5. Below the last item the answer is that item with bit 16 set, so a list of 4 gives
            // 0x10003.
            const i64 i = static_cast<i16>(lparam >> 16) / item_height(w) +
                          static_cast<i64>(w->control_state[kControlTopIndex]);
            if (i < static_cast<i64>(w->list_count)) return static_cast<u32>(i);
            return (w->list_count - 1) | 0x10000;
        }
        case kNotAList:
            break;
    }
    *handled = false;
    return 0;
}

u32 list_box_proc(u32 window, u32 message, u32 wparam, u32 lparam) {
    WindowRecord* w = window_record(window);
    if (!w) return 0;
    bool handled = false;
    const u32 answer = list_common_message(w, message, wparam, lparam, &handled);
    if (handled) return answer;
    switch (message) {
        case kWmPaint:
            paint_list(w);
            return 0;
        case kWmGetDlgCode:
            return 1;  // the arrows, not Tab, which moves on to the next control
        case kWmKeyDown:
            if (move_selection(w, wparam)) {
                repaint_window(w);
                if (w->style & kLbsNotify) notify_parent(w, kLbnSelChange);
            }
            return 0;
        case kWmLButtonDown:
        case kWmLButtonDblClk: {
            // Worked out before set_focus, so the click refers to the rows as they stood when it
            // arrived. The index is tested against the count afterwards, because the focus change
            // may have altered the list.
            const i64 index = static_cast<i64>(w->control_state[kControlTopIndex]) +
                              static_cast<i16>(lparam >> 16) / item_height(w);
            set_focus(window);
            if (!(w = window_record(window))) return 0;
            if (index >= 0 && index < static_cast<i64>(w->list_count) &&
                static_cast<u32>(index) != selection(w)) {
                selection(w) = static_cast<u32>(index);
                repaint_window(w);
                if (w->style & kLbsNotify) notify_parent(w, kLbnSelChange);
            }
            // The selection notice above may have destroyed this window or its parent, so both are
            // looked up again. For id 100 the wparam is 0x00020064.
            if (message == kWmLButtonDblClk && (w = window_record(window)) &&
                (w->style & kLbsNotify) && window_record(w->parent))
                send_message(w->parent, kWmCommand, (kLbnDblClk << 16) | (w->id & 0xFFFF), window);
            return 0;
        }
    }
    return default_window_proc(window, message, wparam, lparam);
}

u32 combo_box_proc(u32 window, u32 message, u32 wparam, u32 lparam) {
    WindowRecord* w = window_record(window);
    if (!w) return 0;
    bool handled = false;
    const u32 answer = list_common_message(w, message, wparam, lparam, &handled);
    if (handled) {
        // Runs after the shared code has stored the new selection, which show_selection reads.
        if (message == kCbSetCurSel) show_selection(w);
        return answer;
    }
    u32& dropped = w->control_state[kControlDropped];
    switch (message) {
        case kCbLimitText:
            return 1;
        case kCbShowDropDown:
            // Stored before the notice, so a parent that asks for the dropped state while handling
            // it gets the new one.
            dropped = wparam != 0;
            notify_parent(w, wparam ? kCbnDropDown : kCbnCloseUp);
            return 1;
        case kCbGetDroppedControlRect:
            if (lparam) {
                i32 x = 0, y = 0;
                window_screen_origin(w, &x, &y);
                // Uses the height saved by measure_list_items, since the window's own height may
                // have been cut down to the closed field.
                const i32 rect[4] = {
                    x, y, wrap_add(x, w->width),
                    wrap_add(y, static_cast<i32>(w->control_state[kControlDropHeight]))};
                guest_copy_out(lparam, rect, sizeof rect);
            }
            return 1;
        case kCbSetExtendedUi:
        case kCbGetExtendedUi:
            return 0;
        case kCbGetDroppedState:
            return dropped;
        case kWmPaint:
            paint_list(w);
            return 0;
        case kWmKeyDown:
            if (move_selection(w, wparam)) {
                show_selection(w);
                repaint_window(w);
                // The changed-selection code is 1 for both classes, so the list box constant
                // serves here. Unlike a list box, a combo box notifies without a style bit asking
                // for it.
                notify_parent(w, kLbnSelChange);
            }
            return 0;
        case kWmLButtonDown:
            set_focus(window);
            if (!(w = window_record(window))) return 0;
            w->control_state[kControlDropped] = !w->control_state[kControlDropped];
            notify_parent(w, w->control_state[kControlDropped] ? kCbnDropDown : kCbnCloseUp);
            return 0;
    }
    return default_window_proc(window, message, wparam, lparam);
}

// Sets the default heights, then lets the parent of an owner-drawn list replace them through
// WM_MEASUREITEM. The structure sits in guest scratch memory, where the parent writes its answer.
void measure_list_items(WindowRecord* w) {
    const u32 handle = w->handle;
    const bool combo = is_combo(w);
    w->control_state[kControlFieldHeight] = 17;
    w->control_state[kControlItemHeight] = 13;
    // Kept now because the last step may shrink the window: a combo box created 200 high keeps 200
    // as its dropped height.
    w->control_state[kControlDropHeight] = static_cast<u32>(w->height);
    if (window_record(w->parent) && owner_drawn(w)) {
        const u32 mark = scratch_mark();
        const u32 parent = w->parent, id = w->id;
        // Six words in MEASUREITEMSTRUCT order, so the height is at byte 16. A combo box is asked
        // first about its field, item -1; if the parent leaves the proposed 11, the field becomes
        // 11 + 6 = 17, the same as the default.
        const u32 fields[6] = {combo ? kOdtComboBox : kOdtListBox,
                               id,
                               combo ? kLbErr : 0,
                               static_cast<u32>(w->width),
                               combo ? 11u : 13u,
                               0};
        const u32 at = scratch_copy(fields, sizeof fields);
        send_message(parent, kWmMeasureItem, id, at);
        bool alive = (w = window_record(handle)) != nullptr;
        if (alive) {
            u32 height = 0;
            guest_get<u32>(at + 16, &height);
            if (combo) {
                w->control_state[kControlFieldHeight] = height + 6;
                // A fixed-height combo box asks a second time, as item 0, for the height of its
                // rows. The same scratch block is refilled, so the first answer must have been
                // read by now.
                if (w->style & 0x10) {
                    const u32 second[6] = {kOdtComboBox, id, 0, static_cast<u32>(w->width), 17, 0};
                    guest_copy_out(at, second, sizeof second);
                    send_message(parent, kWmMeasureItem, id, at);
                    if ((w = window_record(handle))) {
                        guest_get<u32>(at + 16, &height);
                        w->control_state[kControlItemHeight] = height;
                    } else {
                        alive = false;
                    }
                }
            } else {
                w->control_state[kControlItemHeight] = height;
            }
        }
        // Reached also when the window died during a send, so the scratch space is given back
        // before the early return.
        scratch_reset(mark);
        if (!alive) return;
    }
    // Unless the style is the simple one, whose list stays open, the window shrinks to the closed
    // field: 17 + 4 = 21 with the default height.
    if (combo && (w->style & 3) != 1)
        w->height = wrap_add(static_cast<i32>(w->control_state[kControlFieldHeight]), 4);
}
