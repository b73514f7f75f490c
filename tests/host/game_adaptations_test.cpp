// The game adaptations in one process, without the interpreter: guest
// memory holds the game's bytes, the game's functions are host doubles that
// record what they were called with, and the clock is the test's.
#include "host/game_adaptations.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/game_hooks.h"
#include "host/game_scan.h"
#include "host/guest_names.h"
#include "interp/hooks.h"
#include "runtime/cpu_state.h"
#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/mach.h"
#include "runtime/shim.h"

namespace {

// Checks the calls into the game, the battle state, the queued requests and the byte scans against
// a small guest image at a fixed address. The fixture zeroes that image, resets the shared state
// and makes double_at the provider of guest entries, so a call to a registered address lands in
// run_double, which logs registers and stack words and then runs the test's own body. Tests
// typically queue a request, move now_ms, run the serving hook, and compare the log, the flags or
// stderr. The last tests lay instruction bytes and symbol names in the image and look at which
// addresses get hooks. All of this state is global, so loops that install hooks several times run
// SetUp again for each round.
constexpr u32 kImage = 0x400000, kImageSpan = 0x20000;
// The stack grows down from 0x41FF00, inside the zeroed image. The 0x100 bytes above it let a
// double read past the arguments and still find committed memory.
constexpr u32 kStackTop = kImage + kImageSpan - 0x100;
// Game objects and functions of the tests, inside the image.
constexpr u32 kMap = 0x410000, kFrame = 0x410200, kActive = 0x410204, kSession = 0x410208;
// The functions need no bytes at these addresses: an entry in doubles is enough to make them
// callable. kMethods is data, a table of function addresses that the redraw tests fill in.
constexpr u32 kHelp = 0x402000, kSave = 0x402100, kRedraw = 0x402200, kMethods = 0x410100;
// Offsets within the Map object of the wanted and the drawn view position. Each is one 32-bit word
// with x in the low half and y in the high half.
constexpr u32 kWanted = 0x44, kDrawn = 0x40;

u32 now_ms = 0;
u32 test_clock() { return now_ms; }

struct Call {
    u32 address, eax, edx, ebx, ecx, esp;
    std::vector<u32> stack;  // the return address, then the arguments
};
// Calls in the order they were entered; tests index it to check the order as well as the
// registers.
std::vector<Call> calls;
// A key with an empty function still counts as code: the call is recorded and returns with the
// registers untouched. An address without a key has no code at all.
std::map<u32, std::function<void()>> doubles;
// Carries the address from double_at to run_double, because a HostFn takes no argument that could
// tell it which function was entered.
u32 entered_at = 0;

// Runs in place of the game's function. The address is copied first, because a body may itself
// lead to another guest call, which would overwrite entered_at.
void run_double() {
    const u32 at = entered_at;
    Call c{at, guest_cpu.eax, guest_cpu.edx, guest_cpu.ebx, guest_cpu.ecx, guest_cpu.esp, {}};
    // Six words cover the return address and up to five arguments. A word that cannot be read is
    // recorded as 0.
    for (u32 i = 0; i < 6; ++i) {
        u32 w = 0;
        guest_get(guest_cpu.esp + 4 * i, &w);
        c.stack.push_back(w);
    }
    // Recorded before the body runs, so the log shows what the caller passed and not what the body
    // left in the registers. Nested calls therefore come after the call that made them.
    calls.push_back(c);
    const std::function<void()> body = doubles[at];
    if (body) body();
}

HostFn double_at(u32 address) {
    // Looks for the key, not for a callable body, so doubles[x] = nullptr makes x callable. Using
    // doubles[address] here would add the key and make every address callable.
    if (!doubles.count(address)) return nullptr;
    entered_at = address;
    return run_double;
}

void put(u32 address, std::initializer_list<u8> bytes) {
    // A failed ASSERT_TRUE returns from put only. The test is marked as failed but goes on with
    // the bytes written so far.
    for (u8 b : bytes) ASSERT_TRUE(guest_put(address++, b));
}

struct Adaptations : ::testing::Test {
    // The reservation and the region are made once for the suite. The region must come back at
    // exactly kImage, because the tests use absolute addresses inside it.
    static void SetUpTestSuite() {
        guest_memory_reserve();
        ASSERT_EQ(guest_region_alloc(kImage, kImageSpan), kImage);
    }

    void SetUp() override {
        // Wipes what an earlier test or round left: planted instructions, object fields and stack
        // words. Several tests rely on unset words reading as 0.
        std::vector<u8> zeros(kImageSpan, 0);
        ASSERT_TRUE(guest_copy_out(kImage, zeros.data(), kImageSpan));
        reset_game_adaptations();
        set_game_image(kImage, kImageSpan);
        guest_symbols_clear();
        // The count alone empties the hook table; hook_addresses and the tests look no further
        // than it.
        interp_hook_count = 0;
        // Starts well above 0, so the elapsed-time checks do not begin at a clock reading of zero.
        now_ms = 0x1000;
        set_adaptations_clock(test_clock);
        calls.clear();
        doubles.clear();
        set_guest_entry_provider(double_at);
        // The layout hooks are set by single tests with lambdas, and two of those write through
        // pointers to that test's locals. They must not survive into the next test.
        battle_layout_hooks = {};
        mach_enter();
        guest_cpu.esp = kStackTop;
    }

