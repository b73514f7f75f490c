#include "runtime/boot_tables.h"

const ShimTable ole32_table[] = {
    {nullptr, nullptr},
};
