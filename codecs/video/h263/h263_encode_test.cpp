// The encoder against the decoder here: every coded picture decodes to the
// encoder's own reconstruction, bit for bit; and the encoder's sizing,
// drops and intra pictures.

#include <gtest/gtest.h>

#include "codecs/video/h263/h263_encode_test_session.h"
#include "codecs/video/h263/h263_encoder.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

struct round_trip_case {
  const char *name;
  int width, height, frames;
  const char *packetisation;
  int rate_kbps;
};

// Encodes the test pattern and decodes every lump with the "h263" decoder.
void round_trip(const round_trip_case &c) {
  temp_dir dir;
  auto source = h263_testsrc2(dir.path, c.width, c.height, c.frames);
  ASSERT_EQ(source.size(), static_cast<size_t>(c.frames));
  h263_encode_session enc;
  ASSERT_EQ(enc.set("packetisation", c.packetisation), ERROR_SUCCESS);
  codec_config_t config{};
  h263_config_add_alloc(&config, c.width, c.height);
  h263_config_add(&config, CODEC_P_VIDEO_MAX_BITRATE, static_cast<uint32_t>(c.rate_kbps) * 1000);
  h263_config_add_size(&config, c.width, c.height, 30);
  ASSERT_EQ(enc.start(&config), ERROR_SUCCESS);
  h263_input_pool input(c.width, c.height);
  for (int n = 0; n < c.frames; n++) enc.encode(input.take(source[static_cast<size_t>(n)].data()), enc.at(n, 30));
  ASSERT_GT(enc.coded.size(), static_cast<size_t>(c.frames) * 8 / 10) << c.name;

  h263_session dec(std::max(c.width, 704), std::max(c.height, 576));
  dec.start();
  for (const h263_coded &p : enc.coded) EXPECT_EQ(dec.feed(p.bytes.data(), p.bytes.size(), p.flags), ERROR_SUCCESS);
  ASSERT_EQ(dec.pictures.size(), enc.coded.size()) << c.name;
  double worst = 99;
  for (size_t i = 0; i < enc.coded.size(); i++) {
    ASSERT_EQ(dec.pictures[i].planes, enc.coded[i].reconstruction.planes) << c.name << " picture " << i;
    h263_picture src{c.width, c.height, source[i]};
    worst = std::min(worst, h263_psnr(src, enc.coded[i].reconstruction));
  }
  EXPECT_EQ(enc.coded[0].flags, 7u);
  printf("%s: %zu of %d pictures coded, worst PSNR-Y against the source %.2f dB\n", c.name, enc.coded.size(), c.frames,
         worst);
}

// One test a size: each runs 300 pictures through both directions.
TEST(H263Encode, OurDecoderGivesBackTheReconstructionBitForBitAtCif) { round_trip({"cif", 352, 288, 300, "rfc2190", 512}); }

TEST(H263Encode, OurDecoderGivesBackTheReconstructionBitForBitAt4cif) {
  round_trip({"4cif", 704, 576, 300, "rfc2190", 1024});
}

TEST(H263Encode, OurDecoderGivesBackTheReconstructionBitForBitAt640x360) {
  round_trip({"640x360_plus", 640, 360, 300, "rfc4629", 768});
}

}  // namespace

namespace {

std::vector<uint8_t> pattern(int width, int height, uint32_t seed, bool noise = false) {
  std::vector<uint8_t> p(static_cast<size_t>(width * height + 2 * ((width + 1) / 2) * ((height + 1) / 2)));
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < p.size(); i++) {
    x = x * 1664525u + 1013904223u;
    const int row = static_cast<int>(i) / width, column = static_cast<int>(i) % width;
    p[i] = noise ? static_cast<uint8_t>(x >> 24) : static_cast<uint8_t>(60 + (row * 3 + column * 2 + static_cast<int>(seed)) % 140);
  }
  return p;
}

int32_t answer(h263_encode_session &s, const char *name) {
  int32_t v = -1;
  video_encoder_get_parameter(&s.codec, name, reinterpret_cast<char *>(&v), sizeof v);
  return v;
}

struct sizing_case {
  const char *name;
  int target_w, target_h;
  const char *packetisation;
  int input_w, input_h;
  int black_rows;  // rows of black the coded picture must start with
};