    void TearDown() override {
        mach_leave();
        set_guest_entry_provider(nullptr);
        set_adaptations_clock(nullptr);
        interp_hook_count = 0;
    }

    // A running battle: the state hooks in place, Main_Loop begun, the game
    // active and the map's battle field set.
    void start_battle() {
        // Sets each condition in_battle looks at except mission_ending, which stays as it was. A
        // test that has set mission_ending must clear it itself. The active flag and the battle
        // field live in guest memory; the rest is host state.
        GameAdaptations& g = game_adaptations;
        g.battle_hooks = g.battle_started = true;
        g.map_object = kMap;
        g.frame_counter = kFrame;
        g.game_active = kActive;
        g.session_object = kSession;
        guest_put<u32>(kActive, 1);
        guest_put<i32>(kMap + 16, 1);
    }

    std::vector<u32> hook_addresses() const {
        std::vector<u32> out;
        for (u32 i = 0; i < interp_hook_count; ++i) out.push_back(interp_hooks[i].addr);
        return out;
    }
};

TEST_F(Adaptations, AGameCallPutsTheCallersRegistersBack) {
    guest_cpu.eax = 0xA;
    guest_cpu.ebx = 0xB;
    guest_cpu.ecx = 0xC;
    guest_cpu.edx = 0xD;
    // Plays a callee that spoils everything: it returns 77, overwrites the other registers and
    // pops its three arguments, 3 * 4 = 12 bytes. Only the result may reach the caller through
    // EAX; ESP and the four general registers must come back as they were.
    doubles[kHelp] = [] {
        guest_cpu.eax = 77;
        guest_cpu.ebx = guest_cpu.ecx = guest_cpu.edx = 0xDEAD;
        guest_cpu.esp += 12;
        guest_cpu.ebp = 0x1111;
        guest_cpu.esi = 0x2222;
        guest_cpu.edi = 0x3333;
    };
    GameCall call(1, 2, 3);
    call.ecx = 278;
    call.set_stack({10, 20, 30});
    u32 result = 0;
    ASSERT_TRUE(call_game_function(kHelp, call, &result));
    EXPECT_EQ(result, 77u);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].eax, 1u);
    EXPECT_EQ(calls[0].edx, 2u);
    EXPECT_EQ(calls[0].ebx, 3u);
    EXPECT_EQ(calls[0].ecx, 278u);
    // The return address 0 below the first argument.
    EXPECT_EQ(calls[0].stack, (std::vector<u32>{0, 10, 20, 30, 0, 0}));
    EXPECT_EQ(guest_cpu.eax, 0xAu);
    EXPECT_EQ(guest_cpu.ebx, 0xBu);
    EXPECT_EQ(guest_cpu.ecx, 0xCu);
    EXPECT_EQ(guest_cpu.edx, 0xDu);
    EXPECT_EQ(guest_cpu.esp, kStackTop);
    // EBP, ESI and EDI are not put back: the callee's values stay. Code that calls into the game
    // must not count on these three.
    EXPECT_EQ(guest_cpu.ebp, 0x1111u);
    EXPECT_EQ(guest_cpu.esi, 0x2222u);
    EXPECT_EQ(guest_cpu.edi, 0x3333u);

    // ECX is the caller's unless the call gives it.
    ASSERT_TRUE(call_game_function(kHelp, GameCall(1)));
    EXPECT_EQ(calls[1].ecx, 0xCu);
}

TEST_F(Adaptations, AFunctionWithoutCodeIsNotCalled) {
    guest_cpu.eax = 5;
    u32 result = 123;
    // 0x403000 has no entry in doubles, so the provider answers null. The result must keep its
    // 123, which lets a caller preset a value for the case that the call is not made.
    EXPECT_FALSE(call_game_function(0x403000, GameCall(1, 2, 3), &result));
    EXPECT_FALSE(call_game_function(0, GameCall(1, 2, 3), &result));
    EXPECT_EQ(result, 123u);
    EXPECT_EQ(guest_cpu.eax, 5u);
    EXPECT_EQ(guest_cpu.esp, kStackTop);
    // A stack the game cannot take the call on: not made either.
    doubles[kHelp] = nullptr;
    guest_cpu.esp = 0x10;
    EXPECT_FALSE(call_game_function(kHelp, GameCall(1)));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(guest_cpu.esp, 0x10u);
}

struct BattleCase {
    bool hooks, started, ending;
    u32 active;
    i32 field;
    bool in_battle;
};

TEST_F(Adaptations, ABattleRunsOnlyWhenEveryConditionHolds) {
    // The first row holds every condition; each row after it breaks exactly one. The last two show
    // that the battle field must be above 0: both 0 and -5 mean no battle.
    const BattleCase cases[] = {
        {true, true, false, 1, 1, true},   {false, true, false, 1, 1, false},
        {true, false, false, 1, 1, false}, {true, true, true, 1, 1, false},
        {true, true, false, 0, 1, false},  {true, true, false, 1, 0, false},
        {true, true, false, 1, -5, false},
    };
    for (const BattleCase& c : cases) {
        start_battle();
        GameAdaptations& g = game_adaptations;
        g.battle_hooks = c.hooks;
        g.battle_started = c.started;
        g.mission_ending = c.ending;
        guest_put<u32>(kActive, c.active);
        guest_put<i32>(kMap + 16, c.field);
        EXPECT_EQ(in_battle(), c.in_battle)
            << c.hooks << c.started << c.ending << c.active << " " << c.field;
        // battle_map_active is the weaker question: it needs the hooks and a positive field but
        // ignores started, ending and active. In row three, for example, in_battle is false while
        // this is true.
        EXPECT_EQ(battle_map_active(), c.hooks && c.field > 0);
    }
    guest_put<u32>(kFrame, 42);
    EXPECT_EQ(guest_frame(), 42u);
    game_adaptations.battle_hooks = false;
    EXPECT_EQ(guest_frame(), 0u);
    // A Map object outside committed memory reads as no battle.
    start_battle();
    game_adaptations.map_object = 0x7FFFFFF0;
    EXPECT_FALSE(in_battle());
}

