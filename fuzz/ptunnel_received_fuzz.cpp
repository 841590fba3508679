// Arbitrary outer packets into a tunnel endpoint of either type, in any
// state: the input first picks the endpoint and how far its handshake gets,
// then gives packets, optionally addressed so that they pass admission, with
// sends and clock steps in between. Nothing may run past a buffer, assert,
// or keep a buffer after the endpoints are gone.
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "tests/support/ptunnel_test_pair.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

// Input: [type and side][packets exchanged first], then packets as
// [flags][length, 2 bytes][bytes]. Flags: 1 address it to the endpoint,
// 2 queue an inner packet there, 4 let it send, bits 3-7 milliseconds x 25.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  {
    test_pair t(data[0] & 1 ? PTUNNEL_TYPE_UDP : PTUNNEL_TYPE_TCP);
    t.client_config.no_checksum = t.server_config.no_checksum = true;
    t.start();
    for (int i = 0; i < data[1] % 24; i++)
      if (!t.step()) t.clock.advance(qz_dur_from_ms(50));
    test_endpoint &target = data[0] & 2 ? t.server : t.client;
    for (size_t at = 2; at + 3 <= size;) {
      uint8_t flags = data[at];
      size_t n = std::min((size_t)(data[at + 1] << 8 | data[at + 2]), size - at - 3);
      n = std::min(n, (size_t)TUNNELLED_PACKET_SIZE);
      bytes packet(data + at + 3, data + at + 3 + n);
      at += 3 + n;
      if ((flags & 1) && packet.size() >= 40 && ptunnel_is_valid(target.ps)) {
        bool udp = ptunnel_get_tunnel_type(target.ps) == PTUNNEL_TYPE_UDP;
        uint32_t from = ptunnel_get_daddr(target.ps), to = ptunnel_get_saddr(target.ps);
        ptunnel_debug_info info;
        ptunnel_get_debug_info(target.ps, &info);
        packet[0] = 0x45;
        packet[9] = udp ? 17 : 6;
        memcpy(packet.data() + 12, &from, 4);
        memcpy(packet.data() + 16, &to, 4);
        ptunnel_put16(packet.data() + 20, ptunnel_get_dst_port(target.ps));
        ptunnel_put16(packet.data() + 22, ptunnel_get_src_port(target.ps));
        ptunnel_put32(packet.data() + (udp ? 28 : 24), info.ack_number + (uint32_t)(int8_t)packet[2]);
        ptunnel_put32(packet.data() + (udp ? 32 : 28), info.next_seq_number);
        ptunnel_put16(packet.data() + 2, (uint16_t)packet.size());
      }
      t.deliver(target, packet);
      if (flags & 2) t.queue(target, inner_packet(20 + n * 7 % 1580, flags));
      if (flags & 4) t.send_one(target);
      t.clock.advance(qz_dur_from_ms((flags >> 3) * 25));
    }
  }
  FUZZ_CHECK(test_buffers::live.empty(), "%zu buffers kept", test_buffers::live.size());
  return 0;
}
