#include <gtest/gtest.h>
#include <libyuv/scale.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/image/image_scale.h"
#include "base/qzc/os/block_task.h"
#include "codecs/transform/transform.h"
#include "codecs/transform/video_display_scale.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_picture.h"
#include "tests/support/wait.h"

namespace {

// A transform kind that scales I420 with image_scale_block into a picture
// of its own, and counts its life cycle.
struct scaler {
  int out_w = 0, out_h = 0;
  block_task_pool *pool = nullptr;
  unsigned priority = 0;
  transform_image_callback_t callback = nullptr;
  void *user = nullptr;
  std::vector<uint8_t> memory;
  image_t out{};
  void remake() {
    const int pitches[2] = {out_w, out_w / 2};
    memory.assign(static_cast<size_t>(out_w) * out_h * 2 + 64, 0);
    image_make_helper(&out, IMAGE_FORMAT_I420, out_w, out_h, memory.data(), static_cast<int>(memory.size()), 2,
                      pitches);
  }
};
std::atomic<int> creates{0}, inits{0}, destroys{0};

const transform_ops_t kScaler = {
    "Test scaler",
    "test_scale",
    [](transform_t *t) {
      t->priv = new scaler;
      creates++;
      return ERROR_SUCCESS;
    },
    [](transform_t *t) {
      static_cast<scaler *>(t->priv)->remake();
      inits++;
      return ERROR_SUCCESS;
    },
    [](transform_t *t) {
      delete static_cast<scaler *>(t->priv);
      destroys++;
      return ERROR_SUCCESS;
    },
    [](transform_t *t, const char *name, const char *value) {
      auto *s = static_cast<scaler *>(t->priv);
      int third = 0;
      void *pointer = nullptr;
      if (strcmp(name, "output") == 0) {
        if (sscanf(value, "%dx%d.%d", &s->out_w, &s->out_h, &third) != 3) return ERROR_INVALID_ARGUMENT;
        if (!s->memory.empty()) s->remake();
      } else if (strcmp(name, "block_task_context") == 0) {
        if (sscanf(value, "%p", &pointer) != 1) return ERROR_INVALID_ARGUMENT;
        s->pool = static_cast<block_task_pool *>(pointer);
      } else if (strcmp(name, "block_task_priority") == 0) {
        s->priority = static_cast<unsigned>(atoi(value));
      } else if (strcmp(name, "input_format") == 0 || strcmp(name, "output_format") == 0) {
        if (strcmp(value, image_format_to_string(IMAGE_FORMAT_I420)) != 0) return ERROR_NOT_SUPPORTED;
      }
      return ERROR_SUCCESS;
    },
    nullptr,
    [](transform_t *t, transform_image_callback_t cb, void *user) {
      auto *s = static_cast<scaler *>(t->priv);
      s->callback = cb;
      s->user = user;
      return ERROR_SUCCESS;
    },
    [](transform_t *t, image_t *in, qz_time ts) {
      auto *s = static_cast<scaler *>(t->priv);
      const error_code e = image_scale_block(s->pool, &s->out, in, nullptr, s->priority, 0);
      s->callback(e, e == ERROR_SUCCESS ? &s->out : nullptr, ts, s->user);
      return e;
    },
};

double psnr_y(const image_t &a, const uint8_t *b, int b_pitch) {
  double se = 0;
  for (int y = 0; y < a.height; y++)
    for (int x = 0; x < a.width; x++) {
      const double d = a.plane[0][y * a.pitch[0] + x] - b[y * b_pitch + x];
      se += d * d;
    }
  const double mse = se / (static_cast<double>(a.width) * a.height);
  return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// A camera-like picture: smooth shading with edges, no noise.
void paint(test_picture &p) {
  image_t &im = p.image;
  for (int y = 0; y < im.height; y++)
    for (int x = 0; x < im.width; x++)
      p.row(0, y)[x] = static_cast<uint8_t>(128 + 70 * std::sin(x / 37.0) * std::cos(y / 29.0) + ((x / 97 + y / 61) % 2) * 20);
  for (int c = 1; c <= 2; c++)
    for (int y = 0; y < im.height / 2; y++)
      for (int x = 0; x < im.width / 2; x++) p.row(c, y)[x] = static_cast<uint8_t>(128 + 40 * std::sin((x + c * y) / 23.0));
}

struct scale_fixture : ::testing::Test {
  void SetUp() override {
    static bool registered = false;
    if (!registered) {
      ASSERT_EQ(transform_register(&kScaler), ERROR_SUCCESS);
    }
    registered = true;
    creates = inits = destroys = 0;
    block_task_init(pool.get(), memory, sizeof memory);
    for (auto &w : workers) ASSERT_EQ(block_task_thread_create(pool.get(), &w, -1), ERROR_SUCCESS);
    ASSERT_EQ(voodoo_process_create_with_debug_prefix(&p, VOODOO_KIND_SCALE, "Scaler"), ERROR_SUCCESS);
    ASSERT_EQ(voodoo_pin_get(&p, 0, &pin), ERROR_SUCCESS);
    voodoo_pin_t *pout = nullptr;
    ASSERT_EQ(voodoo_pout_get(&p, 0, &pout), ERROR_SUCCESS);
    voodoo_pin_register(
        pout,
        [](voodoo_pin_t *, const void *m, void *ctx) {
          auto *self = static_cast<scale_fixture *>(ctx);
          const auto *msg = static_cast<const video_scale_image_msg_t *>(m);
          EXPECT_EQ(msg->header.length, 16u);
          self->outputs.push_back(*msg->picture);
        },
        this);
  }
  void TearDown() override {
    EXPECT_EQ(voodoo_process_destroy(&p), ERROR_SUCCESS);
    for (auto &w : workers) block_task_thread_join(pool.get(), &w);
  }
  void set(const char *name, const char *value) { ASSERT_EQ(voodoo_process_set_parameter(&p, name, value), ERROR_SUCCESS) << name; }
  void use_scaler() {
    set("transform_type", "test_scale");
    char text[32];
    snprintf(text, sizeof text, "%p", static_cast<void *>(pool.get()));
    set("block_task_context", text);
    set("block_task_priority", "1");
  }
  void configure(int in_w, int in_h, int out_w, int out_h, uint32_t enabled = 1) {
    video_scale_config_msg_t m{{VIDEO_MSG_CONFIG, sizeof m},
                               {enabled, IMAGE_FORMAT_I420, in_w, in_h, in_w, IMAGE_FORMAT_I420, out_w, out_h, out_w, {}}};
    voodoo_pin_send(pin, &m);
  }
  void send(image_t *im) {
    video_scale_image_msg_t m{{VIDEO_MSG_IMAGE, 16}, im};
    voodoo_pin_send(pin, &m);
  }
  std::unique_ptr<block_task_pool> pool = std::make_unique<block_task_pool>();
  alignas(8) unsigned char memory[16384];
  block_task_thread workers[3];
  voodoo_process_t p;
  voodoo_pin_t *pin = nullptr;
  std::vector<image_t> outputs;
};

TEST_F(scale_fixture, ScalesWithinFortyDecibelsOfLibyuvsBoxFilter) {
  use_scaler();
  struct {
    int in_w, in_h, out_w, out_h;
  } cases[] = {{1280, 720, 640, 360}, {352, 288, 1280, 720}};
  configure(cases[0].in_w, cases[0].in_h, cases[0].out_w, cases[0].out_h);
  ASSERT_EQ(voodoo_process_init(&p), ERROR_SUCCESS);
  EXPECT_EQ(creates, 1);
  for (const auto &c : cases) {
    configure(c.in_w, c.in_h, c.out_w, c.out_h);  // static mode: applied in place
    test_picture in(IMAGE_FORMAT_I420, c.in_w, c.in_h);
    paint(in);
    outputs.clear();
    send(&in.image);
    ASSERT_EQ(outputs.size(), 1u);
    const image_t &out = outputs[0];
    ASSERT_EQ(out.width, c.out_w);
    ASSERT_EQ(out.height, c.out_h);
    test_picture ref(IMAGE_FORMAT_I420, c.out_w, c.out_h);
    ASSERT_EQ(libyuv::I420Scale(in.row(0, 0), in.image.pitch[0], in.row(1, 0), in.image.pitch[1], in.row(2, 0),
                                in.image.pitch[2], c.in_w, c.in_h, ref.row(0, 0), ref.image.pitch[0], ref.row(1, 0),
                                ref.image.pitch[1], ref.row(2, 0), ref.image.pitch[2], c.out_w, c.out_h,
                                libyuv::kFilterBox),
              0);
    const double db = psnr_y(out, ref.row(0, 0), ref.image.pitch[0]);
    EXPECT_GE(db, 40.0) << c.in_w << "x" << c.in_h << " -> " << c.out_w << "x" << c.out_h;
  }
  EXPECT_EQ(creates, 1) << "static mode reconfigures the running transform";
  EXPECT_EQ(destroys, 0);
}

TEST_F(scale_fixture, DynamicModeRestartsTheTransformInNextOnAChange) {
  log_capture log(DEBUG_LEVEL_INFO);
  use_scaler();
  set("static_config", "");
  ASSERT_EQ(voodoo_process_init(&p), ERROR_SUCCESS);
  EXPECT_EQ(creates, 0) << "dynamic mode starts nothing at init";
  test_picture in(IMAGE_FORMAT_I420, 320, 240);
  paint(in);
  send(&in.image);
  EXPECT_TRUE(log.has("Passed image but not ready (config 0 I420 1280x720 -> I420 1280x720)."));
  configure(320, 240, 160, 120);
  send(&in.image);
  EXPECT_TRUE(outputs.empty()) << "pending until next";
  ASSERT_EQ(voodoo_process_next(&p), ERROR_SUCCESS);
  EXPECT_EQ(creates, 1);
  send(&in.image);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].width, 160);
  EXPECT_EQ(voodoo_process_set_parameter(&p, "transform_type", "other"), ERROR_INVALID_ARGUMENT) << "ready";
  configure(320, 240, 160, 120);
  EXPECT_TRUE(log.has("Identical configuration in message - nothing to do."));
  configure(320, 240, 96, 64);
  ASSERT_EQ(voodoo_process_next(&p), ERROR_SUCCESS);
  EXPECT_EQ(destroys, 1);
  EXPECT_EQ(creates, 2);
  send(&in.image);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[1].width, 96);
  // A picture of another format is dropped; of another size, converted.
  test_picture rgb(IMAGE_FORMAT_RGB, 320, 240);
  send(&rgb.image);
  EXPECT_TRUE(log.has("format RGB != I420."));
  EXPECT_EQ(outputs.size(), 2u);
}

