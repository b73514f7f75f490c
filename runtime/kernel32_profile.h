// The profile (INI file) shims: plain "[section]" and "key=value" lines,
// read and written on host files mapped from guest paths.
#pragma once

void GetPrivateProfileStringA();
void GetPrivateProfileIntA();
void WritePrivateProfileStringA();
