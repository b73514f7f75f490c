/*
 * Turns command-line options into timed events and plays them into the running game as keys, mouse
 * input, memory writes and dumps. Parsing appends to script_events in command-line order;
 * start_script sorts that array and hands it to a detached thread, which waits for each event's
 * time and replays it under the big guest lock. All options must be parsed before start_script,
 * because the thread reads the array and its count without a lock. The clock, the sleep and the
 * game-thread pointer are shared in the same way.
 */
#include "host/script.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "host/game_adaptations.h"
#include "runtime/file_write.h"
#include "runtime/guest_access.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/mach.h"
#include "winui/user32.h"

ScriptEvent script_events[kMaxScriptEvents];
u32 script_event_count = 0;

namespace {

enum class Scan { kKey, kPair, kPoke, kTime, kOne };

struct ScriptOption {
    const char* name;
    char letter;
    Scan scan;
    const char* form;  // the value as the user reads it
};

// replay_locked switches on the letter, so a new row needs a case there too. Case matters: 'k' is
// a key and 'K' a stack walk, 'p' and 'P' differ likewise.
const ScriptOption kScriptOptions[] = {
    {"--key", 'k', Scan::kKey, "vk@s"},         {"--click", 'c', Scan::kPair, "x,y@s"},
    {"--rclick", 'r', Scan::kPair, "x,y@s"},    {"--move", 'm', Scan::kPair, "x,y@s"},
    {"--view", 'v', Scan::kPair, "dx,dy@s"},    {"--group", 'g', Scan::kPair, "n,ctrl@s"},
    {"--size", 'z', Scan::kPair, "w,h@s"},      {"--tap", 't', Scan::kPair, "x,y@s"},
    {"--fingertap", 'F', Scan::kPair, "x,y@s"}, {"--poke", 'P', Scan::kPoke, "address,value@s"},
    {"--stack", 'K', Scan::kTime, "s"},         {"--pointer", 'p', Scan::kOne, "n@s"},
    {"--snap", 's', Scan::kOne, "n@s"},
};

// Writes to e only once the whole value has scanned, so a refused value leaves the event as it
// was.
bool scan_value(Scan scan, const char* value, ScriptEvent* e) {
    int a = 0, b = 0;
    unsigned address = 0, number = 0;
    double t = 0;
    switch (scan) {
        case Scan::kKey:
            // %i accepts a 0x prefix: "0x1B@2" gives key 27 at 2 seconds.
            if (std::sscanf(value, "%i@%lf", &a, &t) != 2) return false;
            break;
        case Scan::kPair:
            if (std::sscanf(value, "%d,%d@%lf", &a, &b, &t) != 3) return false;
            break;
        case Scan::kPoke:
            if (std::sscanf(value, "%x,%u@%lf", &address, &number, &t) != 3) return false;
            // The bits go into signed fields and replay casts them back: address 80000000 is kept
            // as a negative number and becomes 0x80000000 again.
            a = static_cast<i32>(address);
            b = static_cast<i32>(number);
            break;
        case Scan::kTime:
            if (std::sscanf(value, "%lf", &t) != 1) return false;
            break;
        case Scan::kOne:
            if (std::sscanf(value, "%d@%lf", &a, &t) != 2) return false;
            break;
    }
    // A time that is not a number would make the events unsortable.
    if (!std::isfinite(t)) return false;
    e->first = a;
    e->second = b;
    e->time = t;
    return true;
}

}  // namespace

const char* script_option_form(const char* name) {
    for (const ScriptOption& o : kScriptOptions)
        if (std::strcmp(name, o.name) == 0) return o.form;
    return nullptr;
}

// A 0 does not say why. script_option_form looks at the name alone, so it tells a bad value or a
// full table from an unknown option.
int parse_script_option(int argc, char** argv, int index) {
    if (index < 0 || index + 1 >= argc) return 0;
    if (script_event_count >= kMaxScriptEvents) return 0;
    for (const ScriptOption& o : kScriptOptions) {
        if (std::strcmp(argv[index], o.name) != 0) continue;
        ScriptEvent e{o.letter, 0, 0, 0.0};
        if (!scan_value(o.scan, argv[index + 1], &e)) return 0;
        script_events[script_event_count++] = e;
        return 2;
    }
    return 0;
}

u32 start_ms = 0;
// Empty when the working folder could not be read; write_snapshot then refuses to write.
char start_folder[kStartFolderMax + 1] = {};

