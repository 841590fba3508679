// The decoder on block tasks: an outside pool in asynchronous mode, and its
// own workers from a CPU set. Pictures must come out complete and in order
// however the tasks interleave; run under ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "base/qzc/os/block_task.h"
#include "base/qzc/os/cpu_set.h"
#include "codecs/video/h263/h263_decoder.h"
#include "codecs/video/h263/h263_test_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/file_bytes.h"

namespace {

struct outside_pool {
  block_task_pool pool{};
  std::vector<uint8_t> memory = std::vector<uint8_t>(256 * sizeof(block_task) + 64);
  block_task_thread workers[3]{};
  outside_pool() {
    block_task_init(&pool, memory.data(), memory.size());
    for (int i = 0; i < 3; i++) block_task_thread_create(&pool, &workers[i], -1);
  }
  ~outside_pool() {
    for (auto &w : workers) block_task_thread_join(&pool, &w);
  }
};

size_t delivered(h263_session &s) {
  std::lock_guard<std::mutex> g(s.lock);
  return s.pictures.size();
}

TEST(H263DecodeThreads, AsynchronousLumpTasksDeliverEveryPictureInOrder) {
  temp_dir dir;
  const std::string file = dir.path + "/s.h263";
  const int frames = 40;
  ASSERT_TRUE(h263_ffmpeg_encode(file, 352, 288, frames, "h263", {"-g", "15", "-ps", "400"}));
  std::vector<h263_picture> theirs = h263_ffmpeg_decode(file, dir.path + "/ref.yuv", 352, 288);
  ASSERT_EQ(theirs.size(), static_cast<size_t>(frames));
  outside_pool pool;
  {
    h263_session s(352, 288);
    ASSERT_EQ(video_decoder_set_parameter(&s.codec, "max_images_outstanding", "3"), ERROR_SUCCESS);
    ASSERT_EQ(video_decoder_set_block_tasks(&s.codec, &pool.pool, 1), ERROR_SUCCESS);
    s.start();
    EXPECT_EQ(s.feed_file(file), static_cast<size_t>(frames));
    ASSERT_TRUE(wait_until([&] { return delivered(s) == static_cast<size_t>(frames); }));
    for (size_t i = 0; i < theirs.size(); i++) EXPECT_GE(h263_psnr(s.pictures[i], theirs[i]), 50) << i;
  }
}

TEST(H263DecodeThreads, OwnWorkersReconstructGobsInParallel) {
  temp_dir dir;
  const std::string file = dir.path + "/s.h263";
  const int frames = 20;
  ASSERT_TRUE(h263_ffmpeg_encode(file, 704, 576, frames, "h263", {"-g", "10"}));
  std::vector<h263_picture> theirs = h263_ffmpeg_decode(file, dir.path + "/ref.yuv", 704, 576);
  h263_session s;
  qz_cpu_set cpus;
  qz_cpu_set_init(&cpus);
  for (int i = 0; i < 3; i++) qz_cpu_set_set(&cpus, i, true);
  ASSERT_EQ(video_decoder_set_cpus(&s.codec, &cpus), ERROR_SUCCESS);
  qz_cpu_set_destroy(&cpus);
  s.start();
  EXPECT_EQ(s.feed_file(file), static_cast<size_t>(frames));
  ASSERT_EQ(delivered(s), theirs.size());
  for (size_t i = 0; i < theirs.size(); i++) EXPECT_GE(h263_psnr(s.pictures[i], theirs[i]), 50) << i;
}

// Destroy right after handing over lumps: it waits for every task, and a
// picture a consumer still holds is not needed for it to finish.
TEST(H263DecodeThreads, DestroyWaitsForTasksInFlight) {
  temp_dir dir;
  const std::string file = dir.path + "/s.h263";
  ASSERT_TRUE(h263_ffmpeg_encode(file, 352, 288, 10, "h263", {"-g", "300"}));
  outside_pool pool;
  for (int round = 0; round < 5; round++) {
    h263_session s(352, 288);
    ASSERT_EQ(video_decoder_set_block_tasks(&s.codec, &pool.pool, 1), ERROR_SUCCESS);
    s.start();
    s.feed_file(file);
  }
}

}  // namespace

namespace {

// GOB lumps on asynchronous tasks with two losses: the first lump of one
// picture (that picture is dropped, the next decodes) and the last lump of
// another (the next start lump finishes it by concealment first).
TEST(H263DecodeThreads, AsynchronousDecodingSurvivesLostStartAndEndLumps) {
  temp_dir dir;
  const std::string file = dir.path + "/s.h263";
  const int frames = 12;
  ASSERT_TRUE(h263_ffmpeg_encode(file, 176, 144, frames, "h263", {"-g", "300", "-ps", "300"}));
  std::vector<uint8_t> d = file_bytes(file);
  std::vector<size_t> starts;
  for (size_t i = 0; i + 2 < d.size(); i++)
    if (d[i] == 0 && d[i + 1] == 0 && (d[i + 2] & 0x80)) starts.push_back(i);
  starts.push_back(d.size());
  outside_pool pool;
  h263_session s(176, 144);
  ASSERT_EQ(video_decoder_set_block_tasks(&s.codec, &pool.pool, 1), ERROR_SUCCESS);
  s.start();
  int picture = -1;
  for (size_t k = 0; k + 1 < starts.size(); k++) {
    const bool first = (d[starts[k] + 2] & 0xFC) == 0x80;
    const bool last = starts[k + 1] == d.size() || (d[starts[k + 1] + 2] & 0xFC) == 0x80;
    if (first) picture++;
    if ((picture == 3 && first) || (picture == 6 && last)) continue;
    s.feed(d.data() + starts[k], starts[k + 1] - starts[k], (first ? 1u : 0u) | (last ? 2u : 0u));
  }
  ASSERT_TRUE(wait_until([&] { return delivered(s) == static_cast<size_t>(frames - 1); }));
}

}  // namespace
