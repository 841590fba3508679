#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "codecs/io/io.h"
#include "codecs/transform/video_display_scale.h"
#include "tests/support/log_capture.h"

namespace {

// An output device that records what the display does to it, per lane.
struct recorded_lane {
  std::map<std::string, std::string> params;
  int opens = 0, closes = 0, destroys = 0;
  std::vector<image_t *> shown;
};
std::mutex record_lock;
std::vector<recorded_lane> record;

recorded_lane &lane_of(io_t *io) { return record[reinterpret_cast<uintptr_t>(io->priv)]; }

void register_recorder() {
  static bool done = false;
  if (done) return;
  done = true;
  io_ops_t ops{};
  ops.nice_name = "Recording display";
  ops.name = "test_display_out";
  ops.io_create = [](io_t *io) {
    std::lock_guard<std::mutex> g(record_lock);
    record.emplace_back();
    io->priv = reinterpret_cast<void *>(record.size() - 1);
    return ERROR_SUCCESS;
  };
  ops.io_open = [](io_t *io) {
    lane_of(io).opens++;
    return ERROR_SUCCESS;
  };
  ops.io_close = [](io_t *io) {
    lane_of(io).closes++;
    return ERROR_SUCCESS;
  };
  ops.io_destroy = [](io_t *io) {
    lane_of(io).destroys++;
    return ERROR_SUCCESS;
  };
  ops.io_set_parameter = [](io_t *io, const char *name, const char *value) {
    lane_of(io).params[name] = value;
    return ERROR_SUCCESS;
  };
  ops.output_image = [](io_t *io, image_t *im) {
    lane_of(io).shown.push_back(im);
    return ERROR_SUCCESS;
  };
  io_register(&ops);
}

struct display_fixture : ::testing::Test {
  void SetUp() override {
    register_recorder();
    record.clear();
    ASSERT_EQ(voodoo_process_create_with_debug_prefix(&p, VOODOO_KIND_DISPLAY, "Display"), ERROR_SUCCESS);
    ASSERT_EQ(voodoo_pin_get(&p, 0, &pin), ERROR_SUCCESS);
  }
  void TearDown() override { EXPECT_EQ(voodoo_process_destroy(&p), ERROR_SUCCESS); }
  void show(int lane, image_t *im) {
    video_display_image_msg_t m{{VIDEO_MSG_IMAGE, sizeof m}, lane, im};
    voodoo_pin_send(pin, &m);
  }
  void configure(std::vector<video_display_lane_config_t> lanes) {
    video_display_config_msg_t m{};
    m.header = {VIDEO_MSG_CONFIG, sizeof m};
    for (size_t i = 0; i < lanes.size(); i++) m.lanes[i] = lanes[i];
    voodoo_pin_send(pin, &m);
  }
  voodoo_process_t p;
  voodoo_pin_t *pin = nullptr;
};

TEST_F(display_fixture, ParametersAreCheckedAgainstTheLaneCount) {
  struct row {
    const char *name, *value;
    error_code result;
  } rows[] = {
      {"display_lanes", "4", ERROR_INVALID_ARGUMENT}, {"display_lanes", "0", ERROR_INVALID_ARGUMENT},
      {"io_params[0]", "a=1", ERROR_INVALID_ARGUMENT},  // before any lanes
      {"display_lanes", "2", ERROR_SUCCESS},          {"io_params[1]", "a=1", ERROR_SUCCESS},
      {"io_params[2]", "a=1", ERROR_INVALID_ARGUMENT}, {"io_params[-1]", "a=1", ERROR_INVALID_ARGUMENT},
      {"io_params[1", "a=1", ERROR_INVALID_ARGUMENT},  {"display_index", "7", ERROR_SUCCESS},
      {"pc", "1", ERROR_SUCCESS},                      {"image_pool", "anything", ERROR_SUCCESS},
      {"io_type", "test_display_out", ERROR_SUCCESS},  {"colour", "red", ERROR_INVALID_ARGUMENT},
  };
  for (const auto &r : rows)
    EXPECT_EQ(voodoo_process_set_parameter(&p, r.name, r.value), r.result) << r.name << "=" << r.value;
  char buf[8];
  EXPECT_EQ(voodoo_process_get_parameter(&p, "display_lanes", buf, sizeof buf), ERROR_INVALID_ARGUMENT);
}

TEST_F(display_fixture, AlwaysOnLanesShowPicturesAndFollowConfigurations) {
  log_capture log(DEBUG_LEVEL_WARNING);
  for (auto [n, v] : {std::pair{"display_lanes", "3"}, {"display_index", "2"}, {"io_type", "test_display_out"},
                      {"io_params[1]", "quality=5"}})
    ASSERT_EQ(voodoo_process_set_parameter(&p, n, v), ERROR_SUCCESS);
  ASSERT_EQ(voodoo_process_init(&p), ERROR_SUCCESS);
  ASSERT_EQ(record.size(), 3u);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(record[i].opens, 1);
    EXPECT_EQ(record[i].params["display"], "2");
    EXPECT_EQ(record[i].params["lane"], std::to_string(i));
    EXPECT_EQ(record[i].params["position"], "0x0");
  }
  EXPECT_EQ(record[1].params["quality"], "5");
  image_t a{}, b{};
  show(0, &a);
  show(2, &b);
  show(3, &a);
  EXPECT_TRUE(log.has("Output image for invalid lane 3 (of 3)."));
  EXPECT_EQ(record[0].shown, std::vector<image_t *>{&a});
  EXPECT_EQ(record[2].shown, std::vector<image_t *>{&b});
  // Lane 1 off, lane 2 on (it is on already) and moved and sized.
  configure({{1, 640, 360, 0, 0}, {0, 0, 0, 0, 0}, {1, 320, 180, 10, 20}});
  EXPECT_EQ(record[2].params.count("size"), 0u) << "applied by next, not by the message";
  ASSERT_EQ(voodoo_process_next(&p), ERROR_SUCCESS);
  EXPECT_EQ(record[1].shown, std::vector<image_t *>{nullptr}) << "switched-off lane blanked";
  EXPECT_EQ(record[2].params["position"], "10x20");
  EXPECT_EQ(record[2].params["size"], "320x180");
  EXPECT_EQ(record[0].params.count("size"), 0u) << "lane 0 is not moved";
  show(1, &a);
  EXPECT_EQ(record[1].shown.size(), 1u) << "a stopped lane discards pictures";
  EXPECT_EQ(voodoo_process_next(&p), ERROR_SUCCESS) << "nothing pending";
  video_display_image_msg_t odd{{9, 12}, 0, nullptr};
  voodoo_pin_send(pin, &odd);
  EXPECT_TRUE(log.has("Unknown message 9 (size 12) received (ignoring)."));
}

