/*
 * Runs the picture converters, the block scaler and their task-pool versions on small synthetic
 * pictures and compares the bytes they write. Most tests follow one path: fill or randomise a
 * source, convert it, then compare with fixed values, with the source after a round trip, or with
 * a second route to the same result. The kernel choice is process-wide, so the test that forces
 * variants puts the best one back when it ends. The pool tests share a fixture with three worker
 * threads and a static counter, which has to be reset before each count.
 */
#include "base/image/image_convert.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/image/image_kernels.h"
#include "base/image/image_scale.h"
#include "tests/support/test_picture.h"
#include "tests/support/wait.h"

namespace {

using converter = error_code (*)(image_t *, const image_t *);

// Restores the processor's own kernels after a test forced one.
struct kernels_restore {
  // Tries the variants from AVX2 downwards and stops at the first one the processor accepts, the
  // same order image_kernels_get uses for its first pick. Portable is never refused, so the loop
  // ends with a table in place.
  ~kernels_restore() {
    for (int v = IMAGE_KERNELS_AVX2; v >= 0; v--)
      if (image_kernels_force(v)) break;
  }
};

// Grey has neutral chroma, so every RGB byte must equal the luma. White, red and black then fix
// the rounding and clamping in the other direction.
TEST(ImageConvert, GreyWhiteAndRed) {
  // Grey through every converter to RGB.
  struct {
    const char *name;
    converter fn;
    uint32_t from, to;
  } to_rgb[] = {
      {"i420_to_rgb", image_i420_to_rgb, IMAGE_FORMAT_I420, IMAGE_FORMAT_RGB},
      {"i420_to_rgba", image_i420_to_rgb, IMAGE_FORMAT_I420, IMAGE_FORMAT_RGBA},
      {"nv12_to_rgb", image_nv12_to_rgb, IMAGE_FORMAT_NV12, IMAGE_FORMAT_BGR},
      {"yuyv_to_rgb", image_yuyv_to_rgb, IMAGE_FORMAT_YUYV, IMAGE_FORMAT_RGB},
      {"yuv_packed_to_rgb", image_yuv_packed_to_rgb, IMAGE_FORMAT_YUV_PACKED, IMAGE_FORMAT_RGB},
      {"full_range_to_rgb", image_yuv_packed_full_range_to_rgb, IMAGE_FORMAT_YUV_PACKED_FULL_RANGE,
       IMAGE_FORMAT_RGB},
      {"i420_to_rgb_planar", image_i420_to_rgb_planar, IMAGE_FORMAT_I420, IMAGE_FORMAT_RGB_PLANAR},
  };
  for (const auto &c : to_rgb) {
    test_picture src(c.from, 4, 2), dst(c.to, 4, 2);
    // 128 is mid luma and also the zero point of both chroma samples, so one fill value makes a
    // grey picture in each YUV layout, planar or packed.
    src.fill(128);
    ASSERT_EQ(c.fn(&dst.image, &src.image), ERROR_SUCCESS) << c.name;
    const int bytes = test_picture::bytes_per_pixel(c.to);
    // Checks the second row, the one a kernel working on pairs of rows could miss. In four-byte
    // pixels the bytes at x = 3, 7, 11 and 15 are alpha and must be 255.
    for (int i = 0; i < dst.planes; i++)
      for (int x = 0; x < dst.row_bytes[i]; x++)
        EXPECT_EQ(dst.row(i, 1)[x], (bytes == 4 && x % 4 == 3) ? 255 : 128) << c.name << " byte " << x;
  }
  // Luma follows image_luma: for red (306 * 255 + 512) >> 10 = 76, and for white the weights add
  // up to 1024, which gives exactly 255.
  struct {
    uint8_t r, g, b;
    uint8_t y, u, v;
  } colours[] = {{255, 255, 255, 255, 128, 128}, {255, 0, 0, 76, 85, 255}, {0, 0, 0, 0, 128, 128}};
  for (const auto &c : colours) {
    test_picture rgb(IMAGE_FORMAT_RGB, 2, 2), i420(IMAGE_FORMAT_I420, 2, 2), packed(IMAGE_FORMAT_YUV_PACKED_FULL_RANGE, 2, 2);
    for (int y = 0; y < 2; y++)
      for (int x = 0; x < 2; x++) {
        uint8_t *px = rgb.row(0, y) + 3 * x;
        px[0] = c.r;
        px[1] = c.g;
        px[2] = c.b;
      }
    ASSERT_EQ(image_rgb_to_i420(&i420.image, &rgb.image), ERROR_SUCCESS);
    // Reads the last luma sample of the 2x2 picture. The whole picture is one chroma block, so
    // each chroma plane holds a single sample.
    EXPECT_EQ(i420.row(0, 1)[1], c.y);
    EXPECT_EQ(i420.row(1, 0)[0], c.u);
    EXPECT_EQ(i420.row(2, 0)[0], c.v);
    ASSERT_EQ(image_rgb_to_yuv_packed_full_range(&packed.image, &rgb.image), ERROR_SUCCESS);
    EXPECT_EQ(packed.row(0, 0)[0], c.y);
    // The full-range packed rule gives red a U of 84.
    EXPECT_EQ(packed.row(0, 0)[1], c.r == 255 && c.g == 0 ? 84 : c.u);
    EXPECT_EQ(packed.row(0, 0)[2], c.v);
  }
}

// A refusal must come before the first write: both the bytes and the size of the destination have
// to survive it.
TEST(ImageConvert, RefusedPairsWriteNothing) {
  struct {
    const char *name;
    converter fn;
    uint32_t from;
    int sw, sh;
    uint32_t to;
    int dw, dh;
    error_code expected;
  } cases[] = {
      {"unequal heights", image_yuyv_to_i420, IMAGE_FORMAT_YUYV, 64, 48, IMAGE_FORMAT_I420, 64, 46, ERROR_INVALID_ARGUMENT},
      {"wrong source", image_yuyv_to_i420, IMAGE_FORMAT_UYVY, 64, 48, IMAGE_FORMAT_I420, 64, 48, ERROR_INVALID_ARGUMENT},
      {"odd width", image_i420_to_nv12, IMAGE_FORMAT_I420, 63, 48, IMAGE_FORMAT_NV12, 63, 48, ERROR_INVALID_ARGUMENT},
      // Source-size converters refuse a smaller destination.
      {"rgb smaller", image_rgb_to_i420, IMAGE_FORMAT_RGB, 64, 48, IMAGE_FORMAT_I420, 64, 46, ERROR_INVALID_ARGUMENT},
      {"i420 narrower", image_i420_to_rgb, IMAGE_FORMAT_I420, 64, 48, IMAGE_FORMAT_RGBA, 62, 48, ERROR_INVALID_ARGUMENT},
      {"565 smaller", image_rgb_565_to_rgb, IMAGE_FORMAT_RGB_565, 64, 48, IMAGE_FORMAT_RGB, 32, 48, ERROR_INVALID_ARGUMENT},
      {"packed smaller", image_yuv_packed_to_i420, IMAGE_FORMAT_YUV_PACKED, 64, 48, IMAGE_FORMAT_I420, 64, 2, ERROR_INVALID_ARGUMENT},
      {"pixmap smaller", image_pixmap_to_yuv_packed, IMAGE_FORMAT_PIXMAP, 64, 48, IMAGE_FORMAT_YUV_PACKED, 8, 8, ERROR_INVALID_ARGUMENT},
      {"planar smaller", image_rgb_to_rgb_planar, IMAGE_FORMAT_RGB, 64, 48, IMAGE_FORMAT_RGB_PLANAR, 64, 47, ERROR_INVALID_ARGUMENT},
      {"yuv444 stub", image_i420_to_yuv444, IMAGE_FORMAT_I420, 64, 48, IMAGE_FORMAT_YUV444, 64, 48, ERROR_NOT_SUPPORTED},
      {"yuv422 stub", image_i420_to_yuv422, IMAGE_FORMAT_I420, 64, 48, IMAGE_FORMAT_YUV422, 64, 48, ERROR_NOT_SUPPORTED},
  };
  for (const auto &c : cases) {
    test_picture src(c.from, c.sw, c.sh), dst(c.to, c.dw, c.dh);
    // Random source bytes against a constant destination make even a partial copy show up in the
    // comparison below.
    src.randomise(1);
    dst.fill(7);
    const std::vector<uint8_t> before = dst.buffer;
    EXPECT_EQ(c.fn(&dst.image, &src.image), c.expected) << c.name;
    EXPECT_EQ(dst.buffer, before) << c.name;
    // A successful conversion may shrink the destination's recorded size to that of the source, so
    // a refused one must be shown to leave it alone.
    EXPECT_EQ(dst.image.width, c.dw) << c.name;
  }
}

// The source-size converters accept a destination with room to spare and then record the size they
// really wrote, here 32x16 in a 64x48 picture.
TEST(ImageConvert, SourceSizeIntoLargerDestination) {
  test_picture rgb(IMAGE_FORMAT_RGB, 32, 16), big(IMAGE_FORMAT_I420, 64, 48);
  rgb.randomise(2);
  ASSERT_EQ(image_rgb_to_i420(&big.image, &rgb.image), ERROR_SUCCESS);
  EXPECT_EQ(big.image.width, 32);
  EXPECT_EQ(big.image.height, 16);
}

// The camera lays pictures out with pitches rounded to 16 and the planes
// packed: every kernel stays inside each row (canaries) and inside the
// buffer (the sanitizer), with every variant the processor has.
TEST(ImageConvert, CameraSizesStayInsideTheirRows) {
  // Declared before the loop so that its destructor also runs when an ASSERT leaves the test
  // early. Otherwise later tests would run on whichever variant was forced last.
  kernels_restore restore;
  struct {
    const char *name;
    converter fn;
    uint32_t from, to;
  } cases[] = {
      {"yuyv_to_i420", image_yuyv_to_i420, IMAGE_FORMAT_YUYV, IMAGE_FORMAT_I420},
      {"yuyv_to_nv12", image_yuyv_to_nv12, IMAGE_FORMAT_YUYV, IMAGE_FORMAT_NV12},
      {"i420_to_yuyv", image_i420_to_yuyv, IMAGE_FORMAT_I420, IMAGE_FORMAT_YUYV},
      {"i420_to_nv12", image_i420_to_nv12, IMAGE_FORMAT_I420, IMAGE_FORMAT_NV12},
      {"nv12_to_i420", image_nv12_to_i420, IMAGE_FORMAT_NV12, IMAGE_FORMAT_I420},
      {"nv12_to_yuyv", image_nv12_to_yuyv, IMAGE_FORMAT_NV12, IMAGE_FORMAT_YUYV},
      {"rgb_to_i420", image_rgb_to_i420, IMAGE_FORMAT_RGB, IMAGE_FORMAT_I420},
      {"rgba_to_i420", image_rgb_to_i420, IMAGE_FORMAT_RGBA, IMAGE_FORMAT_I420},
      {"bgra_to_i420", image_bgr_to_i420, IMAGE_FORMAT_BGRA, IMAGE_FORMAT_I420},
      {"i420_to_rgb", image_i420_to_rgb, IMAGE_FORMAT_I420, IMAGE_FORMAT_RGB},
      {"rgb_to_nv12", image_rgb_to_nv12, IMAGE_FORMAT_RGB, IMAGE_FORMAT_NV12},
      {"uyvy_to_rgb_565", image_uyvy_to_rgb_565, IMAGE_FORMAT_UYVY, IMAGE_FORMAT_RGB_565},
      {"rgb_555_to_i420", image_rgb_555_to_i420, IMAGE_FORMAT_RGB_555, IMAGE_FORMAT_I420},
  };
  // Half of 176 is 88 and half of 432 is 216. Neither is a multiple of 16, so the I420 chroma rows
  // get 8 bytes of padding (pitches 96 and 224), where an overrun can be seen.
  const int sizes[][2] = {{176, 144}, {432, 240}};
  for (int v = IMAGE_KERNELS_PORTABLE; v <= IMAGE_KERNELS_AVX2; v++) {
    // A refused force leaves the former table in place. Going on would test that one again under
    // the wrong name.
    if (!image_kernels_force(v)) {
      printf("Skipping %s: not on this processor\n", image_kernels_variant_name(v));
      continue;
    }
    for (const auto &s : sizes)
      for (const auto &c : cases) {
        test_picture src(c.from, s[0], s[1], 16), dst(c.to, s[0], s[1], 16);
        src.randomise(3);
        ASSERT_EQ(c.fn(&dst.image, &src.image), ERROR_SUCCESS) << c.name;
        EXPECT_TRUE(dst.intact()) << c.name << " " << s[0] << " " << image_kernels_variant_name(v);
      }
  }
}

// Repacking only moves samples, so going there and back must return every byte.
TEST(ImageConvert, RoundTripsAreExact) {
  // The chroma rows are 89 samples wide, an odd number that no vector width divides, so the scalar
  // tails take part as well.
  test_picture i420(IMAGE_FORMAT_I420, 178, 98, 3), nv12(IMAGE_FORMAT_NV12, 178, 98, 5),
      yuyv(IMAGE_FORMAT_YUYV, 178, 98, 1), back(IMAGE_FORMAT_I420, 178, 98, 7);
  i420.randomise(4);
  ASSERT_EQ(image_i420_to_nv12(&nv12.image, &i420.image), ERROR_SUCCESS);
  ASSERT_EQ(image_nv12_to_i420(&back.image, &nv12.image), ERROR_SUCCESS);
  EXPECT_EQ(back.samples(), i420.samples());
  // Both rows of a pair carry the same chroma, so their mean is exact.
  back.fill(0);
  // I420 has one chroma row for two luma rows, and YUYV needs chroma in each row, so each chroma
  // row is written twice. On the way back a sample of 7 becomes (7 + 7 + 1) >> 1 = 7.
  ASSERT_EQ(image_i420_to_yuyv(&yuyv.image, &i420.image), ERROR_SUCCESS);
  ASSERT_EQ(image_yuyv_to_i420(&back.image, &yuyv.image), ERROR_SUCCESS);
  EXPECT_EQ(back.samples(), i420.samples());
  test_picture yuyv2(IMAGE_FORMAT_YUYV, 178, 98);
  // The NV12 picture was made from the same I420 one, so this plain loop must produce what the
  // I420 kernel produced by another route.
  ASSERT_EQ(image_nv12_to_yuyv(&yuyv2.image, &nv12.image), ERROR_SUCCESS);
  EXPECT_EQ(yuyv2.samples(), yuyv.samples());
  // RGB planar and packed RGB carry the same bytes.
  test_picture rgb(IMAGE_FORMAT_RGBA, 30, 10), planar(IMAGE_FORMAT_RGB_PLANAR, 30, 10),
      rgb2(IMAGE_FORMAT_RGBA, 30, 10);
  rgb.randomise(5);
  // The planar format has no alpha plane and the way back writes 255, so the source alpha must be
  // 255 too for the whole buffers to match.
  for (int x = 0; x < 30 * 10; x++) rgb.buffer[4 * x + 3] = 255;
  ASSERT_EQ(image_rgb_to_rgb_planar(&planar.image, &rgb.image), ERROR_SUCCESS);
  ASSERT_EQ(image_rgb_planar_to_rgb(&rgb2.image, &planar.image), ERROR_SUCCESS);
  EXPECT_EQ(rgb2.buffer, rgb.buffer);
}

// The last two arguments of a threaded converter are the worker's index and the number of workers.
// Together the workers must cover each row, and 70 rows do not divide evenly by three.
TEST(ImageConvert, WorkersTogetherEqualOne) {
  test_picture rgb(IMAGE_FORMAT_RGB, 96, 70), planar(IMAGE_FORMAT_RGB_PLANAR, 96, 70), i420(IMAGE_FORMAT_I420, 96, 70);
  rgb.randomise(6);
  planar.randomise(7);
  i420.randomise(8);
  struct {
    const char *name;
    error_code (*threaded)(image_t *, const image_t *, int, int);
    test_picture *src;
    uint32_t to;
  } cases[] = {
      {"rgb_to_i420", image_rgb_to_i420_threaded, &rgb, IMAGE_FORMAT_I420},
      {"rgb_planar_to_i420", image_rgb_planar_to_i420_threaded, &planar, IMAGE_FORMAT_I420},
      {"i420_to_rgb_planar", image_i420_to_rgb_planar_threaded, &i420, IMAGE_FORMAT_RGB_PLANAR},
  };
  for (const auto &c : cases) {
    test_picture one(c.to, 96, 70), three(c.to, 96, 70);
    // The two destinations start with different bytes, so a row that no worker writes shows up as
    // 1 against 2.
    one.fill(1);
    three.fill(2);
    ASSERT_EQ(c.threaded(&one.image, &c.src->image, 0, 1), ERROR_SUCCESS);
    // The three shares run one after another on this thread. This checks how the rows are divided,
    // not how the workers behave at the same time.
    for (int t = 0; t < 3; t++) ASSERT_EQ(c.threaded(&three.image, &c.src->image, t, 3), ERROR_SUCCESS);
    EXPECT_EQ(one.samples(), three.samples()) << c.name;
    // With three workers the valid indices are 0 to 2.
    EXPECT_EQ(c.threaded(&three.image, &c.src->image, 3, 3), ERROR_INVALID_ARGUMENT) << c.name;
  }
}

// A negative pitch marks a picture stored with its last row first. Converting it must give the
// same result as the ordinary layout.
TEST(ImageConvert, BottomUpSources) {
  test_picture top(IMAGE_FORMAT_BGR, 40, 20), bottom(IMAGE_FORMAT_BGR, 40, 20);
  top.randomise(9);
  // 120 bytes is one row of 40 three-byte pixels. Row 0 of the picture goes to the last row in
  // memory.
  for (int y = 0; y < 20; y++) memcpy(bottom.row(0, 19 - y), top.row(0, y), 120);
  // Plane 0 at the row lowest in memory, stepping up.
  bottom.image.pitch[0] = -120;
  test_picture a(IMAGE_FORMAT_I420, 40, 20), b(IMAGE_FORMAT_I420, 40, 20);
  ASSERT_EQ(image_bgr_to_i420(&a.image, &top.image), ERROR_SUCCESS);
  ASSERT_EQ(image_bgr_to_i420(&b.image, &bottom.image), ERROR_SUCCESS);
  EXPECT_EQ(a.samples(), b.samples());
  // BGR is RGB with the bytes swapped.
  test_picture rgb(IMAGE_FORMAT_RGB, 40, 20), c(IMAGE_FORMAT_I420, 40, 20);
  // Byte k of an RGB pixel comes from byte 2 - k of the BGR one: 0 from 2, 1 from 1, 2 from 0.
  for (int i = 0; i < 40 * 20; i++)
    for (int k = 0; k < 3; k++) rgb.buffer[3 * i + k] = top.buffer[3 * i + 2 - k];
  ASSERT_EQ(image_rgb_to_i420(&c.image, &rgb.image), ERROR_SUCCESS);
  EXPECT_EQ(a.samples(), c.samples());
}

// Short fields must widen to the full byte range, so that an all-ones field gives 255 and not 248.
// In 0x8410 red and blue are 16, giving 16 << 3 | 16 >> 2 = 132, and green is 32, giving 32 << 2 |
// 32 >> 4 = 130.
TEST(ImageConvert, SixteenBitWords) {
  struct {
    uint16_t word;
    uint8_t r, g, b;
  } cases[] = {{0xFFFF, 255, 255, 255}, {0xF800, 255, 0, 0}, {0x07E0, 0, 255, 0}, {0x001F, 0, 0, 255},
               {0x8410, 132, 130, 132}};
  test_picture w(IMAGE_FORMAT_RGB_565, 5, 1), rgba(IMAGE_FORMAT_RGBA, 5, 1), planar(IMAGE_FORMAT_RGB_PLANAR, 5, 1),
      back(IMAGE_FORMAT_RGB_565, 5, 1);
  for (int i = 0; i < 5; i++) {
    // Words are stored low byte first: 0xF800 becomes 0x00, 0xF8.
    w.buffer[2 * i] = static_cast<uint8_t>(cases[i].word);
    w.buffer[2 * i + 1] = static_cast<uint8_t>(cases[i].word >> 8);
  }
  ASSERT_EQ(image_rgb_565_to_rgb(&rgba.image, &w.image), ERROR_SUCCESS);
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(rgba.buffer[4 * i], cases[i].r) << i;
    EXPECT_EQ(rgba.buffer[4 * i + 1], cases[i].g) << i;
    EXPECT_EQ(rgba.buffer[4 * i + 2], cases[i].b) << i;
    EXPECT_EQ(rgba.buffer[4 * i + 3], 255) << i;
  }
  ASSERT_EQ(image_rgb_565_to_rgb_planar(&planar.image, &w.image), ERROR_SUCCESS);
  ASSERT_EQ(image_rgb_planar_to_rgb_565(&back.image, &planar.image), ERROR_SUCCESS);
  // Widening keeps the original bits at the top of each byte, so cutting them off again is exact:
  // 132 >> 3 = 16 and 130 >> 2 = 32.
  EXPECT_EQ(back.buffer, w.buffer);
  // 555: red in bits 14-10.
  test_picture w555(IMAGE_FORMAT_RGB_555, 2, 2), out(IMAGE_FORMAT_RGBA, 2, 2);
  // The word is 0x7C00, full red in 555. Read as 565 it would be red 15 and green 32, so a mix-up
  // of the two formats fails the checks below.
  for (int i = 0; i < 4; i++) {
    w555.buffer[2 * i] = 0x00;
    w555.buffer[2 * i + 1] = 0x7C;
  }
  ASSERT_EQ(image_rgb_555_to_rgba(&out.image, &w555.image), ERROR_SUCCESS);
  EXPECT_EQ(out.buffer[0], 255);
  EXPECT_EQ(out.buffer[1], 0);
  test_picture i420(IMAGE_FORMAT_I420, 2, 2);
  ASSERT_EQ(image_rgb_555_to_i420(&i420.image, &w555.image), ERROR_SUCCESS);
  // The 2x2 picture holds four luma bytes, then one U and one V, hence the offsets 0, 4 and 5. The
  // values are those of pure red in the first test.
  EXPECT_EQ(i420.buffer[0], 76);
  EXPECT_EQ(i420.buffer[4], 85);
  EXPECT_EQ(i420.buffer[5], 255);
}

