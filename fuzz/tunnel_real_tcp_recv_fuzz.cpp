// The real-TCP transport's framing of what the stream brings, in every
// state of its handshake emulation: the socket calls are replaced, the
// stream's bytes come from the input, and the endpoint's side (SYN, hello,
// change-cipher-spec) is played between reads. Nothing may run past a
// buffer or assert.
#include <arpa/inet.h>
#include <cerrno>
#include <algorithm>

#include "base/qzc/os/os_socket.h"
#include "base/tunnel/ptunnel_packet.h"
#include "fuzz/fuzz_support.h"
#include "phone/net/tunnel/tunnel_real_tcp.h"

namespace {
const uint8_t *stream;
size_t stream_left;

ssize_t fuzz_recv(int, void *data, size_t length, int) {
  if (stream_left == 0) {
    errno = EAGAIN;
    return -1;
  }
  size_t n = std::min(length, stream_left);
  memcpy(data, stream, n);
  stream += n;
  stream_left -= n;
  return (ssize_t)n;
}
ssize_t fuzz_send(int, const void *, size_t length, int) { return (ssize_t)length; }
int fuzz_connect(int, const sockaddr *, socklen_t) { return 0; }
// Each input starts well after the reconnect back-off of the one before.
qz_time now = 1000000000000;
qz_time fuzz_clock() { return now; }

// An endpoint packet: SYN (options behind the header) or a payload.
void endpoint_send(bool syn, uint32_t seq, size_t payload) {
  uint8_t p[1500] = {};
  size_t size = 40 + (syn ? 8 : payload);
  p[0] = 0x45;
  p[9] = 6;
  ptunnel_put32(p + 24, seq);
  p[32] = syn ? 0x70 : 0x50;
  p[33] = syn ? PTUNNEL_SYN : PTUNNEL_PSH | PTUNNEL_ACK;
  tunnel_real_tcp_send(p, (int)size);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  os_recv = fuzz_recv;
  os_send = fuzz_send;
  os_connect_voip = fuzz_connect;
  time_init_with_time_clock(fuzz_clock);
  return 0;
}

// Input: [flags: 1 through a proxy][capacity, 2 bytes], then chunks of the
// stream as [length][bytes], each offered to one read.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  now += qz_dur_from_secs(10);
  proxy_settings proxy{};
  if (data[0] & 1) {
    proxy.type = PROXY_TYPE_SOCKS;
    qz_sock_addr_construct_addr4_port(&proxy.address, inet_addr("127.0.0.2"), 1080);
  }
  tunnel_port_setting ports{1, {443}};
  if (!tunnel_real_tcp_open(inet_addr("127.0.0.1"), inet_addr("127.0.0.3"), &ports, &proxy)) return 0;
  if (tunnel_real_tcp_connect(true) == ERROR_SUCCESS) {
    int capacity = std::max(1, (data[1] << 8 | data[2]) % 1601);
    uint32_t seq = 1000;
    endpoint_send(true, seq++, 0);
    static uint8_t buffer[1600];
    for (size_t at = 3; at < size;) {
      size_t n = std::min((size_t)data[at], size - at - 1);
      stream = data + at + 1;
      stream_left = n;
      at += 1 + n;
      int length = capacity;
      int r = tunnel_real_tcp_recv(buffer, &length);
      FUZZ_CHECK(r <= capacity && (r <= 0 || r == length), "r=%d length=%d capacity=%d", r, length, capacity);
      if (r < 0) break;
      // The endpoint answers what it was given with its next payload.
      int state = tunnel_real_tcp_state();
      if (state == REAL_TCP_SYN_ACK_DELIVERED || state == REAL_TCP_PROXY_REPLY_DELIVERED ||
          state == REAL_TCP_SERVER_HELLO_DELIVERED || state == REAL_TCP_STREAMING) {
        size_t payload = 10 + data[at - 1] % 200;
        endpoint_send(false, seq, payload);
        seq += (uint32_t)payload;
      }
    }
  }
  tunnel_real_tcp_close();
  return 0;
}
