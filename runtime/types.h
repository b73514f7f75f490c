// Fixed-width names used wherever guest data is touched, and the guest's
// addresses.
#pragma once

#include "common/int_types.h"

// A 32-bit address in the guest's address space: an offset from guest_base.
using GuestAddress = u32;
