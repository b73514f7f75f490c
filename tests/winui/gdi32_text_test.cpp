// gdi32 fonts and text: the face-to-file mapping through the font search
// (fontconfig and the installed Liberation and DejaVu fonts, or folders made
// here), font sizes and metrics against SDL2_ttf itself, TextOutA's box,
// alignment and background modes, fonts the game registers, and fonts that
// are missing or broken. The 'gasp' reader on hand-made tables.
#include <SDL_ttf.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "runtime/drives.h"
#include "runtime/kernel32_runtime.h"
#include "tests/winui/gdi32_fixture.h"
#include "winui/gdi32.h"
#include "winui/gdi32_font_file.h"
#include "winui/gdi32_internal.h"

namespace {

constexpr u32 kTransparent = 1;
// Horizontal centre (6) with baseline (24): x is the middle of the text and y the line it stands
// on.
constexpr u32 kTaCenterBaseline = 0x6 | 0x18;
// Ends in a slash because file names are appended to it directly.
constexpr const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/";

// mkdtemp writes the final name over the X's, so the pattern must be a writable array. The result
// has no trailing slash; callers that hand it to the font search add one.
std::string make_folder() {
    char pattern[] = "/tmp/gdi32_text_test_XXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    return pattern;
}

void copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    // The temporary stream closes at the end of this statement, so the copy is complete on disk
    // before any font code opens it.
    std::ofstream(to, std::ios::binary) << in.rdbuf();
}

// Without a slash rfind gives npos, and npos + 1 is 0, so the whole string comes back. An empty
// path stays empty.
std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A font made with CreateFontA selected into dc.
u32 select_font(u32 dc, i32 height, const char* face, u32 weight = 400, u32 quality = 0) {
    // CreateFontA takes 14 arguments: the weight is the fifth, the quality the twelfth and the
    // face name the last. A negative height travels as its 32-bit pattern, -16 as 0xFFFFFFF0.
    const u32 f = run_stdcall("CreateFontA", {static_cast<u32>(height), 0, 0, 0, weight, 0, 0, 0, 0,
                                              0, 0, quality, 0, put_guest_string(face)})
                      .eax;
    run_stdcall("SelectObject", {dc, f});
    return f;
}

struct Extent {
    i32 w, h;
};

// `count` is passed apart from the text so that tests can ask for fewer or more bytes than the
// string has. The 0xDD filler shows up as an absurd size if the call writes nothing.
Extent extent(u32 dc, const std::string& text, u32 count) {
    const GuestAddress size = put_guest_bytes("\xDD\xDD\xDD\xDD\xDD\xDD\xDD\xDD", 8);
    EXPECT_EQ(
        run_stdcall("GetTextExtentPoint32A", {dc, put_guest_string(text.c_str()), count, size}).eax,
        1u);
    i32 v[2];
    guest_copy_in(v, size, 8);
    return {v[0], v[1]};
}

struct Metrics {
    i32 height, ascent, descent, internal, ave, max, weight, overhang;
    u8 first, last, italic, pitch;
};

// Reads the 56-byte TEXTMETRICA by offset: 32-bit values up to offset 43, then single bytes. The
// values skipped are the external leading at 16 and others no test looks at. The returned list
// must keep the field order of Metrics.
Metrics metrics(u32 dc) {
    const GuestAddress tm = put_guest_bytes(std::vector<u8>(56, 0xDD).data(), 56);
    EXPECT_EQ(run_stdcall("GetTextMetricsA", {dc, tm}).eax, 1u);
    u8 b[56];
    guest_copy_in(b, tm, 56);
    auto at = [&b](int i) {
        i32 v;
        std::memcpy(&v, b + i, 4);
        return v;
    };
    return {at(0),  at(4),  at(8), at(12), at(20), at(24),
            at(28), at(32), b[44], b[45],  b[48],  b[51]};
}

// The bounding box of the pixels of host that differ from `background`.
struct Box {
    // Starts inside out so that the first differing pixel sets all four edges. If none differs,
    // right stays -1, which the tests use as the sign that nothing was drawn. Right and bottom are
    // exclusive.
    i32 left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
};

Box changed(const HostDc& host, u32 background) {
    Box b;
    for (i32 y = 0; y < host.height; ++y)
        for (i32 x = 0; x < host.width; ++x)
            if (host.at(x, y) != background) {
                b.left = std::min(b.left, x);
                b.top = std::min(b.top, y);
                b.right = std::max(b.right, x + 1);
                b.bottom = std::max(b.bottom, y + 1);
            }
    return b;
}