TEST(ImageConvert, PackedYuvAndAlpha) {
  test_picture i420(IMAGE_FORMAT_I420, 6, 4), packed(IMAGE_FORMAT_YUV_PACKED, 6, 4), back(IMAGE_FORMAT_I420, 6, 4);
  i420.randomise(10);
  // Packing copies one chroma sample to the four pixels of its block. Unpacking takes their mean,
  // 4c >> 2 = c, so nothing is lost.
  ASSERT_EQ(image_i420_to_yuv_packed(&packed.image, &i420.image), ERROR_SUCCESS);
  ASSERT_EQ(image_yuv_packed_to_i420(&back.image, &packed.image), ERROR_SUCCESS);
  EXPECT_EQ(back.samples(), i420.samples());
  test_picture pixmap(IMAGE_FORMAT_PIXMAP, 3, 1);
  pixmap.buffer = {0, 100, 255};
  // Assigning to the vector may move its storage, so the plane pointer is taken again before the
  // picture is used.
  pixmap.image.plane[0] = pixmap.buffer.data();
  test_picture grey(IMAGE_FORMAT_YUV_PACKED_FULL_RANGE, 3, 1);
  ASSERT_EQ(image_pixmap_to_yuv_packed(&grey.image, &pixmap.image), ERROR_SUCCESS);
  // Each pixmap byte becomes the luma of one pixel, with both chroma samples at 128.
  EXPECT_EQ(grey.buffer, (std::vector<uint8_t>{0, 128, 128, 100, 128, 128, 255, 128, 128}));
  test_picture rgba(IMAGE_FORMAT_RGBA, 4, 2), i420a(IMAGE_FORMAT_I420A, 4, 2), rgba2(IMAGE_FORMAT_RGBA, 4, 2);
  rgba.randomise(11);
  ASSERT_EQ(image_rgba_to_i420a(&i420a.image, &rgba.image), ERROR_SUCCESS);
  ASSERT_EQ(image_i420a_to_rgba(&rgba2.image, &i420a.image), ERROR_SUCCESS);
  // Only alpha is compared. Colour goes through chroma shared by four pixels and does not come
  // back exactly, while alpha has a plane at full size.
  for (int i = 0; i < 8; i++) EXPECT_EQ(rgba2.buffer[4 * i + 3], rgba.buffer[4 * i + 3]) << i;
  test_picture bgr(IMAGE_FORMAT_BGR, 2, 1), out(IMAGE_FORMAT_RGBA, 2, 1);
  bgr.buffer = {1, 2, 3, 4, 5, 6};
  bgr.image.plane[0] = bgr.buffer.data();
  ASSERT_EQ(image_bgr_to_rgba(&out.image, &bgr.image), ERROR_SUCCESS);
  EXPECT_EQ(out.buffer, (std::vector<uint8_t>{3, 2, 1, 255, 6, 5, 4, 255}));
}

