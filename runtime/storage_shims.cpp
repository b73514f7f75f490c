#include "runtime/boot_tables.h"

const ShimTable storage_table[] = {
    {nullptr, nullptr},
};
