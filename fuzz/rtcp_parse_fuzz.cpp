// Any bytes as a compound RTCP packet, walked strictly and not. Beyond not
// crashing: results are documented codes, the cursor stays inside the
// bytes and moves forward, and what strict parsing accepts the loose one
// accepts too.
#include <vector>

#include "base/rtcp/rtcp.h"
#include "fuzz/fuzz_support.h"

namespace {
// 0 when the walk accepted everything; the packets it got through.
error_code walk(const std::vector<uint8_t> &in, bool strict, rtcp_parse_state_t *state, int *packets) {
  std::memset(state, 0, sizeof *state);
  *packets = 0;
  error_code r;
  do {
    int32_t before = state->next;
    r = rtcp_parse(in.data(), in.size(), strict, state);
    FUZZ_CHECK(r == ERROR_SUCCESS || r == ERROR_SYNTAX, "result %d", (int)r);
    if (r != ERROR_SUCCESS) break;
    if (state->next > before) {
      (*packets)++;
      FUZZ_CHECK(state->start == before && (size_t)state->next <= in.size(), "cursor %d..%d", state->start, state->next);
      FUZZ_CHECK(state->next - state->start == (int32_t)((in[before + 2] << 8 | in[before + 3]) + 1) * 4, "length");
      if (state->type == RTCP_TYPE_APP) {
        const rtcp_app_t &app = state->body.app;
        FUZZ_CHECK(app.app_data >= in.data() && app.app_data + app.app_data_length <= in.data() + in.size(), "APP data");
      }
    }
  } while (state->more);
  return r;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> in(data, data + size);
  static rtcp_parse_state_t loose, strict;
  int loose_packets, strict_packets;
  error_code l = walk(in, false, &loose, &loose_packets);
  error_code s = walk(in, true, &strict, &strict_packets);
  FUZZ_CHECK(s != ERROR_SUCCESS || l == ERROR_SUCCESS, "strict accepted what loose refused");
  FUZZ_CHECK(strict_packets <= loose_packets, "strict got further");
  return 0;
}
