// Any stream to the YUV4MPEG2 reader: the header line and frames, read into
// a picture laid out from the first two bytes (a BLANK picture of that size
// or an I420 one), whose buffer ends where the sanitizer watches. Beyond not
// crashing: a picture read has the stream's sane size.
#include <vector>

#include "codecs/io/io.h"
#include "codecs/io/io_yuv4mpeg.h"
#include "fuzz/fuzz_file.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const int w = 2 + (data[0] & 63), h = 2 + (data[1] & 63);
  const bool blank = data[1] & 128;
  // The header parser on its own, as a text.
  {
    y4m_header_t header;
    const std::string line = fuzz_text(data + 2, size - 2);
    if (y4m_parse_header(line.c_str(), &header) == ERROR_SUCCESS)
      FUZZ_CHECK(header.width > 0 && header.height > 0 && header.width <= IMAGE_MAX_WIDTH &&
                     header.height <= IMAGE_MAX_HEIGHT,
                 "header size %dx%d", header.width, header.height);
  }
  fuzz_file file(data + 2, size - 2);
  io_t io{};
  FUZZ_CHECK(io_create(&io, IO_TYPE_IMAGE_IN, "yuv4mpeg") == ERROR_SUCCESS, "create");
  if (io_open(&io, file.path.c_str()) == ERROR_SUCCESS) {
    const int pitches[3] = {w, w / 2, w / 2};
    const int bytes = w * h + 2 * (w / 2) * (h / 2);
    std::vector<uint8_t> buffer(static_cast<size_t>(bytes));
    image_t im{};
    image_make_helper(&im, IMAGE_FORMAT_I420, w, h, buffer.data(), bytes, 3, pitches);
    if (blank) im.format = IMAGE_FORMAT_BLANK;
    for (int frame = 0; frame < 4; frame++) {
      qz_time t = 0;
      if (input_image(&io, &im, &t) != ERROR_SUCCESS) break;
      FUZZ_CHECK(im.format == IMAGE_FORMAT_I420 && im.width <= w && im.height <= h, "picture %dx%d in %dx%d",
                 im.width, im.height, w, h);
    }
  }
  io_close(&io);
  return 0;
}
