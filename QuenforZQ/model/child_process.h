// Child processes started from an argument vector (never through a shell),
// with every descriptor of ours closed in the child but the one it keeps.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ChildOutput {
    enum Kind {
        inherit,        // standard output and error stay the launcher's
        pipe_and_null,  // standard output to a new pipe, standard error to /dev/null
        file_for_both,  // both to one open file
    } kind = inherit;
    int file = -1;  // the open file of file_for_both; the caller keeps and closes it
};

// What else a child takes with it from the launcher.
struct ChildTies {
    // An open descriptor of ours that the child gets as its descriptor 3
    // (the game lock, which the child then holds too); -1 for none.
    int keep = -1;
    // The child is sent the terminate signal when the thread that started
    // it ends (for the main thread: when the launcher ends, killed or not).
    bool end_with_launcher = false;
};

struct Child {
    pid_t pid = -1;
    int output = -1;  // reading end of the pipe (pipe_and_null), close-on-exec
    int error = 0;    // errno of a failed launch
};

// Starts program with args (argv[0] is the program itself); standard input,
// environment and working folder are inherited. environment's "NAME=value"
// entries are added to the environment, each replacing a variable of its
// name.
Child start_child(const std::string& program, const std::vector<std::string>& args,
                  ChildOutput output, ChildTies ties = {},
                  const std::vector<std::string>& environment = {});

// How a child ended, from waitid.
struct ChildEnd {
    bool by_signal = false;
    int code = 0;  // the exit status, or the signal number
};

// Runs program, reads its standard output to the end, then waits for it.
// Answers false with errno in *error when it cannot be started.
// keep is handed on as in ChildTies; the child ends with the launcher.
bool run_child(const std::string& program, const std::vector<std::string>& args,
               std::string* output, ChildEnd* end, int* error, int keep = -1);

// A descriptor that becomes readable when the child ends (pidfd), or -1.
int open_child_end(pid_t pid);
// Reaps the child behind the descriptor that open_child_end gave.
ChildEnd reap_child(int pidfd, pid_t pid);
// Sends signal to the process behind pidfd, or to pid when there is no
// descriptor; 0, or errno.
int send_signal(int pidfd, pid_t pid, int signal);

// The system's description of an error number.
std::string error_text(int error);
// How a child ended, as the end of a sentence about it: "ended with exit
// status 4", "was stopped by signal 9 (Killed)".
std::string how_it_ended(const ChildEnd& end);
