// Any bytes as a script against one TCP engine: the first byte picks the
// state to start from, then each step is an operation byte and, for input,
// a length and that many bytes of TCP segment (with a fixed checksum when
// the operation asks) behind an IPv4 header.
#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "base/qzinki/ip_checksum.h"
#include "base/qzinki/tcp_stream.h"
#include "fuzz/fuzz_support.h"

namespace {

struct owner {
  bool armed = false;
  tcp_stream_timer_function fn = nullptr;
  void *arg = nullptr;
  qz_time now = 1000000000;
  uint8_t cookie[32];
  size_t cookie_length = 0;
};

owner *of(void *o) { return static_cast<owner *>(o); }

const tcp_stream_callbacks callbacks = {
    [](void *, const uint8_t *p, size_t n) { FUZZ_CHECK(n >= 40 && n <= 1500 && p[0] == 0x45, "bad packet %zu", n); },
    [](void *o) { return of(o)->now; },
    [](void *, void **t) {
      *t = nullptr;
      return ERROR_SUCCESS;
    },
    [](void *o, void *, qz_dur, tcp_stream_timer_function f, void *a) {
      if (of(o)->armed) return ERROR_INVALID_ARGUMENT;
      of(o)->armed = true;
      of(o)->fn = f;
      of(o)->arg = a;
      return ERROR_SUCCESS;
    },
    [](void *o, void *) {
      if (!of(o)->armed) return ERROR_INVALID_ARGUMENT;
      of(o)->armed = false;
      return ERROR_SUCCESS;
    },
    [](void *, void *) {},
    [](void *, int) {},
    [](void *o, const uint8_t *c, size_t n) {
      FUZZ_CHECK(n <= 16, "cookie of %zu bytes", n);
      memcpy(of(o)->cookie, c, n);
      of(o)->cookie_length = n;
    },
    [](void *o, uint8_t *c, size_t *n) {
      if (!of(o)->cookie_length) return ERROR_UNKNOWN;
      memcpy(c, of(o)->cookie, of(o)->cookie_length);
      *n = of(o)->cookie_length;
      return ERROR_SUCCESS;
    },
    [](void *, uint16_t) {},
    [](void *, uint16_t *) { return ERROR_UNKNOWN; },
    [](void *) {},
    [](void *) { return false; },
    [](void *) { return 0x10000u; },
    1460,
};

uint32_t addr(const char *t) {
  in_addr a{};
  inet_pton(AF_INET, t, &a);
  return a.s_addr;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  owner o;
  tcp_stream *t = tcp_stream_create_tcp_stream(&callbacks, &o, data[0] & 0x80);
  if (!t) return 0;
  qz_sock_addr local, remote;
  qz_sock_addr_construct_addr4_port(&local, addr("169.254.192.192"), 40000);
  qz_sock_addr_construct_addr4_port(&remote, addr("169.254.10.1"), 80);
  switch (data[0] & 7) {
    case 1:
      tcp_stream_listen(t, &local);
      break;
    case 2:
    case 3:
    case 4:
    case 5:
      qzink_tcp_stream_connect(t, &local, &remote);
      if ((data[0] & 7) >= 3) {
        // As if a SYN-ACK with sequence 0xfffffff0 had come.
        t->state = TCP_STREAM_ESTABLISHED;
        t->rcv_nxt = 0xfffffff0u;
        t->snd_una = t->snd_nxt;
        t->cwnd = 14600;
        t->smss = 1448;
        t->snd_shift = 7;
        t->window_scaling = true;
        while (auto *q = static_cast<queued_segment *>(dlist_pop_front(&t->retransmit_queue)))
          tcp_stream_delete_queued_segment(q);
      }
      if ((data[0] & 7) == 4) qzink_tcp_stream_close(t);
      if ((data[0] & 7) == 5) t->state = TCP_STREAM_CLOSE_WAIT;
      break;
    default:
      break;
  }
  size_t i = 1;
  std::vector<uint8_t> packet;
  while (i < size) {
    uint8_t op = data[i++];
    switch (op & 7) {
      case 0:
      case 1: {  // a segment
        if (i + 2 > size) break;
        size_t n = static_cast<size_t>(data[i] << 8 | data[i + 1]) % 1600;
        i += 2;
        n = std::min(n, size - i);
        packet.assign(20 + n, 0);
        memcpy(packet.data() + 20, data + i, n);
        i += n;
        uint32_t src = addr("169.254.10.1"), dst = addr("169.254.192.192");
        qzink_write_ipv4_header(packet.data(), 0, static_cast<uint16_t>(packet.size()), 1, 6, src, dst);
        if ((op & 1) && n >= 20) {
          uint8_t *s = packet.data() + 20;
          qzink_put16(s + 2, 40000);
          s[16] = s[17] = 0;
          qzink_put16(s + 16, qzink_fold(qzink_sum(s, n, qzink_pseudo_sum(src, dst, 6, static_cast<uint32_t>(n)))));
        }
        qzink_tcp_stream_input(t, packet.data(), packet.size());
        break;
      }
      case 2:
        if (o.armed) {
          o.armed = false;
          o.fn(o.arg);
        }
        break;
      case 3: {
        // Up to 31 hundreds of bytes: the source holds the largest write.
        static const uint8_t bytes[(0xff >> 3) * 100] = {};
        qzink_tcp_stream_write(t, bytes, (op >> 3) * 100u);
        break;
      }
      case 4: {
        uint8_t buf[4096];
        tcp_stream_read(t, buf, (op >> 3) * 128u);
        break;
      }
      case 5:
        qzink_tcp_stream_close(t);
        break;
      case 6:
        o.now += qz_dur_from_ms(op);
        break;
      default:
        if (op & 8)
          tcp_stream_cork_enable(t);
        else
          tcp_stream_cork_disable(t);
        break;
    }
  }
  tcp_stream_delete_tcb(t);
  return 0;
}
