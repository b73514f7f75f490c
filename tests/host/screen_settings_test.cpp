/*
 * Checks how a screen settings file is read into global state and written back. Each test works in
 * its own temporary folder and starts the presenter on values that differ from the reader's
 * defaults, so a setting the reader failed to touch shows up. A successful read stores the path
 * and installs write_screen_settings as the presenter's change hook; from then on a presenter
 * setter or save_view_setting rewrites the file. The later tests cover paths that are refused,
 * missing, too long or never given, where nothing may be written.
 */
#include "host/screen_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/host_run.h"
#include "tests/support/unreadable_settings.h"
#include "winui/presenter.h"

namespace {

class ScreenSettings : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/screen_settings_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root = pattern;
        path = root + "/screen.txt";
        reset_screen_settings();
        presenter_set_scaling("smooth");  // the reader must set its own defaults
        presenter_set_bars(1);
    }
    // The presenter's settings outlive a test, so they go back to the defaults here. The reset
    // comes first, before the setters run and the folder goes.
    void TearDown() override {
        reset_screen_settings();
        presenter_set_scaling("sharp");
        presenter_set_bars(0);
        std::filesystem::remove_all(root);
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // reader opens it. Binary mode keeps "\r\n" and junk bytes as given.
    void put(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    std::string mode() { return presenter_get_settings(nullptr, nullptr); }
    i32 bars() {
        // Starting at -1 keeps a getter that stores nothing from passing as 0 or 1.
        i32 b = -1;
        presenter_get_settings(&b, nullptr);
        return b;
    }

    std::string root, path;
};

struct ReadCase {
    const char* text;
    const char* mode;
    i32 bars;
    i32 full_screen;
    const char* view;
};

TEST_F(ScreenSettings, ReadsEachKeyAndLeavesTheRestAtTheDefaults) {
    const std::string long_view(40, 'v');
    const std::string long_line = std::string(127, 'x') + "scale=crt\n";
    // The last valid value wins: "scale=bogus" leaves integer in force, while "bars=x" counts as 0
    // and replaces the earlier 1. Numbers other than 0 become 1, even one too large for an
    // integer. Keys and scale names must match in case and without a leading blank, and a last
    // line needs no newline.
    const ReadCase cases[] = {
        {"view=auto\n", "sharp", 0, 1, "auto"},
        {"fullscreen=0\r\n", "sharp", 0, 0, "auto"},
        {"scale=SMOOTH\n", "sharp", 0, 1, "auto"},
        {"scale=crt\nbars=7\nfullscreen=3\nview=1024x640\n", "crt", 1, 1, "1024x640"},
        {"scale=integer\nscale=bogus\nbars=1\nbars=x\n", "integer", 0, 1, "auto"},
        {"fullscreen=0\nfullscreen=1\nview=a\nview=b", "sharp", 0, 1, "b"},
        {" scale=crt\nBARS=1\n\n=\nfullscreen=zero\n", "sharp", 0, 0, "auto"},
        {"bars=99999999999999999999\n", "sharp", 1, 1, "auto"},
        // A line longer than a piece: the rest after 127 characters is a piece.
        {long_line.c_str(), "crt", 0, 1, "auto"},
        {"", "sharp", 0, 1, "auto"},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.text);
        reset_screen_settings();
        presenter_set_scaling("smooth");
        presenter_set_bars(1);
        put(c.text);
        read_screen_settings(path.c_str());
        EXPECT_EQ(mode(), c.mode);
        EXPECT_EQ(bars(), c.bars);
        EXPECT_EQ(start_fullscreen, c.full_screen);
        EXPECT_STREQ(view_setting, c.view);
        // Even an empty file installs the hook, so a later change is saved.
        EXPECT_EQ(settings_changed_hook, &write_screen_settings);
    }
    // Of the 40 characters, the first 31 are kept.
    put("view=" + long_view + "\n");
    read_screen_settings(path.c_str());
    EXPECT_EQ(std::string(view_setting), long_view.substr(0, 31));
}

