// Two threads add to one counter inside a critical section: each reads the
// counter, sleeps (handing the lock to the other thread) and writes it back,
// so only the section keeps the increments whole. Interlocked counters and
// per-thread TLS values go alongside.
#include "../threads.h"
#include "guest.h"

#define ROUNDS 50

static CRITICAL_SECTION section;
static volatile long counter;
static volatile long interlocked;
static DWORD tls;

struct Adder {
    int id;
    long tls_seen;
};

static DWORD WINAPI adder(void* parameter) {
    struct Adder* a = parameter;
    TlsSetValue(tls, (void*)(long)(a->id * 1000));
    for (int i = 0; i < ROUNDS; i++) {
        EnterCriticalSection(&section);
        long value = counter;
        Sleep(0);
        counter = value + 1;
        if (i % 2) {
            // The owner may enter again.
            CHECK(TryEnterCriticalSection(&section));
            LeaveCriticalSection(&section);
        }
        LeaveCriticalSection(&section);
        InterlockedIncrement(&interlocked);
    }
    a->tls_seen = (long)TlsGetValue(tls);
    return 0;
}

int guest_main(void) {
    InitializeCriticalSection(&section);
    CHECK_EQ(section.LockCount, -1L);
    tls = TlsAlloc();
    CHECK(tls != 0xFFFFFFFF);
    CHECK(TlsSetValue(tls, (void*)7));

    struct Adder adders[2] = {{1, 0}, {2, 0}};
    HANDLE threads[2];
    for (int i = 0; i < 2; i++) threads[i] = CreateThread(0, 0, adder, &adders[i], 0, 0);
    CHECK_EQ(WaitForMultipleObjects(2, threads, 1, 20000), (DWORD)WAIT_OBJECT_0);
    guest_print("counter %ld after 2 x %d locked increments\n", counter, ROUNDS);
    guest_print("interlocked counter %ld\n", interlocked);
    guest_print("TLS values: thread 1 saw %ld, thread 2 saw %ld, main keeps %ld\n",
                adders[0].tls_seen, adders[1].tls_seen, (long)TlsGetValue(tls));

    CHECK(section.OwningThread == 0);
    CHECK(TryEnterCriticalSection(&section));
    CHECK_EQ((DWORD)section.OwningThread, GetCurrentThreadId());
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);

    volatile long word = 5;
    CHECK_EQ(InterlockedCompareExchange(&word, 9, 6), 5L);
    CHECK_EQ(word, 5L);
    CHECK_EQ(InterlockedCompareExchange(&word, 9, 5), 5L);
    CHECK_EQ(InterlockedExchangeAdd(&word, -4), 9L);
    CHECK_EQ(InterlockedDecrement(&word), 4L);
    guest_print("compare-exchange, exchange-add and decrement leave %ld\n", word);

    CHECK(TlsFree(tls));
    for (int i = 0; i < 2; i++) CHECK(CloseHandle(threads[i]));
    return guest_checks_failed();
}
