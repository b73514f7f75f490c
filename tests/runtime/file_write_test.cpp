// Writing a file whole: the part file beside it, never a planted link, and
// the old file left as it was whenever the write fails.
#include "runtime/file_write.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

class FileWrite : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/file-write-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string at(const char* name) const { return dir + "/" + name; }
    static std::string text_of(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static mode_t mode_of(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
    }

    std::string dir;
};

TEST_F(FileWrite, MakesAndReplacesTheFileWithTheModeAsked) {
    const std::string path = at("settings.txt");
    EXPECT_EQ(write_file_whole(path.c_str(), std::string("first")), 0);
    EXPECT_EQ(text_of(path), "first");
    EXPECT_EQ(mode_of(path) & 07777, 0644u);
    EXPECT_EQ(write_file_whole(path.c_str(), std::string("second"), 0600), 0);
    EXPECT_EQ(text_of(path), "second");
    EXPECT_EQ(mode_of(path) & 07777, 0600u) << "the umask takes nothing";
    EXPECT_FALSE(fs::exists(path + ".part"));
}

TEST_F(FileWrite, AStalePartFileOrAPlantedLinkIsTakenAwayFirst) {
    const std::string path = at("save.dat"), part = path + ".part", victim = at("victim.txt");
    std::ofstream(part) << "left by a crash";
    EXPECT_EQ(write_file_whole(path.c_str(), std::string("one")), 0);
    EXPECT_EQ(text_of(path), "one");

    std::ofstream(victim) << "keep me";
    ASSERT_EQ(::symlink(victim.c_str(), part.c_str()), 0);
    EXPECT_EQ(write_file_whole(path.c_str(), std::string("two")), 0);
    EXPECT_EQ(text_of(path), "two");
    EXPECT_EQ(text_of(victim), "keep me");
    EXPECT_FALSE(fs::exists(fs::symlink_status(part)));

    // A path that is itself a link becomes a plain file; its target stays.
    const std::string link = at("link.dat");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    EXPECT_EQ(write_file_whole(link.c_str(), std::string("three")), 0);
    EXPECT_TRUE(S_ISREG(mode_of(link)));
    EXPECT_EQ(text_of(victim), "keep me");
}

TEST_F(FileWrite, AFailedWriteLeavesTheOldFileAndNoPartFile) {
    // The rename fails: a folder that is not empty holds the place.
    const std::string taken = at("taken");
    fs::create_directory(taken);
    std::ofstream(taken + "/keep") << "kept";
    EXPECT_NE(write_file_whole(taken.c_str(), std::string("x")), 0);
    EXPECT_EQ(text_of(taken + "/keep"), "kept");
    EXPECT_FALSE(fs::exists(taken + ".part"));

    // A folder where the part file goes is not removed to make room.
    const std::string path = at("other.dat");
    std::ofstream(path) << "old";
    fs::create_directory(path + ".part");
    EXPECT_NE(write_file_whole(path.c_str(), std::string("new")), 0);
    EXPECT_EQ(text_of(path), "old");

    EXPECT_EQ(write_file_whole(at("no folder/x.dat").c_str(), std::string("x")), ENOENT);
    EXPECT_EQ(write_file_whole("", std::string("x")), ENOENT);
}

}  // namespace
