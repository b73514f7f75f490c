// The places the wider battlefield rewrites: the screen's set-up with its
// height places, the radar's load of the screen width, and each layout
// constant of the game's functions in a form the host can move, as often as
// the host's tables expect. Bytes whose form matters are written out.
#include "battlefield_layout.h"

        .intel_syntax noprefix

#define BYTES4(v) .byte (v) & 0xFF, ((v) >> 8) & 0xFF, ((v) >> 16) & 0xFF, ((v) >> 24) & 0xFF

        .data
        .globl _bf_SeenBuff, _bf_HidPage, _bf_Screen_Width, _bf_Screen_Height
        .globl _bf_Placed, _bf_Gadget
        .balign 16
// The view ports: pixels, width, height, bytes added per line, x, y, ..., a flag.
_bf_SeenBuff:
        .long 0, 640, 400, 0, 0, 0, 0, 0, 0
_bf_HidPage:
        .long BF_HIDDEN_PIXELS, 640, 400, 0, 0, 0, 0, 0, 0
_bf_Screen_Width:
        .long 640
_bf_Screen_Height:
        .long 400
// What the power bar, the sidebar and its build columns place for a 640 screen.
_bf_Placed:
        .fill 8, 4, 0
_bf_Gadget:
        .fill 32, 1, 0

        .text
        .globl _bf_Setup, _bf_Radar_One_Time, _bf_Power_One_Time, _bf_Power_Draw_It
        .globl _bf_Radar_Draw_Names, _bf_Scroll_AI, _bf_Sidebar_Ctor, _bf_Sidebar_One_Time
        .globl _bf_Sidebar_Init_IO, _bf_Sidebar_Draw_It, _bf_Gadget_Ctor, _bf_Credits_Tab
        .globl _bf_Hilite_Tab, _bf_Shake, _bf_In_Radar, _bf_Cell_Draw_It, _bf_Restate_Mission
        .globl _bf_Play_Movie, _bf_Play_VQ, _bf_Screen_Setup, _bf_Code_End

// The screen set-up: never run; the host reads and rewrites its bytes.
        .balign 16
_bf_Setup:
        .byte 0xC7, 0x05                // mov dword [height], 400
        .long _bf_Screen_Height
        BYTES4(400)
        .byte 0xA1                      // mov eax, [...]; cmp eax, 480
        .long _bf_Screen_Width
        .byte 0x3D
        BYTES4(480)
        .rept 4
        .byte 0x68                      // push 640
        BYTES4(640)
        .endr
        .fill 96 - 40, 1, 0x90
        .byte 0xA1                      // mov eax, [SeenBuff + 4]; two windows
        .long _bf_SeenBuff + 4
        .byte 0xA3
        .long BF_WINDOW_1
        .byte 0x90, 0xA3
        .long BF_WINDOW_2
        .fill 300 - 112, 1, 0x90
        .byte 0xB8                      // mov eax, 480; jmp; mov eax, 400
        BYTES4(480)
        .byte 0xEB, 0x05, 0xB8
        BYTES4(400)
        .byte 0x90, 0x90, 0xA3          // mov [height], eax
        .long _bf_Screen_Height
        ret

// Called by the game: answers the radar's x, from the screen's width.
        .balign 16
_bf_Radar_One_Time:
        push ebx
        push edx
        .byte 0x8B, 0x1D                // mov ebx, [SeenBuff + 4]
        .long _bf_SeenBuff + 4
        mov edx, OFFSET _bf_Gadget - MAP_RADAR
        .byte 0x89, 0x9A                // mov [edx + radar], ebx
        BYTES4(MAP_RADAR)
        mov eax, ebx
        pop edx
        pop ebx
        ret

// Called by the game: answers the power bar's x (480 for 640 pixels).
        .balign 16
_bf_Power_One_Time:
        .byte 0xB8                      // mov eax, 480; mov [placed], eax
        BYTES4(480)
        .byte 0x89, 0x05
        .long _bf_Placed
        ret

        .balign 16
_bf_Power_Draw_It:
        .byte 0x81, 0xF9                // cmp ecx, 480
        BYTES4(480)
        .byte 0xB8
        BYTES4(480)
        .byte 0x68
        BYTES4(490)
        .byte 0x05
        BYTES4(490)
        .byte 0x3D
        BYTES4(491)
        .byte 0xBA
        BYTES4(491)
        .byte 0x8D, 0xB0                // lea esi, [eax + 492]
        BYTES4(492)
        .byte 0xBB
        BYTES4(492)
        .byte 0xB9
        BYTES4(493)
        .byte 0x81, 0xFB
        BYTES4(493)
        .byte 0xBE
        BYTES4(482)
        ret

        .balign 16
_bf_Radar_Draw_Names:
        .byte 0xB8
        BYTES4(534)
        ret

        .balign 16
_bf_Scroll_AI:
        .byte 0x3D
        BYTES4(540)
        .byte 0x81, 0xFE
        BYTES4(540)
        .byte 0x05
        BYTES4(-540)
        .byte 0xB8
        BYTES4(640)
        .byte 0x68
        BYTES4(640)
        ret

        .balign 16
_bf_Sidebar_Ctor:
        .byte 0xC7, 0x83                // mov dword [ebx + column], 496
        BYTES4(MAP_COLUMN_0)
        BYTES4(496)
        .byte 0xC7, 0x83
        BYTES4(MAP_COLUMN_1)
        BYTES4(566)
        ret

        .balign 16
_bf_Sidebar_One_Time:
        .byte 0xB9                      // mov ecx, 496; mov [placed + 4], ecx
        BYTES4(496)
        .byte 0x89, 0x0D
        .long _bf_Placed + 4
        ret

        .balign 16
_bf_Sidebar_Init_IO:
        .byte 0xBA
        BYTES4(498)
        .byte 0x89, 0x15
        .long _bf_Placed + 8
        .byte 0xBB
        BYTES4(543)
        .byte 0x89, 0x1D
        .long _bf_Placed + 12
        .byte 0xBE
        BYTES4(588)
        .byte 0x89, 0x35
        .long _bf_Placed + 16
        ret

        .balign 16
_bf_Sidebar_Draw_It:
        .rept 3
        .byte 0x81, 0xFA                // cmp edx, 480
        BYTES4(480)
        .endr
        ret

        .balign 16
_bf_Gadget_Ctor:
        .byte 0xB8
        BYTES4(496)
        ret

        .balign 16
_bf_Credits_Tab:
        .byte 0x68
        BYTES4(480)
        ret

        .balign 16
_bf_Hilite_Tab:
        .byte 0x3D
        BYTES4(480)
        ret

        .balign 16
_bf_Shake:
        .rept 4
        .byte 0x68
        BYTES4(640)
        .endr
        ret

        .balign 16
_bf_In_Radar:
        push ecx
        .byte 0x8B, 0x48, 0x08          // mov ecx, [eax + 8]
        pop ecx
        ret

        .balign 16
_bf_Cell_Draw_It:
        push ebp
        pop ebp
        ret

        .balign 16
_bf_Restate_Mission:
        push ebp
        pop ebp
        ret

        .balign 16
_bf_Play_Movie:
        push ebp
        pop ebp
        ret

        .balign 16
_bf_Play_VQ:
        push ebx
        pop ebx
        ret

// Main_Game's first call: the battle's own screen set-up.
        .balign 16
_bf_Screen_Setup:
        ret

        .balign 16
_bf_Code_End:
        ret
