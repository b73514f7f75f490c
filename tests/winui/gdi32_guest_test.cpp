// The GDI drawing guest through the game host: it draws into a 32-bit DIB
// section and writes the pixels; here they become a PNG (kept under the build
// folder for a look) and are checked edge by edge: the rectangle, the frame,
// the lines, the stretched 8-bit DIB, the opaque text box and the transparent
// text centred on its baseline; last, against a stored checksum.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/types.h"
#include "tests/support/deadline.h"

namespace {

constexpr u32 kWhite = 0xFFFFFF, kRed = 0xFF0000, kBlue = 0x0000FF, kGreen = 0x00A000;
constexpr u32 kBlack = 0, kYellow = 0xFFFF00, kGrey = 0x808080;
// FNV-1a of the pixels as Debian 12's FreeType and Liberation Sans draw them.
constexpr u32 kPixelChecksum = 0x44D0850F;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the guest in a fresh game folder; answers the host's exit status.
int run_guest(const std::string& root) {
    const std::string guest = GUEST_GDI32_DRAW_DIB_PATH;
    const std::string game = root + "/game";
    EXPECT_EQ(mkdir(game.c_str(), 0755), 0);
    std::ofstream(game + "/draw_dib.exe", std::ios::binary) << slurp(guest);
    const std::string watchdog = std::to_string(test_seconds_left());
    const pid_t pid = fork();
    if (pid == 0) {
        const int o = open((root + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open((root + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (o < 0 || e < 0 || chdir(root.c_str()) != 0) _exit(120);
        dup2(o, 1);
        dup2(e, 2);
        const char* argv[] = {HOST_PROGRAM, "--run",        "--headless", "--game", game.c_str(),
                              "--exe",      "draw_dib.exe", "--watchdog", watchdog.c_str(), nullptr};
        execv(HOST_PROGRAM, const_cast<char* const*>(argv));
        _exit(121);
    }
    int status = 0;
    if (wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }))
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

struct Picture {
    i32 width = 0, height = 0;
    i32 opaque_w = 0, opaque_h = 0, clear_w = 0, clear_h = 0, ascent = 0;
    std::vector<u32> pixels;  // 0x00RRGGBB, top row first
    u32 at(i32 x, i32 y) const { return pixels[y * width + x] & 0xFFFFFF; }
};

bool read_picture(const std::string& path, Picture* p) {
    const std::string raw = slurp(path);
    i32 head[8];
    if (raw.size() < sizeof head) return false;
    std::memcpy(head, raw.data(), sizeof head);
    p->width = head[0];
    p->height = head[1];
    p->opaque_w = head[2];
    p->opaque_h = head[3];
    p->clear_w = head[4];
    p->clear_h = head[5];
    p->ascent = head[6];
    const size_t bytes = static_cast<size_t>(p->width) * p->height * 4;
    if (p->width <= 0 || p->height <= 0 || raw.size() != sizeof head + bytes) return false;
    p->pixels.resize(bytes / 4);
    std::memcpy(p->pixels.data(), raw.data() + sizeof head, bytes);
    return true;
}

// Writes the picture as an RGB PNG through a temporary file.
bool write_png(const Picture& p, const std::string& path) {
    const std::string temporary = path + ".part";
    FILE* f = std::fopen(temporary.c_str(), "wb");
    if (!f) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(f);
        return false;
    }
    png_init_io(png, f);
    png_set_IHDR(png, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height),
                 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    std::vector<u8> row(static_cast<size_t>(p.width) * 3);
    for (i32 y = 0; y < p.height; ++y) {
        for (i32 x = 0; x < p.width; ++x) {
            const u32 c = p.at(x, y);
            row[3 * x] = static_cast<u8>(c >> 16);
            row[3 * x + 1] = static_cast<u8>(c >> 8);
            row[3 * x + 2] = static_cast<u8>(c);
        }
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    const bool ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0;
    std::fclose(f);
    return ok && std::rename(temporary.c_str(), path.c_str()) == 0;
}

struct Box {
    i32 left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    void add(i32 x, i32 y) {
        left = std::min(left, x);
        top = std::min(top, y);
        right = std::max(right, x + 1);
        bottom = std::max(bottom, y + 1);
    }
};

class Gdi32Guest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/gdi32_guest_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        ASSERT_EQ(run_guest(root), 0) << slurp(root + "/stderr.txt");
        const std::string out = slurp(root + "/stdout.txt");
        EXPECT_NE(out.find("\n\ndrew 256x128 and wrote C:\\DIB.RAW\n"), std::string::npos) << out;
        ASSERT_TRUE(read_picture(root + "/game/DIB.RAW", &picture));
        mkdir(QZ_ARTEFACT_DIR, 0755);
        ASSERT_TRUE(write_png(picture, QZ_ARTEFACT_DIR "/gdi32_draw_dib.png"));
    }
    void TearDown() override {
        if (!root.empty()) std::system(("rm -rf '" + root + "'").c_str());
    }

    std::string root;
    Picture picture;
};

TEST_F(Gdi32Guest, DrawsShapesStretchedBitsAndTextWhereTheyBelong) {
    const Picture& p = picture;
    ASSERT_EQ(p.width, 256);
    ASSERT_EQ(p.height, 128);

    // Rectangle (10, 10, 60, 50): red pen edges, blue brush inside, white out.
    for (i32 i = 10; i < 60; ++i) {
        EXPECT_EQ(p.at(i, 10), kRed) << i;
        EXPECT_EQ(p.at(i, 49), kRed) << i;
    }
    for (i32 j = 10; j < 50; ++j) {
        EXPECT_EQ(p.at(10, j), kRed) << j;
        EXPECT_EQ(p.at(59, j), kRed) << j;
        EXPECT_EQ(p.at(9, j), kWhite) << j;
        EXPECT_EQ(p.at(60, j), kWhite) << j;
    }
    for (i32 j = 11; j < 49; ++j)
        for (i32 i = 11; i < 59; ++i) ASSERT_EQ(p.at(i, j), kBlue) << i << "," << j;

    // FrameRect (70, 10, 120, 50): one green pixel on each edge, white inside.
    EXPECT_EQ(p.at(70, 30), kGreen);
    EXPECT_EQ(p.at(119, 30), kGreen);
    EXPECT_EQ(p.at(95, 10), kGreen);
    EXPECT_EQ(p.at(95, 49), kGreen);
    EXPECT_EQ(p.at(71, 30), kWhite);
    EXPECT_EQ(p.at(95, 11), kWhite);

    // Lines: (130, 10) to (180, 49) and back along row 49, ends included.
    EXPECT_EQ(p.at(130, 10), kBlack);
    EXPECT_EQ(p.at(180, 49), kBlack);
    for (i32 i = 130; i <= 180; ++i) EXPECT_EQ(p.at(i, 49), kBlack) << i;
    EXPECT_EQ(p.at(129, 49), kWhite);
    EXPECT_EQ(p.at(181, 49), kWhite);
    for (i32 j = 10; j < 49; ++j) {
        i32 black = 0;
        for (i32 i = 128; i < 184; ++i) black += p.at(i, j) == kBlack;
        EXPECT_GE(black, 1) << j;
        EXPECT_LE(black, 2) << j;
    }

    // The 4 x 4 DIB stretched to 60 x 40: 15 x 10 blocks of its colours.
    const u32 colours[4] = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFF00};
    for (i32 y = 10; y < 50; ++y)
        for (i32 x = 190; x < 250; ++x) {
            const i32 i = (x - 190) / 15, j = (y - 10) / 10;
            ASSERT_EQ(p.at(x, y), colours[(i + j) & 3]) << x << "," << y;
        }
    EXPECT_EQ(p.at(250, 30), kWhite);

    // Opaque text at (10, 70): its whole box is painted, nothing around it.
    Box ink;
    bool yellow = false;
    for (i32 y = 60; y < 95; ++y)
        for (i32 x = 0; x < 256; ++x) {
            const u32 c = p.at(x, y);
            if (c != kWhite) ink.add(x, y);
            yellow |= c == kYellow;
        }
    EXPECT_EQ(ink.left, 10);
    EXPECT_EQ(ink.top, 70);
    EXPECT_EQ(ink.right, 10 + p.opaque_w);
    EXPECT_EQ(ink.bottom, 70 + p.opaque_h);
    EXPECT_TRUE(yellow);
    i32 dark = 0;
    for (i32 y = ink.top; y < ink.bottom; ++y)
        for (i32 x = ink.left; x < ink.right; ++x) dark += p.at(x, y) == kBlack;
    EXPECT_GT(dark, 20);

    // Transparent text centred on x = 128 with its baseline on y = 115: the
    // ink lies in its box, reaches the baseline, and grey stays between.
    Box glyphs;
    for (i32 y = 95; y < 125; ++y)
        for (i32 x = 0; x < 256; ++x)
            if (p.at(x, y) != kGrey) glyphs.add(x, y);
    const i32 left = 128 - p.clear_w / 2, top = 115 - p.ascent;
    EXPECT_GE(glyphs.left, left);
    EXPECT_LE(glyphs.right, left + p.clear_w);
    EXPECT_GE(glyphs.top, top);
    EXPECT_LE(glyphs.bottom, top + p.clear_h);
    EXPECT_LE(glyphs.left - left, 3);
    EXPECT_GE(glyphs.bottom, 114);
    EXPECT_LE(glyphs.bottom, 116);
    i32 grey_inside = 0;
    for (i32 y = glyphs.top; y < glyphs.bottom; ++y)
        for (i32 x = glyphs.left; x < glyphs.right; ++x) grey_inside += p.at(x, y) == kGrey;
    EXPECT_GT(grey_inside, (glyphs.right - glyphs.left) * (glyphs.bottom - glyphs.top) / 3);

    u32 hash = 2166136261u;
    for (u32 c : p.pixels)
        for (int k = 0; k < 4; ++k) hash = (hash ^ ((c >> (8 * k)) & 0xFF)) * 16777619u;
    EXPECT_EQ(hash, kPixelChecksum) << "see " QZ_ARTEFACT_DIR "/gdi32_draw_dib.png";
}

}  // namespace
