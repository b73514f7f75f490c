; A chain through every kind of control-transfer handler and a run of the
; MOV and single-operand families, between calls of
; a probe (a NATIVE hook that records the host stack depth). Registers at
; entry: ECX = 0x10000, EBX = reg_target, ESI = entries, EDI = 1.
bits 32
org 0x00401000

entries:
    dd main             ; +0
    dd probe            ; +4   NATIVE hook
    dd patch_go_on      ; +8   PATCH hook answering 0
    dd patch_redirect   ; +12  PATCH hook answering patch_target
    dd patch_target     ; +16
    dd iat              ; +20  holds the thunk of a shim that sets EAX
    dd null_pointer     ; +24
    dd reg_target       ; +28

iat:          dd 0
null_pointer: dd 0

probe:
    ret                 ; never runs: the hook takes its place

reg_target:
    ret

main:
    call probe
    call pass        ; first pass: branches are linked, targets dispatched
    call pass        ; second pass: links followed, cache hits
    call probe
    ret

pass:
    nop
    jcxz .cx_zero       ; taken in the first pass only
.cx_zero:
    jecxz never        ; never taken
    jmp .forward
.back:
    jmp .after_back
.forward:
    jne .back           ; backward and taken: counted
.after_back:
    je never
    jmp .forward2
.back2:
    jmp .after2
.forward2:
    jmp .back2          ; counted JMP
.after2:
    loop .l1
.l1:
    loopne .l2
.l2:
    loope .l3
.l3:
    call families       ; before the next probe, which would sit deeper
    enter 16, 0
    leave
    call probe
    call ebx            ; CALL_R
    call jump_register
    call jump_memory
    call jump_thunk
    call [null_pointer] ; ICALL: EAX = 0
    call [esi + 4]      ; CALL_M by base: the probe
    call [esi + edi*4]  ; CALL_M with an index: the probe
    call chain_target
    call chain_start   ; falls into chain_target, translated already: CHAIN
patch_go_on:
    nop
patch_redirect:
    db 0xF1             ; skipped by its PATCH hook
patch_target:
    call [iat]          ; the shim: EAX = 0x77
    call probe
    ret

jump_register:
    jmp ebx
jump_memory:
    jmp [esi + 28]
jump_thunk:
    jmp [iat]           ; the shim returns to our caller

chain_start:
    nop
chain_target:
    ret

never:
    db 0xF1

; One instruction of each family and form; the registers come back whole.
families:
    pushad
    sub esp, 8          ; scratch, away from the saved registers
    xor ebx, ebx
    mov eax, 0x12345678
    mov edx, esp
    push eax
    push dword [esp]
    push dword [esp + ebx*4]
    pop ecx
    pop ecx
    pop ecx
    lea ecx, [eax + 8]
    lea ecx, [eax + edx*2 + 8]
    movzx ecx, ah
    movsx ecx, word [esp]
    movzx ecx, byte [esp + ebx*4]
    inc eax
    dec ax
    not al
    neg eax
    inc dword [esp]
    dec byte [esp + ebx]
    neg word [esp]
    shl eax, 3
    shr eax, 1
    sar eax, 2
    rol eax, 5
    mov cl, 3
    shl eax, cl
    imul eax, ecx
    imul eax, [esp]
    imul eax, ecx, 7
    imul eax, [esp + ebx*4], 3
    cmp eax, ecx
    setl cl
    sete ah
    cmovne eax, ecx
    cmove eax, [esp]
    xchg eax, ecx
    xchg ecx, edx
    xchg edx, ecx
    add esp, 8
    popad
    ret