// Counts the tasks a pool ran, by name.
struct task_counter {
  // Atomic because the callback runs on the pool's worker threads while the test thread reads the
  // count.
  static inline std::atomic<int> converts{0};
  static void note(block_task *t) {
    // rfind with position 0 is a prefix test. Completion tasks are left out, so the count covers
    // only the tasks that carry picture rows, and tasks without a name are passed over.
    if (t->name && std::string(t->name).rfind("Image ", 0) == 0 && !strstr(t->name, "complete")) converts++;
  }
  // A task's completion callback runs after its work, so the last one can
  // still be running when the caller wakes.
  static void await(int tasks) {
    // Waits for at least the expected number and leaves exactness to the caller's EXPECT_EQ. An
    // expected count of 0 returns at once.
    wait_until([&] { return converts.load() >= tasks; });
  }
};

// Gives each test a fresh pool, three threads to serve it and a zero count.
struct BlockPool : ::testing::Test {
  void SetUp() override {
    block_task_init(pool.get(), memory, sizeof memory);
    // Set before the threads start, so no task can finish without being counted.
    pool->default_completion_callback = task_counter::note;
    for (auto &w : workers) ASSERT_EQ(block_task_thread_create(pool.get(), &w, -1), ERROR_SUCCESS);
    task_counter::converts = 0;
  }
  void TearDown() override {
    // The threads use the pool and its memory, so they are joined before the members are
    // destroyed.
    for (auto &w : workers) block_task_thread_join(pool.get(), &w);
  }
  std::unique_ptr<block_task_pool> pool = std::make_unique<block_task_pool>();
  alignas(8) unsigned char memory[16384];
  block_task_thread workers[3];
};

