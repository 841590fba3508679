// The threaded encoder: worker threads and block tasks write the same bytes
// as the calling thread where the slicing is the same, every method's
// stream decodes in ffmpeg and in the own decoder to exactly the reported
// reconstruction, and slices leave in macroblock order.

#include <gtest/gtest.h>
#include <sched.h>

#include <climits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codecs/video/h264/encoder/h264_enc_bits.h"
#include "codecs/video/h264/encoder/h264_enc_threads.h"
#include "codecs/video/h264/encoder/h264_encoder.h"
#include "tests/support/h264/h264_encode_check.h"
#include "tests/support/h264/h264_encode_session.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using params = std::vector<std::pair<std::string, std::string>>;

// Codes the frames one at a time (asynchronous runs wait for each).
void encode_all(h264_encode_session *s, const std::vector<std::vector<uint8_t>> &frames, int w, int h,
                bool async) {
  for (size_t i = 0; i < frames.size(); i++) {
    ASSERT_EQ(s->encode(frames[i], w, h), ERROR_SUCCESS);
    if (async) {
      ASSERT_TRUE(s->wait_frames(i + 1)) << "frame " << i << " never left";
    }
  }
}

// Keeps this thread, and the threads it starts, to the first processor it
// may use, and gives the rest back at the end of the scope.
struct one_processor {
  cpu_set_t given;
  bool ok = false;
  one_processor() {
    if (sched_getaffinity(0, sizeof given, &given) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; cpu++)
      if (CPU_ISSET(cpu, &given)) {
        CPU_SET(cpu, &one);
        break;
      }
    ok = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~one_processor() {
    if (ok) sched_setaffinity(0, sizeof given, &given);
  }
};

struct method_row {
  const char *name;
  h264_codec_threading threading;
  params extra;
  const char *same_as;  // a row whose bytes this one repeats ("" none)
  bool single_nal = false;  // lumps within 1280 bytes
};

TEST(H264EncoderThreads, EveryMethodDecodesToTheReconstruction) {
  temp_dir dir("qz_h264thr_");
  const int w = 352, h = 288, n = 3;
  auto frames = h264_source_frames(dir.path, "testsrc2", w, h, n, "noise=alls=24:allf=t");
  ASSERT_EQ(frames.size(), size_t(n));
  const params wavefront{{"qp", "24"}, {"non_interleaved_packets", "1"}};
  const params single_nal{{"qp", "24"}, {"non_interleaved_packets", "0"}};
  const method_row rows[] = {
      {"unthreaded", {0, 0, false}, {}, ""},
      {"wavefront_1x1", {1, 1, false}, {{"num_wavefronts", "1"}}, "unthreaded"},
      {"wavefront_1x2", {1, 2, false}, {{"num_wavefronts", "1"}}, "unthreaded"},
      {"wavefront_1x4", {1, 4, false}, {{"num_wavefronts", "1"}}, "unthreaded"},
      {"wavefront_2x2", {1, 2, false}, {{"num_wavefronts", "2"}}, ""},
      {"wavefront_2x4", {1, 4, false}, {{"num_wavefronts", "2"}}, "wavefront_2x2"},
      {"wavefront_4x4", {1, 4, false}, {{"num_wavefronts", "4"}}, ""},
      {"wavefront_4x8", {1, 8, false}, {{"num_wavefronts", "4"}}, "wavefront_4x4"},
      // More wavefronts than workers: clamped to the workers.
      {"wavefront_9x2", {1, 2, false}, {{"num_wavefronts", "9"}}, "wavefront_2x2"},
      {"tasks_1", {3, 1, false}, {}, "unthreaded"},
      {"tasks_2", {3, 2, false}, {}, "unthreaded"},
      {"tasks_4", {3, 4, false}, {}, "unthreaded"},
      {"tasks_async_1", {3, 1, true}, {}, "unthreaded"},
      {"tasks_async_4", {3, 4, true}, {}, "unthreaded"},
      // 396 macroblocks at 4000 kbit/s: three wavefront tasks.
      {"tasks_wavefronts", {3, 2, false}, {{"rate_kbps", "4000"}, {"fixed_quality", "1"}}, ""},
      // Single NAL unit mode: slice groups on workers and slice tasks.
      {"slices_unthreaded", {0, 0, false}, {}, "", true},
      {"slices_1", {1, 1, false}, {}, "", true},
      {"slices_2", {1, 2, false}, {}, "", true},
      {"slices_3", {1, 3, false}, {}, "", true},
      {"slice_task_1", {3, 2, false}, {}, "slices_unthreaded", true},
      // 1000 kbit/s: six slice tasks finishing in any order.
      {"slice_tasks_6", {3, 4, false}, {{"rate_kbps", "1000"}, {"fixed_quality", "1"}}, "", true},
      {"slice_tasks_async", {3, 2, true}, {{"rate_kbps", "1000"}, {"fixed_quality", "1"}}, "slice_tasks_6", true},
  };
  std::vector<std::pair<std::string, std::vector<uint8_t>>> done;
  for (const method_row &r : rows) {
    SCOPED_TRACE(r.name);
    params p = r.single_nal ? single_nal : wavefront;
    p.insert(p.end(), r.extra.begin(), r.extra.end());
    h264_encode_session s(VIDEO_CODEC_H264, p, 1 << 20, r.threading);
    ASSERT_TRUE(s.open_ok);
    encode_all(&s, frames, w, h, r.threading.async);
    if (r.single_nal) {
      for (const h264_encoded_lump &u : s.units) EXPECT_LE(u.bytes, 1280u);
    }
    h264_expect_same(s.pictures(), h264_decode_both(dir.path, r.name, s.annexb, w, h), size_t(n));
    for (const auto &[name, annexb] : done) {
      if (name == r.same_as) {
        EXPECT_TRUE(annexb == s.annexb) << "differs from " << name;
      }
    }
    done.push_back({r.name, s.annexb});
  }
}

// Past its first frames (32, or a few on a busy machine) a threaded encoder
// times its threads against the calling thread alone and tries each way in
// turn; within 72 frames both ways come, whatever the timings, and every
// method writes the bytes of an encoder that keeps to its threads.
TEST(H264EncoderThreads, FramesOfEitherWayMatchThreaded) {
  temp_dir dir("qz_h264thr_");
  const int w = 176, h = 144, n = 72;
  auto frames = h264_source_frames(dir.path, "testsrc2", w, h, n, "noise=alls=12:allf=t");
  ASSERT_EQ(frames.size(), size_t(n));
  const params wavefront{{"qp", "30"}, {"non_interleaved_packets", "1"}};
  const params slices{{"qp", "30"}, {"non_interleaved_packets", "0"}};
  // 99 macroblocks: three wavefront tasks at 4000 kbit/s, six slice tasks
  // at 1000.
  const params fixed{{"fixed_quality", "1"}};
  const method_row rows[] = {
      {"wavefront", {1, 2, false}, {}, ""},
      {"two_wavefronts", {1, 2, false}, {{"num_wavefronts", "2"}}, ""},
      {"slice_groups", {1, 2, false}, {}, "", true},
      {"wavefront_tasks", {3, 2, false}, {{"rate_kbps", "4000"}}, ""},
      {"slice_tasks", {3, 2, false}, {{"rate_kbps", "1000"}}, "", true},
      // Twelve slice tasks of 9 macroblocks, fewer than a row holds.
      {"narrow_slice_tasks", {3, 4, false}, {{"rate_kbps", "2000"}}, "", true},
  };
  for (const method_row &r : rows) {
    SCOPED_TRACE(r.name);
    params p = r.single_nal ? slices : wavefront;
    p.insert(p.end(), r.extra.begin(), r.extra.end());
    if (r.threading.method == 3) p.insert(p.end(), fixed.begin(), fixed.end());
    h264_encode_session kept(VIDEO_CODEC_H264, p, 1 << 20, r.threading);
    h264_encode_session either(VIDEO_CODEC_H264, p, 1 << 20, r.threading);
    ASSERT_TRUE(kept.open_ok && either.open_ok);
    h264_thread_choice_t &keep_choice = h264_encoder_context(&kept.codec)->threads.state->choice;
    keep_choice.threaded = true;
    keep_choice.until_try = INT32_MAX;
    encode_all(&kept, frames, w, h, false);
    encode_all(&either, frames, w, h, false);
    EXPECT_EQ(keep_choice.cost[0], 0) << "the kept encoder went alone";
    EXPECT_GT(h264_encoder_context(&either.codec)->threads.state->choice.cost[0], 0) << "never went alone";
    EXPECT_TRUE(kept.annexb == either.annexb);
    h264_expect_same(either.pictures(), h264_decode_both(dir.path, r.name, either.annexb, w, h), size_t(n));
  }
}

// Workers code beside the calling thread, which codes a slice group as
// large as theirs, or writes wavefronts and codes their rows between: an
// encoder takes no more of them than the processors it may run on leave
// beside the caller. Wavefronts are still split for the workers asked for,
// so their bytes are those of the encoder given every processor, and the
// pictures decode to the reconstruction.
TEST(H264EncoderThreads, SliceGroupWorkersFitTheProcessorsGiven) {
  cpu_set_t given;
  ASSERT_EQ(sched_getaffinity(0, sizeof given, &given), 0);
  if (CPU_COUNT(&given) < 3) GTEST_SKIP() << "needs three processors";
  struct affinity_restore {
    cpu_set_t set;
    ~affinity_restore() { sched_setaffinity(0, sizeof set, &set); }
  } restore{given};
  temp_dir dir("qz_h264thr_");
  const int w = 176, h = 144, n = 2;
  auto frames = h264_source_frames(dir.path, "testsrc2", w, h, n);
  ASSERT_EQ(frames.size(), size_t(n));
  struct row {
    int processors;
    const char *non_interleaved;
    int workers, expected;
    const char *wavefronts = "0";
  } rows[] = {{2, "0", 4, 1},      {3, "0", 4, 2}, {3, "0", 1, 1}, {2, "1", 4, 1},
              {3, "1", 4, 2, "4"}, {2, "1", 1, 1}};
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.processors << " processors, packets " << r.non_interleaved);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = 0, taken = 0; taken < r.processors; cpu++)
      if (CPU_ISSET(cpu, &given)) {
        CPU_SET(cpu, &some);
        taken++;
      }
    const params p{{"qp", "26"}, {"non_interleaved_packets", r.non_interleaved}, {"num_wavefronts", r.wavefronts}};
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    h264_encode_session s(VIDEO_CODEC_H264, p, 1 << 20, {1, r.workers, false});
    ASSERT_TRUE(s.open_ok);
    h264_encoder_threads_t *t = h264_encoder_context(&s.codec)->threads.state;
    EXPECT_EQ(t->workers, r.expected);
    t->choice.threaded = true;
    t->choice.until_try = INT32_MAX;
    encode_all(&s, frames, w, h, false);
    h264_expect_same(s.pictures(), h264_decode_both(dir.path, "fit", s.annexb, w, h), size_t(n));
    if (r.non_interleaved[0] == '0') continue;
    ASSERT_EQ(sched_setaffinity(0, sizeof given, &given), 0);
    h264_encode_session all(VIDEO_CODEC_H264, p, 1 << 20, {1, r.workers, false});
    ASSERT_TRUE(all.open_ok);
    encode_all(&all, frames, w, h, false);
    EXPECT_TRUE(all.annexb == s.annexb) << "differs from the encoder given every processor";
  }
}

