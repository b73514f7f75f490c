#include "runtime/boot_tables.h"

const ShimTable dsound_table[] = {
    {nullptr, nullptr},
};
