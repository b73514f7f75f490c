// A producer thread hands 20 numbers through a ring of 4 slots to the main
// thread: two semaphores count the free and the filled slots, and a named
// mutex guards the ring. Ownership rules and the semaphore's limit are
// checked on the way.
#include "../threads.h"
#include "guest.h"

#define SLOTS 4
#define ITEMS 20

static HANDLE free_slots, filled_slots;
static int ring[SLOTS];
static int next_in, next_out;

static DWORD WINAPI producer(void* parameter) {
    (void)parameter;
    // Another handle of the mutex, by its name; closed again at the end.
    HANDLE lock = OpenMutexA(0x1F0001, 0, "guest.ring");
    if (!lock) return 1;
    for (int i = 1; i <= ITEMS; i++) {
        WaitForSingleObject(free_slots, INFINITE);
        WaitForSingleObject(lock, INFINITE);
        ring[next_in] = i * i;
        next_in = (next_in + 1) % SLOTS;
        ReleaseMutex(lock);
        ReleaseSemaphore(filled_slots, 1, 0);
    }
    CloseHandle(lock);
    return 0;
}

static DWORD WINAPI not_the_owner(void* mutex) {
    if (WaitForSingleObject(mutex, 0) != WAIT_TIMEOUT) return 1;
    if (ReleaseMutex(mutex)) return 2;
    return GetLastError();
}

int guest_main(void) {
    HANDLE lock = CreateMutexA(0, 1, "guest.ring");
    CHECK(lock != 0);
    HANDLE helper = CreateThread(0, 0, not_the_owner, lock, 0, 0);
    DWORD code = 0;
    CHECK_EQ(WaitForSingleObject(helper, 10000), (DWORD)WAIT_OBJECT_0);
    GetExitCodeThread(helper, &code);
    guest_print("another thread's ReleaseMutex fails with %lu\n", code);
    CHECK(ReleaseMutex(lock));
    CHECK(!ReleaseMutex(lock));
    CHECK_EQ(GetLastError(), (DWORD)ERROR_NOT_OWNER);

    free_slots = CreateSemaphoreA(0, SLOTS, SLOTS, 0);
    filled_slots = CreateSemaphoreA(0, 0, SLOTS, 0);
    long previous = -1;
    CHECK(!ReleaseSemaphore(free_slots, 1, &previous));
    CHECK_EQ(GetLastError(), (DWORD)ERROR_TOO_MANY_POSTS);
    CHECK_EQ(previous, -1L);
    CHECK(CreateSemaphoreA(0, 5, 4, 0) == 0);
    guest_print("a full semaphore refuses another post\n");

    HANDLE thread = CreateThread(0, 0, producer, 0, 0, 0);
    long sum = 0;
    for (int i = 0; i < ITEMS; i++) {
        CHECK_EQ(WaitForSingleObject(filled_slots, 10000), (DWORD)WAIT_OBJECT_0);
        WaitForSingleObject(lock, INFINITE);
        sum += ring[next_out];
        next_out = (next_out + 1) % SLOTS;
        ReleaseMutex(lock);
        ReleaseSemaphore(free_slots, 1, 0);
    }
    CHECK_EQ(WaitForSingleObject(thread, 10000), (DWORD)WAIT_OBJECT_0);
    GetExitCodeThread(thread, &code);
    CHECK_EQ(code, 0UL);
    guest_print("the squares of 1 to %d sum to %ld\n", ITEMS, sum);

    CHECK(ReleaseSemaphore(filled_slots, 2, &previous));
    guest_print("filled slots before a post of two: %ld\n", previous);
    CHECK_EQ(WaitForSingleObject(lock, 0), (DWORD)WAIT_OBJECT_0);
    CHECK(ReleaseMutex(lock));
    guest_print("the mutex outlived the producer's handle\n");

    CloseHandle(helper);
    CloseHandle(thread);
    CloseHandle(lock);
    CHECK(OpenMutexA(0x1F0001, 0, "guest.ring") == 0);
    return guest_checks_failed();
}