class GdiText : public Gdi {
protected:
    // The tests open fonts with SDL_ttf themselves to compare against, so the library must be
    // ready before the body runs. A failed assertion here keeps the body from running.
    void SetUp() override {
        Gdi::SetUp();
        ASSERT_TRUE(TTF_WasInit() || TTF_Init() == 0);
    }
    // Only the folders given, no matcher.
    static void search_only(std::vector<std::string> folders) {
        // A null matcher keeps fontconfig out, so fonts installed on the machine cannot change the
        // result.
        font_search_set({nullptr, std::move(folders)});
    }
};

TEST_F(GdiText, WindowsFacesMapToLiberationFiles) {
    // Besides the usual names the rows cover a lower-case name, Windows faces with no file of
    // their own, and an empty name, which gets the sans family.
    const struct {
        const char* face;
        bool bold, italic;
        const char* file;
    } cases[] = {
        {"Times New Roman", false, false, "LiberationSerif-Regular.ttf"},
        {"times", true, false, "LiberationSerif-Bold.ttf"},
        {"Georgia", false, true, "LiberationSerif-Italic.ttf"},
        {"Courier", false, false, "LiberationMono-Regular.ttf"},
        {"Fixedsys", true, true, "LiberationMono-BoldItalic.ttf"},
        {"Arial", false, false, "LiberationSans-Regular.ttf"},
        {"", true, false, "LiberationSans-Bold.ttf"},
        {"MS Sans Serif", false, false, "LiberationSans-Regular.ttf"},
    };
    // Each row runs twice, once with the default matcher and once with the folders alone, and both
    // ways must end at the same file.
    for (bool with_matcher : {true, false}) {
        if (with_matcher)
            font_search_set(font_search_default());
        else
            font_search_set({nullptr, font_search_default().folders});
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.face << (with_matcher ? " (fontconfig)" : ""));
            EXPECT_EQ(base_name(font_file_for_face(c.face, c.bold, c.italic)), c.file);
        }
    }
    // fontconfig answers by pattern, as fc-match does.
    EXPECT_EQ(base_name(fontconfig_match("Liberation Mono:style=Bold")), "LiberationMono-Bold.ttf");
}

TEST_F(GdiText, WithoutLiberationABoldFaceFindsDejaVuSansBold) {
    const std::string empty = make_folder() + "/", dejavu = make_folder() + "/";
    copy_file(std::string(kDejaVu) + "DejaVuSans-Bold.ttf", dejavu + "DejaVuSans-Bold.ttf");
    copy_file(std::string(kDejaVu) + "DejaVuSans.ttf", dejavu + "DejaVuSans.ttf");
    // The empty folder comes first, so the search has to go on past a folder with no suitable
    // file.
    search_only({empty, dejavu});
    EXPECT_EQ(font_file_for_face("Arial", true, false), dejavu + "DejaVuSans-Bold.ttf");
    // The fallback follows bold but not italic or fixed pitch: an italic Courier New gets the
    // upright sans file.
    EXPECT_EQ(font_file_for_face("Courier New", false, true), dejavu + "DejaVuSans.ttf");
    search_only({empty});
    // Finding nothing is reported as an empty path.
    EXPECT_EQ(font_file_for_face("Arial", false, false), "");
}