TEST(H263Encode, SizingScalesCopiesOrPassesInputsToTheChosenSize) {
  const sizing_case cases[] = {
      {"1280x720 to sqcif", 128, 96, "rfc2190", 1280, 720, 12},
      {"1280x720 to qcif", 176, 144, "rfc2190", 1280, 720, 22},
      {"1280x720 to cif", 352, 288, "rfc2190", 1280, 720, 45},
      {"1280x720 to 4cif", 704, 576, "rfc2190", 1280, 720, 90},
      {"1280x720 to 640x360", 640, 360, "rfc4629", 1280, 720, 0},
      {"qcif to cif", 352, 288, "rfc2190", 176, 144, 0},
      {"320x240 to cif", 352, 288, "rfc2190", 320, 240, 12},
      {"352x240 to cif", 352, 288, "rfc2190", 352, 240, 24},
      {"cif unchanged", 352, 288, "rfc2190", 352, 288, 0},
  };
  for (const auto &c : cases) {
    h263_encode_session s;
    s.set("packetisation", c.packetisation);
    s.set("qp", "4");
    codec_config_t config{};
    h263_config_add_size(&config, c.target_w, c.target_h, 30);
    h263_config_add_alloc(&config, 704, 576);
    ASSERT_EQ(s.start(&config), ERROR_SUCCESS);
    h263_input_pool input(c.input_w, c.input_h, 1);
    std::vector<uint8_t> bright(static_cast<size_t>(c.input_w * c.input_h * 3 / 2), 200);
    s.encode(input.take(bright.data()), s.at(0, 30));
    ASSERT_EQ(s.coded.size(), 1u) << c.name;
    EXPECT_EQ(answer(s, "width"), c.target_w) << c.name;
    EXPECT_EQ(answer(s, "height"), c.target_h) << c.name;
    const h263_picture &r = s.coded[0].reconstruction;
    ASSERT_EQ(r.width, c.target_w);
    // Whole 8-row blocks inside the black band are black; the middle row is bright.
    for (int y = 0; y < c.black_rows / 8 * 8; y++) EXPECT_LT(r.planes[static_cast<size_t>(y * r.width + r.width / 2)], 20) << c.name << " row " << y;
    EXPECT_GT(r.planes[static_cast<size_t>(r.height / 2 * r.width + r.width / 2)], 180) << c.name;
  }
}

TEST(H263Encode, Padding640x360UsesAPrivateCopyAndLeavesTheCallersPictureAlone) {
  h263_encode_session s;
  s.set("packetisation", "rfc4629");
  s.set("qp", "8");
  codec_config_t config{};
  h263_config_add_size(&config, 640, 360, 30);
  h263_config_add_alloc(&config, 640, 360);
  ASSERT_EQ(s.start(&config), ERROR_SUCCESS);
  // The caller's planes lie back to back with no room below: padding in
  // place would run into the chroma (and past the end of the memory).
  h263_input_pool input(640, 360, 2);
  for (int n = 0; n < 3; n++) {
    const std::vector<uint8_t> frame = pattern(640, 360, static_cast<uint32_t>(n));
    image_t *picture = input.take(frame.data());
    image_pool_inc_ref(picture);
    const std::vector<uint8_t> before(picture->raw, picture->raw + picture->raw_size);
    s.encode(picture, s.at(n, 30));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), picture->raw)) << n;
    image_pool_dec_ref(picture);
  }
  ASSERT_EQ(s.coded.size(), 3u);
  EXPECT_EQ(answer(s, "height"), 360);
  // 23 macroblock rows, one GOB each: GOB 22 is the last one written.
  const auto &last = s.coded[2].bytes;
  bool gob22 = false;
  for (size_t i = 0; i + 3 < last.size(); i++)
    if (last[i] == 0 && last[i + 1] == 0 && (last[i + 2] & 0x80) && ((last[i + 2] >> 2) & 31) == 22) gob22 = true;
  EXPECT_TRUE(gob22);
}