TEST_F(Adaptations, TheMainLoopAndMissionHooksFollowTheBattle) {
    start_battle();
    int outside = 0, inside = 0;
    static int* outside_count;
    static int* inside_count;
    // The lambda below captures nothing, so it reaches the counters through static pointers. They
    // are set on each run, because the locals they point to live only as long as this test.
    outside_count = &outside;
    inside_count = &inside;
    battle_layout_hooks.apply_battle_layout = [](bool in) {
        ++*(in ? inside_count : outside_count);
        return false;
    };
    GameAdaptations& g = game_adaptations;
    g.battle_started = false;
    g.sidebar_closed = true;
    on_main_loop();
    EXPECT_TRUE(g.battle_started);
    EXPECT_TRUE(g.sidebar_closed);
    EXPECT_EQ(inside, 1);
    on_mission_end();
    EXPECT_TRUE(g.mission_ending);
    // The end of a mission opens the sidebar again in the state, where entering the main loop left
    // it closed. It also lays the screen out for outside a battle, although battle_started is
    // still set.
    EXPECT_FALSE(g.sidebar_closed);
    EXPECT_EQ(outside, 1);
    EXPECT_FALSE(in_battle());
    after_mission_end();
    EXPECT_FALSE(g.mission_ending);
    // EAX is what Main_Loop returned. 0 means the battle goes on and leaves everything as it is; 1
    // ends the battle and calls the layout for outside a second time.
    guest_cpu.eax = 0;
    after_main_loop_call();
    EXPECT_TRUE(g.battle_started);
    guest_cpu.eax = 1;
    after_main_loop_call();
    EXPECT_FALSE(g.battle_started);
    EXPECT_EQ(outside, 2);
}

TEST_F(Adaptations, AGroupSelectionGoesOutWhateverTheClockReads) {
    // The clock in its upper half: a queue that never sent a key is due.
    now_ms = 0x90000000;
    request_group_select(3, 1);
    std::vector<i32> sent;
    const PendingKeys& q = game_adaptations.pending_keys;
    // The bound of 8 steps ends the loop even if the queue does not drain; four keys need four
    // steps.
    for (int step = 0; step < 8 && q.count; ++step) {
        const i32 before = q.position;
        serve_pending_key();
        // A sent key shows as a moved position, except for the last one, which empties the queue.
        // The second condition catches that key, and keys[before] can still be read after the
        // count is 0.
        if (q.position != before || q.count == 0) sent.push_back(q.keys[before].virtual_key);
        // The next key waits 40 ms: one ms short of it, nothing goes.
        now_ms += 39;
        const i32 held = q.position;
        serve_pending_key();
        EXPECT_EQ(q.position, held);
        now_ms += 1;
    }
    // Group 3 is the digit key 0x30 + 3 = 0x33, pressed and released. The second argument 1 wraps
    // key 0x11 around it, so the queue holds four entries instead of two.
    EXPECT_EQ(sent, (std::vector<i32>{0x11, 0x33, 0x33, 0x11}));
    EXPECT_EQ(q.count, 0);
}

TEST_F(Adaptations, GroupSelectionsOutsideOneToTenOrWhileKeysWaitAreIgnored) {
    const PendingKeys& q = game_adaptations.pending_keys;
    // Group numbers are unsigned, so 0xFFFFFFFF stands for a -1 passed by a caller and must fail
    // the upper limit.
    for (u32 n : {0u, 11u, 0xFFFFFFFFu}) {
        request_group_select(n, 0);
        EXPECT_EQ(q.count, 0) << n;
    }
    request_group_select(10, 0);
    ASSERT_EQ(q.count, 2);
    // Group 10 is on the digit key 0, so it maps to 0x30 and not to 0x30 + 10 = 0x3A.
    EXPECT_EQ(q.keys[0].virtual_key, 0x30);
    // The queue holds one sequence at a time. A request that comes while keys wait is dropped
    // whole, so presses and releases of two sequences cannot mix.
    request_group_select(2, 1);
    EXPECT_EQ(q.count, 2);
    EXPECT_EQ(q.keys[0].virtual_key, 0x30);
}

TEST_F(Adaptations, EnterIsPressedOnlyWhileAMissionEnds) {
    const PendingKeys& q = game_adaptations.pending_keys;
    start_battle();
    request_enter_press();
    EXPECT_EQ(q.count, 0);
    // Set by hand on top of a running battle; the battle alone was not enough for the request
    // above.
    game_adaptations.mission_ending = true;
    request_enter_press();
    ASSERT_EQ(q.count, 2);
    EXPECT_EQ(q.keys[0].virtual_key, 0x0D);
    // The first key no sooner than 160 ms after the request.
    now_ms += 159;
    serve_pending_key();
    EXPECT_EQ(q.position, 0);
    now_ms += 1;
    serve_pending_key();
    EXPECT_EQ(q.position, 1);
}