TEST_F(GdiText, HeightsGivePixelSizesAndMetricsComeFromTheFont) {
    // Weight 700 is used throughout, and a real bold file exists for Arial, so no bold is
    // synthesised and the overhang expected below is 0.
    const std::string path = font_file_for_face("Arial", true, false);
    ASSERT_FALSE(path.empty());
    // A negative height is the pixel size itself. A positive one is a cell height, of which 87% is
    // taken: 16 * 87 / 100 is 13 in whole numbers. Height 0 opens at 11, and so does 1, which
    // would scale to 0.
    const struct { i32 height, pixels; } cases[] = {{-16, 16}, {16, 13}, {0, 11}, {1, 11}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        TTF_Font* oracle = TTF_OpenFont(path.c_str(), c.pixels);
        ASSERT_NE(oracle, nullptr);
        // The expected widths are measured without kerning, so pairs of letters do not move closer
        // together.
        TTF_SetFontKerning(oracle, 0);
        const u32 dc = gdi("CreateCompatibleDC", {0});
        select_font(dc, c.height, "Arial", 700);
        const Metrics m = metrics(dc);
        EXPECT_EQ(m.ascent, TTF_FontAscent(oracle));
        // SDL_ttf gives the descent as a negative number, while the text metrics hold it as a
        // positive one.
        EXPECT_EQ(m.descent, -TTF_FontDescent(oracle));
        EXPECT_EQ(m.height, m.ascent + m.descent);
        // Here the scaled height is used without the floor of 11. For height 1 the em is 0, so the
        // internal leading is the whole height of the font.
        const i32 em = c.height < 0 ? -c.height : c.height > 0 ? c.height * 87 / 100 : 11;
        EXPECT_EQ(m.internal, std::max(m.height - em, 0));
        int x_width, w_width, h;
        TTF_SizeText(oracle, "x", &x_width, &h);
        TTF_SizeText(oracle, "W", &w_width, &h);
        // The average width is that of 'x' and the maximum that of 'W', not figures read from the
        // font's tables.
        EXPECT_EQ(m.ave, x_width);
        EXPECT_EQ(m.max, w_width);
        EXPECT_EQ(m.weight, 700);
        EXPECT_EQ(m.overhang, 0);
        EXPECT_EQ(m.first, 32);
        EXPECT_EQ(m.last, 255);
        EXPECT_EQ(m.pitch, 0x27);
        int w;
        TTF_SizeText(oracle, "Hello", &w, &h);
        const Extent e = extent(dc, "Hello", 5);
        EXPECT_EQ(e.w, w);
        EXPECT_EQ(e.h, h);
        // A count of 0 gives no width but still the full line height.
        const Extent none = extent(dc, "Hello", 0);
        EXPECT_EQ(none.w, 0);
        EXPECT_EQ(none.h, TTF_FontHeight(oracle));
        TTF_CloseFont(oracle);
    }
    EXPECT_EQ(gdi("GetTextMetricsA", {0, 0}), 0u);
}

TEST_F(GdiText, LongStringsAreCutAt1023Bytes) {
    const u32 dc = gdi("CreateCompatibleDC", {0});
    select_font(dc, -12, "Arial");
    const std::string text(1500, 'i');
    const Extent cut = extent(dc, text.substr(0, 1023), 1023);
    EXPECT_EQ(extent(dc, text, 1500).w, cut.w);
    // Without this a far shorter cut could pass unnoticed: the width must exceed that of 1000
    // letters as well as equal that of 1023.
    EXPECT_GT(cut.w, extent(dc, text.substr(0, 1000), 1000).w);
    // A NUL ends the text; a null string measures as an empty one.
    EXPECT_EQ(extent(dc, "ii", 100).w, extent(dc, "ii", 2).w);
    const GuestAddress size = put_guest_word();
    EXPECT_EQ(gdi("GetTextExtentPoint32A", {dc, 0, 5, size}), 1u);
    // Starts at 1 so that the 0 expected below must have been read from guest memory.
    u32 w = 1;
    guest_get(size, &w);
    EXPECT_EQ(w, 0u);
    // A null size pointer is accepted and the call still answers 1.
    EXPECT_EQ(gdi("GetTextExtentPoint32A", {dc, put_guest_string("a"), 1, 0}), 1u);
}

TEST_F(GdiText, OpaqueTextPaintsItsBoxAlignedOnCentreAndBaseline) {
    HostDc host(200, 100, 32, 0x40);
    const u32 background = 0x40404040;
    select_font(host.hdc, -20, "Arial");
    // The size and ascent measured here predict where the box must land once the alignment is
    // changed.
    const Extent e = extent(host.hdc, "Centre", 6);
    const Metrics m = metrics(host.hdc);
    gdi("SetTextAlign", {host.hdc, kTaCenterBaseline});
    gdi("SetBkColor", {host.hdc, 0x00FF00});
    gdi("SetTextColor", {host.hdc, 0x0000FF});
    EXPECT_EQ(gdi("TextOutA", {host.hdc, 100, 50, put_guest_string("Centre"), 6}), 1u);
    const Box b = changed(host, background);
    // Half the width is rounded down on the left and the full width added from there, so an odd
    // width puts the spare pixel on the right: a width of 61 would cover 70 up to 131.
    EXPECT_EQ(b.left, 100 - e.w / 2);
    EXPECT_EQ(b.right, 100 - e.w / 2 + e.w);
    // The baseline is at y = 50, so the box starts one ascent above it.
    EXPECT_EQ(b.top, 50 - m.ascent);
    EXPECT_EQ(b.bottom, 50 - m.ascent + e.h);
    // The whole box is background or blended ink: never the old pixels.
    bool ink = false;
    for (i32 y = b.top; y < b.bottom; ++y)
        for (i32 x = b.left; x < b.right; ++x) {
            const u32 p = host.at(x, y);
            ASSERT_NE(p, background);
            // The text colour 0x0000FF is stored as 0xFF0000. One pixel of exactly that value
            // shows fully covered ink and not just blended edges.
            ink |= p == 0xFF0000;
        }
    EXPECT_TRUE(ink);
}

