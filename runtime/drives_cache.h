// Folder listings for matching guest path components without regard to case.
//
// Guest paths are mostly upper case while host names are not, so nearly every
// component needs a folder scan. A listing is reused while the folder's
// identity and change times are unchanged, and only when it was taken well
// after the folder last changed: file system clocks are coarse, and a change
// in the same tick as the listing would otherwise go unseen.
#pragma once

#include <string>

#include "runtime/types.h"

// The first entry of folder (in listing order) whose name equals name
// without regard to ASCII case.
bool folder_cache_match(const std::string& folder, const std::string& name, std::string* match);

// Folder scans made so far, for tests.
u32 folder_cache_scan_count();
// Replaces the wall clock (nanoseconds) the trust margin is judged by; null
// restores the real one. For tests.
void folder_cache_set_clock(i64 (*clock_ns)());
