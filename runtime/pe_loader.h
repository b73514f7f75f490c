// The PE32 loader and import binder: maps an executable at its preferred
// base (or a DLL anywhere, relocated) into guest memory and binds its imports
// to shim thunks.
//
// Every file is untrusted: each offset and size is checked against the file
// and the image in 64-bit arithmetic, so a damaged file gets a "[pe]" line
// and nothing mapped, never a host read or write outside the file or image.
#pragma once

#include "runtime/types.h"

struct PeImage {
    u32 base;            // where the image was mapped
    u32 preferred_base;  // the header's ImageBase
    u32 span;            // SizeOfImage rounded up to 4096
    u32 entry;           // base + AddressOfEntryPoint
    u32 import_rva;
    u32 resource_rva;
    u32 resource_size;
    u32 timestamp;  // the file header's TimeDateStamp
};

enum PeLoadMode : int {
    kPeAtPreferredBase = 0,
    kPeAnywhere = 1,
};

// name -> thunk address, 0 for unresolved. The names it is handed live for
// the whole process, so a resolver may keep them.
using PeResolver = u32 (*)(const char* name);

// 0 on success, 1 on failure after one "[pe]" line; a failure maps nothing.
int pe_load(const char* path, PeImage* image, int mode);
int pe_load_main(const char* path, PeImage* image);
int pe_load_library(const char* path, PeImage* image);
// pe_load on a file already in host memory; label names it in the log lines.
int pe_load_bytes(const u8* data, u64 size, const char* label, PeImage* image, int mode);
// Gives a loaded image's region back (the loader itself never unmaps).
void pe_unload(const PeImage& image);

// Adds delta to every HIGHLOW site of the relocation directory. Answers false
// when the directory, a block or a site lies outside the image's span.
bool pe_relocate(u32 base, u32 span, u32 rva, u32 size, u32 delta);

struct PeBindCounts {
    int bound;       // imports the resolver answered
    int unresolved;  // imports answered 0, and damaged import entries
    int stubbed;     // imports bound to the stopping stub of unknown names
};

// Binds every import; answers the unresolved count. Prints "[pe] unresolved
// import ..." per import answered 0 and "[pe] bound %d imports, %d unresolved"
// at the end; an image without imports answers 0 and prints nothing.
int pe_bind_imports(const PeImage& image, PeResolver resolver, PeBindCounts* counts = nullptr);

// Whether thunk belongs to a registry entry served by unimplemented_import.
bool shim_thunk_is_stub(u32 thunk);
