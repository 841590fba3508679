// The erasure code's decode with any k, n, indices and packet bytes.
// Input: k, n, then k indices, then the packet bytes (k packets of the
// rest's size / k). Beyond not crashing: a decode that succeeds from the
// media packets alone leaves them as they were.
#include <cstring>
#include <memory>
#include <vector>

#include "codecs/video/h264/rtp/fec_code.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  int k = 1 + data[0] % 100, n = k + data[1] % (101 - k);
  data += 2;
  size -= 2;
  if (size < static_cast<size_t>(k)) return 0;
  std::vector<int> indices(static_cast<size_t>(k));
  bool all_media = true;
  for (int i = 0; i < k; i++) {
    indices[static_cast<size_t>(i)] = static_cast<int8_t>(data[i]);  // negatives too
    all_media = all_media && indices[static_cast<size_t>(i)] == i;
  }
  data += k;
  size -= static_cast<size_t>(k);
  size_t packet = size / static_cast<size_t>(k);
  if (packet == 0) return 0;
  auto code = std::make_unique<fec_code_t>();
  fec_new(code.get(), k, n);
  std::vector<std::vector<uint8_t>> held(static_cast<size_t>(k));
  std::vector<uint8_t *> ptrs;
  for (int i = 0; i < k; i++) {
    held[static_cast<size_t>(i)].assign(data + static_cast<size_t>(i) * packet, data + static_cast<size_t>(i + 1) * packet);
    ptrs.push_back(held[static_cast<size_t>(i)].data());
  }
  std::vector<uint8_t> scratch(packet * static_cast<size_t>(k));
  int rc = fec_decode(code.get(), ptrs.data(), indices.data(), packet, scratch.data());
  if (rc == 0 && all_media)
    for (int i = 0; i < k; i++)
      FUZZ_CHECK(memcmp(ptrs[static_cast<size_t>(i)], data + static_cast<size_t>(i) * packet, packet) == 0,
                 "media packet %d changed", i);
  return 0;
}
