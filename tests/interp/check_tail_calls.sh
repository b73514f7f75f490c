#!/bin/sh
# Checks that every function in the given handler objects ends in a jump and
# holds no call or ret: a handler that calls its successor instead of jumping
# to it grows the host stack with every guest instruction.
# Usage: check_tail_calls.sh [--allow-direct-calls] <object>... (a ;-separated
# list also works). --allow-direct-calls admits direct calls (the x87
# handlers call the host's maths library and come back); an indirect call,
# which is how a handler would call its successor, and any ret still fail.
# --straight (the specialised members): besides, no conditional jump and
# exactly one jump per function, the indirect one it ends in.
status=0
count=0
allowed_calls='^$'
straight=0
if [ "$1" = "--allow-direct-calls" ]; then
    allowed_calls='^call +[^ *]'
    shift
fi
if [ "$1" = "--straight" ]; then
    straight=1
    shift
fi
for object in $(echo "$@" | tr ';' ' '); do
    count=$((count + 1))
    objdump -d --no-show-raw-insn "$object" > "${TMPDIR:-/tmp}/tail_calls.$$" || exit 1
    awk -v file="$object" -v allowed="$allowed_calls" -v straight="$straight" '
        /^[0-9a-f]+ <.*>:$/ { name = $2; last = ""; functions++; next }
        /^ *[0-9a-f]+:\t/ {
            split($0, f, "\t"); insn = f[2]
            if (insn ~ /^(nop|xchg +%ax,%ax|data16|cs nop)/) next
            if (insn ~ /^(call|ret)/ && insn !~ allowed) { print file ": " name " has \"" insn "\""; bad = 1 }
            if (straight && insn ~ /^j/) {
                if (insn !~ /^jmp/) { print file ": " name " has \"" insn "\""; bad = 1 }
                jumps[name]++
            }
            last = insn
            ends[name] = last
        }
        END {
            for (n in ends) if (ends[n] !~ /^jmp/) { print file ": " n " ends in \"" ends[n] "\""; bad = 1 }
            if (straight) for (n in ends) {
                if (ends[n] !~ /^jmp +\*/) { print file ": " n " ends in a direct jump"; bad = 1 }
                if (jumps[n] != 1) { print file ": " n " has " jumps[n] " jumps"; bad = 1 }
            }
            if (functions == 0) { print file ": no functions"; bad = 1 }
            exit bad
        }' "${TMPDIR:-/tmp}/tail_calls.$$" || status=1
    rm -f "${TMPDIR:-/tmp}/tail_calls.$$"
done
if [ "$count" -eq 0 ]; then
    echo "no objects given"
    exit 1
fi
exit $status
