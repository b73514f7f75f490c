; Guest thread routines for the kernel32 thread tests. Every routine is
; stdcall with one argument, as CreateThread calls it. The import slots are
; filled by the test with shim thunk addresses.
bits 32
org 0x00401000

; Data lives high in the code region, away from the code.
imp_SetEvent            equ 0x0040F000
imp_ExitThread          equ 0x0040F004
imp_TlsSetValue         equ 0x0040F008
imp_TlsGetValue         equ 0x0040F00C
imp_WaitForSingleObject equ 0x0040F010
imp_Sleep               equ 0x0040F014
imp_EnterCriticalSection equ 0x0040F018
imp_LeaveCriticalSection equ 0x0040F01C
turn                    equ 0x0040F040
spins_ping              equ 0x0040F044
spins_pong              equ 0x0040F048
after_exit              equ 0x0040F04C
tls_index               equ 0x0040F050
shared_count            equ 0x0040F054
critical_section        equ 0x0040F080  ; 24 bytes
keeper_turn             equ 0x0040F0A0  ; seed of the thread whose turn it is
keeper_seeds            equ 0x0040F0A4  ; 2 dwords

entries:
    dd return_param       ; (p): p + 1
    dd signal_event       ; (event): SetEvent(event), then 42
    dd exit_thread        ; (code): ExitThread(code); never goes on
    dd ping               ; (rounds): waits for turn 0, hands the turn to 1
    dd pong               ; (rounds): waits for turn 1, hands the turn to 0
    dd tls_roundtrip      ; (value): TlsSetValue(tls_index, value), then TlsGetValue
    dd wait_then_signal   ; (pair): waits on pair[0] forever, sets pair[1], then 7
    dd locked_increments  ; (rounds): shared_count += 1 inside the critical
                          ; section, with a Sleep(0) between read and write
    dd pair_ping          ; (rounds): as ping, waiting in a cmp/jne pair loop
    dd pair_pong          ; (rounds): as pong, waiting in a cmp/je pair loop
    dd register_keeper    ; (index): register work made from keeper_seeds[index]
                          ; in turns with the other thread, no shim call;
                          ; answers the registers' mix

return_param:
    mov eax, [esp + 4]
    add eax, 1
    ret 4

signal_event:
    push dword [esp + 4]
    call [imp_SetEvent]
    mov eax, 42
    ret 4

exit_thread:
    push dword [esp + 4]
    call [imp_ExitThread]
    add dword [after_exit], 1
    ret 4

; Tight loops that can only finish when the branch budget hands the lock
; to the other thread.
ping:
    mov ecx, [esp + 4]
.wait:
    add dword [spins_ping], 1
    cmp dword [turn], 0
    jne .wait
    mov dword [turn], 1
    sub ecx, 1
    jne .wait
    mov eax, ecx
    ret 4

pong:
    mov ecx, [esp + 4]
.wait:
    add dword [spins_pong], 1
    cmp dword [turn], 1
    jne .wait
    mov dword [turn], 0
    sub ecx, 1
    jne .wait
    mov eax, ecx
    ret 4

tls_roundtrip:
    push dword [esp + 4]
    push dword [tls_index]
    call [imp_TlsSetValue]
    push dword [tls_index]
    call [imp_TlsGetValue]
    ret 4

wait_then_signal:
    mov eax, [esp + 4]
    push 0xFFFFFFFF
    push dword [eax]
    call [imp_WaitForSingleObject]
    mov eax, [esp + 4]
    push dword [eax + 4]
    call [imp_SetEvent]
    mov eax, 7
    ret 4

locked_increments:
    mov ecx, [esp + 4]
.again:
    push critical_section
    call [imp_EnterCriticalSection]
    mov esi, [shared_count]
    push 0
    call [imp_Sleep]
    add esi, 1
    mov [shared_count], esi
    push critical_section
    call [imp_LeaveCriticalSection]
    sub ecx, 1
    jne .again
    mov eax, esi
    ret 4

; The same hand-over with waits whose only branch is a compare fused with
; its jump: they finish only if such a pair spends the branch budget.
pair_ping:
    mov ecx, [esp + 4]
    xor eax, eax
.wait:
    cmp eax, [turn]
    jne .wait
    mov dword [turn], 1
    dec ecx
    jne .wait
    mov eax, ecx
    ret 4

pair_pong:
    mov ecx, [esp + 4]
.wait:
    mov edx, [turn]
    cmp edx, 0
    je .wait
    mov dword [turn], 0
    dec ecx
    jne .wait
    mov eax, ecx
    ret 4

; Two threads take turns at chunks of register work with the lock changing
; hands between the chunks: each waits for its turn (a spin that only ends
; when the branch budget hands the lock over) with values made from its seed
; live in all eight registers. Five chunks of 1024 rounds; answers
; ((((eax * 31 + ebx) * 31 + edx) * 31 + esi) * 31 + edi) * 31 + ebp + ecx.
register_keeper:
    push ebx
    push esi
    push edi
    push ebp
    mov eax, [esp + 20]
    mov ebp, [keeper_seeds + eax * 4]
    xor eax, 1
    push dword [keeper_seeds + eax * 4]   ; [esp]: the other thread's seed
    mov eax, ebp
    lea ebx, [eax + 0x11111111]
    lea edx, [eax + 0x22222222]
    lea esi, [eax + 0x33333333]
    lea edi, [eax + 0x44444444]
    mov ecx, 5 * 1024
.chunk:
    cmp [keeper_turn], ebp
    jne .chunk
.round:
    add eax, 3
    add ebx, 5
    add edx, 7
    add esi, 11
    add edi, 13
    dec ecx
    test ecx, 1023
    jne .round
    push dword [esp]
    pop dword [keeper_turn]               ; the other thread's turn
    test ecx, ecx
    jne .chunk
    add esp, 4
    imul eax, eax, 31
    add eax, ebx
    imul eax, eax, 31
    add eax, edx
    imul eax, eax, 31
    add eax, esi
    imul eax, eax, 31
    add eax, edi
    imul eax, eax, 31
    add eax, ebp
    add eax, ecx
    pop ebp
    pop edi
    pop esi
    pop ebx
    ret 4
