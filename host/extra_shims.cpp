#include "host/extra_shims.h"

#include <cstring>

#include "runtime/guest_access.h"
#include "runtime/guest_memory.h"
#include "runtime/kernel32_sync.h"

namespace {

constexpr u32 kNoKey = 0xFFFFFFFF;
constexpr u32 kShift = 0x100;
constexpr u32 kVkReturn = 13;
constexpr u32 kNormalPriorityClass = 32;
constexpr u32 kErrorFileNotFound = 2;
constexpr u32 kDdeFirstStringHandle = 0x1000;

// Where c stands in table, or -1; the terminator never matches.
int place_in(const char* table, u8 c) {
    const char* at = c ? std::strchr(table, c) : nullptr;
    return at ? static_cast<int>(at - table) : -1;
}

// An optional out-value the guest cannot reach is left alone.
void write_if_given(GuestAddress address, u32 value) {
    if (address) guest_put(address, value);
}

void VkKeyScanA() { shim_return(vk_key_scan(static_cast<u8>(shim_arg(1))), 1); }

void GetPriorityClass() { shim_return(kNormalPriorityClass, 1); }

void GetThreadContext() { shim_return(0, 2); }

// The thread is not stopped.
void TerminateThread() { shim_return(1, 2); }

// The game's old-style default-value reads find nothing, whatever the
// registry holds.
void RegQueryValueA() { shim_return(kErrorFileNotFound, 4); }

// cdecl: the caller removes its own arguments. Answering 0 makes the game
// find no IPX library of its own, so it takes the IPX sockets of wsock32.
void ipx_stub() { shim_return(0, 0); }

// DDE: no server ever answers.
u32 dde_next_string_handle = kDdeFirstStringHandle;

void DdeInitializeA() {
    write_if_given(shim_arg(1), 1);
    shim_return(0, 4);
}

void DdeCreateStringHandleA() { shim_return(dde_next_string_handle++, 3); }
void DdeNameService() { shim_return(1, 4); }
void DdeConnect() { shim_return(0, 4); }
void DdeDisconnect() { shim_return(1, 1); }
void DdeClientTransaction() { shim_return(0, 8); }

void DdeAccessData() {
    write_if_given(shim_arg(2), 0);
    shim_return(0, 2);
}

void DdeUnaccessData() { shim_return(1, 1); }
void DdeQueryStringA() { shim_return(0, 5); }
void DdeUninitialize() { shim_return(1, 1); }

}  // namespace

u32 vk_key_scan(u8 ch) {
    if (ch >= 'a' && ch <= 'z') return ch - 0x20u;
    if (ch >= 'A' && ch <= 'Z') return ch + kShift;
    if ((ch >= '0' && ch <= '9') || ch == 8 || ch == 9 || ch == 27 || ch == ' ') return ch;
    if (ch == '\n' || ch == '\r') return kVkReturn;
    int i;
    if ((i = place_in(")!@#$%^&*(", ch)) >= 0) return (0x30u + i) + kShift;
    if ((i = place_in(";=,-./`", ch)) >= 0) return 0xBAu + i;
    if ((i = place_in(":+<_>?~", ch)) >= 0) return (0xBAu + i) + kShift;
    if ((i = place_in("[\\]'", ch)) >= 0) return 0xDBu + i;
    if ((i = place_in("{|}\"", ch)) >= 0) return (0xDBu + i) + kShift;
    return kNoKey;
}

const ShimTable extra_shim_table[] = {
    {"VkKeyScanA", VkKeyScanA},
    {"GetPriorityClass", GetPriorityClass},
    // One handle of its own on the same object, so the game's balanced
    // CloseHandle calls never close another owner's handle.
    {"DuplicateHandle", DuplicateHandle},
    {"GetThreadContext", GetThreadContext},
    {"TerminateThread", TerminateThread},
    {"RegQueryValueA", RegQueryValueA},
    {"_IPX_Broadcast_Packet95", ipx_stub},
    {"_IPX_Close_Socket95", ipx_stub},
    {"_IPX_Get_Connection_Number95", ipx_stub},
    {"_IPX_Get_Local_Target95", ipx_stub},
    {"_IPX_Get_Outstanding_Buffer95", ipx_stub},
    {"_IPX_Initialise", ipx_stub},
    {"_IPX_Open_Socket95", ipx_stub},
    {"_IPX_Send_Packet95", ipx_stub},
    {"_IPX_Shut_Down95", ipx_stub},
    {"_IPX_Start_Listening95", ipx_stub},
    {"DdeInitializeA", DdeInitializeA},
    {"DdeCreateStringHandleA", DdeCreateStringHandleA},
    {"DdeNameService", DdeNameService},
    {"DdeConnect", DdeConnect},
    {"DdeDisconnect", DdeDisconnect},
    {"DdeClientTransaction", DdeClientTransaction},
    {"DdeAccessData", DdeAccessData},
    {"DdeUnaccessData", DdeUnaccessData},
    {"DdeQueryStringA", DdeQueryStringA},
    {"DdeUninitialize", DdeUninitialize},
    {nullptr, nullptr},
};

void register_extra_shims() { shim_register_table(extra_shim_table); }
