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
