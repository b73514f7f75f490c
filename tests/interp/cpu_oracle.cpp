/*
 * Runs small assembly cases in the interpreter and in Unicorn, from the same registers, flags and
 * memory, and reports where the results differ. oracle_run has NASM assemble a batch into
 * fixed-size code slots, copies the image into both engines' memory, then resets memory, runs and
 * compares case by case; oracle_run_ours does the interpreter's half alone. The engines, their
 * memory and the next free slot are kept in one global, opened on first use, so calls must not
 * overlap. The functions at the end draw random values, states and addresses for building cases.
 */
#include "tests/interp/cpu_oracle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "interp/handlers.h"
#include "interp/interp.h"
#include "runtime/guest_memory.h"
#include "tests/interp/chain_state.h"

#ifndef QZ_NASM_PATH
#define QZ_NASM_PATH "nasm"
#endif

namespace {

constexpr u32 kSlotCount = kOracleCodeSize / kOracleSlotSize;
// One NASM run serves up to this many cases. restart_code only brings next_slot back to 0, so a
// full batch has to fit into kSlotCount slots.
constexpr u32 kBatchCases = 4096;
constexpr u32 kFlagAreaSize = 0x10000;
// Given to Unicorn as an instruction count, so a case that loops for ever stops with EIP not 0 and
// is reported.
constexpr u64 kUnicornStepLimit = 1000000;

// The flags the read-back stores, one byte each, in this order.
constexpr struct {
    // The jump skips the store when the flag is clear, so jno leaves byte 0 at zero unless OF is
    // set. Neither the jumps nor MOV change flags, which lets the five tests follow each other.
    const char* skip_jump;
    u32 bit;
} kReadBack[] = {
    {"jno", kFlagOF}, {"jnc", kFlagCF}, {"jnz", kFlagZF}, {"jns", kFlagSF}, {"jnp", kFlagPF},
};

// One range of guest addresses with two separate backings: the interpreter's at guest_base + base
// and Unicorn's in its own buffer. A write by one engine is therefore not seen by the other.
struct Region {
    u32 base;
    u32 size;
    u8* unicorn;  // host memory mapped into Unicorn at base
};

struct Engines {
    bool open = false;
    uc_engine* uc = nullptr;
    Region code{kOracleCodeBase, kOracleCodeSize, nullptr};
    Region data{kOracleDataBase, kOracleDataSize, nullptr};
    Region stack{kOracleStackBase, kOracleStackSize, nullptr};
    Region flags{kOracleFlagArea, kFlagAreaSize, nullptr};
    // First slot without code since the last restart. A slot is not filled twice in between,
    // because both engines may keep translations of what it held.
    u32 next_slot = 0;
    DispatchCache* cache = nullptr;
    std::vector<u8> pattern;
    std::string work_dir;
};

Engines engines;

// A guest access outside the blocks faults in the host: name the case.
std::string fault_note;
struct sigaction previous_segv;

// write and sigaction may be called from a signal handler, where stdio may not. The raised signal
// waits until this handler returns and then meets the disposition that was in force before
// open_engines.
void on_host_fault(int sig) {
    if (!fault_note.empty()) (void)!::write(2, fault_note.data(), fault_note.size());
    ::sigaction(sig, &previous_segv, nullptr);
    ::raise(sig);
}

u8* ours(u32 address) { return guest_cpu.guest_base + address; }

void die(const std::string& why) {
    std::fprintf(stderr, "cpu oracle: %s\n", why.c_str());
    std::abort();
}

void check_uc(uc_err err, const char* what) {
    if (err != UC_ERR_OK) die(std::string(what) + ": " + uc_strerror(err));
}

// Maps the buffers by pointer, so their contents outlive uc_close and a new engine sees the same
// memory. The unicorn pointers must be set before the first call.
void open_unicorn() {
    check_uc(uc_open(UC_ARCH_X86, UC_MODE_32, &engines.uc), "uc_open");
    for (Region* r : {&engines.code, &engines.data, &engines.stack, &engines.flags})
        check_uc(uc_mem_map_ptr(engines.uc, r->base, r->size, UC_PROT_ALL, r->unicorn),
                 "uc_mem_map_ptr");
}

void clear_cache() {
    std::memset(engines.cache->entries, 0xFF, sizeof engines.cache->entries);
    // restart_code calls this after interp_reset, so the emptied cache is stamped with the
    // generation in force after the reset.
    engines.cache->generation = records_generation;
}

void open_engines() {
    if (engines.open) return;
    engines.open = true;
    guest_memory_reserve();
    for (Region* r : {&engines.code, &engines.data, &engines.stack, &engines.flags}) {
        if (guest_region_alloc(r->base, r->size) != r->base)
            die("cannot commit guest memory at " + oracle_hex(r->base));
        void* host =
            ::mmap(nullptr, r->size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (host == MAP_FAILED) die("no memory for Unicorn's side");
        r->unicorn = static_cast<u8*>(host);
    }
    if (code_range_add(kOracleCodeBase, kOracleCodeSize) != 0) die("code_range_add failed");
    engines.cache = static_cast<DispatchCache*>(std::malloc(sizeof(DispatchCache)));
    clear_cache();
    open_unicorn();

    // The fixed seed gives the same data block in every process, so a failing case can be
    // repeated.
    OracleRandom rng{0x5EED0DA7A};
    engines.pattern.resize(kOracleDataSize);
    for (u8& b : engines.pattern) b = static_cast<u8>(rng.next() >> 24);

    struct sigaction on_fault {};
    on_fault.sa_handler = on_host_fault;
    ::sigaction(SIGSEGV, &on_fault, &previous_segv);

    char dir[] = "/tmp/qz_oracle_XXXXXX";
    if (!::mkdtemp(dir)) die("cannot make a temporary folder");
    engines.work_dir = dir;
    // The files go first because rmdir removes only an empty folder. engines was constructed
    // before this registration, so its destructor runs after the handler and work_dir is still
    // valid.
    std::atexit([] {
        for (const char* name : {"/cases.asm", "/cases.bin", "/nasm.txt"})
            std::remove((engines.work_dir + name).c_str());
        ::rmdir(engines.work_dir.c_str());
    });
}

// Both engines forget their translations, so code slots can be used again.
void restart_code() {
    if (interp_active_runs != 0) die("restart while a run is active");
    interp_reset();
    clear_cache();
    uc_close(engines.uc);
    open_unicorn();
    engines.next_slot = 0;
}

u32 slot_address(u32 slot) { return kOracleCodeBase + slot * kOracleSlotSize; }

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Assembles cases [first, first + n) into consecutive slots from
// first_slot. Answers the error text, or "" with the bytes in *image.
std::string assemble(const std::vector<OracleCase>& cases, size_t first, size_t n, u32 first_slot,
                     std::string* image) {
    // DATA and STACK_TOP are names the case code can use. The org is the first slot's guest
    // address, so absolute references to labels fit the place the image is copied to.
    std::ostringstream src;
    src << "bits 32\n%define DATA " << oracle_hex(kOracleDataBase) << "\n%define STACK_TOP "
        << oracle_hex(kOracleStackTop) << "\norg " << oracle_hex(slot_address(first_slot)) << "\n";
    std::vector<int> first_line(n + 1);
    int line = 4;
    for (size_t k = 0; k < n; ++k) {
        std::ostringstream body;
        // The label in front of each case opens a new scope for NASM's local labels, so .qz_flag0
        // to .qz_flag4 can be repeated in every case.
        body << "qz_case_" << k << ":\n" << cases[first + k].code << "\n";
        for (u32 f = 0; f < 5; ++f) {
            body << "    " << kReadBack[f].skip_jump << " .qz_flag" << f << "\n"
                 << "    mov byte [" << oracle_hex(kOracleFlagArea + f) << "], 1\n"
                 << ".qz_flag" << f << ":\n";
        }
        // Pads the case to the end of its slot: for k = 2 up to three slot sizes from the start of
        // the image. Code too long for its slot makes the count negative, which NASM refuses.
        body << "    ret\n    times " << (k + 1) * kOracleSlotSize << "-($-$$) db 0xCC\n";
        const std::string text = body.str();
        first_line[k] = line;
        for (char c : text) line += c == '\n';
        src << text;
    }
    first_line[n] = line;

    const std::string asm_path = engines.work_dir + "/cases.asm";
    const std::string bin_path = engines.work_dir + "/cases.bin";
    const std::string err_path = engines.work_dir + "/nasm.txt";
    {
        std::ofstream out(asm_path);
        out << src.str();
    }
    const std::string command = std::string(QZ_NASM_PATH) + " -f bin -o '" + bin_path + "' '" +
                                asm_path + "' 2>'" + err_path + "'";
    if (std::system(command.c_str()) != 0) {
        // Name the cases the messages point into.
        std::istringstream errors(read_file(err_path));
        std::string message, out;
        while (std::getline(errors, message)) {
            const size_t colon = message.find(".asm:");
            const int at = colon == std::string::npos ? 0 : std::atoi(message.c_str() + colon + 5);
            std::string who = "?";
            for (size_t k = 0; k < n; ++k)
                if (at >= first_line[k] && at < first_line[k + 1]) who = cases[first + k].name;
            out += "case " + who + ": " + message + "\n";
        }
        return out.empty() ? "nasm failed" : out;
    }
    *image = read_file(bin_path);
    if (image->size() != n * kOracleSlotSize) return "nasm output has an unexpected size";
    return "";
}

void reset_memory(const OracleCase& c) {
    std::memcpy(ours(kOracleDataBase), engines.pattern.data(), kOracleDataSize);
    std::memcpy(engines.data.unicorn, engines.pattern.data(), kOracleDataSize);
    std::memset(ours(kOracleStackBase), 0, kOracleStackSize);
    std::memset(engines.stack.unicorn, 0, kOracleStackSize);
    // The read-back only ever stores 1, so a byte left from the case before would read as a set
    // flag.
    std::memset(ours(kOracleFlagArea), 0, 8);
    std::memset(engines.flags.unicorn, 0, 8);
    for (const OracleBytes& m : c.memory) {
        for (Region* r : {&engines.data, &engines.stack}) {
            // The subtraction is unsigned, so an address below the block wraps to a large number
            // and fails the first test. The second compares with the room left: in a block of
            // 0x1000 bytes, offset 0xFFC takes at most 4.
            if (m.address - r->base < r->size && m.bytes.size() <= r->base + r->size - m.address) {
                std::memcpy(ours(m.address), m.bytes.data(), m.bytes.size());
                std::memcpy(r->unicorn + (m.address - r->base), m.bytes.data(), m.bytes.size());
                break;
            }
        }
    }
}

// Bytes must lie wholly within one block. reset_memory passes over those that do not, so
// oracle_run has to turn such a case down before it runs.
bool memory_in_blocks(const OracleCase& c) {
    for (const OracleBytes& m : c.memory) {
        bool inside = false;
        for (const Region* r : {&engines.data, &engines.stack})
            inside |=
                m.address - r->base < r->size && m.bytes.size() <= r->base + r->size - m.address;
        if (!inside) return false;
    }
    return true;
}

u32 read_flags(const u8* area) {
    u32 eflags = 0;
    for (u32 f = 0; f < 5; ++f)
        if (area[f]) eflags |= kReadBack[f].bit;
    return eflags;
}

OracleState start_state(const OracleCase& c) {
    OracleState s = c.in;
    // ESP points at the return address 0, which ends both runs.
    if (s.reg[O_ESP] == 0) s.reg[O_ESP] = kOracleStackTop;
    return s;
}

// The interpreter's run, from flag parts made from the case's EFLAGS.
OracleState run_interpreter(const OracleCase& c, u32 entry) {
    const OracleState s = start_state(c);
    // This comes after reset_memory, so the return address wins over case memory placed at ESP.
    std::memset(ours(s.reg[O_ESP]), 0, 4);
    const u32 fl = s.eflags;
    // ZF and SF share one value: 0 means ZF, a set top bit means SF, and 1 means neither. Both at
    // once cannot be expressed, which is why oracle_run refuses them.
    const u32 res = fl & kFlagZF ? 0 : fl & kFlagSF ? 0x80000000u : 1;
    // Here 0, with an even number of one bits, stands for PF set, and 1, with an odd number, for
    // PF clear.
    const u32 pf = fl & kFlagPF ? 0 : 1;
    fault_note =
        "cpu oracle: host fault in the interpreter's run of case " + c.name + ":\n" + c.code + "\n";
    guest_cpu.fs_base = c.fs_base;
    guest_cpu.fpu_top = 0;
    guest_cpu.fpu_control = 0x027F;
    ++interp_active_runs;
    ChainState in{.res = res,
                  .cf = (fl & kFlagCF) ? 1u : 0u,
                  .of = (fl & kFlagOF) ? 1u : 0u,
                  .pf = pf,
                  .ea = entry,
                  .run = {engines.cache, kBranchBudget, fl & kFlagDF ? -1 : 1, 0}};
    for (int i = 0; i < 8; ++i) in.reg[i] = s.reg[i];
    // No record yet: the dispatcher starts the chain at the EA slot.
    DecodedRecord start{};
    start.handler = interp_dispatch;
    enter_chain(&start, guest_cpu.guest_base, in);
    --interp_active_runs;
    fault_note.clear();
    const GuestCpuState& cpu = guest_cpu;
    // The flags come from the bytes the case's own read-back code stored, not from the flag parts
    // of the chain, so both engines are read in the same way.
    return {{cpu.eax, cpu.ecx, cpu.edx, cpu.ebx, cpu.esp, cpu.ebp, cpu.esi, cpu.edi},
            read_flags(ours(kOracleFlagArea))};
}

constexpr int kUnicornRegs[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                 UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};

// Unicorn's run; answers "" or what went wrong.
std::string run_unicorn(const OracleCase& c, u32 entry, OracleState* out) {
    OracleState s = start_state(c);
    // The offset is taken without a check, so a case's ESP must lie in the stack block with at
    // least four bytes left.
    std::memset(engines.stack.unicorn + (s.reg[O_ESP] - kOracleStackBase), 0, 4);
    for (int i = 0; i < 8; ++i) uc_reg_write(engines.uc, kUnicornRegs[i], &s.reg[i]);
    // Bit 1 of EFLAGS is fixed at 1 on x86. DF is passed on here, though it is not among the flags
    // read back.
    u32 eflags = (s.eflags & (kComparedFlags | kFlagDF)) | 0x2;
    uc_reg_write(engines.uc, UC_X86_REG_EFLAGS, &eflags);
    u32 fpcw = 0x027F, fpsw = 0, fptag = 0xFFFF;
    uc_reg_write(engines.uc, UC_X86_REG_FPCW, &fpcw);
    uc_reg_write(engines.uc, UC_X86_REG_FPSW, &fpsw);
    uc_reg_write(engines.uc, UC_X86_REG_FPTAG, &fptag);
    const uc_err err = uc_emu_start(engines.uc, entry, 0, 0, kUnicornStepLimit);
    u32 eip = 0;
    uc_reg_read(engines.uc, UC_X86_REG_EIP, &eip);
    for (int i = 0; i < 8; ++i) uc_reg_read(engines.uc, kUnicornRegs[i], &out->reg[i]);
    out->eflags = read_flags(engines.flags.unicorn);
    if (err != UC_ERR_OK)
        return std::string("Unicorn stopped: ") + uc_strerror(err) + " at " + oracle_hex(eip);
    if (eip != 0) return "Unicorn did not return to 0 (stopped at " + oracle_hex(eip) + ")";
    return "";
}

const char* kRegNames[8] = {"EAX", "ECX", "EDX", "EBX", "ESP", "EBP", "ESI", "EDI"};

std::string flag_names(u32 eflags) {
    std::string s;
    for (auto [name, bit] : {std::pair{"CF", kFlagCF},
                             {"PF", kFlagPF},
                             {"ZF", kFlagZF},
                             {"SF", kFlagSF},
                             {"OF", kFlagOF},
                             {"DF", kFlagDF}})
        if (eflags & bit) s += std::string(s.empty() ? "" : " ") + name;
    return s.empty() ? "-" : s;
}

// Bytes in the read-back ranges are handed to the caller through take_read_back, so compare leaves
// them out of its list.
bool in_read_back(const OracleCase& c, u32 address) {
    for (const OracleRange& r : c.read_back)
        if (address - r.address < r.size) return true;
    return false;
}

// Both engines' bytes of the case's read-back ranges.
void take_read_back(const OracleCase& c, OracleOutcome* o) {
    for (const OracleRange& range : c.read_back) {
        // A range outside both blocks stays zero but is still added, so entry i belongs to
        // c.read_back[i].
        std::vector<u8> mine(range.size), theirs(range.size);
        for (const Region* r : {&engines.data, &engines.stack}) {
            if (range.address - r->base >= r->size ||
                range.size > r->base + r->size - range.address)
                continue;
            std::memcpy(mine.data(), ours(range.address), range.size);
            std::memcpy(theirs.data(), r->unicorn + (range.address - r->base), range.size);
        }
        o->read_back_ours.push_back(std::move(mine));
        o->read_back_theirs.push_back(std::move(theirs));
    }
}

std::string compare(const OracleCase& c, const OracleState& a, const OracleState& b) {
    std::ostringstream d;
    for (int i = 0; i < 8; ++i)
        if (a.reg[i] != b.reg[i])
            d << "  " << kRegNames[i] << ": ours " << oracle_hex(a.reg[i]) << ", Unicorn "
              << oracle_hex(b.reg[i]) << "\n";
    const u32 mask = kComparedFlags & ~c.undefined_flags;
    if ((a.eflags & mask) != (b.eflags & mask))
        d << "  flags: ours " << flag_names(a.eflags & mask) << ", Unicorn "
          << flag_names(b.eflags & mask) << "\n";
    for (const Region* r : {&engines.data, &engines.stack}) {
        const u8* mine = ours(r->base);
        if (std::memcmp(mine, r->unicorn, r->size) == 0) continue;
        int shown = 0;
        for (u32 i = 0; i < r->size && shown < 8; ++i) {
            if (mine[i] == r->unicorn[i] || in_read_back(c, r->base + i)) continue;
            d << "  byte at " << oracle_hex(r->base + i) << ": ours " << oracle_hex(mine[i])
              << ", Unicorn " << oracle_hex(r->unicorn[i]) << "\n";
            ++shown;
        }
    }
    return d.str();
}

std::string describe_input(const OracleCase& c) {
    std::ostringstream d;
    const OracleState s = start_state(c);
    for (int i = 0; i < 8; ++i) d << kRegNames[i] << "=" << oracle_hex(s.reg[i]) << " ";
    d << "flags: " << flag_names(c.in.eflags);
    return d.str();
}

}  // namespace

std::vector<OracleOutcome> oracle_run(const std::vector<OracleCase>& cases) {
    open_engines();
    std::vector<OracleOutcome> outcomes(cases.size());
    for (size_t first = 0; first < cases.size(); first += kBatchCases) {
        const size_t n = std::min<size_t>(kBatchCases, cases.size() - first);
        if (engines.next_slot + n > kSlotCount) restart_code();
        std::string image;
        const std::string error = assemble(cases, first, n, engines.next_slot, &image);
        if (!error.empty()) {
            // NASM assembles a batch as a whole, so one bad case fails all n with the same text.
            // The continue leaves next_slot alone, and the next batch uses these slots.
            for (size_t k = 0; k < n; ++k) outcomes[first + k].difference = error;
            continue;
        }
        const u32 base = slot_address(engines.next_slot);
        std::memcpy(ours(base), image.data(), image.size());
        std::memcpy(engines.code.unicorn + (base - kOracleCodeBase), image.data(), image.size());
        for (size_t k = 0; k < n; ++k) {
            const OracleCase& c = cases[first + k];
            OracleOutcome& o = outcomes[first + k];
            const u32 entry = base + static_cast<u32>(k) * kOracleSlotSize;
            if ((c.in.eflags & kFlagZF) && (c.in.eflags & kFlagSF)) {
                o.difference = "  ZF and SF set together cannot be an input\n";
                continue;
            }
            if (!memory_in_blocks(c)) {
                o.difference = "  the case's memory lies outside the data and stack blocks\n";
                continue;
            }
            // run_unicorn sets no FS base, so the two runs would not start alike.
            if (c.fs_base != 0) {
                o.difference = "  an FS base is for oracle_run_ours only\n";
                continue;
            }
            reset_memory(c);
            const std::string trouble = run_unicorn(c, entry, &o.theirs);
            o.ours = run_interpreter(c, entry);
            o.difference = trouble.empty() ? compare(c, o.ours, o.theirs) : "  " + trouble + "\n";
            take_read_back(c, &o);
        }
        engines.next_slot += static_cast<u32>(n);
    }
    return outcomes;
}

void expect_oracle_agrees(const std::vector<OracleCase>& cases) {
    const std::vector<OracleOutcome> outcomes = oracle_run(cases);
    size_t failures = 0;
    for (size_t k = 0; k < cases.size(); ++k) {
        if (outcomes[k].difference.empty()) continue;
        if (++failures > 20) continue;
        ADD_FAILURE() << "case " << cases[k].name << "\n"
                      << cases[k].code << "\n  in: " << describe_input(cases[k]) << "\n"
                      << outcomes[k].difference;
    }
    if (failures > 20) ADD_FAILURE() << failures << " cases disagree in all (first 20 shown)";
}

// Makes no Unicorn run, so FS base cases are allowed, and an assembly error aborts because there
// is no outcome to put it in. The caller answers for case memory and for ZF and SF, which are not
// checked here.
OracleState oracle_run_ours(const OracleCase& c) {
    open_engines();
    if (engines.next_slot + 1 > kSlotCount) restart_code();
    std::vector<OracleCase> one{c};
    std::string image;
    const std::string error = assemble(one, 0, 1, engines.next_slot, &image);
    if (!error.empty()) die(error);
    const u32 entry = slot_address(engines.next_slot++);
    std::memcpy(ours(entry), image.data(), image.size());
    reset_memory(c);
    return run_interpreter(c, entry);
}

// Points into live memory, so what it shows lasts only until the next case resets it.
const u8* oracle_our_memory(u32 address) { return ours(address); }

OracleBytes oracle_word(u32 address, u32 value, u32 size) {
    OracleBytes b{address, {}};
    // Lowest byte first, as x86 stores it: 0x12345678 with size 2 gives 78 56. size must not
    // exceed 4, or the shift leaves the range of a u32.
    for (u32 i = 0; i < size; ++i) b.bytes.push_back(static_cast<u8>(value >> (8 * i)));
    return b;
}

u32 OracleRandom::next() {
    // splitmix64
    u64 z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return static_cast<u32>((z ^ (z >> 31)) >> 16);
}

// Scales instead of taking a remainder: with n = 6, a draw of 0x80000000 gives 3. The largest draw
// stays below n, and n = 0 gives 0.
u32 OracleRandom::below(u32 n) { return static_cast<u32>((u64{next()} * n) >> 32); }

bool OracleRandom::chance(u32 percent) { return below(100) < percent; }

u32 oracle_random_value(OracleRandom& rng, u32 bits) {
    // A shift by 32 would be undefined, hence the separate case. For 8 bits the mask is 0xFF and
    // sign is 0x80, so the edges include 0x7F, 0x80, 0x81, 0xFE and 0xFF.
    const u32 mask = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    const u32 sign = 1u << (bits - 1);
    const u32 edges[] = {0, 1, 2, sign - 1, sign, sign + 1, mask, mask - 1, 0x7F, 0x80, 0xFF};
    if (rng.chance(50)) return edges[rng.below(std::size(edges))] & mask;
    return rng.next() & mask;
}

u32 oracle_related_value(OracleRandom& rng, u32 v) {
    switch (rng.below(6)) {
        case 0:
            return v;
        case 1:
            return v + 1;
        case 2:
            return v - 1;
        case 3:
            return v ^ 0x80000000u;
        default:
            return oracle_random_value(rng, 32);
    }
}

u32 oracle_random_eflags(OracleRandom& rng) {
    u32 f = rng.next() & (kFlagCF | kFlagPF | kFlagZF | kFlagSF | kFlagOF);
    if ((f & kFlagZF) && (f & kFlagSF)) f &= rng.chance(50) ? ~kFlagZF : ~kFlagSF;
    return f;
}

OracleState oracle_random_state(OracleRandom& rng) {
    OracleState s{};
    for (u32 i = 0; i < 8; ++i) s.reg[i] = oracle_random_value(rng, 32);
    s.reg[O_ESP] = kOracleStackTop;
    s.eflags = oracle_random_eflags(rng);
    return s;
}

// Picks the target address first, then registers, scale and displacement, and last corrects one of
// them so that the sum comes out at the target. The registers it uses are written into state and
// marked in regs_used. avoid_mask has to leave at least one register besides ESP, and size must
// not be 0.
OracleAddress oracle_random_address(OracleRandom& rng, OracleState& state, u32 size, u32 avoid_mask,
                                    bool want_index) {
    // Registers the address may set; ESP only ever serves at its own value.
    std::vector<u32> free_regs;
    for (u32 r = 0; r < 8; ++r)
        if (r != O_ESP && !(avoid_mask & (1u << r))) free_regs.push_back(r);
    const bool esp_usable = !(avoid_mask & (1u << O_ESP));
    auto pick = [&] { return free_regs[rng.below(static_cast<u32>(free_regs.size()))]; };

    u32 target = kOracleDataBase + 0x100 + rng.below((kOracleDataSize - 0x200) / size) * size;
    if (rng.chance(20)) target += rng.below(size);  // unaligned now and then

    int base = -1, index = -1;
    if (want_index) {
        index = static_cast<int>(pick());
        if (rng.chance(15))
            base = -1;
        else if (rng.chance(10))
            base = index;
        else if (esp_usable && rng.chance(15))
            base = O_ESP;
        else
            base = static_cast<int>(pick());
    } else if (!rng.chance(15)) {
        base = esp_usable && rng.chance(15) ? static_cast<int>(O_ESP) : static_cast<int>(pick());
    }
    const u32 shift = index >= 0 ? rng.below(4) : 0;
    enum { kNoDisp, kDisp8, kDisp32 } kind = static_cast<decltype(kNoDisp)>(rng.below(3));
    i32 disp = kind == kDisp8    ? static_cast<i32>(rng.below(256)) - 128
               : kind == kDisp32 ? static_cast<i32>(rng.next())
                                 : 0;
    if (base < 0 && index < 0) kind = kDisp32;

    u32 base_value = 0, index_value = 0;
    if (base >= 0) base_value = base == O_ESP ? state.reg[O_ESP] : oracle_random_value(rng, 32);
    if (index >= 0) index_value = index == base ? base_value : oracle_random_value(rng, 32);
    const u32 sum = base_value + (index_value << shift) + static_cast<u32>(disp);
    // Wraps at 32 bits like the address itself: sum 0xFFFFFFF0 and target 0x10 give 0x20.
    const u32 delta = target - sum;
    const u32 low_mask = (1u << shift) - 1;
    if (base >= 0 && base != O_ESP && base != index) {
        base_value += delta;
    } else if (index >= 0 && index != base && (delta & low_mask) == 0) {
        // Exact only for multiples of the scale: with shift 2, a delta of 0x10 adds 4 to the
        // index.
        index_value += delta >> shift;
    } else {
        // What is left: ESP alone as base, base and index in one register, a delta the scale does
        // not divide, or no register at all. The corrected displacement can have any value, so it
        // is forced to 32 bits.
        disp = static_cast<i32>(static_cast<u32>(disp) + delta);
        kind = kDisp32;
    }

    OracleAddress a{"", target, 0};
    std::string terms;
    if (base >= 0) {
        state.reg[base] = base_value;
        terms = oracle_reg_name(32, static_cast<u32>(base));
        a.regs_used |= 1u << base;
    }
    if (index >= 0) {
        state.reg[index] = index_value;
        terms += std::string(terms.empty() ? "" : "+") +
                 oracle_reg_name(32, static_cast<u32>(index)) + "*" + std::to_string(1u << shift);
        a.regs_used |= 1u << index;
    }
    if (terms.empty()) {
        terms = oracle_hex(static_cast<u32>(disp));
    } else if (kind != kNoDisp) {
        // Negated as unsigned, because -disp would overflow for the smallest i32.
        terms += disp < 0 ? "-" + oracle_hex(0u - static_cast<u32>(disp))
                          : "+" + oracle_hex(static_cast<u32>(disp));
    }
    // nosplit keeps [ecx*2] from turning into [ecx+ecx]; dword keeps a small
    // 32-bit displacement from shrinking to 8 bits.
    std::string prefix;
    if (base < 0 && index >= 0)
        prefix = "nosplit ";
    else if (base >= 0 && kind == kDisp32)
        prefix = "dword ";
    a.text = "[" + prefix + terms + "]";
    return a;
}

const char* oracle_reg_name(u32 bits, u32 n) {
    // With 8 bits, numbers 4 to 7 name the high bytes of the first four registers, so n = 4 is ah
    // and belongs to EAX, not ESP.
    static const char* const names[3][8] = {
        {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"},
        {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"},
        {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"},
    };
    return names[bits == 8 ? 0 : bits == 16 ? 1 : 2][n & 7];
}

std::string oracle_hex(u32 value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}
