#include "runtime/boot_tables.h"

const ShimTable wsock32_table[] = {
    {nullptr, nullptr},
};