TEST_F(GdiText, TransparentTextLeavesThePixelsBetweenGlyphs) {
    // The same text is drawn on two equal surfaces that differ only in background mode. The opaque
    // one then tells, pixel by pixel, which places are background and which are ink.
    HostDc opaque(120, 40, 32, 0x40), clear(120, 40, 32, 0x40);
    for (HostDc* h : {&opaque, &clear}) {
        select_font(h->hdc, -24, "Arial");
        gdi("SetTextColor", {h->hdc, 0xFFFFFF});
        gdi("SetBkColor", {h->hdc, 0x000000});
    }
    gdi("SetBkMode", {clear.hdc, kTransparent});
    for (HostDc* h : {&opaque, &clear}) gdi("TextOutA", {h->hdc, 5, 5, put_guest_string("I I"), 3});
    u32 kept = 0, inked = 0;
    for (i32 y = 0; y < 40; ++y)
        for (i32 x = 0; x < 120; ++x) {
            const u32 o = opaque.at(x, y), c = clear.at(x, y);
            // Blended edge pixels fall in neither branch, because their value depends on what lies
            // beneath. Pixels outside the box still hold 0x40404040 and are skipped too.
            if (o == 0) {
                // Background in the opaque box: untouched when transparent.
                EXPECT_EQ(c, 0x40404040u) << x << "," << y;
                ++kept;
            } else if (o == 0xFFFFFF) {
                EXPECT_EQ(c, 0xFFFFFFu) << x << "," << y;
                ++inked;
            }
        }
    // These floors keep the test from passing when no text was drawn and neither branch was ever
    // taken.
    EXPECT_GT(kept, 100u);
    EXPECT_GT(inked, 20u);
}

TEST_F(GdiText, QualityChoosesSolidOrBlendedGlyphs) {
    // Quality 3 asks for glyphs without antialiasing and 4 for antialiased ones. With white on
    // black, any value between the two colours is a blended edge.
    for (u32 quality : {3u, 4u}) {
        SCOPED_TRACE(quality);
        HostDc host(100, 30, 32);
        select_font(host.hdc, -18, "Arial", 400, quality);
        gdi("SetTextColor", {host.hdc, 0xFFFFFF});
        gdi("SetBkColor", {host.hdc, 0});
        gdi("TextOutA", {host.hdc, 0, 0, put_guest_string("Soft"), 4});
        u32 partial = 0;
        for (i32 y = 0; y < 30; ++y)
            for (i32 x = 0; x < 100; ++x)
                partial += host.at(x, y) != 0 && host.at(x, y) != 0xFFFFFF;
        if (quality == 3)
            EXPECT_EQ(partial, 0u);
        else
            EXPECT_GT(partial, 0u);
    }
}

TEST_F(GdiText, EightBitAndBlindDcsGetNoText) {
    HostDc eight(40, 20, 8, 0x55);
    select_font(eight.hdc, -12, "Arial");
    EXPECT_EQ(gdi("TextOutA", {eight.hdc, 0, 0, put_guest_string("Hi"), 2}), 1u);
    // TextOutA answers 1 although an 8-bit surface gets no text, so the pixels have to be checked.
    // The same holds for a DC without a bitmap.
    EXPECT_EQ(changed(eight, 0x55).right, -1);
    EXPECT_EQ(gdi("TextOutA", {gdi("CreateCompatibleDC", {0}), 0, 0, put_guest_string("Hi"), 2}),
              1u);
    // The fill byte 0x55 makes each 16-bit pixel 0x5555. A null string and a count of 0 both
    // succeed without drawing, which is checked before the real text goes in.
    HostDc host(40, 20, 16, 0x55);
    EXPECT_EQ(gdi("TextOutA", {host.hdc, 0, 0, 0, 2}), 1u);
    EXPECT_EQ(gdi("TextOutA", {host.hdc, 0, 0, put_guest_string("Hi"), 0}), 1u);
    EXPECT_EQ(changed(host, 0x5555).right, -1);
    // A 16-bit DC gets text in its own pixel format.
    gdi("TextOutA", {host.hdc, 0, 0, put_guest_string("Hi"), 2});
    EXPECT_GT(changed(host, 0x5555).right, 0);
}

