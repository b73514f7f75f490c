// The game's own functions, in the game's register convention and with the
// exact bytes the host's adaptations look for. Where the bytes matter and the
// assembler could pick a shorter form, they are written out.
#include "game_layout.h"

        .intel_syntax noprefix

        .data
        .globl _zq_Map, _zq_Map_Methods, _zq_Frame, _zq_GameActive, _zq_Session
        .globl _zq_Options, _zq_Movie_Paused, _zq_Movie_Key, _zq_Mouse_Object
        .globl _zq_Data_End
        .balign 16
_zq_Map:
        .long 0
        .long _zq_Map_Methods
        .fill MAP_SIZE - 8, 1, 0
_zq_Map_Methods:
        .long 0, 0, 0, _zq_Map_Redraw, 0, 0, 0, 0
_zq_Frame:
        .long 0
_zq_GameActive:
        .long 0
_zq_Session:
        .fill SESSION_SIZE, 1, 0
_zq_Options:
        .fill 64, 1, 0
_zq_Movie_Paused:
        .long 0
_zq_Movie_Key:
        .long 0
// The mouse object: +0x3A points at the cursor record, whose +0x1C is the
// cursor's number.
_zq_Mouse_Object:
        .fill 0x3A, 1, 0
        .long _zq_Mouse_Cursor
        .fill 2, 1, 0
_zq_Mouse_Cursor:
        .fill 0x1C, 1, 0
        .long 7
_zq_Data_End:
        .long 0

        .text
        .globl _zq_Call_Back, _zq_Main_Loop, _zq_Main_Game, _zq_Do_Win, _zq_Do_Lose
        .globl _zq_Do_Restart, _zq_Help_Set_Tactical_Position
        .globl _zq_Display_Set_Tactical_Position, _zq_Map_Redraw, _zq_Process_Mouse
        .globl _zq_Draw_Mouse, _zq_Low_Show_Mouse, _zq_Hide_Mouse, _zq_Show_Mouse
        .globl _zq_Draw_Cursor, _zq_VQ_Call_Back, _zq_Sidebar_Activate, _zq_Sidebar_AI
        .globl _zq_Main_Menu, _zq_Format_Text, _zq_Select_MPlayer_Game
        .globl _zq_Skirmish_Setup, _zq_Save_Game, _zq_Init_IO
        .globl _zq_Adjust_Variables_For_Resolution, _zq_Code_End

// Every function below keeps every register but EAX (and what it answers
// in), as the game's functions do.
#define SAVE_SCRATCH push ecx; push edx
#define RESTORE_SCRATCH pop edx; pop ecx

        .balign 16
_zq_Call_Back:                          // ()v
        push ebp
        mov ebp, esp
        push eax
        SAVE_SCRATCH
        call _fx_call_back
        RESTORE_SCRATCH
        pop eax
        pop ebp
        ret

        .balign 16
_zq_Main_Loop:                          // ()i: non-zero when the battle is over
        push ebp
        mov ebp, esp
        SAVE_SCRATCH
        call _fx_main_loop              // 0 go on, 1 win, 2 lose, 3 restart
        cmp eax, 1
        jne 1f
        call _zq_Do_Win
        jmp 9f
1:      cmp eax, 2
        jne 2f
        call _zq_Do_Lose
        jmp 9f
2:      cmp eax, 3
        jne 3f
        call _zq_Do_Restart
        jmp 9f
3:      xor eax, eax
        jmp 8f
9:      mov eax, 1
8:      RESTORE_SCRATCH
        pop ebp
        ret

        .balign 16
_zq_Main_Game:                          // (ipnpna)v
        push ebp
        mov ebp, esp
        call _bf_Screen_Setup           // its first call: the battle's screen is set up
        push eax
1:      call _zq_Main_Loop
        test eax, eax
        je 1b
        pop eax
        pop ebp
        ret

#define MISSION_END(label, kind)        \
        .balign 16;                     \
label:  push ebp;                       \
        mov ebp, esp;                   \
        push eax;                       \
        SAVE_SCRATCH;                   \
        push kind;                      \
        call _fx_mission_end;           \
        add esp, 4;                     \
        RESTORE_SCRATCH;                \
        pop eax;                        \
        pop ebp;                        \
        ret

        MISSION_END(_zq_Do_Win, 1)
        MISSION_END(_zq_Do_Lose, 2)
        MISSION_END(_zq_Do_Restart, 3)

        .balign 16