// The number of tasks is height / 64 rounded down: 720 rows give 11 tasks, which also have to
// cover the 16 rows left over. Below 64 rows no counted task runs, yet the picture must still be
// complete.
TEST_F(BlockPool, ConvertSplitsIntoTasksOf64Rows) {
  struct {
    int height, tasks;
  } cases[] = {{64, 1}, {720, 11}, {40, 0}, {2, 0}};
  for (const auto &c : cases) {
    task_counter::converts = 0;
    test_picture planar(IMAGE_FORMAT_RGB_PLANAR, 64, c.height), a(IMAGE_FORMAT_I420, 64, c.height),
        b(IMAGE_FORMAT_I420, 64, c.height);
    planar.randomise(12);
    // The direct call gives the reference that the split conversion must match byte for byte.
    ASSERT_EQ(image_rgb_planar_to_i420(&a.image, &planar.image), ERROR_SUCCESS);
    ASSERT_EQ(image_convert_block(pool.get(), &b.image, &planar.image, nullptr, 2, 0), ERROR_SUCCESS);
    EXPECT_EQ(a.samples(), b.samples()) << c.height;
    task_counter::await(c.tasks);
    EXPECT_EQ(task_counter::converts.load(), c.tasks) << c.height;
  }
  // The caller's own completion task fires, also for a small picture.
  for (int height : {16, 128}) {
    // 16 rows are too few to split and 128 make two tasks, so both ways of signalling completion
    // are tried.
    test_picture planar(IMAGE_FORMAT_RGB_PLANAR, 32, height), out(IMAGE_FORMAT_I420, 32, height);
    block_task *done = block_task_alloc(pool.get());
    // The test still waits on this task and frees it itself, so the pool must not release it when
    // it finishes.
    done->free_when_done = 0;
    done->completion_queue = nullptr;
    // Has no work of its own: its completion is the signal that the picture is ready.
    done->function = [](void *, int) { return ERROR_SUCCESS; };
    ASSERT_EQ(image_convert_block(pool.get(), &out.image, &planar.image, done, 1, 0), ERROR_SUCCESS);
    block_task_process_until_complete(pool.get(), done);
    block_task_free(done);
  }
  test_picture rgb(IMAGE_FORMAT_RGB, 32, 64), out(IMAGE_FORMAT_I420, 32, 64);
  // image_rgb_to_i420 takes this same pair, but the block version refuses packed RGB.
  EXPECT_EQ(image_convert_block(pool.get(), &out.image, &rgb.image, nullptr, 1, 0), ERROR_INVALID_ARGUMENT);
}