TEST_F(GdiText, WithoutAFontTextIsNotDrawnAndMeasuresSixByThirteen) {
    search_only({make_folder() + "/"});
    HostDc host(40, 20, 32, 0x11);
    select_font(host.hdc, -12, "Arial");
    testing::internal::CaptureStderr();
    EXPECT_EQ(gdi("TextOutA", {host.hdc, 0, 0, put_guest_string("Hello"), 5}), 1u);
    // The second call matters: the message for a missing font comes with each draw, so the log
    // must hold it twice.
    gdi("TextOutA", {host.hdc, 0, 0, put_guest_string("Hello"), 5});
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string line = "[gdi] no TrueType font for \"Arial\": text is not drawn\n";
    EXPECT_EQ(log, line + line);
    EXPECT_EQ(changed(host, 0x11111111).right, -1);
    // Without a font each character counts as 6 pixels wide, so five give 30, and the line is 13
    // high.
    const Extent e = extent(host.hdc, "Hello", 5);
    EXPECT_EQ(e.w, 30);
    EXPECT_EQ(e.h, 13);
    const Metrics m = metrics(host.hdc);
    EXPECT_EQ(m.height, 13);
    EXPECT_EQ(m.ascent, 10);
    EXPECT_EQ(m.ave, 6);
    EXPECT_EQ(m.max, 12);
}

TEST_F(GdiText, ABrokenFontFileIsNeitherDrawnNorRegistered) {
    const std::string folder = make_folder() + "/";
    // The name is the one Arial maps to, so the search does find the file and the failure comes
    // only on opening it.
    std::ofstream(folder + "LiberationSans-Regular.ttf") << "not a font at all, only text";
    search_only({folder});
    HostDc host(40, 20, 32, 0x11);
    select_font(host.hdc, -12, "Arial");
    testing::internal::CaptureStderr();
    gdi("TextOutA", {host.hdc, 0, 0, put_guest_string("Hello"), 5});
    // Unlike a missing font, a file that does not open is reported once for both draws. The only
    // newline in the log must be its last character.
    gdi("TextOutA", {host.hdc, 0, 0, put_guest_string("Hello"), 5});
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("[gdi] font file " + folder + "LiberationSans-Regular.ttf does not open"),
              0u)
        << log;
    EXPECT_EQ(log.find('\n'), log.size() - 1);
    EXPECT_EQ(changed(host, 0x11111111).right, -1);
    EXPECT_EQ(extent(host.hdc, "Hello", 5).w, 30);

    // Makes the test folder the guest's C: drive, so the guest paths below lead to the broken
    // file.
    drive_set('C', folder.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(gdi("AddFontResourceA", {put_guest_string("C:\\LiberationSans-Regular.ttf")}), 0u);
    EXPECT_EQ(gdi("AddFontResourceA", {put_guest_string("C:\\MISSING.TTF")}), 0u);
    EXPECT_EQ(gdi("AddFontResourceA", {0}), 0u);
    const std::string add = testing::internal::GetCapturedStderr();
    // A file that holds no font and a file that is not there give different messages. The reason
    // after the opening bracket is left unchecked.
    EXPECT_NE(add.find("[gdi] AddFontResourceA(\"C:\\LiberationSans-Regular.ttf\"): no font in " +
                       folder + "LiberationSans-Regular.ttf ("),
              std::string::npos)
        << add;
    EXPECT_NE(add.find("[gdi] AddFontResourceA(\"C:\\MISSING.TTF\"): no such file\n"),
              std::string::npos);
}

