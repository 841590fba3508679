#pragma once
// lwIP (the Debian library, 64 KB windows) as the peer stack of the TUN
// benchmark: the same kind of device, kernel sink and source, driven from
// the benchmark's thread under lwIP's core lock; lwIP's own thread only runs
// its timers.

#include <cstddef>
#include <cstdint>

namespace lwip_peer {

// lwIP on an open TUN descriptor (one IPv4 packet per read and write),
// addressed local/netmask with the kernel's end as gateway.
bool start(int tun_fd, const char *local, const char *netmask, const char *gateway);

// A connection to the kernel at server:port; false when it does not connect
// within the time-out.
bool connect(const char *server, uint16_t port, int timeout_ms);
// Sends until `bytes` more are acknowledged; false on a stall of 5 s.
bool send(size_t bytes);
// Receives until `bytes` more have arrived; false on a stall of 5 s.
bool receive(size_t bytes);
void close();

}  // namespace lwip_peer