_zq_Help_Set_Tactical_Position:         // (ul)v: EAX the map, EDX the position
        push ebx
        call _zq_Display_Set_Tactical_Position
        pop ebx
        ret

        .balign 16
_zq_Display_Set_Tactical_Position:      // (ul)v
        push ebx
        push ecx
        mov ebx, eax
        .byte 0x89, 0x93                // mov [ebx+drawn], edx
        .long MAP_VIEW_DRAWN
        .byte 0x89, 0x93                // mov [ebx+wanted], edx
        .long MAP_VIEW_WANTED
        mov ecx, [ebx + MAP_METHODS]
        .byte 0x89, 0xD8, 0xFF, 0x51, MAP_REDRAW_SLOT   // mov eax, ebx; call [ecx+slot]
        mov eax, ebx
        pop ecx
        pop ebx
        ret

        .balign 16
_zq_Map_Redraw:                         // EAX the map, EDX 1 for a full redraw
        push eax
        SAVE_SCRATCH
        push edx
        push eax
        call _fx_map_redraw
        add esp, 8
        RESTORE_SCRATCH
        pop eax
        ret

        .balign 16
_zq_Process_Mouse:                      // ()v, once per Call_Back
        push ebp
        mov ebp, esp
        push eax
        SAVE_SCRATCH
        call _fx_process_mouse
        RESTORE_SCRATCH
        pop eax
        pop ebp
        ret

        .balign 16
_zq_Draw_Mouse:                         // (pn$GraphicViewPortClass$$)v
        push ebp
        mov ebp, esp
        push eax
        SAVE_SCRATCH
        call _fx_draw_mouse
        RESTORE_SCRATCH
        pop eax
        pop ebp
        ret

        .balign 16
_zq_Low_Show_Mouse:                     // (ii)v: EAX the mouse object
        push ebp
        mov ebp, esp
        push edi
        push eax
        cmp dword ptr [_zq_Movie_Paused], 0
        .byte 0x0F, 0x84                // je to the end: nothing to show
        .long 1f - . - 4
        .byte 0x8B, 0x78, 0x3A          // mov edi, [eax+0x3A]
        .byte 0x8B, 0x47, 0x1C          // mov eax, [edi+0x1C]
        call _zq_Draw_Cursor
1:      pop eax
        pop edi
        pop ebp
        ret

        .balign 16
_zq_Draw_Cursor:                        // EAX the cursor's number
        push eax
        SAVE_SCRATCH
        push eax
        call _fx_draw_cursor
        add esp, 4
        RESTORE_SCRATCH
        pop eax
        ret

        .balign 16
_zq_Hide_Mouse:                         // ()v
        push edx
        push eax
        push ecx
        call _fx_hide_mouse
        pop ecx
        pop eax
        pop edx
        ret

        .balign 16
_zq_Show_Mouse:                         // ()v
        push edx
        push eax
        push ecx
        mov eax, offset _zq_Mouse_Object
        call _zq_Low_Show_Mouse
        call _fx_show_mouse
        pop ecx
        pop eax
        pop edx
        ret

        .balign 16
_zq_VQ_Call_Back:                       // (pnucl)l: non-zero leaves the movie
        push ebp
        mov ebp, esp
        push esi
        mov esi, [_zq_Movie_Key]
        cmp dword ptr [_zq_Movie_Paused], 0     // 83 3D address 00
        jne 1f
        cmp esi, 27                             // 83 FE 1B 75: the Escape key
        jne 1f
        mov eax, 1
        jmp 2f
1:      xor eax, eax
2:      pop esi
        pop ebp
        ret

        .balign 16
_zq_Sidebar_Activate:                   // (i)i: EAX the map, EDX 1 open, 0 close
        push ebp
        mov ebp, esp
        jmp 1f                          // the cell count the wider battlefield reads
        .byte 0xB9, 0x14, 0, 0, 0, 0xBB, 0x10, 0, 0, 0
1:      SAVE_SCRATCH
        push edx
        call _fx_sidebar_activate
        add esp, 4
        RESTORE_SCRATCH
        pop ebp
        ret

        .balign 16
_zq_Sidebar_AI:                         // (rn$KeyNumType$$ii)v: EDX the key's address
        push ebp
        mov ebp, esp
        push eax
        push edx
        mov edx, [edx]
        cmp edx, 0x53                   // 'S' toggles the sidebar
        jne 1f
        mov eax, offset _zq_Map
        mov edx, 2
        call _zq_Sidebar_Activate
