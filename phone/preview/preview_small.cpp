// The small preview carried inside a message: one blurred picture of at most
// 128 by 128 coded by the H.264 encoder at a fixed quantiser behind a 4-byte
// header, and its expansion back into a JPEG of four times its size.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/image/image_pool.h"
#include "base/image/image_scale.h"
#include "base/qzc/debug/debug.h"
#include "codecs/generic/codec_config.h"
#include "codecs/video/generic/util/image_filter.h"
#include "codecs/video/generic/video_codec.h"
#include "phone/preview/image_helpers.h"
#include "phone/preview/jpeg_decode.h"
#include "phone/preview/preview.h"
#include "phone/preview/preview_decode.h"

namespace {

// Twice the reach of the 5 by 5 filter, so no pixel that is kept was blurred from beyond the
// padded picture's edge.
constexpr int preview_border = 4;
// Four attempts at most: 35, 40, 45 and 50, from the finest to the coarsest.
constexpr int first_quantiser = 35, last_quantiser = 50, quantiser_step = 5;
constexpr uint32_t encoder_stream_data = 16384, encoder_stream_lumps = 256;
// Well above the 1023 bytes a preview may have, so a picture that is moderately too large still
// fits here and code_preview can measure it and try a coarser quantiser.
constexpr size_t encoder_output_size = 4096;

// What the encoder's units are collected into.
struct encode_output {
  uint8_t bytes[encoder_output_size];
  size_t used;
  bool overflowed;
  uint64_t taken;  // the newest unit taken
};

void encode_callback(lump_stream_t *stream, uint64_t index, void *user) {
  auto *out = static_cast<encode_output *>(user);
  // One call may announce several units, so everything after the last one taken is copied.
  // Numbering starts at 1, which is why a zeroed output begins correctly.
  for (uint64_t i = out->taken + 1; i <= index; i++) {
    const lump_t *lump = stream_lump(stream, i);
    // This is the format count_units reads: a length of 127 is the byte 0x7F, and 300 is 0x81
    // 0x2C. Two bytes reach 32767, where the first is 0xFF.
    const size_t n = lump->end_bit / 8, prefix = n < 128 ? 1 : 2;
    // Prefix and unit are stored together or not at all. After a refusal a later, shorter unit may
    // still be stored, so the bytes mean something only while overflowed is false.
    if (n < 32768 && out->used + prefix + n < encoder_output_size) {
      if (prefix == 1) {
        out->bytes[out->used++] = static_cast<uint8_t>(n);
      } else {
        out->bytes[out->used++] = static_cast<uint8_t>(0x80 + (n >> 8));
        out->bytes[out->used++] = static_cast<uint8_t>(n & 0xFF);
      }
      memcpy(out->bytes + out->used, lump->data, n);
      out->used += n;
      QZ_LOG(DEBUG_TEST, DEBUG_LEVEL_INFO,
             "Copied lump of length %d bytes from encoder into output buffer, now using %d/%d", static_cast<int>(n),
             static_cast<int>(out->used), static_cast<int>(encoder_output_size));
    } else {
      QZ_WARN(DEBUG_PHONE, "Cannot store %d bytes, buffer is full", static_cast<int>(n));
      out->overflowed = true;
    }
  }
  // Released only after the copy, because the lump data belongs to the stream.
  stream_release_lumps(stream, index);
  if (index > out->taken) out->taken = index;
}

// Codes the picture once at `quantiser` into *out.
error_code encode_once(image_t *picture, int quantiser, encode_output *out) {
  // Every attempt gets a new codec and a new stream, so nothing carries over from the previous
  // quantiser.
  video_codec_t codec{};
  error_code err = video_encoder_create(&codec, VIDEO_CODEC_H264);
  if (err != ERROR_SUCCESS) return err;
  char qp[16];
  snprintf(qp, sizeof qp, "%d", quantiser);
  err = video_encoder_set_parameter(&codec, "qp", qp);
  if (err == ERROR_SUCCESS) {
    // Pictures of the preview's own size, not a camera's.
    codec_config_t size{};
    codec_param_t &p = size.params[size.count++];
    p.id = CODEC_P_VIDEO_ALLOC_IMAGE_SIZE;
    p.value.image_size = {uint32_t(picture->width) << 16 | uint32_t(picture->height), 30, 0};
    err = video_encoder_configure(&codec, &size);
  }
  if (err == ERROR_SUCCESS) err = video_encoder_init(&codec);
  const uint32_t stream_bytes = encoder_stream_data + encoder_stream_lumps * sizeof(lump_t);
  QZ_LOG(DEBUG_TEST, DEBUG_LEVEL_INFO, "Allocating %d bytes for encoder stream", static_cast<int>(stream_bytes));
  // One block holds both parts: 16384 bytes of unit data, then the 256 lumps. The offset is a
  // multiple of 16, which keeps the lump array aligned.
  auto *block = static_cast<uint8_t *>(calloc(1, stream_bytes));
  lump_stream_t stream{};
  if (!block) err = ERROR_OUT_OF_MEMORY;
  if (err == ERROR_SUCCESS) {
    auto *lumps = reinterpret_cast<lump_t *>(block + encoder_stream_data);
    err = stream_init(&stream, block, encoder_stream_data, encoder_stream_data / 2, lumps, encoder_stream_lumps);
  }
  *out = encode_output{};
  // The output was just cleared, so a retry does not append to the last attempt and its unit count
  // starts again with the new stream.
  if (err == ERROR_SUCCESS) err = video_encoder_attach_stream(&codec, &stream, encode_callback, out);
  if (err == ERROR_SUCCESS) err = video_encoder_attach_frame(&codec, picture, 0);
  if (err == ERROR_SUCCESS) {
    QZ_LOG(DEBUG_TEST, DEBUG_LEVEL_INFO, "Have attached frame");
    video_encoder_next(&codec, picture->height);
    QZ_LOG(DEBUG_TEST, DEBUG_LEVEL_INFO, "Have encoded a frame");
  }
  // The codec goes first, since it is attached to the stream, and the stream goes before the block
  // that holds its data and lumps.
  video_encoder_destroy(&codec);
  if (block) {
    stream_destroy(&stream);
    free(block);
  }
  return err;
}

// The blurred picture of round_up_16(w) by round_up_16(h) the encoder codes,
// in a pool picture of *pool over *block.
error_code preview_picture(const image_t *upright, image_pool_t *pool, uint8_t **block, image_t **picture) {
  // The padding also fills the rounding to 16 with mirrored pixels: 125 by 93 is extended to 128
  // by 96 and, with the border, to 136 by 104.
  image_t padded, i420, blurred;
  error_code err = image_yuv_pad(&padded, upright, preview_border);
  if (err != ERROR_SUCCESS) return err;
  err = image_convert_yuv_to_i420(&i420, &padded);
  image_reset(&padded);
  if (err != ERROR_SUCCESS) return err;
  err = image_make_i420(&blurred, i420.width, i420.height);
  if (err == ERROR_SUCCESS) err = image_filter_gauss5x5(&blurred, &i420);
  image_reset(&i420);
  if (err != ERROR_SUCCESS) {
    image_reset(&blurred);
    return err == ERROR_OUT_OF_MEMORY ? err : ERROR_UNKNOWN;
  }
  const int w16 = round_up_16(upright->width), h16 = round_up_16(upright->height);
  // Room for the pool entry, 128 further bytes and the three I420 planes. For 128 by 96 the planes
  // take 12288 + 2 * 3072 = 18432 bytes.
  const size_t size = sizeof(image_pool_entry_t) + 128 + size_t(w16) * h16 + 2 * size_t(w16 / 2) * (h16 / 2);
  *block = static_cast<uint8_t *>(calloc(1, size));
  image_pool_init(pool);
  if (!*block) {
    err = ERROR_OUT_OF_MEMORY;
  } else if (image_pool_setup_pics_generic(pool, *block, size, w16, h16) < 1) {
    QZ_WARN(DEBUG_PHONE, "Pool not big enough?");
    err = ERROR_UNKNOWN;
  } else if (!(*picture = image_pool_alloc(pool))) {
    QZ_WARN(DEBUG_PHONE, "Failed to allocate image from pool");
    err = ERROR_UNKNOWN;
  } else {
    // Cuts off the border but keeps the mirrored rounding, because the encoder is given whole
    // blocks of 16. On a failure here *block and *picture stay set, and generate_preview releases
    // them.
    image_t inner;
    err = image_offset(&inner, &blurred, preview_border, preview_border, w16, h16);
    if (err == ERROR_SUCCESS) err = image_copy(*picture, &inner);
  }
  image_reset(&blurred);
  return err;
}

// The preview at the quantisers 35 to 50 until one is under 1024 bytes.
error_code code_preview(image_t *picture, int width, int height, preview_result *out) {
  auto *output = static_cast<encode_output *>(calloc(1, sizeof(encode_output)));
  if (!output) return ERROR_OUT_OF_MEMORY;
  error_code err = ERROR_UNKNOWN;
  // Only a picture that is too large leads to another attempt; any other failure ends the search.
  for (int quantiser = first_quantiser;; quantiser += quantiser_step) {
    if (quantiser > last_quantiser) {
      QZ_WARN(DEBUG_PHONE, "Could not encode image to an acceptable size");
      err = ERROR_UNKNOWN;
      break;
    }
    err = encode_once(picture, quantiser, output);
    if (err != ERROR_SUCCESS) {
      err = ERROR_UNKNOWN;
      break;
    }
    if (output->used == 0) {
      QZ_WARN(DEBUG_PHONE, "No data written by encoder");
      err = ERROR_UNKNOWN;
      break;
    }
    if (output->overflowed) {
      QZ_WARN(DEBUG_PHONE, "Encoder output too large");
      err = ERROR_UNKNOWN;
      break;
    }
    QZ_INFO(DEBUG_PHONE, "Encoded image to %d bytes", static_cast<int>(output->used));
    // The header counts towards the limit, so 1019 bytes of units still fit (1023 in all) and 1020
    // do not.
    const size_t length = 4 + output->used;
    if (length >= PREVIEW_MAX_BYTES + 1) {
      QZ_INFO(DEBUG_PHONE, "Image is too big at quality %d (%d bytes)", quantiser, static_cast<int>(length));
      continue;
    }
    auto *preview = static_cast<uint8_t *>(malloc(length));
    if (!preview) {
      err = ERROR_OUT_OF_MEMORY;
      break;
    }
    preview[0] = 0;
    preview[1] = PREVIEW_VERSION;
    // The size before the rounding to 16, which expand_preview needs to cut the added part off
    // again. Both sides are at most 128 after the decode, so each fits in a byte.
    preview[2] = static_cast<uint8_t>(width);
    preview[3] = static_cast<uint8_t>(height);
    memcpy(preview + 4, output->bytes, output->used);
    QZ_INFO(DEBUG_PHONE, "Encoded image to %d bytes with quality %d", static_cast<int>(length), quantiser);
    // Set only on success, and from here on the buffer is the caller's.
    out->preview = preview;
    out->length = static_cast<int32_t>(length);
    err = ERROR_SUCCESS;
    break;
  }
  free(output);
  return err;
}

}  // namespace

