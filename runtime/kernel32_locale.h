// kernel32 code pages, character classes, case maps, locale texts and date
// and time pictures. The answers are those of a United States English system
// with ANSI code page 1252 and OEM code page 437, whatever the caller names.
#pragma once

#include "runtime/types.h"

// Code page 1252: the Unicode value of a byte, and the byte of a UTF-16 unit
// (false when the code page has none).
u16 cp1252_to_unicode(u8 byte);
bool cp1252_from_unicode(u16 unit, u8* byte);

// CT_CTYPE1 flags of each byte.
extern const u16 char_class_1252[256];
u8 to_lower_1252(u8 byte);
u8 to_upper_1252(u8 byte);

// Shims (stdcall, arguments on the guest stack).
void GetACP();
void GetOEMCP();
void IsValidCodePage();
void GetCPInfo();
void GetStringTypeA();
void GetStringTypeExA();
void GetStringTypeW();
void LCMapStringA();
void LCMapStringW();
void CompareStringA();
void CompareStringW();
void GetLocaleInfoA();
void GetLocaleInfoW();
void GetUserDefaultLCID();
void GetSystemDefaultLCID();
void GetUserDefaultLangID();
void GetThreadLocale();
void IsValidLocale();
void EnumSystemLocalesA();
void GetDateFormatA();
void GetTimeFormatA();
void MultiByteToWideChar();
void WideCharToMultiByte();
