// Any file to the photo decoder with any reduction and crop, and any APP1
// payload to the EXIF reader. The first 19 bytes choose the mode, the size,
// the crop type and the rectangle (little-endian 32-bit x, y, w, h); the
// rest is the file. Beyond not crashing: a decoded picture has the size the
// parameters promise, turns upright and converts.
#include <cstring>

#include "fuzz/fuzz_file.h"
#include "fuzz/fuzz_support.h"
#include "phone/preview/image_helpers.h"
#include "phone/preview/jpeg_decode.h"

namespace {

uint32_t le32(const uint8_t *p) { return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz_log::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 19) return 0;
  const uint32_t mode = data[0] % 3, n = uint32_t{data[1]} * 8, type = data[2] % 4;
  const jpeg_crop crop{type, le32(data + 3), le32(data + 7), le32(data + 11), le32(data + 15)};
  const uint32_t orientation = jpeg_exif_orientation_from_app1(data + 19, size - 19);
  FUZZ_CHECK(orientation <= 8, "orientation %u", orientation);
  fuzz_file file(data + 19, size - 19);
  jpeg_info info{};
  image_t picture{};
  const error_code err = image_from_jpeg(file.path.c_str(), mode, n, &info, &picture, &crop);
  if (err != ERROR_SUCCESS) {
    FUZZ_CHECK(picture.raw == nullptr, "a failed decode left a buffer");
    return 0;
  }
  jpeg_parse_parameters p{};
  FUZZ_CHECK(jpeg_generate_parse_parameters(info.width, info.height, info.exif_orientation, mode, n, &p, &crop) ==
                 ERROR_SUCCESS,
             "parameters");
  FUZZ_CHECK(picture.width == p.output_width && picture.height == p.output_height, "size %dx%d, promised %dx%d",
             picture.width, picture.height, p.output_width, p.output_height);
  FUZZ_CHECK(image_rotate_by_exif_orientation_inplace(&picture, info.exif_orientation) == ERROR_SUCCESS, "rotate");
  image_t yuv{};
  FUZZ_CHECK(image_convert_to_yuv(&yuv, &picture) == ERROR_SUCCESS, "convert format %u", picture.format);
  image_reset(&yuv);
  image_reset(&picture);
  return 0;
}
