// The synthetic game's layout, shared by its C and assembly sources and by
// the host tests that drive it. The game's functions keep the game's register
// convention (arguments in EAX, EDX, EBX, ECX; EBP, ESI, EDI kept) and carry
// the byte patterns the host's adaptations look for; names.txt says which
// label carries which of the game's names.
//
// Image: base 0x400000, .text first (segment 1), .data second (segment 2);
// every named object lies in .data. The control block at 0x4F0000 (inside the
// script's snapshot window) is what a script pokes to steer the game.
#ifndef GAME_LAYOUT_H
#define GAME_LAYOUT_H

// The Map object: its method table at +4, the battle field at +16 (above 0
// while a battle runs), the view positions (x low 16 bits, y high 16 bits,
// 1/256 of a cell).
#define MAP_METHODS 4
#define MAP_BATTLE 16
#define MAP_VIEW_DRAWN 0x40
#define MAP_VIEW_WANTED 0x44
#define MAP_SIZE 0x100
// The redraw method's byte offset in the Map object's method table.
#define MAP_REDRAW_SLOT 0x0C
#define MAP_METHOD_COUNT 8

// Main_Menu's frame: the entry table at EBP + MENU_TABLE, the Internet Game
// entry's text built at EBP + MENU_TEXT, the answer kept at EBP + MENU_ANSWER.
#define MENU_TABLE (-0x60)
#define MENU_INTERNET_SLOT 2
#define MENU_TEXT (-0x38)
#define MENU_ANSWER (-0x3C)
#define MENU_ENTRIES 7
// Text numbers of the menu's entries.
#define TEXT_MULTIPLAYER 154
#define TEXT_INTERNET 479
#define TEXT_SKIRMISH 482

// Session object: its first byte is the game type (0 single player, 5
// skirmish).
#define SESSION_SIZE 16
#define SESSION_SKIRMISH 5

// The control block a script pokes (all words start as NO_VALUE but where
// said): the main menu's answer, how the running mission ends (1 win, 2 lose,
// 3 restart), the skirmish set-up's answer (1 unless poked), a key for the
// sidebar's own input.
#define CONTROL_BASE 0x4F0000
#define CONTROL_SIZE 0x100000
#define CONTROL_MENU_PICK 0x00
#define CONTROL_MISSION_END 0x04
#define CONTROL_SKIRMISH_ANSWER 0x08
#define CONTROL_SIDEBAR_KEY 0x0C
#define NO_VALUE 0xFFFFFFFF

// Main menu answers the game acts on.
#define ANSWER_NEW_GAME 0
#define ANSWER_MULTIPLAYER 1
#define ANSWER_EXIT 6
#define ANSWER_QUIT 99

// Save_Game writes the description to this file in the game folder.
#define SAVE_FILE_FORMAT "SAVEGAME.%03d"

#endif
