// kernel32 console, serial port and device calls. The guest finds no console
// to read and no ports: writes go to the host's standard error stream, the
// rest answer that there is nothing there.
#pragma once

// Shims (stdcall, arguments on the guest stack).
void AllocConsole();
void FreeConsole();
void GetConsoleMode();
void SetConsoleMode();
void SetConsoleCtrlHandler();
void GetNumberOfConsoleInputEvents();
void PeekConsoleInputA();
void ReadConsoleInputA();
void WriteConsoleA();
void GetOverlappedResult();

void SetupComm();
void PurgeComm();
void ClearCommBreak();
void SetCommBreak();
void ClearCommError();
void EscapeCommFunction();
void GetCommMask();
void GetCommModemStatus();
void GetCommState();
void SetCommState();
void SetCommTimeouts();
void DeviceIoControl();
