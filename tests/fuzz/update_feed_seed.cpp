// Writes update feeds as the first inputs of the feed reader's corpus: good
// ones, each way a member can be wrong, and version texts alone.
#include <cstdio>
#include <fstream>
#include <string>

// Holds each seed as a literal and writes it unchanged to its own file in the folder given as the
// only argument. Most are JSON texts; the last three are bare text, since the fuzz target also
// applies its version and address rules to the whole input.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s corpus-folder\n", argv[0]);
        return 2;
    }
    const std::string seeds[] = {
        R"({"version":"1.2.4","downloadURL":"https://dl.example.org/zq.tar.xz",)"
        R"("intelDownloadURL":"https://dl.example.org/zq-x86_64.tar.xz"})",
        R"({"version":"2.0.1","downloadURL":"https://dl.example.org/zq.zip"})",
        R"({"version":"007.0.10","downloadURL":"x","intelDownloadURL":"https://[::1]:8443/b"})",
        R"({"version":"1.2.3","downloadURL":"https://dl.example.org/a","intelDownloadURL":null})",
        R"({"version":"1.2.3","downloadURL":"https://a.example.org/a","intelDownloadURL":"http://b"})",
        R"({"version":1.2,"downloadURL":"https://dl.example.org/a"})",
        R"({"version":"1.2.9223372036854775808","downloadURL":"https://dl.example.org/a"})",
        R"({"version":"1.2.3","downloadURL":"https://user:pw@dl.example.org/a"})",
        R"({"version":"1.2.3","downloadURL":"https://@dl.example.org/a","extra":[1,{"b":null}]})",
        R"({"Version":"1.2.3","DownloadURL":"https://dl.example.org/a"})",
        R"(["1.2.3","https://dl.example.org/a"])",
        R"({"version":"1.2.3\u0663","downloadURL":"https:\/\/dl.example.org\/%41?q#f"})",
        "9223372036854775807.0.1",
        "1..3",
        "https://dl.example.org:65536/a",
    };
    // Names follow array order, so an entry added in the middle renames the files after it.
    int i = 0;
    for (const std::string& s : seeds)
        std::ofstream(std::string(argv[1]) + "/seed" + std::to_string(i++), std::ios::binary) << s;
    return 0;
}
