/*
 * Checks the handle table that maps 32-bit guest handles to host objects with a kind, a per-kind
 * destructor and optional pins. Tests open, look up and close handles; where destructors matter,
 * close_tracked notes the handle and record_close logs the object together with whether that
 * handle could still be found. The table, the installed destructors, the pins and this log are
 * global and are not reset here, so the expected values need a fresh state for each test.
 */
#include "runtime/handles.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Only the addresses matter; the values are never used.
int objects[8];

struct Closed {
    void* object;
    u32 still_open;  // handle_get of the closed handle while its destructor ran
};
std::vector<Closed> closed;
u32 closing_handle;

// A destructor receives the object and not its handle, so the handle comes from closing_handle,
// which close_tracked must set before the close.
void record_close(void* object) {
    closed.push_back({object, handle_get(closing_handle, 0) != nullptr});
}

u32 close_tracked(u32 handle) {
    closing_handle = handle;
    return handle_close(handle);
}

}  // namespace

TEST(HandleTable, FirstHandleIs0x104AndFreedSlotsAreReusedLowestFirst) {
    u32 h = handle_alloc(kHandleEvent, &objects[0]);
    // Handles are 0x100 + 4 * slot and slot 0 is never given out, so the first is 0x104.
    EXPECT_EQ(h, 0x104u);
    EXPECT_EQ(handle_close(h), 1);
    EXPECT_EQ(handle_alloc(kHandleEvent, &objects[0]), 0x104u);

    EXPECT_EQ(handle_alloc(kHandleFile, &objects[1]), 0x108u);
    EXPECT_EQ(handle_alloc(kHandleFile, &objects[2]), 0x10Cu);
    EXPECT_EQ(handle_close(0x108), 1);
    // Two slots could serve, the freed 0x108 and the unused 0x110, and the lower one wins. The new
    // kind and object must replace the old ones fully.
    EXPECT_EQ(handle_alloc(kHandleMutex, &objects[3]), 0x108u);
    EXPECT_EQ(handle_get(0x108, 0), &objects[3]);
    EXPECT_EQ(handle_kind(0x108), u32{kHandleMutex});
}

TEST(HandleTable, LookUpChecksTheKind) {
    u32 h = handle_alloc(kHandleEvent, &objects[0]);
    // Kind 0 accepts a handle of any kind.
    EXPECT_EQ(handle_get(h, 0), &objects[0]);
    EXPECT_EQ(handle_get(h, kHandleEvent), &objects[0]);
    EXPECT_EQ(handle_get(h, kHandleMutex), nullptr);
    EXPECT_EQ(handle_kind(h), u32{kHandleEvent});
}

TEST(HandleTable, ValuesThatAreNoOpenHandleAreNeverFound) {
    handle_alloc(kHandleEvent, &objects[0]);  // 0x104 is open, to show the neighbours are not
    u32 closed_handle = handle_alloc(kHandleEvent, &objects[1]);
    handle_close(closed_handle);
    // Covers slot 0, values between slots, an unused slot, the first value past the table and the
    // Win32 pseudo handles. 0x00010104 has the low half of the open 0x104, so cutting values to 16
    // bits would find it.
    const u32 values[] = {0,          0x100,      0x102,      0x105,        0x106,
                          0x40FC,     0x4100,     0x4104,     0xFFFFFFFE,   0xFFFFFFFF,
                          0x80000000, 0x80000002, 0x00010104, closed_handle};
    for (u32 v : values) {
        SCOPED_TRACE(v);
        EXPECT_EQ(handle_get(v, 0), nullptr);
        EXPECT_EQ(handle_kind(v), 0u);
        EXPECT_EQ(handle_close(v), 0);
    }
    EXPECT_EQ(handle_get(0x104, 0), &objects[0]);
}

TEST(HandleTable, FullTableAnswersZeroAndTheLastSlotIs0x40FC) {
    u32 last = 0;
    // Slot 0 stays unused, so the loop fills slots 1 to 4095, and 0x100 + 4 * 4095 is 0x40FC.
    for (u32 i = 1; i < kHandleSlots; i++) {
        last = handle_alloc(kHandleSemaphore, &objects[i % 8]);
        ASSERT_EQ(last, 0x100 + 4 * i);
    }
    EXPECT_EQ(last, 0x40FCu);
    EXPECT_EQ(handle_alloc(kHandleSemaphore, &objects[0]), 0u);
    EXPECT_NE(handle_get(0x40FC, kHandleSemaphore), nullptr);
    EXPECT_EQ(handle_close(0x4100), 0);
    EXPECT_EQ(handle_close(0x40FC), 1);
    EXPECT_EQ(handle_alloc(kHandleSemaphore, &objects[0]), 0x40FCu);
}

