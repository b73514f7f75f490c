; ECX iterations of a call and a LOOP back: three handlers per iteration.
bits 32
org 0x00401000

main:
.again:
    call .leaf
    loop .again
    ret
.leaf:
    ret