// Slice groups on one processor: a deblocking thread keeps losing it to
// the other thread in mid-row, so rows are left to one thread and then
// deblocked by one thread alone; every row is still deblocked once, in
// order, as the decoders do.
TEST(H264EncoderThreads, SliceRowsAreDeblockedOnceWhenTheirThreadsShareAProcessor) {
  one_processor pinned;
  ASSERT_TRUE(pinned.ok);
  temp_dir dir("qz_h264thr_");
  const int w = 704, h = 576, n = 6;
  auto frames = h264_source_frames(dir.path, "testsrc2", w, h, n, "noise=alls=20:allf=t");
  ASSERT_EQ(frames.size(), size_t(n));
  h264_encode_session s(VIDEO_CODEC_H264, {{"qp", "28"}, {"non_interleaved_packets", "0"}}, 1 << 20, {1, 3, false});
  ASSERT_TRUE(s.open_ok);
  h264_encoder_threads_t *t = h264_encoder_context(&s.codec)->threads.state;
  t->choice.threaded = true;
  t->choice.until_try = INT32_MAX;
  encode_all(&s, frames, w, h, false);
  h264_expect_same(s.pictures(), h264_decode_both(dir.path, "one_processor", s.annexb, w, h), size_t(n));
}

// Two rows hand progress to each other on one processor, where no spin can
// see the other side move: every wait sleeps, and a lost wake-up would
// leave both asleep.
TEST(H264EncoderThreads, RowWaitersSleepAndWakeOnOneProcessor) {
  one_processor pinned;
  ASSERT_TRUE(pinned.ok);
  constexpr int32_t kRounds = 300;
  auto rows = std::make_unique<h264_row_progress_t[]>(2);
  std::atomic<bool> done{false};
  std::thread other([&] {
    for (int32_t i = 1; i <= kRounds; i++) {
      h264_wait_progress(rows[0], i);
      h264_publish_progress(rows[1], i);
    }
    done.store(true);
  });
  for (int32_t i = 1; i <= kRounds && !HasFailure(); i++) {
    h264_publish_progress(rows[0], i);
    // The main thread waits by polling, so that a stuck pair still ends.
    EXPECT_TRUE(wait_until([&] { return rows[1].mbs.load() >= i; })) << "round " << i;
  }
  // Frees the other thread whatever happened.
  h264_publish_progress(rows[0], kRounds);
  EXPECT_TRUE(wait_until([&] { return done.load(); }));
  other.join();
  EXPECT_EQ(rows[0].sleepers.load() + rows[1].sleepers.load(), 0u);
}

