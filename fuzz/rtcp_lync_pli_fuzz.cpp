// Any bytes as a Lync picture-loss indication: parsing stays inside the
// bytes, and an accepted one built again parses to the same record.
#include <vector>

#include "base/rtcp/rtcp.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> in(data, data + size);
  rtcp_lync_pli_t pli{};
  error_code r = rtcp_lync_pli_parse(in.data(), in.data() + in.size(), &pli);
  FUZZ_CHECK(r == ERROR_SUCCESS || r == ERROR_SYNTAX, "result %d", (int)r);
  if (r != ERROR_SUCCESS) return 0;
  FUZZ_CHECK(size >= 12 && in[1] == RTCP_TYPE_PSFB && (in[0] & 0x1F) == RTCP_PSFB_PLI, "accepted a non-PLI");
  std::vector<uint8_t> out(24);
  rtcp_builder_t b{out.data(), out.size(), 0};
  FUZZ_CHECK(rtcp_packet_add_lync_pli(&b, &pli) == ERROR_SUCCESS, "build");
  rtcp_lync_pli_t back{};
  FUZZ_CHECK(rtcp_lync_pli_parse(out.data(), out.data() + b.length, &back) == ERROR_SUCCESS, "re-parse");
  FUZZ_CHECK(back.sender_ssrc == pli.sender_ssrc && back.media_ssrc == pli.media_ssrc && back.extended == pli.extended,
             "fields");
  if (pli.extended)
    FUZZ_CHECK(back.first_word == pli.first_word && !memcmp(back.base_layer_mask, pli.base_layer_mask, 8), "extension");
  return 0;
}
