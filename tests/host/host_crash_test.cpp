// A crash of the game host itself, here a fault in a library it calls (an
// SDL_CreateWindow that faults, preloaded): told as the host's, by the
// function and the library it came in and the host's own call chain, with
// exit code 3; never as a fault of the game.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/host_run.h"

namespace {

TEST(HostCrash, AFaultInALibraryIsToldAsTheHostsOwn) {
    HostRun run(HOST_PROGRAM);
    run.headless = false;
    run.prepare(GUEST_TRIVIAL_PATH);
    // The sanitizers' runtime wants to come first among the libraries;
    // the preloaded one needs none of it.
    const char* asan = std::getenv("ASAN_OPTIONS");
    run.start("trivial.exe", "", {
        {"SDL_VIDEODRIVER", "offscreen"},
        {"LD_PRELOAD", WINDOW_FAULT_LIBRARY},
        {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"},
    });
    run.finish();
    const std::string err = run.err();
    EXPECT_EQ(run.exit_code, 3) << err;
    const std::string library = "libqz_window_fault.so";
    EXPECT_NE(err.find("\n[host] the game host itself crashed: signal 11 (Segmentation fault) in "
                       "SDL_CreateWindow (" + library + "), not in the game's code\n"),
              std::string::npos)
        << err;
    // The chain, the fault's function first, then the host's presenter that
    // called it, and on to the host's start.
    EXPECT_NE(err.find("\n[host]   #0 SDL_CreateWindow (" + library + ")\n"), std::string::npos)
        << err;
    EXPECT_NE(err.find("\n[host]   #1 presenter_start(char const*, bool, bool) (quenfor-zq-game)\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(" host_main(int, char**) (quenfor-zq-game)\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("sub_"), std::string::npos) << err;
    EXPECT_EQ(err.find("at host address"), std::string::npos) << err;
}

}  // namespace