TEST_F(Adaptations, ViewMovesAreSummedClampedAndComputedWithoutOverflow) {
    start_battle();
    GameAdaptations& g = game_adaptations;
    g.help_set_position = kHelp;
    g.view_wanted_offset = kWanted;
    g.view_drawn_offset = kDrawn;
    // Stores the asked position as both wanted and drawn, as if the game had moved the view at
    // once. No gap is left that would call for a redraw, so one call per move is expected.
    doubles[kHelp] = [] {
        guest_put(guest_cpu.eax + kWanted, guest_cpu.edx);
        guest_put(guest_cpu.eax + kDrawn, guest_cpu.edx);
    };
    struct MoveCase {
        u32 was;
        std::vector<std::pair<i32, i32>> moves;
        u32 now;
    };
    // Each half is clamped on its own to 0..0x7FFF. In row one x is 100 - 1000 = -900 and becomes
    // 0 while y stays 0x40. In row two the two moves add up to 512 each way: 0x64 + 0x200 = 0x264
    // and 0x40 + 0x200 = 0x240. In row three 0x7F00 + 1000 passes 0x7FFF and is held there.
    const MoveCase cases[] = {
        {0x00400064, {{-1000, 0}}, 0x00400000},
        {0x00400064, {{256, 0}, {256, 512}}, 0x02400264},
        {0x7F007F00, {{1000, 1000}}, 0x7FFF7FFF},
        // Summed past the ends of 32 bits: held there, then clamped.
        {0x00010001, {{INT32_MAX, INT32_MIN}, {INT32_MAX, INT32_MIN}}, 0x00007FFF},
        {0x00010001, {{INT32_MIN, INT32_MAX}, {-5, 5}}, 0x7FFF0000},
    };
    for (const MoveCase& c : cases) {
        calls.clear();
        guest_put(kMap + kWanted, c.was);
        // Several requests before one serve become a single call with their sum, so the game sees
        // one move however many requests came in.
        for (auto [dx, dy] : c.moves) request_view_move(dx, dy);
        serve_view_move();
        ASSERT_EQ(calls.size(), 1u) << std::hex << c.was;
        EXPECT_EQ(calls[0].eax, kMap);
        EXPECT_EQ(calls[0].edx, c.now) << std::hex << c.was;
        EXPECT_EQ(g.view_dx.load(), 0);
    }
    // No battle: the move is taken and dropped.
    calls.clear();
    request_view_move(100, 100);
    game_adaptations.mission_ending = true;
    serve_view_move();
    // The battle is back on for the second serve. It still makes no call, which shows that the
    // first one threw the move away and did not keep it for later.
    game_adaptations.mission_ending = false;
    serve_view_move();
    EXPECT_TRUE(calls.empty());
}

TEST_F(Adaptations, ViewMoveLinesStopAtSixtyButMovesGoOn) {
    start_battle();
    GameAdaptations& g = game_adaptations;
    g.help_set_position = kHelp;
    g.view_wanted_offset = kWanted;
    doubles[kHelp] = nullptr;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 62; ++i) {
        request_view_move(1, 0);
        serve_view_move();
    }
    const std::string err = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    // Starting again one character past each match makes find go on to the next line; npos ends
    // the loop.
    for (size_t at = 0; (at = err.find("[host] view asked", at)) != std::string::npos; ++at)
        ++lines;
    EXPECT_EQ(lines, 60u);
    EXPECT_EQ(calls.size(), 62u);
}

TEST_F(Adaptations, AMoveThatLeavesTheDrawnViewBehindRedrawsTheMap) {
    start_battle();
    GameAdaptations& g = game_adaptations;
    g.help_set_position = kHelp;
    g.view_wanted_offset = kWanted;
    g.view_drawn_offset = kDrawn;
    g.redraw_slot = 0x0C;
    // The redraw goes through the object's method table: the word at Map + 4 points to the table,
    // and the slot 0x0C in it holds the function's address. Both words must be in place or there
    // is nothing to call.
    guest_put<u32>(kMap + 4, kMethods);
    guest_put<u32>(kMethods + 0x0C, kRedraw);
    doubles[kRedraw] = nullptr;
    // Moves only the wanted position, so the drawn one stays at 0 and the gap equals the move.
    doubles[kHelp] = [] { guest_put(guest_cpu.eax + kWanted, guest_cpu.edx); };
    // The limit is exclusive: a gap of 256 is left to the game, and 257 forces one redraw.
    for (auto [dx, redraws] : {std::pair<i32, size_t>{256, 0}, {257, 1}}) {
        calls.clear();
        guest_put<u32>(kMap + kWanted, 0);
        guest_put<u32>(kMap + kDrawn, 0);
        request_view_move(dx, 0);
        serve_view_move();
        size_t seen = 0;
        for (const Call& c : calls)
            if (c.address == kRedraw) {
                ++seen;
                EXPECT_EQ(c.edx, 1u);
            }
        EXPECT_EQ(seen, redraws) << dx;
    }
}

