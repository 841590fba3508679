// Any sequence of segments with any sequence numbers through the byte-stream
// reassembly: it stays inside its buffers, always makes progress, and every
// record it gives passes the record start test at its full length.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/tunnel/ptunnel_reassembly.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

// Input: segments of [1-byte length][1-byte sequence step][bytes].
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static ptunnel_reassembly *ctx = ptunnel_reassembly_create();
  ptunnel_reassembly_reset(ctx, nullptr);
  uint32_t seq = 1000;
  size_t at = 0;
  while (at + 2 <= size) {
    size_t n = data[at] * 8u + 1;
    int step = (int8_t)data[at + 1];
    at += 2;
    n = std::min(n, size - at);
    std::vector<uint8_t> segment(data + at, data + at + n);  // exactly the segment's size on the heap
    at += n;
    seq += (uint32_t)(step * 16);
    ptunnel_packet p{segment.data(), (int32_t)n, {segment.data(), (uint32_t)n}, nullptr, nullptr};
    int32_t offset = 0;
    for (int guard = 0; offset < p.size; guard++) {
      FUZZ_CHECK(guard < 100000, "no progress");
      int32_t before = offset, length = 0;
      if (ptunnel_reassembly_handle_byte_stream(ctx, &p, &offset, seq + (uint32_t)offset, &length)) {
        FUZZ_CHECK(offset == before && length > 0 && offset + length <= p.size, "whole record %d", length);
        offset += length;
      } else {
        FUZZ_CHECK(offset > before || ptunnel_reassembly_buffers_in_use(ctx) > 0, "stalled");
      }
      FUZZ_CHECK(ptunnel_reassembly_buffers_in_use(ctx) <= PTUNNEL_REASSEMBLY_BUFFERS, "pool");
    }
    seq += (uint32_t)n;
    int32_t record_size;
    while (ptunnel_reassembly_have_packet(ctx, &record_size)) {
      std::vector<uint8_t> record((size_t)record_size);
      ptunnel_packet h{record.data(), record_size, {record.data(), (uint32_t)record_size}, nullptr, nullptr};
      uint32_t record_seq;
      ptunnel_reassembly_fetch_packet(ctx, &h, &record_seq);
      FUZZ_CHECK(ptunnel_reassembly_record_size(record.data(), record.size()) == record_size, "not a record");
    }
  }
  return 0;
}
