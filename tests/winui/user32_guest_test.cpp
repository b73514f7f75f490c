// The message-loop guest with input: the runtime and the interpreter run it
// in a child process, and an idle hook there injects Shift+H, I and two
// clicks the way the presenter's pump would, one event per empty poll once
// the guest's window is up. The guest's console output is checked against
// expected_input.txt beside it. The dialog guest runs the same way, its
// keys typed into a modal dialog's controls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "interp/interp.h"
#include "runtime/boot_tables.h"
#include "runtime/kernel32_runtime.h"
#include "runtime/log.h"
#include "runtime/shim.h"
#include "winui/user32.h"

namespace {

struct Step {
    bool mouse;
    u32 what;  // down flag for keys, the message for the mouse
    u32 key_or_x;
    i32 y;
};

// The child window lies at 40,60 on the screen, the main window at 10,20.
const Step kScript[] = {
    {false, 1, 0x10, 0x2A},  {false, 1, 'H', 0x23},   {false, 0, 'H', 0x23}, {false, 0, 0x10, 0x2A},
    {false, 1, 'I', 0x17},   {false, 0, 'I', 0x17},   {true, 0x201, 45, 65}, {true, 0x202, 45, 65},
    {true, 0x201, 110, 120}, {true, 0x202, 110, 120},
};
u32 script_step = 0;

void play_script() {
    if (!active_window || script_step == sizeof kScript / sizeof kScript[0]) return;
    if (script_step == 0) {
        // What the presenter would show: the guest's cursor from its resources.
        const CursorRecord* c = cursor_record_for_handle(current_cursor());
        if (c)
            hle_log("[test] cursor %X hot %d,%d xor %02X%02X and %02X%02X", c->handle, c->hot_x,
                    c->hot_y, c->xor_mask[0], c->xor_mask[124], c->and_mask[0], c->and_mask[124]);
    }
    const Step& s = kScript[script_step++];
    if (s.mouse)
        inject_mouse(s.what, static_cast<i32>(s.key_or_x), s.y);
    else
        inject_key(s.what != 0, s.key_or_x, static_cast<u32>(s.y));
}

// The dialog's keys, one event per empty poll once the name field has the
// focus: "Hi", Tab, Down (list), Tab, Down (combo), Tab, Space (radio
// "Hard"), Tab, Space (check box "Sound"), Tab (the owner-drawn button),
// Enter.
struct Key {
    u32 key;
    u32 scan;
};
const Key kDialogKeys[] = {{0x10, 0x2A}, {'H', 0x23},  {0x10, 0x2A}, {'I', 0x17}, {9, 0x0F},
                           {0x28, 0x50}, {9, 0x0F},    {0x28, 0x50}, {9, 0x0F},   {0x20, 0x39},
                           {9, 0x0F},    {0x20, 0x39}, {9, 0x0F},    {0x0D, 0x1C}};
// Shift goes down before 'H' and up after it.
u32 dialog_step = 0;
bool dialog_key_up = false;

void play_dialog_keys() {
    if (dialog_step == sizeof kDialogKeys / sizeof kDialogKeys[0]) return;
    if (dialog_step == 0) {
        const char* name = focus_window ? window_class_name(focus_window) : nullptr;
        if (!name || strcasecmp(name, "Edit") != 0) return;
    }
    const Key& k = kDialogKeys[dialog_step];
    if (k.key == 0x10) {
        // Shift: down at the first entry, up at the second.
        inject_key(dialog_step == 0, k.key, k.scan);
        ++dialog_step;
        return;
    }
    inject_key(!dialog_key_up, k.key, k.scan);
    dialog_key_up = !dialog_key_up;
    if (!dialog_key_up) ++dialog_step;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

[[noreturn]] void run_guest(const std::string& out, const std::string& err, const char* program,
                            const char* command_line, void (*hook)()) {
    const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(120);
    dup2(o, 1);
    dup2(e, 2);
    shim_register_all();
    if (guest_boot(program, shim_bind_or_stub) != 0) _exit(121);
    const PeImage* image = booted_image();
    if (code_range_add(image->base, image->span) != 0) _exit(122);
    set_command_line(command_line);
    set_idle_hook(hook);
    call_guest(image->entry, 0, nullptr);
    _exit(123);
}

// Runs the guest in a child with hook as its idle hook; answers its standard
// output and, through log, its standard error.
std::string run_guest_in_child(const char* program, const char* command_line, void (*hook)(),
                               std::string* log) {
    char folder[] = "/tmp/user32_guest_test_XXXXXX";
    EXPECT_NE(mkdtemp(folder), nullptr);
    const std::string out = std::string(folder) + "/stdout.txt";
    const std::string err = std::string(folder) + "/stderr.txt";
    const pid_t pid = fork();
    EXPECT_GE(pid, 0);
    if (pid == 0) run_guest(out, err, program, command_line, hook);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    *log = slurp(err);
    EXPECT_TRUE(WIFEXITED(status)) << *log;
    EXPECT_EQ(WEXITSTATUS(status), 0) << *log;
    const std::string text = slurp(out);
    unlink(out.c_str());
    unlink(err.c_str());
    rmdir(folder);
    return text;
}

TEST(User32Guest, KeysAndClicksReachTheMessageLoop) {
    std::string log;
    const std::string out = run_guest_in_child(
        GUEST_USER32_MESSAGE_LOOP_PATH, "\"C:\\USER32_MESSAGE_LOOP.EXE\" input", play_script, &log);
    EXPECT_EQ(out, slurp(EXPECTED_INPUT)) << log;
    EXPECT_NE(log.find("[test] cursor 1C100000 hot 5,7 xor 8000 and 7FFF\n"), std::string::npos)
        << log;
}

TEST(User32Guest, KeysDriveAModalDialog) {
    std::string log;
    const std::string out = run_guest_in_child(
        GUEST_USER32_DIALOG_BOX_PATH, "\"C:\\USER32_DIALOG_BOX.EXE\"", play_dialog_keys, &log);
    EXPECT_EQ(out, slurp(EXPECTED_DIALOG)) << log;
}

}  // namespace
