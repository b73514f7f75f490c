// A scripted stand-in for the import tool. It appends its arguments as one
// line to $ZQ_FAKE_DIR/argv.log, then plays the script $ZQ_FAKE_DIR/<command>
// (or <command>.<n> for its n-th run of that command, counted from 1, when
// that file exists). Script lines:
//   write TEXT       TEXT on the standard output, \t \n \\ \xHH decoded, flushed
//   wait NAME        until the file $ZQ_FAKE_DIR/NAME exists
//   touch NAME       makes $ZQ_FAKE_DIR/NAME
//   pid NAME         writes this process's id to $ZQ_FAKE_DIR/NAME
//   late NAME TEXT   a child of its own keeps the output open, waits for NAME,
//                    then writes TEXT; this process goes on at once
//   ignore-term      the terminate signal is ignored
//   hang             never ends by itself
//   signal N         dies by signal N
//   exit N           exits with status N (the end of the script exits with 0)
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/QuenforZQ/fake_escapes.h"

namespace {

std::string dir;

void put(const std::string& bytes) { ::write(1, bytes.data(), bytes.size()); }

bool exists(const std::string& name) {
    struct stat st;
    return ::stat((dir + "/" + name).c_str(), &st) == 0;
}

void wait_for(const std::string& name) {
    while (!exists(name)) ::usleep(5000);
}

int count_runs(const std::string& command) {
    std::ifstream in(dir + "/argv.log");
    int n = 0;
    for (std::string line; std::getline(in, line);)
        if (line == command || line.rfind(command + " ", 0) == 0) ++n;
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    const char* d = std::getenv("ZQ_FAKE_DIR");
    if (!d) return 99;
    dir = d;
    std::string command = argc > 1 ? argv[1] : "";
    {
        std::string line;
        for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
        std::ofstream(dir + "/argv.log", std::ios::app) << line << "\n";
    }
    std::string script = dir + "/" + command + "." + std::to_string(count_runs(command));
    if (!exists(command + "." + std::to_string(count_runs(command)))) script = dir + "/" + command;
    std::ifstream in(script);
    for (std::string line; std::getline(in, line);) {
        size_t space = line.find(' ');
        std::string word = line.substr(0, space);
        std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        if (word == "write") {
            put(decode_escapes(rest));
        } else if (word == "wait") {
            wait_for(rest);
        } else if (word == "touch") {
            std::ofstream(dir + "/" + rest);
        } else if (word == "pid") {
            std::ofstream(dir + "/" + rest + ".part") << getpid() << "\n";
            std::rename((dir + "/" + rest + ".part").c_str(), (dir + "/" + rest).c_str());
        } else if (word == "late") {
            size_t gap = rest.find(' ');
            std::string name = rest.substr(0, gap), text = decode_escapes(rest.substr(gap + 1));
            if (fork() == 0) {
                wait_for(name);
                put(text);
                _exit(0);
            }
        } else if (word == "ignore-term") {
            signal(SIGTERM, SIG_IGN);
        } else if (word == "hang") {
            for (;;) pause();
        } else if (word == "signal") {
            signal(std::atoi(rest.c_str()), SIG_DFL);
            raise(std::atoi(rest.c_str()));
        } else if (word == "exit") {
            return std::atoi(rest.c_str());
        }
    }
    return 0;
}