TEST_F(ScreenSettings, BinaryGarbageGivesTheDefaults) {
    std::string junk;
    // 131 is odd, so the values run through all 256 bytes before repeating (7, 138, 13, ...), and
    // 4096 bytes hold each one 16 times, zero and newline included.
    for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
    put(junk);
    read_screen_settings(path.c_str());
    EXPECT_EQ(mode(), "sharp");
    EXPECT_EQ(bars(), 0);
    EXPECT_EQ(start_fullscreen, 1);
    EXPECT_STREQ(view_setting, "auto");
}

TEST_F(ScreenSettings, EveryChangeRewritesTheFileWhole) {
    put("scale=crt\nview=1280x800\nsomething=kept?\n");
    // Another name for the old file keeps its text: the file is replaced,
    // never emptied in place.
    const std::string old_name = root + "/old.txt";
    ASSERT_EQ(link(path.c_str(), old_name.c_str()), 0);
    read_screen_settings(path.c_str());

    // The setter reaches the file through the hook. Keys the old file lacked are written with
    // their current values, and the unknown line is dropped.
    presenter_set_fullscreen(0);
    EXPECT_EQ(slurp(path), "scale=crt\nbars=0\nfullscreen=0\nview=1280x800\n");
    EXPECT_EQ(slurp(old_name), "scale=crt\nview=1280x800\nsomething=kept?\n");

    presenter_set_bars(1);
    save_view_setting("1920x1200 and a view name longer than it may be");
    EXPECT_EQ(slurp(path),
              "scale=crt\nbars=1\nfullscreen=0\nview=1920x1200 and a view name longe\n");
    // Called directly with 5 and 9, the writer stores both as 1; the view comes from the saved
    // setting, already cut to 31 characters.
    write_screen_settings("nearest", 5, 9);
    EXPECT_EQ(slurp(path),
              "scale=nearest\nbars=1\nfullscreen=1\nview=1920x1200 and a view name longe\n");
    // No part file is left beside it.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        (void)entry;
        ++files;
    }
    // The two are screen.txt and the hard link old.txt.
    EXPECT_EQ(files, 2u);
}

TEST_F(ScreenSettings, ARelativePathIsTakenFromTheFolderItWasReadIn) {
    put("scale=crt\n");
    const std::filesystem::path before = std::filesystem::current_path();
    std::filesystem::create_directory(root + "/game");
    std::filesystem::current_path(root);
    read_screen_settings("screen.txt");
    // As the host does after reading its options.
    std::filesystem::current_path(root + "/game");
    // This change is made from another folder: a path kept relative would create game/screen.txt.
    presenter_set_fullscreen(0);
    std::filesystem::current_path(before);
    // The canonical form is compared because the temporary folder may itself be reached through a
    // symbolic link.
    EXPECT_EQ(screen_settings_path, std::filesystem::canonical(path).string());
    EXPECT_EQ(slurp(path), "scale=crt\nbars=0\nfullscreen=0\nview=auto\n");
    EXPECT_FALSE(std::filesystem::exists(root + "/game/screen.txt"));
}

TEST_F(ScreenSettings, OnlyASmallRegularFileIsReadOrWritten) {
    const std::string fifo = root + "/fifo";
    const std::vector<UnreadableSettings> cases = unreadable_settings(fifo, root + "/folder", path);
    ASSERT_FALSE(cases.empty());
    // One byte over the bound, with a valid first line: if it were read after all, the mode would
    // be crt instead of sharp. The replacement is 10 characters for 10, so the size stays.
    std::string big(kScreenSettingsFileMax + 1, '\n');
    big.replace(0, 10, "scale=crt\n");
    put(big);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        reset_screen_settings();
        presenter_set_scaling("smooth");
        presenter_set_bars(1);
        testing::internal::CaptureStderr();
        read_screen_settings(c.path.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        // The defaults of a named file, and nothing to write to.
        EXPECT_EQ(mode(), "sharp");
        EXPECT_EQ(bars(), 0);
        EXPECT_EQ(start_fullscreen, 1);
        EXPECT_STREQ(view_setting, "auto");
        EXPECT_STREQ(screen_settings_path, "");
        EXPECT_EQ(settings_changed_hook, nullptr);
        // With no path stored this must write nothing; the checks after the loop show the
        // oversized file unchanged and the fifo still a fifo.
        save_view_setting("800x600");
    }
    EXPECT_EQ(slurp(path), big);
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    // A file of exactly the bound is still a settings file.
    big.resize(kScreenSettingsFileMax);
    // The resize drops only the last newline, so the bound itself is shown to be allowed.
    put(big);
    reset_screen_settings();
    read_screen_settings(path.c_str());
    EXPECT_EQ(mode(), "crt");
    EXPECT_EQ(settings_changed_hook, &write_screen_settings);
}

