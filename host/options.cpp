#include "host/options.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/script.h"
#include "runtime/log.h"
#include "runtime/shim.h"

const char kUsageText[] =
    "usage: zqi [--run] [--headless] [--game DIR] [--exe NAME] [--args TEXT] [--cd DIR LABEL] "
    "[--mute]\n"
    "           [--watchdog S] [--trace] [--dump-frames DIR] [--dump-ms N] [--key vk@s] "
    "[--click x,y@s] [--move x,y@s]";

#ifndef QZ_VERSION
#define QZ_VERSION ""
#endif

const char kHostVersion[] = QZ_VERSION;

namespace {

constexpr int kGoOn = -1;

int usage() {
    std::printf("%s\n", kUsageText);
    return 1;
}

// Decimal with leading blanks and a sign, stopping at the first other
// character; no digits give 0.
i32 read_decimal(const char* text) {
    long v = std::strtol(text, nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<i32>(v);
}

// Unsigned with a base prefix (0x hexadecimal, 0 octal), kept in 32 bits.
u32 read_unsigned(const char* text) { return static_cast<u32>(std::strtoul(text, nullptr, 0)); }

void read_battlefield(const char* text, i32 request[4]) {
    int w = 0, h = 0, largest_w = 0, largest_h = 0;
    int n = std::sscanf(text, "%dx%d,%dx%d", &w, &h, &largest_w, &largest_h);
    if (n == 2) {
        largest_w = w;
        largest_h = h;
    } else if (n != 4) {
        w = h = largest_w = largest_h = 0;
    }
    request[0] = w;
    request[1] = h;
    request[2] = largest_w;
    request[3] = largest_h;
}

}  // namespace

int parse_host_options(int argc, char** argv, HostOptions* o) {
    for (int i = 1; i < argc; ++i) {
        int taken = parse_script_option(argc, argv, i);
        if (taken > 0) {
            i += taken - 1;
            continue;
        }
        const char* a = argv[i];
        bool has_value = i + 1 < argc;
        const char* value = has_value ? argv[i + 1] : nullptr;
        if (std::strcmp(a, "--run") == 0) {
            o->run_game = true;
        } else if (std::strcmp(a, "--headless") == 0) {
            o->headless = true;
        } else if (std::strcmp(a, "--mute") == 0) {
            o->mute = true;
        } else if (std::strcmp(a, "--game") == 0 && has_value) {
            o->game_folder = value;
            ++i;
        } else if (std::strcmp(a, "--exe") == 0 && has_value) {
            o->exe_file = value;
            ++i;
        } else if (std::strcmp(a, "--wide") == 0 && has_value) {
            o->wide_width = read_decimal(value);
            ++i;
        } else if (std::strcmp(a, "--battlefield") == 0 && has_value) {
            read_battlefield(value, o->battlefield_request);
            ++i;
        } else if (std::strcmp(a, "--screen-settings") == 0 && has_value) {
            o->screen_settings_path = value;
            ++i;
        } else if (std::strcmp(a, "--sizes") == 0) {
            o->offer_sizes = true;
        } else if (std::strcmp(a, "--args") == 0 && has_value) {
            o->guest_args = value;
            ++i;
        } else if (std::strcmp(a, "--cd") == 0 && i + 2 < argc) {
            // A fifth disc is skipped with its two values.
            if (o->disc_count < kMaxDiscs) o->discs[o->disc_count++] = {argv[i + 1], argv[i + 2]};
            i += 2;
        } else if (std::strcmp(a, "--watchdog") == 0 && has_value) {
            o->watchdog_seconds = read_unsigned(value);
            ++i;
        } else if (std::strcmp(a, "--trace") == 0) {
            trace_flag = 1;
        } else if (std::strcmp(a, "--dump-ms") == 0 && has_value) {
            o->dump_interval_ms = read_unsigned(value);
            ++i;
        } else if (std::strcmp(a, "--dump-frames") == 0 && has_value) {
            // Resolved at once: a missing frame folder ends the host before
            // the game folder is looked at.
            char* resolved = ::realpath(value, nullptr);
            bool fits = resolved && std::strlen(resolved) <= kHostFolderMax;
            if (fits) std::strcpy(o->dump_folder, resolved);
            std::free(resolved);
            if (!fits) {
                hle_log("no folder %s", value);
                return 1;
            }
            ++i;
        } else if (std::strcmp(a, "--version") == 0) {
            std::printf("quenfor-zq-game %s\n", kHostVersion[0] ? kHostVersion : "(version unknown)");
            return 0;
        } else {
            return usage();
        }
    }
    return kGoOn;
}
