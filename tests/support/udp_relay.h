// A relay for the IPX tunnel, for tests: a UDP socket on 127.0.0.1 that
// forwards each datagram unchanged to the peer whose id is its receiver id
// (the 16-bit big-endian word at offset 2). It learns a peer's address from
// the first datagram that peer sends (the sender id at offset 0); datagrams
// for a peer not heard from yet are held, at most 256, until it is. It only
// ever sends to 127.0.0.1.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/types.h"

struct RelayDatagram {
    u16 sender;
    u16 receiver;
    u32 length;  // with the 4-byte header
};

struct UdpRelay {
    int fd = -1;
    u16 port = 0;  // host order
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::vector<RelayDatagram> received;  // every tunnel datagram, in arrival order
    std::map<u16, u16> peer_ports;        // id -> UDP port on 127.0.0.1, host order
    std::vector<std::vector<u8>> held;
};

// Binds the relay to a port the host chooses and starts its thread.
bool relay_start(UdpRelay* relay);
// Stops the thread and closes the socket.
void relay_stop(UdpRelay* relay);
std::vector<RelayDatagram> relay_received(UdpRelay* relay);
