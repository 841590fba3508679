// Threaded decoding through the registry: every method and worker count
// gives the pictures the unthreaded decoder gives, on clean streams, on
// streams with lost slices and on the shapes that stress the wavefront.

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "codecs/video/h264/common/h264_processor_idle.h"
#include "tests/support/h264/h264_test_units.h"
#include "tests/support/h264/h264_codec_decode.h"
#include "tests/support/h264/h264_compare_rows.h"
#include "tests/support/temp_dir.h"
#include "tests/support/thread_asleep.h"
#include "tests/support/thread_switches.h"
#include "tests/support/wait.h"

namespace {

// Unreadable processor times count as free processors.
bool processors_unreadable(const cpu_set_t *, h264_processor_times_t *) { return false; }

// Every processor taken: neither reading saw idle time.
bool processors_taken(const cpu_set_t *, h264_processor_times_t *out) {
  static uint64_t total = 0;
  total += 1000;
  *out = {0, total};
  return true;
}

// A threaded decoder on busy processors starts alone; these tests start
// every one with its workers, whatever load the machine has meanwhile.
struct free_processors : testing::Environment {
  void SetUp() override { h264_set_processor_times_reader(processors_unreadable); }
  void TearDown() override { h264_set_processor_times_reader(nullptr); }
};
[[maybe_unused]] auto *const kFreeProcessors = testing::AddGlobalTestEnvironment(new free_processors);

const h264_codec_threading kThreadings[] = {
    {1, 1}, {1, 2}, {1, 4}, {2, 1}, {2, 2}, {2, 4},
    {3, 1}, {3, 2}, {3, 4}, {3, 1, true}, {3, 2, true}, {3, 4, true},
};

// One method (3 with 4 for asynchronous) with 1, 2 and 4 workers.
std::vector<h264_codec_threading> method_group(int group) {
  std::vector<h264_codec_threading> out;
  for (const h264_codec_threading &t : kThreadings)
    if ((group == 4 && t.async) || (group == t.method && !t.async)) out.push_back(t);
  return out;
}

std::string name_of(const h264_codec_threading &t) {
  return "method " + std::to_string(t.method) + (t.async ? " async" : "") + " workers " +
         std::to_string(t.workers);
}

void expect_same(const h264_frames &threaded, const h264_frames &plain) {
  std::string where;
  const int frame = h264_first_difference(threaded, plain, &where);
  EXPECT_EQ(frame, -1) << "first differing frame " << frame << ", " << where;
}

// Asynchronous parsing holds a block-task thread, so its pictures must fit
// the memory sized at init: `async` off skips it for larger ones. `frames`
// is how many the unthreaded decoder shows, 0 where damage decides that.
void expect_threadings_match(const std::vector<h264_codec_threading> &threadings,
                             const std::vector<uint8_t> &stream, int w, int h, size_t frames,
                             int alloc_w = 0, int alloc_h = 0, bool async = true) {
  if (alloc_w == 0) {
    alloc_w = w;
    alloc_h = h;
  }
  h264_codec_decode_result plain = h264_decode_with_codec(stream, VIDEO_CODEC_H264, {}, {}, alloc_w, alloc_h);
  ASSERT_EQ(plain.init, ERROR_SUCCESS);
  if (frames) {
    ASSERT_EQ(plain.frames.frames.size(), frames);
  }
  for (const h264_codec_threading &t : threadings) {
    if (t.async && !async) continue;
    SCOPED_TRACE(name_of(t));
    h264_codec_decode_result threaded = h264_decode_with_codec(stream, VIDEO_CODEC_H264, t, {}, alloc_w, alloc_h);
    ASSERT_EQ(threaded.init, ERROR_SUCCESS);
    expect_same(threaded.frames, plain.frames);
  }
}

void expect_every_threading_matches(const std::vector<uint8_t> &stream, int w, int h, size_t frames,
                                    int alloc_w = 0, int alloc_h = 0, bool async = true) {
  expect_threadings_match({std::begin(kThreadings), std::end(kThreadings)}, stream, w, h, frames, alloc_w,
                          alloc_h, async);
}

// The first processor of `had` alone.
cpu_set_t first_processor(const cpu_set_t &had) {
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int c = 0; c < CPU_SETSIZE; c++)
    if (CPU_ISSET(c, &had)) {
      CPU_SET(c, &one);
      break;
    }
  return one;
}