TEST(H263Encode, PicturesNoDecoderReadsAreDroppedWithALogLine) {
  struct {
    const char *name;
    const char *packetisation;
    int w, h;
    bool coded;
  } cases[] = {
      {"no source format", "rfc4629", 1281, 721, false},
      {"wider than the largest picture", "rfc4629", 4096, 64, false},
      {"custom size without the extended header", "rfc2190", 640, 360, false},
      {"custom size with it", "rfc4629", 640, 360, true},
      {"standard size", "rfc2190", 176, 144, true},
  };
  for (const auto &c : cases) {
    h263_encode_session s;
    s.set("packetisation", c.packetisation);
    s.set("fixed_size", "1");
    ASSERT_EQ(s.start(nullptr), ERROR_SUCCESS);
    h263_input_pool input(c.w, c.h, 1);
    std::vector<uint8_t> frame(static_cast<size_t>(c.w * c.h * 2), 90);
    log_capture log(DEBUG_LEVEL_WARNING);
    s.encode(input.take(frame.data()), s.at(0, 15));
    EXPECT_EQ(s.coded.size(), c.coded ? 1u : 0u) << c.name;
    if (!c.coded) {
      EXPECT_TRUE(log.has("Frame dropped at frame start (5).")) << c.name;
    }
    EXPECT_EQ(image_pool_num_outstanding(&input.pool), 0) << c.name;
  }
}

TEST(H263Encode, IntraPicturesComeOnRequestAndAfterAnOverflowingGob) {
  h263_encode_session s;
  s.set("qp", "1");
  codec_config_t config{};
  h263_config_add_size(&config, 704, 576, 30);
  h263_config_add_alloc(&config, 704, 576);
  ASSERT_EQ(s.start(&config), ERROR_SUCCESS);
  h263_input_pool input(704, 576, 2);
  // Flat grey codes exactly even at quantiser 31, so inter pictures of it are empty.
  const std::vector<uint8_t> calm(704 * 576 * 3 / 2, 128);
  s.encode(input.take(calm.data()), s.at(0, 30));
  s.encode(input.take(calm.data()), s.at(1, 30));
  ASSERT_EQ(s.set("request_intra_frame", "1"), ERROR_SUCCESS);
  s.encode(input.take(calm.data()), s.at(2, 30));
  s.encode(input.take(calm.data()), s.at(3, 30));
  log_capture log(DEBUG_LEVEL_WARNING);
  const auto noise = pattern(704, 576, 2, true);
  s.encode(input.take(noise.data()), s.at(4, 30));
  EXPECT_TRUE(log.has("GOB overflow:"));
  s.encode(input.take(calm.data()), s.at(5, 30));
  s.encode(input.take(calm.data()), s.at(6, 30));
  ASSERT_EQ(s.coded.size(), 7u);
  const uint32_t expected[] = {7, 3, 7, 3, 3, 7, 3};
  for (size_t i = 0; i < 7; i++) EXPECT_EQ(s.coded[i].flags, expected[i]) << i;
  // The overflowing picture still decodes (its cut GOBs concealed), and the
  // intra picture after it brings the decoder back to the reconstruction.
  h263_session dec(704, 576);
  dec.start();
  for (const auto &p : s.coded) dec.feed(p.bytes.data(), p.bytes.size(), p.flags);
  ASSERT_GE(dec.pictures.size(), 6u);
  const size_t n = dec.pictures.size();
  EXPECT_EQ(dec.pictures[n - 2].planes, s.coded[5].reconstruction.planes);
  EXPECT_EQ(dec.pictures[n - 1].planes, s.coded[6].reconstruction.planes);
}

TEST(H263Encode, TwoImagesWhileAPictureRunsKeepOnlyTheNewest) {
  h263_encode_session s;
  std::vector<uint8_t> memory(64 * (sizeof(block_task) + 8));
  block_task_pool pool;
  block_task_init(&pool, memory.data(), memory.size());
  ASSERT_EQ(video_encoder_set_block_tasks(&s.codec, &pool, 1), ERROR_SUCCESS);
  codec_config_t config{};
  h263_config_add_size(&config, 176, 144, 30);
  ASSERT_EQ(s.start(&config), ERROR_SUCCESS);
  h263_input_pool input(176, 144, 4);
  log_capture log(DEBUG_LEVEL_DEBUG);
  // No worker runs the pool: the first picture stays running until this
  // thread helps.
  for (int n = 0; n < 3; n++) {
    const auto frame = pattern(176, 144, static_cast<uint32_t>(n));
    image_t *p = input.take(frame.data());
    ASSERT_EQ(video_encoder_attach_frame(&s.codec, p, s.at(n, 30)), ERROR_SUCCESS);
    image_pool_dec_ref(p);
    video_encoder_next(&s.codec, 144);
  }
  EXPECT_EQ(log.count("Frame dropped at second issue before async encode (running)."), 1);
  block_task_thread worker;
  ASSERT_EQ(block_task_thread_create(&pool, &worker, -1), ERROR_SUCCESS);
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> g(s.lock);
    return s.coded.size() == 2;
  }));
  video_encoder_destroy(&s.codec);
  s.created = false;
  block_task_thread_join(&pool, &worker);
  EXPECT_EQ(image_pool_num_outstanding(&input.pool), 0);
}

