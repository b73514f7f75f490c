// A DLL that carries only resources for the module tests.
int res_dll_marker(void) { return 42; }
