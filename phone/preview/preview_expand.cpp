// Turning a received small preview back into a JPEG of four times its size.
// The header's width and height come from the sender: they are checked
// against the picture actually decoded before any view is taken of it.
#include <cstdlib>
#include <cstring>

#include "base/image/image_scale.h"
#include "base/qzc/debug/debug.h"
#include "codecs/generic/codec_config.h"
#include "codecs/video/generic/util/image_filter.h"
#include "codecs/video/generic/video_codec.h"
#include "phone/preview/image_helpers.h"
#include "phone/preview/preview.h"

namespace {

// The border gives the 5 by 5 filter neighbours at the picture's edges. It is enlarged along with
// the picture, so write_expanded skips 4 * 4 = 16 pixels to cut it off again.
constexpr int preview_border = 4, enlargement = 4;
// Zero bytes kept after the units in the copy being decoded; stream_init is given the size both
// with and without them.
constexpr size_t tail_padding = 32;

struct decoded_preview {
  image_t picture;  // an owned copy of the first picture decoded
  bool too_large;
};

// The decoder's pool pictures must all be back before it is destroyed, so
// the picture is copied out here.
void decoder_callback(image_t *picture, int64_t, void *user) {
  auto *out = static_cast<decoded_preview *>(user);
  const int w = picture->width - picture->crop_left - picture->crop_right;
  const int h = picture->height - picture->crop_top - picture->crop_bottom;
  QZ_INFO(DEBUG_PHONE, "Decoded an image of size %dx%d", w, h);
  // The first picture decides: once one is stored or refused for its size, later ones are ignored.
  if (out->picture.raw || out->too_large) return;
  if (w < 1 || h < 1 || w > PREVIEW_MAX_SIDE || h > PREVIEW_MAX_SIDE) {
    out->too_large = true;
    return;
  }
  // The view leaves out the cropping margins, and the copy gives the picture memory of its own. A
  // failure here leaves out->picture empty, which expand_preview reports as no image decoded.
  image_t view;
  if (image_offset(&view, picture, picture->crop_left, picture->crop_top, w, h) != ERROR_SUCCESS) return;
  if (image_make_i420(&out->picture, w, h) != ERROR_SUCCESS) return;
  if (image_copy(&out->picture, &view) != ERROR_SUCCESS) image_reset(&out->picture);
}

void decoder_rtcp_callback(const uint8_t *, size_t, void *) {}

// Units of the preview after its header: a count, or -1 when a prefix is
// cut off or a unit runs past the end.
int count_units(const uint8_t *data, size_t length) {
  int count = 0;
  for (size_t at = 4; at < length; count++) {
    size_t n = data[at];
    // A first byte under 128 is the whole length. Otherwise its low seven bits are the high part
    // of a two-byte length: 0x81 0x2C is 1 * 256 + 44 = 300.
    if (n < 128) {
      at += 1;
    } else {
      if (at + 1 >= length) return -1;
      n = (n - 0x80) << 8 | data[at + 1];
      at += 2;
    }
    // At this point `at` is at most length, so the subtraction cannot wrap, whereas a sum of at
    // and n would need its own overflow check.
    if (n > length - at) return -1;
    at += n;
  }
  return count;
}

// The count must come from count_units over the same bytes, since the loop below reads the
// prefixes without checking them again. The result tells only whether the decoder could be set up
// and attached; whether a picture came out is seen in *out.
error_code decode_units(uint8_t *data, size_t length, int count, decoded_preview *out) {
  // Units are numbered from 1, so entry 0 stays zeroed and one spare entry follows the last unit.
  auto *lumps = static_cast<lump_t *>(calloc(size_t(count) + 2, sizeof(lump_t)));
  if (!lumps) return ERROR_OUT_OF_MEMORY;
  lump_stream_t stream{};
  error_code err = stream_init(&stream, data, static_cast<uint32_t>(length + tail_padding),
                               static_cast<uint32_t>(length), lumps, uint64_t(count) + 2);
  if (err != ERROR_SUCCESS) {
    free(lumps);
    return err;
  }
  size_t at = 4;
  for (int i = 1; i <= count; i++) {
    size_t n = data[at];
    if (n < 128) {
      at += 1;
    } else {
      n = (n - 0x80) << 8 | data[at + 1];
      at += 2;
    }
    lumps[i] = lump_t{};
    // The lump points into data and owns nothing, so data has to stay in place until the codec is
    // gone.
    lumps[i].data = data + at;
    lumps[i].end_bit = static_cast<uint32_t>(8 * n);
    at += n;
  }
  stream.lump_end = uint64_t(count);
  video_codec_t codec{};
  err = video_decoder_create(&codec, VIDEO_CODEC_H264);
  if (err == ERROR_SUCCESS) {
    // Memory for the largest preview, not for a camera's pictures.
    codec_config_t size{};
    codec_param_t &p = size.params[size.count++];
    p.id = CODEC_P_VIDEO_ALLOC_IMAGE_SIZE;
    p.value.image_size = {uint32_t{PREVIEW_MAX_SIDE} << 16 | uint32_t{PREVIEW_MAX_SIDE}, 30, 0};
    video_decoder_configure(&codec, &size);
    err = video_decoder_init(&codec);
  }
  if (err == ERROR_SUCCESS) err = video_decoder_attach_stream(&codec, &stream, decoder_callback, decoder_rtcp_callback, out);
  if (err == ERROR_SUCCESS) video_decoder_next(&codec, uint64_t(count));
  // Destroying ends the last picture.
  if (codec.priv) video_decoder_destroy(&codec);
  stream_destroy(&stream);
  free(lumps);
  return err;
}

// Pads, blurs and enlarges the decoded picture and writes the header's
// width and height of it, four times over.
error_code write_expanded(const image_t *decoded, int width, int height, const char *target) {
  image_t padded, blurred, large, yuv{};
  error_code err = image_i420_pad(&padded, decoded, preview_border);
  if (err != ERROR_SUCCESS) return ERROR_UNKNOWN;
  err = image_make_i420(&blurred, padded.width, padded.height);
  if (err == ERROR_SUCCESS) err = image_filter_gauss5x5(&blurred, &padded);
  image_reset(&padded);
  if (err == ERROR_SUCCESS) err = image_make_i420(&large, enlargement * blurred.width, enlargement * blurred.height);
  if (err == ERROR_SUCCESS) {
    err = image_scale(&large, &blurred);
    // The view drops the border and whatever the encoder's rounding to 16 added. For a header of
    // 100 by 75 over a decoded 112 by 80 it starts at (16, 16) and measures 400 by 300.
    image_t view;
    if (err == ERROR_SUCCESS)
      err = image_offset(&view, &large, enlargement * preview_border, enlargement * preview_border,
                         enlargement * width, enlargement * height);
    if (err == ERROR_SUCCESS) err = image_convert_to_yuv(&yuv, &view);
    if (err == ERROR_SUCCESS) err = write_image_t_to_disk(&yuv, target);
    image_reset(&large);
  }
  image_reset(&blurred);
  image_reset(&yuv);
  return err;
}

}  // namespace

