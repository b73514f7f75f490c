// The presenter menu.
#include "winui/presenter.h"
#include "winui/presenter_internal.h"

i32 menu_depth() { return 0; }
bool menu_click_pending() { return false; }
void menu_clear_click_pending() {}
void menu_close() {}
void menu_handle_event(const SDL_Event&) {}
void menu_draw(SDL_Renderer*) {}
void presenter_open_menu(const PresenterMenuRow*, i32, void (*)(u32)) {}