// The row encoded into the directory, as an Annex B stream.
std::vector<uint8_t> encoded(const temp_dir &dir, const h264_compare_row &row) {
  const std::string path = dir.path + "/" + row.name + ".264";
  if (!h264_encode_row(row, path)) return {};
  return h264_read_file(path);
}

// The matrix, one method and half of the rows per test (group 4: block
// tasks with asynchronous next()).
class H264DecoderThreadsMatrix : public testing::TestWithParam<std::tuple<int, int>> {};

TEST_P(H264DecoderThreadsMatrix, MatchesUnthreaded) {
  temp_dir dir("qz_h264t_");
  const size_t rows = std::size(kH264CompareRows), half = static_cast<size_t>(std::get<1>(GetParam()));
  for (size_t i = rows * half / 2; i < rows * (half + 1) / 2; i++) {
    const h264_compare_row &row = kH264CompareRows[i];
    SCOPED_TRACE(row.name);
    const std::string path = dir.path + "/" + row.name + ".264";
    ASSERT_TRUE(h264_encode_row(row, path));
    expect_threadings_match(method_group(std::get<0>(GetParam())), h264_read_file(path), row.width,
                            row.height, static_cast<size_t>(row.frames));
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, H264DecoderThreadsMatrix,
                         testing::Combine(testing::Values(1, 2, 3, 4), testing::Values(0, 1)));

// Damaged slices of predicted pictures: lost, or random bytes from their
// middle or first quarter on. A garbled slice may run on over the
// macroblocks of the slices after it, or ask for intra modes whose
// neighbours are missing. The parser conceals while the workers run, and
// every method shows what the unthreaded decoder shows.
TEST(H264DecoderThreads, DamagedSlicesMatchUnthreaded) {
  temp_dir dir("qz_h264t_");
  struct damage {
    const char *name;
    const char *opts;
    int every;       // every n-th P slice is damaged
    uint32_t seeds;  // garbled with seeds 1..n; 0: lost
    size_t from;     // garbled from 1 / from of the unit on
  } rows[] = {
      {"lost", "ref=3:slices=4:qp=28:keyint=30", 5, 0, 0},
      {"garbled_half", "ref=3:slices=4:qp=28:keyint=30", 3, 6, 2},
      {"garbled_quarter", "ref=3:slices=4:qp=28:keyint=30", 3, 3, 4},
  };
  for (const damage &row : rows) {
    const h264_compare_row stream{row.name, row.opts, 176, 144, 12};
    const std::string path = dir.path + "/" + row.name + ".264";
    ASSERT_TRUE(h264_encode_row(stream, path));
    const std::vector<std::vector<uint8_t>> units = h264_split_annexb(h264_read_file(path));
    for (uint32_t seed = row.seeds ? 1 : 0; seed <= row.seeds; seed++) {
      SCOPED_TRACE(std::string(row.name) + " seed " + std::to_string(seed));
      std::mt19937 random(seed);
      std::vector<uint8_t> damaged;
      int slice = 0;
      for (std::vector<uint8_t> unit : units) {
        if ((unit[0] & 0x1F) == 1 && ++slice % row.every == 0) {
          if (seed == 0) continue;
          for (size_t i = unit.size() / row.from; i < unit.size(); i++) unit[i] = static_cast<uint8_t>(random());
        }
        static const uint8_t start[4] = {0, 0, 0, 1};
        damaged.insert(damaged.end(), start, start + 4);
        damaged.insert(damaged.end(), unit.begin(), unit.end());
      }
      expect_every_threading_matches(damaged, stream.width, stream.height, seed == 0 ? 12 : 0);
    }
  }
}

// Random bytes from three quarters of every P slice on: the parser may
// read every macroblock of such a picture and notice its end only at the
// next unit, while the only pool thread finishes the picture. Asynchronous
// decoding with that one thread must still run to its end and shut down.
TEST(H264DecoderThreads, GarbledSlicesDoNotHangOneThreadPool) {
  temp_dir dir("qz_h264t_");
  const h264_compare_row row{"garbled", "ref=3:qp=28:keyint=30", 176, 144, 12};
  const std::string path = dir.path + "/garbled.264";
  ASSERT_TRUE(h264_encode_row(row, path));
  const std::vector<std::vector<uint8_t>> units = h264_split_annexb(h264_read_file(path));
  for (uint32_t seed = 1; seed <= 4; seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::vector<uint8_t> garbled;
    for (std::vector<uint8_t> unit : units) {
      if ((unit[0] & 0x1F) == 1)
        for (size_t i = unit.size() * 3 / 4; i < unit.size(); i++) unit[i] = static_cast<uint8_t>(random());
      static const uint8_t start[4] = {0, 0, 0, 1};
      garbled.insert(garbled.end(), start, start + 4);
      garbled.insert(garbled.end(), unit.begin(), unit.end());
    }
    // A hung decoder is left behind on its own thread so the test fails
    // rather than waits for ever.
    auto done = std::make_shared<std::promise<h264_codec_decode_result>>();
    std::future<h264_codec_decode_result> result = done->get_future();
    std::thread([done, garbled, w = row.width, h = row.height] {
      done->set_value(h264_decode_with_codec(garbled, VIDEO_CODEC_H264, {3, 1, true}, {}, w, h));
    }).detach();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "decoding did not end";
    EXPECT_EQ(result.get().init, ERROR_SUCCESS);
  }
}

// Decodes on a thread of its own, so that a hung decoder fails the test
// instead of holding it: the hung one is left behind.
using h264_params = std::vector<std::pair<std::string, std::string>>;

h264_codec_decode_result decode_or_hang(const std::vector<uint8_t> &stream, const h264_codec_threading &t, int w,
                                        int h, bool *hung, const h264_params &params = {}, int macroblock_limit = 0) {
  auto done = std::make_shared<std::promise<h264_codec_decode_result>>();
  std::future<h264_codec_decode_result> result = done->get_future();
  std::thread([done, stream, t, w, h, params, macroblock_limit] {
    done->set_value(h264_decode_with_codec(stream, VIDEO_CODEC_H264, t, params, w, h, {}, macroblock_limit));
  }).detach();
  *hung = result.wait_for(std::chrono::seconds(30)) != std::future_status::ready;
  return *hung ? h264_codec_decode_result{} : result.get();
}

// Every threading ends and shows the pictures the unthreaded decoder showed.
void expect_no_threading_hangs_or_differs(const std::vector<uint8_t> &stream, const h264_codec_decode_result &plain,
                                          int w, int h) {
  for (const h264_codec_threading &t : kThreadings) {
    SCOPED_TRACE(name_of(t));
    bool hung = false;
    const h264_codec_decode_result threaded = decode_or_hang(stream, t, w, h, &hung);
    ASSERT_FALSE(hung) << "decoding did not end";
    ASSERT_EQ(threaded.init, ERROR_SUCCESS);
    expect_same(threaded.frames, plain.frames);
  }
}

std::vector<uint8_t> annexb(const std::vector<std::vector<uint8_t>> &units) {
  std::vector<uint8_t> out;
  for (const std::vector<uint8_t> &unit : units) {
    static const uint8_t start[4] = {0, 0, 0, 1};
    out.insert(out.end(), start, start + 4);
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

// A sequence parameter set resent with another size between two slices of
// one picture: the second slice belongs to a picture of the new size. Read
// as the old picture's, its macroblocks past that picture's end took
// coefficient records no worker would ever give back, so the parser
// waited for records while the worker that finished the picture waited
// for the parser to mark its references. Each method ends and shows what
// the unthreaded decoder shows.
TEST(H264DecoderThreads, SizeChangeWithinAPictureDoesNotHang) {
  const std::vector<uint8_t> stream = annexb({
      h264_make_sps({.width_mbs = 4, .height_mbs = 4}),
      h264_make_pps({}),
      h264_make_slice({.idr = true, .slice_type = 7, .mbs = 8}),
      h264_make_sps({.width_mbs = 22, .height_mbs = 18}),
      h264_make_slice({.idr = true, .first_mb = 8, .slice_type = 7, .mbs = 388}),
      h264_make_slice({.idr = false, .slice_type = 5, .frame_num = 1, .mbs = 396}),
  });
  // Memory for the larger size: fewer records than the macroblocks read
  // past the small picture's end (asynchronous parsing has more).
  const h264_codec_decode_result plain = h264_decode_with_codec(stream, VIDEO_CODEC_H264, {}, {}, 352, 288);
  ASSERT_EQ(plain.init, ERROR_SUCCESS);
  expect_no_threading_hangs_or_differs(stream, plain, 352, 288);
}

// Intra 16x16 DC macroblocks, each with one DC coefficient of +1 or -1
// (bit i of `signs` for the slice's macroblock i): at QP 51 that moves a
// block by about 14 from its neighbours' mean, so pictures tell apart.
std::function<void(h264_unit_writer &)> textured(int mbs, uint32_t signs) {
  return [=](h264_unit_writer &w) {
    for (int i = 0; i < mbs; i++) {
      w.ue(3), w.ue(0), w.se(0);
      w.u(1, 2);  // coeff_token: one coefficient, a trailing one
      w.u((signs >> i) & 1, 1);
      w.u(1, 1);  // total_zeros 0
    }
  };
}

// The second slice of a P picture fails in its header before it builds its
// reference list, and the picture's end conceals that slice's macroblocks
// from the list. Its slot still held, uncounted, the list of a picture the
// context had decoded before, which names the IDR picture: the concealment
// copied that picture's samples, and a threaded decoder's workers would
// have read an entry that may already be given back. Built from the
// references as they stand, the list copies the previous picture, in
// every threading.
TEST(H264DecoderThreads, SliceFailedBeforeItsListConcealsFromThePreviousPicture) {
  const std::vector<uint8_t> stream = annexb({
      h264_make_sps({.num_ref_frames = 2, .width_mbs = 4, .height_mbs = 4}),
      h264_make_pps({}),
      h264_make_slice({.idr = true, .slice_type = 7, .qp_delta = 25, .mbs = 8, .data = textured(8, 0xA5)}),
      h264_make_slice({.idr = true, .first_mb = 8, .slice_type = 7, .qp_delta = 25, .mbs = 8, .data = textured(8, 0x3C)}),
      h264_make_slice({.slice_type = 7, .frame_num = 1, .qp_delta = 25, .mbs = 8, .data = textured(8, 0x5A)}),
      h264_make_slice({.first_mb = 8, .slice_type = 7, .frame_num = 1, .qp_delta = 25, .mbs = 8, .data = textured(8, 0xC3)}),
      h264_make_slice({.slice_type = 5, .frame_num = 2, .mbs = 8}),
      // num_ref_idx_l0_active_minus1 16: refused before the list is built.
      h264_make_slice({.first_mb = 8, .slice_type = 5, .frame_num = 2, .override_l0 = 16, .mbs = 8}),
  });
  const h264_codec_decode_result plain = h264_decode_with_codec(stream, VIDEO_CODEC_H264, {}, {}, 64, 64);
  ASSERT_EQ(plain.init, ERROR_SUCCESS);
  ASSERT_EQ(plain.frames.frames.size(), 3u);
  EXPECT_NE(plain.frames.frames[1], plain.frames.frames[0]);
  EXPECT_EQ(plain.frames.frames[2], plain.frames.frames[1]) << "the failed slice's macroblocks are no copy of the previous picture";
  expect_no_threading_hangs_or_differs(stream, plain, 64, 64);
}

// Scalable streams (the decoder fuzzer's seeds, without their last byte,
// which picks the fuzzer's decoder): an upper layer predicts from the base
// layer's finished picture, so a threaded decoder must not leave the base
// picture to workers still writing it and drop the layer instead. Each
// method (block tasks on one thread, where the parser must not wait for
// tasks queued behind it) shows what the unthreaded decoder shows.
TEST(H264DecoderThreads, ScalableStreamsMatchUnthreaded) {
  const h264_params svc{{"svc_allowed", "1"}};
  for (const char *name : {"svc_intra_base_quality", "svc_intra_base_spatial", "svc_quality_refinement",
                           "svc_residual_prediction_spatial", "svc_inter_layer_motion", "svc_two_layers"}) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> stream = h264_read_file(std::string(QZ_SOURCE_DIR) + "/fuzz/corpus/h264_nal/" + name);
    ASSERT_FALSE(stream.empty());
    stream.pop_back();
    const h264_codec_decode_result plain = h264_decode_with_codec(stream, VIDEO_CODEC_H264, {}, svc);
    ASSERT_EQ(plain.init, ERROR_SUCCESS);
    ASSERT_FALSE(plain.frames.frames.empty());
    for (const h264_codec_threading &t : {h264_codec_threading{1, 2}, h264_codec_threading{2, 2},
                                          h264_codec_threading{3, 1}, h264_codec_threading{3, 1, true}}) {
      SCOPED_TRACE(name_of(t));
      bool hung = false;
      const h264_codec_decode_result threaded = decode_or_hang(stream, t, 0, 0, &hung, svc);
      ASSERT_FALSE(hung) << "decoding did not end";
      ASSERT_EQ(threaded.init, ERROR_SUCCESS);
      ASSERT_EQ(threaded.frames.frames.size(), plain.frames.frames.size());
      expect_same(threaded.frames, plain.frames);
    }
  }
}

// Garbled streams the threading fuzzer found, kept as its seeds or as
// fixtures (the last byte is its flavour: bit 1 Lync units, bits 5-6 the
// frame check, bit 7 scalable units), that once showed
// other pictures threaded than unthreaded. Every method and worker count
// shows the pictures the unthreaded decoder shows, with the fuzzer's QCIF
// memory; a seed whose fault depended on the workers' timing is decoded
// `runs` times.
TEST(H264DecoderThreads, GarbledSeedsMatchUnthreaded) {
  constexpr int kQcifMacroblocks = 99;
  static const char kSeeds[] = "fuzz/corpus/h264_threads", kFixtures[] = "tests/fixtures/h264";
  struct garbled {
    const char *seed;
    const char *why;
    int runs;
    const char *dir = kSeeds;
    int macroblocks = kQcifMacroblocks;
  } rows[] = {
      // A base picture ends after one slice fails at its first macroblock;
      // the layer above read the macroblock types of the picture context
      // before the rest was concealed, which a threaded decoder's second
      // context held other types for: intra-base prediction was refused
      // unthreaded and built threaded.
      {"svc_intra_base_over_concealed_base", "base picture kept before concealment", 1},
      // A picture whose one slice failed after its header had numbered the
      // references (a frame_num gap pushed out the picture the previous one
      // predicts from) was discarded, and its reference storage given back,
      // while the workers had not yet reconstructed that previous picture:
      // they found its reference without an image and predicted grey.
      {"discarded_picture_frees_reference_in_use", "reference given back while still read", 50},
      // A sequence parameter set resent after the base picture of an access
      // unit gave the base layer another size than its kept picture's: the
      // layer above resampled 176x16 from a 64x48 picture, reading past its
      // samples into margins that threaded decoders fill and the unthreaded
      // one leaves. The layer now refuses that picture.
      {"svc_reference_layer_resized_after_its_picture", "reference layer read at another size", 1, kFixtures},
      // A base picture ended at a prefix unit while the workers still built
      // it, and a second prefix followed before the layer above: threaded,
      // the picture counted as kept when the workers were done, after that
      // prefix, so the layer predicted from it and was shown; unthreaded it
      // was older than the prefix and the layer was refused.
      {"svc_base_unit_after_threaded_base_picture", "base picture dated by the workers' finish", 1, kSeeds, 48},
  };
  for (const garbled &row : rows) {
    SCOPED_TRACE(std::string(row.seed) + ": " + row.why);
    std::vector<uint8_t> stream = h264_read_file(std::string(QZ_SOURCE_DIR) + "/" + row.dir + "/" + row.seed);
    ASSERT_FALSE(stream.empty());
    const uint8_t flavour = stream.back();
    stream.pop_back();
    // The fuzzer reads the bytes before the first start code as a unit too.
    if (stream.size() < 3 || stream[0] != 0 || stream[1] != 0 || stream[2] != 1)
      stream.insert(stream.begin(), {0, 0, 1});
    ASSERT_EQ(flavour & 1, 0) << "a QZV seed";
    h264_params params;
    if (flavour & 2) params.emplace_back("lync", "1");
    if (flavour & 128) params.emplace_back("svc_allowed", "1");
    // Bits 5-6: the frame-check mode, 1 (which aborts in tests) read as 3.
    if (const int check = (flavour >> 5) & 3)
      params.emplace_back("frame_check_sei", check == 1 ? "3" : std::to_string(check));
    const h264_codec_decode_result plain =
        h264_decode_with_codec(stream, VIDEO_CODEC_H264, {}, params, 176, 144, {}, row.macroblocks);
    ASSERT_EQ(plain.init, ERROR_SUCCESS);
    // Each threading at least once; repeated runs take them in turn.
    const int runs = row.runs > static_cast<int>(std::size(kThreadings)) ? row.runs : static_cast<int>(std::size(kThreadings));
    for (int run = 0; run < runs; run++) {
      const h264_codec_threading &t = kThreadings[static_cast<size_t>(run) % std::size(kThreadings)];
      SCOPED_TRACE(name_of(t) + " run " + std::to_string(run));
      bool hung = false;
      const h264_codec_decode_result threaded = decode_or_hang(stream, t, 176, 144, &hung, params, row.macroblocks);
      ASSERT_FALSE(hung) << "decoding did not end";
      ASSERT_EQ(threaded.init, ERROR_SUCCESS);
      expect_same(threaded.frames, plain.frames);
      if (HasFailure()) return;
    }
  }
}

// One macroblock row (fewer rows than workers), one column, a mostly still
// picture whose runs of skipped macroblocks span rows, and a picture far
// larger than the memory sized for, so that the parser waits for
// coefficient records the workers hand back.
TEST(H264DecoderThreads, WavefrontShapes) {
  temp_dir dir("qz_h264t_");
  struct shape {
    h264_compare_row row;
    int alloc_w, alloc_h;
  } shapes[] = {
      {{"one_row", "ref=3:qp=26", 96, 16, 6}, 0, 0},
      {{"one_column", "ref=3:qp=26", 16, 96, 6}, 0, 0},
      {{"skip_runs", "ref=3:qp=26", 176, 144, 8, "testsrc"}, 0, 0},
      {{"records_short", "ref=3:qp=20", 352, 288, 4, "mandelbrot"}, 64, 64},
  };
  for (const shape &s : shapes) {
    SCOPED_TRACE(s.row.name);
    const std::string path = dir.path + "/" + s.row.name + ".264";
    ASSERT_TRUE(h264_encode_row(s.row, path));
    const std::vector<uint8_t> stream = h264_read_file(path);
    h264_frames theirs =
        h264_ffmpeg_frames(path, dir.path + "/" + s.row.name + ".yuv", s.row.width, s.row.height);
    h264_codec_decode_result four = h264_decode_with_codec(stream, VIDEO_CODEC_H264, {2, 4}, {}, s.alloc_w, s.alloc_h);
    expect_same(four.frames, theirs);
    expect_every_threading_matches(stream, s.row.width, s.row.height, static_cast<size_t>(s.row.frames),
                                   s.alloc_w, s.alloc_h, s.alloc_w == 0);
  }
}

// A parser that runs dry between slices leaves the workers waiting on its
// rows far longer than they spin: they sleep, and the next slice's rows
// must wake them, in every method. On one processor the linewise parser
// holds its rows' wake-ups back until it waits or next() returns.
TEST(H264DecoderThreads, WorkersSleepingOnAStalledParserWake) {
  temp_dir dir("qz_h264t_");
  const std::vector<uint8_t> stream = encoded(dir, {"paced", "ref=3:slices=4:qp=28", 176, 144, 6});
  ASSERT_FALSE(stream.empty());
  h264_codec_decode_result plain = h264_decode_with_codec(stream, VIDEO_CODEC_H264);
  ASSERT_EQ(plain.frames.frames.size(), 6u);
  cpu_set_t had;
  ASSERT_EQ(sched_getaffinity(0, sizeof had, &had), 0);
  const cpu_set_t one = first_processor(had);
  for (const h264_codec_threading &t : {h264_codec_threading{1, 4}, h264_codec_threading{2, 4},
                                        h264_codec_threading{3, 4}, h264_codec_threading{3, 4, true},
                                        h264_codec_threading{2, 2}}) {
    SCOPED_TRACE(name_of(t));
    const bool alone = t.method == 2 && t.workers == 2;  // on one processor
    if (alone) {
      ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    }
    const auto start = std::chrono::steady_clock::now();
    h264_codec_decode_result paced =
        h264_decode_with_codec(stream, VIDEO_CODEC_H264, t, {}, 0, 0, std::chrono::milliseconds(2));
    if (alone) {
      ASSERT_EQ(sched_setaffinity(0, sizeof had, &had), 0);
    }
    ASSERT_EQ(paced.init, ERROR_SUCCESS);
    expect_same(paced.frames, plain.frames);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
}

// Past its first 32 pictures (the processors read as free here) a threaded
// decoder times the workers against the parser alone and tries each way in
// turn, so a picture of either way predicts from pictures the other way
// made. Within 72 pictures both ways come, whatever the timings.
TEST(H264DecoderThreads, PicturesOfEitherWayMatchUnthreaded) {
  temp_dir dir("qz_h264t_");
  const std::vector<uint8_t> stream = encoded(dir, {"either_way", "ref=3:qp=30:keyint=250", 176, 144, 72, "mandelbrot"});
  ASSERT_FALSE(stream.empty());
  expect_threadings_match({{1, 2}, {2, 2}, {3, 2}, {3, 2, true}}, stream, 176, 144, 72);
}

// Where every thread shares one processor the waiters sleep at once
// instead of spinning; where the workers and the parser outnumber the
// processors, fewer linewise workers take rows. Either way the pictures stay
// those of the unthreaded decoder, with slices that end mid-row so that
// workers wait on partial rows.
TEST(H264DecoderThreads, FewProcessorsMatchUnthreaded) {
  temp_dir dir("qz_h264t_");
  const std::vector<uint8_t> stream = encoded(dir, {"few_cpus", "ref=3:slice-max-mbs=7:qp=28", 176, 144, 6});
  ASSERT_FALSE(stream.empty());
  cpu_set_t had;
  ASSERT_EQ(sched_getaffinity(0, sizeof had, &had), 0);
  for (int processors : {1, 2}) {
    SCOPED_TRACE(std::to_string(processors) + " processors");
    cpu_set_t few;
    CPU_ZERO(&few);
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < processors; c++)
      if (CPU_ISSET(c, &had)) {
        CPU_SET(c, &few);
        n++;
      }
    // Workers and block-task threads inherit the processors from this thread.
    ASSERT_EQ(sched_setaffinity(0, sizeof few, &few), 0);
    const auto start = std::chrono::steady_clock::now();
    expect_threadings_match({{1, 2}, {1, 4}, {2, 2}, {2, 4}, {3, 2}, {3, 4}, {3, 2, true}}, stream, 176, 144, 6);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof had, &had), 0);
}

// On one processor one worker takes rows and the others sleep until
// shut-down: pictures that start and end do not wake them.
TEST(H264DecoderThreads, WorkersBeyondTheShareSleepThroughPictures) {
  temp_dir dir("qz_h264t_");
  constexpr int kPictures = 12;
  const std::vector<uint8_t> stream = encoded(dir, {"surplus", "ref=1:qp=30", 176, 144, kPictures});
  ASSERT_FALSE(stream.empty());
  cpu_set_t had;
  ASSERT_EQ(sched_getaffinity(0, sizeof had, &had), 0);
  const cpu_set_t one = first_processor(had);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  for (const h264_codec_threading &t : {h264_codec_threading{1, 4}, h264_codec_threading{2, 4}}) {
    SCOPED_TRACE(name_of(t));
    const std::map<long, long> before = thread_voluntary_switches();
    std::vector<long> switches;  // of the threads the decoder started
    const h264_codec_decode_result r = h264_decode_with_codec(stream, VIDEO_CODEC_H264, t, {}, 0, 0, {}, 0, [&] {
      for (const auto &[tid, count] : thread_voluntary_switches())
        if (!before.count(tid)) switches.push_back(count);
    });
    ASSERT_EQ(r.init, ERROR_SUCCESS);
    EXPECT_EQ(r.frames.frames.size(), static_cast<size_t>(kPictures));
    ASSERT_EQ(switches.size(), 4u);
    std::sort(switches.begin(), switches.end());
    // Start-up and the first picture's hand-over wake each once or twice;
    // woken at every picture, each slept twice a picture.
    for (int k = 0; k < 3; k++) EXPECT_LT(switches[k], kPictures / 2) << "worker " << k;
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof had, &had), 0);
}

