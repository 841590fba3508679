// Any bytes to the qzif loader from memory, into picture memory whose size
// the first byte picks and which ends where the sanitizer watches. Beyond
// not crashing: a picture loaded lies inside that memory.
#include <vector>

#include "codecs/io/qzif/qzif.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const size_t bytes = size_t{256} << (data[0] & 15);
  std::vector<uint8_t> memory(bytes);
  image_t im{};
  if (qzif_load_image_from_memory(data + 1, size - 1, &im, memory.data(), memory.size()) != ERROR_SUCCESS) return 0;
  FUZZ_CHECK(im.width > 0 && im.height > 0, "size %dx%d", im.width, im.height);
  for (int p = 0; p < 4; p++) {
    if (im.plane[p] == nullptr) continue;
    FUZZ_CHECK(im.plane[p] >= memory.data() && im.plane[p] <= memory.data() + memory.size(), "plane %d outside", p);
  }
  return 0;
}
