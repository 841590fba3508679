// Any bytes as an RTP header. Beyond not crashing: a header that reads has
// the length its record says, writes back to the same bytes, and the
// sequence ordering is a strict order on any two packets.
#include <vector>

#include "base/rtp/rtp.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> in(data, data + size);  // exactly the input's size on the heap
  rtp_header_t h;
  size_t length = size;
  error_code r = rtp_header_read(&h, in.data(), &length);
  FUZZ_CHECK(r == ERROR_SUCCESS || r == ERROR_INVALID_ARGUMENT, "result %d", (int)r);
  FUZZ_CHECK(length >= 12, "length %zu", length);
  if (r != ERROR_SUCCESS) {
    FUZZ_CHECK(length > size || size < 12 || (data[0] & 0xC0) != 0x80, "refused %zu of %zu", length, size);
  } else {
    FUZZ_CHECK(length <= size && length == rtp_header_get_size(&h), "length %zu of %zu", length, size);
    std::vector<uint8_t> out(length);
    size_t written = out.size();
    FUZZ_CHECK(rtp_header_write(&h, out.data(), &written) == ERROR_SUCCESS && written == length, "write");
    size_t fixed = length - 4u * h.extension_length;  // the extension's data words are not the record's
    FUZZ_CHECK(std::equal(out.begin(), out.begin() + (long)fixed, in.begin()), "header bytes differ");
  }
  if (size >= 8) {
    uint8_t a[4] = {0x80, 0, data[4], data[5]}, b[4] = {0x80, 0, data[6], data[7]};
    rtp_packet_t pa{4, a, 0, 0}, pb{4, b, 0, 0};
    bool ab = rtp_packet_less_than(&pa, &pb), ba = rtp_packet_less_than(&pb, &pa);
    FUZZ_CHECK(!(ab && ba), "both ways");
    FUZZ_CHECK(ab || ba || (a[2] == b[2] && a[3] == b[3]), "unordered distinct numbers");
  }
  return 0;
}
