// Any sequence of segments with any sequence numbers through the byte-stream
// reassembly: it stays inside its buffers, always makes progress, and every
// record it gives is one: its header's length is its size, and the start test
// passes on its own bytes wherever they hold all the test reads.
#include <algorithm>
#include <cstring>
#include <vector>

#include "base/tunnel/ptunnel_reassembly.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

// The start test reads bytes 5 to 7, and 8 to 27 of a first part, even
// where a record's length puts them past its end: such a short record was
// judged on the bytes that followed it in the stream, so only its header can
// be checked here.
static void check_record(const uint8_t *r, int32_t size) {
  FUZZ_CHECK(size >= 5 && r[0] == 0x17 && r[1] == 0x03 && r[2] == 0x01 && (r[3] << 8 | r[4]) + 5 == size,
             "not a record header, size %d", size);
  int32_t read_by_test = size >= 8 && r[7] != 0 ? 8 : 28;
  if (size >= read_by_test)
    FUZZ_CHECK(ptunnel_reassembly_record_size(r, (size_t)size) == size, "not a record, size %d", size);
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
        check_record(p.data + offset, length);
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
      check_record(record.data(), record_size);
    }
  }
  return 0;
}