std::vector<std::pair<int, int>> enable_calls;
void record_enable(int display, int on) { enable_calls.push_back({display, on}); }

TEST_F(display_fixture, EnableCallbackLanesStartOnlyWhenConfigured) {
  enable_calls.clear();
  char fn[32];
  snprintf(fn, sizeof fn, "%p", reinterpret_cast<void *>(&record_enable));
  for (auto [n, v] : {std::pair{"display_lanes", "2"}, {"display_index", "1"}, {"io_type", "test_display_out"},
                      {"display_enable_func", static_cast<const char *>(fn)}, {"pc", "1"}})
    ASSERT_EQ(voodoo_process_set_parameter(&p, n, v), ERROR_SUCCESS);
  ASSERT_EQ(voodoo_process_init(&p), ERROR_SUCCESS);
  ASSERT_EQ(record.size(), 2u);
  EXPECT_EQ(record[0].opens, 0);
  configure({{0, 0, 0, 0, 0}, {1, 64, 48, 5, 6}});
  ASSERT_EQ(voodoo_process_next(&p), ERROR_SUCCESS);
  EXPECT_EQ(enable_calls, (std::vector<std::pair<int, int>>{{1, 0}, {1, 1}}));
  EXPECT_EQ(record[0].opens, 0);
  EXPECT_EQ(record[1].opens, 1);
  EXPECT_EQ(record[1].params["position"], "5x6");
  image_t a{};
  show(1, &a);
  EXPECT_EQ(record[1].shown.size(), 1u);
  TearDown();
  EXPECT_EQ(enable_calls.back(), (std::pair<int, int>{1, 0}));
  EXPECT_EQ(record[1].closes, 1);
  EXPECT_EQ(record[0].destroys, 1);
  EXPECT_EQ(record[1].destroys, 1);
  SetUp();
}

TEST(VideoDisplay, OnlyKindFourCreatesADisplay) {
  const voodoo_ops_t *ops = voodoo_kind(VOODOO_KIND_DISPLAY);
  ASSERT_NE(ops, nullptr);
  EXPECT_STREQ(ops->name, "video_display");
  EXPECT_STREQ(ops->description, "Video display process");
  voodoo_process_t p{};
  EXPECT_EQ(ops->create(&p, VOODOO_KIND_SCALE), ERROR_INVALID_ARGUMENT);
}

}  // namespace