TEST_F(GdiText, ARegisteredFaceWinsAndItsBoldIsSynthetic) {
    const std::string game = make_folder();
    ASSERT_EQ(mkdir((game + "/FONTS").c_str(), 0755), 0);
    // The file name says nothing of the font inside, so the face "DejaVu Sans" can only come from
    // the font's own data.
    copy_file(std::string(kDejaVu) + "DejaVuSans.ttf", game + "/FONTS/GAMEFACE.TTF");
    drive_set('C', game.c_str());
    testing::internal::CaptureStderr();
    EXPECT_EQ(gdi("CreateScalableFontResourceA",
                  {0, put_guest_string("GAME.FOT"), put_guest_string("GAMEFACE.TTF"),
                   put_guest_string("C:\\FONTS")}),
              1u);
    // Cleared first, so that the 80 below must come from the failing call.
    set_last_error(0);
    // GAME.FOT was made above and names compare without regard to case, so this one already
    // exists: the call fails with error 80.
    EXPECT_EQ(gdi("CreateScalableFontResourceA",
                  {0, put_guest_string("game.fot"), put_guest_string("X.TTF"), 0}),
              0u);
    EXPECT_EQ(get_last_error(), 80u);
    EXPECT_EQ(gdi("CreateScalableFontResourceA",
                  {0, put_guest_string("OTHER.FOT"), put_guest_string("NONE.TTF"), 0}),
              0u);
    // The .fot name leads to the font file it was made for. The next call adds the same file by
    // its own path and succeeds too.
    EXPECT_EQ(gdi("AddFontResourceA", {put_guest_string("Game.fot")}), 1u);
    EXPECT_EQ(gdi("AddFontResourceA", {put_guest_string("C:\\fonts\\gameface.ttf")}), 1u);
    EXPECT_EQ(gdi("RemoveFontResourceA", {put_guest_string("Game.fot")}), 1u);
    const std::string log = testing::internal::GetCapturedStderr();
    char host_path[1024];
    ASSERT_TRUE(path_to_host("C:\\FONTS\\GAMEFACE.TTF", host_path, sizeof host_path));
    EXPECT_NE(log.find(std::string("[gdi] font \"DejaVu Sans\" from ") + host_path + "\n"),
              std::string::npos)
        << log;
    // The first and last match are at the same place, so the font was announced once although it
    // was added twice.
    EXPECT_EQ(log.find("[gdi] font \""), log.rfind("[gdi] font \""));
    // RemoveFontResourceA has already answered 1, yet the face is still found. The bold request
    // gets the regular file, since that is the one registered, and bold is then made from it when
    // drawing.
    EXPECT_EQ(font_file_for_face("dejavu sans", true, false), host_path);

    const u32 dc = gdi("CreateCompatibleDC", {0});
    select_font(dc, -16, "DejaVu Sans");
    const Extent regular = extent(dc, "Bold", 4);
    select_font(dc, -16, "DejaVu Sans", 700);
    const Extent bold = extent(dc, "Bold", 4);
    // Synthetic bold widens each character by one pixel, so four letters add 4. The overhang of 1
    // reports the same extra pixel.
    EXPECT_EQ(bold.w, regular.w + 4);
    EXPECT_EQ(metrics(dc).overhang, 1);
    // Drawn: each glyph twice, one pixel apart, so the ink reaches further.
    HostDc thin(80, 30, 32), thick(80, 30, 32);
    select_font(thin.hdc, -16, "DejaVu Sans");
    select_font(thick.hdc, -16, "DejaVu Sans", 700);
    for (HostDc* h : {&thin, &thick}) {
        // An opaque background would paint the text box and hide how far the ink itself reaches.
        gdi("SetBkMode", {h->hdc, kTransparent});
        gdi("SetTextColor", {h->hdc, 0xFFFFFF});
        gdi("TextOutA", {h->hdc, 2, 2, put_guest_string("l"), 1});
    }
    const Box a = changed(thin, 0), b = changed(thick, 0);
    EXPECT_EQ(b.left, a.left);
    EXPECT_EQ(b.right, a.right + 1);
}

