#pragma once
// The receiving end of RTP tests over loopback UDP: a bound socket, a loop
// that takes packets while a sending process runs (and a little after),
// and the hand-over of completed lumps.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "codecs/video/generic/util/lump_stream.h"
#include "tests/support/test_process.h"

// A UDP socket on 127.0.0.1 with a port of its own and a large buffer.
struct udp_receiver {
  int fd = -1;
  int port = 0;
  udp_receiver() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = 1 << 22;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~udp_receiver() {
    if (fd >= 0) close(fd);
  }
  udp_receiver(const udp_receiver &) = delete;
  udp_receiver &operator=(const udp_receiver &) = delete;
};

// Calls `each(data, length)` for every packet until the sender has ended
// and `quiet_rounds` polls of 100 ms brought nothing, or the deadline.
template <class F>
void receive_while_sending(test_process &sender, int fd, int quiet_rounds, F each) {
  auto deadline = std::chrono::steady_clock::now() + test_wait_limit;
  int quiet = 0;
  while (std::chrono::steady_clock::now() < deadline && quiet < quiet_rounds) {
    sender.pump(0);
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) {
      if (sender.eof) quiet++;
      continue;
    }
    uint8_t packet[65536];
    ssize_t n = recv(fd, packet, sizeof packet, 0);
    if (n > 0) each(packet, static_cast<int32_t>(n));
  }
}

// Lumps after `*consumed` up to `last` (the decoder's last completed one)
// as byte strings; released to the stream.
inline void take_lumps(lump_stream_t *stream, uint64_t *consumed, uint64_t last,
                       std::vector<std::vector<uint8_t>> *units) {
  for (; *consumed < last; (*consumed)++) {
    lump_t *l = stream_lump(stream, *consumed + 1);
    units->emplace_back(l->data, l->data + l->end_bit / 8);
  }
  stream_release_lumps(stream, *consumed);
}
