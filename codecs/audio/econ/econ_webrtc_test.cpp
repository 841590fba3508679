// The "webrtc" plug-in: its parameter rules, its answers before and after
// open, and a library failure while processing answered with 1 instead of
// ending the process.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codecs/audio/econ/econ.h"
#include "tests/support/log_capture.h"

namespace {

struct webrtc_fixture : ::testing::Test {
  econ_t econ{};
  void SetUp() override { ASSERT_EQ(econ_create(&econ, "webrtc"), ERROR_SUCCESS); }
  void TearDown() override {
    econ_close(&econ);
    econ_destroy(&econ);
  }
  // The Audio component's settings, in its order.
  void configure_like_a_call() {
    const int32_t ids[][2] = {{22, 1}, {0, 32000}, {16, 1}, {28, 1}, {25, 1}, {26, 1}};
    for (const auto &p : ids) ASSERT_EQ(econ_set_int_param(&econ, p[0], p[1]), ERROR_SUCCESS) << p[0];
  }
};

TEST_F(webrtc_fixture, parameters_follow_their_state_rules) {
  struct row {
    int32_t id, value;
    error_code closed, open;
  } rows[] = {
      {ECON_PARAM_SAMPLE_RATE, 48000, ERROR_INVALID_ARGUMENT, ERROR_INVALID_ARGUMENT},
      {ECON_PARAM_SAMPLE_RATE, 32000, ERROR_SUCCESS, ERROR_NOT_SUPPORTED},
      {ECON_PARAM_AGC_ANALOG_LIMITS, 1, ERROR_SUCCESS, ERROR_NOT_SUPPORTED},
      {ECON_PARAM_DELAY, 40, ERROR_NOT_SUPPORTED, ERROR_SUCCESS},
      {ECON_PARAM_ANALOG_LEVEL, 100, ERROR_NOT_SUPPORTED, ERROR_SUCCESS},
      {ECON_PARAM_DRIFT_SAMPLES, 0, ERROR_NOT_SUPPORTED, ERROR_SUCCESS},
      {ECON_PARAM_ECON_LEVEL, 3, ERROR_INVALID_ARGUMENT, ERROR_INVALID_ARGUMENT},
      {ECON_PARAM_ECON_LEVEL, 1, ERROR_SUCCESS, ERROR_SUCCESS},
      {ECON_PARAM_NOISE_SUPPRESSION_LEVEL, 4, ERROR_INVALID_ARGUMENT, ERROR_INVALID_ARGUMENT},
      {ECON_PARAM_NOISE_SUPPRESSION_LEVEL, 2, ERROR_SUCCESS, ERROR_SUCCESS},
      {ECON_PARAM_MOBILE, 0, ERROR_SUCCESS, ERROR_NOT_SUPPORTED},
      {ECON_PARAM_AGC_LEVEL_MAX, 200, ERROR_SUCCESS, ERROR_SUCCESS},
      {ECON_PARAM_EXTENDED_FILTER, 1, ERROR_SUCCESS, ERROR_SUCCESS},
      {ECON_PARAM_LEVEL, 1, ERROR_INVALID_ARGUMENT, ERROR_INVALID_ARGUMENT},
      {30, 1, ERROR_INVALID_ARGUMENT, ERROR_INVALID_ARGUMENT},
  };
  for (const auto &r : rows)
    EXPECT_EQ(econ_set_int_param(&econ, r.id, r.value), r.closed) << "closed, id " << r.id;
  int32_t v = 0;
  EXPECT_EQ(econ_get_int_param(&econ, ECON_PARAM_LEVEL, &v), ERROR_NOT_SUPPORTED);
  char text[32];
  EXPECT_EQ(econ_get_parameter(&econ, "econ_delay_metrics", text, sizeof(text)), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(econ_set_parameter(&econ, "anything", "1"), ERROR_INVALID_ARGUMENT);

  ASSERT_EQ(econ_open(&econ), ERROR_SUCCESS);
  EXPECT_EQ(econ.priv.native_sample_rate, 32000);
  for (const auto &r : rows)
    EXPECT_EQ(econ_set_int_param(&econ, r.id, r.value), r.open) << "open, id " << r.id;
  EXPECT_EQ(econ_get_int_param(&econ, ECON_PARAM_LEVEL, &v), ERROR_SUCCESS);
  EXPECT_EQ(econ_get_int_param(&econ, ECON_PARAM_EXTENDED_FILTER, &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(econ_get_parameter(&econ, "econ_delay_metrics", text, sizeof(text)), ERROR_SUCCESS);
  int a = 0, b = 0;
  EXPECT_EQ(sscanf(text, "%d,%d", &a, &b), 2) << text;
  EXPECT_EQ(econ_get_parameter(&econ, "econ_delay_metrics", text, 2), ERROR_OUT_OF_MEMORY);
  EXPECT_EQ(econ_get_parameter(&econ, "other", text, sizeof(text)), ERROR_INVALID_ARGUMENT);
}

TEST_F(webrtc_fixture, speaker_only_steps_leave_the_output_alone_and_capture_steps_fill_it) {
  configure_like_a_call();
  ASSERT_EQ(econ_open(&econ), ERROR_SUCCESS);
  std::vector<int16_t> spk(480, 3000), mic(480, 0), out(480, 1234);
  audio_frame_t s, m, o;
  audio_make(&s, 48000, 480, spk.data());
  audio_make(&m, 48000, 480, mic.data());
  audio_make(&o, 48000, 480, out.data());
  ASSERT_EQ(econ_set_int_param(&econ, ECON_PARAM_DELAY, 30), ERROR_SUCCESS);
  EXPECT_EQ(econ_process(&econ, nullptr, &s, nullptr), ERROR_SUCCESS);
  EXPECT_EQ(out[0], 1234);
  EXPECT_EQ(econ_process(&econ, &m, nullptr, &o), ERROR_SUCCESS);
  EXPECT_EQ(o.sample_rate, 48000u);
  EXPECT_EQ(o.number_of_samples, 480u);
  int32_t level = 0;
  EXPECT_EQ(econ_get_int_param(&econ, ECON_PARAM_LEVEL, &level), ERROR_SUCCESS);
  EXPECT_GE(level, 0);
  EXPECT_LE(level, 127);
}

// 24 kHz is an accepted rate, but the library's frame interface takes only
// its native rates and refuses every frame. That must come back as 1 with
// a rate-limited line (the caller silences the frame), never end the
// process.
TEST_F(webrtc_fixture, library_failure_while_processing_answers_1_with_a_limited_log) {
  log_capture log;
  ASSERT_EQ(econ_set_int_param(&econ, ECON_PARAM_SAMPLE_RATE, 24000), ERROR_SUCCESS);
  ASSERT_EQ(econ_open(&econ), ERROR_SUCCESS);
  ASSERT_EQ(econ_set_int_param(&econ, ECON_PARAM_DELAY, 20), ERROR_SUCCESS);
  std::vector<int16_t> mic(480, 100), out(480);
  audio_frame_t m, o;
  audio_make(&m, 48000, 480, mic.data());
  audio_make(&o, 48000, 480, out.data());
  int capture_failures = 0, render_failures = 0;
  for (int i = 0; i < 50; i++) {
    render_failures += econ_process(&econ, nullptr, &m, nullptr) == ERROR_UNKNOWN;
    capture_failures += econ_process(&econ, &m, nullptr, &o) == ERROR_UNKNOWN;
  }
  EXPECT_EQ(render_failures, 50);
  EXPECT_EQ(capture_failures, 50);
  // One limiter for both: a line, not a hundred.
  EXPECT_EQ(log.count("ProcessReverseStream") + log.count("ProcessStream(&audio_frame)"), 1);
}

}  // namespace
