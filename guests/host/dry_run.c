// Imports only what no shim serves, so the host's dry run lists every one:
// two kernel32 names, and a name and an ordinal of a DLL of its own. Its own
// entry point keeps the support library's imports out of the list.
typedef struct PowerStatus {
    unsigned char ac_line, battery_flag, battery_percent, reserved;
    unsigned long life_time, full_life_time;
} PowerStatus;

__declspec(dllimport) int __stdcall GetSystemPowerStatus(PowerStatus *status);
__declspec(dllimport) unsigned long __stdcall SetThreadAffinityMask(void *thread,
                                                                    unsigned long mask);
__declspec(dllimport) int demo_named(int value);
__declspec(dllimport) int demo_ordinal(int value);

int dry_run_entry(void) {
    PowerStatus status;
    if (!GetSystemPowerStatus(&status)) return 1;
    SetThreadAffinityMask((void *)-2, 1);
    return demo_named(1) + demo_ordinal(2);
}
