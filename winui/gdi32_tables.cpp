/*
 * Defines two shim tables, each holding just a null entry.
 */
#include "runtime/boot_tables.h"

const ShimTable gdi32_table[] = {
    {nullptr, nullptr},
};

const ShimTable gdi32_dib_table[] = {
    {nullptr, nullptr},
};
