// Every registered shim that takes a pointer, run with that pointer aimed at
// memory that is not there: uncommitted guest memory, the shim thunk area,
// and the last bytes of a region whose string or record runs past its end.
// A bad pointer must give the shim's failure, never a host fault; each call
// must still pop its arguments. The table names each shim, its argument
// words and which of them are pointers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "host/extra_shims.h"
#include "runtime/advapi32_registry.h"
#include "runtime/boot_tables.h"
#include "runtime/com.h"
#include "runtime/drives.h"
#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/mach.h"
#include "runtime/modules.h"
#include "tests/support/shim_harness.h"

namespace {

// What an argument word is. A pointer (kPtr) is tested in turn; when it is
// not the one under test it points at a fresh buffer that holds the text "1"
// (a name, a path, a number 0x31 as a size, wide "1") followed by zeros.
// The object pointers of the storage interfaces (kStorage, kStream) are
// tested the same way; otherwise they point at a live storage or stream.
enum class Kind : u8 {
    kPtr,
    kStorage,
    kStream,
    kNum,
    kSocket,
    kSemaphore,
    kSystemModule,
    kFile,
    kFind
};

bool tested(Kind kind) {
    return kind == Kind::kPtr || kind == Kind::kStorage || kind == Kind::kStream;
}

struct Arg {
    Kind kind;
    u32 value;
};

constexpr Arg P{Kind::kPtr, 0};
constexpr Arg N(u32 value) { return Arg{Kind::kNum, value}; }
constexpr Arg kSock{Kind::kSocket, 0};
constexpr Arg kSem{Kind::kSemaphore, 0};
constexpr Arg kK32{Kind::kSystemModule, 0};
constexpr Arg kFile{Kind::kFile, 0};  // the file "1" of the game folder, open to read and write
constexpr Arg kFind{Kind::kFind, 0};  // a search of the game folder
constexpr Arg kStg{Kind::kStorage, 0};
constexpr Arg kStm{Kind::kStream, 0};
constexpr Arg kHkcu = N(0x80000001);
constexpr Arg kSelf = N(0xFFFFFFFF);  // the current process

struct ShimCase {
    const char* name;
    std::vector<Arg> args;
};

void PrintTo(const ShimCase& c, std::ostream* os) { *os << c.name; }

// clang-format off
const ShimCase kCases[] = {
    // kernel32: system, strings, atoms, environment
    {"GetVersionExA", {P}},
    {"GetSystemInfo", {P}},
    {"GlobalMemoryStatus", {P}},
    {"GetComputerNameA", {P, P}},
    {"GetStartupInfoA", {P}},
    {"GetEnvironmentVariableA", {P, P, N(64)}},
    {"SetEnvironmentVariableA", {P, P}},
    {"lstrlenA", {P}},
    {"lstrlenW", {P}},
    {"lstrcpyA", {P, P}},
    {"lstrcpynA", {P, P, N(16)}},
    {"lstrcatA", {P, P}},
    {"lstrcmpA", {P, P}},
    {"lstrcmpiA", {P, P}},
    {"GlobalAddAtomA", {P}},
    {"GlobalFindAtomA", {P}},
    {"GlobalGetAtomNameA", {N(0xC000), P, N(64)}},
    {"FormatMessageA", {N(0), N(0), N(5), N(0), P, N(64), N(0)}},
    {"FormatMessageA", {N(0x100), N(0), N(5), N(0), P, N(0), N(0)}},
    {"OutputDebugStringA", {P}},
    {"GetConsoleMode", {N(0), P}},
    {"GetNumberOfConsoleInputEvents", {N(0), P}},
    {"WriteConsoleA", {N(0), P, N(1), P, N(0)}},
    // kernel32: memory
    {"HeapFree", {N(1), N(0), P}},
    {"HeapReAlloc", {N(1), N(0), P, N(16)}},
    {"HeapReAlloc", {N(1), N(0x10), P, N(16)}},
    {"HeapSize", {N(1), N(0), P}},
    {"LocalFree", {P}},
    {"LocalReAlloc", {P, N(16), N(0)}},
    {"LocalSize", {P}},
    {"GlobalFree", {P}},
    {"GlobalReAlloc", {P, N(16), N(0)}},
    {"GlobalSize", {P}},
    {"VirtualProtect", {N(0x10000), N(4096), N(4), P}},
    {"VirtualQuery", {N(0x10000), P, N(28)}},
    {"IsBadReadPtr", {P, N(16)}},
    {"IsBadWritePtr", {P, N(16)}},
    {"IsBadCodePtr", {P}},
    // kernel32: processes, threads, synchronisation
    {"CreateProcessA", {P, P, N(0), N(0), N(0), N(0), N(0), N(0), N(0), N(0)}},
    {"GetExitCodeProcess", {kSelf, P}},
    {"GetProcessAffinityMask", {kSelf, P, P}},
    {"CreateThread", {N(0), N(0), N(0x7F000000), N(0), N(4), P}},
    {"GetExitCodeThread", {N(0), P}},
    {"DuplicateHandle", {kSelf, kSelf, kSelf, P, N(0), N(0), N(0)}},
    {"CreateEventA", {N(0), N(0), N(0), P}},
    {"OpenEventA", {N(0), N(0), P}},
    {"CreateMutexA", {N(0), N(0), P}},
    {"OpenMutexA", {N(0), N(0), P}},
    {"ReleaseSemaphore", {kSem, N(1), P}},
    {"WaitForMultipleObjects", {N(1), P, N(0), N(0)}},
    {"InitializeCriticalSection", {P}},
    {"EnterCriticalSection", {P}},
    {"LeaveCriticalSection", {P}},
    {"TryEnterCriticalSection", {P}},
    {"DeleteCriticalSection", {P}},
    {"InterlockedIncrement", {P}},
    {"InterlockedDecrement", {P}},
    {"InterlockedExchange", {P, N(1)}},
    {"InterlockedExchangeAdd", {P, N(1)}},
    {"InterlockedCompareExchange", {P, N(1), N(0)}},
    // kernel32: time, code pages, locale
    {"QueryPerformanceFrequency", {P}},
    {"QueryPerformanceCounter", {P}},
    {"GetSystemTime", {P}},
    {"GetLocalTime", {P}},
    {"GetSystemTimeAsFileTime", {P}},
    {"FileTimeToSystemTime", {P, P}},
    {"SystemTimeToFileTime", {P, P}},
    {"FileTimeToLocalFileTime", {P, P}},
    {"LocalFileTimeToFileTime", {P, P}},
    {"CompareFileTime", {P, P}},
    {"DosDateTimeToFileTime", {N(0x2821), N(0), P}},
    {"FileTimeToDosDateTime", {P, P, P}},
    {"GetTimeZoneInformation", {P}},
    {"GetCPInfo", {N(1252), P}},
    {"GetStringTypeA", {N(0x409), N(1), P, N(0xFFFFFFFF), P}},
    {"GetStringTypeExA", {N(0x409), N(1), P, N(0xFFFFFFFF), P}},
    {"LCMapStringA", {N(0x409), N(0x100), P, N(0xFFFFFFFF), P, N(16)}},
    {"CompareStringA", {N(0x409), N(0), P, N(0xFFFFFFFF), P, N(0xFFFFFFFF)}},
    {"GetLocaleInfoA", {N(0x409), N(0x1004), P, N(64)}},
    {"GetLocaleInfoA", {N(0x409), N(0x20001004), P, N(64)}},
    {"GetDateFormatA", {N(0x409), N(0), P, P, P, N(64)}},
    {"GetTimeFormatA", {N(0x409), N(0), P, P, P, N(64)}},
    {"MultiByteToWideChar", {N(0), N(0), P, N(0xFFFFFFFF), P, N(16)}},
    {"WideCharToMultiByte", {N(0), N(0), P, N(0xFFFFFFFF), P, N(16), P, P}},
    // modules and resources
    {"GetModuleHandleA", {P}},
    {"GetModuleFileNameA", {kK32, P, N(64)}},
    {"LoadLibraryA", {P}},
    {"GetProcAddress", {kK32, P}},
    {"FindResourceA", {N(0), P, P}},
    {"LoadStringA", {N(0), N(1), P, N(16)}},
    {"GetCurrentDirectoryA", {N(64), P}},
    {"SetCurrentDirectoryA", {P}},
    // registry, versions, shell
    {"RegOpenKeyExA", {kHkcu, P, N(0), N(0), P}},
    {"RegOpenKeyA", {kHkcu, P, P}},
    {"RegCreateKeyA", {kHkcu, P, P}},
    {"RegCreateKeyExA", {kHkcu, P, N(0), N(0), N(0), N(0), N(0), P, P}},
    {"RegQueryValueExA", {kHkcu, P, N(0), P, P, P}},
    {"RegSetValueExA", {kHkcu, P, N(0), N(1), P, N(4)}},
    {"RegDeleteValueA", {kHkcu, P}},
    {"RegDeleteKeyA", {kHkcu, P}},
    {"RegEnumKeyExA", {kHkcu, N(0), P, P, N(0), N(0), N(0), N(0)}},
    {"RegEnumKeyA", {kHkcu, N(0), P, N(64)}},
    {"RegQueryInfoKeyA", {kHkcu, N(0), P, N(0), P, P, P, P, P, P, P, P}},
    {"GetUserNameA", {P, P}},
    {"DllGetVersion", {P}},
    {"GetFileVersionInfoSizeA", {P, P}},
    {"VerQueryValueA", {N(0), P, N(0), P}},
    {"FindExecutableA", {P, P, P}},
    {"ShellExecuteA", {N(0), P, P, P, P, N(0)}},
    {"_AIL_set_redist_directory@4", {P}},
    {"_AIL_mem_free_lock@4", {P}},
    {"_AIL_file_size@4", {P}},
    {"_AIL_file_read@8", {P, P}},
    // the extra table
    {"DdeInitializeA", {P, N(0), N(0), N(0)}},
    {"DdeAccessData", {N(0), P}},
    // Windows sockets
    {"EnumProtocolsA", {P, P, P}},
    {"bind", {kSock, P, N(16)}},
    {"connect", {kSock, P, N(16)}},
    {"getsockname", {kSock, P, P}},
    {"getsockopt", {kSock, N(0xFFFF), N(0x1008), P, P}},
    {"getsockopt", {kSock, N(1000), N(0x4007), P, P}},
    {"setsockopt", {kSock, N(0xFFFF), N(0x0004), P, N(4)}},
    {"inet_addr", {P}},
    {"ioctlsocket", {kSock, N(0x4004667F), P}},
    {"recv", {kSock, P, N(16), N(0)}},
    {"recvfrom", {kSock, P, N(16), N(0), P, P}},
    {"send", {kSock, P, N(16), N(0)}},
    {"sendto", {kSock, P, N(16), N(0), P, N(16)}},
    {"gethostbyname", {P}},
    {"gethostname", {P, N(64)}},
    {"WSAStartup", {N(0x101), P}},
    // ole32 and oleaut32
    {"CoCreateGuid", {P}},
    {"CoCreateInstance", {P, N(0), N(1), P, P}},
    {"CoRegisterClassObject", {P, N(0), N(4), N(1), P}},
    {"CoFileTimeNow", {P}},
    {"CLSIDFromString", {P, P}},
    {"StringFromGUID2", {P, P, N(64)}},
    {"StringFromCLSID", {P, P}},
    {"SysAllocString", {P}},
    {"SysFreeString", {P}},
    {"VariantInit", {P}},
    {"VariantClear", {P}},
    {"GetErrorInfo", {N(0), P}},
    // files, folders, profiles, mappings and structured storage
    {"ReadFile", {kFile, P, N(16), P, N(0)}},
    {"WriteFile", {kFile, P, N(16), P, N(0)}},
    {"SetFilePointer", {kFile, N(0), P, N(0)}},
    {"GetFileSize", {kFile, P}},
    {"GetFileTime", {kFile, P, P, P}},
    {"SetFileTime", {kFile, P, P, P}},
    {"GetFileInformationByHandle", {kFile, P}},
    {"_lread", {kFile, P, N(16)}},
    {"_lwrite", {kFile, P, N(16)}},
    {"FindNextFileA", {kFind, P}},
    {"IStorage::QueryInterface", {kStg, P, P}},
    {"IStorage::AddRef", {kStg}},
    {"IStorage::Release", {kStg}},
    {"IStorage::CreateStream", {kStg, P, N(0x1012), N(0), N(0), P}},
    {"IStorage::OpenStream", {kStg, P, N(0), N(0x12), N(0), P}},
    {"IStorage::CreateStorage", {kStg, P, N(0x1012), N(0), N(0), P}},
    {"IStorage::OpenStorage", {kStg, P, N(0), N(0x12), N(0), N(0), P}},
    {"IStorage::CopyTo", {kStg, N(0), N(0), N(0), kStg}},
    {"IStorage::MoveElementTo", {kStg, P, kStg, P, N(0)}},
    {"IStorage::Commit", {kStg, N(0)}},
    {"IStorage::Revert", {kStg}},
    {"IStorage::EnumElements", {kStg, N(0), N(0), N(0), P}},
    {"IStorage::DestroyElement", {kStg, P}},
    {"IStorage::RenameElement", {kStg, P, P}},
    {"IStorage::SetElementTimes", {kStg, P, P, P, P}},
    {"IStorage::SetClass", {kStg, P}},
    {"IStorage::SetStateBits", {kStg, N(0), N(0)}},
    {"IStorage::Stat", {kStg, P, N(1)}},
    {"IStream::QueryInterface", {kStm, P, P}},
    {"IStream::AddRef", {kStm}},
    {"IStream::Release", {kStm}},
    {"IStream::Read", {kStm, P, N(16), P}},
    {"IStream::Write", {kStm, P, N(16), P}},
    {"IStream::Seek", {kStm, N(0), N(0), N(0), P}},
    {"IStream::SetSize", {kStm, N(16), N(0)}},
    {"IStream::CopyTo", {kStm, kStm, N(16), N(0), P, P}},
    {"IStream::Commit", {kStm, N(0)}},
    {"IStream::Revert", {kStm}},
    {"IStream::LockRegion", {kStm, N(0), N(0), N(16), N(0), N(1)}},
    {"IStream::UnlockRegion", {kStm, N(0), N(0), N(16), N(0), N(1)}},
    {"IStream::Stat", {kStm, P, N(1)}},
    {"IStream::Clone", {kStm, P}},
    {"OleSaveToStream", {N(0), kStm}},
    {"OleLoadFromStream", {kStm, P, P}},
    {"CreateFileA", {P, N(0x80000000), N(0), N(0), N(3), N(0), N(0)}},
    {"GetFileAttributesA", {P}},
    {"SetFileAttributesA", {P, N(0)}},
    {"CreateDirectoryA", {P, N(0)}},
    {"RemoveDirectoryA", {P}},
    {"DeleteFileA", {P}},
    {"MoveFileA", {P, P}},
    {"CopyFileA", {P, P, N(1)}},
    {"FindFirstFileA", {P, P}},
    {"GetDiskFreeSpaceA", {P, P, P, P, P}},
    {"GetVolumeInformationA", {P, P, N(64), P, P, P, P, N(64)}},
    {"GetDriveTypeA", {P}},
    {"GetFullPathNameA", {P, N(64), P, P}},
    {"GetLogicalDriveStringsA", {N(64), P}},
    {"GetTempFileNameA", {P, P, N(0), P}},
    {"GetWindowsDirectoryA", {P, N(64)}},
    {"GetSystemDirectoryA", {P, N(64)}},
    {"GetTempPathA", {N(64), P}},
    {"_lopen", {P, N(0)}},
    {"_lcreat", {P, N(0)}},
    {"GetPrivateProfileStringA", {P, P, P, P, N(64), P}},
    {"GetPrivateProfileIntA", {P, P, N(0), P}},
    {"WritePrivateProfileStringA", {P, P, P, P}},
    {"CreateFileMappingA", {N(0xFFFFFFFF), P, N(4), N(0), N(4096), P}},
    {"StgCreateDocfile", {P, N(0x1012), N(0), P}},
    {"StgOpenStorage", {P, N(0), N(0x10), N(0), N(0), P}},
};

// clang-format on

constexpr u32 kBufferSize = 4096;
constexpr u32 kEdgeRegion = 0x3E000000;
constexpr u32 kEdgeSize = 0x10000;

// Every table registered, a game folder as C:, and the handles the cases
// need.
class ShimWorld : public testing::Test {
protected:
    void SetUp() override {
        mach_enter();
        harness_register(extra_shim_table);
        harness_register_kernel32();
        for (const ShimTable* t : {module_shim_table, wsock32_table, ole32_table, storage_table,
                                   small_library_table, movie_stub_table, sound_stub_table})
            harness_register(t);
        // The last bytes of a region that is all text without an end, so a
        // string or record there runs into memory that is not committed.
        if (guest_region_find(kEdgeRegion, nullptr, nullptr) ||
            guest_region_alloc(kEdgeRegion, kEdgeSize) == kEdgeRegion)
            std::memset(guest_ptr(kEdgeRegion), 'A', kEdgeSize);
        // A game folder as drive C: and the current folder, holding the
        // file "1" that the valid name finds.
        char folder[] = "/tmp/bad-pointers-XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        folder_ = folder;
        drive_set('C', folder_.c_str());
        ASSERT_EQ(::chdir(folder_.c_str()), 0);
        std::ofstream(folder_ + "/1", std::ios::binary) << std::string(64, 'x');
        file_ = run_shim("CreateFileA", {put_guest_string("1"), 0xC0000000, 0, 0, 3, 0, 0}).eax;
        find_ =
            run_shim("FindFirstFileA", {put_guest_string("C:\\*"), alloc_guest_buffer(320)}).eax;
        socket_ = run_shim("socket", {2, 2, 0}).eax;
        ASSERT_NE(file_, 0xFFFFFFFFu);
        ASSERT_NE(find_, 0xFFFFFFFFu);
        ASSERT_NE(socket_, 0xFFFFFFFFu);
        semaphore_ = run_shim("CreateSemaphoreA", {0, 0, 4, 0}).eax;
        // A compound file with one stream, for the storage interfaces.
        const GuestAddress out = alloc_guest_buffer(4);
        static const char16_t kStorageName[] = u"C:\\S.STG";
        static const char16_t kStreamName[] = u"S";
        ASSERT_EQ(run_shim("StgCreateDocfile",
                           {put_guest_bytes(kStorageName, sizeof kStorageName), 0x1012, 0, out})
                      .eax,
                  0u);
        storage_ = guest_read32(out);
        ASSERT_EQ(run_shim("IStorage::CreateStream",
                           {storage_, put_guest_bytes(kStreamName, sizeof kStreamName), 0x1012, 0,
                            0, out})
                      .eax,
                  0u);
        stream_ = guest_read32(out);
        kernel32_ = system_module_handle("kernel32.dll");
    }
    void TearDown() override {
        if (stream_) run_shim("IStream::Release", {stream_});
        if (storage_) run_shim("IStorage::Release", {storage_});
        run_shim("closesocket", {socket_});
        run_shim("FindClose", {find_});
        run_shim("CloseHandle", {file_});
        mach_leave();
        ::chdir("/");
        std::filesystem::remove_all(folder_);
    }

