#pragma once
// The registered H.264 decoders as the decoder-front fuzzers drive them:
// one byte of the input picks the codec id, Lync units, the threading
// method, asynchronous next(), the frame-check mode and scalable units.
#include <vector>

#include "base/qzc/os/block_task.h"
#include "base/qzc/os/cpu_set.h"
#include "codecs/video/generic/video_codec.h"
#include "codecs/video/h264/h264_decoder.h"

struct h264_fuzz_decoder {
  video_codec_t codec{};
  bool async = false;
  bool ready = false;

  // bit 0 "qzv", bit 1 Lync, bits 2-3 threading method, bit 4 asynchronous,
  // bits 5-6 frame-check mode (1, which aborts in tests, reads as 3), bit 7
  // scalable units.
  h264_fuzz_decoder(uint8_t flavour, lump_stream_t *stream) {
    const uint32_t id = flavour & 1 ? VIDEO_CODEC_QZV : VIDEO_CODEC_H264;
    if (video_decoder_create(&codec, id) != ERROR_SUCCESS) return;
    if (flavour & 2) video_decoder_set_parameter(&codec, "lync", "1");
    if (flavour & 128) video_decoder_set_parameter(&codec, "svc_allowed", "1");
    const int frame_check = (flavour >> 5) & 3;
    video_decoder_set_parameter(&codec, "frame_check_sei", frame_check == 1 ? "3" : frame_check == 2 ? "2" : frame_check == 3 ? "3" : "0");
    codec_config_t size{};
    codec_param_t &p = size.params[size.count++];
    p.id = CODEC_P_VIDEO_ALLOC_IMAGE_SIZE;
    p.value.image_size = {352u << 16 | 288u, 30, 0};
    video_decoder_configure(&codec, &size);
    const int method = (flavour >> 2) & 3;
    if (method == 3) {
      async = (flavour & 16) != 0;
      video_decoder_set_block_tasks(&codec, pool(), async ? 1 : 0);
    } else if (method != 0) {
      video_decoder_set_parameter(&codec, "threading_method", method == 1 ? "1" : "2");
      qz_cpu_set cpus;
      qz_cpu_set_init(&cpus);
      qz_cpu_set_set(&cpus, 0, true);
      qz_cpu_set_set(&cpus, 1, true);
      video_decoder_set_cpus(&codec, &cpus);
      qz_cpu_set_destroy(&cpus);
    }
    if (video_decoder_init(&codec) != ERROR_SUCCESS) return;
    video_decoder_attach_stream(&codec, stream, nullptr, nullptr, nullptr);
    ready = true;
  }
  ~h264_fuzz_decoder() { video_decoder_destroy(&codec); }
  h264_fuzz_decoder(const h264_fuzz_decoder &) = delete;
  h264_fuzz_decoder &operator=(const h264_fuzz_decoder &) = delete;

  h264_decode_context_t *ctx() { return reinterpret_cast<h264_decode_context_t *>(codec.priv); }

  // Two block-task threads shared by every run.
  static block_task_pool *pool() {
    static std::vector<uint8_t> memory(1 << 16);
    static block_task_pool p{};
    static block_task_thread threads[2];
    static bool started = [] {
      block_task_init(&p, memory.data(), memory.size());
      for (auto &t : threads) block_task_thread_create(&p, &t, -1);
      return true;
    }();
    (void)started;
    return &p;
  }
};
