// Menus as data: the menu table, the menu resource parser, the item look-up
// and the menu shims. Nothing is ever displayed and no menu command is made.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/guest_access.h"
#include "runtime/modules.h"
#include "runtime/shim.h"
#include "winui/user32_internal.h"
#include "winui/user32_shims.h"

namespace {

// menu_of indexes the table with the low byte of a handle and no further range check, so this has
// to stay 256, the number of values a byte can take.
constexpr u32 kMaxMenus = 256;
constexpr u32 kMaxItems = 128;
constexpr u32 kMenuBase = 0x4D450000;
constexpr u32 kMfPopup = 0x10;
constexpr u32 kMfEnd = 0x80;
constexpr u32 kMfByPosition = 0x400;
constexpr u32 kMfSeparator = 0x800;
constexpr u32 kMfChecked = 8;
// Deeper than any real menu; a menu that is its own submenu stops here.
constexpr u32 kMaxMenuDepth = 8;

// A nonzero submenu makes the entry a popup for the look-ups, whatever its flags say, and its own
// id is then not compared. The text is cut to 63 bytes plus the terminator.
struct MenuItem {
    u32 id;
    u32 flags;
    u32 submenu;
    char text[64];
};

// The first count entries are live and their order is the menu position; entries past count may
// still hold old data.
struct Menu {
    u32 used;
    u32 count;
    MenuItem items[kMaxItems];
};

Menu menu_table[kMaxMenus];
// Look-ups mark each menu they search once: a menu searched already holds
// nothing new, however the guest has linked its submenus.
u32 menu_mark[kMaxMenus];
// Raising this number makes the earlier marks stale at once, so the 256 marks need no clearing
// between look-ups.
u32 menu_epoch = 0;

// m must point into menu_table, because its distance from the start gives the slot. The answer is
// true once per menu until the epoch is raised again.
bool first_visit(const Menu* m) {
    const size_t slot = static_cast<size_t>(m - menu_table);
    if (menu_mark[slot] == menu_epoch) return false;
    menu_mark[slot] = menu_epoch;
    return true;
}

u32 arg(u32 k) { return shim_arg(k); }

// A handle is kMenuBase plus the slot, so 0x4D450003 is slot 3. Zero, a value outside the range
// and a freed slot all give null.
Menu* menu_of(u32 h) {
    if ((h & 0xFFFFFF00) != kMenuBase) return nullptr;
    Menu* m = &menu_table[h & 0xFF];
    return m->used ? m : nullptr;
}

u32 new_menu() {
    for (u32 s = 0; s < kMaxMenus; ++s)
        if (!menu_table[s].used) {
            // A freed slot keeps its old count and items, so the whole record is cleared before it
            // is handed out again.
            std::memset(&menu_table[s], 0, sizeof(Menu));
            menu_table[s].used = 1;
            return kMenuBase + s;
        }
    // Zero reports a full table. It cannot be mistaken for a menu, since menu_of rejects it.
    return 0;
}

void set_text(MenuItem* item, const char* text) {
    const size_t n = std::min(std::strlen(text), sizeof item->text - 1);
    std::memcpy(item->text, text, n);
    item->text[n] = 0;
}

// By position, item is an index into m itself and submenus are not entered. By id, the walk goes
// depth first in item order and the first match wins. On success holder receives the menu that
// owns the entry, which may lie below m.
MenuItem* find_in(Menu* m, u32 item, u32 flags, Menu** holder, u32 depth) {
    if (!m || depth > kMaxMenuDepth || !first_visit(m)) return nullptr;
    if (flags & kMfByPosition) {
        if (item >= m->count) return nullptr;
        *holder = m;
        return &m->items[item];
    }
    for (u32 i = 0; i < m->count; ++i) {
        MenuItem& it = m->items[i];
        if (it.submenu) {
            if (MenuItem* found = find_in(menu_of(it.submenu), item, flags, holder, depth + 1))
                return found;
        } else if (it.id == item) {
            *holder = m;
            return &it;
        }
    }
    return nullptr;
}

MenuItem* find_menu_item(u32 menu, u32 item, u32 flags, Menu** holder = nullptr) {
    Menu* ignored;
    // A fresh epoch is needed for each search; with the old one, menus marked by the previous
    // search would be skipped and their items not found.
    ++menu_epoch;
    return find_in(menu_of(menu), item, flags, holder ? holder : &ignored, 0);
}

// Reads a template's items from [*at, end); answers the menu or 0. Parsing
// stops at the resource's end and at a depth no real menu has.
u32 parse_menu_template(u32* at, u32 end, u32 depth, bool* ok) {
    // When the table is full the handle is 0 but ok stays true: the items are still read, so that
    // *at moves past them, and none is stored.
    const u32 handle = depth <= kMaxMenuDepth ? new_menu() : 0;
    if (depth > kMaxMenuDepth) *ok = false;
    Menu* m = menu_of(handle);
    for (;;) {
        u16 flags, id = 0;
        if (!*ok || *at + 2 > end || !guest_get(*at, &flags)) {
            *ok = false;
            break;
        }
        *at += 2;
        // A popup has no id word in the template; its text follows the flags directly.
        if (!(flags & kMfPopup)) {
            if (*at + 2 > end || !guest_get(*at, &id)) {
                *ok = false;
                break;
            }
            *at += 2;
        }
        char text[64];
        u32 kept = 0;
        bool ended = false;
        for (;;) {
            u16 ch;
            if (*at + 2 > end || !guest_get(*at, &ch)) {
                *ok = false;
                break;
            }
            *at += 2;
            // The text is read to its zero unit even after 63 characters are kept, because the
            // next item starts right behind it.
            if (ch == 0) break;
            // A unit such as 0x0100 has a zero low byte without being the terminator. It ends the
            // kept text, while reading goes on.
            if ((ch & 0xFF) == 0) ended = true;
            if (!ended && kept < 63) text[kept++] = static_cast<char>(ch & 0xFF);
        }
        text[kept] = 0;
        if (!*ok) break;
        u32 submenu = 0;
        // The submenu's items follow the popup's text. The child moves the shared cursor, so the
        // parent resumes right after the last of them.
        if (flags & kMfPopup) submenu = parse_menu_template(at, end, depth + 1, ok);
        if (m && m->count < kMaxItems) {
            MenuItem& it = m->items[m->count++];
            // The end mark describes the template's layout, not the item, so it is not stored.
            it.flags = flags & ~kMfEnd;
            if (flags & kMfPopup)
                it.submenu = submenu;
            else {
                it.flags &= ~kMfPopup;
                it.id = id;
            }
            if (!(flags & kMfSeparator)) set_text(&it, text);
        }
        // The end mark closes the level the item belongs to. A popup with flags 0x90 is the last
        // of its parent, so its submenu is read first and then this loop stops.
        if (!*ok || (flags & kMfEnd)) break;
    }
    return handle;
}

// argc is the guest function's argument count, handed on to shim_return. The text is fetched
// before an entry is claimed, so an unreadable address leaves the menu as it was. With bit 4 or
// 0x100 set, text is not read as a string.
void add_item(u32 argc, u32 flags, u32 id, u32 text) {
    Menu* m = menu_of(arg(1));
    if (!m) return shim_return(0, argc);
    std::string s;
    if (!(flags & (kMfPopup | kMfSeparator | 4 | 0x100)) && text &&
        !guest_string(text, &s, 0x10000))
        return shim_return(0, argc);
    if (m->count < kMaxItems) {
        MenuItem& it = m->items[m->count++];
        // DeleteMenu leaves the old last entry behind count, so a reused entry is cleared first.
        it = MenuItem{};
        it.flags = flags & ~kMfEnd;
        if (flags & kMfPopup)
            it.submenu = id;
        else
            it.id = id;
        set_text(&it, s.c_str());
    }
    shim_return(1, argc);
}

// Gathers the ids from first to last inclusive, without duplicates and in walk order. The caller
// must raise menu_epoch beforehand, as this walk does not.
void collect_ids(const Menu* m, u32 first, u32 last, std::vector<u32>* ids, u32 depth) {
    if (!m || depth > kMaxMenuDepth || !first_visit(m)) return;
    for (u32 i = 0; i < m->count; ++i) {
        const MenuItem& it = m->items[i];
        if (it.submenu)
            collect_ids(menu_of(it.submenu), first, last, ids, depth + 1);
        else if (it.id >= first && it.id <= last &&
                 std::find(ids->begin(), ids->end(), it.id) == ids->end())
            ids->push_back(it.id);
    }
}

void free_menu_tree(u32 handle, u32 depth) {
    Menu* m = menu_of(handle);
    if (!m || depth > kMaxMenuDepth) return;
    // Clearing used before going down ends the recursion when a submenu links back to a menu above
    // it. The count and items stay readable for the loop.
    m->used = 0;
    for (u32 i = 0; i < m->count; ++i)
        if (m->items[i].submenu) free_menu_tree(m->items[i].submenu, depth + 1);
}

}  // namespace

