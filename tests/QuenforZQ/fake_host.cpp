// A stand-in for the game host. It writes its arguments, one a line, to
// $ZQ_FAKE_DIR/host.argv, one line on each output stream, then ends as the
// file $ZQ_FAKE_DIR/host.end says: "exit N", "signal N", or "wait NAME"
// (until $ZQ_FAKE_DIR/NAME exists) followed by one of those; "say TEXT"
// writes the rest of its line to the standard error (\n, \t and \xHH decoded);
// "touch NAME" makes $ZQ_FAKE_DIR/NAME, for a test to know how far it came;
// "ignore N" ignores the signal N from then on. The IPX tunnel's variables it
// was given go to $ZQ_FAKE_DIR/host.env, one NAME=value a line.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/QuenforZQ/fake_escapes.h"
#include "tests/support/tunnel_variables.h"

int main(int argc, char** argv) {
    const char* d = std::getenv("ZQ_FAKE_DIR");
    if (!d) return 99;
    std::string dir = d;
    // Before the arguments, which tests wait for.
    {
        std::ofstream out(dir + "/host.env");
        for (const char* name : kTunnelVariables)
            if (const char* value = std::getenv(name)) out << name << "=" << value << "\n";
    }
    {
        std::ofstream out(dir + "/host.argv.part");
        for (int i = 1; i < argc; ++i) out << argv[i] << "\n";
    }
    std::rename((dir + "/host.argv.part").c_str(), (dir + "/host.argv").c_str());
    std::printf("fake host: standard output\n");
    std::fflush(stdout);
    std::fprintf(stderr, "fake host: standard error\n");
    std::ifstream in(dir + "/host.end");
    for (std::string word; in >> word;) {
        if (word == "say") {
            std::string text;
            std::getline(in, text);
            if (!text.empty() && text[0] == ' ') text.erase(0, 1);
            std::fputs(decode_escapes(text).c_str(), stderr);
            std::fflush(stderr);
            continue;
        }
        std::string value;
        in >> value;
        if (word == "wait") {
            struct stat st;
            while (::stat((dir + "/" + value).c_str(), &st) != 0) ::usleep(5000);
        } else if (word == "touch") {
            std::ofstream(dir + "/" + value);
        } else if (word == "ignore") {
            signal(std::atoi(value.c_str()), SIG_IGN);
        } else if (word == "signal") {
            signal(std::atoi(value.c_str()), SIG_DFL);
            raise(std::atoi(value.c_str()));
        } else if (word == "exit") {
            return std::atoi(value.c_str());
        }
    }
    return 0;
}
