#include "runtime/boot_tables.h"

const ShimTable small_library_table[] = {
    {nullptr, nullptr},
};

const ShimTable movie_stub_table[] = {
    {nullptr, nullptr},
};

const ShimTable sound_stub_table[] = {
    {nullptr, nullptr},
};
