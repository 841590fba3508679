#pragma once
// Decodes an Annex B stream through a registered decoder (ids 3 or 4):
// units go into a lump stream and next() runs after each, as a decode
// process does. Threading is chosen by method and worker count.

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "base/qzc/os/block_task.h"
#include "base/qzc/os/cpu_set.h"
#include "codecs/video/generic/video_codec.h"
#include "tests/support/h264/h264_annexb.h"
#include "tests/support/h264/h264_decode_compare.h"

struct h264_codec_threading {
  int method = 0;   // 0 unthreaded, 1 queued, 2 linewise, 3 block tasks
  int workers = 0;  // cpu-set size, or block-task threads
  bool async = false;
};

// A lump stream over its own ring and descriptors.
struct h264_test_lumps {
  std::vector<uint8_t> ring;
  std::vector<lump_t> lumps;
  lump_stream_t stream{};
  h264_test_lumps(size_t ring_size, size_t count, uint32_t max_lump)
      : ring(ring_size), lumps(count) {
    stream_init(&stream, ring.data(), static_cast<uint32_t>(ring.size()), max_lump, lumps.data(), lumps.size());
  }
  ~h264_test_lumps() { stream_destroy(&stream); }
  h264_test_lumps(const h264_test_lumps &) = delete;
  h264_test_lumps &operator=(const h264_test_lumps &) = delete;
};

// A block-task pool with its own threads, for method 3.
struct h264_test_block_tasks {
  block_task_pool pool{};
  std::vector<uint8_t> memory;
  std::vector<block_task_thread> threads;
  explicit h264_test_block_tasks(int n) : memory(1 << 16), threads(static_cast<size_t>(n)) {
    block_task_init(&pool, memory.data(), memory.size());
    for (auto &t : threads) block_task_thread_create(&pool, &t, -1);
  }
  ~h264_test_block_tasks() {
    for (auto &t : threads) block_task_thread_join(&pool, &t);
  }
};

// Sets up threading on a created (not initialised) decoder; `tasks` is
// filled for method 3 and must outlive the decoder.
inline void h264_codec_set_threading(video_codec_t *codec, const h264_codec_threading &t,
                                     std::unique_ptr<h264_test_block_tasks> *tasks) {
  if (t.method == 0) return;
  if (t.method == 3) {
    tasks->reset(new h264_test_block_tasks(t.workers));
    video_decoder_set_block_tasks(codec, &(*tasks)->pool, t.async ? 1 : 0);
    return;
  }
  video_decoder_set_parameter(codec, "threading_method", std::to_string(t.method).c_str());
  qz_cpu_set cpus;
  qz_cpu_set_init(&cpus);
  // Workers name processors but are never pinned in tests.
  for (int i = 0; i < t.workers; i++) qz_cpu_set_set(&cpus, i, true);
  video_decoder_set_cpus(codec, &cpus);
  qz_cpu_set_destroy(&cpus);
}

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
                                                       int alloc_width = 0, int alloc_height = 0) {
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
    }
  }
  if (threading.async) h264_wait_consumed(&lump_stream, lump_stream.lump_end);
  // Destroy finishes the last picture and waits for the workers.
  video_decoder_destroy(&codec);
  return out;
}
