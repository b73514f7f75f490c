/*
 * Supplies a winmm shim table that holds only a null pair.
 */
#include "runtime/boot_tables.h"

const ShimTable winmm_table[] = {
    {nullptr, nullptr},
};
