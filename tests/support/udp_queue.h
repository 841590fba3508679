#pragma once
// What the kernel holds for a peer's UDP socket on a loopback port, read
// from /proc/net/udp: senders that outpace a loaded peer wait for it to
// drain instead of overflowing its receive buffer.

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

// The bytes waiting in the receive queue of the UDP socket bound to the
// loopback port; -1 while none is bound (the peer does not listen yet).
inline long udp_port_queued(int port) {
  std::ifstream in("/proc/net/udp");
  char wanted[32];
  snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(wanted) == std::string::npos) continue;
    // sl local remote st tx_queue:rx_queue ...
    std::istringstream fields(line);
    std::string sl, local, remote, st, queues;
    fields >> sl >> local >> remote >> st >> queues;
    size_t colon = queues.find(':');
    return colon == std::string::npos ? 0 : std::stol(queues.substr(colon + 1), nullptr, 16);
  }
  return -1;
}

inline bool udp_port_bound(int port) { return udp_port_queued(port) >= 0; }
