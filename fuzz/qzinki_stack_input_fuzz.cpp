// Any bytes as IPv4 packets into the stack, with a listening TCP socket, a
// UDP socket, an ICMP echo socket, or none: the first byte picks which
// exist, then each packet is a two-byte length and its bytes. The source
// and destination addresses are set to the tunnel's so lookups can match.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "base/qzinki/ip_checksum.h"
#include "base/qzinki/stack.h"
#include "base/qzloop/qzloop.h"
#include "fuzz/fuzz_support.h"

namespace {

uint32_t addr(const char *t) {
  in_addr a{};
  inet_pton(AF_INET, t, &a);
  return a.s_addr;
}

void output(void *, qzink_stack *, pktbuf *p) {
  size_t n = pktbuf_size(p);
  FUZZ_CHECK(n >= 20 && n <= 1500 && p->data[0] == 0x45, "bad packet of %zu bytes", n);
  qzink_stack_default_packet_free(nullptr, p);
}

qzink_sock *make(qzink_stack *stack, uint32_t kind, uint16_t lport, uint16_t rport, uint32_t flags) {
  qzink_sock_params p{};
  p.kind = kind;
  p.flags = flags;
  qz_sock_addr_construct_addr4_port(&p.local, addr(flags ? "0.0.0.0" : "169.254.192.192"), lport);
  if (!flags) qz_sock_addr_construct_addr4_port(&p.remote, addr("169.254.192.193"), rport);
  qzink_sock *s = nullptr;
  return qzink_sock_create(stack, &p, &s) == ERROR_SUCCESS ? s : nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  qzloop *loop = nullptr;
  if (qzloop_create(&loop) != ERROR_SUCCESS) return 0;
  qzink_stack_params params{};
  params.output = output;
  params.loop = loop;
  qzink_stack *stack = nullptr;
  qzink_stack_create(&params, &stack);
  uint32_t slot = 0;
  qzink_stack_interface_create(stack, &slot);
  qzink_stack_interface_set_addr_ipv4(stack, slot, addr("127.0.0.1"), addr("255.0.0.0"), false);
  qzink_stack_interface_create(stack, &slot);
  qzink_stack_interface_set_addr_ipv4(stack, slot, addr("169.254.192.192"), addr("255.255.255.252"), true);
  std::vector<qzink_sock *> socks;
  if (data[0] & 1) socks.push_back(make(stack, QZINK_SOCK_TCP, 80, 0, QZINK_SOCK_FLAG_LISTEN));
  if (data[0] & 2) socks.push_back(make(stack, QZINK_SOCK_UDP, 53, 53, 0));
  if (data[0] & 4) socks.push_back(make(stack, QZINK_SOCK_ICMP_PING, 7, 0, 0));
  size_t i = 1;
  while (i + 2 <= size) {
    size_t n = static_cast<size_t>(data[i] << 8 | data[i + 1]) % 2048;
    i += 2;
    n = std::min(n, size - i);
    pktbuf *p = qzink_stack_default_packet_alloc(nullptr, n);
    uint8_t *d = pktbuf_put(p, n);
    memcpy(d, data + i, n);
    i += n;
    if (n >= 20) {
      uint32_t src = addr("169.254.192.193"), dst = addr("169.254.192.192");
      memcpy(d + 12, &src, 4);
      memcpy(d + 16, &dst, 4);
    }
    if (qzink_stack_packet_recv_ipv4(stack, p) != ERROR_SUCCESS) qzink_stack_default_packet_free(nullptr, p);
  }
  for (qzink_sock *s : socks) {
    if (!s) continue;
    qzink_sock *child = nullptr;
    while (qzink_sock_accept(s, &child) == ERROR_SUCCESS) qzink_sock_destroy(child);
    qzink_sock_destroy(s);
  }
  for (int k = 0; k < 4; k++) qzloop_step(loop, 0);
  qzink_stack_destroy(stack);
  qzloop_destroy(loop);
  return 0;
}