    // The registry names the valid text "1" finds: a value and a subkey.
    static void fill_registry() {
        registry_set_string(0x80000001, "", "1", "1");
        registry_set_string(0x80000001, "1", "1", "1");
    }

    std::vector<u32> arguments(const ShimCase& c, size_t tested_arg, u32 bad) {
        std::vector<u32> words;
        for (size_t i = 0; i < c.args.size(); ++i) {
            const Arg& a = c.args[i];
            switch (a.kind) {
                case Kind::kPtr:
                    words.push_back(i == tested_arg ? bad : valid_buffer());
                    break;
                case Kind::kStorage:
                    words.push_back(i == tested_arg ? bad : storage_);
                    break;
                case Kind::kStream:
                    words.push_back(i == tested_arg ? bad : stream_);
                    break;
                case Kind::kNum:
                    words.push_back(a.value);
                    break;
                case Kind::kSocket:
                    words.push_back(socket_);
                    break;
                case Kind::kSemaphore:
                    words.push_back(semaphore_);
                    break;
                case Kind::kSystemModule:
                    words.push_back(kernel32_);
                    break;
                case Kind::kFile:
                    words.push_back(file_);
                    break;
                case Kind::kFind:
                    words.push_back(find_);
                    break;
            }
        }
        return words;
    }

