// Any file to the BMP reader, into a BLANK, RGB or BGRA picture whose buffer
// ends exactly where the sanitizer watches. The first byte picks the
// picture's format and buffer size; the rest is the file. Beyond not
// crashing: a picture read is positive in size and inside its buffer.
#include <vector>

#include "codecs/io/io.h"
#include "fuzz/fuzz_file.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const uint32_t kFormats[4] = {IMAGE_FORMAT_BLANK, IMAGE_FORMAT_RGB, IMAGE_FORMAT_BGRA,
                                       IMAGE_FORMAT_BGR};
  const uint32_t format = kFormats[data[0] & 3];
  const size_t bytes = size_t{64} << (data[0] >> 4 & 7);
  fuzz_file file(data + 1, size - 1);
  io_t io{};
  FUZZ_CHECK(io_create(&io, IO_TYPE_IMAGE_IN, "bitmap") == ERROR_SUCCESS, "create");
  FUZZ_CHECK(io_open(&io, file.path.c_str()) == ERROR_SUCCESS, "open");
  std::vector<uint8_t> buffer(bytes);
  image_t im{};
  im.format = format;
  im.raw = buffer.data();
  im.raw_size = static_cast<int>(bytes);
  if (input_image(&io, &im, nullptr) == ERROR_SUCCESS) {
    FUZZ_CHECK(im.width > 0 && im.height > 0, "size %dx%d", im.width, im.height);
    FUZZ_CHECK(im.plane[0] == im.raw, "plane");
    FUZZ_CHECK(static_cast<int64_t>(im.pitch[0]) * im.height <= im.raw_size, "rows past the buffer");
    FUZZ_CHECK(im.pitch[0] >= 3 * im.width, "pitch %d for width %d", im.pitch[0], im.width);
  }
  io_close(&io);
  return 0;
}
