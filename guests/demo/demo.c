// The bundled demo: a small Win32 program that shows what the host runs. It
// counts primes, keeps a settings file, hands work to a second thread and
// reports each step on the console.
#include "../kernel32/files.h"
#include "../kernel32/threads.h"
#include "guest.h"

static const char kIni[] = "C:\\DEMO.INI";

static int count_primes(int limit) {
    static unsigned char composite[10001];
    int count = 0;
    for (int i = 2; i <= limit; i++) {
        if (composite[i]) continue;
        count++;
        for (int j = i * i; j <= limit; j += i) composite[j] = 1;
    }
    return count;
}

struct Work {
    HANDLE done;
    int input;
    int result;
};

static DWORD WINAPI worker(void* parameter) {
    struct Work* work = parameter;
    int sum = 0;
    for (int i = 1; i <= work->input; i++) sum += i * i;
    work->result = sum;
    SetEvent(work->done);
    return 0;
}

int guest_main(void) {
    guest_print("demo: a Win32 program running in the game host\n");
    guest_print("demo: %d primes below 10000\n", count_primes(10000));

    int runs = (int)GetPrivateProfileIntA("Demo", "Runs", 0, kIni);
    char text[16];
    guest_snprintf(text, sizeof text, "%d", runs + 1);
    CHECK(WritePrivateProfileStringA("Demo", "Runs", text, kIni));
    CHECK_EQ((int)GetPrivateProfileIntA("Demo", "Runs", 0, kIni), runs + 1);
    guest_print("demo: settings file written\n");

    struct Work work = {CreateEventA(0, TRUE, FALSE, 0), 100, 0};
    HANDLE thread = CreateThread(0, 0, worker, &work, 0, 0);
    CHECK(thread != 0);
    CHECK_EQ(WaitForSingleObject(work.done, 5000), WAIT_OBJECT_0);
    CHECK_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    guest_print("demo: a second thread summed %d squares to %d\n", work.input, work.result);
    CloseHandle(thread);
    CloseHandle(work.done);

    guest_print("demo: finished\n");
    return guest_checks_failed();
}
