; A guest read that faults inside a handler, with its address computed in
; the registers the interpreter keeps in host registers: EAX + EDX + 0x1000
; = 0x33334333, outside every committed region. Before it, one indirect call
; and a direct call into faulting.
bits 32
org 0x00401000

entries:
    dd main             ; +0
    dd faulting         ; +4

main:
    mov ecx, leaf
    call ecx
    mov eax, 0x11111111
    mov edx, 0x22222222
    call faulting
    ret

leaf:
    ret

faulting:
    add eax, edx
    mov ecx, [eax + 0x1000]
    ret