TEST_F(ScreenSettings, AFileInAMissingFolderGivesTheDefaultsAndIsNeverCreated) {
    const std::string missing = root + "/no/such/folder/screen.txt";
    read_screen_settings(missing.c_str());
    EXPECT_EQ(mode(), "sharp");
    EXPECT_EQ(start_fullscreen, 1);
    // Both saves fail because the folder is missing, and neither may create it.
    presenter_set_fullscreen(0);
    save_view_setting("800x600");
    EXPECT_FALSE(std::filesystem::exists(root + "/no"));
}

// A path too long whole, or a relative one from a folder that makes it so,
// is named as such and not used.
TEST_F(ScreenSettings, APathThatWouldBeCutIsNotUsed) {
    // Its first 1023 characters name a file that exists: it must not be read.
    std::string folder = root;
    while (folder.size() < 1023 - 120) folder += "/" + std::string(100, 'd');
    // The loop adds 101 characters at a time and stops between 903 and 1003, which leaves the file
    // name below 19 to 119 characters, short enough for one path component. With a 27-character
    // root the folder has 936 and the name 86: 936 + 1 + 86 = 1023.
    std::filesystem::create_directories(folder);
    const std::string cut = folder + "/" + std::string(1023 - folder.size() - 1, 'a');
    ASSERT_EQ(cut.size(), 1023u);
    std::ofstream(cut) << "scale=crt\nfullscreen=0\n";
    ASSERT_TRUE(std::filesystem::exists(cut));
    const std::string deep = folder + "/" + std::string(200, 'e');
    std::filesystem::create_directories(deep);
    std::ofstream(deep + "/zq.ini") << "scale=crt\nfullscreen=0\n";
    const std::filesystem::path started = std::filesystem::current_path();
    // The absolute path has 1024 characters, one too many, and cut to 1023 it names the existing
    // file. The relative one is short, but joined to its folder it is too long.
    const struct {
        const char* what;
        std::string from;  // the working folder; empty: as it is
        std::string path;
    } cases[] = {{"absolute", "", cut + "b"}, {"relative", deep, "zq.ini"}};
    for (const auto& c : cases) {
        if (!c.from.empty()) std::filesystem::current_path(c.from);
        testing::internal::CaptureStderr();
        read_screen_settings(c.path.c_str());
        const std::string err = testing::internal::GetCapturedStderr();
        std::filesystem::current_path(started);
        EXPECT_NE(err.find("screen settings path longer than 1023 characters"), std::string::npos)
            << c.what << ": " << err;
        // Unlike a missing file, a path that is too long leaves even the defaults unapplied:
        // "smooth" is still the value from SetUp.
        EXPECT_EQ(mode(), "smooth") << c.what;
        EXPECT_EQ(start_fullscreen, 0) << c.what;
        EXPECT_STREQ(screen_settings_path, "") << c.what;
        EXPECT_EQ(settings_changed_hook, nullptr) << c.what;
    }
}

TEST_F(ScreenSettings, WithoutAFileNothingIsWritten) {
    // No read has stored a path, so both calls must do nothing.
    write_screen_settings("crt", 1, 1);
    save_view_setting("800x600");
    EXPECT_TRUE(std::filesystem::is_empty(root));
}

}  // namespace