TEST(HandleTable, KindZeroIsNeverAllocated) {
    EXPECT_EQ(handle_alloc(kHandleFree, &objects[0]), 0u);
    // The refused call did not use up a slot.
    EXPECT_EQ(handle_alloc(kHandleEvent, &objects[0]), 0x104u);
}

TEST(HandleTable, CloseClearsTheSlotBeforeItsKindsDestructorRuns) {
    handle_set_destructor(kHandleFile, record_close);
    handle_set_destructor(kHandleMapping, record_close);
    u32 file = handle_alloc(kHandleFile, &objects[0]);
    u32 thread = handle_alloc(kHandleThread, &objects[1]);  // no destructor installed
    u32 mapping = handle_alloc(kHandleMapping, &objects[2]);

    EXPECT_EQ(close_tracked(file), 1);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].object, &objects[0]);
    // The lookup made inside the destructor already failed, so code reached from there cannot get
    // at an object being destroyed.
    EXPECT_EQ(closed[0].still_open, 0u);

    // A kind without a destructor closes normally and adds nothing to the log.
    EXPECT_EQ(close_tracked(thread), 1);
    EXPECT_EQ(closed.size(), 1u);
    EXPECT_EQ(handle_get(thread, 0), nullptr);

    EXPECT_EQ(close_tracked(mapping), 1);
    ASSERT_EQ(closed.size(), 2u);
    EXPECT_EQ(closed[1].object, &objects[2]);

    EXPECT_EQ(close_tracked(file), 0) << "a second close finds nothing";
    EXPECT_EQ(closed.size(), 2u);
}

namespace {
u32 reopened;
void reopen_in_destructor(void*) { reopened = handle_alloc(kHandleEvent, &objects[5]); }
}  // namespace

TEST(HandleTable, DestructorMayReuseTheSlotItFreed) {
    handle_set_destructor(kHandleFile, reopen_in_destructor);
    u32 h = handle_alloc(kHandleFile, &objects[0]);
    EXPECT_EQ(handle_close(h), 1);
    EXPECT_EQ(reopened, h);
    // The new entry must outlive the close that is still running, so handle_close may not touch
    // the slot again after the destructor returns.
    EXPECT_EQ(handle_get(h, kHandleEvent), &objects[5]);
}

TEST(HandleTable, DestructorsOutsideOneTo31AreIgnored) {
    handle_set_destructor(0, record_close);
    handle_set_destructor(kHandleKinds, record_close);
    // The kind itself can still be allocated and closed; it just has no destructor to run.
    u32 h = handle_alloc(kHandleKinds, &objects[0]);
    EXPECT_EQ(handle_kind(h), kHandleKinds);
    EXPECT_EQ(close_tracked(h), 1);
    EXPECT_TRUE(closed.empty());

    handle_set_destructor(31, record_close);
    EXPECT_EQ(close_tracked(handle_alloc(31, &objects[1])), 1);
    EXPECT_EQ(closed.size(), 1u);
}

TEST(HandleTable, PinnedHandleSurvivesCloseAndPinsAreLimitedTo16) {
    handle_set_destructor(kHandleEvent, record_close);
    std::vector<u32> handles;
    // Opens and pins one handle more than there are pins, so the last pin request has no effect.
    for (u32 i = 0; i < kHandlePins + 1; i++) {
        handles.push_back(handle_alloc(kHandleEvent, &objects[i % 8]));
        handle_pin(handles.back());
    }
    for (u32 i = 0; i < kHandlePins; i++) {
        // Closing a pinned handle reports success but leaves it open and runs no destructor.
        EXPECT_EQ(close_tracked(handles[i]), 1);
        EXPECT_NE(handle_get(handles[i], kHandleEvent), nullptr);
    }
    EXPECT_TRUE(closed.empty());
    EXPECT_EQ(close_tracked(handles[kHandlePins]), 1);
    EXPECT_EQ(handle_get(handles[kHandlePins], 0), nullptr);
    EXPECT_EQ(closed.size(), 1u);
}
