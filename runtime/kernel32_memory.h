// kernel32 memory: the Virtual family on guest regions, and the Heap, Local
// and Global families on the one guest heap. Every heap handle is 1, and a
// Local or Global handle is the block's guest address itself.
#pragma once

#include "runtime/types.h"

constexpr u32 kVirtualRegionSlots = 1024;

// Shims (stdcall, arguments on the guest stack).
void GetProcessHeap();
void HeapCreate();
void HeapDestroy();
void HeapAlloc();
void HeapFree();
void HeapReAlloc();
void HeapSize();
void HeapValidate();
void LocalAlloc();
void LocalFree();
void LocalReAlloc();
void LocalLock();
void LocalUnlock();
void LocalSize();
void GlobalAlloc();
void GlobalFree();
void GlobalReAlloc();
void GlobalLock();
void GlobalUnlock();
void GlobalSize();
void GlobalHandle();
void VirtualAlloc();
void VirtualFree();
void VirtualProtect();
void VirtualQuery();
void IsBadReadPtr();
void IsBadWritePtr();
void IsBadCodePtr();
void FlushInstructionCache();
