// The benchmark as an ordinary guest program, for the host's --run:
//   bench_run.exe [int|fp] [rounds]
// prints "checksum 0x%08X seconds S.UUUUUU suite <name> rounds <n>" for the
// suite named, or for each suite when none is; the time comes from
// QueryPerformanceCounter around the kernels alone.
#include "guest.h"
#include "kernels.h"
#include "win32.h"

#define DEFAULT_ROUNDS 8

__declspec(dllimport) char* WINAPI GetCommandLineA(void);
__declspec(dllimport) BOOL WINAPI QueryPerformanceCounter(long long* count);
__declspec(dllimport) BOOL WINAPI QueryPerformanceFrequency(long long* frequency);

static const char* const suite_names[BENCH_SUITE_COUNT] = {"int", "fp"};

// The words after the quoted program path, at most `max` of them, each
// terminated in `storage`; answers their count.
static int argument_words(char* storage, size_t size, char** words, int max) {
    const char* line = GetCommandLineA();
    if (!line) return 0;
    if (*line == '"') {
        const char* close = strchr(line + 1, '"');
        line = close ? close + 1 : line + strlen(line);
    } else {
        while (*line && *line != ' ') line++;
    }
    size_t used = 0;
    int count = 0;
    while (*line) {
        while (*line == ' ') line++;
        if (!*line) break;
        if (count == max) return max + 1;
        words[count++] = storage + used;
        while (*line && *line != ' ' && used + 1 < size) storage[used++] = *line++;
        if (used + 1 >= size) return max + 1;
        storage[used++] = '\0';
    }
    return count;
}

// A decimal count, or 0 for anything else.
static uint32_t parse_rounds(const char* text) {
    uint32_t n = 0;
    for (; *text; ++text) {
        if (*text < '0' || *text > '9' || n > 100000000u) return 0;
        n = n * 10 + (uint32_t)(*text - '0');
    }
    return n;
}

static void run_suite(int suite, uint32_t rounds) {
    long long frequency = 0, start = 0, end = 0;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    const uint32_t checksum = bench_suite_run(suite, rounds);
    QueryPerformanceCounter(&end);
    const unsigned long long micros =
        frequency > 0 ? (unsigned long long)(end - start) * 1000000u / (unsigned long long)frequency
                      : 0;
    guest_print("checksum 0x%08X seconds %u.%06u suite %s rounds %u\n", (unsigned)checksum,
                (unsigned)(micros / 1000000u), (unsigned)(micros % 1000000u), suite_names[suite],
                (unsigned)rounds);
}

int guest_main(void) {
    char storage[64];
    char* words[2];
    const int count = argument_words(storage, sizeof storage, words, 2);
    const int suite = count >= 1 ? bench_suite_index(words[0]) : -1;
    const uint32_t rounds = count == 2 ? parse_rounds(words[1]) : DEFAULT_ROUNDS;
    if (count > 2 || (count >= 1 && suite < 0) || rounds == 0) {
        guest_print("usage: bench_run.exe [int|fp] [rounds]\n");
        return 2;
    }
    if (count == 0) {
        for (int s = 0; s < BENCH_SUITE_COUNT; ++s) run_suite(s, rounds);
    } else {
        run_suite(suite, rounds);
    }
    return 0;
}