// Converted and scaled input shared among the workers and as block tasks;
// rate control that discards frames keeps their pictures from the callback.
TEST(H264EncoderThreads, ConvertedScaledAndRateControlledInput) {
  temp_dir dir("qz_h264thr_");
  const int w = 704, h = 576, n = 4;
  auto frames = h264_source_frames(dir.path, "testsrc2", w, h, n, "noise=alls=40:allf=t", "rgb24");
  ASSERT_EQ(frames.size(), size_t(n));
  // 300 kbit/s prefers 512x288.
  const params p{{"rate_kbps", "300"}, {"level", "40"}};
  const std::pair<const char *, h264_codec_threading> rows[] = {
      {"workers", {1, 3, false}}, {"tasks", {3, 2, false}}, {"tasks_async", {3, 2, true}}};
  for (const auto &[name, threading] : rows) {
    SCOPED_TRACE(name);
    h264_encode_session s(VIDEO_CODEC_H264, p, 1 << 20, threading);
    ASSERT_TRUE(s.open_ok);
    size_t kept = 0;
    for (const auto &f : frames) {
      const size_t before = s.frames_done.load();
      error_code rc = s.encode(f, w, h, IMAGE_FORMAT_RGB);
      ASSERT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_NOT_ALLOWED) << rc;
      // An asynchronous frame leaves, or was dropped or discarded: give it
      // time either way.
      if (threading.async) s.wait_frames(before + 1);
    }
    kept = s.frame_ends.size();
    EXPECT_GT(kept, 0u);
    EXPECT_EQ(s.pictures().width, 512);
    h264_expect_same(s.pictures(), h264_decode_both(dir.path, name, s.annexb, 512, 288), kept);
  }
}