1:      pop edx
        pop eax
        pop ebp
        ret

        .balign 16
_zq_Format_Text:                        // EAX the buffer, EBX the text's number
        mov [eax], ebx
        ret

// The main menu: fills its entry table, waits for the player's answer and
// answers the entry's number.
        .balign 16
_zq_Main_Menu:                          // (ul)i
        push ebp
        mov ebp, esp
        push ebx
        push ecx
        push edx
        push esi
        push edi
        sub esp, 0x60
        xor esi, esi                    // the entry count
        mov edi, 1
        mov dword ptr [ebp + MENU_TABLE], 100
        mov ebx, TEXT_MULTIPLAYER       // BB 9A 00 00 00
        mov [ebp + MENU_TABLE + 4], ebx
        add esi, edi
        mov [ebp + MENU_TABLE + 4 * MENU_INTERNET_SLOT], edi
        add esi, edi                    // 01 FE: counts the Internet Game entry
        mov ebx, TEXT_INTERNET          // BB DF 01 00 00
        .byte 0x8D, 0x85                // lea eax, [ebp+text]
        .long MENU_TEXT
        mov dword ptr [eax], 0
        mov dword ptr [eax + 4], 0
        mov dword ptr [eax + 8], 0
        mov dword ptr [eax + 12], 0
        nop
        nop
        nop
        .byte 0x8B, 0x55, 0xF0          // mov edx, [ebp-0x10]
        .byte 0x8D, 0x85                // lea eax, [ebp+text]
        .long MENU_TEXT
        call _zq_Format_Text
        .byte 0x8D, 0x95                // lea edx, [ebp+text]
        .long MENU_TEXT
        .byte 0x89, 0x95                // mov [ebp+slot], edx
        .long MENU_TABLE + 4 * MENU_INTERNET_SLOT
        mov dword ptr [ebp + MENU_TABLE + 12], 103
        add esi, edi
        mov dword ptr [ebp + MENU_TABLE + 16], 104
        add esi, edi
        mov dword ptr [ebp + MENU_TABLE + 20], 105
        add esi, edi
        mov dword ptr [ebp + MENU_TABLE + 24], 106
        add esi, edi
        add esi, edi
        lea eax, [ebp + MENU_TABLE]
        push esi
        push eax
        call _fx_menu_wait              // the player's answer
        add esp, 8
        mov esi, eax                    // 89 C6 8B 84 85: the chosen entry
        .byte 0x8B, 0x84, 0x85
        .long MENU_TABLE
        mov [ebp + MENU_ANSWER], esi
        mov eax, [ebp + MENU_ANSWER]    // 8B 45 xx 8D 65 EC 5F
        lea esp, [ebp - 20]
        pop edi
        pop esi
        pop edx
        pop ecx
        pop ebx
        pop ebp
        ret

        .balign 16
_zq_Select_MPlayer_Game:                // ()$GameEnum$$
        push ebx
        push ecx
        push edx
        call _fx_multiplayer_dialog
        test eax, eax
        je 1f
        mov dl, SESSION_SKIRMISH        // B2 05 B8 01 00 00 00 88 15 session E8
        mov eax, 1
        mov [_zq_Session], dl
        call _zq_Skirmish_Setup
        mov ebx, TEXT_SKIRMISH          // BB E2 01 00 00
1:      pop edx
        pop ecx
        pop ebx
        ret

        .balign 16
_zq_Skirmish_Setup:                     // EAX 1: answers zero when cancelled
        SAVE_SCRATCH
        push eax
        call _fx_skirmish_setup
        add esp, 4
        RESTORE_SCRATCH
        ret

        .balign 16
_zq_Save_Game:                          // (ipnxai)i: EAX the slot, EDX the description
        push ebp
        mov ebp, esp
        SAVE_SCRATCH
        push edx
        push eax
        call _fx_save_game
        add esp, 8
        RESTORE_SCRATCH
        pop ebp
        ret

        .balign 16
_zq_Init_IO:                            // (i)v: EAX the strip, EDX its number
        push ebp
        mov ebp, esp
        pop ebp
        ret

        .balign 16
_zq_Adjust_Variables_For_Resolution:    // ()v: EAX the Options box
        push ebp
        mov ebp, esp
        pop ebp
        ret

        .balign 16
_zq_Code_End:
        ret
