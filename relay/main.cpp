// quenfor-zq-relay: the relay that the game hosts' IPX tunnel talks to, so
// that players on different networks play together. One UDP socket; every
// line it has to say goes to the standard error (journald takes it when it
// runs as a service). SIGTERM and SIGINT end it with exit status 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "relay/relay_core.h"

namespace {

const char kProgram[] = "quenfor-zq-relay";
constexpr u16 kDefaultPort = 35510;
// Sizes the receive arrays and the slots in Outgoing alike. One batch may still give rise to more
// than 32 sends, since Outgoing::add flushes when its slots are full.
constexpr int kBatch = 32;
// Both the longest the loop waits for a datagram and the shortest time between two ticks.
constexpr int kTickMs = 250;

// The figures in this text are written by hand, so a change to kDefaultPort, to the ranges in
// read_options or to an exit status has to be made here too.
const char kUsage[] =
    "Usage: quenfor-zq-relay [OPTION...]\n"
    "\n"
    "Forwards the game's network datagrams between players whose games name\n"
    "this relay (Network Play in the launcher). Each player's address is learnt\n"
    "from the datagrams it sends; nothing is ever sent to an address that has\n"
    "not sent to the relay. IPv4 only: the game hosts reach relays over IPv4.\n"
    "Players who share a game code play a game of their own that nobody\n"
    "without the code can join or disturb, and whose payloads their hosts seal\n"
    "so that the relay can neither read nor make one; players without one play\n"
    "the one open game. Whatever it is sent, its memory stays under 40 MiB\n"
    "with the tables' default sizes.\n"
    "\n"
    "Options:\n"
    "  --port N          the UDP port to listen on (default 35510; 0: any free one)\n"
    "  --listen ADDR     the IPv4 address to listen on (default 0.0.0.0, every one)\n"
    "  --idle S          seconds of silence after which a player's id is free\n"
    "                    (default 45); before that it moves only to an address\n"
    "                    that proves it hears the relay, and only when the id's\n"
    "                    own address answers none of the relay's asks; a game\n"
    "                    answers every keep-alive, so only a game that is gone is\n"
    "                    silent\n"
    "  --keepalive S     seconds after which a player not heard from or not sent to\n"
    "                    is sent a keep-alive (default 20; 0: none)\n"
    "  --rate N          datagrams a second taken from one address and port\n"
    "                    (default 2000; 0: no bound)\n"
    "  --rate-per-host N\n"
    "                    datagrams a second taken from one IP address, all its\n"
    "                    ports together (default 4 x --rate)\n"
    "  --no-open-game    refuse players without a game code; their hosts are told\n"
    "  --games N         coded games at once (default 1024); a full table makes room\n"
    "                    by forgetting a game that has carried nothing for a minute\n"
    "  --players N       coded games' numbers at once, all games together\n"
    "                    (default 8192)\n"
    "  --games-per-address N\n"
    "                    coded games one IP address makes (default 4)\n"
    "  --games-per-network N\n"
    "                    coded games the addresses of one /24 network make\n"
    "                    (default 32)\n"
    "  --players-per-address N\n"
    "                    numbers of coded games joined from one IP address\n"
    "                    (default 64)\n"
    "  --players-per-network N\n"
    "                    numbers of coded games joined from one /24 network\n"
    "                    (default 512)\n"
    "  --ids N           open-game numbers known at once (default 4096)\n"
    "  --sources N       addresses and ports, and IP addresses, followed for the\n"
    "                    rate bounds (default 8192 of each)\n"
    "  --count-every S   seconds between count lines (default 600; 0: only at the end)\n"
    "  --help            show this text and exit\n"
    "  --version         show the version and exit\n"
    "\n"
    "Exit status: 0 ended by SIGTERM or SIGINT, 1 the port cannot be had,\n"
    "2 a bad command line.\n";

// A signal handler may portably write only a few kinds of object, and volatile sig_atomic_t is
// one. The handler just sets it; the main loop sees it at its next check and does the closing work
// outside the handler.
volatile sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

// Returns the exit status 2 as well as printing, so that read_options can report a mistake and
// hand the status on in one return.
int bad_command_line(const std::string& why) {
    std::fprintf(stderr, "%s: %s\nTry \"%s --help\" for the options.\n", kProgram, why.c_str(),
                 kProgram);
    return 2;
}

// A whole decimal number from 0 to most, or false.
bool read_number(const char* text, unsigned long most, unsigned long* out) {
    // strtoul by itself would skip leading blanks and accept a sign, turning "-1" into a huge
    // number, so the first character must be a digit.
    if (!*text || *text < '0' || *text > '9') return false;
    // strtoul shows overflow through errno and leaves errno alone when it succeeds, so an older
    // error must be cleared first.
    errno = 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    // A character left at end refuses text such as "12x". On failure the caller's number is left
    // as it was.
    if (errno || *end || n > most) return false;
    *out = n;
    return true;
}

// The steady clock does not jump when the system's date is set, so differences between two
// readings never go negative. The count has no tie to the calendar.
u64 now_ms() {
    return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now().time_since_epoch())
                                .count());
}

