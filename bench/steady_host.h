// For the benches that run a real game host as player 1 of the open game,
// playing net_ipx_steady against the bench itself as its relay.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tunnel/tunnel_wire.h"

namespace steady_host {

using Clock = std::chrono::steady_clock;

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

inline void pin(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// The processors this process may run on.
inline std::vector<int> allowed_cpus() {
    cpu_set_t allowed;
    sched_getaffinity(0, sizeof allowed, &allowed);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    return cpus;
}

// A tunnel datagram of the open game.
inline std::vector<u8> framed(u16 sender, u16 receiver, const std::string& payload) {
    namespace tw = tunnel_wire;
    std::vector<u8> d(tw::kHeader + payload.size());
    tw::put16(d.data(), sender);
    tw::put16(d.data() + 2, receiver);
    std::memcpy(d.data() + tw::kHeader, payload.data(), payload.size());
    return d;
}

// The relay's socket on loopback, at a port the system chooses: -1 on
// failure, else the socket, with its port (host order) in *port.
inline int relay_socket(u16* port) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof at;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&at), &n) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *port = ntohs(at.sin_port);
    return fd;
}

// A host playing player 1 to peer 2 through the relay at 127.0.0.1:port,
// pinned to cpu, in a folder of its own (root; its game folder is
// root/game, its output root/stdout.txt and root/stderr.txt).
struct Host {
    pid_t pid = -1;
    std::string root, game;
};

// pid stays -1 when it could not start; prefix names the folder in /tmp.
// With trace, the host's network trace goes to its stderr.txt.
inline Host start(const std::string& program, const char* prefix, u16 relay_port, int cpu,
                  const char* args, bool trace = false) {
    Host h;
    std::string pattern = std::string("/tmp/") + prefix + "_XXXXXX";
    if (!mkdtemp(pattern.data())) return h;
    h.root = pattern;
    h.game = h.root + "/game";
    mkdir(h.game.c_str(), 0755);
    std::ofstream(h.game + "/net_ipx_steady.exe", std::ios::binary)
        << slurp(GUEST_NET_IPX_STEADY_PATH);
    const std::string where = "127.0.0.1:" + std::to_string(relay_port);
    h.pid = fork();
    if (h.pid == 0) {
        pin(cpu);
        setenv("HLE_TUNNEL", where.c_str(), 1);
        setenv("HLE_TUNNEL_ID", "1", 1);
        setenv("HLE_TUNNEL_PEERS", "2", 1);
        if (trace) setenv("HLE_NETTRACE", "1", 1);
        const int out = open((h.root + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open((h.root + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || chdir(h.root.c_str()) != 0) _exit(120);
        dup2(out, 1);
        dup2(err, 2);
        execl(program.c_str(), program.c_str(), "--run", "--headless", "--game", h.game.c_str(),
              "--exe", "net_ipx_steady.exe", "--args", args, "--watchdog", "120", nullptr);
        _exit(121);
    }
    return h;
}

}  // namespace steady_host
