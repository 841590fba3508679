// Any bytes read as a whole compound, written back and read again: the
// write succeeds and the second reading gives the same records.
#include <vector>

#include "base/rtcp/rtcp.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/rtcp_fuzz_compare.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> in(data, data + size);
  static rtcp_packet_t first, second;
  error_code r = rtcp_packet_read(&first, in.data(), in.size(), size & 1);
  FUZZ_CHECK(r == ERROR_SUCCESS || r == ERROR_SYNTAX || r == ERROR_INSUFFICIENT_RESOURCES, "read %d", (int)r);
  FUZZ_CHECK(first.count <= RTCP_MAX_ITEMS, "count %d", first.count);
  if (first.count == 0) return 0;

  // Ten of the largest records fit; then a capacity picked from the input
  // must either fit exactly or be refused without writing past it.
  static std::vector<uint8_t> out(10 * 27000);
  size_t length = out.size();
  FUZZ_CHECK(rtcp_packet_write(&first, out.data(), &length) == ERROR_SUCCESS, "write");
  size_t written = length;
  std::vector<uint8_t> tight(data[0] % (written + 1));
  size_t small = tight.size();
  error_code t = rtcp_packet_write(&first, tight.data(), &small);
  FUZZ_CHECK(t == (small >= written && tight.size() >= written ? ERROR_SUCCESS : ERROR_INSUFFICIENT_RESOURCES),
             "tight write %d", (int)t);

  std::vector<uint8_t> again(out.begin(), out.begin() + (long)written);
  FUZZ_CHECK(rtcp_packet_read(&second, again.data(), again.size(), false) == ERROR_SUCCESS, "re-read");
  FUZZ_CHECK(second.count == first.count, "count %d then %d", first.count, second.count);
  for (int i = 0; i < first.count; i++) {
    FUZZ_CHECK(first.items[i].type == second.items[i].type, "type of item %d", i);
    FUZZ_CHECK(fuzz_same_body(first.items[i].type, first.items[i].body, second.items[i].body), "item %d (type %d)", i,
               first.items[i].type);
  }
  return 0;
}