// Past the first `passing` pictures, holds the pictures' callbacks on other
// threads than the caller's until the caller is seen asleep inside destroy
// with one of them held, so that destroy has a picture still in processing
// however fast the workers are. The earlier ones pass, since next() may wait
// for a free picture; callbacks on the caller's thread are part of next() or
// destroy and pass too.
struct callback_gate {
  explicit callback_gate(int passing) : passing(passing) {}
  const int passing;
  const pid_t caller = gettid();
  std::atomic<int> shown{0};
  std::atomic<int> held{0};
  std::atomic<bool> destroying{false};
  std::atomic<bool> held_past_deadline{false};
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;

  void pass() {
    if (shown >= passing && gettid() != caller) {
      held++;
      std::unique_lock<std::mutex> l(lock);
      if (!opened.wait_for(l, test_wait_limit, [this] { return open; })) held_past_deadline = true;
    }
    shown++;
  }
  void let_through() {
    std::lock_guard<std::mutex> l(lock);
    open = true;
    opened.notify_all();
  }
};

// Decodes the stream in one next(), the workers' callbacks past the first
// `passing` gated: the pictures shown once next() returned (for asynchronous
// next(), once every unit was parsed) and once destroy returned.
struct shown_counts {
  int after_next = -1;
  int after_destroy = -1;
  int held = 0;
};

