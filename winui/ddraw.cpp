#include "runtime/boot_tables.h"

const ShimTable ddraw_table[] = {
    {nullptr, nullptr},
};
