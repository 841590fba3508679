/*
 * Runs the "v4l2" io against a fake driver and checks the pictures it delivers, the cameras it
 * lists and chooses, and the parameters it accepts. Each test builds a v4l2_fake first and a
 * camera_io on top, so the io is closed before the fake goes away. The io's callback rebuilds the
 * fake's frame from its number, converts it again and compares the two while the picture is valid.
 * It queues the outcome under a lock, and the test thread collects it with wait_for and take.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/image/image_convert.h"
#include "base/image/image_pool.h"
#include "codecs/io/io.h"
#include "tests/support/log_capture.h"
#include "tests/support/v4l2_fake.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
// Fills the pool's memory beforehand, so a write into the padding beside a picture shows up as a
// changed byte.
constexpr uint8_t kCanary = 0xA5;

struct received {
  uint32_t status;
  int frame;  // the fake's frame, -1 for none
  bool matches;
  int width, height;
};

// An io "v4l2" over the fake with a pool of 1280x720 pictures filled with
// canaries; each picture is checked against the converters' output of the
// fake's frame while the callback runs.
struct camera_io {
  // Held by reference: the fake must outlive this object, whose destructor still closes the io.
  v4l2_fake &fake;
  std::vector<uint8_t> memory;
  image_pool_t pool{};
  io_t io{};
  std::mutex lock;
  std::condition_variable changed;
  std::vector<received> got;

  // Room for six I420 pictures of 1280x720, 1382400 bytes each, and 64 KiB to spare. The callback
  // is attached here, before any test opens the io, so the first picture is not missed.
  explicit camera_io(v4l2_fake &f) : fake(f), memory(6 * 1280 * 720 * 3 / 2 + 65536, kCanary) {
    image_pool_init(&pool);
    image_pool_setup_pics_generic(&pool, memory.data(), memory.size(), 1280, 720);
    EXPECT_EQ(io_create(&io, IO_TYPE_IMAGE_IN, "v4l2"), ERROR_SUCCESS);
    EXPECT_EQ(io_set_parameter_pointer(&io, "image_pool", &pool), ERROR_SUCCESS);
    EXPECT_EQ(input_attach_image_callback(&io, on_image, this), ERROR_SUCCESS);
  }
  // The io is closed before the count is checked, because pictures may be in use until then. Zero
  // outstanding shows that each one went back to the pool, dropped frames included.
  ~camera_io() {
    io_close(&io);
    EXPECT_EQ(image_pool_num_outstanding(&pool), 0);
    image_pool_deinit(&pool);
  }

  // Rebuilds the driver's frame with its own line length and height, but converts only the
  // picture's width and height. A driver frame larger than the picture is therefore compared by
  // its top-left part.
  static bool same_as_conversion(const image_t *im, int frame, const fake_camera &cam) {
    const int w = im->width, h = im->height;
    std::vector<uint8_t> raw(size_t{cam.bpl} * cam.height);
    fake_fill(raw.data(), raw.size(), cam.bpl, frame);
    image_t src{}, want{};
    const int src_pitch = static_cast<int>(cam.bpl);
    const uint32_t format = cam.fourcc == V4L2_PIX_FMT_YUYV ? IMAGE_FORMAT_YUYV : IMAGE_FORMAT_RGB;
    image_make_helper(&src, format, w, h, raw.data(), static_cast<int>(raw.size()), 1, &src_pitch);
    std::vector<uint8_t> out(size_t(w) * h * 2);
    // The expected picture has no padding while the delivered one does, so planes are compared row
    // by row rather than as one block.
    const int pitches[3] = {w, w / 2, w / 2};
    image_make_helper(&want, IMAGE_FORMAT_I420, w, h, out.data(), static_cast<int>(out.size()), 3,
                      pitches);
    if ((format == IMAGE_FORMAT_YUYV ? image_yuyv_to_i420(&want, &src)
                                     : image_rgb_to_i420(&want, &src)) != ERROR_SUCCESS)
      return false;
    // Step 5's layout: pitches of the width (and half width) rounded up to 16.
    if (im->format != IMAGE_FORMAT_I420 || im->pitch[0] != ((w + 15) & ~15) ||
        im->pitch[1] != ((w / 2 + 15) & ~15) || im->pitch[2] != im->pitch[1])
      return false;
    // Checks the visible bytes of each row, then that its padding still holds the canary. At width
    // 176 a chroma row has 88 bytes and a pitch of 96, which leaves 8 padding bytes to check.
    for (int p = 0; p < 3; p++) {
      const int pw = p ? w / 2 : w, ph = p ? h / 2 : h;
      for (int y = 0; y < ph; y++) {
        const uint8_t *row = im->plane[p] + y * im->pitch[p];
        if (memcmp(row, want.plane[p] + y * want.pitch[p], size_t(pw)) != 0) return false;
        for (int x = pw; x < im->pitch[p]; x++)
          if (row[x] != kCanary) return false;
      }
    }
    return true;
  }

  // A report without a picture, such as the one for unplugging, keeps frame -1 and matches false.
  static void on_image(uint32_t status, image_t *im, qz_time, void *user) {
    auto *self = static_cast<camera_io *>(user);
    received r{status, -1, false, 0, 0};
    if (im != nullptr) {
      r.frame = self->fake.last_frame;
      r.width = im->width;
      r.height = im->height;
      // Keeps the fake's cameras steady during the comparison. It is released at the end of this
      // block, so it is not held together with the io's lock taken below.
      std::lock_guard<std::mutex> g(self->fake.lock);
      for (const auto &c : self->fake.cams)
        if (c.streaming) r.matches = same_as_conversion(im, r.frame, c);
    }
    std::lock_guard<std::mutex> g(self->lock);
    self->got.push_back(r);
    self->changed.notify_all();
  }

  // Counts what has been queued since the last take and returns at once if that is enough. The 30
  // seconds are only a ceiling; running out gives false.
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> g(lock);
    return changed.wait_for(g, 30s, [&] { return got.size() >= n; });
  }
  // Swapping empties the queue, so the next wait_for counts from zero.
  std::vector<received> take() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<received> out;
    out.swap(got);
    return out;
  }
};

fake_mode yuyv(uint32_t w, uint32_t h, uint32_t fps = 30) { return {V4L2_PIX_FMT_YUYV, w, h, fps}; }
fake_mode rgb(uint32_t w, uint32_t h, uint32_t fps = 30) { return {V4L2_PIX_FMT_RGB24, w, h, fps}; }

TEST(V4l2Camera, PicturesAreTheConvertedFrames) {
  const struct {
    std::vector<fake_mode> modes;
    int width, height;
    uint32_t fourcc;
    // The size the fake is made to force on the io; the last row uses 1281x721 to get a frame just
    // over the largest picture.
    uint32_t given_width = 0, given_height = 0;
  } rows[] = {
      {{yuyv(176, 144)}, 176, 144, V4L2_PIX_FMT_YUYV},
      {{yuyv(640, 480)}, 640, 480, V4L2_PIX_FMT_YUYV},
      {{yuyv(1280, 720)}, 1280, 720, V4L2_PIX_FMT_YUYV},
      {{rgb(320, 240)}, 320, 240, V4L2_PIX_FMT_RGB24},
      // Both offered: YUYV is captured, even at a smaller size.
      {{rgb(1280, 720), yuyv(640, 480)}, 640, 480, V4L2_PIX_FMT_YUYV},
      // Larger than any picture: the top-left 1280x720 part.
      {{yuyv(1280, 720)}, 1280, 720, V4L2_PIX_FMT_YUYV, 1281, 721},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height));
    v4l2_fake fake;
    fake.add("USB Camera", r.modes);
    fake.cams[0].force_width = r.given_width;
    fake.cams[0].force_height = r.given_height;
    camera_io cam(fake);
    // Without a rate the io settles for 640x480 where it can, as ModeFollowsTheBitRate shows; 2000
    // leaves room for the 1280x720 rows.
    ASSERT_EQ(io_set_parameter(&cam.io, "bitrate", "2000"), ERROR_SUCCESS);
    ASSERT_EQ(io_new_open(&cam.io), ERROR_SUCCESS);
    ASSERT_TRUE(cam.wait_for(3));
    EXPECT_EQ(fake.cams[0].fourcc, r.fourcc);
    for (const received &g : cam.take()) {
      EXPECT_EQ(g.status, 0u);
      EXPECT_EQ(g.width, r.width);
      EXPECT_EQ(g.height, r.height);
      EXPECT_TRUE(g.matches) << "frame " << g.frame;
    }
  }
}

// Frames 1 and 3 carry the error flag and frame 2 is too short, so the first three pictures
// delivered must be 0, 4 and 5.
TEST(V4l2Camera, BrokenAndShortBuffersAreDropped) {
  v4l2_fake fake;
  fake.add("USB Camera", {yuyv(176, 144)});
  fake.cams[0].error_frames = {1, 3};
  fake.cams[0].short_frames = {2};
  camera_io cam(fake);
  ASSERT_EQ(io_new_open(&cam.io), ERROR_SUCCESS);
  ASSERT_TRUE(cam.wait_for(3));
  io_new_close(&cam.io);
  std::vector<int> frames;
  for (const received &g : cam.take()) {
    frames.push_back(g.frame);
    EXPECT_TRUE(g.matches);
  }
  // More pictures may arrive before the close takes effect, so only the first three are compared.
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(std::vector<int>(frames.begin(), frames.begin() + 3), (std::vector<int>{0, 4, 5}));
}

// A lost camera can show itself as ENODEV from a call or as POLLERR from poll. Either way two good
// pictures must be followed by a single ERROR_NOT_CONNECTED without a picture.
TEST(V4l2Camera, UnpluggingIsReportedOnce) {
  for (const bool by_poll : {false, true}) {
    SCOPED_TRACE(by_poll ? "POLLERR" : "ENODEV");
    v4l2_fake fake;
    fake.add("USB Camera", {yuyv(176, 144)});
    (by_poll ? fake.cams[0].pollerr_after : fake.cams[0].enodev_after) = 2;
    camera_io cam(fake);
    ASSERT_EQ(io_new_open(&cam.io), ERROR_SUCCESS);
    ASSERT_TRUE(cam.wait_for(3));
    // Plugged back in: no further pictures and no further report.
    {
      std::lock_guard<std::mutex> g(fake.lock);
      fake.cams[0].pollerr_after = fake.cams[0].enodev_after = -1;
    }
    // Gives a stray picture or a second report time to arrive; the exact count of three below
    // would then fail.
    std::this_thread::sleep_for(150ms);
    const auto got = cam.take();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].status, 0u);
    EXPECT_EQ(got[1].status, 0u);
    EXPECT_EQ(got[2].status, static_cast<uint32_t>(ERROR_NOT_CONNECTED));
    EXPECT_EQ(got[2].frame, -1);
  }
}

// The same camera offers both sizes, so the width set at open shows the budget at work: 1280 at
// 2000, and 640 at 500 or with no rate set.
TEST(V4l2Camera, ModeFollowsTheBitRate) {
  const struct {
    const char *bitrate;
    uint32_t width;
  } rows[] = {{nullptr, 640}, {"2000", 1280}, {"500", 640}};
  for (const auto &r : rows) {
    v4l2_fake fake;
    fake.add("USB Camera", {yuyv(640, 480), yuyv(1280, 720)});
    camera_io cam(fake);
    if (r.bitrate != nullptr) {
      ASSERT_EQ(io_set_parameter(&cam.io, "bitrate", r.bitrate), ERROR_SUCCESS);
    }
    ASSERT_EQ(io_new_open(&cam.io), ERROR_SUCCESS);
    EXPECT_EQ(fake.cams[0].width, r.width) << (r.bitrate ? r.bitrate : "unset");
  }
}

// Uses EXPECT because the fatal ASSERT forms cannot be used in a function that returns a value. If
// the query fails, the zeroed list still reads as empty.
device_list_t list_of(camera_io &cam) {
  device_list_t list{};
  EXPECT_EQ(io_get_parameter(&cam.io, "list_devices", &list, sizeof list), ERROR_SUCCESS);
  return list;
}

// Four of the six drop out: one cannot be opened, one is blacklisted, one streams elsewhere and
// one has no modes. The two that remain keep their node order.
TEST(V4l2Camera, ListingSkipsHeldAndBlacklistedCameras) {
  v4l2_fake fake;
  fake.add("Held Camera", {yuyv(640, 480)});
  fake.add("CyberLink Webcam Splitter 2", {yuyv(640, 480)});
  fake.add("Streamed Elsewhere", {yuyv(640, 480)});
  fake.add("Integrated Camera", {yuyv(1280, 720)});
  fake.add("USB Camera", {yuyv(640, 480)}, 0x046d, 0x082d);
  fake.add("No Modes", {});
  fake.cams[0].busy_open = true;
  fake.cams[2].busy_stream = true;
  camera_io cam(fake);
  device_list_t list = list_of(cam);
  ASSERT_EQ(list.count, 2);
  EXPECT_STREQ(list.devices[0].name, "Integrated Camera");
  EXPECT_STREQ(list.devices[1].name, "USB Camera");
  EXPECT_STREQ(list.devices[1].model, "UVC Camera VendorID_1133 ProductID_2093");
  EXPECT_STREQ(list.devices[1].id, fake.cams[4].bus.c_str());
  EXPECT_EQ(list.preferred_device, 1);  // a known good webcam
  EXPECT_EQ(list.generation, 0u);

  // Named cameras: a held one is refused, a blacklisted one is used.
  device_id_t id{};
  snprintf(id.id, sizeof id.id, "%s", fake.cams[2].bus.c_str());
  // Naming a camera that is in use succeeds; it is the open that refuses it.
  EXPECT_EQ(io_set_parameter_pointer(&cam.io, "device_id", &id), ERROR_SUCCESS);
  EXPECT_EQ(io_new_open(&cam.io), ERROR_NOT_FOUND);
  snprintf(id.id, sizeof id.id, "%s", fake.cams[1].bus.c_str());
  EXPECT_EQ(io_set_parameter_pointer(&cam.io, "device_id", &id), ERROR_SUCCESS);
  EXPECT_EQ(io_new_open(&cam.io), ERROR_SUCCESS);
  EXPECT_TRUE(fake.cams[1].streaming);
  snprintf(id.id, sizeof id.id, "no such camera");
  log_capture log(DEBUG_LEVEL_ERROR);
  // An unknown id fails at once and also stops the camera that was running.
  EXPECT_EQ(io_set_parameter_pointer(&cam.io, "device_id", &id), ERROR_NOT_FOUND);
  EXPECT_TRUE(log.has("Couldn't find device with given ID"));
  EXPECT_FALSE(fake.cams[1].streaming);  // torn down as by close
}

// Names one of the fake's cameras to the io, as the engine names the
// selected camera.
error_code name_camera(camera_io &cam, const fake_camera &which) {
  device_id_t id{};
  snprintf(id.id, sizeof id.id, "%s", which.bus.c_str());
  return io_set_parameter_pointer(&cam.io, "device_id", &id);
}

// The engine reads its camera list while its own capture streams (a call,
// the preview). The driver refuses that second handle's buffer request as
// it refuses another program's, yet the camera is this process's to use:
// it stays listed, and its stream runs on. Once closed, the node is no
// longer this process's.
TEST(V4l2Camera, AListReadWhileThisProcessStreamsNamesTheCameraAndTheStreamRunsOn) {
  v4l2_fake fake;
  fake.add("USB Camera", {yuyv(176, 144)});
  fake.add("Streamed Elsewhere", {yuyv(176, 144)});
  fake.cams[1].busy_stream = true;
  // Two ios share one fake: cam streams, while lister is never opened and only reads the list.
  camera_io cam(fake), lister(fake);
  ASSERT_EQ(name_camera(cam, fake.cams[0]), ERROR_SUCCESS);
  ASSERT_EQ(io_new_open(&cam.io), ERROR_SUCCESS);
  ASSERT_TRUE(cam.wait_for(2));
  for (int read = 0; read < 2; read++) {
    const device_list_t list = list_of(lister);
    ASSERT_EQ(list.count, 1) << "read " << read;
    EXPECT_STREQ(list.devices[0].name, "USB Camera");
    // Throws away what was queued before or during the read, so the three pictures awaited next
    // prove that the stream is still alive.
    cam.take();
    ASSERT_TRUE(cam.wait_for(3)) << "the stream stopped after read " << read;
    for (const received &g : cam.take()) EXPECT_TRUE(g.matches) << "frame " << g.frame;
  }
  io_new_close(&cam.io);
  {
    std::lock_guard<std::mutex> g(fake.lock);
    // From here the fake answers as if another program had the stream. Had the close not given up
    // the node, the camera would still be listed as this process's own.
    fake.cams[0].busy_stream = true;
  }
  EXPECT_EQ(list_of(lister).count, 0) << "the closed camera, streamed by another program";
}

// The walk stops when the list is full, so the first sixteen in node order are kept and "Camera
// 15" is the last.
TEST(V4l2Camera, TwentyCamerasListSixteen) {
  v4l2_fake fake;
  for (int i = 0; i < 20; i++) fake.add("Camera " + std::to_string(i), {yuyv(640, 480)});
  camera_io cam(fake);
  device_list_t list = list_of(cam);
  ASSERT_EQ(list.count, 16);
  EXPECT_STREQ(list.devices[15].name, "Camera 15");
}

// Opening fails without a camera, yet asking for the list still succeeds and gives a count of
// zero.
TEST(V4l2Camera, NoCameras) {
  v4l2_fake fake;
  camera_io cam(fake);
  log_capture log(DEBUG_LEVEL_ERROR);
  EXPECT_EQ(io_new_open(&cam.io), ERROR_NOT_FOUND);
  EXPECT_TRUE(log.has("No cameras!"));
  EXPECT_TRUE(log.has("No device"));
  EXPECT_EQ(list_of(cam).count, 0);
}

// Changes the camera while the old one is still producing. The on_list hook runs inside the
// device_id call and holds it there until the old camera has made two more frames, which must be
// discarded rather than delivered late.
TEST(V4l2Camera, FrameDuringDeviceChangeIsDropped) {
  v4l2_fake fake;
  fake.add("First", {yuyv(176, 144)});
  fake.add("Second", {yuyv(320, 240)});
  camera_io cam(fake);
  device_id_t id{};
  snprintf(id.id, sizeof id.id, "%s", fake.cams[0].bus.c_str());
  ASSERT_EQ(io_set_parameter_pointer(&cam.io, "device_id", &id), ERROR_SUCCESS);
  ASSERT_EQ(io_new_open(&cam.io), ERROR_SUCCESS);
  ASSERT_TRUE(cam.wait_for(1));
  log_capture log(DEBUG_LEVEL_DEBUG);
  // While the new camera is being looked for, the old one keeps producing.
  bool waited = false;
  size_t before = 0;
  fake.on_list = [&] {
    // Only the first listing during the change is stretched out; later ones pass straight through.
    if (waited) return;
    waited = true;
    // The lock is held from here on: nothing old can be delivered later.
    before = cam.take().size();
    int start = 0;
    {
      std::lock_guard<std::mutex> g(fake.lock);
      start = fake.cams[0].frames;
    }
    wait_until(
        [&] {
          std::lock_guard<std::mutex> g(fake.lock);
          return fake.cams[0].frames >= start + 2;
        },
        2s, 2ms);
  };
  snprintf(id.id, sizeof id.id, "%s", fake.cams[1].bus.c_str());
  ASSERT_EQ(io_set_parameter_pointer(&cam.io, "device_id", &id), ERROR_SUCCESS);
  // The picture awaited earlier was left in the queue for the hook to take, so this also proves
  // that the hook ran.
  EXPECT_GE(before, 1u);
  EXPECT_TRUE(log.has("Discarding frame due to not being able to obtain the lock"));
  ASSERT_TRUE(cam.wait_for(1));
  for (const received &g : cam.take()) EXPECT_EQ(g.width, 320);  // nothing old was queued
}

// The fake has no cameras and the io is never opened, so these results depend on the parameters
// alone.
TEST(V4l2Camera, Parameters) {
  v4l2_fake fake;
  camera_io cam(fake);
  log_capture log(DEBUG_LEVEL_WARNING);
  const struct {
    const char *name, *value;
    error_code result;
  } rows[] = {
      {"image_pool", "0x1234", ERROR_INVALID_ARGUMENT},
      {"device_id", "0x1234", ERROR_INVALID_ARGUMENT},
      {"bitrate", "abc", ERROR_SYNTAX},
      {"bitrate", "12x", ERROR_SYNTAX},
      {"bitrate", "1500", ERROR_SUCCESS},
      {"input", "1", ERROR_SUCCESS},
      {"method", "mmap", ERROR_SUCCESS},
      {"method", "read", ERROR_NOT_SUPPORTED},
      {"buffer_count", "8", ERROR_SUCCESS},
      {"buffer_count", "0", ERROR_INVALID_ARGUMENT},
      {"buffer_count", "1000", ERROR_INVALID_ARGUMENT},
      {"buffer_queue", "4", ERROR_SUCCESS},
      {"jpeg_allowed", "0", ERROR_SUCCESS},
      {"orientation", "90", ERROR_SUCCESS},
  };
  for (const auto &r : rows)
    EXPECT_EQ(io_set_parameter(&cam.io, r.name, r.value), r.result) << r.name << "=" << r.value;
  // An unknown parameter still returns success; the warning is its only trace.
  EXPECT_TRUE(log.has("Invalid set parameter orientation with value 90"));
  // The text form a video engine builds: pointers in it are refused.
  EXPECT_EQ(io_set_parameters_from_string(
                &cam.io, "image_pool=0x1:input=1:method=mmap:buffer_count=8:buffer_queue=4"),
            ERROR_SUCCESS);
  // Pictures come through the callback, so asking for one directly is refused.
  image_t im{};
  EXPECT_EQ(input_image(&cam.io, &im, nullptr), ERROR_NOT_SUPPORTED);
  // Too small for a device_list_t, which is why list_devices calls it an invalid argument.
  char buffer[8];
  EXPECT_EQ(io_get_parameter(&cam.io, "other", buffer, sizeof buffer), ERROR_NOT_SUPPORTED);
  EXPECT_EQ(io_get_parameter(&cam.io, "list_devices", buffer, sizeof buffer),
            ERROR_INVALID_ARGUMENT);
}

}  // namespace