error_code expand_preview(const char *target_path, const uint8_t *data, size_t length) {
  if (length < 2) return ERROR_END_OF_FILE;
  // The version is big-endian and is judged before the rest of the header is required, so two
  // bytes are enough to report a mismatch.
  const int version = data[0] * 256 + data[1];
  if (version != PREVIEW_VERSION) {
    if (version == 0)
      QZ_INFO(DEBUG_PHONE, "Ignoring old preview (version %d)", version);
    else
      QZ_WARN(DEBUG_PHONE, "Unrecognised preview version %d (%d %d)", version, data[0], data[1]);
    return ERROR_VERSION_MISMATCH;
  }
  QZ_INFO(DEBUG_PHONE, "Expanding image...");
  if (length < 4) return ERROR_END_OF_FILE;
  const int width = data[2], height = data[3];
  if (width < 1 || height < 1 || width > PREVIEW_MAX_SIDE || height > PREVIEW_MAX_SIDE) {
    QZ_WARN(DEBUG_PHONE, "Invalid preview size %dx%d", width, height);
    return ERROR_UNKNOWN;
  }
  // A bare header is refused here, as count_units would return 0 for it and not -1. The upper
  // limit on length keeps the padded size within the 32 bits that stream_init is given.
  const int count = length < 5 ? -1 : count_units(data, length);
  if (count < 0 || length > UINT32_MAX - tail_padding) {
    QZ_WARN(DEBUG_PHONE, "Invalid data, cannot count lumps");
    return ERROR_UNKNOWN;
  }
  QZ_INFO(DEBUG_PHONE, "%d lumps", count);
  auto *copy = static_cast<uint8_t *>(calloc(1, length + tail_padding));
  if (!copy) return ERROR_OUT_OF_MEMORY;
  memcpy(copy, data, length);
  decoded_preview decoded{};
  error_code err = decode_units(copy, length, count, &decoded);
  free(copy);
  if (err != ERROR_SUCCESS) {
    image_reset(&decoded.picture);
    return err == ERROR_OUT_OF_MEMORY ? err : ERROR_UNKNOWN;
  }
  if (!decoded.picture.raw) {
    QZ_WARN(DEBUG_PHONE, decoded.too_large ? "Decoded picture is larger than a preview" : "No image decoded");
    return ERROR_UNKNOWN;
  }
  // A smaller header is normal, because the coded size is rounded up to 16. A larger one would
  // make the view in write_expanded reach outside the decoded picture.
  if (width > decoded.picture.width || height > decoded.picture.height) {
    QZ_WARN(DEBUG_PHONE, "Preview header %dx%d is larger than the decoded %dx%d", width, height,
            decoded.picture.width, decoded.picture.height);
    image_reset(&decoded.picture);
    return ERROR_UNKNOWN;
  }
  err = write_expanded(&decoded.picture, width, height, target_path);
  image_reset(&decoded.picture);
  if (err == ERROR_SUCCESS) QZ_INFO(DEBUG_PHONE, "Completed expanding image");
  return err;
}
