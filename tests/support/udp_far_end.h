#pragma once
// The far end of a media test: a UDP socket on an ephemeral loopback port
// that receives with a time limit and sends to a loopback port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

struct udp_far_end {
  int fd = -1;
  uint16_t port = 0;
  udp_far_end() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~udp_far_end() { close(fd); }
  udp_far_end(const udp_far_end &) = delete;
  udp_far_end &operator=(const udp_far_end &) = delete;

  // One datagram (up to 2048 bytes), empty after `limit`.
  std::vector<uint8_t> receive(std::chrono::milliseconds limit, sockaddr_in *from = nullptr) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    std::vector<uint8_t> d(2048);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ssize_t n = recvfrom(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), &len);
    if (from) *from = a;
    d.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return d;
  }
  void send_to(uint16_t to, const std::vector<uint8_t> &d) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(to);
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
  }
};

// A loopback UDP port that was free a moment ago.
inline uint16_t udp_free_port() {
  udp_far_end probe;
  return probe.port;
}
