// INI files: look-ups, writes, deletions, and how the file looks after.
#include "runtime/kernel32_profile.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "runtime/guest_memory.h"
#include "tests/runtime/kernel32_file_fixture.h"

namespace {

const char kIni[] = "C:\\GAME.INI";

class ProfileShims : public FileShims {
protected:
    // GetPrivateProfileStringA into a 64-byte buffer; null texts stand for
    // null pointers.
    std::string get(const char* section, const char* key, const char* fallback = "def",
                    u32 size = 64, u32* answer = nullptr) {
        u32 buffer = alloc_guest_buffer(64);
        ShimCall c =
            k32("GetPrivateProfileStringA", {section ? gs(section) : 0, key ? gs(key) : 0,
                                             fallback ? gs(fallback) : 0, buffer, size, gs(kIni)});
        if (answer) *answer = c.eax;
        return read_guest_string(buffer);
    }
    u32 get_int(const char* section, const char* key, i32 fallback) {
        return k32("GetPrivateProfileIntA",
                   {gs(section), gs(key), static_cast<u32>(fallback), gs(kIni)})
            .eax;
    }
    ShimCall write(const char* section, const char* key, const char* value,
                   const char* file = kIni) {
        return k32("WritePrivateProfileStringA", {section ? gs(section) : 0, key ? gs(key) : 0,
                                                  value ? gs(value) : 0, file ? gs(file) : 0});
    }
};

TEST_F(ProfileShims, LookUps) {
    put("Game.ini",
        "[Options]\nSpeed=3\nName=Tarn Keep\r\nSpaced = 1\nCount=12abc\nWord=abc\n"
        "[Sound]extra text\nVolume=-7\n"
        "[OPTIONS]\nSpeed=5\nLate=1\n");
    const struct {
        const char* section;
        const char* key;
        const char* value;
    } cases[] = {
        {"Options", "Speed", "3"},         // the first section of a name only
        {"options", "SPEED", "3"},         // any case
        {"Options", "Name", "Tarn Keep"},  // up to the CR
        {"Options", "Spaced", "def"},      // no trimming around '='
        {"Options", "Late", "def"},        // in the second section of that name
        {"Sound", "Volume", "-7"},         // text after the bracket still matches
        {"Sound", "Speed", "def"},         // keys end at the next section
        {"None", "Speed", "def"},         {nullptr, "Speed", "def"},  // no enumeration
        {"Options", nullptr, "def"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(get(c.section, c.key), c.value)
            << (c.section ? c.section : "null") << "/" << (c.key ? c.key : "null");
    EXPECT_EQ(get("None", "X", nullptr), "") << "a null default is empty";

    u32 answer = 0;
    EXPECT_EQ(get("Options", "Count", "def", 4, &answer), "12a");
    EXPECT_EQ(answer, 3u);
    EXPECT_EQ(get_int("Options", "Count", 9), 12u);
    EXPECT_EQ(get_int("Options", "Word", 9), 0u);
    EXPECT_EQ(get_int("Sound", "Volume", 9), static_cast<u32>(-7));
    EXPECT_EQ(get_int("Options", "Missing", -2), static_cast<u32>(-2));
}

TEST_F(ProfileShims, MissingFileAnswersTheDefault) {
    u32 answer = 0;
    EXPECT_EQ(get("Options", "Speed", "slow", 64, &answer), "slow");
    EXPECT_EQ(answer, 4u);
    EXPECT_EQ(get_int("Options", "Speed", 44), 44u);
}

// Only the value and its terminator are written, as Windows does: a buffer
// smaller than the size the caller claims keeps what lies beyond them.
TEST_F(ProfileShims, OnlyTheValueAndItsTerminatorAreWritten) {
    put("Game.ini", "[A]\nK=12345\n");
    u32 buffer = alloc_guest_buffer(16);
    std::memset(guest_ptr(buffer), 0xEE, 16);
    ShimCall c = k32("GetPrivateProfileStringA", {gs("A"), gs("K"), 0, buffer, 10, gs(kIni)});
    EXPECT_EQ(c.eax, 5u);
    EXPECT_EQ(read_guest_string(buffer), "12345");
    for (u32 i = 6; i < 16; ++i) EXPECT_EQ(guest_read8(buffer + i), 0xEEu) << i;
    c = k32("GetPrivateProfileStringA", {gs("A"), gs("K"), 0, buffer, 4, gs(kIni)});
    EXPECT_EQ(c.eax, 3u);
    EXPECT_EQ(read_guest_string(buffer), "123") << "cut to the size, and terminated";
    EXPECT_EQ(guest_read8(buffer + 4), '5');
    EXPECT_EQ(k32("GetPrivateProfileStringA", {gs("A"), gs("K"), 0, 0, 10, gs(kIni)}).eax, 0u);
}

// A size running past the game's memory: nothing past the terminator is
// written, so nothing outside guest memory either.
TEST_F(ProfileShims, ASizeBeyondMemoryWritesOnlyTheValue) {
    put("Game.ini", "[A]\nK=v\n");
    ASSERT_EQ(guest_region_alloc(0xFFFF0000, 0x10000), 0xFFFF0000u);
    guest_write8(0xFFFFFF02, 0xEE);
    guest_write8(0xFFFFFFFF, 0xEE);
    ShimCall c =
        k32("GetPrivateProfileStringA", {gs("A"), gs("K"), 0, 0xFFFFFF00, 0xFFFFFFFF, gs(kIni)});
    EXPECT_EQ(c.eax, 1u);
    EXPECT_EQ(guest_read8(0xFFFFFF00), 'v');
    EXPECT_EQ(guest_read8(0xFFFFFF01), 0u);
    EXPECT_EQ(guest_read8(0xFFFFFF02), 0xEEu);
    EXPECT_EQ(guest_read8(0xFFFFFFFF), 0xEEu);
    c = k32("GetPrivateProfileStringA", {gs("A"), gs("K"), 0, 0x00001000, 64, gs(kIni)});
    EXPECT_EQ(c.eax, 0u);
    EXPECT_EQ(c.last_error, 998u);
}

TEST_F(ProfileShims, WritesAndWhatTheFileHoldsAfter) {
    const struct {
        const char* before;  // null: no file
        const char* section;
        const char* key;
        const char* value;
        const char* after;
    } cases[] = {
        // Replace the first section's line; the second section is untouched.
        {"[Options]\nSpeed=3\n[Options]\nSpeed=5\n", "OPTIONS", "speed", "7",
         "[Options]\nspeed=7\n[Options]\nSpeed=5\n"},
        // A new key goes last in its section, before the next one.
        {"[A]\nX=1\n\n[B]\nY=2\n", "A", "Z", "3", "[A]\nX=1\n\nZ=3\n[B]\nY=2\n"},
        {"[A]\nX=1", "A", "Z", "3", "[A]\nX=1\nZ=3\n"},
        // A new section is appended, after ending an unended last line.
        {"[A]\nX=1", "B", "Y", "2", "[A]\nX=1\n[B]\nY=2\n"},
        {nullptr, "New", "K", "v", "[New]\nK=v\n"},
        // The file's own line ending is kept for new lines.
        {"[A]\r\nX=1\r\n", "A", "X", "2", "[A]\r\nX=2\r\n"},
        {"[A]\r\nX=1\r\n", "A", "Y", "2", "[A]\r\nX=1\r\nY=2\r\n"},
        // Empty value, and a value whose line breaks would make lines.
        {"[A]\nX=1\n", "A", "X", "", "[A]\nX=\n"},
        {"[A]\nX=1\n", "A", "X", "2\n[Evil]\nY=3", "[A]\nX=2\n"},
        // A null value deletes the key, a null key the section.
        {"[A]\nX=1\nY=2\n[B]\nZ=3\n", "A", "X", nullptr, "[A]\nY=2\n[B]\nZ=3\n"},
        {"[A]\nX=1\n[B]\nZ=3\n", "a", nullptr, nullptr, "[B]\nZ=3\n"},
        {"[A]\nX=1\n", "A", "None", nullptr, "[A]\nX=1\n"},
        {"[A]\nX=1\n", "B", nullptr, nullptr, "[A]\nX=1\n"},
    };
    for (const auto& c : cases) {
        for (const auto& e : std::filesystem::directory_iterator(game_)) std::filesystem::remove(e);
        if (c.before) put("Game.ini", c.before);
        ShimCall w = k32(
            "WritePrivateProfileStringA",
            {gs(c.section), c.key ? gs(c.key) : 0, c.value ? gs(c.value) : 0, gs("C:\\game.ini")});
        SCOPED_TRACE(testing::Message() << (c.before ? c.before : "(no file)") << " <- "
                                        << c.section << "/" << (c.key ? c.key : "null"));
        EXPECT_EQ(w.eax, 1u);
        // An existing file keeps its spelling; a new one takes the guest's.
        EXPECT_EQ(slurp(c.before ? "Game.ini" : "game.ini"), c.after);
    }
    // Deleting from a file that is not there makes none.
    std::filesystem::remove(game_ + "/Game.ini");
    EXPECT_EQ(write("A", "X", nullptr).eax, 1u);
    EXPECT_FALSE(exists("Game.ini"));
    EXPECT_FALSE(exists("GAME.INI"));
}

TEST_F(ProfileShims, WrittenValuesReadBack) {
    EXPECT_EQ(write("Options", "Speed", "5").eax, 1u);
    EXPECT_EQ(write("Options", "Name", "Tarn").eax, 1u);
    EXPECT_EQ(write("Options", "Speed", "6").eax, 1u);
    EXPECT_EQ(get("Options", "Speed"), "6");
    EXPECT_EQ(get("OPTIONS", "name"), "Tarn");
    EXPECT_EQ(slurp("GAME.INI"), "[Options]\nSpeed=6\nName=Tarn\n");
    EXPECT_EQ(write("Options", "Speed", nullptr).eax, 1u);
    EXPECT_EQ(get("Options", "Speed"), "def") << "a deleted key gives the default again";
}

TEST_F(ProfileShims, LongLinesAreKeptWhole) {
    std::string long_value(700, 'L');
    put("Game.ini", "[A]\nLong=" + long_value + "\nX=1\n");
    EXPECT_EQ(get("A", "Long").size(), 63u) << "the 64-byte buffer";
    EXPECT_EQ(write("A", "X", "2").eax, 1u);
    EXPECT_EQ(slurp("Game.ini"), "[A]\nLong=" + long_value + "\nX=2\n");
    EXPECT_EQ(write("A", "Long", "short").eax, 1u);
    EXPECT_EQ(slurp("Game.ini"), "[A]\nLong=short\nX=2\n") << "the whole long line is replaced";
}

TEST_F(ProfileShims, FailedWritesAnswerFalse) {
    put("Game.ini", "[A]\nX=1\n");
    ::chmod((game_ + "/Game.ini").c_str(), 0444);
    ShimCall locked = write("A", "X", "2");
    EXPECT_EQ(locked.eax, 0u);
    EXPECT_EQ(locked.last_error, 5u);
    EXPECT_EQ(slurp("Game.ini"), "[A]\nX=1\n");

    ShimCall missing_folder = write("A", "X", "2", "C:\\NoFolder\\GAME.INI");
    EXPECT_EQ(missing_folder.eax, 0u);
    EXPECT_EQ(missing_folder.last_error, 2u);
    EXPECT_EQ(write("A", "X", "2", "Q:\\GAME.INI").last_error, 3u);
    EXPECT_EQ(write("A", "X", "2", "D:\\GAME.INI").last_error, 5u) << "the disc";
    EXPECT_EQ(write("A", "X", "2", nullptr).last_error, 87u);
    EXPECT_EQ(write(nullptr, "X", "2").last_error, 87u);
    EXPECT_EQ(write(nullptr, nullptr, nullptr, nullptr).eax, 1u) << "a flush of nothing";
}

// A link planted as "<file>.part" that leads out of the game folder is
// taken away, never written through.
TEST_F(ProfileShims, APlantedPartLinkIsNeverFollowed) {
    const std::string outside = make_temp("profile-outside");
    put("victim.txt", "keep me", outside);
    put("Game.ini", "[A]\nX=1\n");
    ASSERT_EQ(::symlink((outside + "/victim.txt").c_str(), (game_ + "/Game.ini.part").c_str()), 0);
    EXPECT_EQ(write("A", "X", "2").eax, 1u);
    EXPECT_EQ(slurp("Game.ini"), "[A]\nX=2\n");
    EXPECT_EQ(slurp("victim.txt", outside), "keep me");
    EXPECT_FALSE(
        std::filesystem::exists(std::filesystem::symlink_status(game_ + "/Game.ini.part")));
    std::filesystem::remove_all(outside);
}

TEST_F(ProfileShims, TheRewriteLeavesNoTemporaryFileAndKeepsThePermissions) {
    put("Game.ini", "[A]\nX=1\n");
    ::chmod((game_ + "/Game.ini").c_str(), 0640);
    EXPECT_EQ(write("A", "X", "2").eax, 1u);
    struct stat st {};
    ASSERT_EQ(::stat((game_ + "/Game.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    int files = 0;
    for (const auto& e : std::filesystem::directory_iterator(game_)) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1);
    // Through a symbolic link the file it names is rewritten.
    std::filesystem::rename(game_ + "/Game.ini", game_ + "/Real.ini");
    std::filesystem::create_symlink("Real.ini", game_ + "/Game.ini");
    EXPECT_EQ(write("A", "X", "3").eax, 1u);
    EXPECT_TRUE(std::filesystem::is_symlink(game_ + "/Game.ini"));
    EXPECT_EQ(slurp("Real.ini"), "[A]\nX=3\n");
}

}  // namespace
