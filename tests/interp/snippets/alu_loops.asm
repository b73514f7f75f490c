; Small guest functions that compute their answer in EAX with ADD, SUB, CMP
; and conditional jumps.
bits 32
org 0x00401000

entries:
    dd sum_to_ecx       ; EAX = 1 + 2 + ... + ECX
    dd count_down       ; EAX = 3 * EDX, closed by CMP/JNE
    dd add_args         ; cdecl (a, b): a + b
    dd table_sum        ; EAX = table[0] + ... + table[ECX - 1]
    dd call_with_args   ; add_args(5, 6) with immediate pushes

table: dd 1, 2, 4, 8, 16, 32, 64, 128

sum_to_ecx:
    xor eax, eax
.again:
    add eax, ecx
    loop .again
    ret

count_down:
    mov eax, 0
.again:
    add eax, 3
    sub edx, 1
    cmp edx, 0
    jne .again
    ret

add_args:
    mov eax, [esp + 4]
    add eax, [esp + 8]
    ret

table_sum:
    xor eax, eax
    mov esi, table
.again:
    add eax, [esi + ecx*4 - 4]
    loop .again
    ret

call_with_args:
    push 6
    push 5
    call add_args
    add esp, 8
    ret