    static u32 valid_buffer() {
        const GuestAddress b = alloc_guest_buffer(kBufferSize);
        guest_write8(b, '1');
        return b;
    }

    // A call that succeeds with a valid out buffer (a name cut at the end of
    // its region still names an element) hands out an object; it is
    // released, so each case leaves the fixture's objects only.
    static void release_handed_out(const ShimCase& c, size_t tested_arg,
                                   const std::vector<u32>& words) {
        for (size_t i = 0; i < c.args.size(); ++i) {
            if (i == tested_arg || c.args[i].kind != Kind::kPtr) continue;
            const GuestAddress object = guest_read32(words[i]);
            if (com_object_type(object)) com_object_release(object);
        }
    }

    void run_with_bad_pointers(const ShimCase& c) {
        ASSERT_NE(shim_thunk_by_name(c.name), 0u) << c.name << " is not registered";
        const u32 bad_values[] = {
            0x00020000,                     // uncommitted
            kThunkBase + 3 * kThunkStride,  // the thunk area
            kEdgeRegion + kEdgeSize - 2,    // runs past the end of a region
        };
        bool any = false;
        for (size_t i = 0; i < c.args.size(); ++i) {
            if (!tested(c.args[i].kind)) continue;
            any = true;
            for (u32 bad : bad_values) {
                SCOPED_TRACE(testing::Message()
                             << c.name << " argument " << i + 1 << " = 0x" << std::hex << bad);
                fill_registry();
                const std::vector<u32> words = arguments(c, i, bad);
                const ShimCall call = run_shim(c.name, words.data(), words.size());
                EXPECT_TRUE(pops_stdcall(call, static_cast<u32>(words.size())));
                release_handed_out(c, i, words);
            }
        }
        EXPECT_TRUE(any) << c.name << " takes no pointer";
    }