TEST_F(Adaptations, ATapHoldsTheButtonForEightyMilliseconds) {
    GameAdaptations& g = game_adaptations;
    request_tap(10, 20);
    // A tap that arrives while another is pending is ignored, so tap_x stays 10.
    request_tap(30, 40);
    EXPECT_EQ(g.tap_x, 10);
    serve_tap();
    // State 2 is the button held down. The first serve_tap presses, later ones wait, and the one
    // 80 ms after the press releases and returns the state to 0, ready for a new tap.
    EXPECT_EQ(g.tap_state, 2);
    serve_tap();
    EXPECT_EQ(g.tap_state, 2);
    now_ms += 79;
    serve_tap();
    EXPECT_EQ(g.tap_state, 2);
    now_ms += 1;
    serve_tap();
    EXPECT_EQ(g.tap_state, 0);
}

TEST_F(Adaptations, AMovieSkipMustComeWithinHalfASecondOfAFrame) {
    GameAdaptations& g = game_adaptations;
    g.movie_skip_installed = true;
    g.movie_breakout = 0x401234;
    // Refused because no movie frame has been seen yet, even though the hook and the branch
    // address are there.
    EXPECT_FALSE(request_movie_skip());
    now_ms = 0x2000;
    on_movie_frame();
    // The kept time is 0x2001 for a clock of 0x2000, so the half second below is counted from the
    // kept value: 500 ms after it is accepted and 501 is not.
    EXPECT_EQ(g.last_movie_frame, 0x2001u);
    now_ms = 0x2001 + 501;
    EXPECT_FALSE(request_movie_skip());
    now_ms = 0x2001 + 500;
    EXPECT_TRUE(request_movie_skip());
    // The branch address is handed out once; asking again gives 0, so one request skips one movie.
    EXPECT_EQ(movie_skip_branch(), 0x401234u);
    EXPECT_EQ(movie_skip_branch(), 0u);
    // An unanswered request cancels an earlier one.
    EXPECT_TRUE(request_movie_skip());
    now_ms += 1000;
    EXPECT_FALSE(request_movie_skip());
    EXPECT_EQ(movie_skip_branch(), 0u);
}

TEST_F(Adaptations, TwoSidebarTogglesBeforeTheNextMainLoopMakeOne) {
    start_battle();
    GameAdaptations& g = game_adaptations;
    request_sidebar_toggle();
    // Without a known sidebar function the request is not even recorded, so it cannot take effect
    // later once the function is found.
    EXPECT_FALSE(g.sidebar_toggle_requested);
    g.sidebar_activate = kHelp;
    doubles[kHelp] = nullptr;
    // Requests set a flag and do not count, so two of them flip the sidebar once and do not cancel
    // each other. The second on_main_loop finds the flag cleared and does nothing.
    request_sidebar_toggle();
    request_sidebar_toggle();
    testing::internal::CaptureStderr();
    on_main_loop();
    on_main_loop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[host] sidebar closed\n");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].edx, 0u);
    // Without a runner the line is still written.
    g.sidebar_activate = 0x403000;
    request_sidebar_toggle();
    testing::internal::CaptureStderr();
    on_main_loop();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[host] sidebar opened\n");
}

TEST_F(Adaptations, ASizeChangeLaysTheSidebarOutAgainAsItWasHeld) {
    start_battle();
    GameAdaptations& g = game_adaptations;
    constexpr u32 kAdjust = 0x402300, kOptions = 0x410300;
    g.sidebar_activate = kHelp;
    g.redraw_slot = 0x0C;
    guest_put<u32>(kMap + 4, kMethods);
    guest_put<u32>(kMethods + 0x0C, kRedraw);
    // The function and the object are found by their symbol names, so both must be registered
    // before on_main_loop runs.
    guest_symbol_add(kAdjust, "W?Adjust_Variables_For_Resolution$:GameOptionsClass$n()v");
    guest_symbol_add(kOptions, "W?Options$n$GameOptionsClass$$");
    doubles[kHelp] = doubles[kAdjust] = doubles[kRedraw] = nullptr;
    // Both hooks answer true: the layout changed and the battlefield grew. That answer starts the
    // four calls checked below, in each round of the loop.
    battle_layout_hooks.apply_battle_layout = [](bool) { return true; };
    battle_layout_hooks.battlefield_enlarged = [] { return true; };
    for (bool closed : {true, false}) {
        calls.clear();
        g.sidebar_closed = closed;
        on_main_loop();
        ASSERT_EQ(calls.size(), 4u);
        EXPECT_EQ(calls[0].address, kHelp);
        // The sidebar is first switched to the opposite of its state and then back, which makes
        // the game lay it out again. For a closed sidebar that is EDX 1, then 0, and it ends
        // closed. The adjustment and the full redraw come only after that.
        EXPECT_EQ(calls[0].edx, closed ? 1u : 0u);
        EXPECT_EQ(calls[1].edx, closed ? 0u : 1u);
        EXPECT_EQ(calls[2].address, kAdjust);
        EXPECT_EQ(calls[2].eax, kOptions);
        EXPECT_EQ(calls[3].address, kRedraw);
        EXPECT_EQ(calls[3].edx, 1u);
    }
}

// Save_Game's double reads the description and answers as told.
u32 save_answer = 1;
// Filled inside the double, while the guest memory holding the description is sure to be valid.
std::string saved_description;

