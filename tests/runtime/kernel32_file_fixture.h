// A game folder as drive C: (and the current folder) and a disc folder as
// the labelled drive D:, both fresh temporary folders, for the file,
// folder, mapping and profile shim tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

#include "runtime/boot_tables.h"
#include "runtime/drives.h"
#include "runtime/kernel32_runtime.h"
#include "tests/support/shim_harness.h"

constexpr u32 kGenericRead = 0x80000000;
constexpr u32 kGenericWrite = 0x40000000;
constexpr u32 kGenericReadWrite = 0xC0000000;
constexpr u32 kCreateNew = 1;
constexpr u32 kCreateAlways = 2;
constexpr u32 kOpenExisting = 3;
constexpr u32 kOpenAlways = 4;
constexpr u32 kTruncateExisting = 5;
constexpr u32 kBackupSemantics = 0x02000000;
constexpr u32 kBad = 0xFFFFFFFF;

// run_shim that also checks the stdcall pop of the arguments given and that
// the shim kept the registers it must keep.
inline ShimCall k32(const char* name, std::initializer_list<u32> args) {
    ShimCall call = run_shim(name, args);
    EXPECT_TRUE(pops_stdcall(call, static_cast<u32>(args.size()))) << name;
    EXPECT_TRUE(call.regs_kept) << name;
    return call;
}

inline GuestAddress gs(const std::string& text) { return put_guest_string(text.c_str()); }

class FileShims : public ::testing::Test {
protected:
    void SetUp() override {
        harness_register(kernel32_table_2);
        harness_register(kernel32_table_3);
        game_ = make_temp("files-game");
        disc_ = make_temp("files-disc");
        drive_set('C', game_.c_str());
        drive_set_labelled('D', disc_.c_str(), "ZQ_DISC1");
        ASSERT_EQ(::chdir(game_.c_str()), 0);
    }
    void TearDown() override {
        ::chdir("/");
        std::filesystem::remove_all(game_);
        std::filesystem::remove_all(disc_);
    }

    static std::string make_temp(const char* what) {
        std::string pattern = std::string("/tmp/") + what + "-XXXXXX";
        EXPECT_NE(::mkdtemp(pattern.data()), nullptr);
        char real[4096];
        EXPECT_NE(::realpath(pattern.c_str(), real), nullptr);
        return real;
    }

    // Writes a file below the game folder (relative path in host spelling),
    // making its folders.
    void put(const std::string& rel, const std::string& data, const std::string& root = "") {
        std::filesystem::path p = (root.empty() ? game_ : root) + "/" + rel;
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << data;
    }
    std::string slurp(const std::string& rel, const std::string& root = "") const {
        std::ifstream in((root.empty() ? game_ : root) + "/" + rel, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const std::string& rel) const { return std::filesystem::exists(game_ + "/" + rel); }

    // CreateFileA with the usual null arguments.
    ShimCall create(const std::string& name, u32 access, u32 disposition, u32 flags = 0) {
        return k32("CreateFileA", {gs(name), access, 0, 0, disposition, flags, 0});
    }
    u32 open_read(const std::string& name) {
        ShimCall c = create(name, kGenericRead, kOpenExisting);
        EXPECT_NE(c.eax, kBad) << name << ": error " << c.last_error;
        return c.eax;
    }
    void close(u32 handle) { EXPECT_EQ(k32("CloseHandle", {handle}).eax, 1u); }

    std::string game_;
    std::string disc_;
};
