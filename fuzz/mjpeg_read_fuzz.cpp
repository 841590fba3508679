// Any JPEG frame stream to the frame reader, into a picture whose buffer
// size comes from the first byte and ends where the sanitizer watches.
// Beyond not crashing: every frame read fits its buffer.
#include <cstdio>
#include <vector>

#include "codecs/io/io_mjpeg.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  std::vector<uint8_t> input(data + 1, data + size);
  FILE *f = fmemopen(input.data(), input.size(), "rb");
  FUZZ_CHECK(f != nullptr, "fmemopen");
  std::vector<uint8_t> buffer(size_t{data[0]} * 16);
  image_t im{};
  im.raw = buffer.data();
  im.raw_size = static_cast<int>(buffer.size());
  for (int frame = 0; frame < 64; frame++) {
    qz_time t = 0;
    if (mjpeg_read_frame(f, &im, &t) != ERROR_SUCCESS) break;
    FUZZ_CHECK(im.format == IMAGE_FORMAT_JPEG && im.plane[0] == im.raw, "picture");
    FUZZ_CHECK(im.pitch[0] >= 0 && im.pitch[0] <= im.raw_size, "length %d in %d", im.pitch[0], im.raw_size);
  }
  fclose(f);
  return 0;
}