// Slices given out of order leave in macroblock order, each once all
// slices before it have left.
TEST(H264EncoderThreads, SlicesLeaveInMacroblockOrder) {
  auto ctx = std::make_unique<h264_encoder_ctx_t>();
  h264_test_lumps lumps(1 << 16, 64, 4096);
  ctx->output_stream = &lumps.stream;
  ctx->config.non_interleaved_packets = 1;
  debug_ratelimit_init(&ctx->log_limit, qz_dur_from_secs(3));
  h264_slice_output_t output{};
  os_lock_init(&output.lock);
  h264_slice_output_reset(&output);
  alignas(4) uint8_t buffers[3][16];
  h264_slice_node_t nodes[3];
  for (int i = 0; i < 3; i++) {
    bitstream_from_mem(&nodes[i].bs, buffers[i], sizeof buffers[i]);
    h264_write_nal_unit_header(&nodes[i].bs, 3, 1);
    bitstream_write_bits(&nodes[i].bs, static_cast<uint32_t>(0xA0 + i), 8);
    bitstream_flush(&nodes[i].bs);
    nodes[i].first = 10 * i;
    nodes[i].end = 10 * (i + 1);
    nodes[i].forced = 0;
    nodes[i].data = buffers[i];
  }
  const uint64_t start = lumps.stream.lump_end;
  auto sent = [&] { return lumps.stream.lump_end - start; };
  h264_slice_output_add(ctx.get(), &output, nodes[2]);
  EXPECT_EQ(sent(), 0u);
  h264_slice_output_add(ctx.get(), &output, nodes[0]);
  EXPECT_EQ(sent(), 1u);
  h264_slice_output_add(ctx.get(), &output, nodes[1]);
  ASSERT_EQ(sent(), 3u);
  for (int i = 0; i < 3; i++) EXPECT_EQ(stream_lump(&lumps.stream, start + 1 + i)->data[1], 0xA0 + i) << i;
  EXPECT_EQ(ctx->slices_written, 3);
  os_lock_deinit(&output.lock);
}

