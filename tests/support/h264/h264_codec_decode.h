#pragma once
// Decodes an Annex B stream through a registered decoder (ids 3 or 4):
// units go into a lump stream and next() runs after each, as a decode
// process does, optionally with a pause after each.

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/h264/h264_annexb.h"
#include "tests/support/h264/h264_decode_compare.h"

// Asynchronous next() parses in block tasks: waits (at most 30 s) until
// the decoder has released every lump up to `last`.
inline bool h264_wait_consumed(lump_stream_t *stream, uint64_t last) {
  for (int i = 0; i < 30000; i++) {
    os_cond_obtain(&stream->cond);
    const bool done = stream->lump_start >= last;
    os_cond_release(&stream->cond);
    if (done) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

struct h264_codec_decode_result {
  error_code init = ERROR_UNKNOWN;
  h264_frames frames;
};

inline h264_codec_decode_result h264_decode_with_codec(const std::vector<uint8_t> &stream, uint32_t id,
                                                       const h264_codec_threading &threading = {},
                                                       const std::vector<std::pair<std::string, std::string>> &params = {},
                                                       int alloc_width = 0, int alloc_height = 0,
                                                       std::chrono::microseconds pause = {},
                                                       int macroblock_limit = 0,
                                                       const std::function<void()> &before_destroy = {}) {
  h264_codec_decode_result out;
  h264_test_lumps ring(1 << 22, 64, 1 << 20);
  lump_stream_t &lump_stream = ring.stream;
  std::unique_ptr<h264_test_block_tasks> tasks;
  video_codec_t codec{};
  if (video_decoder_create(&codec, id) != ERROR_SUCCESS) return out;
  for (const auto &p : params) video_decoder_set_parameter(&codec, p.first.c_str(), p.second.c_str());
  if (alloc_width > 0) {
    // Memory for the stream's own size keeps each decoder small.
    codec_config_t size{};
    codec_param_t &p = size.params[size.count++];
    p.id = CODEC_P_VIDEO_ALLOC_IMAGE_SIZE;
    p.value.image_size = {static_cast<uint32_t>(alloc_width) << 16 | static_cast<uint32_t>(alloc_height), 30, 0};
    video_decoder_configure(&codec, &size);
  }
  // No parameter lowers the limit below its default: the record is set
  // directly, as a caller that sized its decoder smaller would.
  if (macroblock_limit > 0)
    static_cast<h264_decoder_config_t *>(codec.priv)->alloc_frame_size_limit = macroblock_limit;
  h264_codec_set_threading(&codec, threading, &tasks);
  out.init = video_decoder_init(&codec);
  if (out.init == ERROR_SUCCESS) {
    video_decoder_attach_stream(&codec, &lump_stream, h264_keep_frame, nullptr, &out.frames);
    uint64_t last = 0;
    for (const auto &unit : h264_split_annexb(stream)) {
      if (unit.size() > lump_stream.max_lump_size) continue;
      stream_wait_for_lump_space(&lump_stream);
      last = h264_lump_put(&lump_stream, unit);
      video_decoder_next(&codec, last);
      // A sender's pace: the decoder runs dry between units.
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }
  if (threading.async) h264_wait_consumed(&lump_stream, lump_stream.lump_end);
  if (before_destroy) before_destroy();
  // Destroy finishes the last picture and waits for the workers.
  video_decoder_destroy(&codec);
  return out;
}
