// Records that must never run: each stops the host with a line that names
// the problem, the guest address, the op and the code bytes there, so an
// unsupported instruction can be found from the log alone.
#include "interp/handlers.h"
#include "runtime/log.h"

void report_interp_fault(const DecodedRecord* rec, const char* message) {
    const u8* code = guest_cpu.guest_base + rec->eip;
    const u32 op = rec->op < kOpCount ? rec->op : u32{OP_UD};
    win32hle_fatal("interp32: %s at 0x%08X (%s): %02X %02X %02X %02X %02X %02X %02X %02X", message,
                   rec->eip, op_names[op], code[0], code[1], code[2], code[3], code[4], code[5],
                   code[6], code[7]);
}

void generic_UD(HANDLER_PARAMS) { report_interp_fault(rec, "instruction not implemented"); }

void generic_EAPRE(HANDLER_PARAMS) { report_interp_fault(rec, "address record without a handler"); }

void generic_MMX(HANDLER_PARAMS) { report_interp_fault(rec, "MMX instruction not implemented"); }

void interp_not_implemented(HANDLER_PARAMS) {
    report_interp_fault(rec, "instruction not implemented");
}