struct Options {
    // Kept in network byte order, as inet_pton writes it and bind wants it; port is in host order
    // until main converts it.
    in_addr listen{htonl(INADDR_ANY)};
    u16 port = kDefaultPort;
    RelayLimits limits;
};

// 0 to go on, otherwise the exit status.
int read_options(int argc, char** argv, Options* o, bool* done) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            *done = true;
            return 0;
        }
        if (a == "--version") {
            std::printf("%s %s\n", kProgram, QZ_VERSION);
            *done = true;
            return 0;
        }
        if (a == "--no-open-game") {
            o->limits.open_game = false;
            continue;
        }
        RelayLimits& l = o->limits;
        // The tables' sizes: at least 1, at most what keeps memory sane.
        const std::pair<const char*, size_t*> sizes[] = {
            {"--games", &l.max_games},
            {"--players", &l.max_sessions},
            {"--games-per-address", &l.games_per_host},
            {"--games-per-network", &l.games_per_prefix},
            {"--players-per-address", &l.sessions_per_host},
            {"--players-per-network", &l.sessions_per_prefix},
            {"--ids", &l.max_ids},
            {"--sources", &l.max_sources},
        };
        // Stays null unless the option names one of the tables above, and so also serves below to
        // tell which kind of value to read.
        size_t* size = nullptr;
        for (const auto& [name, field] : sizes)
            if (a == name) size = field;
        // Checked before the value is looked for, so an unknown option at the end of the line is
        // reported as unknown, not as lacking a value.
        const bool takes = size || a == "--port" || a == "--listen" || a == "--idle" ||
                           a == "--keepalive" || a == "--rate" || a == "--rate-per-host" ||
                           a == "--count-every";
        if (!takes) return bad_command_line("unknown option \"" + a + "\".");
        if (i + 1 >= argc) return bad_command_line(a + " needs a value.");
        // Steps over the value, whatever it looks like, so the loop does not take it for the next
        // option.
        const char* v = argv[++i];
        unsigned long n = 0;
        constexpr unsigned long kDay = 86400;
        constexpr unsigned long kLargestTable = 1000000;
        if (size) {
            if (!read_number(v, kLargestTable, &n) || n == 0)
                return bad_command_line(a + " takes a number from 1 to 1000000, not \"" +
                                        std::string(v) + "\".");
            *size = n;
            // One option sets two tables: --sources 500 allows 500 address and port pairs and also
            // 500 IP addresses.
            if (size == &l.max_sources) l.max_hosts = n;
        } else if (a == "--listen") {
            if (inet_pton(AF_INET, v, &o->listen) != 1)
                return bad_command_line("--listen takes an IPv4 address such as 0.0.0.0, not \"" +
                                        std::string(v) + "\".");
        } else if (a == "--port") {
            // 0 is let through: bind then picks a free port, which getsockname reads back for the
            // startup line.
            if (!read_number(v, 65535, &n))
                return bad_command_line("--port takes a number from 0 to 65535, not \"" +
                                        std::string(v) + "\".");
            o->port = static_cast<u16>(n);
        } else if (a == "--rate" || a == "--rate-per-host") {
            // The bound fits u32, and so does four times it (4,000,000,000 is below 2^32), which
            // the startup line works out when no rate per host is given.
            if (!read_number(v, 1000000000, &n))
                return bad_command_line(a + " takes a number of datagrams a second, not \"" +
                                        std::string(v) + "\".");
            (a == "--rate" ? o->limits.rate : o->limits.rate_per_host) = static_cast<u32>(n);
        } else {
            const bool idle = a == "--idle";
            // Zero is refused for --idle alone. The limits are in milliseconds, so 45 is stored as
            // 45000.
            if (!read_number(v, kDay, &n) || (idle && n == 0))
                return bad_command_line(a + " takes a number of seconds from " +
                                        (idle ? "1" : "0") + " to 86400, not \"" + v + "\".");
            (idle                 ? o->limits.idle_ms
             : a == "--keepalive" ? o->limits.keepalive_ms
                                  : o->limits.count_every_ms) = n * 1000;
        }
    }
    return 0;
}