// Here the destination height decides, divided by 32 and rounded down: 720 gives 22. The sources
// of 720 and 1080 rows both give 11 tasks for 360 rows.
TEST_F(BlockPool, ScaleSplitsIntoTasksOf32DestinationRows) {
  struct {
    int sh, dh, tasks;
  } cases[] = {{64, 31, 0}, {64, 32, 1}, {1080, 720, 22}, {720, 360, 11}, {1080, 360, 11}};
  for (const auto &c : cases) {
    task_counter::converts = 0;
    // Multiplication and division bind tighter than &, so this is the 16:9 width rounded down to
    // even: 64 rows give 113, then 112.
    test_picture src(IMAGE_FORMAT_I420, c.sh * 16 / 9 & ~1, c.sh), a(IMAGE_FORMAT_I420, c.dh * 16 / 9 & ~1, c.dh),
        b(IMAGE_FORMAT_I420, c.dh * 16 / 9 & ~1, c.dh);
    src.randomise(13);
    ASSERT_EQ(image_scale_threaded(&a.image, &src.image, 0, 1), ERROR_SUCCESS);
    ASSERT_EQ(image_scale_block(pool.get(), &b.image, &src.image, nullptr, 2, 0), ERROR_SUCCESS);
    EXPECT_EQ(a.samples(), b.samples()) << c.sh << " -> " << c.dh;
    task_counter::await(c.tasks);
    EXPECT_EQ(task_counter::converts.load(), c.tasks) << c.dh;
  }
  test_picture nv12(IMAGE_FORMAT_NV12, 64, 64), out(IMAGE_FORMAT_I420, 32, 32);
  // The block scaler does not convert formats on the way: NV12 to I420 is refused.
  EXPECT_EQ(image_scale_block(pool.get(), &out.image, &nv12.image, nullptr, 1, 0), ERROR_INVALID_ARGUMENT);
}

}  // namespace
