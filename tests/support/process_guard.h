// The mark every process a test program starts inherits, so that the
// program ends them all on its way out (process_guard.cpp).
#pragma once

// The environment variable that carries the mark; a program started with it
// already set leaves the ending to the program that set it.
inline constexpr const char* kProcessGuardVariable = "QZ_TEST_GUARD";

// Whether this process set the mark and ends the marked ones.
bool process_guard_owns();
// How many marked processes other than this one are still running.
int process_guard_marked();
