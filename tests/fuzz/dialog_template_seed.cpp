// Writes dialog templates as resource compilers make them (the settings and
// quit dialogs of the guest programs, in DLGTEMPLATE and DLGTEMPLATEEX form,
// with a font, class and title strings and ordinals, creation data) and cut
// copies of them, as the first inputs of the dialog-template corpus.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Builds byte images of Win32 dialog templates from two in-memory descriptions and saves them,
// whole and truncated, as numbered files. main describes the dialogs as Dialog and Item values,
// encode lays each one out through a Writer in the classic or the extended form, and the seeds
// vector holds the results until the last loop writes them. The order of writes and the alignment
// in encode are the format itself, so its steps cannot be swapped.
struct Item {
    uint32_t style;
    int16_t x, y, cx, cy;
    uint32_t id;
    uint16_t class_ordinal;  // 0x80 Button ... 0x85 ComboBox; 0: class_name
    // Read only when class_ordinal is 0, so it may be null otherwise.
    const char* class_name;
    const char* title;
    std::string data;
};

struct Dialog {
    uint32_t style;
    int16_t x, y, cx, cy;
    const char* title;
    const char* font;  // with DS_SETFONT in the style
    std::vector<Item> items;
};

class Writer {
public:
    // Low byte first whatever the host's byte order: 0x1234 is stored as 34 12.
    void u16(uint16_t v) { bytes.push_back(char(v & 0xFF)), bytes.push_back(char(v >> 8)); }
    void u32(uint32_t v) { u16(uint16_t(v & 0xFFFF)), u16(uint16_t(v >> 16)); }
    void text(const char* s) {
        // Widening through unsigned char keeps a character above 0x7F at 0x00XX; a signed char
        // would be extended to 0xFFXX.
        for (; *s; ++s) u16(static_cast<unsigned char>(*s));
        u16(0);
    }
    // Pads relative to the start of bytes, so the template must begin at offset 0 of its Writer.
    void align4() {
        while (bytes.size() % 4) bytes.push_back(0);
    }
    std::string bytes;
};

std::string encode(const Dialog& d, bool ex) {
    Writer w;
    if (ex) {
        // The leading words 1 and 0xFFFF mark the extended form. The style comes last here, after
        // the help id and extended style, but first in the classic form. The comma operator
        // guarantees left-to-right writes.
        w.u16(1), w.u16(0xFFFF), w.u32(0), w.u32(0), w.u32(d.style);
    } else {
        w.u32(d.style), w.u32(0);
    }
    w.u16(static_cast<uint16_t>(d.items.size()));
    w.u16(d.x), w.u16(d.y), w.u16(d.cx), w.u16(d.cy);
    w.u16(0);  // no menu
    w.u16(0);  // the dialog class
    w.text(d.title);
    // The font fields exist only with this style bit. The quit dialog lacks it, so its null font
    // never reaches text().
    if (d.style & 0x40) {
        w.u16(8);
        // The extended form adds a weight, then one word that covers the italic and character set
        // bytes.
        if (ex) w.u16(400), w.u16(0);
        w.text(d.font);
    }
    for (const Item& it : d.items) {
        // Each item starts on a 4-byte boundary. The classic settings header takes 22 bytes, its
        // title 18 and its font 30, so 70 is padded to 72.
        w.align4();
        if (ex) {
            w.u32(0), w.u32(0), w.u32(it.style);
        } else {
            w.u32(it.style), w.u32(0);
        }
        w.u16(it.x), w.u16(it.y), w.u16(it.cx), w.u16(it.cy);
        if (ex)
            w.u32(it.id);
        else
            w.u16(static_cast<uint16_t>(it.id));
        // The word 0xFFFF tells a reader that an ordinal follows instead of a string.
        if (it.class_ordinal)
            w.u16(0xFFFF), w.u16(it.class_ordinal);
        else
            w.text(it.class_name);
        w.text(it.title);
        w.u16(static_cast<uint16_t>(it.data.size()));
        w.bytes += it.data;
    }
    return w.bytes;
}

constexpr uint32_t kChildVisible = 0x50000000, kTabStop = 0x10000, kGroup = 0x20000;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-folder\n", argv[0]);
        return 2;
    }
    // "Easy" has kGroup and "Hard" does not, so they share a group that ends at "Sound", the next
    // item with kGroup.
    const Dialog settings{0x80C800C0 | 0x40,
                          10,
                          10,
                          200,
                          150,
                          "Settings",
                          "MS Sans Serif",
                          {
                              {kChildVisible | 0x80 | kTabStop | 0x800000, 10, 10, 80, 12, 1001,
                               0x81, nullptr, "", ""},
                              {kChildVisible | 0x2 | 0x1 | 0x200000 | kTabStop | 0x800000, 10, 30,
                               80, 40, 1002, 0x83, nullptr, "", ""},
                              {kChildVisible | 0x2 | 0x200000 | kTabStop, 100, 10, 80, 60, 1003,
                               0x85, nullptr, "", ""},
                              {kChildVisible | 0x9 | kGroup, 100, 30, 40, 10, 1004, 0x80, nullptr,
                               "Easy", ""},
                              {kChildVisible | 0x9 | kTabStop, 100, 42, 40, 10, 1005, 0x80,
                               nullptr, "Hard", ""},
                              {kChildVisible | 0x3 | kGroup | kTabStop, 100, 56, 50, 10, 1006,
                               0x80, nullptr, "Sound", ""},
                              {kChildVisible | 0xB | kTabStop, 100, 70, 50, 14, 1007, 0, "BUTTON",
                               "", "\x04\x00\x01\x02"},
                              {kChildVisible | 0x1 | kGroup | kTabStop, 10, 120, 50, 14, 1, 0x80,
                               nullptr, "OK", ""},
                              {kChildVisible | kTabStop, 70, 120, 50, 14, 2, 0x80, nullptr,
                               "Cancel", ""},
                          }};
    const Dialog quit{0x90C80080,
                      40,
                      40,
                      160,
                      60,
                      "Quit?",
                      nullptr,
                      {
                          {kChildVisible, 10, 10, 140, 10, 0xFFFF, 0x82, nullptr,
                           "Leave the game?", ""},
                          {kChildVisible | 0x1 | kTabStop, 20, 36, 50, 14, 1, 0x80, nullptr, "OK",
                           ""},
                          {kChildVisible | kTabStop, 90, 36, 50, 14, 2, 0x80, nullptr, "Cancel",
                           ""},
                      }};
    std::vector<std::string> seeds;
    // Two dialogs in two forms, each followed by its three cuts, give 16 seeds.
    for (const Dialog* d : {&settings, &quit})
        for (bool ex : {false, true}) {
            const std::string t = encode(*d, ex);
            seeds.push_back(t);
            // Cut inside the header, a string and the last item.
            for (size_t cut : {size_t{10}, t.size() / 3, t.size() - 3}) seeds.push_back(t.substr(0, cut));
        }
    int i = 0;
    for (const std::string& s : seeds)
        std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(i++), std::ios::binary) << s;
    return 0;
}
