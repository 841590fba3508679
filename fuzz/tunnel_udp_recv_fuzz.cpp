// The UDP transport's reading of datagrams from anyone, directly and
// through a SOCKS5 UDP association, one a call or several: the socket calls
// are replaced and the datagrams, their senders' address family and the
// association's replies come from the input. Nothing may run past a buffer, assert, or take a
// stray datagram for a socket error.
#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>

#include "base/qzc/os/os_socket.h"
#include "fuzz/fuzz_support.h"
#include "phone/net/tunnel/tunnel_udp.h"

namespace {
const uint8_t *datagram;
int family;
const uint8_t *replies;
size_t replies_left;

const uint8_t *input_end;

// The next datagram of the input into data; false when none is left.
bool next_datagram(void *data, size_t length, sockaddr *from, socklen_t from_length, size_t *taken) {
  if (!datagram || datagram + 2 > input_end) return false;
  size_t size = std::min((size_t)(datagram[0] << 8 | datagram[1]), (size_t)(input_end - datagram - 2));
  *taken = std::min(length, size);
  memcpy(data, datagram + 2, *taken);
  datagram += 2 + size;
  memset(from, 0, from_length);
  auto *in = reinterpret_cast<sockaddr_in *>(from);
  in->sin_family = (sa_family_t)family;
  in->sin_addr.s_addr = inet_addr("127.0.0.3");
  in->sin_port = htons(4433);
  return true;
}

ssize_t fuzz_recvfrom(int, void *data, size_t length, int, sockaddr *from, socklen_t *from_length) {
  size_t n;
  if (!next_datagram(data, length, from, *from_length, &n)) {
    errno = EAGAIN;
    return -1;
  }
  return (ssize_t)n;
}
int fuzz_recvmmsg(int, mmsghdr *messages, unsigned count, int, timespec *) {
  unsigned got = 0;
  size_t n;
  for (; got < count; got++) {
    msghdr &h = messages[got].msg_hdr;
    if (h.msg_iovlen != 1 || !next_datagram(h.msg_iov[0].iov_base, h.msg_iov[0].iov_len,
                                            static_cast<sockaddr *>(h.msg_name), h.msg_namelen, &n))
      break;
    messages[got].msg_len = (unsigned)n;
  }
  if (got == 0) errno = EAGAIN;
  return got ? (int)got : -1;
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
  os_recvmmsg = fuzz_recvmmsg;
  os_recv = fuzz_recv;
  os_send = fuzz_send;
  os_connect = fuzz_connect;
  return 0;
}

// Input: [flags: 1 through a proxy, 2 a sender that is not IPv4, 4 several
// datagrams a read][capacity, 2 bytes], with a proxy the 12 bytes of its two
// replies, then datagrams as [length, 2 bytes][bytes].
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
  input_end = data + size;
  if (tunnel_udp_open(inet_addr("127.0.0.1"), inet_addr("127.0.0.3"), &ports, &proxy)) {
    for (int i = 0; socks && i < 4; i++) tunnel_udp_connect(false);
    int capacity = (data[1] << 8 | data[2]) % 1601;
    datagram = data + at;
    if (data[0] & 4) {
      static uint8_t buffers[4][1600];
      for (int round = 0; datagram + 2 <= input_end; round++) {
        int n = 1 + round % 4;
        tunnel_outer room[4];
        for (int i = 0; i < n; i++) room[i] = tunnel_outer{buffers[i], capacity};
        int r = tunnel_udp_recv_many(room, n);
        FUZZ_CHECK(r >= 0 || capacity <= 28, "datagrams were taken for a socket error (r=%d)", r);
        FUZZ_CHECK(r <= n, "r=%d n=%d", r, n);
        for (int i = 0; i < r; i++)
          FUZZ_CHECK(room[i].size == 0 || (room[i].size >= 28 && room[i].size <= capacity), "size=%d capacity=%d",
                     room[i].size, capacity);
        if (r < 0) break;
      }
    } else {
      static uint8_t buffer[1600];
      while (datagram + 2 <= input_end) {
        int length = capacity;
        int r = tunnel_udp_recv(buffer, &length);
        FUZZ_CHECK(r >= 0 || capacity <= 28, "a datagram was taken for a socket error (r=%d)", r);
        FUZZ_CHECK(r <= capacity && (r <= 0 || r == length), "r=%d length=%d capacity=%d", r, length, capacity);
        if (r < 0) break;
      }
    }
  }
  tunnel_udp_close();
  return 0;
}
