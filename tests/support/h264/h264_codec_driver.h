#pragma once
// Driving a registered H.264 decoder from tests and benchmarks: lumps
// written into a stream, and threading chosen by method and worker count.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/qzc/os/block_task.h"
#include "base/qzc/os/cpu_set.h"
#include "codecs/video/generic/video_codec.h"

// Writes one NAL unit into the stream as its next lump; gives its index.
inline uint64_t h264_lump_put(lump_stream_t *stream, const std::vector<uint8_t> &unit) {
  uint64_t index = lump_next(stream);
  lump_t *lump = stream_lump(stream, index);
  memcpy(lump->data, unit.data(), unit.size());
  lump->start_bit = 0;
  lump->end_bit = static_cast<uint32_t>(unit.size() * 8);
  return index;
}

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

