#include "host/script.h"

#include <cstdio>
#include <cstring>

ScriptEvent script_events[kMaxScriptEvents];
u32 script_event_count = 0;

namespace {

enum class Scan { kKey, kPair, kPoke, kTime, kOne };

struct ScriptOption {
    const char* name;
    char letter;
    Scan scan;
};

const ScriptOption kScriptOptions[] = {
    {"--key", 'k', Scan::kKey},   {"--click", 'c', Scan::kPair}, {"--rclick", 'r', Scan::kPair},
    {"--move", 'm', Scan::kPair}, {"--view", 'v', Scan::kPair},  {"--group", 'g', Scan::kPair},
    {"--size", 'z', Scan::kPair}, {"--tap", 't', Scan::kPair},   {"--fingertap", 'F', Scan::kPair},
    {"--poke", 'P', Scan::kPoke}, {"--stack", 'K', Scan::kTime}, {"--pointer", 'p', Scan::kOne},
    {"--snap", 's', Scan::kOne},
};

bool scan_value(Scan scan, const char* value, ScriptEvent* e) {
    int a = 0, b = 0;
    unsigned address = 0, number = 0;
    double t = 0;
    switch (scan) {
        case Scan::kKey:
            if (std::sscanf(value, "%i@%lf", &a, &t) != 2) return false;
            break;
        case Scan::kPair:
            if (std::sscanf(value, "%d,%d@%lf", &a, &b, &t) != 3) return false;
            break;
        case Scan::kPoke:
            if (std::sscanf(value, "%x,%u@%lf", &address, &number, &t) != 3) return false;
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
    e->first = a;
    e->second = b;
    e->time = t;
    return true;
}

}  // namespace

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