struct SaveOutcome {
    // Shared by all callbacks, so a test clears it before counting. 1 stands for written and 0 for
    // not written, in the order the askers were told.
    static inline std::vector<int> told;
    static void callback(bool written) { told.push_back(written ? 1 : 0); }
};

TEST_F(Adaptations, ASaveIsWrittenOnlyInASinglePlayerBattle) {
    GameAdaptations& g = game_adaptations;
    g.save_game = kSave;
    doubles[kSave] = [] {
        guest_string(guest_cpu.edx, &saved_description, 64);
        guest_cpu.eax = save_answer;
    };
    struct SaveCase {
        bool battle;
        u8 game_type;
        u32 answer;
        const char* line;
    };
    // Row two shows that only the low byte of the answer counts: 0x100 is not zero, but its low
    // byte is, so the save failed. Row three is a game type other than 0 and row four has no
    // battle; neither of them reaches the game's function.
    const SaveCase cases[] = {
        {true, 0, 1, "[host] save on leaving: written\n"},
        {true, 0, 0x100, "[host] save on leaving: not written\n"},
        {true, 5, 1, "[host] save on leaving: not written\n"},
        {false, 0, 1, "[host] save on leaving: not written\n"},
    };
    for (const SaveCase& c : cases) {
        // The reset also clears the save function's address, so it is set again. The reference g
        // stays valid because it names the global object itself.
        reset_game_adaptations();
        g.save_game = kSave;
        if (c.battle) start_battle();
        g.session_object = kSession;
        guest_put(kSession, c.game_type);
        save_answer = c.answer;
        calls.clear();
        saved_description.clear();
        request_save_on_leaving();
        testing::internal::CaptureStderr();
        on_call_back();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
        const bool called = c.battle && c.game_type == 0;
        EXPECT_EQ(calls.size(), called ? 1u : 0u);
        if (called) {
            // The fixed slot number goes in EAX, the address of the description in EDX and 0 in
            // EBX.
            EXPECT_EQ(calls[0].eax, 900u);
            EXPECT_EQ(calls[0].ebx, 0u);
            EXPECT_EQ(saved_description, "Saved on leaving");
        }
    }
}

TEST_F(Adaptations, EveryAskerOfASaveIsTold) {
    GameAdaptations& g = game_adaptations;
    SaveOutcome::told.clear();
    // No battle: told at once, and no line.
    testing::internal::CaptureStderr();
    // The save function's address is still unset here, while the row without a battle in the test
    // above sets it and does get its line from on_call_back.
    request_save_on_leaving(SaveOutcome::callback);
    on_call_back();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(SaveOutcome::told, std::vector<int>{0});

    start_battle();
    g.save_game = kSave;
    guest_put<u8>(kSession, 0);
    save_answer = 1;
    doubles[kSave] = [] {
        // A Call_Back inside the save starts no second one.
        on_call_back();
        guest_cpu.eax = save_answer;
    };
    SaveOutcome::told.clear();
    request_save_on_leaving(SaveOutcome::callback);
    // A second request takes the first one's place; the first asker hears.
    request_save_on_leaving();
    EXPECT_EQ(SaveOutcome::told, std::vector<int>{0});
    request_save_on_leaving(SaveOutcome::callback);
    testing::internal::CaptureStderr();
    on_call_back();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[host] save on leaving: written\n");
    // The first asker got 0 when its request was replaced. The request without a callback in
    // between had nobody to tell, and the third got 1 once the save was written. The nested
    // on_call_back added no call.
    EXPECT_EQ(SaveOutcome::told, (std::vector<int>{0, 1}));
    EXPECT_EQ(calls.size(), 1u);
}

TEST_F(Adaptations, TheSkirmishChoiceAnswersWhatTheSetUpSaid) {
    GameAdaptations& g = game_adaptations;
    g.session_object = kSession;
    g.skirmish_setup = kHelp;
    constexpr u32 kReturn = 0x401777;
    for (u32 answer : {1u, 0u}) {
        doubles[kHelp] = [answer] { guest_cpu.eax = answer; };
        guest_cpu.esp = kStackTop;
        // select_skirmish stands in for a whole function of the game, so it must return for it: it
        // takes this address off the stack, leaves ESP 4 higher and gives the address back as the
        // place to go on.
        guest_put(kStackTop, kReturn);
        guest_put<u8>(kSession, 0);
        EXPECT_EQ(select_skirmish(), kReturn);
        EXPECT_EQ(guest_cpu.esp, kStackTop + 4);
        // The set-up's yes becomes 5, both as the menu's answer and as the session's type byte.
        // Its no becomes 0 in both places.
        EXPECT_EQ(guest_cpu.eax, answer ? 5u : 0u);
        // Preset to a value that neither round expects, so a failed read cannot pass for a type of
        // 0.
        u8 type = 0xFF;
        guest_get(kSession, &type);
        EXPECT_EQ(type, answer ? 5 : 0);
    }
}

