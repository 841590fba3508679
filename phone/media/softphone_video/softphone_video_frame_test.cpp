/*
 * Checks the path of a picture from an image pool through a layout's display store to the callers
 * that take, copy and release it. The stores are reached through process-wide pointers, so the
 * fixture initialises them before a test and stops them after it. A store must be started before
 * it accepts pictures, and it then holds a reference of its own on the newest one. Callers keep
 * their place in the stream in their own exported_image, by stream id and serial. The tests count
 * outstanding pictures to prove that references balance, compare copies with libyuv, and run one
 * writer against two viewer threads.
 */
#include "phone/media/softphone_video/softphone_video_frame.h"

#include <gtest/gtest.h>
#include <libyuv/convert_from.h>
#include <libyuv/planar_functions.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "base/image/image_pool.h"
#include "base/qzc/os/alloc.h"
#include "codecs/io/io.h"
#include "phone/media/softphone_video/vm_display_store.h"
#include "tests/support/wait.h"

namespace {

// A pool of pictures over its own memory and every store fresh.
struct frame_fixture : ::testing::Test {
  // The pool lives inside `memory`, so that vector must not be resized while a picture is out.
  // More than two pictures are required because the store can still hold the old one while the
  // producer fills the next and a viewer reads another. A nonzero `pictures` also tells TearDown
  // that there is a pool to check.
  void make_pool(int width, int height, size_t bytes = 16u << 20) {
    memory.assign(bytes, 0);
    image_pool_init(&pool);
    pictures = image_pool_setup_pics_generic(&pool, memory.data(), memory.size(), width, height);
    ASSERT_GT(pictures, 2);
  }
  void SetUp() override {
    for (uint32_t l = 1; l <= 4; l++) vm_display_store_init(vm_display_store_for_layout(l));
  }
  // Running stores are stopped before the count, because each may still hold a reference on its
  // last picture and would make the check fail.
  void TearDown() override {
    for (uint32_t l = 1; l <= 4; l++) {
      vm_display_store *s = vm_display_store_for_layout(l);
      if (s->enabled) vm_display_store_stop(s);
    }
    if (pictures > 0) {
      EXPECT_EQ(image_pool_num_outstanding(&pool), 0) << "a reference was left behind";
      image_pool_deinit(&pool);
    }
  }
  // A picture with a recognisable luma value, put and dropped by the producer.
  image_t *put(uint32_t layout, uint8_t mark) {
    // The allocation brings one reference, the store adds its own, and the producer's is then
    // dropped. The returned pointer is therefore good only while the store or a viewer still holds
    // the picture; with a stopped store it is already back in the pool.
    image_t *im = image_pool_alloc(&pool);
    EXPECT_NE(im, nullptr);
    memset(im->plane[0], mark, static_cast<size_t>(im->pitch[0]) * im->height);
    vm_display_store_put(vm_display_store_for_layout(layout), im);
    image_pool_dec_ref(im);
    return im;
  }
  std::vector<uint8_t> memory;
  image_pool_t pool{};
  int pictures = 0;
};

// Serial -1 asks for the newest picture whatever was seen before, and stream -1 matches no stream
// started here.
exported_image fresh() {
  exported_image e{};
  e.stream_id = -1;
  e.serial = -1;
  return e;
}

TEST_F(frame_fixture, ResultsForLayoutsStoresAndSerials) {
  make_pool(64, 48);
  exported_image e = fresh();
  // Layouts run from 1 to 4, so 0 and 5 are the nearest values outside on either side.
  EXPECT_EQ(softphone_video_get_frame(0, &e), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(softphone_video_get_frame(5, &e), ERROR_INVALID_ARGUMENT);
  image_t *im = nullptr;
  int32_t serial = 0, stream = 0;
  EXPECT_EQ(softphone_video_get_layout_frame(0, &im, &serial, &stream), ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(softphone_video_get_frame(VM_LAYOUT_REMOTE_VIDEO, &e), ERROR_UNKNOWN) << "lane not running";
  vm_display_store_start(vm_display_store_for_layout(VM_LAYOUT_REMOTE_VIDEO), 7);
  EXPECT_EQ(softphone_video_get_frame(VM_LAYOUT_REMOTE_VIDEO, &e), ERROR_TRY_AGAIN) << "no picture yet";
  put(VM_LAYOUT_REMOTE_VIDEO, 1);
  // A caller whose serial is not -1 still gets its first picture.
  e.serial = 0;
  e.stream_id = 0;
  ASSERT_EQ(softphone_video_get_frame(VM_LAYOUT_REMOTE_VIDEO, &e), ERROR_SUCCESS);
  EXPECT_EQ(e.stream_id, 7);
  // Serials count from 1 after a start, so the first put gives 1.
  EXPECT_EQ(e.serial, 1);
  EXPECT_EQ(e.format, IMAGE_FORMAT_I420);
  EXPECT_EQ(e.width, 64);
  // The planes point straight into the pool's picture; nothing is copied, so they must not be read
  // after the release.
  EXPECT_EQ(e.plane[0], e.image->plane[0]);
  EXPECT_EQ(image_pool_num_outstanding(&pool), 1) << "the store's and the caller's reference on one picture";
  softphone_video_release_frame(&e);
  const int held = image_pool_num_outstanding(&pool);
  // Releasing leaves stream 7 and serial 1 in `e`, which is how the next call knows that this
  // picture was already taken.
  EXPECT_EQ(softphone_video_get_frame(VM_LAYOUT_REMOTE_VIDEO, &e), ERROR_NO_DATA_YET);
  EXPECT_EQ(image_pool_num_outstanding(&pool), held) << "15 leaves the references as they were";
  // Serial -1 always gets the newest picture.
  exported_image any = e;
  any.serial = -1;
  ASSERT_EQ(softphone_video_get_frame(VM_LAYOUT_REMOTE_VIDEO, &any), ERROR_SUCCESS);
  softphone_video_release_frame(&any);
  put(VM_LAYOUT_REMOTE_VIDEO, 2);
  ASSERT_EQ(softphone_video_get_frame(VM_LAYOUT_REMOTE_VIDEO, &e), ERROR_SUCCESS);
  EXPECT_EQ(e.serial, 2);
  EXPECT_EQ(e.image->plane[0][0], 2);
  softphone_video_release_frame(&e);
  // This variant hands out the bare picture with a reference, so it goes back through
  // vm_display_store_release; without that, TearDown would count it as left behind.
  EXPECT_EQ(softphone_video_get_layout_frame(VM_LAYOUT_REMOTE_VIDEO, &im, &serial, &stream), ERROR_SUCCESS);
  EXPECT_EQ(serial, 2);
  vm_display_store_release(im);
  for (uint32_t l = 1; l <= 4; l++) EXPECT_EQ(phone_media_get_layout_from_store(vm_display_store_for_layout(l)), l);
}

// Two views of one layout (a call window and a preview) each get every
// new picture: neither is answered 15 because of the other's take.
TEST_F(frame_fixture, TwoViewersOfOneLayoutDoNotStarveEachOther) {
  make_pool(64, 48);
  vm_display_store_start(vm_display_store_for_layout(VM_LAYOUT_LOCAL_CAMERA), 3);
  exported_image window = fresh(), preview = fresh();
  for (uint8_t n = 1; n <= 5; n++) {
    put(VM_LAYOUT_LOCAL_CAMERA, n);
    // With n = 3 both views arrive holding serial 2. The window's take moves only its own serial
    // to 3, so the preview is still one behind and gets the same picture.
    ASSERT_EQ(softphone_video_get_frame(VM_LAYOUT_LOCAL_CAMERA, &window), ERROR_SUCCESS) << int(n);
    softphone_video_release_frame(&window);
    ASSERT_EQ(softphone_video_get_frame(VM_LAYOUT_LOCAL_CAMERA, &preview), ERROR_SUCCESS) << int(n);
    softphone_video_release_frame(&preview);
    EXPECT_EQ(window.serial, n);
    EXPECT_EQ(preview.serial, n);
    EXPECT_EQ(softphone_video_get_frame(VM_LAYOUT_LOCAL_CAMERA, &window), ERROR_NO_DATA_YET);
    EXPECT_EQ(softphone_video_get_frame(VM_LAYOUT_LOCAL_CAMERA, &preview), ERROR_NO_DATA_YET);
  }
  // A restarted lane on another stream is new to both, even at equal serials.
  vm_display_store_stop(vm_display_store_for_layout(VM_LAYOUT_LOCAL_CAMERA));
  vm_display_store_start(vm_display_store_for_layout(VM_LAYOUT_LOCAL_CAMERA), 4);
  // Five puts bring the new stream to serial 5, the value the window already holds from stream 3.
  // Only the stream id, 4 against 3, can mark the picture as new.
  for (int i = 0; i < 5; i++) put(VM_LAYOUT_LOCAL_CAMERA, 9);
  ASSERT_EQ(softphone_video_get_frame(VM_LAYOUT_LOCAL_CAMERA, &window), ERROR_SUCCESS);
  EXPECT_EQ(window.stream_id, 4);
  EXPECT_EQ(window.serial, 5);
  softphone_video_release_frame(&window);
}

// The pitch is written out by hand to check the rounding: 33 + 31 = 64 stays 64, 1281 + 31 = 1312
// stays 1312, and 1280 + 31 = 1311 falls back to 1280.
struct copy_case {
  int width, height;
  uint32_t format;
  int32_t pitch;
};

// Copies against libyuv on a picture with distinct planes: every plane at
// (w + 31) & ~31, chroma included.
TEST_F(frame_fixture, CopyWritesEveryPlaneAtTheRoundedPitchAsLibyuvDoes) {
  const copy_case cases[] = {
      {1281, 721, IMAGE_FORMAT_NV12, 1312}, {1281, 721, IMAGE_FORMAT_I420, 1312}, {1280, 720, IMAGE_FORMAT_NV12, 1280},
      {64, 48, IMAGE_FORMAT_I420, 64},      {33, 17, IMAGE_FORMAT_NV12, 64},
  };
  for (const auto &c : cases) {
    // Each case needs a pool of its own picture size, so the fixture is cycled by hand. In the
    // first round `pictures` is still 0 and the pool part of TearDown is skipped.
    TearDown();
    SetUp();
    make_pool(c.width, c.height, 24u << 20);
    vm_display_store_start(vm_display_store_for_layout(VM_LAYOUT_REMOTE_PC), 1);
    image_t *im = image_pool_alloc(&pool);
    ASSERT_NE(im, nullptr);
    // Chroma sizes round down: 1281x721 has 640x360 samples to compare.
    const int cw = c.width / 2, ch = c.height / 2;
    for (int y = 0; y < c.height; y++)
      for (int x = 0; x < c.width; x++) im->plane[0][y * im->pitch[0] + x] = static_cast<uint8_t>(x * 3 + y);
    // The two chroma planes start 70 apart, so swapped U and V show up as a mismatch.
    for (int p = 1; p <= 2; p++)
      for (int y = 0; y < ch; y++)
        for (int x = 0; x < cw; x++) im->plane[p][y * im->pitch[p] + x] = static_cast<uint8_t>(p * 70 + x - y);
    // The test keeps its own reference until the end of the round, because the copy gives the
    // caller's back and `im` is still read for the libyuv reference.
    vm_display_store_put(vm_display_store_for_layout(VM_LAYOUT_REMOTE_PC), im);
    exported_image e = fresh();
    ASSERT_EQ(softphone_video_get_frame(VM_LAYOUT_REMOTE_PC, &e), ERROR_SUCCESS);
    const int32_t pitch = softphone_video_copy_pitch(c.width);
    EXPECT_EQ(pitch, c.pitch);
    // libyuv writes a chroma row for a last odd luma row too, where the copy
    // writes none: every buffer has room for it.
    const size_t chroma_rows = static_cast<size_t>(c.height + 1) / 2;
    std::vector<uint8_t> y(static_cast<size_t>(pitch) * c.height, 0xEE), u(static_cast<size_t>(pitch) * chroma_rows, 0xEE),
        v(static_cast<size_t>(pitch) * chroma_rows, 0xEE);
    // From here format and planes describe the destination, while e.image still names the source
    // picture.
    e.format = c.format;
    e.plane[0] = y.data();
    e.plane[1] = u.data();
    e.plane[2] = v.data();
    e.plane[3] = nullptr;
    ASSERT_EQ(softphone_video_copy_frame(&e), ERROR_SUCCESS);
    std::vector<uint8_t> ry(y.size(), 0xEE), ru(u.size(), 0xEE), rv(v.size(), 0xEE);
    if (c.format == IMAGE_FORMAT_NV12) {
      // For 1281x721 libyuv gets 1280x720, which leaves luma column 1280 and row 720 to be filled
      // in by hand.
      libyuv::I420ToNV12(im->plane[0], im->pitch[0], im->plane[1], im->pitch[1], im->plane[2], im->pitch[2], ry.data(),
                         pitch, ru.data(), pitch, c.width & ~1, c.height & ~1);
      if (c.width & 1)  // libyuv takes even sizes here: the last column and row come from the copy of Y
        for (int r = 0; r < c.height; r++) ry[r * pitch + c.width - 1] = im->plane[0][r * im->pitch[0] + c.width - 1];
      if (c.height & 1) memcpy(&ry[(c.height - 1) * pitch], &im->plane[0][(c.height - 1) * im->pitch[0]], c.width);
    } else {
      libyuv::I420Copy(im->plane[0], im->pitch[0], im->plane[1], im->pitch[1], im->plane[2], im->pitch[2], ry.data(),
                       pitch, ru.data(), pitch, rv.data(), pitch, c.width, c.height);
    }
    // Only the visible bytes are compared, 1281 of each 1312, so the padding may hold anything.
    for (int r = 0; r < c.height; r++)
      ASSERT_EQ(memcmp(&y[r * pitch], &ry[r * pitch], c.width), 0) << c.width << " Y row " << r;
    for (int r = 0; r < ch; r++) {
      // An NV12 chroma row interleaves U and V, so it is twice as long: 1280 bytes for 640
      // samples.
      const size_t bytes = c.format == IMAGE_FORMAT_NV12 ? 2 * cw : cw;
      ASSERT_EQ(memcmp(&u[r * pitch], &ru[r * pitch], bytes), 0) << c.width << " chroma row " << r;
      if (c.format == IMAGE_FORMAT_I420) {
        ASSERT_EQ(memcmp(&v[r * pitch], &rv[r * pitch], cw), 0) << r;
      }
    }
    image_pool_dec_ref(im);
  }
}

TEST_F(frame_fixture, OtherFormatsCopyNothingAndAStoppedStoreLeavesTheHeldPictureUsable) {
  make_pool(64, 48);
  vm_display_store *store = vm_display_store_for_layout(VM_LAYOUT_LOCAL_PC);
  vm_display_store_start(store, 2);
  put(VM_LAYOUT_LOCAL_PC, 0x55);
  exported_image e = fresh();
  ASSERT_EQ(softphone_video_get_frame(VM_LAYOUT_LOCAL_PC, &e), ERROR_SUCCESS);
  std::vector<uint8_t> buf(64 * 48 * 3, 0xEE);
  // An unsupported destination format still counts as success and still uses up the caller's
  // reference, so the picture must be taken again below.
  e.format = IMAGE_FORMAT_RGB;
  e.plane[0] = buf.data();
  EXPECT_EQ(softphone_video_copy_frame(&e), ERROR_SUCCESS);
  EXPECT_EQ(buf[0], 0xEE) << "nothing copied";
  EXPECT_EQ(image_pool_num_outstanding(&pool), 1) << "but the picture was given back";
  // The store stops while a screen holds its picture.
  e = fresh();
  ASSERT_EQ(softphone_video_get_frame(VM_LAYOUT_LOCAL_PC, &e), ERROR_SUCCESS);
  // Stopping drops the store's reference and resets its serial and stream. The caller's reference
  // alone keeps the picture out of the pool, so the count stays 1 and the copy can still read it.
  vm_display_store_stop(store);
  EXPECT_EQ(store->serial, 0);
  EXPECT_EQ(store->stream_id, -1);
  EXPECT_EQ(image_pool_num_outstanding(&pool), 1);
  e.format = IMAGE_FORMAT_I420;
  e.plane[0] = buf.data();
  // The planes lie 3072 bytes apart; a chroma plane needs 24 rows of 64, or 1536 bytes, so they do
  // not overlap.
  e.plane[1] = buf.data() + 64 * 48;
  e.plane[2] = buf.data() + 64 * 48 * 2;
  EXPECT_EQ(softphone_video_copy_frame(&e), ERROR_SUCCESS);
  EXPECT_EQ(buf[0], 0x55);
  EXPECT_EQ(softphone_video_get_frame(VM_LAYOUT_LOCAL_PC, &e), ERROR_UNKNOWN);
  put(VM_LAYOUT_LOCAL_PC, 1);  // a disabled store takes nothing
  EXPECT_EQ(store->frame, nullptr);
}

TEST(FrameDeathTest, CopyOfANonI420PictureEndsTheProcess) {
  // In this style the child process runs the test binary afresh instead of going on from a bare
  // fork, which matters in a program that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The source is wired into e.image without pool or store, at 48 bytes a row for 16 RGB pixels.
  // The text must match what the dying process prints, so a crash for some other reason fails the
  // test.
  EXPECT_DEATH(
      {
        uint8_t raw[16 * 16 * 3] = {};
        image_t src{};
        const int pitch = 48;
        image_make_helper(&src, IMAGE_FORMAT_RGB, 16, 16, raw, sizeof raw, 1, &pitch);
        exported_image e{};
        e.image = &src;
        e.format = IMAGE_FORMAT_I420;
        softphone_video_copy_frame(&e);
      },
      "Unexpeced source image format");
}

// Testcard pictures go into the self-view store from one thread while two
// viewer threads take and copy frames. The writer puts the next picture
// once both viewers took the current one, so each must see every serial in
// order; a viewer starved by the other's takes stops the writer short.
TEST_F(frame_fixture, TestcardWriterAndTwoViewersForTenSeconds) {
  constexpr int W = 320, H = 240;
  make_pool(W, H, 8u << 20);
  vm_display_store_start(vm_display_store_for_layout(VM_LAYOUT_LOCAL_CAMERA), 11);
  io_t card{};
  ASSERT_EQ(io_create(&card, 1, "testcard"), ERROR_SUCCESS);
  ASSERT_EQ(io_set_parameter(&card, "type", "random"), ERROR_SUCCESS);
  // Each viewer writes only its own slot, with the last serial it finished; the writer reads both
  // to decide when to go on.
  std::atomic<int32_t> seen[2] = {0, 0};
  std::atomic<bool> stop{false}, order_broken{false}, content_broken{false};
  auto viewer = [&](int index) {
    exported_image e = fresh();
    // 320 is a multiple of 32, so the copy's pitch equals the width and these buffers need no
    // padding.
    std::vector<uint8_t> y(static_cast<size_t>(W) * H), uv(static_cast<size_t>(W) * H / 2);
    while (!stop.load()) {
      const error_code r = softphone_video_get_frame(VM_LAYOUT_LOCAL_CAMERA, &e);
      if (r == ERROR_SUCCESS) {
        if (e.serial != seen[index].load() + 1) order_broken = true;
        // Read before the copy, which gives the picture back and lets the writer reuse its memory.
        const uint8_t first = e.image->plane[0][0];
        e.format = IMAGE_FORMAT_NV12;
        e.plane[0] = y.data();
        e.plane[1] = uv.data();
        softphone_video_copy_frame(&e);
        if (y[0] != first) content_broken = true;
        // Stored last, so the writer moves on only after this picture's checks are done.
        seen[index].store(e.serial);
      } else if (r != ERROR_NO_DATA_YET && r != ERROR_TRY_AGAIN) {
        // The store runs until both threads are joined, so any other result is a failure here.
        order_broken = true;
      } else {
        std::this_thread::yield();
      }
    }
  };
  std::thread a(viewer, 0), b(viewer, 1);
  int32_t puts = 0;
  bool viewers_kept_up = true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    image_t *im = image_pool_alloc(&pool);
    if (im == nullptr) {
      viewers_kept_up = false;
      break;
    }
    qz_time t = 0;
    ASSERT_EQ(input_image(&card, im, &t), ERROR_SUCCESS);
    vm_display_store_put(vm_display_store_for_layout(VM_LAYOUT_LOCAL_CAMERA), im);
    image_pool_dec_ref(im);
    // Serials start at 1, so `puts` is also the serial of the picture just put, and both viewers
    // must reach it.
    puts++;
    if (!wait_until([&] { return seen[0].load() == puts && seen[1].load() == puts; }, std::chrono::seconds(5),
                    std::chrono::microseconds(20))) {
      viewers_kept_up = false;
      break;
    }
  }
  // The viewers use this function's locals by reference and would take a stopped store's answer
  // for a broken order, so they are joined before the store stops.
  stop = true;
  a.join();
  b.join();
  io_destroy(&card);
  EXPECT_TRUE(viewers_kept_up) << "after " << puts << " pictures: " << seen[0] << " and " << seen[1];
  EXPECT_FALSE(order_broken);
  EXPECT_FALSE(content_broken);
  // Guards against a run that passes because hardly any pictures were exchanged.
  EXPECT_GT(puts, 100);
  vm_display_store_stop(vm_display_store_for_layout(VM_LAYOUT_LOCAL_CAMERA));
  EXPECT_EQ(image_pool_num_outstanding(&pool), 0);
}

}  // namespace
