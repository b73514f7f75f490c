// A DLL no shim serves, for the host's dry run: one export by name, one by
// ordinal only ("host_demo.dll#7").
int demo_named(int value) { return value + 1; }
int demo_ordinal(int value) { return value + 7; }
