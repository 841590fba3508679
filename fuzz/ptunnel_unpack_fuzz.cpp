// Arbitrary payloads unpacked as DATA payloads of either tunnel type, one
// outer packet after another so that parts and byte-stream records can
// join across them. Inner packets must lie inside what was received, and
// every buffer must come back.
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "tests/support/ptunnel_test_pair.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

// Input: [type], then payloads as [length, 2 bytes][sequence step][bytes].
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  {
    bool udp = data[0] & 1;
    test_pair t(udp ? PTUNNEL_TYPE_UDP : PTUNNEL_TYPE_TCP);
    t.start();
    size_t headers = udp ? 37 : 40;
    uint32_t seq = 1000;
    for (size_t at = 1; at + 3 <= size;) {
      size_t n = std::min((size_t)(data[at] << 8 | data[at + 1]), size - at - 3);
      n = std::min(n, (size_t)TUNNELLED_PACKET_SIZE - headers);
      seq += (uint32_t)(int8_t)data[at + 2] * 8;
      bytes packet(headers, 0);
      packet[0] = 0x45;
      packet[9] = udp ? 17 : 6;
      ptunnel_put32(packet.data() + (udp ? 28 : 24), seq);
      if (!udp) packet[32] = 0x50;
      packet.insert(packet.end(), data + at + 3, data + at + 3 + n);
      ptunnel_put16(packet.data() + 2, (uint16_t)packet.size());
      at += 3 + n;
      seq += (uint32_t)n;
      ptunnel_packet *p = test_buffers::packet(packet);
      std::vector<ptunnel_packet> outs(40);
      for (size_t i = 0; i + 1 < outs.size(); i++) outs[i].next = &outs[i + 1];
      ptunnel_DEBUG_ONLY_untunnel_data(t.client.ps, p, outs.data());
      if (p->data) test_buffers::free(nullptr, p);
      delete p;
      for (auto &o : outs)
        if (o.data) {
          FUZZ_CHECK(o.size >= 20 && o.size <= TUNNELLED_PACKET_SIZE, "inner packet of %d bytes", o.size);
          FUZZ_CHECK(o.data >= o.mem.ptr && o.data + o.size <= o.mem.ptr + o.mem.size, "outside its buffer");
          test_buffers::free(nullptr, &o);
        }
    }
  }
  FUZZ_CHECK(test_buffers::live.empty(), "%zu buffers kept", test_buffers::live.size());
  return 0;
}