// The splits: 720p on 12 workers in four wavefronts of 3 threads, explicit
// counts clamped to the workers and the rows; slice tasks by macroblocks and
// rate.
TEST(H264EncoderThreads, WavefrontAndTaskSplits) {
  auto ctx = std::make_unique<h264_encoder_ctx_t>();
  h264_enc_wavefront_t states[H264_ENC_MAX_WAVEFRONTS];
  h264_encoder_threads_t t{};
  t.ctx = ctx.get();
  t.wavefront = states;
  struct row {
    int height_mbs, height, num_wavefronts, workers;
    std::vector<std::pair<int, int>> rows;
    std::vector<int> threads;
  } rows[] = {
      {45, 720, 0, 12, {{0, 11}, {12, 23}, {24, 35}, {36, 44}}, {3, 3, 3, 3}},
      {45, 720, 0, 4, {{0, 44}}, {4}},
      {36, 576, 0, 12, {{0, 18}, {19, 35}}, {6, 6}},
      {45, 720, 3, 2, {{0, 22}, {23, 44}}, {1, 1}},
      {4, 64, 8, 8, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, {2, 2, 2, 2}},
      {2, 32, 4, 4, {{0, 0}, {1, 1}}, {2, 2}},
      {18, 288, 2, 5, {{0, 9}, {10, 17}}, {3, 2}},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(testing::Message() << r.height << " lines, " << r.workers << " workers");
    ctx->pic.pic_info.height_in_mbs = r.height_mbs;
    ctx->pic.pic_info.height = r.height;
    ctx->config.num_wavefronts = r.num_wavefronts;
    h264_wavefront_split(&t, h264_wavefront_count(ctx.get(), r.workers), r.workers);
    ASSERT_EQ(t.num_wavefronts, static_cast<int>(r.rows.size()));
    for (int i = 0; i < t.num_wavefronts; i++) {
      EXPECT_EQ(states[i].first_row, r.rows[size_t(i)].first) << i;
      EXPECT_EQ(states[i].last_row, r.rows[size_t(i)].second) << i;
      EXPECT_EQ(states[i].threads, r.threads[size_t(i)]) << i;
    }
  }
  struct tasks_row {
    int mbs, rate, non_interleaved, tasks;
  } task_rows[] = {{3600, 1000, 0, 8}, {3600, 0, 1, 2}, {8160, 30000, 0, 12}, {396, 100, 0, 1}};
  for (const tasks_row &r : task_rows) {
    ctx->pic.pic_info.size_in_mbs = r.mbs;
    ctx->config.rate_kbps = r.rate;
    ctx->config.non_interleaved_packets = r.non_interleaved;
    EXPECT_EQ(h264_slice_task_count(ctx.get()), r.tasks) << r.mbs << " " << r.rate;
  }
}

// Asynchronous coding needs block tasks; a block-task wavefront stream with
// lumps of exactly 131072 bytes is accepted.
TEST(H264EncoderThreads, AsynchronousNeedsBlockTasksAndSmallestLumpsAreAccepted) {
  video_codec_t codec{};
  ASSERT_EQ(video_encoder_create(&codec, VIDEO_CODEC_H264), ERROR_SUCCESS);
  ASSERT_EQ(video_encoder_set_parameter(&codec, "asynchronous", "1"), ERROR_SUCCESS);
  EXPECT_EQ(video_encoder_init(&codec), ERROR_INVALID_ARGUMENT);
  video_encoder_destroy(&codec);

  temp_dir dir("qz_h264thr_");
  auto frames = h264_source_frames(dir.path, "testsrc2", 176, 144, 2);
  ASSERT_EQ(frames.size(), 2u);
  h264_encode_session s(VIDEO_CODEC_H264, {{"qp", "20"}, {"non_interleaved_packets", "1"}},
                        ENCODE_SLICE_GROUP_OUTPUT_SIZE, {3, 2, false});
  ASSERT_TRUE(s.open_ok);
  for (const auto &f : frames) EXPECT_EQ(s.encode(f, 176, 144), ERROR_SUCCESS);
  EXPECT_EQ(s.frame_ends.size(), 2u);
}