// The rate control alone, on pictures whose size falls with the quantiser
// as a coder's does: bits = k / quant, with k putting quant 10 on target.
struct rc_model {
  h263_rate_control_t rc{};
  int64_t kbps;
  uint32_t fps;
  int64_t t = 0;
  int drops = 0;
  int64_t bits = 0;
  rc_model(int64_t rate, uint32_t frame_rate) : kbps(rate), fps(frame_rate) { h263_rate_control_reset(&rc, 0); }
  int64_t target() const { return kbps * 1000 / fps; }
  // One picture `gap` ticks after the last; false when it was dropped.
  bool picture(int64_t gap) {
    t += gap;
    int32_t q = 0;
    if (!h263_rate_control_start(&rc, kbps, fps, t, &q)) {
      drops++;
      return false;
    }
    const int64_t size = target() * 10 / q;
    if (!h263_rate_control_end(&rc, size, q, true)) {
      drops++;
      return false;
    }
    bits += size;
    return true;
  }
  int64_t interval() const { return time_internal_clock_mhz * 1000000 / fps; }
};

TEST(H263Encode, RateControlSurvivesClockJumpsHugeRatesAndEveryFrameRate) {
  struct {
    const char *name;
    int64_t kbps;
    uint32_t fps;
    int64_t jump;  // ticks added before the disturbed picture
  } cases[] = {
      {"backwards", 512, 30, -3600LL * 1000000},
      {"one hour gap", 512, 30, 3600LL * 1000000},
      {"largest maximum bit rate", 4294967, 30, 0},
      {"1 fps", 256, 1, 0},
      {"60 fps", 1024, 60, 0},
      {"7 fps backwards", 128, 7, -5LL * 1000000},
  };
  for (const auto &c : cases) {
    rc_model m(c.kbps, c.fps);
    for (int i = 0; i < 60; i++) m.picture(m.interval());
    m.picture(m.interval() + c.jump * time_internal_clock_mhz);
    for (int i = 0; i < 30; i++) m.picture(m.interval());
    // After 30 pictures the control is back on its feet: nothing dropped
    // and the rate within the band the quantiser steps allow.
    m.drops = 0;
    m.bits = 0;
    for (int i = 0; i < 60; i++) m.picture(m.interval());
    EXPECT_EQ(m.drops, 0) << c.name;
    const double rate = static_cast<double>(m.bits) / 60 * c.fps / 1000;
    EXPECT_LE(rate, c.kbps * 1.1) << c.name;
    EXPECT_GE(rate, c.kbps * 0.5) << c.name;
    EXPECT_GE(m.rc.quant, 3) << c.name;
    EXPECT_LE(m.rc.quant, 31) << c.name;
  }
  // Pictures twice as fast as the frame rate: every other one goes.
  rc_model fast(256, 15);
  for (int i = 0; i < 40; i++) fast.picture(fast.interval());
  fast.drops = 0;
  for (int i = 0; i < 40; i++) fast.picture(fast.interval() / 2);
  EXPECT_NEAR(fast.drops, 20, 3);
}

TEST(H263Encode, RateControlQuantiserStepsOfThePart) {
  // last = T at quant 10 rises by 1; last = T / 2 at quant 20 falls by 1;
  // last = 1.5 T rises by 2 whatever the quantiser.
  struct {
    int32_t quant;
    int64_t last_numerator, last_denominator;
    int32_t expected;
  } cases[] = {{10, 1, 1, 11}, {20, 1, 2, 19}, {5, 3, 2, 7}, {25, 3, 2, 27}};
  for (const auto &c : cases) {
    h263_rate_control_t rc;
    h263_rate_control_reset(&rc, 0);
    const int64_t interval = time_internal_clock_mhz * 1000000 / 30;
    const int64_t target = 300 * 1000 / 30;
    rc.quant = c.quant;
    rc.last = target * c.last_numerator / c.last_denominator;
    rc.bit_bucket = 100000;
    int32_t q = 0;
    ASSERT_TRUE(h263_rate_control_start(&rc, 300, 30, interval, &q));
    EXPECT_EQ(q, c.expected) << c.quant;
  }
}

}  // namespace