namespace {

void sleep_for_real(u32 ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

u32 (*script_clock)() = monotonic_ms;
void (*script_sleep)(u32) = sleep_for_real;
const HostThreadState* game_thread = nullptr;

constexpr u32 kMouseMove = 0x200, kLeftDown = 0x201, kLeftUp = 0x202, kRightDown = 0x204,
              kRightUp = 0x205;
constexpr u32 kPauseMs = 80, kWaitStepMs = 20;
constexpr u32 kGameCodeStart = 0x401000, kGameCodeEnd = 0x4EFFFF;
constexpr u32 kStackWordsRead = 400, kStackWordsListed = 30;
// Leaves room for the longest start folder: 1023 characters, "/snap-" with 6, a number with up to
// 11 and ".bin" with 4 make 1044.
constexpr u32 kSnapshotPathMax = 1099;
constexpr u32 kPage = 4096;

// Has to run before enter_game_folder changes the working folder, or snapshots would land in the
// game's folder.
[[maybe_unused]] const bool start_state_recorded = [] {
    start_ms = monotonic_ms();
    if (!::getcwd(start_folder, sizeof start_folder)) start_folder[0] = '\0';
    return true;
}();

// Lets the game run between the steps of a click or key press.
void pause() {
    // The caller holds the lock and holds it again afterwards, but guest state may have changed in
    // between. Sleeping with the lock held would keep the game from running at all.
    mach_leave();
    script_sleep(kPauseMs);
    mach_enter();
}

// The move comes first so that the game can see the pointer in place before the button goes down.
// The two pauses take at least 160 ms, which can make the next event late.
void click(i32 x, i32 y, u32 down, u32 up) {
    inject_mouse(kMouseMove, x, y);
    pause();
    inject_mouse(down, x, y);
    pause();
    inject_mouse(up, x, y);
}

// The game thread's stack pointer, as it left the lock; 0 before it ran.
u32 game_stack_pointer() {
    if (!game_thread || !game_thread->saved.initialised) return 0;
    return game_thread->saved.esp;
}

void replay_locked(const ScriptEvent& e) {
    switch (e.letter) {
        case 'k':
            inject_key(true, static_cast<u32>(e.first), 0);
            pause();
            inject_key(false, static_cast<u32>(e.first), 0);
            break;
        case 'c':
            click(e.first, e.second, kLeftDown, kLeftUp);
            break;
        case 'r':
            click(e.first, e.second, kRightDown, kRightUp);
            break;
        case 'm':
            inject_mouse(kMouseMove, e.first, e.second);
            break;
        case 'F':
            // No pause here: the lock stays held through all three messages, so the game sees them
            // only afterwards.
            inject_mouse(kMouseMove, e.first, e.second);
            inject_mouse(kLeftDown, e.first, e.second);
            inject_mouse(kLeftUp, e.first, e.second);
            request_enter_press();
            // Unless the variable is set, to whatever value, the pointer ends 34 below the tap:
            // 100,200 leaves it at 100,234. The sum is unsigned so that a huge y wraps instead of
            // overflowing.
            if (!std::getenv("ZQ_NO_PARK"))
                inject_mouse(kMouseMove, e.first,
                             static_cast<i32>(static_cast<u32>(e.second) + 34));
            break;
        case 'P':
            // Only committed, writable guest memory is written.
            if (!guest_put(static_cast<u32>(e.first), static_cast<u32>(e.second)))
                std::fprintf(stderr, "[script] poke: 0x%08X is not writable guest memory\n",
                             static_cast<u32>(e.first));
            break;
        case 'K': {
            std::string line = stack_line(game_stack_pointer());
            std::fputs(line.c_str(), stderr);
            break;
        }
        case 's':
            write_snapshot(e.first);
            break;
        case 'v':
            request_view_move(e.first, e.second);
            break;
        case 'g':
            request_group_select(static_cast<u32>(e.first), e.second);
            std::fprintf(stderr, "[script] battle %d steps %u view %d,%d\n", in_battle() ? 1 : 0,
                         guest_frame(), 0, 0);
            break;
        case 'z':
            std::fprintf(stderr, "[script] size %d x %d: %s\n", e.first, e.second,
                         request_battlefield_size(e.first, e.second) ? "asked" : "refused");
            break;
        case 't':
            request_tap(e.first, e.second);
            break;
        case 'p':
            // 2, 3 and 4 are commands of their own; every other number goes to
            // set_pointer_visible.
            if (e.first == 2)
                request_save_on_leaving();
            else if (e.first == 4)
                request_sidebar_toggle();
            else if (e.first == 3)
                std::fprintf(stderr, "[script] skip: %d\n", request_movie_skip() ? 1 : 0);
            else
                set_pointer_visible(e.first);
            break;
        default:
            break;
    }
}

}  // namespace

// This is a scan, not a frame walk: a word counts when its value falls in the code range, so stale
// return addresses and plain data can appear among the real callers. A stack pointer of 0 gives
// the heading alone.
std::string stack_line(u32 stack_pointer) {
    std::string line = "[script] stack:";
    // Rounds down to a whole word: 0x12FF7E starts at 0x12FF7C.
    u32 at = stack_pointer & ~3u;
    u32 listed = 0;
    for (u32 i = 0; stack_pointer && i < kStackWordsRead && listed < kStackWordsListed; ++i) {
        u32 word = 0;
        // The walk ends where the stack's committed memory ends.
        if (!guest_get(at, &word)) break;
        if (word >= kGameCodeStart && word <= kGameCodeEnd) {
            char text[16];
            std::snprintf(text, sizeof text, " %08X", word);
            line += text;
            ++listed;
        }
        // Stops before the address wraps to 0: after the word at 0xFFFFFFFC there is no next one.
        if (at > 0xFFFFFFFFu - 4) break;
        at += 4;
    }
    return line + "\n";
}

bool write_snapshot(int n) {
    // Without a start folder the file would go to the root folder.
    if (!start_folder[0]) {
        std::fprintf(stderr, "[script] snapshot %d skipped: no start folder\n", n);
        return false;
    }
    char path[kSnapshotPathMax + 1];
    int length = std::snprintf(path, sizeof path, "%s/snap-%d.bin", start_folder, n);
    // snprintf answers the length it needed, so a value of the buffer size or more means the path
    // was cut.
    if (length < 0 || static_cast<size_t>(length) >= sizeof path) {
        std::fprintf(stderr,
                     "[script] snapshot %d skipped: its path is longer than %u characters\n", n,
                     kSnapshotPathMax);
        return false;
    }
    // What no region covers is written as zeros.
    std::vector<u8> bytes(kSnapshotSize, 0);
    // 256 copies of one page each; a page that cannot be copied does not stop the ones after it.
    for (u32 off = 0; off < kSnapshotSize; off += kPage)
        guest_copy_in(bytes.data() + off, kSnapshotBase + off, kPage);
    return write_file_whole(path, bytes.data(), bytes.size()) == 0;
}

void replay_script_event(const ScriptEvent& e) {
    std::fprintf(stderr, "[script] %.1f s: %c %d,%d\n", e.time, e.letter, e.first, e.second);
    mach_enter();
    replay_locked(e);
    mach_leave();
}

// The unsigned difference stays right when the millisecond clock wraps: from 0xFFFFFF00 to 0x100
// is 512 ms. An event whose time has already passed is replayed at once, so a slow event delays
// later ones but drops none.
void run_script() {
    for (u32 i = 0; i < script_event_count; ++i) {
        const ScriptEvent& e = script_events[i];
        while ((script_clock() - start_ms) / 1000.0 < e.time) script_sleep(kWaitStepMs);
        replay_script_event(e);
    }
}

void start_script() {
    if (script_event_count == 0) return;
    // Stable, so events with equal times keep their command-line order.
    std::stable_sort(script_events, script_events + script_event_count,
                     [](const ScriptEvent& a, const ScriptEvent& b) { return a.time < b.time; });
    // Fetched here because run_script is on another thread, where host_thread() would not mean the
    // game's. A state set earlier through script_set_game_thread is kept.
    if (!game_thread) game_thread = &host_thread();
    std::thread(run_script).detach();
}

// Each argument is judged by itself: a null clock restores only the clock, a null sleep only the
// sleep.
void script_set_clock(u32 (*ms_clock)(), void (*sleep_ms)(u32)) {
    script_clock = ms_clock ? ms_clock : monotonic_ms;
    script_sleep = sleep_ms ? sleep_ms : sleep_for_real;
}

void script_set_game_thread(const HostThreadState* state) { game_thread = state; }