TEST_F(Adaptations, TheMenuAnswerSkipsTheLeftOutEntry) {
    GameAdaptations& g = game_adaptations;
    g.internet_left_out = true;
    g.removed_entry = 2;
    // Only the answer equal to the removed entry is moved on: 2 becomes 3, while 1 and 3 stay as
    // they are.
    for (auto [in, out] : {std::pair<u32, u32>{2, 3}, {1, 1}, {3, 3}}) {
        guest_cpu.eax = in;
        on_main_menu_answer();
        EXPECT_EQ(guest_cpu.eax, out) << in;
    }
    static int notices;
    notices = 0;
    g.exit_test_action = [] { ++notices; };
    // The answer set aside for the exit test is swallowed: its action runs once and the game gets
    // -1 in its place.
    g.exit_test_answer = 9;
    guest_cpu.eax = 9;
    on_main_menu_answer();
    EXPECT_EQ(guest_cpu.eax, 0xFFFFFFFFu);
    EXPECT_EQ(notices, 1);
}

// The battle state's installation on bytes laid out in the image.
struct Layout {
    u32 call_back = 0x401000, main_loop = 0x401100, do_win = 0x401200, main_game = 0x401300;
};

// The two end addresses get names of their own because the length of a function is taken from
// where the next symbol starts. Moving an end therefore changes how far the scan reads.
void add_names(const Layout& l, u32 main_game_end, u32 main_loop_end) {
    guest_symbol_add(l.call_back, "W?Call_Back$n()v");
    guest_symbol_add(l.main_loop, "W?Main_Loop$n()i");
    guest_symbol_add(main_loop_end, "W?After_Main_Loop$n()v");
    guest_symbol_add(l.main_game, "W?Main_Game$n(ipnpna)v");
    guest_symbol_add(main_game_end, "W?After_Main_Game$n()v");
    guest_symbol_add(l.do_win, "W?Do_Win$n()v");
    guest_symbol_add(kMap, "W?Map$n$MouseClass$$");
    guest_symbol_add(kFrame, "W?Frame$nl");
    guest_symbol_add(kActive, "W?GameActive$ni");
}

void put_call(u32 at, u32 target) {
    // The distance counts from the end of the five-byte call and wraps for a target further down.
    // From 0x401303 to 0x401100 it is 0x401100 - 0x401308 = 0xFFFFFDF8, stored low byte first as
    // F8 FD FF FF.
    const u32 d = target - (at + 5);
    put(at, {0xE8, static_cast<u8>(d), static_cast<u8>(d >> 8), static_cast<u8>(d >> 16),
             static_cast<u8>(d >> 24)});
}

TEST_F(Adaptations, BattleStateHooksEveryMainLoopCallAndTheMissionEndsInside) {
    // Main_Loop ends where the second Do_Win call ends, or one byte short.
    for (u32 loop_span : {0x45u, 0x44u}) {
        SetUp();
        const Layout l;
        put(l.call_back, {0x55});
        put(l.main_loop, {0x55});
        put_call(l.main_game + 3, l.main_loop);
        put_call(l.main_game + 20, l.main_loop);
        put_call(l.main_loop + 0x30, l.do_win);
        put_call(l.main_loop + 0x40, l.do_win);
        add_names(l, l.main_game + 0x40, l.main_loop + loop_span);
        testing::internal::CaptureStderr();
        install_game_hooks();
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(game_adaptations.battle_hooks);
        // The order of installation is checked too. First come the return points of the two
        // Main_Loop calls, 3 + 5 = 8 and 20 + 5 = 25, then the starts of Main_Loop and Call_Back,
        // then each Do_Win call with the address behind it.
        std::vector<u32> expected = {l.main_game + 8, l.main_game + 25,   l.main_loop,
                                     l.call_back,     l.main_loop + 0x30, l.main_loop + 0x35};
        // The second Do_Win call takes bytes 0x40 to 0x44, so it fits a length of 0x45. With 0x44
        // its last byte lies outside and the call gets no hooks.
        if (loop_span == 0x45) {
            expected.push_back(l.main_loop + 0x40);
            expected.push_back(l.main_loop + 0x45);
        }
        EXPECT_EQ(hook_addresses(), expected) << loop_span;
        mach_leave();
    }
    mach_enter();
}

struct InstallCase {
    const char* what;
    // Runs after the good bytes and names are in place, so a row shows only the damage it does;
    // null leaves the bytes alone and lets the length be what is wrong.
    std::function<void(const Layout&)> spoil;
    u32 main_game_span;
};

TEST_F(Adaptations, BattleStateStaysOffWhenAnAnchorIsWrong) {
    // The limit for Main_Game is 16,384 bytes, so 16,385 is one too many. With 4 bytes the call at
    // offset 3 no longer fits. In the fifth row a call is there, but it goes one byte past the
    // start of Main_Loop and does not count.
    const InstallCase cases[] = {
        {"Main_Game 16,385 bytes long", nullptr, 16385},
        {"Main_Game 4 bytes long", nullptr, 4},
        {"Call_Back without push ebp", [](const Layout& l) { put(l.call_back, {0x53}); }, 0x40},
        {"Main_Loop without push ebp", [](const Layout& l) { put(l.main_loop, {0x90}); }, 0x40},
        {"no call of Main_Loop",
         [](const Layout& l) { put_call(l.main_game + 3, l.main_loop + 1); }, 0x40},
        {"no GameActive", [](const Layout&) { guest_symbols_clear(); }, 0x40},
    };
    for (const InstallCase& c : cases) {
        SetUp();
        const Layout l;
        put(l.call_back, {0x55});
        put(l.main_loop, {0x55});
        put_call(l.main_game + 3, l.main_loop);
        add_names(l, l.main_game + c.main_game_span, l.main_loop + 0x45);
        if (c.spoil) c.spoil(l);
        testing::internal::CaptureStderr();
        install_game_hooks();
        // Nothing else is tried: no main-menu line, no hook at all.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "[host] program not in the table: battle state no, touch scrolling no, pointer "
                  "hiding no, movie skip no, save on leaving no\n")
            << c.what;
        EXPECT_FALSE(game_adaptations.battle_hooks) << c.what;
        EXPECT_EQ(interp_hook_count, 0u) << c.what;
        mach_leave();
    }
    mach_enter();
}