// A wavefront slice that outgrows two thirds of the smallest lump is
// dropped with its frame, and the picture is coded again 5 QP coarser; what
// is kept still decodes to the reconstruction.
TEST(H264EncoderThreads, OverflowingWavefrontIsCodedAgainCoarser) {
  temp_dir dir("qz_h264thr_");
  const int w = 352, h = 288, n = 4, qp = 21;
  auto frames = h264_source_frames(dir.path, "testsrc2", w, h, n, "noise=alls=100:allf=t");
  ASSERT_EQ(frames.size(), size_t(n));
  h264_encode_session s(VIDEO_CODEC_H264,
                        {{"qp", std::to_string(qp)}, {"non_interleaved_packets", "1"}, {"num_wavefronts", "1"}},
                        ENCODE_SLICE_GROUP_OUTPUT_SIZE, {1, 2, false});
  ASSERT_TRUE(s.open_ok);
  for (const auto &f : frames) ASSERT_EQ(s.encode(f, w, h), ERROR_SUCCESS);
  const size_t kept = s.frame_ends.size();
  const int dropped = n - static_cast<int>(kept);
  EXPECT_GT(dropped, 0) << "no wavefront outgrew its lump";
  EXPECT_GT(kept, 0u);
  char text[16] = {};
  ASSERT_EQ(video_encoder_get_parameter(&s.codec, "qp", text, sizeof text), ERROR_SUCCESS);
  EXPECT_EQ(std::stoi(text), qp + 5 * dropped);
  for (const h264_encoded_lump &u : s.units) EXPECT_LE(u.bytes, ENCODE_SLICE_GROUP_OUTPUT_SIZE);
  h264_expect_same(s.pictures(), h264_decode_both(dir.path, "overflow", s.annexb, w, h), kept);
}

}  // namespace

// A frame too large for the rate is coded again in place of the next one:
// whichever thread ends its deblocking, the picture of a frame given up
// never reaches the reconstruction callback, so the pictures reported are
// exactly those a receiver decodes.
TEST(H264EncoderThreads, PictureOfAFrameCodedAgainIsNeverReported) {
  temp_dir dir("qz_h264thr_");
  const int w = 176, h = 144, n = 10;
  auto frames = h264_source_frames(dir.path, "testsrc2", w, h, n, "noise=alls=40:allf=t");
  ASSERT_EQ(frames.size(), size_t(n));
  const params p{{"qp", "20"}, {"rate_control", "0"}, {"rate_kbps", "30"}, {"non_interleaved_packets", "1"}};
  const method_row rows[] = {
      {"unthreaded", {0, 0, false}, {}, ""},
      {"wavefront", {1, 2, false}, {}, ""},
      {"slice_groups", {1, 3, false}, {{"slice_threads", "1"}}, ""},
      {"tasks", {3, 2, false}, {}, ""},
      {"tasks_async", {3, 2, true}, {}, ""},
  };
  for (const method_row &r : rows) {
    SCOPED_TRACE(r.name);
    log_capture log(DEBUG_LEVEL_INFO);
    params q = p;
    q.insert(q.end(), r.extra.begin(), r.extra.end());
    h264_encode_session s(VIDEO_CODEC_H264, q, 1 << 20, r.threading);
    ASSERT_TRUE(s.open_ok);
    h264_encoder_ctx_t *ctx = h264_encoder_context(&s.codec);
    for (const auto &frame : frames) {
      ASSERT_EQ(s.encode(frame, w, h), ERROR_SUCCESS);
      if (!r.threading.async) continue;
      h264_encoder_threads_t *t = ctx->threads.state;
      ASSERT_TRUE(wait_until([&] {
        os_lock_obtain(&t->async_lock);
        const bool idle = !t->running && !t->ready && !t->attached;
        os_lock_release(&t->async_lock);
        return idle;
      }));
    }
    const int again = log.count("Frame too large, re-encoding");
    EXPECT_GT(again, 0) << "no frame was coded again";
    EXPECT_EQ(s.frames_done.load() + static_cast<size_t>(again), size_t(n));
    h264_expect_same(s.pictures(), h264_decode_both(dir.path, r.name, s.annexb, w, h), s.frames_done.load());
  }
}