    std::string folder_;
    u32 file_ = 0;
    u32 find_ = 0;
    u32 storage_ = 0;
    u32 stream_ = 0;
    u32 socket_ = 0;
    u32 semaphore_ = 0;
    u32 kernel32_ = 0;
};

class BadPointers : public ShimWorld, public testing::WithParamInterface<ShimCase> {};

std::string case_name(const testing::TestParamInfo<ShimCase>& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name + "_" + std::to_string(info.index);
}

TEST_P(BadPointers, FailWithoutAHostFault) { run_with_bad_pointers(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Shims, BadPointers, testing::ValuesIn(kCases), case_name);

constexpr u32 kUncommitted = 0x00020000;
constexpr u32 kNoError = 0xFFFFFFFF;  // the last error is not looked at

// The answers a bad pointer gets: each shim's own failure, with error 998
// (ERROR_NOACCESS) where the shim sets a last error; the lstr functions
// answer as Win32 does and set none. A buffer the shim could not fill is
// left as it was.
TEST_F(ShimWorld, ABadPointerGetsTheShimsFailure) {
    struct Expect {
        ShimCase call;
        size_t bad;  // the argument given kUncommitted
        u32 eax;
        u32 error;
    };
    const Expect cases[] = {
        {{"lstrlenA", {P}}, 0, 0, kNoError},
        {{"lstrlenW", {P}}, 0, 0, kNoError},
        {{"lstrcpyA", {P, P}}, 0, 0, kNoError},
        {{"lstrcpyA", {P, P}}, 1, 0, kNoError},
        {{"lstrcpynA", {P, P, N(16)}}, 0, 0, kNoError},
        {{"lstrcpynA", {P, P, N(16)}}, 1, 0, kNoError},
        {{"lstrcatA", {P, P}}, 0, 0, kNoError},
        {{"lstrcatA", {P, P}}, 1, 0, kNoError},
        {{"GetEnvironmentVariableA", {P, P, N(64)}}, 0, 0, 998},
        {{"SetEnvironmentVariableA", {P, P}}, 1, 0, 998},
        {{"GetComputerNameA", {P, P}}, 0, 0, 998},
        {{"GlobalAddAtomA", {P}}, 0, 0, 998},
        {{"FormatMessageA", {N(0x100), N(0), N(5), N(0), P, N(0), N(0)}}, 4, 0, 998},
        {{"MultiByteToWideChar", {N(0), N(0), P, N(0xFFFFFFFF), P, N(16)}}, 2, 0, 998},
        {{"MultiByteToWideChar", {N(0), N(0), P, N(0xFFFFFFFF), P, N(16)}}, 4, 0, 998},
        {{"WideCharToMultiByte", {N(0), N(0), P, N(0xFFFFFFFF), P, N(16), P, P}}, 4, 0, 998},
        {{"LCMapStringA", {N(0x409), N(0x100), P, N(0xFFFFFFFF), P, N(16)}}, 4, 0, 998},
        {{"GetLocaleInfoA", {N(0x409), N(0x1004), P, N(64)}}, 2, 0, 998},
        {{"VirtualQuery", {N(0x10000), P, N(28)}}, 1, 0, 998},
        {{"InterlockedIncrement", {P}}, 0, 0, 998},
        {{"GetSystemTime", {P}}, 0, 0, 998},
        {{"QueryPerformanceCounter", {P}}, 0, 0, 998},
        {{"CreateEventA", {N(0), N(0), N(0), P}}, 3, 0, 998},
        {{"GetModuleFileNameA", {kK32, P, N(64)}}, 1, 0, 998},
        {{"GetModuleHandleA", {P}}, 0, 0, 998},
        {{"GetCurrentDirectoryA", {N(64), P}}, 1, 0, 998},
        {{"RegQueryValueExA", {kHkcu, P, N(0), P, P, P}}, 4, 998, kNoError},
        {{"RegEnumKeyExA", {kHkcu, N(0), P, P, N(0), N(0), N(0), N(0)}}, 2, 998, kNoError},
        {{"RegCreateKeyA", {kHkcu, P, P}}, 2, 998, kNoError},
        {{"WSAStartup", {N(0x101), P}}, 1, 10014, kNoError},
        {{"getsockname", {kSock, P, P}}, 1, 0xFFFFFFFF, kNoError},
        {{"CreateThread", {N(0), N(0), N(0x7F000000), N(0), N(4), P}}, 5, 0, 998},
    };
    for (const Expect& e : cases) {
        SCOPED_TRACE(testing::Message() << e.call.name << " argument " << e.bad + 1);
        fill_registry();
        std::vector<u32> words = arguments(e.call, e.bad, kUncommitted);
        std::vector<std::string> before;
        for (size_t i = 0; i < words.size(); ++i) {
            const bool text = e.call.args[i].kind == Kind::kPtr && words[i] != kUncommitted;
            before.push_back(text ? read_guest_string(words[i], 64) : "");
        }
        set_last_error(kStaleError);
        const ShimCall call = run_shim(e.call.name, words.data(), words.size());
        EXPECT_EQ(call.eax, e.eax);
        if (e.error != kNoError) {
            EXPECT_EQ(call.last_error, e.error);
        }
        for (size_t i = 0; i < words.size(); ++i) {
            if (e.call.args[i].kind == Kind::kPtr && words[i] != kUncommitted) {
                EXPECT_EQ(read_guest_string(words[i], 64), before[i]) << "argument " << i + 1;
            }
        }
    }
    // A registry key the caller could not be told of is not made.
    const u32 hkcu = kHkcu.value;
    EXPECT_EQ(run_shim("RegCreateKeyA", {hkcu, put_guest_string("Fresh"), kUncommitted}).eax, 998u);
    const GuestAddress key = alloc_guest_buffer(4);
    EXPECT_EQ(run_shim("RegOpenKeyA", {hkcu, put_guest_string("Fresh"), key}).eax, 2u);
    // Nor is a handle duplicated, or its source closed, for a caller that
    // could not be told of the duplicate.
    const u32 event = run_shim("CreateEventA", {0, 1, 1, 0}).eax;
    const ShimCall dup =
        run_shim("DuplicateHandle", {0xFFFFFFFF, event, 0xFFFFFFFF, kUncommitted, 0, 0, 1});
    EXPECT_EQ(dup.eax, 0u);
    EXPECT_EQ(dup.last_error, 998u);
    EXPECT_EQ(run_shim("SetEvent", {event}).eax, 1u);
}

}  // namespace