// More calls of Main_Loop than the interpreter has hooks: the battle state
// is left off instead of the hook table ending the host.
TEST_F(Adaptations, AGameWithMoreCallsThanHooksLeavesTheBattleStateOff) {
    const Layout l;
    put(l.call_back, {0x55});
    put(l.main_loop, {0x55});
    // The calls lie end to end, five bytes each. Their return points alone would fill the hook
    // table, and the hooks on Main_Loop and Call_Back would then go past it. None may be
    // installed, since half a battle state would be wrong.
    for (u32 i = 0; i < kMaxHooks; ++i) put_call(l.main_game + 5 * i, l.main_loop);
    add_names(l, l.main_game + 5 * kMaxHooks, l.main_loop + 0x45);
    testing::internal::CaptureStderr();
    install_game_hooks();
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(game_adaptations.battle_hooks);
    EXPECT_EQ(interp_hook_count, 0u);
}

TEST_F(Adaptations, TheUsualWindowFallsBackAndStopsAtTheImagesEnd) {
    struct WindowCase {
        u32 start, end;
        ScanWindow window;
    };
    // An end up to 16,384 bytes away is taken as given. A longer, empty or missing one gives 2,048
    // bytes, cut at the image's end, so a start 100 bytes before it gives a window of 100. A start
    // outside the image, even exactly at its end, gives an empty window.
    const WindowCase cases[] = {
        {0x401000, 0x401000 + 16384, {0x401000, 0x401000 + 16384}},
        {0x401000, 0x401000 + 16385, {0x401000, 0x401000 + 2048}},
        {0x401000, 0x401000, {0x401000, 0x401000 + 2048}},
        {0x401000, 0, {0x401000, 0x401000 + 2048}},
        {kImage + kImageSpan - 100, 0, {kImage + kImageSpan - 100, kImage + kImageSpan}},
        {kImage + kImageSpan, 0, {0, 0}},
        {0x3FFFF0, 0x400010, {0, 0}},
    };
    for (const WindowCase& c : cases) {
        const ScanWindow w = usual_window(c.start, c.end);
        EXPECT_EQ(w.start, c.window.start) << std::hex << c.start;
        EXPECT_EQ(w.end, c.window.end) << std::hex << c.start;
    }
    // A pattern that would run past the image's end is not found.
    put(kImage + kImageSpan - 2, {0x83, 0xFE});
    // The third byte would have to come from 0x420000, the first address past the image. The same
    // two bytes are found at 0x41FFFE when the pattern is just those two.
    EXPECT_EQ(find_pattern(usual_window(kImage + kImageSpan - 16, 0), {0x83, 0xFE, 0x1B}), 0u);
    EXPECT_EQ(find_pattern(usual_window(kImage + kImageSpan - 16, 0), {0x83, 0xFE}),
              kImage + kImageSpan - 2);
}

TEST_F(Adaptations, TheSidebarToggleNeedsExactlyOneCallInItsInput) {
    constexpr u32 kActivate = 0x401000, kAi = 0x401100;
    for (u32 count : {1u, 2u, 0u}) {
        SetUp();
        game_adaptations.battle_hooks = true;
        guest_symbol_add(kActivate, "W?Activate$:SidebarClass$n(i)i");
        guest_symbol_add(kAi, "W?AI$:SidebarClass$n(rn$KeyNumType$$ii)v");
        for (u32 i = 0; i < count; ++i) put_call(kAi + 10 + 20 * i, kActivate);
        // A call whose five bytes pass the first 96 does not count.
        put_call(kAi + 92, kActivate);
        find_sidebar_toggle();
        EXPECT_EQ(sidebar_toggle_available(), count == 1) << count;
        // With two calls both get their hook, yet the toggle stays unavailable: the number of
        // hooks alone does not tell whether it can be used.
        EXPECT_EQ(interp_hook_count, count) << count;
        mach_leave();
    }
    mach_enter();
}

TEST_F(Adaptations, ALongMainMenuIsLeftAsItIs) {
    guest_symbol_add(0x401000, "W?Main_Menu$n(ul)i");
    // Makes Main_Menu 4,097 bytes long. The bytes planted below lie well inside that, at offsets
    // 0x10 and 0x100.
    guest_symbol_add(0x401000 + 4097, "W?Next$n()v");
    put(0x401010, {0xBB, 0xDF, 0x01, 0x00, 0x00});
    put(0x401100, {0x8B, 0x45, 0xF0, 0x8D, 0x65, 0xEC, 0x5F});
    testing::internal::CaptureStderr();
    find_main_menu();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[host] main menu not found: left as it is\n");
    EXPECT_EQ(interp_hook_count, 0u);
}

}  // namespace
