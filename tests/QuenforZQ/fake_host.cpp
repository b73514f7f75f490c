// A stand-in for the game host. It writes its arguments, one a line, to
// $ZQ_FAKE_DIR/host.argv, one line on each output stream, then ends as the
// file $ZQ_FAKE_DIR/host.end says: "exit N", "signal N", or "wait NAME"
// (until $ZQ_FAKE_DIR/NAME exists) followed by one of those; "say TEXT"
// writes the rest of its line to the standard error (\n, \t and \xHH decoded).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        char c = text[++i];
        if (c == 'n') {
            out += '\n';
        } else if (c == 't') {
            out += '\t';
        } else if (c == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const char* d = std::getenv("ZQ_FAKE_DIR");
    if (!d) return 99;
    std::string dir = d;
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
            std::fputs(decode(text).c_str(), stderr);
            std::fflush(stderr);
            continue;
        }
        std::string value;
        in >> value;
        if (word == "wait") {
            struct stat st;
            while (::stat((dir + "/" + value).c_str(), &st) != 0) ::usleep(5000);
        } else if (word == "signal") {
            signal(std::atoi(value.c_str()), SIG_DFL);
            raise(std::atoi(value.c_str()));
        } else if (word == "exit") {
            return std::atoi(value.c_str());
        }
    }
    return 0;
}