TEST_F(GdiText, FontHandlesRunOutIntoTheStockFont) {
    // Handles are kFontHandleBase plus the slot index, handed out in order from 0 until the slots
    // are used up.
    for (u32 i = 0; i < kFontSlots; ++i)
        ASSERT_EQ(gdi("CreateFontA", {12, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
                  kFontHandleBase + i);
    // With no slot left the answer is the stock font and not 0, so the caller still has a font to
    // select.
    EXPECT_EQ(gdi("CreateFontA", {12, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, 0}), kStockFont);
    // Frees one slot in the middle; the next font created must take exactly that one.
    EXPECT_EQ(gdi("DeleteObject", {kFontHandleBase + 7}), 1u);
    std::vector<u8> lf(60, 0);
    // The height is stored low byte first: F0 FF FF FF is -16.
    lf[0] = 0xF0;  // lfHeight -16
    lf[1] = lf[2] = lf[3] = 0xFF;
    // Twelve bytes are the eleven letters and the closing NUL of the face name, which starts at
    // offset 28.
    std::memcpy(lf.data() + 28, "Courier New", 12);
    EXPECT_EQ(gdi("CreateFontIndirectA", {put_guest_bytes(lf.data(), 60)}), kFontHandleBase + 7);
    EXPECT_EQ(gdi("CreateFontIndirectA", {0}), kStockFont);
    EXPECT_EQ(gdi("CreateFontIndirectA", {0x1000}), kStockFont);
}

TEST_F(GdiText, CreateFontIndirectATracesItsFont) {
    // A LOGFONTA is 60 bytes: height at 0, weight at 16, underline at 21, quality at 26 and the
    // face name at 28. The fields left at 0 appear as width 0 and italic 0 in the trace.
    std::vector<u8> lf(60, 0);
    const i32 height = -13, weight = 700;
    std::memcpy(lf.data(), &height, 4);
    std::memcpy(lf.data() + 16, &weight, 4);
    lf[21] = 1;
    lf[26] = 4;
    std::memcpy(lf.data() + 28, "Arial", 6);
    trace_flag = 1;
    testing::internal::CaptureStderr();
    gdi("CreateFontIndirectA", {put_guest_bytes(lf.data(), 60)});
    const std::string log = testing::internal::GetCapturedStderr();
    // Switched off before the checks, so later tests do not trace.
    trace_flag = 0;
    EXPECT_NE(log.find("[gdi] CreateFontIndirectA(\"Arial\", height -13, width 0, weight 700, "
                       "italic 0, underline 1, quality 4)\n"),
              std::string::npos)
        << log;
}

// A 'gasp' table in a minimal table directory.
std::vector<u8> font_with_gasp(const std::vector<std::pair<u16, u16>>& ranges) {
    // A 12-byte header and one 16-byte directory entry, so the 'gasp' data starts at byte 28.
    // Numbers in a font file are big-endian, which is why the table count of 1 goes into byte 5.
    std::vector<u8> f(12 + 16, 0);
    f[5] = 1;
    // Four bytes of head and four for each range. Only the low byte of the length is written, so
    // this helper serves up to 62 ranges: 4 + 4 * 62 is 252.
    const u32 offset = 28, length = 4 + 4 * static_cast<u32>(ranges.size());
    const u8 entry[16] = {'g', 'a', 's', 'p',    0, 0, 0, 0,
                          0,   0,   0,   offset, 0, 0, 0, static_cast<u8>(length)};
    std::memcpy(f.data() + 12, entry, 16);
    f.push_back(0);
    f.push_back(1);
    f.push_back(0);
    f.push_back(static_cast<u8>(ranges.size()));
    // Each range is its upper size limit and then its flags, high byte first.
    for (auto [size, behaviour] : ranges) {
        f.push_back(static_cast<u8>(size >> 8));
        f.push_back(static_cast<u8>(size));
        f.push_back(static_cast<u8>(behaviour >> 8));
        f.push_back(static_cast<u8>(behaviour));
    }
    return f;
}

TEST(FontGasp, TheFirstRangeCoveringTheSizeDecides) {
    // The limits are inclusive: sizes up to 8 use the first range, 9 to 16 the second and 17
    // upwards the third. Flag 0x0002 asks for antialiasing and 0x0001 alone does not.
    const std::vector<u8> f = font_with_gasp({{8, 0x0001}, {16, 0x0002}, {0xFFFF, 0x0001}});
    EXPECT_FALSE(font_gasp_antialias(f.data(), f.size(), 7));
    EXPECT_FALSE(font_gasp_antialias(f.data(), f.size(), 8));
    EXPECT_TRUE(font_gasp_antialias(f.data(), f.size(), 9));
    EXPECT_TRUE(font_gasp_antialias(f.data(), f.size(), 16));
    EXPECT_FALSE(font_gasp_antialias(f.data(), f.size(), 17));
    const std::vector<u8> short_ranges = font_with_gasp({{8, 0}});
    // Size 9 lies beyond the only range. With no range to decide, the answer is antialiased.
    EXPECT_TRUE(font_gasp_antialias(short_ranges.data(), short_ranges.size(), 9));
}

TEST(FontGasp, BrokenTablesCountAsAntialiased) {
    const std::vector<u8> good = font_with_gasp({{0xFFFF, 0}});
    // The undamaged table must answer false; otherwise the true expected of each damaged copy
    // would prove nothing.
    ASSERT_FALSE(font_gasp_antialias(good.data(), good.size(), 12));
    struct Damage {
        const char* what;
        size_t at;
        u8 value;
    };
    // The good file is 36 bytes long, and each row overwrites one byte of it. A table count of
    // 255, for instance, needs 12 + 255 * 16 = 4092 bytes, and 64 ranges need 260 where the table
    // has 8.
    const Damage cases[] = {
        {"more tables than the file holds", 5, 0xFF},
        {"a table offset past the end", 12 + 8, 0x7F},
        {"a length past the end", 12 + 15, 0xFF},
        {"a length that wraps", 12 + 12, 0xFF},
        {"a gasp too short for its head", 12 + 15, 2},
        {"more ranges than the table", 28 + 3, 0x40},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.what);
        std::vector<u8> f = good;
        f[d.at] = d.value;
        EXPECT_TRUE(font_gasp_antialias(f.data(), f.size(), 12));
    }
    // Cuts the file after each possible byte count, from nothing to one byte short, so a read
    // beyond the given size is tried in each part of the structure.
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_TRUE(font_gasp_antialias(good.data(), n, 12)) << n;
    EXPECT_TRUE(font_gasp_antialias(nullptr, 0, 12));
}

TEST(FontFileCache, ReadsEachFileOnceAndRefusesWhatItCannotRead) {
    const std::string folder = make_folder();
    std::ofstream(folder + "/a.ttf") << "a";
    std::ofstream(folder + "/empty.ttf");
    const int a = read_font_file((folder + "/a.ttf").c_str());
    ASSERT_GE(a, 0);
    // A second read of the same path answers the same index.
    EXPECT_EQ(read_font_file((folder + "/a.ttf").c_str()), a);
    EXPECT_EQ(read_font_file((folder + "/empty.ttf").c_str()), -1);
    EXPECT_EQ(read_font_file((folder + "/missing.ttf").c_str()), -1);
    // A folder can be opened on some systems but has no font bytes, so it is refused like a
    // missing file.
    EXPECT_EQ(read_font_file(folder.c_str()), -1);
    size_t size = 0;
    EXPECT_EQ(font_file_bytes(a, &size)[0], 'a');
    EXPECT_EQ(size, 1u);
    // An index that no file has taken gives null.
    EXPECT_EQ(font_file_bytes(a + 1, &size), nullptr);
    // Starts at 1 because a.ttf already holds an entry. The refused files above must not have used
    // any, or this loop would run out early.
    for (u32 i = 1; i < kFontFileCacheSize; ++i) {
        const std::string p = folder + "/f" + std::to_string(i);
        std::ofstream(p) << "x";
        ASSERT_GE(read_font_file(p.c_str()), 0);
    }
    std::ofstream(folder + "/last") << "x";
    EXPECT_EQ(read_font_file((folder + "/last").c_str()), -1);
    // A full cache refuses new files but still answers for those it holds.
    EXPECT_EQ(read_font_file((folder + "/a.ttf").c_str()), a);
}

}  // namespace

