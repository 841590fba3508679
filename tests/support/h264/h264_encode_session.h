#pragma once
// Drives the "h264" or "qzv" encoder through the codec registry: source
// pictures from raw I420 (or RGB) files made by ffmpeg, every lump kept as
// an Annex B stream, and the reconstructed pictures the encoder reports.

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/image/image_pool.h"
#include "base/qzc/time/qz_time.h"
#include "codecs/video/generic/video_codec.h"
#include "codecs/video/h264/encoder/h264_encoder.h"
#include "tests/support/h264/h264_codec_driver.h"
#include "tests/support/h264/h264_decode_compare.h"
#include "tests/support/test_process.h"

// Raw frames of a lavfi source, `filter` applied (e.g. "noise=alls=20:allf=t").
inline std::vector<std::vector<uint8_t>> h264_source_frames(const std::string &dir, const std::string &source,
                                                            int width, int height, int frames,
                                                            const std::string &filter = "",
                                                            const std::string &pix_fmt = "yuv420p") {
  const std::string path = dir + "/source_" + std::to_string(width) + "x" + std::to_string(height) + "_" +
                           std::to_string(frames) + "_" + pix_fmt + ".raw";
  std::vector<std::string> args{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                source + "=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=30"};
  if (!filter.empty()) args.insert(args.end(), {"-vf", filter});
  args.insert(args.end(), {"-frames:v", std::to_string(frames), "-pix_fmt", pix_fmt, "-f", "rawvideo", "-y", path});
  std::vector<std::vector<uint8_t>> out;
  if (!test_run(args)) return out;
  std::vector<uint8_t> all = h264_read_file(path);
  const size_t size = pix_fmt == "rgb24" ? size_t(width) * height * 3 : size_t(width) * height * 3 / 2;
  for (size_t at = 0; at + size <= all.size(); at += size)
    out.emplace_back(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + size));
  return out;
}

struct h264_encoded_lump {
  uint32_t bytes;
  uint32_t flags;
  uint32_t qzv_frame;
};

struct h264_encode_session {
  video_codec_t codec{};
  bool open_ok = false;
  std::vector<uint8_t> ring = std::vector<uint8_t>(1 << 23);
  std::vector<lump_t> lumps = std::vector<lump_t>(4096);
  lump_stream_t stream{};
  uint64_t consumed = 1;  // lump 0 is the stream's empty start
  std::vector<uint8_t> annexb;
  std::vector<h264_encoded_lump> units;
  std::vector<size_t> frame_ends;  // units.size() after each kept frame
  std::atomic<size_t> frames_done{0};  // published after frame_ends grows
  h264_frames recon;  // read through pictures()
  std::atomic<size_t> recons{0};  // published after recon grows
  std::unique_ptr<h264_test_block_tasks> tasks;  // block-task pool, when asked for
  // Source pictures.
  image_pool_t pool{};
  std::vector<uint8_t> pool_memory;
  int64_t clock = 0;

  static void on_ready(lump_stream_t *s, uint64_t index, void *user) {
    auto *self = static_cast<h264_encode_session *>(user);
    for (uint64_t i = self->consumed; i <= index; i++) {
      lump_t *lump = stream_lump(s, i);
      const uint32_t n = lump_byte_length(lump);
      self->annexb.insert(self->annexb.end(), {0, 0, 0, 1});
      self->annexb.insert(self->annexb.end(), lump->data, lump->data + n);
      self->units.push_back({n, lump->flags, lump->qzv_frame});
    }
    self->consumed = index + 1;
    self->frame_ends.push_back(self->units.size());
    stream_release_lumps(s, index);
    self->frames_done.fetch_add(1, std::memory_order_release);
  }

  static void on_recon(image_t *image, void *user) {
    auto *self = static_cast<h264_encode_session *>(user);
    h264_keep_frame(image, 0, &self->recon);
    self->recons.fetch_add(1, std::memory_order_release);
  }

  // The reconstructions of the frames that have left. A threaded encoder
  // may still be deblocking the last one when next() returns, and hands it
  // on when done: this waits for it (30 s at most).
  const h264_frames &pictures() {
    const qz_time deadline = time_internal_clock() + qz_dur_from_secs(30);
    while (recons.load(std::memory_order_acquire) < frames_done.load(std::memory_order_acquire) &&
           time_internal_clock() < deadline)
      time_sleep(qz_dur_from_ms(1));
    return recon;
  }

