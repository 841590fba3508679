// Any bytes as an outer tunnel packet: the header checks, the description,
// the checksums and the reply RST stay inside the input, and a reply RST is
// itself a well-formed packet with valid sums.
#include <cstring>
#include <vector>

#include "base/tunnel/ptunnel_checksum.h"
#include "base/tunnel/ptunnel_debug.h"
#include "base/tunnel/ptunnel_helper.h"
#include "base/tunnel/ptunnel_rst.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> in(data, data + size);  // exactly the input's size on the heap
  char text[512];
  ptunnel_debug_print_packet_raw(in.data(), in.size(), text, sizeof text);
  FUZZ_CHECK(strlen(text) < sizeof text, "unterminated");
  char tiny[3];
  ptunnel_debug_print_packet_raw(in.data(), in.size(), tiny, sizeof tiny);
  char m[128];
  ptunnel_helper_valid_icmp_header(in.data(), in.size(), m, sizeof m);
  ptunnel_helper_valid_tcp_header(in.data(), in.size(), m, sizeof m);
  ptunnel_helper_valid_udptun_header(in.data(), in.size(), m, sizeof m);

  uint8_t rst[40];
  size_t n = ptunnel_send_rst_raw(in.data(), in.size(), rst, sizeof rst);
  FUZZ_CHECK(n == 0 || n == 37 || n == 40, "rst %zu", n);
  if (n) {
    FUZZ_CHECK(ptunnel_helper_valid_ip_header(rst, n, nullptr, 0), "rst ip");
    FUZZ_CHECK(ptunnel_checksum_sum(rst, 20, 0) == 0xFFFF, "rst ip sum");
    std::vector<uint8_t> again(rst, rst + n);
    FUZZ_CHECK(ptunnel_checksum_update_raw(again.data(), n) && !memcmp(again.data(), rst, n), "rst sums");
  }

  ptunnel_packet pkt{in.data(), (int32_t)in.size(), {in.data(), (uint32_t)in.size()}, nullptr, nullptr};
  bool updated = ptunnel_checksum_update(&pkt);
  uint16_t sum;
  FUZZ_CHECK(!updated || ptunnel_checksum_get_transport_checksum(&pkt, &sum), "transport sum");
  if (updated && (in[0] & 0x0F) >= 5) {
    // A second pass over its own output changes nothing (below five words
    // the headers overlap and one sum feeds the other).
    std::vector<uint8_t> again = in;
    ptunnel_checksum_update_raw(again.data(), again.size());
    FUZZ_CHECK(again == in, "not idempotent");
  }
  return 0;
}