namespace {

// A guest's font height or text length must not make the host render or
// allocate without bound.
TEST_F(GdiText, HugeFontsAndLongTextsStayBounded) {
    HostDc host(64, 64, 32, 0x22);
    // One above INT32_MIN, so that the height can still be negated: it asks for 2147483647 pixels.
    select_font(host.hdc, INT32_MIN + 1, "Arial");
    const std::string text(4000, 'W');
    EXPECT_EQ(gdi("TextOutA", {host.hdc, 0, 0, put_guest_string(text.c_str()), 4000}), 1u);
    // Text too large at this size is not drawn at all, and the call still answers 1.
    EXPECT_EQ(changed(host, 0x22222222).right, -1);
    // One glyph at the largest size still draws.
    EXPECT_EQ(gdi("TextOutA", {host.hdc, 0, 0, put_guest_string("W"), 1}), 1u);
    EXPECT_GT(changed(host, 0x22222222).right, 0);
    EXPECT_GT(extent(host.hdc, "W", 1).h, 400);
    // A positive height is scaled by 87 / 100, and this one times 87 does not fit 32 bits. The
    // metrics must still come from a font of bounded size.
    select_font(host.hdc, 0x7FFFFFFF, "Arial");
    EXPECT_LT(metrics(host.hdc).height, 1000);
}

}  // namespace

namespace {

// Keeps the last pattern the matcher was asked for, since the matcher itself can only return a
// path.
std::string asked_pattern;
// Answers with a path that does not exist, as a matcher with outdated data might; answer_nothing
// stands for one that finds no match.
std::string answer_missing(const char* pattern) {
    asked_pattern = pattern;
    return "/nonexistent/font.ttf";
}
std::string answer_nothing(const char*) { return ""; }

TEST_F(GdiText, AMatcherAnswerThatIsNoReadableFileFallsBackToTheFolders) {
    const std::string dejavu = make_folder() + "/";
    copy_file(std::string(kDejaVu) + "DejaVuSans.ttf", dejavu + "DejaVuSans.ttf");
    font_search_set({answer_missing, {dejavu}});
    EXPECT_EQ(font_file_for_face("Times New Roman", false, true), dejavu + "DejaVuSans.ttf");
    // The matcher was asked for the Liberation family and its style before the folders were tried,
    // so the fallback comes second.
    EXPECT_EQ(asked_pattern, "Liberation Serif:style=Italic");
    font_search_set({answer_nothing, {dejavu}});
    EXPECT_EQ(font_file_for_face("Courier", false, false), dejavu + "DejaVuSans.ttf");
}

}  // namespace
