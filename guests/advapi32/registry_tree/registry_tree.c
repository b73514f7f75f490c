// The game's settings in the registry: a key tree made, values of three
// types written and read back through fresh handles, subkeys enumerated
// newest first, then the tree taken down again.
#include "guest.h"
#include "win32.h"

// Takes a registry tree through its whole life in three steps that must run in this order: writing
// insists that the game's key is new, reading insists that it already exists, and removing deletes
// it so that a later run can start afresh. The steps share no handle; each opens the key itself
// and closes it. Results are tested with the CHECK macros, while values and subkey names are also
// printed, and the exit code comes from the failed checks.
typedef void* HKEY;
typedef long LONG;

#define HKEY_CURRENT_USER ((HKEY)0x80000001)
#define REG_SZ 1
#define REG_BINARY 3
#define REG_DWORD 4
#define KEY_ALL_ACCESS 0xF003F
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2
// The registry calls return these codes directly, so no GetLastError is needed.
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_MORE_DATA 234
#define ERROR_NO_MORE_ITEMS 259

__declspec(dllimport) LONG WINAPI
    RegCreateKeyExA(HKEY key, const char* subkey, DWORD reserved, char* cls, DWORD options,
                    DWORD access, void* security, HKEY* result, DWORD* disposition);
__declspec(dllimport) LONG WINAPI
    RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, DWORD access, HKEY* result);
__declspec(dllimport) LONG WINAPI RegCreateKeyA(HKEY key, const char* subkey, HKEY* result);
__declspec(dllimport) LONG WINAPI RegSetValueExA(HKEY key, const char* name, DWORD reserved,
                                                 DWORD type, const void* data, DWORD size);
// size goes in as the buffer's capacity and comes out as the value's length in bytes.
__declspec(dllimport) LONG WINAPI RegQueryValueExA(HKEY key, const char* name, DWORD* reserved,
                                                   DWORD* type, void* data, DWORD* size);
__declspec(dllimport) LONG WINAPI
    RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* size, DWORD* reserved, char* cls,
                  DWORD* cls_size, void* time);
__declspec(dllimport) LONG WINAPI RegDeleteValueA(HKEY key, const char* name);
__declspec(dllimport) LONG WINAPI RegDeleteKeyA(HKEY key, const char* subkey);
__declspec(dllimport) LONG WINAPI RegCloseKey(HKEY key);
__declspec(dllimport) BOOL WINAPI GetUserNameA(char* buffer, DWORD* size);

static const char kGameKey[] = "Software\\Maker\\Game";

// Leaves three values and three empty subkeys behind, with no handle open.
static void write_settings(void) {
    HKEY game = 0;
    DWORD disposition = 0;
    CHECK_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kGameKey, 0, 0, 0, KEY_ALL_ACCESS, 0, &game,
                             &disposition),
             0L);
    // Fails if an earlier run left the key behind.
    CHECK_EQ(disposition, (DWORD)REG_CREATED_NEW_KEY);
    DWORD volume = 80;
    static const char name[] = "Zed";
    static const unsigned char keys[] = {0x11, 0x20, 0x0D};
    CHECK_EQ(RegSetValueExA(game, "Volume", 0, REG_DWORD, &volume, 4), 0L);
    // sizeof counts the terminator, so 4 bytes are stored for "Zed"; the reader relies on that
    // length.
    CHECK_EQ(RegSetValueExA(game, "Player", 0, REG_SZ, name, sizeof name), 0L);
    CHECK_EQ(RegSetValueExA(game, "Keys", 0, REG_BINARY, keys, sizeof keys), 0L);
    for (int i = 1; i <= 3; i++) {
        char slot[8];
        HKEY saved = 0;
        guest_snprintf(slot, sizeof slot, "Save%d", i);
        // The handle is wanted only to be closed: creating the key is the whole effect, and it
        // outlives the handle.
        CHECK_EQ(RegCreateKeyA(game, slot, &saved), 0L);
        CHECK_EQ(RegCloseKey(saved), 0L);
    }
    CHECK_EQ(RegCloseKey(game), 0L);
    guest_print("settings written\n");
}