// The epilogue and the next frame's admission run while the workers or
// tasks still deblock the frame before; over many frames, with their check
// records, frames that are no references (their pictures held only by the
// deblocking), a change of size in mid-stream and asynchronous coding, the
// bytes and the pictures reported are those of the same slices coded on
// the calling thread alone.
TEST(H264EncoderThreads, DeblockingBesideTheNextFrameKeepsTheBytesOfOneThread) {
  temp_dir dir("qz_h264thr_");
  const int n = 24;
  const int sizes[2][2] = {{352, 288}, {176, 144}};
  std::vector<std::vector<uint8_t>> frames[2];
  for (int i = 0; i < 2; i++) {
    frames[i] = h264_source_frames(dir.path, "testsrc2", sizes[i][0], sizes[i][1], n, "noise=alls=16:allf=t");
    ASSERT_EQ(frames[i].size(), size_t(n));
  }
  // Half the frames at each size; the second half starts with an IDR, a
  // second after the first one.
  auto encode_both_sizes = [&](h264_encode_session *s, bool async) {
    for (int i = 0; i < 2 * n; i++) {
      const int k = i < n ? 0 : 1;
      if (i == n) s->clock += qz_dur_from_secs(1);
      ASSERT_EQ(s->encode(frames[k][size_t(i % n)], sizes[k][0], sizes[k][1]), ERROR_SUCCESS);
      if (async) {
        ASSERT_TRUE(s->wait_frames(size_t(i) + 1)) << "frame " << i << " never left";
      }
    }
  };
  const params common{{"qp", "28"}, {"disposable_p_frames", "1"}, {"fixed_quality", "1"}};
  const method_row rows[] = {
      {"slice_groups", {1, 3, false}, {{"non_interleaved_packets", "0"}}, ""},
      {"slice_tasks", {3, 3, false}, {{"non_interleaved_packets", "0"}, {"rate_kbps", "1000"}}, ""},
      {"wavefront_tasks", {3, 3, false}, {{"non_interleaved_packets", "1"}, {"rate_kbps", "4000"}}, ""},
      {"slice_tasks_async", {3, 3, true}, {{"non_interleaved_packets", "0"}, {"rate_kbps", "1000"}}, "slice_tasks"},
  };
  struct coded {
    std::string name;
    std::vector<uint8_t> bytes;
    h264_frames pictures;
  };
  std::vector<coded> alone;
  for (const method_row &r : rows) {
    SCOPED_TRACE(r.name);
    params p = common;
    p.insert(p.end(), r.extra.begin(), r.extra.end());
    h264_encode_session threaded(VIDEO_CODEC_H264, p, 1 << 20, r.threading);
    ASSERT_TRUE(threaded.open_ok);
    h264_thread_choice_t &choice = h264_encoder_context(&threaded.codec)->threads.state->choice;
    choice.threaded = true;
    choice.until_try = INT32_MAX;
    encode_both_sizes(&threaded, r.threading.async);
    EXPECT_EQ(choice.cost[0], 0) << "the threaded encoder went alone";
    if (r.same_as[0] == '\0') {
      h264_encode_session one(VIDEO_CODEC_H264, p, 1 << 20, r.threading);
      ASSERT_TRUE(one.open_ok);
      h264_thread_choice_t &one_choice = h264_encoder_context(&one.codec)->threads.state->choice;
      one_choice.threaded = false;
      one_choice.until_try = INT32_MAX;
      encode_both_sizes(&one, false);
      EXPECT_EQ(one_choice.cost[1], 0) << "the encoder alone used its threads";
      alone.push_back({r.name, one.annexb, one.pictures()});
    }
    const coded *same = nullptr;
    for (const coded &c : alone)
      if (c.name == (r.same_as[0] ? r.same_as : r.name)) same = &c;
    ASSERT_NE(same, nullptr);
    EXPECT_TRUE(threaded.annexb == same->bytes) << "differs from the slices coded alone";
    ASSERT_EQ(threaded.frames_done.load(), size_t(2 * n));
    const h264_frames &pictures = threaded.pictures();
    ASSERT_EQ(pictures.frames.size(), size_t(2 * n));
    ASSERT_EQ(same->pictures.frames.size(), size_t(2 * n));
    for (int i = 0; i < 2 * n; i++)
      EXPECT_TRUE(pictures.frames[size_t(i)] == same->pictures.frames[size_t(i)]) << "picture " << i;
  }
}