// Buffers for one recvmmsg call; index i is the same datagram in each array. The byte beyond
// kLargest lets a datagram that is too long be told from one of exactly the largest size.
struct Received {
    u8 bytes[kBatch][RelayCore::kLargest + 1];
    sockaddr_in from[kBatch];
    iovec io[kBatch];
    alignas(cmsghdr) char control[kBatch][CMSG_SPACE(sizeof(in_pktinfo))];
    mmsghdr messages[kBatch];
};

// The address the datagram was sent to, taken from its IP_PKTINFO control message, or 0 if it has
// none. It stays in network byte order through RelayEndpoint::local until Outgoing::add writes it
// back.
u32 local_address(const msghdr& m) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            return reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_addr.s_addr;
    return 0;
}

// Datagrams to send, gathered while a batch of received ones is handled and
// sent with one call. Each leaves from the address its peer sent to: on a
// host with several addresses the reply must come from the one the game
// knows.
class Outgoing {
public:
    // The descriptor is borrowed: main opens and closes it.
    explicit Outgoing(int fd) : fd_(fd) {}

    // Copies the data into its slot, so the caller may reuse its buffer at once. size must be at
    // most RelayCore::kLargest, the length of a slot.
    void add(const RelayEndpoint& to, const u8* data, size_t size) {
        if (count_ == kBatch) flush();
        const int i = count_++;
        std::memcpy(bytes_[i], data, size);
        io_[i] = {bytes_[i], size};
        address_[i] = {};
        address_[i].sin_family = AF_INET;
        address_[i].sin_addr.s_addr = htonl(to.ip);
        address_[i].sin_port = htons(to.port);
        msghdr& m = messages_[i].msg_hdr;
        // Slots are reused, so the header is reset; otherwise a message without a local address
        // could inherit control data from the slot's last use.
        m = {};
        m.msg_name = &address_[i];
        m.msg_namelen = sizeof address_[i];
        m.msg_iov = &io_[i];
        m.msg_iovlen = 1;
        if (to.local) {
            std::memset(control_[i], 0, sizeof control_[i]);
            m.msg_control = control_[i];
            m.msg_controllen = sizeof control_[i];
            cmsghdr* c = CMSG_FIRSTHDR(&m);
            c->cmsg_level = IPPROTO_IP;
            c->cmsg_type = IP_PKTINFO;
            c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
            in_pktinfo info{};
            // When sending, ipi_spec_dst names the source address. The interface index stays 0,
            // which leaves the choice of interface to routing.
            info.ipi_spec_dst.s_addr = to.local;
            std::memcpy(CMSG_DATA(c), &info, sizeof info);
        }
    }

    void flush() {
        int done = 0;
        while (done < count_) {
            // The call may send only some of the messages. With 10 queued and 4 sent, the next
            // call starts at the fifth; if that one fails, it is skipped and the sixth is tried.
            const int n = sendmmsg(fd_, messages_ + done, count_ - done, MSG_DONTWAIT);
            if (n > 0) {
                done += n;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                // A full send buffer or a refused address loses this one, as
                // the network may; the rest still go.
                ++done;
            }
        }
        count_ = 0;
    }

private:
    int fd_;
    int count_ = 0;
    u8 bytes_[kBatch][RelayCore::kLargest];
    iovec io_[kBatch];
    sockaddr_in address_[kBatch];
    alignas(cmsghdr) char control_[kBatch][CMSG_SPACE(sizeof(in_pktinfo))];
    mmsghdr messages_[kBatch];
};

}  // namespace

