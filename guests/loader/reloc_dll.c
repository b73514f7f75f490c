// Linked at 0x00400000, where the main image lives, so a loader must move
// it. Every word of the table below is an absolute address: after loading
// elsewhere each must point at its own marker value.
static const unsigned marker_a = 0x11111111;
static const unsigned marker_b = 0x22222222;
static unsigned marker_c = 0x33333333;
static const char marker_text[] = "reloc text";

static int first(void) { return 1; }
static int second(void) { return 2; }

struct RelocTable {
    char magic[8];
    unsigned count;
    const void* pointers[6];
    unsigned values[6];
};

__attribute__((used)) const struct RelocTable reloc_table = {
    "RELOCTB",
    6,
    {&marker_a, &marker_b, &marker_c, marker_text, (const void*)first, (const void*)second},
    {0x11111111, 0x22222222, 0x33333333, 0x6F6C6572, 0, 0},
};

int reloc_value(int which) {
    int (*const fns[])(void) = {first, second};
    return fns[which & 1]() + (int)marker_c;
}
