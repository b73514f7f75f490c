/*
 * Defines the user32 shim table, whose single entry is null.
 */
#include "runtime/boot_tables.h"

const ShimTable user32_table[] = {
    {nullptr, nullptr},
};