TEST_F(scale_fixture, AnUnregisteredKindFailsInitInStaticModeWithThree) {
  log_capture log(DEBUG_LEVEL_ERROR);
  set("transform_type", "nobody_registered_this");
  EXPECT_EQ(voodoo_process_init(&p), ERROR_NOT_SUPPORTED);
  EXPECT_TRUE(log.has("transform_create(nobody_registered_this) failed: 3 (Operation not supported)."));
  EXPECT_TRUE(log.has("video_scale_start() failed: 3 (Operation not supported)."));
  EXPECT_EQ(voodoo_process_set_parameter(&p, "colour", "1"), ERROR_INVALID_ARGUMENT);
  char buf[4];
  EXPECT_EQ(voodoo_process_get_parameter(&p, "transform_type", buf, sizeof buf), ERROR_INVALID_ARGUMENT);
}

// Pictures converted on one thread while next restarts the transform on
// another: the transform is never used after it was destroyed.
TEST_F(scale_fixture, RestartsRaceNoPictureConversion) {
  use_scaler();
  set("static_config", "");
  ASSERT_EQ(voodoo_process_init(&p), ERROR_SUCCESS);
  voodoo_pin_t *pout = nullptr;
  voodoo_pout_get(&p, 0, &pout);
  std::atomic<int> got{0};
  voodoo_pin_register(pout, [](voodoo_pin_t *, const void *, void *ctx) { (*static_cast<std::atomic<int> *>(ctx))++; },
                      &got);
  test_picture in(IMAGE_FORMAT_I420, 128, 96);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) send(&in.image);
  });
  for (int i = 0; i < 40; i++) {
    configure(128, 96, 64 + 32 * (i % 2), 48);
    voodoo_process_next(&p);
  }
  // Once the restarts stop, pictures convert again; on a busy machine the
  // sender may not have got one through while they ran.
  EXPECT_TRUE(wait_until([&] { return got.load() > 0; }));
  stop = true;
  sender.join();
  EXPECT_EQ(creates - destroys, 1);
}

}  // namespace
