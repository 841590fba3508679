// The UDP transport's reading of datagrams from anyone, directly and
// through a SOCKS5 UDP association: the socket calls are replaced and the
// datagrams, their senders' address family and the association's replies
// come from the input. Nothing may run past a buffer, assert, or take a
// stray datagram for a socket error.
#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>

#include "base/qzc/os/os_socket.h"
#include "fuzz/fuzz_support.h"
#include "phone/net/tunnel/tunnel_udp.h"

namespace {
const uint8_t *datagram;
size_t datagram_size;
int family;
const uint8_t *replies;
size_t replies_left;

ssize_t fuzz_recvfrom(int, void *data, size_t length, int, sockaddr *from, socklen_t *from_length) {
  if (!datagram) {
    errno = EAGAIN;
    return -1;
  }
  size_t n = std::min(length, datagram_size);
  memcpy(data, datagram, n);
  memset(from, 0, *from_length);
  auto *in = reinterpret_cast<sockaddr_in *>(from);
  in->sin_family = (sa_family_t)family;
  in->sin_addr.s_addr = inet_addr("127.0.0.3");
  in->sin_port = htons(4433);
  return (ssize_t)n;
}
// The proxy's answers to the method selection and the association.
ssize_t fuzz_recv(int, void *data, size_t length, int) {
  if (replies_left == 0) {
    errno = EAGAIN;
    return -1;
  }
  size_t n = std::min(length, replies_left);
  memcpy(data, replies, n);
  replies += n;
  replies_left -= n;
  return (ssize_t)n;
}
ssize_t fuzz_send(int, const void *, size_t length, int) { return (ssize_t)length; }
int fuzz_connect(int, const sockaddr *, socklen_t) { return 0; }
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  os_recvfrom = fuzz_recvfrom;
  os_recv = fuzz_recv;
  os_send = fuzz_send;
  os_connect = fuzz_connect;
  return 0;
}

// Input: [flags: 1 through a proxy, 2 a sender that is not IPv4][capacity,
// 2 bytes], with a proxy the 12 bytes of its two replies, then datagrams as
// [length, 2 bytes][bytes].
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  bool socks = data[0] & 1;
  family = data[0] & 2 ? AF_INET6 : AF_INET;
  size_t at = 3;
  proxy_settings proxy{};
  tunnel_port_setting ports{1, {443}};
  if (socks) {
    if (size < at + 12) return 0;
    proxy.type = PROXY_TYPE_SOCKS;
    qz_sock_addr_construct_addr4_port(&proxy.address, inet_addr("127.0.0.2"), 1080);
    replies = data + at;
    replies_left = 12;
    at += 12;
  }
  datagram = nullptr;
  if (tunnel_udp_open(inet_addr("127.0.0.1"), inet_addr("127.0.0.3"), &ports, &proxy)) {
    for (int i = 0; socks && i < 4; i++) tunnel_udp_connect(false);
    int capacity = (data[1] << 8 | data[2]) % 1601;
    static uint8_t buffer[1600];
    while (at + 2 <= size) {
      datagram_size = std::min((size_t)(data[at] << 8 | data[at + 1]), size - at - 2);
      datagram = data + at + 2;
      at += 2 + datagram_size;
      int length = capacity;
      int r = tunnel_udp_recv(buffer, &length);
      FUZZ_CHECK(r >= 0 || capacity <= 28, "a datagram was taken for a socket error (r=%d)", r);
      FUZZ_CHECK(r <= capacity && (r <= 0 || r == length), "r=%d length=%d capacity=%d", r, length, capacity);
    }
  }
  tunnel_udp_close();
  return 0;
}
