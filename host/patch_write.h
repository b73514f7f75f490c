// Writes into the game's code and data by the adaptations. Each write must
// lie inside one committed, writable guest region, or nothing is written.
// While a journal is open, every write keeps the bytes it replaced, so that
// a preparation that fails half way can put the game back as it was.
#pragma once

#include "runtime/types.h"

// Whether [address, address + length) lies inside one committed writable
// region (a length of 0 does).
bool patch_range_ok(u32 address, u32 length);
bool patch_write(u32 address, const void* bytes, u32 length);
bool patch_write32(u32 address, u32 value);
bool patch_fill(u32 address, u8 value, u32 length);

void patch_journal_begin();
// Forgets the kept bytes: the writes stay.
void patch_journal_commit();
// Writes the kept bytes back, latest first, and closes the journal.
void patch_journal_rollback();