u32 load_menu_template(GuestAddress data, u32 size) {
    u16 version;
    if (size < 4 || !guest_get(data, &version) || version != 0) return 0;
    // The items start after a four-byte header, of which the version word alone is examined.
    u32 at = data + 4;
    bool ok = true;
    const u32 menu = parse_menu_template(&at, data + size, 0, &ok);
    if (ok) return menu;
    // A failed parse may already have taken slots for the menu and its submenus, so the partial
    // tree is given back.
    free_menu_tree(menu, 0);
    return 0;
}

namespace user32 {

void CreateMenu() { shim_return(new_menu(), 0); }
void CreatePopupMenu() { shim_return(new_menu(), 0); }

void DestroyMenu() {
    if (Menu* m = menu_of(arg(1))) m->used = 0;
    shim_return(1, 1);
}

void LoadMenuA() {
    const u32 instance = arg(1), name = arg(2);
    u32 size = 0;
    const u32 entry = resource_find(instance, name, 4);
    const u32 data = entry ? resource_data(instance, entry, &size) : 0;
    shim_return(data ? load_menu_template(data, size) : 0, 2);
}

void AppendMenuA() { add_item(4, arg(2), arg(3), arg(4)); }
void InsertMenuA() { add_item(5, arg(3), arg(4), arg(5)); }

void ModifyMenuA() {
    const u32 flags = arg(3), text = arg(5);
    MenuItem* it = find_menu_item(arg(1), arg(2), flags);
    if (!it) return shim_return(0, 5);
    std::string s;
    const bool has_text = !(flags & (kMfPopup | 4 | 0x100)) && text;
    if (has_text && !guest_string(text, &s, 0x10000)) return shim_return(0, 5);
    // The flags argument also selects the look-up mode, and that bit is dropped before storing:
    // 0x408 finds by position and stores 8.
    it->flags = flags & ~(kMfByPosition | kMfEnd);
    if (has_text) set_text(it, s.c_str());
    shim_return(1, 5);
}

void DeleteMenu() {
    Menu* holder = nullptr;
    MenuItem* it = find_menu_item(arg(1), arg(2), arg(3), &holder);
    if (!it) return shim_return(0, 3);
    const u32 index = static_cast<u32>(it - holder->items);
    // The entry may sit in a nested submenu, so the gap is closed in holder. With 5 items and
    // index 1, the 3 after it move down.
    std::memmove(it, it + 1, (holder->count - index - 1) * sizeof(MenuItem));
    --holder->count;
    shim_return(1, 3);
}

void GetMenuItemCount() {
    const Menu* m = menu_of(arg(1));
    shim_return(m ? m->count : 0xFFFFFFFF, 1);
}

void GetSubMenu() {
    const Menu* m = menu_of(arg(1));
    const u32 pos = arg(2);
    shim_return(m && pos < m->count ? m->items[pos].submenu : 0, 2);
}

void GetMenuItemID() {
    const Menu* m = menu_of(arg(1));
    const u32 pos = arg(2);
    if (!m || pos >= m->count || m->items[pos].submenu) return shim_return(0xFFFFFFFF, 2);
    shim_return(m->items[pos].id, 2);
}

void CheckMenuItem() {
    MenuItem* it = find_menu_item(arg(1), arg(2), arg(3));
    if (!it) return shim_return(0xFFFFFFFF, 3);
    const u32 old = it->flags;
    // Bit 8 alone changes. Stored flags 3 with a request of 8 become 0xB, and the answer is the
    // old check state, 0.
    it->flags = (arg(3) & kMfChecked) | (old & ~kMfChecked);
    shim_return(old & kMfChecked, 3);
}

void EnableMenuItem() {
    MenuItem* it = find_menu_item(arg(1), arg(2), arg(3));
    if (!it) return shim_return(0xFFFFFFFF, 3);
    const u32 old = it->flags;
    // The two low bits are replaced and the rest kept: stored 8 with a request of 0x401 becomes 9.
    it->flags = (arg(3) & 3) | (old & ~3u);
    shim_return(old & 3, 3);
}

void GetMenuState() {
    const MenuItem* it = find_menu_item(arg(1), arg(2), arg(3));
    shim_return(it ? it->flags : 0xFFFFFFFF, 3);
}

void CheckMenuRadioItem() {
    const u32 menu = arg(1), first = arg(2), last = arg(3), check = arg(4), flags = arg(5);
    std::vector<u32> ids;
    if (Menu* m = menu_of(menu)) {
        // Only ids that are present can be found, so the walk visits those
        // instead of counting up to last, which may be 0xFFFFFFFF.
        if (flags & kMfByPosition) {
            for (u32 i = first; i <= last && i < m->count; ++i) ids.push_back(i);
        } else {
            // collect_ids is called directly here, not through find_menu_item, so the epoch has to
            // be raised by hand.
            ++menu_epoch;
            collect_ids(m, first, last, &ids, 0);
        }
    }
    // The ids are complete before this loop starts, since each find_menu_item call begins a new
    // epoch of its own.
    for (u32 i : ids)
        if (MenuItem* it = find_menu_item(menu, i, flags)) {
            if (i == check)
                it->flags |= kMfChecked;
            else
                it->flags &= ~kMfChecked;
        }
    shim_return(1, 5);
}

void SetMenu() {
    if (WindowRecord* w = window_record(arg(1))) w->menu = arg(2);
    shim_return(1, 2);
}

void GetMenu() {
    const WindowRecord* w = window_record(arg(1));
    shim_return(w ? w->menu : 0, 1);
}

void DrawMenuBar() { shim_return(1, 1); }
void HiliteMenuItem() { shim_return(1, 4); }
void TrackPopupMenu() { shim_return(0, 7); }

}  // namespace user32