shown_counts decode_in_one_next(const std::vector<uint8_t> &stream, const h264_codec_threading &t,
                                int passing = std::numeric_limits<int>::max()) {
  shown_counts out;
  h264_test_lumps ring(1 << 20, 64, 1 << 18);
  lump_stream_t &ls = ring.stream;
  std::unique_ptr<h264_test_block_tasks> tasks;
  video_codec_t codec{};
  if (video_decoder_create(&codec, VIDEO_CODEC_H264) != ERROR_SUCCESS) return out;
  h264_codec_set_threading(&codec, t, &tasks);
  if (video_decoder_init(&codec) != ERROR_SUCCESS) return out;
  callback_gate gate(passing);
  video_decoder_attach_stream(
      &codec, &ls, [](image_t *, int64_t, void *user) { static_cast<callback_gate *>(user)->pass(); }, nullptr,
      &gate);
  uint64_t last = 0;
  for (const auto &unit : h264_split_annexb(stream)) last = h264_lump_put(&ls, unit);
  EXPECT_EQ(video_decoder_next(&codec, last), ERROR_SUCCESS);
  if (!t.async || h264_wait_consumed(&ls, last)) out.after_next = gate.shown.load();
  std::atomic<bool> destroyed{false};
  std::thread opener([&] {
    EXPECT_TRUE(wait_until(
        [&] { return destroyed || (gate.destroying && gate.held > 0 && thread_asleep(gate.caller)); }))
        << "destroy neither returned nor waited";
    out.held = gate.held.load();
    gate.let_through();
  });
  gate.destroying = true;
  {
    // A destroy that neither waits nor returns ends the program with a message.
    test_deadline hung("destroy", 2 * test_wait_limit);
    video_decoder_destroy(&codec);
  }
  out.after_destroy = gate.shown.load();
  destroyed = true;
  opener.join();
  EXPECT_FALSE(gate.held_past_deadline);
  return out;
}