error_code generate_preview(const char *jpeg_path, preview_result *out) {
  *out = preview_result{};
  QZ_INFO(DEBUG_PHONE, "Trying to generate v1 preview");
  jpeg_info info{};
  image_t upright;
  error_code err = preview_decode_upright(jpeg_path, JPEG_REDUCE_FIT, PREVIEW_MAX_SIDE, {JPEG_CROP_UPRIGHT, 0, 0, 0, 0},
                                          &upright, &info);
  // *out was cleared first, so its preview is null after a failure and may be passed to free().
  if (err != ERROR_SUCCESS) return err;
  image_pool_t pool{};
  uint8_t *block = nullptr;
  image_t *picture = nullptr;
  if (err == ERROR_SUCCESS) err = preview_picture(&upright, &pool, &block, &picture);
  if (err == ERROR_SUCCESS) err = code_preview(picture, upright.width, upright.height, out);
  if (err == ERROR_SUCCESS) {
    // info holds the size as stored in the file. An orientation that turns the picture on its side
    // swaps it: 1200 by 2000 with orientation 6 is displayed as 2000 by 1200.
    const bool flips = jpeg_exif_flips_dimensions(info.exif_orientation);
    out->display_width = static_cast<int32_t>(flips ? info.height : info.width);
    out->display_height = static_cast<int32_t>(flips ? info.width : info.height);
    out->crop_width = static_cast<int32_t>(flips ? info.display_height : info.display_width);
    out->crop_height = static_cast<int32_t>(flips ? info.display_width : info.display_height);
    out->preview_width = upright.width;
    out->preview_height = upright.height;
    out->exif_orientation = info.exif_orientation;
  }
  // The picture returns to the pool before the pool is closed, and the block is freed last because
  // the pool's picture lies in it.
  if (picture) image_pool_dec_ref(picture);
  if (block) image_pool_deinit(&pool);
  free(block);
  image_reset(&upright);
  return err;
}