  // Creates, sets the parameters and threading (method 1: worker threads
  // named by a processor set, never pinned; 3: a block-task pool),
  // initialises and attaches the stream.
  h264_encode_session(uint32_t id, const std::vector<std::pair<std::string, std::string>> &parameters,
                      uint32_t max_lump_size = 1 << 20, const h264_codec_threading &threading = {}) {
    stream_init(&stream, ring.data(), static_cast<uint32_t>(ring.size()), max_lump_size, lumps.data(), lumps.size());
    if (video_encoder_create(&codec, id) != ERROR_SUCCESS) return;
    if (threading.method == 3) {
      tasks.reset(new h264_test_block_tasks(threading.workers));
      if (video_encoder_set_block_tasks(&codec, &tasks->pool, threading.async ? 1 : 0) != ERROR_SUCCESS) return;
    } else if (threading.method != 0) {
      qz_cpu_set cpus;
      qz_cpu_set_init(&cpus);
      for (int i = 0; i < threading.workers; i++) qz_cpu_set_set(&cpus, i, true);
      const error_code rc = video_encoder_set_cpus(&codec, &cpus);
      qz_cpu_set_destroy(&cpus);
      if (rc != ERROR_SUCCESS) return;
    }
    for (const auto &p : parameters)
      if (video_encoder_set_parameter(&codec, p.first.c_str(), p.second.c_str()) != ERROR_SUCCESS) return;
    if (video_encoder_set_parameter_pointer(&codec, "reconstructed_image_callback",
                                            reinterpret_cast<void *>(&on_recon)) != ERROR_SUCCESS)
      return;
    if (video_encoder_init(&codec) != ERROR_SUCCESS) return;
    open_ok = video_encoder_attach_stream(&codec, &stream, on_ready, this) == ERROR_SUCCESS;
  }
  ~h264_encode_session() {
    if (codec.priv) video_encoder_destroy(&codec);
    if (!pool_memory.empty()) image_pool_deinit(&pool);
    stream_destroy(&stream);
  }

  // A pool picture holding one raw frame (I420, or packed RGB).
  image_t *picture(const std::vector<uint8_t> &frame, int width, int height, uint32_t format = IMAGE_FORMAT_I420) {
    if (pool_memory.empty()) {
      pool_memory.resize(size_t(width + 64) * (height + 64) * 3 * 8 + (1 << 16));
      image_pool_init(&pool);
      image_pool_setup_pics_generic(&pool, pool_memory.data(), pool_memory.size(), width * 3, height);
    }
    image_t *im = image_pool_alloc(&pool);
    if (!im) return nullptr;
    if (format == IMAGE_FORMAT_I420) {
      const int pitches[3] = {(width + 15) & ~15, ((width + 15) & ~15) / 2, ((width + 15) & ~15) / 2};
      image_make_aligned_helper(im, IMAGE_FORMAT_I420, width, height, 16, im->raw, im->raw_size, 3, pitches);
      const uint8_t *src = frame.data();
      for (int p = 0; p < 3; p++) {
        const int w = p ? width / 2 : width, h = p ? height / 2 : height;
        for (int y = 0; y < h; y++, src += w) memcpy(im->plane[p] + y * im->pitch[p], src, size_t(w));
      }
    } else {
      const int pitches[1] = {(width * 3 + 15) & ~15};
      image_make_aligned_helper(im, format, width, height, 16, im->raw, im->raw_size, 1, pitches);
      for (int y = 0; y < height; y++)
        memcpy(im->plane[0] + y * im->pitch[0], frame.data() + size_t(y) * width * 3, size_t(width) * 3);
    }
    return im;
  }

  // Attaches and codes one frame 1/30 s after the previous one; next()'s
  // result, or attach's when that failed.
  error_code encode(const std::vector<uint8_t> &frame, int width, int height,
                    uint32_t format = IMAGE_FORMAT_I420) {
    image_t *im = picture(frame, width, height, format);
    if (!im) return ERROR_OUT_OF_MEMORY;
    clock += qz_dur_from_us(33334);
    error_code rc = video_encoder_attach_frame(&codec, im, clock);
    image_pool_dec_ref(im);
    if (rc != ERROR_SUCCESS) return rc;
    return next();
  }

  // next() through the encoder itself, whose slot returns nothing.
  error_code next() { return h264_encoder_next(&codec, 1 << 20); }

  // Asynchronous coding: waits until `frames` frames have left (30 s at most).
  bool wait_frames(size_t frames) {
    const qz_time deadline = time_internal_clock() + qz_dur_from_secs(30);
    while (frames_done.load(std::memory_order_acquire) < frames) {
      if (time_internal_clock() > deadline) return false;
      time_sleep(qz_dur_from_ms(1));
    }
    return true;
  }
};