// Reads the options, binds the socket, then loops in one thread: wait, hand a batch to the
// RelayCore, tick it when due, and send what it queued. Received and Outgoing need no locks for
// that reason.
int main(int argc, char** argv) {
    Options options;
    bool done = false;
    if (int status = read_options(argc, argv, &options, &done); status || done) return status;
    std::setvbuf(stderr, nullptr, _IOLBF, 0);

    char where[64];
    // The address asked for, used in the failure message; once bound, the same buffer takes the
    // address really held.
    std::snprintf(where, sizeof where, "%s:%u", inet_ntoa(options.listen), options.port);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr = options.listen;
    address.sin_port = htons(options.port);
    socklen_t length = sizeof address;
    // The tests stop at the first failure, so errno belongs to the call that failed.
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "%s: cannot listen on UDP %s: %s.\n", kProgram, where,
                     std::strerror(errno));
        return 1;
    }
    const int on = 1;
    // Makes the system attach to each datagram the address it was sent to, which local_address
    // reads.
    setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // Room for a burst while the loop is busy; the system may give less,
    // and doubles it for its own accounting: 8 MiB of the memory bound.
    const int room = 2 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);

    struct sigaction stop {};
    stop.sa_handler = on_stop;
    sigemptyset(&stop.sa_mask);
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);
    // The signals come only while the loop waits, so none is missed between
    // the check and the wait.
    sigset_t blocked, waiting;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    // waiting receives the mask from before the block; with both signals taken out, it is the mask
    // ppoll puts in place while it waits.
    sigprocmask(SIG_BLOCK, &blocked, &waiting);
    sigdelset(&waiting, SIGTERM);
    sigdelset(&waiting, SIGINT);

    const RelayLimits& l = options.limits;
    std::snprintf(where, sizeof where, "%s:%u", inet_ntoa(address.sin_addr),
                  ntohs(address.sin_port));
    std::fprintf(stderr,
                 "%s %s: listening on UDP %s (IPv4); ids are free after %llu s of silence, "
                 "keep-alives every %llu s, %u datagrams a second from one address and %u from "
                 "one host; room for %zu coded games (%zu from one address, %zu from one /24), "
                 "%zu of their players (%zu from one address, %zu from one /24), %zu open-game "
                 "ids and %zu addresses%s\n",
                 kProgram, QZ_VERSION, where, static_cast<unsigned long long>(l.idle_ms / 1000),
                 static_cast<unsigned long long>(l.keepalive_ms / 1000), l.rate,
                 l.rate_per_host ? l.rate_per_host : 4 * l.rate, l.max_games, l.games_per_host,
                 l.games_per_prefix, l.max_sessions, l.sessions_per_host, l.sessions_per_prefix,
                 l.max_ids, l.max_sources, l.open_game ? "" : "; no open game");

    // Static keeps the large arrays off the stack and lets the lambda below use out without
    // capturing it.
    static Outgoing out(fd);
    RelayCore relay(
        options.limits,
        [](const RelayEndpoint& to, const u8* data, size_t size) { out.add(to, data, size); },
        [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });

    static Received r;
    for (int i = 0; i < kBatch; ++i) {
        r.io[i] = {r.bytes[i], sizeof r.bytes[i]};
        msghdr& m = r.messages[i].msg_hdr;
        m.msg_iov = &r.io[i];
        m.msg_iovlen = 1;
    }
    u64 last_tick = now_ms();
    while (!g_stop) {
        // A signal makes ppoll return -1: the receive is skipped, a due tick and the flush still
        // run, and the loop then ends.
        pollfd p{fd, POLLIN, 0};
        const timespec wait{0, kTickMs * 1000000L};
        const int ready = ppoll(&p, 1, &wait, &waiting);
        const u64 now = now_ms();
        if (ready > 0) {
            for (int i = 0; i < kBatch; ++i) {
                msghdr& m = r.messages[i].msg_hdr;
                // recvmmsg overwrites the lengths and flags with what it received, so they are set
                // anew for each batch; the iovec set above does not change.
                m.msg_name = &r.from[i];
                m.msg_namelen = sizeof r.from[i];
                m.msg_control = r.control[i];
                m.msg_controllen = sizeof r.control[i];
                m.msg_flags = 0;
            }
            // On failure got is -1 and the loop below does nothing. Datagrams beyond the batch
            // stay in the socket, and the next ppoll returns at once for them.
            const int got = recvmmsg(fd, r.messages, kBatch, MSG_DONTWAIT, nullptr);
            for (int i = 0; i < got; ++i) {
                const msghdr& m = r.messages[i].msg_hdr;
                // A datagram cut to the buffer is longer than any tunnel's.
                const size_t size =
                    (m.msg_flags & MSG_TRUNC) ? RelayCore::kLargest + 1 : r.messages[i].msg_len;
                if (m.msg_namelen < sizeof(sockaddr_in) || r.from[i].sin_family != AF_INET)
                    continue;
                // ip and port are in host order, local in network order. A socket bound to one
                // address already sends from it, so local is needed only when listening on every
                // address.
                RelayEndpoint from{
                    ntohl(r.from[i].sin_addr.s_addr), ntohs(r.from[i].sin_port),
                    options.listen.s_addr == htonl(INADDR_ANY) ? local_address(m) : 0};
                relay.datagram(r.bytes[i], size, from, now);
            }
        }
        // Tested against the clock and not against a wait that ran out, so ticks go on under
        // steady traffic too.
        if (now - last_tick >= kTickMs) {
            last_tick = now;
            relay.tick(now);
        }
        // Comes after both the batch and the tick, so that nothing either queued sits through the
        // next wait, which can last 250 ms.
        out.flush();
    }
    relay.count_line();
    std::fprintf(stderr, "%s: stopped\n", kProgram);
    close(fd);
    return 0;
}