// next() hands pictures to the workers and returns; destroy returns only
// once every picture's callback has run.
TEST(H264DecoderThreads, DestroyWaitsForPicturesInProcessing) {
  temp_dir dir("qz_h264t_");
  const std::vector<uint8_t> stream = encoded(dir, {"slow", "ref=3:qp=26", 176, 144, 4});
  ASSERT_FALSE(stream.empty());
  for (const h264_codec_threading &t : {h264_codec_threading{1, 2}, h264_codec_threading{2, 2},
                                        h264_codec_threading{3, 2}, h264_codec_threading{3, 2, true}}) {
    SCOPED_TRACE(name_of(t));
    const auto start = std::chrono::steady_clock::now();
    const shown_counts shown = decode_in_one_next(stream, t, 3);
    EXPECT_GE(shown.after_next, 0);
    EXPECT_LT(shown.after_next, 4);
    EXPECT_GT(shown.held, 0) << "a picture was in processing when destroy waited";
    EXPECT_EQ(shown.after_destroy, 4);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  }
}

// On processors other work keeps busy the workers cost more than they
// give: every method decodes its first pictures alone, within next().
TEST(H264DecoderThreads, BusyProcessorsStartAlone) {
  temp_dir dir("qz_h264t_");
  const std::vector<uint8_t> stream = encoded(dir, {"busy", "ref=3:qp=26", 176, 144, 4});
  ASSERT_FALSE(stream.empty());
  h264_set_processor_times_reader(processors_taken);
  for (const h264_codec_threading &t :
       {h264_codec_threading{1, 2}, h264_codec_threading{2, 2}, h264_codec_threading{3, 2}}) {
    SCOPED_TRACE(name_of(t));
    const shown_counts shown = decode_in_one_next(stream, t);
    EXPECT_EQ(shown.after_next, 4);
    EXPECT_EQ(shown.after_destroy, 4);
  }
  h264_set_processor_times_reader(processors_unreadable);
}

}  // namespace