static void read_settings(void) {
    HKEY game = 0;
    DWORD disposition = 0;
    // The same path in other letter case. Names ignore case, so this must open the existing key
    // and not make a second one.
    CHECK_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "SOFTWARE\\maker\\game", 0, 0, 0, KEY_ALL_ACCESS, 0,
                             &game, &disposition),
             0L);
    CHECK_EQ(disposition, (DWORD)REG_OPENED_EXISTING_KEY);

    DWORD type = 0, volume = 0, size = sizeof volume;
    CHECK_EQ(RegQueryValueExA(game, "volume", 0, &type, &volume, &size), 0L);
    CHECK_EQ(type, (DWORD)REG_DWORD);
    char player[16];
    // Too small on purpose: 2 bytes cannot hold the 4 stored, so the call must refuse and report
    // the 4 bytes needed.
    size = 2;
    CHECK_EQ(RegQueryValueExA(game, "Player", 0, &type, player, &size), (LONG)ERROR_MORE_DATA);
    CHECK_EQ(size, (DWORD)4);
    // The refused call overwrote size, so the capacity is set again before the real read.
    size = sizeof player;
    CHECK_EQ(RegQueryValueExA(game, "Player", 0, &type, player, &size), 0L);
    unsigned char keys[8];
    DWORD keys_size = sizeof keys;
    CHECK_EQ(RegQueryValueExA(game, "Keys", 0, &type, keys, &keys_size), 0L);
    CHECK_EQ(type, (DWORD)REG_BINARY);
    guest_print("volume %lu, player %s, %lu key bytes starting 0x%02X\n", volume, player, keys_size,
                keys[0]);
    // With no type, data or size asked for, this only tests whether the value exists.
    CHECK_EQ(RegQueryValueExA(game, "Missing", 0, 0, 0, 0), (LONG)ERROR_FILE_NOT_FOUND);

    guest_print("saves:");
    // The order is printed, not checked. slot_size is made afresh each turn because the call
    // overwrites it with the name's length.
    for (DWORD i = 0;; i++) {
        char slot[16];
        DWORD slot_size = sizeof slot;
        LONG r = RegEnumKeyExA(game, i, slot, &slot_size, 0, 0, 0, 0);
        // Running out of subkeys is the normal end, so it is tested before the check; any other
        // error also leaves the loop, which has no bound of its own.
        if (r == ERROR_NO_MORE_ITEMS) break;
        CHECK_EQ(r, 0L);
        if (r != 0) break;
        guest_print(" %s", slot);
    }
    guest_print("\n");
    CHECK_EQ(RegCloseKey(game), 0L);
}

static void remove_settings(void) {
    HKEY game = 0;
    CHECK_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kGameKey, 0, KEY_ALL_ACCESS, &game), 0L);
    // Expected to fail while the saves exist, and to leave the tree whole, since the deletes below
    // still need it.
    CHECK_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, kGameKey), (LONG)ERROR_FILE_NOT_FOUND);
    CHECK_EQ(RegDeleteKeyA(game, "Save1"), 0L);
    CHECK_EQ(RegDeleteKeyA(game, "Save2"), 0L);
    CHECK_EQ(RegDeleteKeyA(game, "Save3"), 0L);
    CHECK_EQ(RegDeleteValueA(game, "Volume"), 0L);
    // The second delete shows that the first really removed the value.
    CHECK_EQ(RegDeleteValueA(game, "Volume"), (LONG)ERROR_FILE_NOT_FOUND);
    CHECK_EQ(RegCloseKey(game), 0L);
    // A closed handle must be refused with 6, the invalid handle error.
    CHECK_EQ(RegCloseKey(game), 6L);
    // Player and Keys are still stored here: values do not hold up a delete as subkeys do.
    // Software\Maker above it is left in place.
    CHECK_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, kGameKey), 0L);
    CHECK_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, kGameKey, 0, KEY_ALL_ACCESS, &game),
             (LONG)ERROR_FILE_NOT_FOUND);
    guest_print("settings removed\n");
}

int guest_main(void) {
    write_settings();
    read_settings();
    remove_settings();
    char user[16];
    // In as the buffer's capacity, out as the name's length with its terminator.
    DWORD user_size = sizeof user;
    CHECK(GetUserNameA(user, &user_size));
    guest_print("user %s (%lu bytes)\n", user, user_size);
    return guest_checks_failed();
}
