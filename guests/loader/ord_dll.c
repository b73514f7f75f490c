// A DLL whose first two exports have ordinals only, so that importers bind
// them as "loader_ord.dll#1" and "loader_ord.dll#2".
int ord_first(void) { return 1; }
int ord_second(void) { return 2; }
int ord_named(void) { return 3; }
